// The socket side of cancellation: socket watches (a stop shuts the socket
// down), socket deadlines (a watchdog thread shuts it down when time is up)
// and bounded dialing (name lookup and TCP connection within 10 s, every
// step open to a stop request).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/channel.hpp"
#include "wick_core/dns.hpp"
#include "wick_core/error.hpp"

namespace wick_core::cancel {

using dns::SocketAddress;
using Clock = std::chrono::steady_clock;

// A connected blocking TCP socket, closed when the value goes away.
class TcpStream {
public:
    TcpStream() = default;
    TcpStream(int fd, SocketAddress peer) noexcept : fd_(fd), peer_(peer) {}
    TcpStream(TcpStream&& other) noexcept : fd_(other.release()), peer_(other.peer_) {}
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { close(); }

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    const SocketAddress& peer() const noexcept { return peer_; }
    // A second descriptor of the same socket, owned by the caller.
    int duplicate() const;
    // Gives up ownership of the descriptor.
    int release() noexcept;
    void close() noexcept;

private:
    int fd_ = -1;
    SocketAddress peer_;
};

// A new close-on-exec descriptor of the socket `fd`; throws the I/O error.
int duplicate_socket(int fd);

// The registration of one socket with the thread's current cancellation
// handle. The watch owns a duplicate descriptor; the handle holds it weakly,
// so once the watch is gone a stop can no longer reach the socket (nor a
// later socket that reuses the descriptor number).
class SocketWatch {
public:
    // None when the thread has no current handle. Throws `Cancelled` inside an
    // I/O error of kind "other" when the handle already has a stop request,
    // and the I/O error of duplicating the socket. A finalized handle still
    // registers.
    static std::optional<SocketWatch> register_socket(int fd);
    static std::optional<SocketWatch> register_socket(const TcpStream& stream) {
        return register_socket(stream.fd());
    }

    SocketWatch(SocketWatch&&) noexcept = default;
    SocketWatch& operator=(SocketWatch&&) noexcept = default;

private:
    explicit SocketWatch(std::shared_ptr<SharedSocket> socket) : socket_(std::move(socket)) {}
    std::shared_ptr<SharedSocket> socket_;
};

// An armed time limit for one socket: a watchdog thread
// ("tarnwick-socket-deadline") shuts the socket down when `deadline` passes.
// Dropping the value disarms it and joins the watchdog.
class SocketDeadline {
public:
    // `owned_fd` is a duplicate of the socket to guard; the watchdog closes
    // it (also when the thread cannot be started, which throws the I/O error).
    SocketDeadline(int owned_fd, Clock::time_point deadline);
    SocketDeadline(SocketDeadline&&) noexcept = default;
    SocketDeadline& operator=(SocketDeadline&&) = delete;
    SocketDeadline(const SocketDeadline&) = delete;
    ~SocketDeadline();

private:
    struct Never {};
    channel::Sender<Never> disarm_;
    std::thread watchdog_;
};

namespace resolve {
// Resolver threads running in the process.
extern std::atomic<unsigned> ACTIVE;
inline constexpr unsigned MAX_ACTIVE = 4;
}  // namespace resolve

inline constexpr std::chrono::seconds DIAL_BUDGET{10};
inline constexpr std::chrono::milliseconds DIAL_SLICE{25};

// A name lookup: (host, port) → addresses, or a thrown error.
using Resolver = std::function<std::vector<SocketAddress>(const std::string& host, std::uint16_t port)>;

struct Dialed {
    TcpStream stream;
    // The addresses the dial used, for connecting again without a lookup.
    std::vector<SocketAddress> addresses;
};

// Looks `host` up (an IP literal needs no lookup) and connects within 10 s.
// Lookups run on detached threads, at most four in the process; a stop
// request ends the wait for a hanging lookup.
Dialed resolve_and_connect_with(std::string_view host, std::uint16_t port, const Resolver& resolver);

// Dials `addresses` in order until one answers; each attempt gets an equal
// share of what is left until `deadline` among the untried addresses.
TcpStream connect_addresses(const std::vector<SocketAddress>& addresses, Clock::time_point deadline);

// One dial of one address; a stop becomes `Cancelled` inside an I/O error.
TcpStream connect_address(const SocketAddress& address, std::chrono::nanoseconds timeout);

// "Name lookup or connection timed out", an I/O error of kind "timed out".
Error dial_timed_out();
// The same error marked transient.
Error connect_timeout();

// The system lookup of a host-and-port pair (an IP literal is used as is).
// Its errors are plain I/O errors.
std::vector<SocketAddress> connect(std::string_view host, std::uint16_t port);

}  // namespace wick_core::cancel
