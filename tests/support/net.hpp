// Loopback TCP helpers for tests: listeners, connected pairs, and a listener
// whose accept queue is full so that further connects hang.
#pragma once

#include <cstdint>
#include <future>
#include <vector>

namespace tarnwick_test {

// An owned descriptor, closed when the value goes away.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// A TCP listener on 127.0.0.1 (or ::1 with `ipv6`) on a free port.
class Listener {
public:
    explicit Listener(int backlog = 16, bool ipv6 = false);
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    // Accepts one connection (blocking).
    Fd accept() const;

private:
    Fd fd_;
    std::uint16_t port_ = 0;
};

// Both ends of one loopback TCP connection.
struct Pair {
    Fd client;
    Fd server;
};
Pair connected_pair();

// A listener on 127.0.0.1 with a backlog of 0 whose accept queue has been
// filled with connections nobody accepts: SYNs to it are dropped, so a
// connect to its port hangs. `ready()` is false when a probe connect did not
// hang (the system does not behave that way).
class BlackHole {
public:
    BlackHole();
    bool ready() const { return ready_; }
    std::uint16_t port() const { return listener_.port(); }

private:
    Listener listener_;
    std::vector<Fd> queued_;
    bool ready_ = false;
};

// Blocks in recv() on `fd`; returns its result.
long blocking_recv(int fd);

// Whether `reader`, blocked in recv() on `fd`, wakes. It waits at most a
// minute, only so that a fault cannot hang the test program; when the reader
// stays blocked, `fd` is shut down so that it ends, and the answer is false.
bool wakes(std::future<long>& reader, int fd);

// Whether a byte sent on `from` arrives on `to` (both blocking sockets).
bool round_trip(int from, int to);

}  // namespace tarnwick_test
