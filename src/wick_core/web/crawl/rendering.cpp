#include "wick_core/web/crawl/rendering.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wick_core/cancel.hpp"
#include "wick_core/json.hpp"
#include "wick_core/web/crawl/crawl.hpp"
#include "wick_core/web/download/conditional.hpp"
#include "wick_core/web/download/fetcher.hpp"
#include "wick_core/web/browser/renderer.hpp"

namespace wick_core::web {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Error error_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        return current_error();
    }
}

// Counts an answer from its start until it has unwound, whichever way.
struct Active {
    std::uint64_t& count;
    explicit Active(std::uint64_t& c) : count(c) { ++count; }
    ~Active() { --count; }
};

// One permit of the page's fetches, given back when the answer is built.
struct Permit {
    std::uint64_t* taken = nullptr;
    ~Permit() {
        if (taken) --*taken;
    }
};

}  // namespace

// GCC 12 takes the frame's sized delete for a mismatch with its aligned new,
// both Boost.Asio's own for coroutine frames: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::optional<browser::Response>> BrowserPage::request(browser::BrowserRequest request) {
    Active alive(active);
    if (served >= MAX_SERVED) co_return std::nullopt;
    if (scope.blocked(request.url, scope::Role::Runtime)) co_return std::nullopt;
    ++served;

    Permit permit;
    while (fetching >= permits) {
        cancel::check();
        co_await cancel::wait(pause(5ms));
    }
    ++fetching;
    permit.taken = &fetching;

    DownloadContext limits = context;
    limits.limit = MAX_ANSWER;
    std::optional<Fetched> fetched;
    std::exception_ptr failure;
    // Only a measurement tells the answers from the store apart.
    bool to_server = false;
    try {
        to_server = browser::renderings_observed() && !store.complete(request.url, request.headers);
    } catch (const Error&) {
    }
    const auto fetch_began = std::chrono::steady_clock::now();
    try {
        auto fetch = fetcher.fetch_async(request.url, request.headers, scope::Role::Runtime, scope, limits, &store);
        Fetched answer = co_await std::move(fetch);
        fetched.emplace(std::move(answer));
    } catch (...) {
        failure = std::current_exception();
    }
    if (to_server) {
        ++sent;
        sending += std::chrono::steady_clock::now() - fetch_began;
    }
    if (failure) {
        Error error = error_of(failure);
        if (cancel::is_cancelled(error)) throw error;
        if (error.has<download::DownloadQuotaExceeded>()) quota_reached = true;
        co_return std::nullopt;
    }
    if (fetched->skipped || fetched->size > MAX_ANSWER) co_return std::nullopt;

    // An answer the copy cannot keep is not one of the rendering's assets:
    // the crawl would fetch it again and call the copy partial, though what
    // failed (the browser's own icon request, a script's probe) is named by
    // no page or style sheet. One that they name is fetched as their
    // reference and reported then.
    if (fetched->status >= 200 && fetched->status <= 299) {
        std::string written = json::compact(request.to_json());
        if (recorded.insert(written).second) requests.push_back(request);
    }

    browser::Response response;
    response.status = fetched->status;
    response.body = fetched->stored ? fetched->read_stored(store, persistence::RequestKey{request.url, request.headers})
                                    : std::move(fetched->body);
    response.headers = fetched->browser_headers;
    if (!fetched->content_type.empty()) response.headers.emplace_back("content-type", fetched->content_type);
    co_return response;
}
#pragma GCC diagnostic pop

namespace browser {

class Renderer {
public:
    Renderer(Browser browser, Clock::duration setup) : browser(std::move(browser)), setup(setup) {}
    Browser browser;
    Clock::duration setup;  // the start, until the first rendering tells it
};

void RendererEnd::operator()(Renderer* renderer) const { delete renderer; }

RendererHandle start_renderer(Fetcher& fetcher) {
    const auto began = Clock::now();
    Browser browser = Browser::start(fetcher.runtime());
    return RendererHandle(new Renderer(std::move(browser), Clock::now() - began));
}

asio::awaitable<Rendering> render(Renderer& renderer, RenderContext& context, const url::Url& final_url,
                                  MainAnswer main, bool slow_settle) {
    auto page = std::make_shared<BrowserPage>(
        BrowserPage{context.fetcher, context.scope, context.store, context.context, context.parallel});
    PageHandler handler = [page](BrowserRequest request) { return page->request(std::move(request)); };
    std::optional<Snapshot> snapshot;
    std::exception_ptr failure;
    // No temporaries across the suspension: the compiler destroys some of
    // them twice there.
    Response document{main.status, std::move(main.headers), std::move(main.body)};
    try {
        auto rendering = renderer.browser.render(final_url, std::move(document), slow_settle, std::move(handler),
                                                 context.on_quiet);
        Snapshot done = co_await std::move(rendering);
        snapshot.emplace(std::move(done));
    } catch (...) {
        failure = std::current_exception();
    }
    // The answers the rendering dropped were cancelled; they unwind on this
    // runtime, so give them a moment before the fetcher and store move on.
    for (int i = 0; page->active > 0 && i < 200; ++i) co_await pause(10ms);
    context.budget_hit = context.budget_hit || page->quota_reached;
    if (failure) std::rethrow_exception(failure);
    if (renderings_observed()) {
        RenderTimes times = snapshot->times;
        times.setup = std::exchange(renderer.setup, Clock::duration::zero());
        times.fetched = page->sent;
        times.fetching = page->sending;
        tell_rendering_observer(times);
    }
    Rendering result{std::move(snapshot->html), std::move(page->requests), snapshot->settled};
    co_return result;
}

}  // namespace browser

}  // namespace wick_core::web
