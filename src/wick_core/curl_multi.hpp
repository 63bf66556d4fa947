// The libcurl transfer engine that every asynchronous HTTP client of the
// program drives: one curl multi handle on a single-threaded Boost.Asio event
// loop, curl's sockets watched by the loop, curl's timer a timer of the loop,
// and the end of each transfer handed to the transfer that owns its easy
// handle. Each client keeps its own requests, answers, pausing and handles;
// only the plumbing between curl and the loop lives here. Only the thread
// running the loop may touch an engine.
#pragma once

#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

typedef void CURL;
typedef void CURLM;

namespace wick_core::curl_multi {

// One transfer of an engine, told when curl has ended it.
class Transfer {
public:
    // `result` is curl's CURLcode for the transfer.
    virtual void finished(int result) = 0;

protected:
    ~Transfer() = default;
};

class Engine {
public:
    // Throws an `Error` with `failure` when curl cannot make a multi handle.
    Engine(boost::asio::io_context& io, const char* failure);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts `easy` on the engine, `transfer` told when it ends; false when
    // curl refuses it. The handle's private pointer and close-socket callback
    // belong to the engine from here on.
    bool add(CURL* easy, Transfer& transfer);
    // Takes `easy` off the engine (also halfway); nothing after `shutdown`.
    void remove(CURL* easy);
    // Runs curl once more after a change made outside its callbacks (a
    // resumed transfer).
    void kick();
    // Ends every transfer and lets the sockets go; the engine does nothing
    // after it.
    void shutdown();

    boost::asio::io_context& io() { return io_; }

private:
    struct Watch;
    static int on_socket(CURL*, int socket, int what, void* user, void*);
    static int on_timer(CURLM*, long timeout_ms, void* user);
    static int on_close(void* user, int socket);

    void forget(int socket);
    std::shared_ptr<Watch> current(int socket, const std::shared_ptr<Watch>& watch);
    void arm(int socket, const std::shared_ptr<Watch>& watch);
    void arm_one(int socket, const std::shared_ptr<Watch>& watch, bool in);
    void act(int socket, int events);
    void finish_done();

    boost::asio::io_context& io_;
    CURLM* multi_ = nullptr;
    boost::asio::steady_timer timer_;
    std::map<int, std::shared_ptr<Watch>> watches_;
};

}  // namespace wick_core::curl_multi
