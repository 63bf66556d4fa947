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

Report crawl(std::string_view start_text, const HttpOptions& options, persistence::Store* store,
             const std::optional<std::string>& previous_archive, const auth::HttpAuth& auth, bool probe,
             const Progress& progress, PageDrafts* drafts) {
    // Preparation.
    options.validate();
    url::Url start = validate_url(start_text);
    scope::Scope scope(start, options);
    if (options.browser_render && !store) throw Error("Rendering pages needs a crawl store");

    Report report;
    report.start_url = start.href();
    report.created_at = now_seconds();
    report.limits = options;
    report.previous_archive = previous_archive;
    report.auth_version = auth.version();

    std::deque<Job> queue;
    std::unordered_set<RequestKey> seen;
    std::uint64_t attempted = 0;
    bool resumed = false;
    if (store) {
        if (auto checkpoint = store->checkpoint()) {
            if (checkpoint_complete(*store, *checkpoint)) {
                if (checkpoint->finished) return std::move(checkpoint->report);
                report = std::move(checkpoint->report);
                queue.assign(std::make_move_iterator(checkpoint->queue.begin()),
                             std::make_move_iterator(checkpoint->queue.end()));
                seen = std::move(checkpoint->seen);
                attempted = checkpoint->attempted;
                resumed = true;
            } else {
                store->clear_rendered();
            }
        }
    }
    if (!resumed) {
        Job first{start, 0, scope::Role::Start, {}};
        seen.insert(RequestKey{first.url, first.headers});
        queue.push_back(std::move(first));
    }
    if (!report.canonical_url.empty()) scope.set_canonical(validate_url(report.canonical_url));

    const bool index_reserved = options.use_sitemap || !options.additional_urls.empty();
    offline::Paths paths;
    if (index_reserved) paths.reserve_index();

    Fetcher fetcher(options, probe, auth);
    browser::RendererHandle renderer;
    if (options.browser_render) renderer = browser::start_renderer(fetcher);

    // The whole allowance limits what is recorded; the counter of new
    // downloads starts with what the store does not hold yet.
    const std::uint64_t budget = options.max_megabytes * 1048576;
    auto remaining = std::make_shared<std::uint64_t>(
        download::initial_budget(options.max_megabytes, store ? store->completed_bytes() : 0));

    std::unordered_map<RequestKey, std::size_t> keys;
    // Whether a job still queued may have a key in the map: the queue keeps
    // each key once, and the map gains other keys than that of the job just
    // taken out only from a resumed report and from a final URL after a
    // redirect. Until then the queue needs no pruning.
    bool prune_queue = true;
    std::uint64_t pages = 0;
    std::uint64_t bytes_used = 0;
    for (std::size_t i = 0; i < report.resources.size(); ++i) {
        const Resource& resource = report.resources[i];
        url::Url url = validate_url(resource.url);
        url::Url final_url = validate_url(resource.final_url);
        bool html = html_type(resource.content_type);
        std::string ext = extension(final_url, resource.content_type, !resource.request_headers.is_empty());
        paths.assign(url, final_url, ext, i == 0 && !index_reserved && html);
        keys[RequestKey{url, resource.request_headers}] = i;
        keys[RequestKey{final_url, resource.request_headers}] = i;
        for (const std::string& alias : resource.aliases) keys[RequestKey{validate_url(alias), resource.request_headers}] = i;
        if (html) ++pages;
        bytes_used += resource.bytes;
    }

    bool saved = false;
    std::uint64_t saved_at = 0;
    CheckpointWriter checkpoints;
    std::vector<Outcome> results;
    std::size_t next = 0;
    DownloadContext batch_context;

    // The pages rendered in the window, by their request keys; `record`
    // takes each in queue order. The batch fetched ahead has its pages
    // rendered there too, as places free while the current batch ends.
    Renderings renderings(fetcher, scope, store, options.parallel_downloads, renderer);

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
    std::unique_ptr<Ahead> ahead;

    // What recording the current batch is expected to add, found the way
    // `process` decides (`plan_renderings`), and the pages of it that render
    // in the window.
    struct Forecast {
        std::unordered_set<RequestKey> taken;  // the keys it adds
        std::uint64_t pages = 0, bytes = 0;    // pages and bytes used after it
        bool whole = true;                     // no error, nor an overload, cuts it short
    };
    Forecast forecast;
    std::vector<RequestKey> rendering_now;

    // How many jobs a batch after the start page takes with `pages_now`
    // pages kept and `attempted_now` jobs attempted: at most
    // `parallel_downloads`, the attempts left and, while pages remain, the
    // pages left; at least one.
    auto batch_limit = [&](std::uint64_t pages_now, std::uint64_t attempted_now) {
        std::uint64_t size = std::min<std::uint64_t>(options.parallel_downloads, kMaxAttempted - attempted_now);
        if (pages_now < options.max_pages) size = std::min(size, options.max_pages - pages_now);
        return std::max<std::uint64_t>(size, 1);
    };

    // The batch the loop will fetch next, once the page being recorded now
    // (the batch's last) has added to pages and bytes what it will: the
    // jobs already queued come first, and the later ones only go to its
    // back. Nothing starts when the loop would stop before that batch.
    // `batch_left` jobs at the queue's front are the current batch's yet to
    // be recorded.
    auto fetch_ahead = [&](std::uint64_t pages_after, std::uint64_t bytes_after, std::size_t batch_left) {
        const std::uint64_t attempted_after = attempted + batch_left;
        if (ahead || fetcher.overloaded() || attempted_after >= kMaxAttempted || fetcher.clock_seconds() >= 600 ||
            bytes_after >= budget)
            return;
        const bool pages_remain = pages_after < options.max_pages;
        const std::uint64_t size = batch_limit(pages_after, attempted_after);
        auto next_ahead = std::make_unique<Ahead>();
        for (std::size_t i = batch_left; i < queue.size(); ++i) {
            const Job& job = queue[i];
            if (next_ahead->jobs.size() == size) break;
            if (!keys.count(RequestKey{job.url, job.headers})) next_ahead->jobs.push_back(job);
        }
        if (next_ahead->jobs.empty() || next_ahead->jobs.front().role == scope::Role::Start) return;
        next_ahead->pages_remain = pages_remain;
        next_ahead->context = DownloadContext{budget, remaining, pages_remain};
        std::vector<boost::asio::awaitable<Fetched>> tasks;
        for (const Job& job : next_ahead->jobs)
            tasks.push_back(fetcher.fetch_job(job, scope, store, next_ahead->context));
        next_ahead->flight.emplace(fetcher, std::move(tasks));
        next_ahead->flight->on_end([&renderings] { renderings.wake(); });
        ahead = std::move(next_ahead);
    };

    // Plans the renderings of the pages among `outcomes`, the answers to
    // `jobs`, that recording them after what `expected` holds will add as
    // new pages, found the way `process` decides, up to the first error
    // (whose second fetch could change what follows) or overload; adds what
    // they add to `expected`. Pages already planned, or with a stored
    // rendering, are left as they are.
    auto plan_renderings = [&](const std::vector<const Job*>& jobs, const std::vector<Outcome>& outcomes,
                               const DownloadContext& context, Forecast& expected, std::vector<RequestKey>* planned) {
        for (std::size_t i = 0; i < outcomes.size() && expected.whole; ++i) {
            const Job& job = *jobs[i];
            RequestKey job_key{job.url, job.headers};
            if (keys.count(job_key) || expected.taken.count(job_key)) continue;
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
            if (keys.count(final_key) || expected.taken.count(final_key)) {
                expected.taken.insert(job_key);  // an alias of a resource
                continue;
            }
            if (answer.size > (budget > expected.bytes ? budget - expected.bytes : 0)) continue;
            expected.taken.insert(job_key);
            expected.taken.insert(final_key);
            expected.bytes += answer.size;
            if (!html_type(answer.content_type)) continue;
            ++expected.pages;
            if (renderings.planned(job_key) || store->rendered(job.url, job.headers)) {
                if (planned) planned->push_back(job_key);
                continue;
            }
            std::string body = answer.read_stored(*store, job_key);
            const bool slow = browser::has_script(decode(body, answer.content_type));
            browser::MainAnswer main{answer.status, {{"content-type", answer.content_type}}, std::move(body)};
            for (const auto& header : answer.browser_headers) main.headers.push_back(header);
            renderings.plan(job_key, RenderStart{answer.url, std::move(main), slow, context});
            if (planned) planned->push_back(job_key);
        }
    };

    // Between the rounds of waiting for a rendering: once every page of the
    // current batch rendering in the window has fallen quiet, the next batch
    // is fetched (as it will be once this one is recorded), and once it has
    // come, its pages are planned behind this batch's, so that they start as
    // places free.
    renderings.on_round = [&] {
        if (!ahead && forecast.whole && !rendering_now.empty() &&
            std::ranges::all_of(rendering_now, [&](const RequestKey& key) { return renderings.quiet(key); }))
            fetch_ahead(forecast.pages, forecast.bytes, results.size() - next);
        if (!ahead || ahead->planned || !ahead->flight || !ahead->flight->ended()) return;
        ahead->planned = true;
        std::vector<const Job*> jobs;
        for (const Job& job : ahead->jobs) jobs.push_back(&job);
        Forecast after = forecast;
        plan_renderings(jobs, ahead->flight->outcomes(), ahead->context, after, nullptr);
    };

    // Records one accepted answer of `job` as a new resource.
    auto record = [&](const Job& job, const RequestKey& job_key, Fetched& answer) {
        const bool html = html_type(answer.content_type);
        const bool start_job = job.role == scope::Role::Start;
        if (start_job) {
            scope.set_canonical(answer.url);
            report.canonical_url = answer.url.href();
        }
        const std::size_t index = report.resources.size();
        keys[job_key] = index;
        RequestKey final_key{answer.url, job.headers};
        if (!(final_key == job_key)) prune_queue = true;
        keys[std::move(final_key)] = index;
        std::string ext = extension(answer.url, answer.content_type, !job.headers.is_empty());
        Resource resource;
        resource.url = job.url.href();
        resource.final_url = answer.url.href();
        resource.original_path = "original/" + job_key.hash() + "." + ext;
        resource.offline_path = paths.assign(job.url, answer.url, ext, start_job && !index_reserved && html);
        if (start_job) report.entrypoint = index_reserved || html ? "offline/index.html" : resource.offline_path;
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
        if (resource.reused) ++report.reused_count;
        report.resources.push_back(std::move(resource));

        if (start_job) {
            for (std::size_t s = 1; s < scope.seeds().size(); ++s) {
                const url::Url& seed = scope.seeds()[s];
                try {
                    url::Url moved = scope.canonical_seed(seed);
                    enqueue(queue, seen, report, scope, Job{std::move(moved), 0, scope::Role::Seed, {}});
                } catch (const Error& error) {
                    issue(report, seed, error.message());
                }
            }
            if (options.use_sitemap)
                for (url::Url& page : sitemap::discover(fetcher, scope, report))
                    enqueue(queue, seen, report, scope, Job{std::move(page), 0, scope::Role::Page, {}});
        }

        if (html || css_type(answer.content_type)) {
            std::string body = store ? answer.read_stored(*store, job_key) : answer.body;
            std::optional<persistence::RenderedPage> rendering;
            if (options.browser_render && html) {
                rendering = store->rendered(job.url, job.headers);
                std::optional<Rendered> windowed;
                if (!rendering) windowed = renderings.take(job_key);
                if (windowed && windowed->error) {
                    try {
                        std::rethrow_exception(windowed->error);
                    } catch (const Error& error) {
                        if (cancel::is_cancelled(error)) throw;
                    } catch (...) {
                    }
                }
                if (!rendering && windowed && windowed->rendering) {
                    if (windowed->budget_hit) issue(report, job.url, budget_text());
                    browser::Rendering& done = *windowed->rendering;
                    persistence::RenderedPage page{std::move(done.html), std::move(done.requests), done.settled};
                    store->save_rendered(job.url, job.headers, page);
                    rendering = std::move(page);
                } else if (!rendering) {
                    // Rendered alone: the browser is free of the window's
                    // renderings meanwhile, so that replacing it after a
                    // failure ends none of them.
                    renderings.settle();
                    std::string text = decode(body, answer.content_type);
                    bool slow = browser::has_script(text);
                    browser::MainAnswer main{answer.status, {{"content-type", answer.content_type}}, body};
                    for (const auto& header : answer.browser_headers) main.headers.push_back(header);
                    browser::RenderContext context{fetcher, scope, *store, batch_context, options.parallel_downloads};
                    if (next == results.size())
                        context.on_quiet = [&fetch_ahead, pages_after = pages + 1, bytes_after = bytes_used + answer.size] {
                            fetch_ahead(pages_after, bytes_after, 0);
                        };
                    try {
                        if (!renderer) renderer = browser::start_renderer(fetcher);
                        auto result = fetcher.block_on(browser::render(*renderer, context, answer.url, std::move(main), slow));
                        if (context.budget_hit) issue(report, job.url, budget_text());
                        if (!result.settled) renderer.reset();
                        persistence::RenderedPage page{std::move(result.html), std::move(result.requests), result.settled};
                        store->save_rendered(job.url, job.headers, page);
                        rendering = std::move(page);
                    } catch (const Error& error) {
                        if (context.budget_hit) issue(report, job.url, budget_text());
                        if (cancel::is_cancelled(error)) throw;
                        renderer.reset();
                        issue(report, job.url,
                              fmt::format("{}: {}",
                                          i18n::text("Не удалось сохранить страницу из браузера",
                                                     "Could not capture the rendered page"),
                                          error.full()));
                    }
                }
            }
            std::string text = rendering ? rendering->html : decode(body, answer.content_type);
            PageReading reading = read_page(text, answer.url, answer.content_type, drafts != nullptr);
            if (drafts && reading.draft) drafts->put(index, *reading.draft);
            References& found = reading.references;
            for (const auto& [reference, link] : found.items) {
                std::optional<url::Url> cleaned = clean_url(found.base, reference);
                if (!cleaned) continue;
                if (link) {
                    enqueue(queue, seen, report, scope, Job{std::move(*cleaned), job.depth + 1, scope::Role::Page, {}});
                    continue;
                }
                if (rendering) {
                    std::string href = cleaned->href();
                    bool requested = false;
                    for (const auto& request : rendering->requests) requested = requested || request.url.href() == href;
                    if (requested) continue;
                }
                enqueue(queue, seen, report, scope, Job{std::move(*cleaned), job.depth, scope::Role::Asset, {}});
            }
            if (rendering) {
                report.resources[index].rendered = true;
                if (!rendering->settled)
                    issue(report, job.url,
                          pair_text("Браузер не закончил загрузку страницы за отведённое время",
                                    "The browser did not finish loading the page in time"));
                for (const auto& request : rendering->requests)
                    enqueue(queue, seen, report, scope, Job{request.url, job.depth, scope::Role::Asset, request.headers});
            }
        }
        bytes_used += answer.size;
        if (html) ++pages;
    };

    // Processes the next result of the batch; false finishes the crawl.
    auto process = [&](Outcome outcome) -> bool {
        cancel::check();
        Job job = std::move(queue.front());
        queue.pop_front();
        ++attempted;
        RequestKey job_key{job.url, job.headers};
        if (keys.count(job_key)) return true;
        const bool start_job = job.role == scope::Role::Start;
        if (outcome.error) {
            const auto* quota = outcome.error->find<download::DownloadQuotaExceeded>();
            if (quota && quota->available() < *remaining && !fetcher.overloaded())
                outcome = run_one(fetcher, fetcher.fetch_job(job, scope, store, batch_context));
        }
        if (outcome.error) {
            cancel::check();
            if (start_job)
                throw std::move(*outcome.error)
                    .context(pair_text("Не удалось загрузить начальный URL", "Could not load the starting URL"));
            if (store) store->discard_partial(job.url, job.headers);
            issue(report, job.url, outcome.error->full());
            return true;
        }
        Fetched& answer = *outcome.value;
        if (answer.status < 200 || answer.status > 299) {
            if (start_job)
                throw Error(i18n::format("Главная страница вернула HTTP {}", "The home page returned HTTP {}",
                                         answer.status));
            issue(report, job.url, fmt::format("HTTP {}", answer.status));
            if (answer.status == 429 || answer.status == 503) {
                issue(report, job.url, overloaded_text());
                return false;
            }
            return true;
        }
        if (answer.skipped) {
            if (start_job) throw Error(*answer.skipped);
            if (*answer.skipped == page_limit_reason())
                issue(report, job.url, std::move(*answer.skipped));
            else
                omit(report, job, std::move(*answer.skipped));
            return true;
        }
        RequestKey final_key{answer.url, job.headers};
        if (auto it = keys.find(final_key); it != keys.end()) {
            report.resources[it->second].aliases.push_back(job.url.href());
            keys[job_key] = it->second;
            return true;
        }
        std::uint64_t bytes_left = budget > bytes_used ? budget - bytes_used : 0;
        if (answer.size > bytes_left) {
            issue(report, job.url, budget_text());
            return true;
        }
        record(job, job_key, answer);
        return true;
    };

    for (;;) {
        cancel::check();
        if (next < results.size()) {
            if (!process(std::move(results[next++]))) break;
            continue;
        }
        results.clear();
        rendering_now.clear();
        next = 0;
        // The fetches started ahead end before the queue is pruned: they
        // use its jobs' copies, but their answers belong to its front.
        std::vector<Outcome> early;
        std::unique_ptr<Ahead> started = std::move(ahead);
        if (started) early = started->flight->wait();
        if (prune_queue) {
            std::erase_if(queue, [&](const Job& job) { return keys.count(RequestKey{job.url, job.headers}) != 0; });
            prune_queue = false;
        }
        if (queue.empty()) break;
        const bool pages_remain = pages < options.max_pages;
        const std::uint64_t size =
            queue.front().role == scope::Role::Start ? 1 : std::min<std::uint64_t>(batch_limit(pages, attempted), queue.size());
        // The answers fetched ahead serve the front of this batch when they
        // are its very jobs, fetched as it would fetch them.
        bool matched = started && started->pages_remain == pages_remain && started->jobs.size() <= size;
        for (std::size_t i = 0; matched && i < started->jobs.size(); ++i)
            matched = queue[i].role == started->jobs[i].role &&
                      RequestKey{queue[i].url, queue[i].headers} == RequestKey{started->jobs[i].url, started->jobs[i].headers};
        if (!matched) early.clear();
        // The renderings of the batch fetched ahead go on when it is this
        // batch's front; any other is dropped.
        std::unordered_set<RequestKey> ahead_keys;
        for (std::size_t i = 0; i < early.size(); ++i) ahead_keys.insert(RequestKey{queue[i].url, queue[i].headers});
        renderings.keep_only(ahead_keys);
        // An overload answered to one of them is this batch's to report, as
        // if it had been fetched now.
        bool overload_ahead = false;
        for (const Outcome& outcome : early)
            overload_ahead = overload_ahead || (outcome.value && (outcome.value->status == 429 || outcome.value->status == 503));
        const url::Url& front = queue.front().url;
        if (fetcher.overloaded() && !overload_ahead) {
            issue(report, front, overloaded_text());
            break;
        }
        if (attempted >= kMaxAttempted || fetcher.clock_seconds() >= 600) {
            issue(report, front, limit_text());
            break;
        }
        if (bytes_used >= budget) {
            issue(report, front, budget_text());
            break;
        }
        if (store && (!saved || attempted == 1 || attempted - saved_at >= checkpoint_spacing(attempted))) {
            store->save_checkpoint_text(checkpoints.compact(report, queue, seen, attempted, false));
            saved = true;
            saved_at = attempted;
        }
        progress(attempted, attempted + queue.size());
        batch_context = DownloadContext{budget, remaining, pages_remain};
        std::vector<boost::asio::awaitable<Fetched>> tasks;
        for (std::size_t i = early.size(); i < size; ++i)
            tasks.push_back(fetcher.fetch_job(queue[i], scope, store, batch_context));
        results = std::move(early);
        for (Outcome& outcome : Flight(fetcher, std::move(tasks)).wait()) results.push_back(std::move(outcome));
        forecast = Forecast{{}, pages, bytes_used, true};
        if (options.browser_render) {
            std::vector<const Job*> jobs;
            for (std::size_t i = 0; i < results.size(); ++i) jobs.push_back(&queue[i]);
            plan_renderings(jobs, results, batch_context, forecast, &rendering_now);
        }
    }

    if (report.resources.empty())
        throw Error(pair_text("Не удалось сохранить ни одного HTTP-ресурса", "Could not save any HTTP resources"));
    if (store) store->save_checkpoint_text(checkpoints.compact(report, queue, seen, attempted, true));
    progress(attempted, attempted);
    return report;
}

}  // namespace wick_core::web
