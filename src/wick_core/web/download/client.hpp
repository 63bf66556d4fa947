// The HTTP client of the web capture, on the program's libcurl transfer
// engine (one multi handle per client) of a single-threaded Boost.Asio
// runtime. Requests are sent as coroutines on that runtime; the answer's
// head arrives first and the body is read piece by piece, the transfer
// paused while a piece waits to be taken. Dropping an answer ends its
// transfer at once.
//
// Fixed behaviour: no automatic redirects, no cookie engine, no default
// Accept header, interim (1xx) header blocks discarded, Referer never added,
// proxy environment variables ignored (requests always go straight to the
// server), certificates verified against the system's trust store.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wick_core/curl_multi.hpp"
#include "wick_core/error.hpp"
#include "wick_core/web/headers.hpp"

struct curl_slist;

namespace wick_core::web::client {

// Extra trust roots (a PEM file) for the HTTPS certificates of the client;
// none uses the system's trust store alone. Tests point it at their own CA.
inline std::optional<std::string> ca_file;

// A failure of the HTTP client. Connection, time-out and body errors are
// transient. A failure the user can act on reads as a sentence in the
// interface language, libcurl's own words kept in the detail for the job log.
class ClientError final : public Cause {
public:
    ClientError(int code, std::string text, bool transient, std::string detail = {})
        : code_(code), text_(std::move(text)), transient_(transient), detail_(std::move(detail)) {}
    std::string message() const override { return text_; }
    std::string detail() const override { return detail_; }
    bool transient() const override { return transient_; }
    int code() const { return code_; }

private:
    int code_;
    std::string text_;
    bool transient_;
    std::string detail_;
};

struct Request {
    std::string url;
    // Header lines sent as given; values may be secrets (wiped after use).
    std::vector<http::RequestHeader> headers;
    std::chrono::milliseconds timeout{30000};
    // "identity" asks for the body as stored on the server; none announces
    // every coding the client can undo. An answer in another coding is
    // decoded either way.
    std::optional<std::string> accept_encoding;
};

class Client;

// One answer being received.
class Answer final : public curl_multi::Transfer {
public:
    ~Answer();
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    const http::Response& head() const { return head_; }
    // Whether the body arrives in a coding the client undoes (so byte
    // offsets and Content-Length do not describe the delivered bytes).
    bool decoded() const;
    // The next piece of the body; none at its end. Client failures are
    // thrown as ClientError.
    boost::asio::awaitable<std::optional<std::string>> chunk();

private:
    friend class Client;
    explicit Answer(Client& client);

    void wake();
    boost::asio::awaitable<void> wait();
    void finished(int result) override;

    Client* client_;
    CURL* easy_ = nullptr;
    curl_slist* list_ = nullptr;
    http::Response head_;
    std::vector<std::pair<std::string, std::string>> block_;  // the header block being read
    bool head_done_ = false;
    bool finished_ = false;
    bool paused_ = false;
    int result_ = 0;
    std::string buffer_;
    char error_text_[256] = {};
    std::unique_ptr<boost::asio::steady_timer> timer_;

    friend std::size_t on_header(char*, std::size_t, std::size_t, void*);
    friend std::size_t on_body(char*, std::size_t, std::size_t, void*);
};

class Client {
public:
    Client(boost::asio::io_context& io, std::string user_agent);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and waits for the answer's final head. Errors while
    // sending are thrown as ClientError (transient for connection and
    // time-out failures).
    boost::asio::awaitable<std::unique_ptr<Answer>> send(const Request& request);

    boost::asio::io_context& io() { return io_; }

private:
    friend class Answer;

    // An easy handle for the next request: one an earlier answer gave back,
    // its options reset, else a new one; none when curl cannot make one.
    CURL* take_handle();
    // Keeps the handle of an ended answer for a later request.
    void give_back(CURL* easy);

    boost::asio::io_context& io_;
    std::string user_agent_;
    curl_multi::Engine engine_;
    std::vector<CURL*> idle_;  // handles of ended answers, at most kIdleHandles
};

}  // namespace wick_core::web::client
