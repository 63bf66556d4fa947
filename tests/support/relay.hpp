// A TCP relay on 127.0.0.1 for tests of dropped links: it forwards every
// connection to a target port on 127.0.0.1 and can cut all connections once
// a given number of bytes has come back from the target.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/net.hpp"

namespace tarnwick_test {

class Relay {
public:
    explicit Relay(int target_port);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return listener_.port(); }

    // Once `bytes` more bytes have come from the target (over all
    // connections), forwards nothing further and shuts every open connection
    // down. With `repeat`, the same count is armed again after each cut, so
    // every later connection is cut too.
    void cut_after(std::uint64_t bytes, bool repeat = false);
    // No further cuts.
    void disarm();
    // Shuts every open connection down now.
    void cut_now();
    // How many cuts happened.
    unsigned cuts() const { return cuts_.load(); }

private:
    struct Connection {
        Fd client;
        Fd server;
    };

    void accept_loop();
    void pump(Connection& connection, bool from_target);
    // With `mutex_` held.
    void cut_locked();

    Listener listener_;
    int target_port_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> cuts_{0};

    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::thread> pumps_;
    // Bytes from the target still allowed before the next cut; negative: no cut.
    std::int64_t allowance_ = -1;
    std::int64_t rearm_ = -1;

    std::thread acceptor_;
};

}  // namespace tarnwick_test
