// The single-threaded asynchronous runtime of one capture or connection test,
// with HTTP exchanges on libcurl driven by it. Everything runs on the thread
// that calls `Runtime::run`: one event loop, curl's sockets and timers watched
// by it, and coroutines that await the answer and then each piece of the body.
//
// Every wait is an awaitable that a stop of the current cancellation handle
// ends at once when the caller races it with `cancel::wait`; nothing here
// waits without a deadline. Bodies are handed over piece by piece: a transfer
// whose reader lags behind is paused, so memory stays flat in body size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "wick_core/error.hpp"

namespace wick_core::runtime {

using Clock = std::chrono::steady_clock;

// A transfer whose reader has not yet taken this many bytes of its body is
// paused; a piece handed over is at most this plus one write of curl's.
inline constexpr std::size_t HIGH_WATER = 1024 * 1024;

// One request as it goes on the wire: the URL is used byte for byte (no
// normalisation of "." or ".." segments, no re-encoding) and the headers are
// sent exactly as given.
struct HttpRequest {
    std::string method = "GET";  // "GET" or "HEAD"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds connect_timeout{10000};
    // A certificate file to trust instead of the system's store (tests only).
    std::string ca_file;
    // A curl "connect-to" entry ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT")
    // that sends the connection elsewhere while the URL keeps its name
    // (tests only).
    std::string connect_to;
};

// The status line and the header fields of an answer, names lower-cased,
// values without surrounding blanks, in the order received.
struct HttpHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of `name` (lower case), or null.
    const std::string* first(std::string_view name) const;
};

// A failure before or while an answer was received: name lookup,
// connection, TLS, a time-out, a cut connection. Its kind is the I/O kind
// the retry policy and the messages look at.
Error transport_error(IoKind kind, std::string text);

// The transfer engine of one event loop (created with its first exchange).
struct Engine;

// One HTTP exchange. Created by `start`, which hands the request to the
// transfer engine of the event loop `context`; dropping it ends the transfer
// (also halfway). Only the thread running that loop may touch it.
class Exchange {
public:
    static std::shared_ptr<Exchange> start(boost::asio::io_context& context, const HttpRequest& request);
    // The same on the event loop running the calling coroutine.
    static boost::asio::awaitable<std::shared_ptr<Exchange>> start(const HttpRequest& request);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Waits until the head of the answer has arrived; throws a transport
    // error when the transfer failed first, or a time-out once `deadline`
    // passed.
    boost::asio::awaitable<void> head(Clock::time_point deadline);
    const HttpHead& response() const;

    // The next piece of the body, none at its end. Throws the transport error
    // of a failed transfer, and a time-out when no piece came within `stall`.
    boost::asio::awaitable<std::optional<std::string>> next(std::chrono::nanoseconds stall);

    // Reads the rest of the body, at most `limit` bytes (more is an error),
    // each piece within `deadline`.
    boost::asio::awaitable<std::string> rest(std::size_t limit, Clock::time_point deadline);

    struct State;

private:
    explicit Exchange(Engine& engine);
    Engine& engine_;
    std::unique_ptr<State> state_;
};

class Runtime {
public:
    // A current-thread event loop with I/O and timers; throws the operating
    // system's error.
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return *context_; }

    // Runs `future` to its end on the calling thread; gives its value or
    // rethrows its error. The loop stops as soon as the task ends: waits it
    // leaves behind (an idle connection's, a timer of curl's, a detached
    // sleeper) neither hold the caller up nor are lost; they stay on the
    // loop for the next task and are dropped with the runtime.
    template <class T>
    T run(boost::asio::awaitable<T> future) {
        std::optional<T> value;
        std::exception_ptr failure;
        boost::asio::co_spawn(*context_, std::move(future), [&](std::exception_ptr error, T result) {
            if (error)
                failure = error;
            else
                value.emplace(std::move(result));
            context_->stop();
        });
        drive();
        if (failure) std::rethrow_exception(failure);
        if (!value) throw Error("The asynchronous task ended without a result");
        return std::move(*value);
    }
    void run(boost::asio::awaitable<void> future) {
        std::exception_ptr failure;
        bool finished = false;
        boost::asio::co_spawn(*context_, std::move(future), [&](std::exception_ptr error) {
            failure = error;
            finished = true;
            context_->stop();
        });
        drive();
        if (failure) std::rethrow_exception(failure);
        if (!finished) throw Error("The asynchronous task ended without a result");
    }

private:
    // Runs the loop until a task stops it or no work is left.
    void drive();
    std::unique_ptr<boost::asio::io_context> context_;
};

// Sleeps on the runtime (to be raced with a stop through `cancel::wait`).
boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration);

}  // namespace wick_core::runtime
