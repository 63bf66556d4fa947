// The crawl of one web site: breadth-first batches from the start URL over
// links, extra start URLs, sitemap entries and the sub-requests of rendered
// pages, within the scope and the limits of the options, into a report of
// every kept response; resumable through checkpoints in the crawl store.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "wick_core/storage.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_core/source/http_options.hpp"
#include "wick_core/web/download/answer.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/report.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

class Fetcher;

// Jobs taken from the queue over all runs of one crawl, and request keys queued.
inline constexpr std::uint64_t kMaxAttempted = 2000;
inline constexpr std::size_t kMaxSeen = 2000;
// A checkpoint once at least this many jobs, and an eighth of all jobs
// taken, were taken since the last one.
inline constexpr std::uint64_t kCheckpointSpacing = 8;

using Progress = std::function<void(std::uint64_t attempted, std::uint64_t total)>;

// The drafts of offline pages (`read_page`) that a crawl made as it read the
// pages, by each page's place among the report's resources, kept in one file
// of a temporary folder so that memory does not grow with the site. A draft
// that could not be written is not kept; its page is rewritten whole.
class PageDrafts {
public:
    PageDrafts();
    ~PageDrafts();
    PageDrafts(const PageDrafts&) = delete;
    PageDrafts& operator=(const PageDrafts&) = delete;

    void put(std::size_t resource, std::string_view draft);
    std::optional<std::string> get(std::size_t resource) const;

private:
    storage::TempDir folder_;
    int fd_ = -1;
    std::uint64_t end_ = 0;
    std::unordered_map<std::size_t, std::pair<std::uint64_t, std::size_t>> places_;
};

// Crawls the site. `store` is the crawl store (always given by the capture
// entry points); `previous_archive` is only copied into the report; `probe`
// selects the fetcher's preview mode. The drafts of the pages it reads go to
// `drafts` when given.
Report crawl(std::string_view start_url, const HttpOptions& options, persistence::Store* store,
             const std::optional<std::string>& previous_archive, const auth::HttpAuth& auth, bool probe,
             const Progress& progress, PageDrafts* drafts = nullptr);

// Queues a job unless the scope blocks it, it is too deep, it was queued
// before, or 2000 keys were queued already.
void enqueue(std::deque<Job>& queue, std::unordered_set<persistence::RequestKey>& seen, Report& report,
             const scope::Scope& scope, Job job);

// Whether every resource of the checkpoint still has its body (and its
// rendering, when rendered) in the store.
bool checkpoint_complete(const persistence::Store& store, const Checkpoint& checkpoint);

// The rendering hooks of the crawl. They are declared here and defined by
// the crawl's rendering module (crawl/rendering.cpp).
namespace browser {

// The running headless browser of one crawl.
class Renderer;
struct RendererEnd {
    void operator()(Renderer* renderer) const;
};
using RendererHandle = std::unique_ptr<Renderer, RendererEnd>;

// The main document's answer as the browser receives it.
struct MainAnswer {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // "content-type" first
    std::string body;
};

// What the page handler of one rendering works with: the crawl's fetcher,
// scope, store and remaining counter, and how many sub-requests it serves at
// the same time. `budget_hit` is set when a sub-request met the download
// budget. `on_quiet`, when set, is called once, when the page's network
// first falls quiet: what the crawl does then overlaps the page's wait to
// settle.
struct RenderContext {
    Fetcher& fetcher;
    const scope::Scope& scope;
    persistence::Store& store;
    DownloadContext context;
    std::uint64_t parallel = 4;
    bool budget_hit = false;
    std::function<void()> on_quiet;
};

// The rendered page: its HTML snapshot, the sub-requests it made, and
// whether it settled in time.
struct Rendering {
    std::string html;
    std::vector<BrowserRequest> requests;
    bool settled = false;
};

// Starts the browser on the fetcher's runtime.
RendererHandle start_renderer(Fetcher& fetcher);
// Renders one page, serving its sub-requests through the crawl's fetcher.
boost::asio::awaitable<Rendering> render(Renderer& renderer, RenderContext& context, const url::Url& final_url,
                                         MainAnswer main, bool slow_settle);
// Whether the document has a script element of a script type or an "on"
// event attribute: rendering waits longer for such pages.
bool has_script(std::string_view html);

}  // namespace browser

}  // namespace wick_core::web
