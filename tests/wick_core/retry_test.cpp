// Test labels: concurrency
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "wick_core/clock.hpp"
#include "wick_core/retry.hpp"

using namespace wick_core;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::vector<std::pair<std::string, unsigned>> seen;
    retry::ObserverGuard install() {
        return retry::observe([this](std::string_view label, unsigned attempt) { seen.emplace_back(label, attempt); });
    }
};

Error reset() { return io_error(IoKind::connection_reset, "reset"); }

}  // namespace

TEST(Transient, ClassifiesTheChain) {
    struct Case {
        Error error;
        bool transient;
    };
    const Case cases[] = {
        {reset(), true},
        {io_error(IoKind::timed_out, "t").context("outer"), true},
        {io_error(IoKind::permission_denied, "denied"), false},
        {retry::transport(io_error(IoKind::permission_denied, "denied")).context("ctx"), true},
        {os_error(ECONNREFUSED), true},
        {os_error(ENOENT), false},
        {Error("plain message"), false},
        {cancel::cancelled_io(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(retry::is_transient(c.error), c.transient) << c.error.full();
    // The transport marker shows its inner error's text, once.
    EXPECT_EQ(retry::transport(Error("inner")).context("ctx").full(), "ctx: inner");
    EXPECT_EQ(retry::transport(Error("inner")).message(), "inner");
}

TEST(Run, TransientFailuresAreRetriedThreeTimesInAll) {
    clock::Manual manual;  // the waits pass at once and are measured
    Recorder recorder;
    auto guard = recorder.install();
    const auto begin = clock::now();
    std::vector<clock::Clock::duration> starts;
    EXPECT_THROW(retry::run("Op", [&]() -> int {
                     starts.push_back(clock::now() - begin);
                     throw reset();
                 }),
                 Error);
    // 1 s before the second attempt, 3 s before the third.
    EXPECT_EQ(starts, (std::vector<clock::Clock::duration>{0s, 1s, 4s}));
    EXPECT_EQ(recorder.seen, (std::vector<std::pair<std::string, unsigned>>{{"Op", 2}, {"Op", 3}}));
}

TEST(Run, SuccessAfterOneFailureAndNoRetryForPermanentErrors) {
    clock::Manual manual;
    Recorder recorder;
    auto guard = recorder.install();
    int calls = 0;
    EXPECT_EQ(retry::run("Op",
                         [&] {
                             if (++calls == 1) throw reset();
                             return 7;
                         }),
              7);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(manual.waited(), 1s);
    calls = 0;
    recorder.seen.clear();
    EXPECT_THROW(retry::run("Op", [&] {
                     ++calls;
                     throw Error("wrong password");
                 }),
                 Error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(manual.waited(), 1s);
}

TEST(Run, StopDuringTheWaitEndsTheLoopAndStopDropsASuccess) {
    cancel::Cancellation job;
    auto scope = job.enter();
    int calls = 0;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        job.request();
    });
    auto start = std::chrono::steady_clock::now();
    try {
        retry::run("Op", [&] {
            ++calls;
            throw reset();
        });
        FAIL();
    } catch (const Error& error) {
        EXPECT_TRUE(cancel::is_cancelled(error));
    }
    stopper.join();
    EXPECT_EQ(calls, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // long before the 1 s wait ends

    cancel::Cancellation second;
    auto scope2 = second.enter();
    EXPECT_THROW(retry::run("Op",
                            [&] {
                                second.request();
                                return 1;
                            }),
                 Error);
}

TEST(RunAsync, RetriesOnTheRuntimeAndObservesStops) {
    boost::asio::io_context io;
    Recorder recorder;
    auto guard = recorder.install();
    int calls = 0;
    auto future = boost::asio::co_spawn(
        io,
        retry::run_async<int>("Fetch",
                              [&]() -> boost::asio::awaitable<int> {
                                  if (++calls == 1) throw reset();
                                  co_return 42;
                              }),
        boost::asio::use_future);
    io.run();
    EXPECT_EQ(future.get(), 42);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(recorder.seen.size(), 1u);
}
