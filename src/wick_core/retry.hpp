// Retry of transient failures: at most three attempts, 1 s before the second
// and 3 s before the third, with stop checks around every step and a
// per-thread observer told before each repetition.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"

namespace wick_core::retry {

inline constexpr unsigned MAX_ATTEMPTS = 3;

// Marks its inner error as transient. It adds no text of its own: the inner
// error's messages follow in the chain.
class Transport final : public Cause {
public:
    std::string message() const override { return {}; }
    bool transient() const override { return true; }
};

// Wraps `cause` in `Transport`.
Error transport(Error cause);

// True when any element of the chain is transient (a `Transport`, an I/O error
// of a connection kind, or a subsystem cause that says so).
bool is_transient(const Error& error);

using Observer = std::function<void(std::string_view label, unsigned attempt)>;

// Restores the thread's previous retry observer.
class ObserverGuard {
public:
    explicit ObserverGuard(Observer previous) : previous_(std::move(previous)) {}
    ObserverGuard(ObserverGuard&&) = delete;
    ~ObserverGuard();

private:
    Observer previous_;
};

[[nodiscard]] ObserverGuard observe(Observer observer);

// Tells the thread's observer, if any.
void emit_attempt(std::string_view label, unsigned attempt);

// The wait before `attempt` (2 → 1 s, else 3 s), after a stop check and after
// telling the observer.
std::chrono::milliseconds retry_delay(std::string_view label, unsigned attempt);

// Stop check, observer, then the wait before `attempt` on the engine clock
// (`clock::wait`: a cancellable sleep unless a test runs a manual clock).
void pause(std::string_view label, unsigned attempt);

// Runs `operation` under the retry policy and returns its result.
template <class F>
auto run(std::string_view label, F&& operation) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    cancel::check();
    for (unsigned attempt = 1;; ++attempt) {
        if (attempt > 1) cancel::check();
        try {
            if constexpr (std::is_void_v<R>) {
                operation();
                cancel::check();
                return;
            } else {
                R result = operation();
                cancel::check();
                return result;
            }
        } catch (const Error& error) {
            if (cancel::is_cancelled(error)) throw;
            cancel::check();
            if (attempt >= MAX_ATTEMPTS || !is_transient(error)) throw;
        }
        pause(label, attempt + 1);
    }
}

// The asynchronous form: the waits are timers raced against the stop signal.
template <class T, class F>
boost::asio::awaitable<T> run_async(std::string label, F operation) {
    for (unsigned attempt = 1;; ++attempt) {
        std::chrono::milliseconds delay{};
        try {
            if constexpr (std::is_void_v<T>) {
                co_await operation();
                cancel::check();
                co_return;
            } else {
                T result = co_await operation();
                cancel::check();
                co_return result;
            }
        } catch (const Error& error) {
            if (cancel::is_cancelled(error)) throw;
            cancel::check();
            if (attempt >= MAX_ATTEMPTS || !is_transient(error)) throw;
            delay = retry_delay(label, attempt + 1);
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
        co_await cancel::wait([](boost::asio::steady_timer& t) -> boost::asio::awaitable<void> {
            boost::system::error_code ignored;
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        }(timer));
    }
}

}  // namespace wick_core::retry
