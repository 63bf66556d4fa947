// Cooperative cancellation of a job: stop checks, sliced sleeps, stop-aware
// asynchronous waits, registered sockets that a stop shuts down, child
// handles, and the point of no return of an archive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wick_core/error.hpp"

namespace wick_core::cancel {

// The error of a stopped job. Its text is chosen by the displaying thread's
// language.
class Cancelled final : public Cause {
public:
    std::string message() const override;
};

// An error whose only element is `Cancelled`.
Error cancelled();
// `Cancelled` travelling inside an I/O error of kind "other".
Error cancelled_io();
// Whether the chain holds `Cancelled`.
bool is_cancelled(const Error& error);

// A duplicate descriptor of a registered socket, closed when the last owner
// lets go. Cancellation lists hold it weakly.
class SharedSocket {
public:
    explicit SharedSocket(int fd) noexcept : fd_(fd) {}
    ~SharedSocket();
    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;
    int fd() const noexcept { return fd_; }
    // Shuts both directions down, ignoring errors.
    void shutdown() const noexcept;

private:
    int fd_;
};

enum : std::uint8_t { RUNNING = 0, STOP_REQUESTED = 1, FINALIZED = 2 };

// The shared record behind a handle.
struct Control {
    std::mutex waiters_mutex;
    std::uint64_t next_waiter = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
    std::mutex sockets_mutex;
    std::vector<std::weak_ptr<SharedSocket>> sockets;
    std::mutex children_mutex;
    std::vector<std::weak_ptr<Control>> children;
    std::atomic<std::uint8_t> state{RUNNING};
    // Made by `Cancellation::child` under a parent; set before it is shared.
    bool child = false;
    // The stop came from a handle without a parent (the job's own, which
    // the user stops), not from a child handle stopping its own work.
    std::atomic<bool> from_root{false};
};

class Cancellation;

// Restores the thread's previous current handle when it goes away.
class Scope {
public:
    explicit Scope(std::optional<Cancellation> previous);
    ~Scope();
    Scope(Scope&&) noexcept = default;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::unique_ptr<std::optional<Cancellation>> previous_;
};

class Cancellation {
public:
    // A new root handle in the running state.
    Cancellation();

    // Makes this handle the thread's current one until the scope ends.
    [[nodiscard]] Scope enter() const;
    // A copy of the thread's current handle, if any.
    static std::optional<Cancellation> current();
    // A new handle; a stop of the thread's current handle reaches it.
    static Cancellation child();

    // Requests a stop; true when this call moved the handle from running.
    bool request() const;
    bool requested() const noexcept;
    bool can_stop() const noexcept;
    // Running → finalized; throws `Cancelled` when a stop came first.
    void finalize() const;
    std::uint8_t state() const noexcept { return control_->state.load(std::memory_order_acquire); }

    // Completes when a stop is requested.
    boost::asio::awaitable<void> signal() const;

    // Registers a socket duplicate weakly. Throws `cancelled_io` when a stop
    // was already requested; the check and the registration happen under
    // the lock a stop request also takes.
    void register_socket(const std::shared_ptr<SharedSocket>& socket) const;

    const std::shared_ptr<Control>& control() const noexcept { return control_; }
    bool same(const Cancellation& other) const noexcept { return control_ == other.control_; }

private:
    explicit Cancellation(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    static bool request(Control& control, bool from_root);
    std::shared_ptr<Control> control_;
};

// Whether the thread's current handle has a stop request (no lock, no
// allocation).
bool stop_requested() noexcept;

// Whether that stop came from a handle without a parent, as the user's stop
// of a job does, rather than from a child handle that stopped its own work
// (parallel lanes stopped after one of them failed).
bool stopped_from_root() noexcept;

// Throws `Cancelled` when the current handle has a stop request.
void check();

// Sleeps in slices of at most 25 ms, checking for a stop before each.
void sleep(std::chrono::nanoseconds duration);

// The point of no return: finalizes the current handle, if any.
void begin_publish();

namespace detail {

// What a raced future produced: its value or its exception, so that a failing
// future ends the race as surely as a succeeding one.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<Outcome<T>> capture(boost::asio::awaitable<T> future) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(future);
        else
            outcome.value.emplace(co_await std::move(future));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

}  // namespace detail

// Awaits `future` unless a stop of the current handle comes first. The stop
// signal is polled first; an output (value or error) that arrives together
// with a stop request is dropped in favour of `Cancelled`. Errors of `future`
// are rethrown unchanged.
template <class T>
boost::asio::awaitable<T> wait(boost::asio::awaitable<T> future) {
    namespace asio = boost::asio;
    auto handle = Cancellation::current();
    if (!handle) co_return co_await std::move(future);
    auto executor = co_await asio::this_coro::executor;
    auto [order, signal_error, future_error, outcome] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, handle->signal(), asio::deferred),
            asio::co_spawn(executor, detail::capture(std::move(future)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)future_error;  // `capture` never throws
    if (order[0] == 0) {
        if (signal_error) std::rethrow_exception(signal_error);
        throw cancelled();
    }
    if (handle->requested()) throw cancelled();
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace wick_core::cancel
