// The single-threaded runtime: its loop ends with its task, whatever other
// work is still waiting on it; an HTTP body whose reader lags behind is
// paused and resumed without a byte lost and without growing in memory; a
// new connection to a server met before resumes its TLS session. nginx and
// `openssl s_server` on loopback are the peers.
#include "wick_core/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/ftpd.hpp"
#include "support/support.hpp"
#include "support/web.hpp"
#include "wick_core/sha256.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wick_core;

namespace {

// Only keeps a fault from hanging the test program; how fast anything ends
// is a matter for the benchmarks.
constexpr auto HANG_GUARD = 60s;

// Runs `call` on a thread of its own. A call that has not ended within the
// guard cannot be freed from outside, so the program ends there with the
// failure.
void guarded(const char* what, std::function<void()> call) {
    auto outcome = std::make_shared<std::promise<void>>();
    std::future<void> ended = outcome->get_future();
    std::thread([call = std::move(call), outcome] {
        try {
            call();
            outcome->set_value();
        } catch (...) {
            outcome->set_exception(std::current_exception());
        }
    }).detach();
    if (ended.wait_for(HANG_GUARD) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what,
                     static_cast<long long>(std::chrono::seconds(HANG_GUARD).count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    ended.get();
}

// Leaves a sleeper of ten minutes on the loop, as a transfer engine's
// timer or an idle connection would leave a wait behind.
asio::awaitable<void> leave_a_sleeper() {
    asio::co_spawn(co_await asio::this_coro::executor, runtime::sleep(10min), asio::detached);
}

std::string varied(std::size_t size) {
    std::string out(size, '\0');
    std::uint64_t state = 88172645463325252ull;
    for (char& c : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    return out;
}

std::string sha256_of(std::string_view text) {
    Sha256 digest;
    digest.update(text);
    return digest.finish_hex();
}

}  // namespace

TEST(Runtime, RunEndsWithItsTaskWhateverWaitsBesideIt) {
    guarded("a task with a value", [] {
        runtime::Runtime loop;
        auto task = []() -> asio::awaitable<int> {
            co_await leave_a_sleeper();
            co_return 7;
        };
        EXPECT_EQ(loop.run(task()), 7);
        // The loop is still usable for the next task of the same run.
        auto next = []() -> asio::awaitable<int> {
            co_await runtime::sleep(1ms);
            co_return 8;
        };
        EXPECT_EQ(loop.run(next()), 8);
    });
    guarded("a task without a value", [] {
        runtime::Runtime loop;
        bool ran = false;
        auto task = [&]() -> asio::awaitable<void> {
            co_await leave_a_sleeper();
            ran = true;
        };
        loop.run(task());
        EXPECT_TRUE(ran);
    });
    guarded("a failing task", [] {
        runtime::Runtime loop;
        auto task = []() -> asio::awaitable<int> {
            co_await leave_a_sleeper();
            throw Error("the task failed");
        };
        try {
            loop.run(task());
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.full(), "the task failed");
        }
    });
}

// A body of 24 MiB read slowly: curl fills the buffer, the transfer is
// paused, and every piece taken resumes it. Every byte arrives, in order,
// and no piece outgrows the pause mark by more than one write of curl's.
TEST(Runtime, LaggingReaderPausesAndResumesTheTransfer) {
    tarnwick_test::Nginx nginx{tarnwick_test::Nginx::Options{}};
    const std::string body = varied(24 << 20);
    tarnwick_test::write_file(nginx.site() / "large.bin", body);
    const std::string url = nginx.url("/large.bin");
    guarded("a slowly read body", [&] {
        runtime::Runtime loop;
        auto task = [&]() -> asio::awaitable<void> {
            runtime::HttpRequest request;
            request.url = url;
            auto exchange = co_await runtime::Exchange::start(request);
            co_await exchange->head(runtime::Clock::now() + 30s);
            EXPECT_EQ(exchange->response().status, 200);
            Sha256 digest;
            std::size_t received = 0, largest = 0, pieces = 0;
            while (auto piece = co_await exchange->next(30s)) {
                digest.update(*piece);
                received += piece->size();
                largest = std::max(largest, piece->size());
                // The first pieces lag, so that the buffer fills up.
                if (++pieces <= 8) co_await runtime::sleep(50ms);
            }
            EXPECT_EQ(received, body.size());
            EXPECT_EQ(digest.finish_hex(), sha256_of(body));
            EXPECT_LE(largest, runtime::HIGH_WATER + CURL_MAX_WRITE_SIZE);
            EXPECT_GT(pieces, 8u);
        };
        loop.run(task());
    });
}

// `openssl s_server -www` closes the connection after every answer and says
// in it whether the session was new or resumed.
TEST(Runtime, NewConnectionsResumeTheTlsSessionOfTheirServer) {
    tarnwick_test::TestCa ca;
    tarnwick_test::TestCa::Issued tls = ca.issue("s_server", {"localhost"}, {"127.0.0.1"});
    tarnwick_test::TempDir dir;
    tarnwick_test::Child server;
    int port = 0;
    for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
        port = tarnwick_test::free_port();
        server = tarnwick_test::Child::spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                              "-cert", tls.certificate.string(), "-key", tls.key.string(), "-www"},
                                             dir.path() / "server.log");
        if (!tarnwick_test::wait_for_port(port, 30000)) {
            server.stop();
            port = 0;
        }
    }
    ASSERT_NE(port, 0) << tarnwick_test::read_file(dir.path() / "server.log");
    std::vector<std::string> pages;
    guarded("two requests to s_server", [&] {
        runtime::Runtime loop;
        auto task = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
                runtime::HttpRequest request;
                request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
                request.ca_file = ca.root().string();
                auto exchange = co_await runtime::Exchange::start(request);
                co_await exchange->head(runtime::Clock::now() + 30s);
                pages.push_back(co_await exchange->rest(1 << 20, runtime::Clock::now() + 30s));
            }
        };
        loop.run(task());
    });
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_NE(pages[0].find("\nNew, "), std::string::npos) << pages[0];
    EXPECT_NE(pages[1].find("\nReused, "), std::string::npos) << pages[1];
}
