/*
 * Copies bytes both ways between each accepted client and a fresh connection to the target port,
 * and breaks the links on demand or after a byte count. An acceptor thread pairs the sockets and
 * starts two pump threads per pair, one for each direction. Only bytes coming from the target are
 * counted, against one allowance shared by all connections. The mutex guards that allowance and
 * the connection list, and a cut merely shuts sockets down, leaving the pumps to notice and end.
 */
#include "support/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick_test {

namespace {

Fd connect_loopback(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Fd();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
    return fd;
}

// Loops because `send` may take only part of the data. A size of 0 succeeds at once, which `pump`
// relies on when the allowance is 0.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Relay::Relay(int target_port) : listener_(64), target_port_(target_port) {
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no pair or pump can be added afterwards. Shutting the sockets
// down wakes pumps blocked in `recv`, and they are joined without the mutex because they may need
// it to finish.
Relay::~Relay() {
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) {
            ::shutdown(connection->client.get(), SHUT_RDWR);
            ::shutdown(connection->server.get(), SHUT_RDWR);
        }
    }
    for (auto& pump : pumps_) pump.join();
}

void Relay::cut_after(std::uint64_t bytes, bool repeat) {
    std::lock_guard lock(mutex_);
    allowance_ = static_cast<std::int64_t>(bytes);
    // For 1000 bytes with `repeat` this holds 1000 and each cut restores it. Without `repeat` it
    // is -1, so the first cut also switches counting off.
    rearm_ = repeat ? allowance_ : -1;
}

void Relay::disarm() {
    std::lock_guard lock(mutex_);
    allowance_ = -1;
    rearm_ = -1;
}

void Relay::cut_now() {
    std::lock_guard lock(mutex_);
    cut_locked();
}

void Relay::cut_locked() {
    // Counted first: a peer that sees the cut may finish before this thread
    // runs again.
    ++cuts_;
    for (auto& connection : connections_) {
        ::shutdown(connection->client.get(), SHUT_RDWR);
        ::shutdown(connection->server.get(), SHUT_RDWR);
    }
    allowance_ = rearm_;
}

void Relay::accept_loop() {
    while (!stopping_) {
        pollfd entry{listener_.fd(), POLLIN, 0};
        // The 50 ms limit lets the loop look at `stopping_` again when no client comes.
        if (::poll(&entry, 1, 50) != 1) continue;
        Fd client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) continue;
        Fd server = connect_loopback(target_port_);
        if (server.get() < 0) continue;
        std::lock_guard lock(mutex_);
        auto connection = std::make_unique<Connection>(Connection{std::move(client), std::move(server)});
        // The pair lives on the heap and is not removed while the relay exists, so this reference
        // stays valid for both pumps even when the vector grows.
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        pumps_.emplace_back([this, &ref] { pump(ref, false); });
        pumps_.emplace_back([this, &ref] { pump(ref, true); });
    }
}

void Relay::pump(Connection& connection, bool from_target) {
    const int from = from_target ? connection.server.get() : connection.client.get();
    const int to = from_target ? connection.client.get() : connection.server.get();
    std::vector<char> buffer(16384);
    for (;;) {
        ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!from_target) {
            if (!send_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
            continue;
        }
        // Held across the send, so pumps of different connections cannot spend the same allowance
        // twice, and `cut_locked` needs it as well.
        std::lock_guard lock(mutex_);
        std::size_t take = static_cast<std::size_t>(n);
        // With 1000 bytes left and 16384 received, 1000 are passed on, the rest is dropped and the
        // allowance reaches 0, which triggers the cut. An allowance of 0 forwards nothing and cuts
        // at the next data.
        if (allowance_ >= 0) take = std::min<std::size_t>(take, static_cast<std::size_t>(allowance_));
        if (!send_all(to, buffer.data(), take)) break;
        if (allowance_ >= 0) {
            allowance_ -= static_cast<std::int64_t>(take);
            if (allowance_ == 0) cut_locked();
        }
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

}  // namespace tarnwick_test
