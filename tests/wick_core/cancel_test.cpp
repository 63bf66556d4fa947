// Test labels: concurrency
#include "wick_core/cancel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/net.hpp"
#include "wick_core/dial.hpp"
#include "wick_core/i18n.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wick_core::Error;
using wick_core::cancel::Cancellation;
using Clock = std::chrono::steady_clock;

namespace {

// Only keeps a fault from hanging the test program; how fast a stop is
// noticed is a matter for the benchmarks.
constexpr auto HANG_GUARD = 60s;

// True only if the call threw an `Error` that counts as a stop. Returning normally and failing
// with another `Error` both give false; exceptions of other types pass through.
bool throws_cancelled(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return wick_core::cancel::is_cancelled(error);
    }
    return false;
}

// Runs `future` on a fresh single-threaded runtime on this thread.
template <class T>
T run(asio::awaitable<T> future) {
    // The coroutine runs on the calling thread, the same one on which the test entered its handle.
    // `run` has to finish before `get`, because nobody else would drive the coroutine and `get`
    // would block forever. `get` then returns the value or rethrows the coroutine's exception.
    asio::io_context runtime(1);
    auto result = asio::co_spawn(runtime, std::move(future), asio::use_future);
    runtime.run();
    return result.get();
}

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // Takes up the timer's error, so a cancelled delay ends early with `value` instead of throwing
    // a Boost system error.
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return value;
}

}  // namespace

TEST(Cancellation, StateTransitions) {
    Cancellation handle;
    EXPECT_TRUE(handle.can_stop());
    // `request` reports whether this call caused the stop, so the second one returns false
    // although the handle stays stopped.
    EXPECT_TRUE(handle.request());
    EXPECT_FALSE(handle.request());
    EXPECT_TRUE(handle.requested());
    EXPECT_FALSE(handle.can_stop());
    // Stop and finalize exclude each other, and the first one wins. Finalizing a stopped handle
    // throws the stop and leaves the handle stopped.
    EXPECT_TRUE(throws_cancelled([&] { handle.finalize(); }));
    EXPECT_TRUE(handle.requested());

    Cancellation finished;
    finished.finalize();
    // Finalizing twice is allowed; only a stop that came earlier makes it throw.
    finished.finalize();
    EXPECT_FALSE(finished.request());
    EXPECT_FALSE(finished.requested());
    EXPECT_FALSE(finished.can_stop());
    // Under a finalized handle the checks, sleeps and waits behave as if no stop were possible, so
    // work after that point runs to its end.
    auto scope = finished.enter();
    EXPECT_NO_THROW(wick_core::cancel::check());
    EXPECT_NO_THROW(wick_core::cancel::sleep(1ms));
    EXPECT_NO_THROW(wick_core::cancel::begin_publish());
    EXPECT_EQ(run(wick_core::cancel::wait(after(1ms, 7))), 7);
}

TEST(Cancellation, ChecksFollowTheCurrentHandle) {
    // Code that runs without any handle entered must pass the checks too.
    EXPECT_FALSE(Cancellation::current());
    EXPECT_NO_THROW(wick_core::cancel::check());
    EXPECT_NO_THROW(wick_core::cancel::begin_publish());

    Cancellation outer, inner;
    inner.request();
    {
        auto a = outer.enter();
        EXPECT_NO_THROW(wick_core::cancel::check());
        {
            // The innermost scope decides. `inner` is stopped and `outer` is not, so the same
            // check passes before this block and throws within it.
            auto b = inner.enter();
            EXPECT_TRUE(Cancellation::current()->same(inner));
            EXPECT_TRUE(throws_cancelled([] { wick_core::cancel::check(); }));
            EXPECT_TRUE(throws_cancelled([] { wick_core::cancel::begin_publish(); }));
        }
        EXPECT_TRUE(Cancellation::current()->same(outer));
        // Publishing closes the window for a stop: afterwards `outer` can no longer be stopped,
        // just as after `finalize`.
        wick_core::cancel::begin_publish();
        EXPECT_FALSE(outer.can_stop());
    }
    EXPECT_FALSE(Cancellation::current());

    // A scope also restores its predecessor while an error unwinds.
    try {
        auto scope = inner.enter();
        wick_core::cancel::check();
    } catch (const Error&) {
    }
    EXPECT_FALSE(Cancellation::current());
}

TEST(Cancellation, StopTextFollowsTheLanguage) {
    using wick_core::i18n::Language;
    // Created once, outside either language. The text is chosen when `full` is called, so the same
    // error reads differently in each.
    auto error = wick_core::cancel::cancelled();
    EXPECT_EQ(wick_core::i18n::with_language(Language::Russian, [&] { return error.full(); }),
              "Копирование остановлено пользователем");
    EXPECT_EQ(wick_core::i18n::with_language(Language::English, [&] { return error.full(); }),
              "The user stopped the backup");
    // The I/O form satisfies both views: callers that look for an I/O cause find one of kind
    // `other`, and `is_cancelled` still recognises the stop.
    auto io = wick_core::cancel::cancelled_io();
    ASSERT_NE(wick_core::io_cause(io), nullptr);
    EXPECT_EQ(wick_core::io_cause(io)->kind(), wick_core::IoKind::other);
    EXPECT_TRUE(wick_core::cancel::is_cancelled(io));
}

TEST(Cancellation, ChildrenFollowTheirParentOnly) {
    Cancellation parent;
    auto scope = parent.enter();
    Cancellation first = Cancellation::child();
    Cancellation second = Cancellation::child();
    // `child` hangs the new handle under the current one, so `first` must be entered while the
    // grandchild is made. The lambda ends that scope again, and `parent` is current for what
    // follows.
    Cancellation grandchild = [&] {
        auto inner = first.enter();
        return Cancellation::child();
    }();
    {
        // A child that is gone again does not hold up the others.
        Cancellation dropped = Cancellation::child();
    }

    // A stop travels neither up to the parent nor across to a sibling.
    EXPECT_TRUE(second.request());
    EXPECT_TRUE(parent.can_stop());
    EXPECT_TRUE(first.can_stop());

    // Goes down through `first` to the grandchild, which was never attached to `parent` directly.
    EXPECT_TRUE(parent.request());
    EXPECT_TRUE(first.requested());
    EXPECT_TRUE(grandchild.requested());

    // Created under a stopped handle: stopped from the start.
    Cancellation late = Cancellation::child();
    EXPECT_TRUE(late.requested());
}

TEST(Cancellation, ChildOfFinalizedOrNoHandleIsRunningRoot) {
    Cancellation root = Cancellation::child();
    EXPECT_TRUE(root.can_stop());

    Cancellation finished;
    finished.finalize();
    auto scope = finished.enter();
    // A finalized handle can no longer pass on a stop, so the new handle starts its own tree. The
    // refused request on `finished` must leave it running.
    Cancellation child = Cancellation::child();
    EXPECT_TRUE(child.can_stop());
    EXPECT_FALSE(finished.request());
    EXPECT_TRUE(child.can_stop());
}

TEST(Cancellation, SleepChecksAndWakesOnStop) {
    Cancellation stopped;
    stopped.request();
    {
        auto scope = stopped.enter();
        // Even a zero sleep checks for the stop.
        EXPECT_TRUE(throws_cancelled([] { wick_core::cancel::sleep(0s); }));
    }

    Cancellation handle;
    auto scope = handle.enter();
    auto start = Clock::now();
    wick_core::cancel::sleep(0s);
    wick_core::cancel::sleep(30ms);
    // Only a lower bound is checked; a loaded machine may stretch the sleep by any amount.
    EXPECT_GE(Clock::now() - start, 30ms);

    // A stop from another thread ends a sleep that would outlast the test.
    auto sleeper = std::async(std::launch::async, [&] {
        // The new thread enters the handle itself and does not rely on the scope of the thread
        // that started it.
        auto inner = handle.enter();
        return throws_cancelled([] { wick_core::cancel::sleep(std::chrono::hours(1)); });
    });
    // Gives the other thread time to fall asleep. Should the stop come first, the sleep throws on
    // its initial check, so the result is the same either way.
    std::this_thread::sleep_for(100ms);
    handle.request();
    ASSERT_EQ(sleeper.wait_for(HANG_GUARD), std::future_status::ready) << "the sleep did not end on the stop";
    EXPECT_TRUE(sleeper.get());
}

TEST(CancellationWait, ReturnsValuesAndErrorsOfTheFuture) {
    EXPECT_EQ(run(wick_core::cancel::wait(after(1ms, 1))), 1);

    Cancellation handle;
    auto scope = handle.enter();
    EXPECT_EQ(run(wick_core::cancel::wait(after(5ms, 2))), 2);

    // Finishes without ever suspending, so its result is there as soon as the wait starts it.
    auto immediate = []() -> asio::awaitable<int> { co_return 3; };
    EXPECT_EQ(run(wick_core::cancel::wait(immediate())), 3);

    // A failing future ends the wait with its own error, whether it fails
    // at once or after waiting.
    auto failing = [](bool pause) -> asio::awaitable<int> {
        if (pause) co_await after(1ms, 0);
        throw wick_core::io_error(wick_core::IoKind::connection_reset, "reset by peer");
    };
    for (bool pause : {false, true}) {
        // Runs on a thread of its own, so that a wait that never returns shows up as a timeout
        // here.
        auto outcome = std::async(std::launch::async, [&] {
            auto scope = handle.enter();
            try {
                run(wick_core::cancel::wait(failing(pause)));
            } catch (const Error& error) {
                return error.full();
            }
            return std::string("no error");
        });
        if (outcome.wait_for(HANG_GUARD) != std::future_status::ready) {
            // `FAIL` leaves the test, and the destructor of a `std::async` future blocks until its
            // thread is done. Without this stop the report would hang as well.
            handle.request();  // frees the hanging wait
            FAIL() << "the wait hangs on a failing future";
        }
        EXPECT_EQ(outcome.get(), "reset by peer");
    }

    auto void_future = []() -> asio::awaitable<void> { co_await after(1ms, 0); };
    EXPECT_NO_THROW(run(wick_core::cancel::wait(void_future())));
    // Neither finished nor failed waits use up the handle; it can still be stopped.
    EXPECT_TRUE(handle.can_stop());
}

TEST(CancellationWait, StopWinsTheRace) {
    Cancellation handle;
    auto scope = handle.enter();

    // A stop from another thread ends a future that would outlast the test.
    auto waiter = std::async(std::launch::async, [&] {
        auto inner = handle.enter();
        // The timer runs for an hour, so within the guard time only the stop can end this wait.
        return throws_cancelled([] { run(wick_core::cancel::wait(after(std::chrono::hours(1), 1))); });
    });
    std::this_thread::sleep_for(50ms);
    handle.request();
    ASSERT_EQ(waiter.wait_for(HANG_GUARD), std::future_status::ready) << "the wait did not end on the stop";
    EXPECT_TRUE(waiter.get());

    // Already stopped: the future never gets to finish.
    EXPECT_TRUE(throws_cancelled([] { run(wick_core::cancel::wait(after(10s, 1))); }));
}

TEST(CancellationWait, OutputArrivingWithAStopIsDropped) {
    Cancellation handle;
    auto scope = handle.enter();
    // The handle is a parameter and not a capture, so the coroutine frame holds its own copy.
    // Copies share their state: the request on `h` stops `handle`.
    auto finishes_while_stopping = [](Cancellation h) -> asio::awaitable<int> {
        // Stopping from inside the future puts stop and result in a fixed order on one thread,
        // with no timing involved. The value 5 is ready, yet the stop has to win.
        h.request();
        co_return 5;
    };
    EXPECT_TRUE(throws_cancelled([&] { run(wick_core::cancel::wait(finishes_while_stopping(handle))); }));

    // A fresh handle is needed, as the first one is already stopped and would end the wait without
    // the late failure playing a part.
    Cancellation other;
    auto inner = other.enter();
    auto fails_while_stopping = [](Cancellation h) -> asio::awaitable<int> {
        h.request();
        throw Error("late failure");
        // Never reached, but it makes the lambda a coroutine. Without it the error would be thrown
        // while the argument is built, before `wait` is even called.
        co_return 0;
    };
    EXPECT_TRUE(throws_cancelled([&] { run(wick_core::cancel::wait(fails_while_stopping(other))); }));
}

TEST(CancellationSockets, StopShutsDownABlockedSocket) {
    auto pair = tarnwick_test::connected_pair();
    Cancellation handle;
    // The handle gets a duplicate while the reader blocks on the original descriptor. A shutdown
    // acts on the connection behind both and wakes the reader; merely closing the duplicate would
    // not.
    auto socket = std::make_shared<wick_core::cancel::SharedSocket>(wick_core::cancel::duplicate_socket(pair.client.get()));
    handle.register_socket(socket);

    auto reader = std::async(std::launch::async, [&] { return tarnwick_test::blocking_recv(pair.client.get()); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(handle.request());
    ASSERT_TRUE(tarnwick_test::wakes(reader, pair.client.get())) << "the blocked read did not wake";
    // 0 means an orderly end and a negative value an error; either will do, as long as no data is
    // reported.
    EXPECT_LE(reader.get(), 0);

    // Registration under a stopped handle is refused.
    auto late = std::make_shared<wick_core::cancel::SharedSocket>(wick_core::cancel::duplicate_socket(pair.server.get()));
    try {
        // Has to throw: the stop has already passed, so a socket accepted now would not be shut
        // down by it.
        handle.register_socket(late);
        ADD_FAILURE() << "registered under a stopped handle";
    } catch (const Error& error) {
        EXPECT_TRUE(wick_core::cancel::is_cancelled(error));
        ASSERT_NE(wick_core::io_cause(error), nullptr);
        EXPECT_EQ(wick_core::io_cause(error)->kind(), wick_core::IoKind::other);
    }
}
