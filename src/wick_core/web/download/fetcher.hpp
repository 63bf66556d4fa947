// The HTTP side of one crawl or connection test: its single-threaded
// runtime, the client, the site credentials, the crawl clock, the spacing
// of request starts, robots.txt per origin, the per-request locks and the
// overloaded flag; and fetching one request with its redirects, store
// answers, resumed and conditional downloads and body limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wick_core/web/auth.hpp"
#include "wick_core/web/download/client.hpp"
#include "wick_core/source/http_options.hpp"
#include "wick_core/web/download/answer.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/report.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

// The user agent of every request.
inline constexpr std::string_view kUserAgent = "Tarnwick/0.2.7";
// At least this long between two request starts of one fetcher.
inline constexpr std::chrono::milliseconds kSpacing{250};
// The crawl clock.
inline constexpr std::chrono::seconds kCrawlClock{600};
// The whole time a connection test waits for the server, robots.txt, the
// start page and their retries together.
inline constexpr std::chrono::seconds kConnectionTestClock{30};
// The largest robots.txt body read; a longer one is cut there.
inline constexpr std::uint64_t kRobotsLimit = 524288;

// A first-in first-out asynchronous lock of one runtime. Its guard unlocks;
// a waiter cancelled while queued leaves the queue.
class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<AsyncLock> lock) : lock_(std::move(lock)) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            release();
            lock_ = std::move(other.lock_);
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        std::shared_ptr<AsyncLock> lock_;
    };

    boost::asio::awaitable<Guard> lock();
    bool locked() const { return locked_; }

private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor)
            : timer(executor, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer timer;
        bool granted = false;
    };
    void unlock();

    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

class Fetcher {
public:
    // `auth` is borrowed for the fetcher's lifetime.
    Fetcher(const HttpOptions& options, bool probe, const auth::HttpAuth& auth);
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    boost::asio::io_context& runtime() { return io_; }

    // Drives `task` to its end on the runtime, on the calling thread.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        boost::asio::co_spawn(
            io_,
            [](boost::asio::awaitable<T> task, std::optional<T>& value, std::exception_ptr& error,
               bool& done) -> boost::asio::awaitable<void> {
                try {
                    value.emplace(co_await std::move(task));
                } catch (...) {
                    error = std::current_exception();
                }
                done = true;
            }(std::move(task), value, error, done),
            boost::asio::detached);
        run_until(done);
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    void block_on(boost::asio::awaitable<void> task);

    // The gate before every request: spacing, the overloaded flag, the clock.
    boost::asio::awaitable<void> pace();
    // Called with the moment of every request start that the gate lets
    // through, as the spacing reckons it; lets the pacing be checked.
    void observe_starts(std::function<void(std::chrono::steady_clock::time_point)> observer) {
        start_observer_ = std::move(observer);
    }
    boost::asio::awaitable<std::shared_ptr<const std::string>> robots_rules_async(const url::Url& url,
                                                                                  const scope::Scope& scope);
    boost::asio::awaitable<bool> allowed_async(const url::Url& url, const scope::Scope& scope);

    boost::asio::awaitable<Fetched> fetch_once(const url::Url& url, const browser::RequestHeaders& headers,
                                               scope::Role role, const scope::Scope& scope, DownloadContext context,
                                               persistence::Store* store);
    boost::asio::awaitable<Fetched> fetch_async(const url::Url& url, const browser::RequestHeaders& headers,
                                                scope::Role role, const scope::Scope& scope, DownloadContext context,
                                                persistence::Store* store);
    boost::asio::awaitable<Fetched> fetch_job(const Job& job, const scope::Scope& scope, persistence::Store* store,
                                              DownloadContext context);

    bool overloaded() const { return overloaded_; }
    bool probe() const { return probe_; }
    // Bounds every later request and retry to end within `limit` of now.
    void limit_to(std::chrono::milliseconds limit) { deadline_ = std::chrono::steady_clock::now() + limit; }
    // Whole seconds since the fetcher was made.
    std::uint64_t clock_seconds() const;
    std::chrono::steady_clock::time_point started() const { return started_; }

private:
    // One call of `fetch_once`, with its redirects (fetcher.cpp).
    class Attempt;
    struct RobotsCell {
        std::shared_ptr<AsyncLock> lock = std::make_shared<AsyncLock>();
        std::shared_ptr<const std::string> rules;
    };
    void run_until(const bool& done);
    std::chrono::milliseconds request_timeout(scope::Role role, bool store) const;
    std::shared_ptr<AsyncLock> key_lock(const url::Url& url, const browser::RequestHeaders& headers);

    boost::asio::io_context io_;
    client::Client client_;
    const auth::HttpAuth& auth_;
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<AsyncLock> pacing_ = std::make_shared<AsyncLock>();
    std::optional<std::chrono::steady_clock::time_point> last_start_;
    std::function<void(std::chrono::steady_clock::time_point)> start_observer_;
    std::unordered_map<std::string, std::shared_ptr<RobotsCell>> robots_;
    std::unordered_map<persistence::RequestKey, std::shared_ptr<AsyncLock>> in_flight_;
    bool respect_robots_;
    bool probe_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool overloaded_ = false;
};

// The connection test of an HTTP source: the start page is fetched in
// preview mode and must answer 2xx and pass the response filter.
// The whole test ends within `limit`.
void check_connection(std::string_view start_url, const HttpOptions& options, const auth::HttpAuth& auth,
                      std::chrono::milliseconds limit = kConnectionTestClock);

}  // namespace wick_core::web
