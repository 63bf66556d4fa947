/*
 * Builds loopback TCP sockets for tests, each descriptor held by an owner that closes it. Clients
 * connect without blocking and under a time limit, which lets one thread open both ends of a
 * connection and also notice a connect that hangs. Failed system calls on setup and accept throw
 * with the errno text, while the byte helpers at the end report through their return values.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>

namespace tarnwick_test {

namespace {

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Starts a non-blocking connect to 127.0.0.1:port and waits up to `wait_ms`
// for it to finish; returns the socket and whether it connected.
std::pair<Fd, bool> probe(std::uint16_t port, int wait_ms) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return {std::move(fd), true};
    if (errno != EINPROGRESS) fail("connect");
    pollfd entry{fd.get(), POLLOUT, 0};
    int ready = ::poll(&entry, 1, wait_ms);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    // A refused connect also makes poll return 1, so SO_ERROR decides; a timeout gives 0. The
    // socket is returned either way, leaving the caller to keep or drop an unfinished connect.
    return {std::move(fd), ready == 1 && error == 0};
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and leave -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Listener::Listener(int backlog, bool ipv6) {
    fd_ = Fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd_.get() < 0) fail("socket");
    // Zeroed storage leaves the port at 0, so bind picks a free one, which getsockname reads back
    // below.
    sockaddr_storage storage{};
    socklen_t length;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) fail("bind");
    if (::listen(fd_.get(), backlog) != 0) fail("listen");
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) fail("getsockname");
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

Fd Listener::accept() const {
    Fd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) fail("accept");
    return fd;
}

Pair connected_pair() {
    Listener listener;
    // The kernel completes the handshake into the listener's queue, so connecting before accept
    // does not deadlock.
    auto [client, connected] = probe(listener.port(), 5000);
    if (!connected) throw std::runtime_error("loopback connect failed");
    // The probe's socket is non-blocking; clearing the flag makes later reads on the client wait
    // for data.
    int flags = ::fcntl(client.get(), F_GETFL);
    ::fcntl(client.get(), F_SETFL, flags & ~O_NONBLOCK);
    Pair pair;
    pair.client = std::move(client);
    pair.server = listener.accept();
    return pair;
}

BlackHole::BlackHole() : listener_(0) {
    // The queue of a listener with backlog 0 holds one connection; try a few
    // in case the system allows more, then check that one more hangs.
    for (int i = 0; i < 8 && !ready_; ++i) {
        auto [fd, connected] = probe(listener_.port(), 300);
        if (connected)
            queued_.push_back(std::move(fd));
        else
            ready_ = true;
    }
}

long blocking_recv(int fd) {
    char byte;
    // Gives 1 for a byte, 0 once the peer has closed, -1 on error.
    return ::recv(fd, &byte, 1, 0);
}

bool wakes(std::future<long>& reader, int fd) {
    if (reader.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return true;
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown ends the blocked recv, so this wait can finish.
    reader.wait();
    return false;
}

bool round_trip(int from, int to) {
    const char out = 'x';
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
    // process.
    if (::send(from, &out, 1, MSG_NOSIGNAL) != 1) return false;
    char in = 0;
    return ::recv(to, &in, 1, 0) == 1 && in == out;
}

}  // namespace tarnwick_test
