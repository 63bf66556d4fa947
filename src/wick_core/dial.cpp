/*
 * Opens TCP connections under a time limit and keeps blocked socket calls within reach of a stop
 * request. A dial by name takes a resolver slot, runs the lookup on a detached thread, waits for
 * its answer in short slices, then tries the addresses in order; one deadline covers lookup and
 * connecting together. Watches and deadline guards work on duplicate descriptors, because shutting
 * down a duplicate affects the connection that the original descriptor uses as well. The count of
 * running lookups is shared by the whole process.
 */
#include "wick_core/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/retry.hpp"

namespace wick_core::cancel {

namespace resolve {
std::atomic<unsigned> ACTIVE{0};
}

namespace {

void close_quietly(int fd) noexcept {
    if (fd >= 0) (void)::close(fd);
}

void set_blocking(int fd, bool blocking = true) {
    // Reads the current flags first so that only O_NONBLOCK changes and other status flags
    // survive.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0)
        throw os_error(errno);
}

// A stream socket for `family` that children started later do not inherit.
int open_stream_socket(int family) {
#ifdef SOCK_CLOEXEC
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) throw os_error(errno);
#else
    int fd = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) throw os_error(errno);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        // close may overwrite errno, so the fcntl failure is saved before the descriptor is given
        // back.
        const int saved = errno;
        close_quietly(fd);
        throw os_error(saved);
    }
#endif
    return fd;
}

struct LookupResult {
    std::vector<SocketAddress> addresses;
    std::optional<Error> error;
};

// Holds one of the process's resolver slots until released.
struct ResolverSlot {
    bool held = false;
    ~ResolverSlot() {
        if (held) resolve::ACTIVE.fetch_sub(1);
    }
};

// Claims a slot with compare-and-swap, so that the limit holds under races. A failed exchange
// reloads `active`, and the loop tests the limit again: if two threads both see 3, one moves the
// count to 4 and the other then reads 4 and gets false.
bool take_resolver_slot() {
    unsigned active = resolve::ACTIVE.load();
    while (active < resolve::MAX_ACTIVE)
        if (resolve::ACTIVE.compare_exchange_weak(active, active + 1)) return true;
    return false;
}

}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is meant to keep. The old
    // socket is closed first, and `release` leaves `other` at -1, so its destructor closes
    // nothing.
    if (this != &other) {
        close();
        peer_ = other.peer_;
        fd_ = other.release();
    }
    return *this;
}

int TcpStream::duplicate() const { return duplicate_socket(fd_); }

int TcpStream::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Resetting to -1 makes a repeated close, or the destructor after it, harmless; otherwise it could
// close an unrelated descriptor that has since received the same number.
void TcpStream::close() noexcept {
    close_quietly(fd_);
    fd_ = -1;
}

int duplicate_socket(int fd) {
    // Sets close-on-exec in the same call as the copy, leaving no gap in which a child started by
    // another thread could inherit it.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw os_error(errno);
    return copy;
}

std::optional<SocketWatch> SocketWatch::register_socket(int fd) {
    auto handle = Cancellation::current();
    if (!handle) return std::nullopt;
    if (handle->requested()) throw cancelled_io();
    auto socket = std::make_shared<SharedSocket>(duplicate_socket(fd));
    // Checks again under the lock a stop request takes, so the socket is
    // either shut down by the stop or refused here.
    handle->register_socket(socket);
    return SocketWatch(std::move(socket));
}

// The channel carries no values: the watchdog waits on the receiver, and dropping the sender is
// the signal to disarm. `owned_fd` belongs to this constructor from the start, so it is closed
// either by the watchdog or by the catch block when no thread starts.
SocketDeadline::SocketDeadline(int owned_fd, Clock::time_point deadline) {
    auto [sender, receiver] = channel::bounded<Never>(1);
    try {
        watchdog_ = std::thread([fd = owned_fd, deadline, receiver = std::move(receiver)]() mutable {
            platform::name_thread("tarnwick-socket-deadline");
            for (;;) {
                // A guard dropped in time wins even over a deadline that has
                // already passed: the guarded command is over then. Waits in
                // pieces of at most an hour, so that a far deadline cannot
                // overflow the clock arithmetic of the wait.
                const auto now = Clock::now();
                const auto left = deadline > now ? std::min<Clock::duration>(deadline - now, std::chrono::hours(1))
                                                 : Clock::duration::zero();
                Never ignored;
                // Any status but a time-out means the guard is gone, so the socket is left usable
                // and only the duplicate is closed.
                if (receiver.recv_for(left, ignored) != channel::RecvStatus::timeout) break;
                // A time-out may only end one piece of the wait. With 2.5 hours left the loop
                // waits 1 h, 1 h and 0.5 h, and shuts the socket down after the third.
                if (Clock::now() >= deadline) {
                    (void)::shutdown(fd, SHUT_RDWR);
                    break;
                }
            }
            close_quietly(fd);
        });
    } catch (...) {
        close_quietly(owned_fd);
        throw current_error();
    }
    disarm_ = std::move(sender);
}

SocketDeadline::~SocketDeadline() {
    // The sender must go before the join; in the other order the join would block until the
    // deadline passed. A moved-from guard has no joinable thread and skips the join.
    disarm_.reset();
    if (watchdog_.joinable()) watchdog_.join();
}

Error dial_timed_out() {
    return io_error(IoKind::timed_out,
                    std::string(i18n::text("Истекло время поиска адреса или подключения",
                                           "Name lookup or connection timed out")));
}

Error connect_timeout() { return retry::transport(dial_timed_out()); }

namespace {

// One connect of one address, without an event loop: a non-blocking connect
// waited for with poll, in steps, so that a stop is seen within one (as
// `cancelled_io`). The time-out gives `dial_timed_out`; the stream returned
// is blocking.
TcpStream dial(const SocketAddress& address, std::chrono::nanoseconds timeout) {
    constexpr std::chrono::milliseconds STEP{50};
    TcpStream stream(open_stream_socket(address.family()), address);
    set_blocking(stream.fd(), false);
    const auto start = Clock::now();
    // Compares against the room left on the clock before adding, so a huge time-out becomes the
    // latest possible time point instead of overflowing.
    const auto deadline = timeout > Clock::time_point::max() - start
                              ? Clock::time_point::max()
                              : start + std::chrono::duration_cast<Clock::duration>(timeout);
    if (::connect(stream.fd(), address.data(), address.size()) != 0) {
        // After EINTR the connection attempt carries on in the background just as after
        // EINPROGRESS, so both are waited for below.
        if (errno != EINPROGRESS && errno != EINTR) throw os_error(errno);
        for (;;) {
            if (stop_requested()) throw cancelled_io();
            const auto now = Clock::now();
            if (now >= deadline) throw dial_timed_out();
            const auto step = std::min<Clock::duration>(deadline - now, STEP);
            pollfd probe{stream.fd(), POLLOUT, 0};
            // Rounds up to whole milliseconds: with 0.4 ms left, rounding down would make poll
            // return at once and the loop spin until the deadline.
            const int ready =
                ::poll(&probe, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
            if (ready < 0 && errno != EINTR) throw os_error(errno);
            if (ready <= 0) continue;
            // Poll also reports a socket whose connect failed, so readiness alone proves nothing;
            // SO_ERROR holds the real outcome, with 0 for success.
            int failure = 0;
            socklen_t length = sizeof failure;
            if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) throw os_error(errno);
            if (failure != 0) throw os_error(failure);
            break;
        }
    }
    set_blocking(stream.fd());
    return stream;
}

}  // namespace

TcpStream connect_addresses(const std::vector<SocketAddress>& addresses, Clock::time_point deadline) {
    check();
    std::optional<Error> last;
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        check();
        const auto now = Clock::now();
        if (now >= deadline) throw connect_timeout();
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        // The share is computed anew for each address, so time saved by a quick failure passes to
        // the rest. With 10 s and four addresses the first gets 2.5 s; if it is refused at once,
        // the second gets about 3.3 s.
        const std::size_t untried = addresses.size() - index;
        const auto divisor = static_cast<std::int64_t>(std::min<std::size_t>(untried, 4294967295u));
        auto share = remaining / divisor;
        if (share < std::chrono::nanoseconds(1)) share = std::chrono::nanoseconds(1);
        try {
            return dial(addresses[index], share);
        } catch (const Error& error) {
            // A stop ends the whole dial, reported as a stop, not as a
            // failure of this address.
            if (is_cancelled(error)) throw cancelled();
            // An error without an I/O cause says nothing about this address, so it ends the dial
            // instead of moving on to the next one.
            if (!io_cause(error)) throw;
            last = error;
        }
    }
    check();
    // Only the last address's failure is reported. An empty list leaves `last` unset and gives
    // "address not available" below.
    if (last) throw retry::transport(std::move(*last));
    throw retry::transport(io_error(IoKind::address_not_available,
                                    std::string(i18n::text("Адрес сервера не найден", "Server address not found"))));
}

TcpStream connect_address(const SocketAddress& address, std::chrono::nanoseconds timeout) {
    if (stop_requested()) throw cancelled_io();
    return dial(address, timeout);
}

Dialed resolve_and_connect_with(std::string_view host, std::uint16_t port, const Resolver& resolver) {
    // The budget starts before the lookup: a lookup of 4 s leaves about 6 s for all connection
    // attempts.
    const auto deadline = Clock::now() + DIAL_BUDGET;
    check();
    if (auto literal = SocketAddress::parse_ip(host, port)) {
        std::vector<SocketAddress> addresses{*literal};
        TcpStream stream = connect_addresses(addresses, deadline);
        return {std::move(stream), std::move(addresses)};
    }

    // A full set of slots fails at once with the time-out error instead of queueing. Lookups whose
    // callers have left still count until they return.
    if (!take_resolver_slot()) throw connect_timeout();
    auto [sender, receiver] = channel::bounded<LookupResult>(1);
    try {
        std::thread([name = std::string(host), port, resolver, sender = std::move(sender),
                     language = i18n::current()]() mutable {
            // The slot was already counted by the caller; this guard only gives it back, on
            // whichever path the thread ends.
            ResolverSlot slot{true};
            platform::name_thread("tarnwick-dns");
            i18n::detail::set_language(language);
            LookupResult result;
            try {
                result.addresses = resolver(name, port);
            } catch (...) {
                result.error = current_error();
            }
            // The caller may be gone (stopped or out of time); nobody needs
            // the answer then.
            (void)sender.send(std::move(result));
        }).detach();
    } catch (...) {
        // The thread did not start, so no guard exists to return the slot.
        resolve::ACTIVE.fetch_sub(1);
        throw current_error();
    }

    LookupResult result;
    for (;;) {
        check();
        const auto now = Clock::now();
        if (now >= deadline) throw connect_timeout();
        // Short slices let the loop reach `check` about every 25 ms while a lookup hangs.
        const auto slice = std::min<Clock::duration>(deadline - now, DIAL_SLICE);
        const auto status = receiver.recv_for(slice, result);
        if (status == channel::RecvStatus::value) break;
        if (status == channel::RecvStatus::disconnected) throw Error("name lookup thread ended without an answer");
    }
    check();
    // Rethrown as the resolver made it, so a transient mark set there is kept.
    if (result.error) throw std::move(*result.error);
    TcpStream stream = connect_addresses(result.addresses, deadline);
    return {std::move(stream), std::move(result.addresses)};
}

std::vector<SocketAddress> connect(std::string_view host, std::uint16_t port) {
    if (auto literal = SocketAddress::parse_ip(host, port)) return {*literal};
    if (host.find('\0') != std::string_view::npos)
        throw io_error(IoKind::invalid_input, "host name contains a NUL byte");
    const std::string name(host);
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    // Cleared beforehand and copied right after the call, since errno matters only when the result
    // is EAI_SYSTEM and later calls may change it.
    errno = 0;
    const int code = getaddrinfo(name.c_str(), service.c_str(), &hints, &raw);
    const int saved_errno = errno;
    if (code != 0) throw dns::lookup_error(code, saved_errno);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
    return dns::collect(list.get(), port);
}

}  // namespace wick_core::cancel
