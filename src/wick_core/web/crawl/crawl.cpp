#include "wick_core/web/crawl/crawl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wick_core/cancel.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/decode.hpp"
#include "wick_core/web/media.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/download/conditional.hpp"
#include "wick_core/web/download/fetcher.hpp"
#include "wick_core/web/offline/paths.hpp"
#include "wick_core/web/persistence/checkpoint_writer.hpp"
#include "wick_core/web/offline/rewrite.hpp"
#include "wick_core/web/crawl/sitemap.hpp"

namespace fs = std::filesystem;

namespace wick_core::web {

namespace {

using persistence::RequestKey;

std::string pair_text(std::string_view russian, std::string_view english) {
    return std::string(i18n::text(russian, english));
}

std::string overloaded_text() {
    return pair_text("Сервер перегружен; обход остановлен", "Stopped crawling because the server is overloaded");
}

std::string budget_text() {
    return pair_text("Достигнут общий лимит загрузки", "The crawl reached the total download limit");
}

std::string limit_text() {
    return pair_text("Достигнут лимит URL или времени; обход остановлен", "Stopped crawling at the URL or time limit");
}

std::uint64_t now_seconds() {
    std::time_t now = std::time(nullptr);
    if (now < 0) throw Error("The system clock is set before 1970");
    return static_cast<std::uint64_t>(now);
}

// One fetch of a batch: its answer or its error.
struct Outcome {
    std::optional<Fetched> value;
    std::optional<Error> error;
};

Outcome run_one(Fetcher& fetcher, boost::asio::awaitable<Fetched> task) {
    Outcome outcome;
    try {
        outcome.value = fetcher.block_on(std::move(task));
    } catch (const Error& error) {
        outcome.error = error;
    }
    return outcome;
}

// The fetches of one batch, running on the fetcher's runtime from the moment
// the flight is made, their outcomes kept in queue order. The tasks use the
// fetcher, the scope and the store, so a flight dropped before its end
// cancels what is left and lets it unwind first.
class Flight {
public:
    Flight(Fetcher& fetcher, std::vector<boost::asio::awaitable<Fetched>> tasks)
        : fetcher_(fetcher), shared_(std::make_shared<Shared>(fetcher.runtime(), tasks.size())) {
        // A task counts as ended only in its completion handler: the
        // spawned thread still uses its cancellation slot, which lies in
        // `Shared`, after the task's own body has returned.
        for (std::size_t i = 0; i < tasks.size(); ++i)
            boost::asio::co_spawn(
                fetcher.runtime(),
                [](boost::asio::awaitable<Fetched> task, Outcome& outcome) -> boost::asio::awaitable<void> {
                    try {
                        outcome.value = co_await std::move(task);
                    } catch (const Error& error) {
                        outcome.error = error;
                    }
                }(std::move(tasks[i]), shared_->outcomes[i]),
                boost::asio::bind_cancellation_slot(shared_->signals[i].slot(),
                                                    [shared = shared_, i](std::exception_ptr foreign) {
                                                        if (foreign && !shared->foreign) shared->foreign = foreign;
                                                        shared->ended[i] = true;
                                                        if (++shared->done == shared->outcomes.size()) {
                                                            shared->all_done.cancel();
                                                            if (shared->on_end) shared->on_end();
                                                        }
                                                    }));
    }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    ~Flight() {
        if (collected_) return;
        for (std::size_t i = 0; i < shared_->signals.size(); ++i)
            if (!shared_->ended[i]) shared_->signals[i].emit(boost::asio::cancellation_type::terminal);
        try {
            fetcher_.block_on([](std::shared_ptr<Shared> shared) -> boost::asio::awaitable<void> {
                boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
                for (int round = 0; shared->done < shared->outcomes.size() && round < 3000; ++round) {
                    pause.expires_after(std::chrono::milliseconds(10));
                    boost::system::error_code ignored;
                    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
                }
            }(shared_));
        } catch (...) {
        }
    }

    // Whether every fetch has ended, and their outcomes then, before `wait`
    // takes them.
    bool ended() const { return shared_->done == shared_->outcomes.size(); }
    const std::vector<Outcome>& outcomes() const { return shared_->outcomes; }
    // Called on the runtime when the last fetch ends.
    void on_end(std::function<void()> call) { shared_->on_end = std::move(call); }

    // Drives the runtime until every fetch has ended.
    std::vector<Outcome> wait() {
        fetcher_.block_on([](std::shared_ptr<Shared> shared) -> boost::asio::awaitable<void> {
            while (shared->done < shared->outcomes.size()) {
                boost::system::error_code ignored;
                co_await shared->all_done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            }
        }(shared_));
        collected_ = true;
        if (shared_->foreign) std::rethrow_exception(shared_->foreign);
        return std::move(shared_->outcomes);
    }

private:
    struct Shared {
        Shared(boost::asio::io_context& runtime, std::size_t count)
            : outcomes(count), ended(count), signals(count),
              all_done(runtime, boost::asio::steady_timer::time_point::max()) {}
        std::vector<Outcome> outcomes;
        std::vector<bool> ended;
        std::vector<boost::asio::cancellation_signal> signals;
        std::size_t done = 0;
        std::exception_ptr foreign;
        boost::asio::steady_timer all_done;
        std::function<void()> on_end;
    };
    Fetcher& fetcher_;
    std::shared_ptr<Shared> shared_;
    bool collected_ = false;
};

// What one rendering starts from: the page's final URL, the answer the
// browser gets for its document, whether it has scripts, and the download
// context of the fetch that brought it.
struct RenderStart {
    url::Url final_url;
    browser::MainAnswer main;
    bool slow = false;
    DownloadContext context;
};

// How a rendering of the window ended: its page, or the error that ended it,
// and whether a request of the page met the download budget.
struct Rendered {
    std::optional<browser::Rendering> rendering;
    std::exception_ptr error;
    bool budget_hit = false;
};

// The renderings of the pages the crawl will record, kept up to `window` in
// flight in page targets of the one browser: the next starts, in the order
// planned (the queue's), as soon as one ends, whichever that is, and each
// waits, ended, until the crawl takes it when it records its page. The
// browser is replaced once the renderings running on it have ended, after
// one that failed or did not settle; no new one starts on it meanwhile.
// The renderings use the fetcher, the scope and the store: the window ends
// those still running before it goes.
class Renderings {
public:
    Renderings(Fetcher& fetcher, const scope::Scope& scope, persistence::Store* store, std::uint64_t window,
               browser::RendererHandle& renderer)
        : fetcher_(fetcher), scope_(scope), store_(store), window_(window), renderer_(renderer),
          wake_(fetcher.runtime(), boost::asio::steady_timer::time_point::max()) {}
    Renderings(const Renderings&) = delete;
    Renderings& operator=(const Renderings&) = delete;

    ~Renderings() {
        for (const auto& entry : running_)
            if (!entry->ended) entry->signal.emit(boost::asio::cancellation_type::terminal);
        try {
            for (int round = 0; live_ > 0 && round < 3000; ++round) wait_round(std::chrono::milliseconds(10));
        } catch (...) {
        }
    }

    // Called at the start of every round of waiting, on the crawl's thread:
    // it may plan more renderings.
    std::function<void()> on_round;

    // Plans the rendering of the page of `key`.
    void plan(const RequestKey& key, RenderStart start) {
        auto entry = std::make_shared<Entry>(key, std::move(start),
                                             browser::RenderContext{fetcher_, scope_, *store_, {}, window_});
        entry->context.context = entry->start.context;
        Entry* raw = entry.get();
        entry->context.on_quiet = [this, raw] {
            raw->quiet = true;
            wake();
        };
        planned_.push_back(std::move(entry));
    }

    bool planned(const RequestKey& key) const { return find(key) != nullptr; }

    // Whether the page of `key` has no rendering still to fall quiet: taken,
    // never planned, ended, or quiet.
    bool quiet(const RequestKey& key) const {
        const auto* entry = find(key);
        return !entry || (*entry)->ended || (*entry)->quiet;
    }

    // The rendering of the page of `key` once it has ended, starting others
    // as places free meanwhile; none when it was not planned or could not
    // start.
    std::optional<Rendered> take(const RequestKey& key) {
        for (;;) {
            cancel::check();
            if (on_round) on_round();
            start_due();
            const auto* found = find(key);
            if (!found) return std::nullopt;
            std::shared_ptr<Entry> entry = *found;
            if (entry->ended) {
                forget(entry);
                return Rendered{std::move(entry->rendering), entry->error, entry->context.budget_hit};
            }
            wait_round(std::chrono::seconds(1));
        }
    }

    // Waits until no rendering runs, keeping their results, and replaces
    // the browser when one asked for it: a page rendered alone may use it then.
    void settle() {
        while (live_ > 0) wait_round(std::chrono::seconds(1));
        if (replace_) renderer_.reset();
        replace_ = false;
    }

    // Drops every rendering but those of `keep`; one still running is
    // cancelled, and the browser it used is replaced after it.
    void keep_only(const std::unordered_set<RequestKey>& keep) {
        std::erase_if(planned_, [&](const std::shared_ptr<Entry>& entry) { return !keep.count(entry->key); });
        std::erase_if(running_, [&](const std::shared_ptr<Entry>& entry) {
            if (keep.count(entry->key)) return false;
            if (!entry->ended) {
                entry->signal.emit(boost::asio::cancellation_type::terminal);
                replace_ = true;
            }
            return true;
        });
    }

    void wake() {
        woken_ = true;
        wake_.cancel();
    }

private:
    struct Entry {
        Entry(RequestKey key, RenderStart start, browser::RenderContext context)
            : key(std::move(key)), start(std::move(start)), context(std::move(context)) {}
        RequestKey key;
        RenderStart start;
        browser::RenderContext context;
        bool quiet = false;
        bool ended = false;
        std::optional<browser::Rendering> rendering;
        std::exception_ptr error;
        boost::asio::cancellation_signal signal;
    };

    const std::shared_ptr<Entry>* find(const RequestKey& key) const {
        for (const auto& entry : running_)
            if (entry->key == key) return &entry;
        for (const auto& entry : planned_)
            if (entry->key == key) return &entry;
        return nullptr;
    }

    void forget(const std::shared_ptr<Entry>& entry) {
        std::erase(running_, entry);
        std::erase(planned_, entry);
    }

    // Starts planned renderings while places are free, the browser first
    // when there is none. When it cannot start, the pages planned meet the
    // failure when they are recorded, each rendered alone.
    void start_due() {
        if (replace_ && live_ == 0) {
            renderer_.reset();
            replace_ = false;
        }
        while (!replace_ && live_ < window_ && !planned_.empty()) {
            if (!renderer_) {
                try {
                    renderer_ = browser::start_renderer(fetcher_);
                } catch (const Error& error) {
                    if (cancel::is_cancelled(error)) throw;
                    planned_.clear();
                    return;
                }
            }
            std::shared_ptr<Entry> entry = std::move(planned_.front());
            planned_.pop_front();
            ++live_;
            running_.push_back(entry);
            boost::asio::co_spawn(
                fetcher_.runtime(),
                [](browser::Renderer& renderer, std::shared_ptr<Entry> entry) -> boost::asio::awaitable<void> {
                    try {
                        auto rendering = browser::render(renderer, entry->context, entry->start.final_url,
                                                         std::move(entry->start.main), entry->start.slow);
                        browser::Rendering done = co_await std::move(rendering);
                        entry->rendering.emplace(std::move(done));
                    } catch (...) {
                        entry->error = std::current_exception();
                    }
                }(*renderer_, entry),
                boost::asio::bind_cancellation_slot(entry->signal.slot(), [this, entry](std::exception_ptr foreign) {
                    if (foreign && !entry->error) entry->error = foreign;
                    entry->ended = true;
                    --live_;
                    if (entry->error || !entry->rendering || !entry->rendering->settled) replace_ = true;
                    wake();
                }));
        }
    }

    // Runs the runtime until a rendering ends, one falls quiet, a fetch
    // flight ends (`wake`), or `most` has passed.
    void wait_round(std::chrono::steady_clock::duration most) {
        if (!std::exchange(woken_, false)) {
            wake_.expires_after(most);
            fetcher_.block_on([](boost::asio::steady_timer& timer) -> boost::asio::awaitable<void> {
                boost::system::error_code ignored;
                co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            }(wake_));
        }
        woken_ = false;
    }

    Fetcher& fetcher_;
    const scope::Scope& scope_;
    persistence::Store* store_;
    std::uint64_t window_;
    browser::RendererHandle& renderer_;
    std::deque<std::shared_ptr<Entry>> planned_;
    std::vector<std::shared_ptr<Entry>> running_;  // started, until taken or dropped
    std::size_t live_ = 0;                         // started and not ended
    bool replace_ = false;
    bool woken_ = false;
    boost::asio::steady_timer wake_;
};

// A checkpoint holds the whole crawl so far, so its spacing grows with the
// crawl: a run cut off loses at most an eighth of the jobs it took, and
// those are answered again from the completed bodies in the store.
std::uint64_t checkpoint_spacing(std::uint64_t attempted) {
    return std::max<std::uint64_t>(kCheckpointSpacing, attempted / 8);
}

}  // namespace

PageDrafts::PageDrafts() : folder_(storage::temp_dir("tarnwick-drafts-")) {
    const fs::path file = folder_.path() / "pages";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw os_error(errno, file.string());
}

PageDrafts::~PageDrafts() { ::close(fd_); }

void PageDrafts::put(std::size_t resource, std::string_view draft) {
    places_.erase(resource);
    for (std::size_t done = 0; done < draft.size();) {
        const ssize_t n = ::pwrite(fd_, draft.data() + done, draft.size() - done, static_cast<off_t>(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
    places_[resource] = {end_, draft.size()};
    end_ += draft.size();
}

std::optional<std::string> PageDrafts::get(std::size_t resource) const {
    const auto place = places_.find(resource);
    if (place == places_.end()) return std::nullopt;
    std::string draft(place->second.second, '\0');
    for (std::size_t done = 0; done < draft.size();) {
        const ssize_t n = ::pread(fd_, draft.data() + done, draft.size() - done,
                                  static_cast<off_t>(place->second.first + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return draft;
}

void enqueue(std::deque<Job>& queue, std::unordered_set<RequestKey>& seen, Report& report, const scope::Scope& scope,
             Job job) {
    if (auto reason = scope.blocked(job.url, job.role)) {
        if (*reason == i18n::text("Переход за пределы сайта заблокирован", "Blocked a link outside the site") ||
            *reason == i18n::text("Переход за пределы раздела заблокирован", "Blocked a request outside the site section"))
            ++report.skipped_external;
        omit(report, job, std::move(*reason));
        return;
    }
    if (job.depth > scope.options().max_depth) {
        ++report.depth_limited;
        omit(report, job, pair_text("За пределами заданной глубины", "Beyond the configured link depth"));
        return;
    }
    RequestKey key{job.url, job.headers};
    if (seen.count(key)) return;
    if (seen.size() >= kMaxSeen) {
        issue(report, job.url,
              pair_text("Достигнут лимит обнаруженных URL", "The crawl reached the discovered URL limit"));
        return;
    }
    seen.insert(std::move(key));
    queue.push_back(std::move(job));
}

bool checkpoint_complete(const persistence::Store& store, const Checkpoint& checkpoint) {
    for (const Resource& resource : checkpoint.report.resources) {
        url::Url url = validate_url(resource.url);
        if (!persistence::body_path(store, resource)) return false;
        if (resource.rendered && !store.rendered(url, resource.request_headers)) return false;
    }
    return true;
}

namespace {

// Where a crawl begins: the report, the queue, the keys queued and the jobs
// taken; those of the store's checkpoint when every body it names is still
// there, else a new report with the start page alone queued. `finished`
// when that checkpoint closed the crawl: its report is the answer.
struct Frontier {
    Report report;
    std::deque<Job> queue;
    std::unordered_set<RequestKey> seen;
    std::uint64_t attempted = 0;
    bool finished = false;
};

Frontier resume(const url::Url& start, const HttpOptions& options, persistence::Store* store,
                const std::optional<std::string>& previous_archive, const auth::HttpAuth& auth) {
    Frontier frontier;
    Report& report = frontier.report;
    report.start_url = start.href();
    report.created_at = now_seconds();
    report.limits = options;
    report.previous_archive = previous_archive;
    report.auth_version = auth.version();
    if (store) {
        if (auto checkpoint = store->checkpoint()) {
            if (checkpoint_complete(*store, *checkpoint)) {
                report = std::move(checkpoint->report);
                frontier.finished = checkpoint->finished;
                if (frontier.finished) return frontier;
                frontier.queue.assign(std::make_move_iterator(checkpoint->queue.begin()),
                                      std::make_move_iterator(checkpoint->queue.end()));
                frontier.seen = std::move(checkpoint->seen);
                frontier.attempted = checkpoint->attempted;
                return frontier;
            }
            store->clear_rendered();
        }
    }
    Job first{start, 0, scope::Role::Start, {}};
    frontier.seen.insert(RequestKey{first.url, first.headers});
    frontier.queue.push_back(std::move(first));
    return frontier;
}

// The fetches of the next batch, started while the last page of the
// current one waits for its scripts to settle: the spacing of their
// request starts then passes inside that wait instead of after it. The
// jobs are copies, since the queue changes meanwhile.
struct Ahead {
    std::vector<Job> jobs;
    bool pages_remain = true;
    DownloadContext context;
    std::optional<Flight> flight;
    bool planned = false;  // its pages to render are in the window
};

// What recording the current batch is expected to add, found the way
// `process` decides (`plan_renderings`), and the pages of it that render
// in the window.
struct Forecast {
    std::unordered_set<RequestKey> taken;  // the keys it adds
    std::uint64_t pages = 0, bytes = 0;    // pages and bytes used after it
    bool whole = true;                     // no error, nor an overload, cuts it short
};

// One run of the crawl from its frontier: the fetcher and the browser, the
// resources recorded so far by their request keys, the pages and bytes the
// limits weigh, the batch being recorded, the batch fetched ahead of it and
// the renderings in the window. Batch after batch (`next_batch`), it records
// the answers in queue order (`process`) until the queue is empty or a
// limit stops it.
class CrawlRun {
public:
    // `scope`, `options`, `store`, `auth`, `progress` and `drafts` are
    // borrowed for the run.
    CrawlRun(scope::Scope& scope, Frontier frontier, const HttpOptions& options, persistence::Store* store,
             const auth::HttpAuth& auth, bool probe, const Progress& progress, PageDrafts* drafts);
    CrawlRun(const CrawlRun&) = delete;
    CrawlRun& operator=(const CrawlRun&) = delete;

    Report run();

private:
    void index_resources();
    std::uint64_t batch_limit(std::uint64_t pages_now, std::uint64_t attempted_now) const;
    void fetch_ahead(std::uint64_t pages_after, std::uint64_t bytes_after, std::size_t batch_left);
    void plan_renderings(const std::vector<const Job*>& jobs, const std::vector<Outcome>& outcomes,
                         const DownloadContext& context, Forecast& expected, std::vector<RequestKey>* planned);
    void plan_ahead();
    bool process(Outcome outcome);
    void record(const Job& job, const RequestKey& job_key, Fetched& answer);
    std::size_t add_resource(const Job& job, const RequestKey& job_key, const Fetched& answer, bool html);
    void enqueue_seeds();
    std::optional<persistence::RenderedPage> rendered_page(const Job& job, const RequestKey& job_key,
                                                           const Fetched& answer, const std::string& body);
    std::optional<persistence::RenderedPage> render_alone(const Job& job, const Fetched& answer,
                                                          const std::string& body);
    void enqueue_references(const Job& job, std::size_t index, const Fetched& answer, const std::string& body,
                            const std::optional<persistence::RenderedPage>& rendering);
    bool next_batch();
    bool serves_front(const Ahead* started, bool pages_remain, std::uint64_t size) const;
    bool limit_reached(const std::vector<Outcome>& early);
    void save_checkpoint();
    void fetch_batch(bool pages_remain, std::uint64_t size, std::vector<Outcome> early);
    Report finish();

    const HttpOptions& options_;
    persistence::Store* store_;
    scope::Scope& scope_;
    const Progress& progress_;
    PageDrafts* drafts_;

    Report report_;
    std::deque<Job> queue_;
    std::unordered_set<RequestKey> seen_;
    std::uint64_t attempted_;
    const bool index_reserved_;
    offline::Paths paths_;

    Fetcher fetcher_;
    browser::RendererHandle renderer_;
    // The whole allowance limits what is recorded; the counter of new
    // downloads starts with what the store does not hold yet.
    const std::uint64_t budget_;
    std::shared_ptr<std::uint64_t> remaining_;

    std::unordered_map<RequestKey, std::size_t> keys_;
    // Whether a job still queued may have a key in the map: the queue keeps
    // each key once, and the map gains other keys than that of the job just
    // taken out only from a resumed report and from a final URL after a
    // redirect. Until then the queue needs no pruning.
    bool prune_queue_ = true;
    std::uint64_t pages_ = 0;
    std::uint64_t bytes_used_ = 0;

    bool saved_ = false;
    std::uint64_t saved_at_ = 0;
    CheckpointWriter checkpoints_;
    std::vector<Outcome> results_;
    std::size_t next_ = 0;
    DownloadContext batch_context_;

    // The pages rendered in the window, by their request keys; `record`
    // takes each in queue order. The batch fetched ahead has its pages
    // rendered there too, as places free while the current batch ends.
    Renderings renderings_;
    std::unique_ptr<Ahead> ahead_;
    Forecast forecast_;
    std::vector<RequestKey> rendering_now_;
};

CrawlRun::CrawlRun(scope::Scope& scope, Frontier frontier, const HttpOptions& options, persistence::Store* store,
                   const auth::HttpAuth& auth, bool probe, const Progress& progress, PageDrafts* drafts)
    : options_(options), store_(store), scope_(scope), progress_(progress), drafts_(drafts),
      report_(std::move(frontier.report)), queue_(std::move(frontier.queue)), seen_(std::move(frontier.seen)),
      attempted_(frontier.attempted), index_reserved_(options.use_sitemap || !options.additional_urls.empty()),
      paths_(), fetcher_(options, probe, auth),
      renderer_(options.browser_render ? browser::start_renderer(fetcher_) : browser::RendererHandle()),
      budget_(options.max_megabytes * 1048576),
      remaining_(std::make_shared<std::uint64_t>(
          download::initial_budget(options.max_megabytes, store ? store->completed_bytes() : 0))),
      renderings_(fetcher_, scope, store, options.parallel_downloads, renderer_) {
    if (index_reserved_) paths_.reserve_index();
    index_resources();
    renderings_.on_round = [this] { plan_ahead(); };
}

// Gives the resources of a resumed report their request keys and offline
// paths again, and counts their pages and bytes.
void CrawlRun::index_resources() {
    for (std::size_t i = 0; i < report_.resources.size(); ++i) {
        const Resource& resource = report_.resources[i];
        url::Url url = validate_url(resource.url);
        url::Url final_url = validate_url(resource.final_url);
        bool html = html_type(resource.content_type);
        std::string ext = extension(final_url, resource.content_type, !resource.request_headers.is_empty());
        paths_.assign(url, final_url, ext, i == 0 && !index_reserved_ && html);
        keys_[RequestKey{url, resource.request_headers}] = i;
        keys_[RequestKey{final_url, resource.request_headers}] = i;
        for (const std::string& alias : resource.aliases)
            keys_[RequestKey{validate_url(alias), resource.request_headers}] = i;
        if (html) ++pages_;
        bytes_used_ += resource.bytes;
    }
}

// How many jobs a batch after the start page takes with `pages_now`
// pages kept and `attempted_now` jobs attempted: at most
// `parallel_downloads`, the attempts left and, while pages remain, the
// pages left; at least one.
std::uint64_t CrawlRun::batch_limit(std::uint64_t pages_now, std::uint64_t attempted_now) const {
    std::uint64_t size = std::min<std::uint64_t>(options_.parallel_downloads, kMaxAttempted - attempted_now);
    if (pages_now < options_.max_pages) size = std::min(size, options_.max_pages - pages_now);
    return std::max<std::uint64_t>(size, 1);
}

// The batch the loop will fetch next, once the page being recorded now
// (the batch's last) has added to pages and bytes what it will: the
// jobs already queued come first, and the later ones only go to its
// back. Nothing starts when the loop would stop before that batch.
// `batch_left` jobs at the queue's front are the current batch's yet to
// be recorded.
void CrawlRun::fetch_ahead(std::uint64_t pages_after, std::uint64_t bytes_after, std::size_t batch_left) {
    const std::uint64_t attempted_after = attempted_ + batch_left;
    if (ahead_ || fetcher_.overloaded() || attempted_after >= kMaxAttempted || fetcher_.clock_seconds() >= 600 ||
        bytes_after >= budget_)
        return;
    const bool pages_remain = pages_after < options_.max_pages;
    const std::uint64_t size = batch_limit(pages_after, attempted_after);
    auto next_ahead = std::make_unique<Ahead>();
    for (std::size_t i = batch_left; i < queue_.size(); ++i) {
        const Job& job = queue_[i];
        if (next_ahead->jobs.size() == size) break;
        if (!keys_.count(RequestKey{job.url, job.headers})) next_ahead->jobs.push_back(job);
    }
    if (next_ahead->jobs.empty() || next_ahead->jobs.front().role == scope::Role::Start) return;
    next_ahead->pages_remain = pages_remain;
    next_ahead->context = DownloadContext{budget_, remaining_, pages_remain};
    std::vector<boost::asio::awaitable<Fetched>> tasks;
    for (const Job& job : next_ahead->jobs)
        tasks.push_back(fetcher_.fetch_job(job, scope_, store_, next_ahead->context));
    next_ahead->flight.emplace(fetcher_, std::move(tasks));
    next_ahead->flight->on_end([this] { renderings_.wake(); });
    ahead_ = std::move(next_ahead);
}

// Plans the renderings of the pages among `outcomes`, the answers to
// `jobs`, that recording them after what `expected` holds will add as
// new pages, found the way `process` decides, up to the first error
// (whose second fetch could change what follows) or overload; adds what
// they add to `expected`. Pages already planned, or with a stored
// rendering, are left as they are.
void CrawlRun::plan_renderings(const std::vector<const Job*>& jobs, const std::vector<Outcome>& outcomes,
                               const DownloadContext& context, Forecast& expected, std::vector<RequestKey>* planned) {
    for (std::size_t i = 0; i < outcomes.size() && expected.whole; ++i) {
        const Job& job = *jobs[i];
        RequestKey job_key{job.url, job.headers};
        if (keys_.count(job_key) || expected.taken.count(job_key)) continue;
        if (outcomes[i].error) {
            expected.whole = false;
            break;
        }
        const Fetched& answer = *outcomes[i].value;
        if (answer.status == 429 || answer.status == 503) {
            expected.whole = false;
            break;
        }
        if (answer.status < 200 || answer.status > 299 || answer.skipped) continue;
        RequestKey final_key{answer.url, job.headers};
        if (keys_.count(final_key) || expected.taken.count(final_key)) {
            expected.taken.insert(job_key);  // an alias of a resource
            continue;
        }
        if (answer.size > (budget_ > expected.bytes ? budget_ - expected.bytes : 0)) continue;
        expected.taken.insert(job_key);
        expected.taken.insert(final_key);
        expected.bytes += answer.size;
        if (!html_type(answer.content_type)) continue;
        ++expected.pages;
        if (renderings_.planned(job_key) || store_->rendered(job.url, job.headers)) {
            if (planned) planned->push_back(job_key);
            continue;
        }
        std::string body = answer.read_stored(*store_, job_key);
        const bool slow = browser::has_script(decode(body, answer.content_type));
        browser::MainAnswer main{answer.status, {{"content-type", answer.content_type}}, std::move(body)};
        for (const auto& header : answer.browser_headers) main.headers.push_back(header);
        renderings_.plan(job_key, RenderStart{answer.url, std::move(main), slow, context});
        if (planned) planned->push_back(job_key);
    }
}

// Between the rounds of waiting for a rendering: once every page of the
// current batch rendering in the window has fallen quiet, the next batch
// is fetched (as it will be once this one is recorded), and once it has
// come, its pages are planned behind this batch's, so that they start as
// places free.
void CrawlRun::plan_ahead() {
    if (!ahead_ && forecast_.whole && !rendering_now_.empty() &&
        std::ranges::all_of(rendering_now_, [&](const RequestKey& key) { return renderings_.quiet(key); }))
        fetch_ahead(forecast_.pages, forecast_.bytes, results_.size() - next_);
    if (!ahead_ || ahead_->planned || !ahead_->flight || !ahead_->flight->ended()) return;
    ahead_->planned = true;
    std::vector<const Job*> jobs;
    for (const Job& job : ahead_->jobs) jobs.push_back(&job);
    Forecast after = forecast_;
    plan_renderings(jobs, ahead_->flight->outcomes(), ahead_->context, after, nullptr);
}

// Processes the next result of the batch; false finishes the crawl.
bool CrawlRun::process(Outcome outcome) {
    cancel::check();
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++attempted_;
    RequestKey job_key{job.url, job.headers};
    if (keys_.count(job_key)) return true;
    const bool start_job = job.role == scope::Role::Start;
    if (outcome.error) {
        const auto* quota = outcome.error->find<download::DownloadQuotaExceeded>();
        if (quota && quota->available() < *remaining_ && !fetcher_.overloaded())
            outcome = run_one(fetcher_, fetcher_.fetch_job(job, scope_, store_, batch_context_));
    }
    if (outcome.error) {
        cancel::check();
        if (start_job)
            throw std::move(*outcome.error)
                .context(pair_text("Не удалось загрузить начальный URL", "Could not load the starting URL"));
        if (store_) store_->discard_partial(job.url, job.headers);
        issue(report_, job.url, outcome.error->full());
        return true;
    }
    Fetched& answer = *outcome.value;
    if (answer.status < 200 || answer.status > 299) {
        if (start_job)
            throw Error(i18n::format("Главная страница вернула HTTP {}", "The home page returned HTTP {}",
                                     answer.status));
        issue(report_, job.url, fmt::format("HTTP {}", answer.status));
        if (answer.status == 429 || answer.status == 503) {
            issue(report_, job.url, overloaded_text());
            return false;
        }
        return true;
    }
    if (answer.skipped) {
        if (start_job) throw Error(*answer.skipped);
        if (*answer.skipped == page_limit_reason())
            issue(report_, job.url, std::move(*answer.skipped));
        else
            omit(report_, job, std::move(*answer.skipped));
        return true;
    }
    RequestKey final_key{answer.url, job.headers};
    if (auto it = keys_.find(final_key); it != keys_.end()) {
        report_.resources[it->second].aliases.push_back(job.url.href());
        keys_[job_key] = it->second;
        return true;
    }
    std::uint64_t bytes_left = budget_ > bytes_used_ ? budget_ - bytes_used_ : 0;
    if (answer.size > bytes_left) {
        issue(report_, job.url, budget_text());
        return true;
    }
    record(job, job_key, answer);
    return true;
}

// Records one accepted answer of `job` as a new resource, and queues what
// it leads to.
void CrawlRun::record(const Job& job, const RequestKey& job_key, Fetched& answer) {
    const bool html = html_type(answer.content_type);
    const std::size_t index = add_resource(job, job_key, answer, html);
    if (job.role == scope::Role::Start) enqueue_seeds();
    if (html || css_type(answer.content_type)) {
        std::string body = store_ ? answer.read_stored(*store_, job_key) : answer.body;
        std::optional<persistence::RenderedPage> rendering;
        if (options_.browser_render && html) rendering = rendered_page(job, job_key, answer, body);
        enqueue_references(job, index, answer, body, rendering);
    }
    bytes_used_ += answer.size;
    if (html) ++pages_;
}

// The resource of the answer, under the job's and the final URL's keys,
// with its offline path; the start page also fixes the canonical origin and
// the entry point. Answers its place in the report.
std::size_t CrawlRun::add_resource(const Job& job, const RequestKey& job_key, const Fetched& answer, bool html) {
    const bool start_job = job.role == scope::Role::Start;
    if (start_job) {
        scope_.set_canonical(answer.url);
        report_.canonical_url = answer.url.href();
    }
    const std::size_t index = report_.resources.size();
    keys_[job_key] = index;
    RequestKey final_key{answer.url, job.headers};
    if (!(final_key == job_key)) prune_queue_ = true;
    keys_[std::move(final_key)] = index;
    std::string ext = extension(answer.url, answer.content_type, !job.headers.is_empty());
    Resource resource;
    resource.url = job.url.href();
    resource.final_url = answer.url.href();
    resource.original_path = "original/" + job_key.hash() + "." + ext;
    resource.offline_path = paths_.assign(job.url, answer.url, ext, start_job && !index_reserved_ && html);
    if (start_job) report_.entrypoint = index_reserved_ || html ? "offline/index.html" : resource.offline_path;
    resource.status = answer.status;
    resource.content_type = answer.content_type;
    resource.bytes = answer.size;
    if (answer.stored) {
        resource.sha256 = answer.stored->sha256;
        resource.etag = answer.stored->etag;
        resource.last_modified = answer.stored->last_modified;
        resource.reused = answer.stored->reused;
    } else {
        resource.sha256 = sha256_hex(answer.body);
    }
    resource.browser_headers = answer.browser_headers;
    resource.request_headers = job.headers;
    if (resource.reused) ++report_.reused_count;
    report_.resources.push_back(std::move(resource));
    return index;
}

// After the start page: the other start URLs, moved to its canonical
// origin, and the pages of the sitemap.
void CrawlRun::enqueue_seeds() {
    for (std::size_t s = 1; s < scope_.seeds().size(); ++s) {
        const url::Url& seed = scope_.seeds()[s];
        try {
            url::Url moved = scope_.canonical_seed(seed);
            enqueue(queue_, seen_, report_, scope_, Job{std::move(moved), 0, scope::Role::Seed, {}});
        } catch (const Error& error) {
            issue(report_, seed, error.message());
        }
    }
    if (options_.use_sitemap)
        for (url::Url& page : sitemap::discover(fetcher_, scope_, report_))
            enqueue(queue_, seen_, report_, scope_, Job{std::move(page), 0, scope::Role::Page, {}});
}

// The page as the browser left it: the rendering the store holds, else the
// window's, else one made now alone; none when the browser failed.
std::optional<persistence::RenderedPage> CrawlRun::rendered_page(const Job& job, const RequestKey& job_key,
                                                                 const Fetched& answer, const std::string& body) {
    std::optional<persistence::RenderedPage> rendering = store_->rendered(job.url, job.headers);
    if (rendering) return rendering;
    std::optional<Rendered> windowed = renderings_.take(job_key);
    if (windowed && windowed->error) {
        try {
            std::rethrow_exception(windowed->error);
        } catch (const Error& error) {
            if (cancel::is_cancelled(error)) throw;
        } catch (...) {
        }
    }
    if (windowed && windowed->rendering) {
        if (windowed->budget_hit) issue(report_, job.url, budget_text());
        browser::Rendering& done = *windowed->rendering;
        persistence::RenderedPage page{std::move(done.html), std::move(done.requests), done.settled};
        store_->save_rendered(job.url, job.headers, page);
        return page;
    }
    return render_alone(job, answer, body);
}

// Renders the page alone: the browser is free of the window's renderings
// meanwhile, so that replacing it after a failure ends none of them. A
// failure is the page's issue and leaves it unrendered.
std::optional<persistence::RenderedPage> CrawlRun::render_alone(const Job& job, const Fetched& answer,
                                                                const std::string& body) {
    renderings_.settle();
    std::string text = decode(body, answer.content_type);
    bool slow = browser::has_script(text);
    browser::MainAnswer main{answer.status, {{"content-type", answer.content_type}}, body};
    for (const auto& header : answer.browser_headers) main.headers.push_back(header);
    browser::RenderContext context{fetcher_, scope_, *store_, batch_context_, options_.parallel_downloads};
    if (next_ == results_.size())
        context.on_quiet = [this, pages_after = pages_ + 1, bytes_after = bytes_used_ + answer.size] {
            fetch_ahead(pages_after, bytes_after, 0);
        };
    try {
        if (!renderer_) renderer_ = browser::start_renderer(fetcher_);
        auto result = fetcher_.block_on(browser::render(*renderer_, context, answer.url, std::move(main), slow));
        if (context.budget_hit) issue(report_, job.url, budget_text());
        if (!result.settled) renderer_.reset();
        persistence::RenderedPage page{std::move(result.html), std::move(result.requests), result.settled};
        store_->save_rendered(job.url, job.headers, page);
        return page;
    } catch (const Error& error) {
        if (context.budget_hit) issue(report_, job.url, budget_text());
        if (cancel::is_cancelled(error)) throw;
        renderer_.reset();
        issue(report_, job.url,
              fmt::format("{}: {}",
                          i18n::text("Не удалось сохранить страницу из браузера", "Could not capture the rendered page"),
                          error.full()));
    }
    return std::nullopt;
}

// Reads the page or style sheet (its rendering when there is one), keeps
// its offline draft and queues its links, the assets the rendering did
// not request already, and the requests the rendering made.
void CrawlRun::enqueue_references(const Job& job, std::size_t index, const Fetched& answer, const std::string& body,
                                  const std::optional<persistence::RenderedPage>& rendering) {
    std::string text = rendering ? rendering->html : decode(body, answer.content_type);
    PageReading reading = read_page(text, answer.url, answer.content_type, drafts_ != nullptr);
    if (drafts_ && reading.draft) drafts_->put(index, *reading.draft);
    References& found = reading.references;
    for (const auto& [reference, link] : found.items) {
        std::optional<url::Url> cleaned = clean_url(found.base, reference);
        if (!cleaned) continue;
        if (link) {
            enqueue(queue_, seen_, report_, scope_, Job{std::move(*cleaned), job.depth + 1, scope::Role::Page, {}});
            continue;
        }
        if (rendering) {
            std::string href = cleaned->href();
            bool requested = false;
            for (const auto& request : rendering->requests) requested = requested || request.url.href() == href;
            if (requested) continue;
        }
        enqueue(queue_, seen_, report_, scope_, Job{std::move(*cleaned), job.depth, scope::Role::Asset, {}});
    }
    if (rendering) {
        report_.resources[index].rendered = true;
        if (!rendering->settled)
            issue(report_, job.url,
                  pair_text("Браузер не закончил загрузку страницы за отведённое время",
                            "The browser did not finish loading the page in time"));
        for (const auto& request : rendering->requests)
            enqueue(queue_, seen_, report_, scope_, Job{request.url, job.depth, scope::Role::Asset, request.headers});
    }
}

Report CrawlRun::run() {
    for (;;) {
        cancel::check();
        if (next_ < results_.size()) {
            if (!process(std::move(results_[next_++]))) break;
            continue;
        }
        if (!next_batch()) break;
    }
    return finish();
}

// Once the batch is recorded: the next one, its front answered by the
// batch fetched ahead when that fits it, fetched unless the queue is empty
// or a limit stops the crawl (false then).
bool CrawlRun::next_batch() {
    results_.clear();
    rendering_now_.clear();
    next_ = 0;
    // The fetches started ahead end before the queue is pruned: they
    // use its jobs' copies, but their answers belong to its front.
    std::vector<Outcome> early;
    std::unique_ptr<Ahead> started = std::move(ahead_);
    if (started) early = started->flight->wait();
    if (prune_queue_) {
        std::erase_if(queue_, [&](const Job& job) { return keys_.count(RequestKey{job.url, job.headers}) != 0; });
        prune_queue_ = false;
    }
    if (queue_.empty()) return false;
    const bool pages_remain = pages_ < options_.max_pages;
    const std::uint64_t size = queue_.front().role == scope::Role::Start
                                   ? 1
                                   : std::min<std::uint64_t>(batch_limit(pages_, attempted_), queue_.size());
    if (!serves_front(started.get(), pages_remain, size)) early.clear();
    // The renderings of the batch fetched ahead go on when it is this
    // batch's front; any other is dropped.
    std::unordered_set<RequestKey> ahead_keys;
    for (std::size_t i = 0; i < early.size(); ++i) ahead_keys.insert(RequestKey{queue_[i].url, queue_[i].headers});
    renderings_.keep_only(ahead_keys);
    if (limit_reached(early)) return false;
    save_checkpoint();
    progress_(attempted_, attempted_ + queue_.size());
    fetch_batch(pages_remain, size, std::move(early));
    return true;
}

// Whether the answers fetched ahead serve the front of a batch of `size`:
// they are its very jobs, fetched as it would fetch them.
bool CrawlRun::serves_front(const Ahead* started, bool pages_remain, std::uint64_t size) const {
    bool matched = started && started->pages_remain == pages_remain && started->jobs.size() <= size;
    for (std::size_t i = 0; matched && i < started->jobs.size(); ++i)
        matched = queue_[i].role == started->jobs[i].role &&
                  RequestKey{queue_[i].url, queue_[i].headers} ==
                      RequestKey{started->jobs[i].url, started->jobs[i].headers};
    return matched;
}

// Whether the server's overload, the attempts, the clock or the download
// budget stops the crawl before the next batch; the issue then says which.
bool CrawlRun::limit_reached(const std::vector<Outcome>& early) {
    // An overload answered to one of the fetches ahead is this batch's to
    // report, as if it had been fetched now.
    bool overload_ahead = false;
    for (const Outcome& outcome : early)
        overload_ahead =
            overload_ahead || (outcome.value && (outcome.value->status == 429 || outcome.value->status == 503));
    const url::Url& front = queue_.front().url;
    if (fetcher_.overloaded() && !overload_ahead) {
        issue(report_, front, overloaded_text());
        return true;
    }
    if (attempted_ >= kMaxAttempted || fetcher_.clock_seconds() >= 600) {
        issue(report_, front, limit_text());
        return true;
    }
    if (bytes_used_ >= budget_) {
        issue(report_, front, budget_text());
        return true;
    }
    return false;
}

// A checkpoint at the first batch, after the first job, and then spaced as
// the crawl grows.
void CrawlRun::save_checkpoint() {
    if (store_ && (!saved_ || attempted_ == 1 || attempted_ - saved_at_ >= checkpoint_spacing(attempted_))) {
        store_->save_checkpoint_text(checkpoints_.compact(report_, queue_, seen_, attempted_, false));
        saved_ = true;
        saved_at_ = attempted_;
    }
}

// Fetches the batch of `size` jobs at the queue's front, those after the
// answers of `early`, and plans the renderings of the pages it will add.
void CrawlRun::fetch_batch(bool pages_remain, std::uint64_t size, std::vector<Outcome> early) {
    batch_context_ = DownloadContext{budget_, remaining_, pages_remain};
    std::vector<boost::asio::awaitable<Fetched>> tasks;
    for (std::size_t i = early.size(); i < size; ++i)
        tasks.push_back(fetcher_.fetch_job(queue_[i], scope_, store_, batch_context_));
    results_ = std::move(early);
    for (Outcome& outcome : Flight(fetcher_, std::move(tasks)).wait()) results_.push_back(std::move(outcome));
    forecast_ = Forecast{{}, pages_, bytes_used_, true};
    if (options_.browser_render) {
        std::vector<const Job*> jobs;
        for (std::size_t i = 0; i < results_.size(); ++i) jobs.push_back(&queue_[i]);
        plan_renderings(jobs, results_, batch_context_, forecast_, &rendering_now_);
    }
}

Report CrawlRun::finish() {
    if (report_.resources.empty())
        throw Error(pair_text("Не удалось сохранить ни одного HTTP-ресурса", "Could not save any HTTP resources"));
    if (store_) store_->save_checkpoint_text(checkpoints_.compact(report_, queue_, seen_, attempted_, true));
    progress_(attempted_, attempted_);
    return std::move(report_);
}

}  // namespace

Report crawl(std::string_view start_text, const HttpOptions& options, persistence::Store* store,
             const std::optional<std::string>& previous_archive, const auth::HttpAuth& auth, bool probe,
             const Progress& progress, PageDrafts* drafts) {
    options.validate();
    url::Url start = validate_url(start_text);
    scope::Scope scope(start, options);
    if (options.browser_render && !store) throw Error("Rendering pages needs a crawl store");
    Frontier frontier = resume(start, options, store, previous_archive, auth);
    if (frontier.finished) return std::move(frontier.report);
    if (!frontier.report.canonical_url.empty()) scope.set_canonical(validate_url(frontier.report.canonical_url));
    CrawlRun run(scope, std::move(frontier), options, store, auth, probe, progress, drafts);
    return run.run();
}

}  // namespace wick_core::web
