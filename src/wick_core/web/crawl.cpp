/*
 * Crawls from a start URL to a report. Jobs wait in a queue and are taken in batches: the batch's
 * fetches run together, several HTML pages may be rendered together, and the results are then
 * handled one by one in queue order, each recorded page adding its references to the queue. `seen`
 * decides what may enter the queue, `keys` maps requests to recorded resources, and both must
 * agree with the report, so a resumed crawl rebuilds `keys` from it. Between batches the state can
 * be saved as a checkpoint. A following batch may start during rendering; its answers are used
 * only if they fit the batch the loop then forms.
 */
#include "wick_core/web/crawl.hpp"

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
#include "wick_core/web.hpp"
#include "wick_core/web/download.hpp"
#include "wick_core/web/fetcher.hpp"
#include "wick_core/web/offline.hpp"
#include "wick_core/web/rewrite.hpp"
#include "wick_core/web/sitemap.hpp"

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

// A negative clock would wrap to a huge unsigned number, so it is refused with an error instead.
std::uint64_t now_seconds() {
    std::time_t now = std::time(nullptr);
    if (now < 0) throw Error("The system clock is set before 1970");
    return static_cast<std::uint64_t>(now);
}

// One fetch of a batch: its answer or its error.
struct Outcome {
    // At most one of the two is set. Both stay empty while a fetch runs, or when it ends with an
    // exception that is not an `Error`.
    std::optional<Fetched> value;
    std::optional<Error> error;
};

// Runs one fetch alone to its end. An `Error` becomes part of the outcome; other exceptions pass
// through to the caller.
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
                    // The task and the outcome reference are parameters, so they live in the
                    // coroutine's frame. Captures would belong to the temporary lambda, which is
                    // gone before the runtime resumes this code.
                    try {
                        outcome.value = co_await std::move(task);
                    } catch (const Error& error) {
                        // A failed fetch stays its own outcome and does not disturb the others. An
                        // exception of another type leaves the coroutine and reaches the
                        // completion handler as `foreign`.
                        outcome.error = error;
                    }
                }(std::move(tasks[i]), shared_->outcomes[i]),
                boost::asio::bind_cancellation_slot(shared_->signals[i].slot(),
                                                    [shared = shared_, i](std::exception_ptr foreign) {
                                                        // The first such exception wins; `wait` rethrows it
                                                        // once all tasks have ended.
                                                        if (foreign && !shared->foreign) shared->foreign = foreign;
                                                        shared->ended[i] = true;
                                                        // The last task to end wakes `wait` by cancelling
                                                        // the timer, which has no expiry of its own to rely
                                                        // on.
                                                        if (++shared->done == shared->outcomes.size())
                                                            shared->all_done.cancel();
                                                    }));
    }
    // A copy would share the same state, and the first of the two to be destroyed would cancel the
    // other's fetches. Declaring this also rules out an implicit move, so a flight is built in
    // place.
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    // After `wait` there is nothing left to do. Otherwise the tasks still running get a terminal
    // cancellation, and the runtime is driven until they have unwound, for at most 3000 pauses of
    // 10 ms, about 30 seconds, so a task that does not react cannot hold the destructor forever.
    ~Flight() {
        if (collected_) return;
        for (std::size_t i = 0; i < shared_->signals.size(); ++i)
            if (!shared_->ended[i]) shared_->signals[i].emit(boost::asio::cancellation_type::terminal);
        // An exception leaving a destructor would terminate the program, so whatever the runtime
        // throws here is swallowed.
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

    // Drives the runtime until every fetch has ended.
    std::vector<Outcome> wait() {
        // The count is the condition and the timer only the wake-up, so an empty flight, or one
        // whose tasks have already ended, returns without waiting.
        fetcher_.block_on([](std::shared_ptr<Shared> shared) -> boost::asio::awaitable<void> {
            while (shared->done < shared->outcomes.size()) {
                boost::system::error_code ignored;
                co_await shared->all_done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            }
        }(shared_));
        // Set before the rethrow, so that the destructor does not wait again for tasks that have
        // ended. If `block_on` itself throws, the flag stays false and the destructor cancels the
        // rest.
        collected_ = true;
        if (shared_->foreign) std::rethrow_exception(shared_->foreign);
        // The outcomes are moved out, so only the first call receives them.
        return std::move(shared_->outcomes);
    }

private:
    // Owned jointly by the flight and by every completion handler, so it stays alive until the
    // last handler has run, even if the flight has gone.
    struct Shared {
        Shared(boost::asio::io_context& runtime, std::size_t count)
            : outcomes(count), ended(count), signals(count),
              all_done(runtime, boost::asio::steady_timer::time_point::max()) {}
        // The three vectors get their size in the constructor and must not grow: running tasks
        // hold references to their outcomes and slots tied to their signals.
        std::vector<Outcome> outcomes;
        // Tells the destructor which tasks still run; `done` is the number of entries set here.
        std::vector<bool> ended;
        std::vector<boost::asio::cancellation_signal> signals;
        std::size_t done = 0;
        std::exception_ptr foreign;
        // Expires at the end of time, so in practice only `cancel` ends a wait on it.
        boost::asio::steady_timer all_done;
    };
    Fetcher& fetcher_;
    std::shared_ptr<Shared> shared_;
    // True once `wait` has seen each task end.
    bool collected_ = false;
};

// A checkpoint holds the whole crawl so far, so its spacing grows with the
// crawl: a run cut off loses at most an eighth of the jobs it took, and
// those are answered again from the completed bodies in the store.
std::uint64_t checkpoint_spacing(std::uint64_t attempted) {
    // The division rounds down: 8000 attempted jobs give 1000, which applies if it exceeds
    // `kCheckpointSpacing`; early in a crawl the constant decides.
    return std::max<std::uint64_t>(kCheckpointSpacing, attempted / 8);
}

}  // namespace

// `O_EXCL` insists on a new file, mode 0600 keeps it to the owner, and `O_CLOEXEC` closes the
// descriptor in programs started later. If opening fails the constructor throws, so the destructor
// does not run on an invalid descriptor, while `folder_` is still destroyed.
PageDrafts::PageDrafts() : folder_(storage::temp_dir("tarnwick-drafts-")) {
    const fs::path file = folder_.path() / "pages";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw os_error(errno, file.string());
}

// The descriptor is closed here, before the member `folder_` is destroyed.
PageDrafts::~PageDrafts() { ::close(fd_); }

// Appends the draft to the file and remembers its place. The old place is forgotten first, so a
// failed write leaves the resource without a draft and not with an outdated one. The bytes of a
// replaced draft remain in the file unused.
void PageDrafts::put(std::size_t resource, std::string_view draft) {
    places_.erase(resource);
    for (std::size_t done = 0; done < draft.size();) {
        // `pwrite` may write less than asked, so the loop goes on from `done`; an interrupted call
        // is repeated.
        const ssize_t n = ::pwrite(fd_, draft.data() + done, draft.size() - done, static_cast<off_t>(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        // `end_` has not moved yet, so the next draft overwrites the partial bytes.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
    // Offset and length: with `end_` at 100, a draft of 40 bytes is placed at {100, 40} and `end_`
    // becomes 140.
    places_[resource] = {end_, draft.size()};
    end_ += draft.size();
}

// None means either that no draft was kept or that it could not be read back in full; the caller
// cannot tell which. An empty draft comes back as an empty string.
std::optional<std::string> PageDrafts::get(std::size_t resource) const {
    const auto place = places_.find(resource);
    if (place == places_.end()) return std::nullopt;
    std::string draft(place->second.second, '\0');
    for (std::size_t done = 0; done < draft.size();) {
        const ssize_t n = ::pread(fd_, draft.data() + done, draft.size() - done,
                                  static_cast<off_t>(place->second.first + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the draft was complete, which counts as a failure like
        // a read error.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return draft;
}

// Adds a job unless the scope, the depth, an earlier identical request or the cap on known
// requests rules it out, checked in that order. Jobs refused by scope or depth do not enter
// `seen`, so a second reference to the same URL is judged and counted again.
void enqueue(std::deque<Job>& queue, std::unordered_set<RequestKey>& seen, Report& report, const scope::Scope& scope,
             Job job) {
    if (auto reason = scope.blocked(job.url, job.role)) {
        // The two kinds of external link are recognised by their text alone. These literals must
        // equal the reasons `blocked` returns, in the same language, or `skipped_external` stops
        // counting.
        if (*reason == i18n::text("Переход за пределы сайта заблокирован", "Blocked a link outside the site") ||
            *reason == i18n::text("Переход за пределы раздела заблокирован", "Blocked a request outside the site section"))
            ++report.skipped_external;
        omit(report, job, std::move(*reason));
        return;
    }
    // The limit itself is still allowed: with `max_depth` 2, a job at depth 2 is queued and one at
    // depth 3 is omitted.
    if (job.depth > scope.options().max_depth) {
        ++report.depth_limited;
        omit(report, job, pair_text("За пределами заданной глубины", "Beyond the configured link depth"));
        return;
    }
    // The headers are part of the identity, so one URL requested with different headers makes
    // separate jobs. Repeats are dropped silently, and before the cap is checked, so a full `seen`
    // raises the issue only for new requests.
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

// Whether the store still holds what the checkpoint's report relies on: a body for each resource
// and, for those marked as rendered, the saved rendering too. A report without resources passes.
bool checkpoint_complete(const persistence::Store& store, const Checkpoint& checkpoint) {
    for (const Resource& resource : checkpoint.report.resources) {
        url::Url url = validate_url(resource.url);
        if (!persistence::body_path(store, resource)) return false;
        if (resource.rendered && !store.rendered(url, resource.request_headers)) return false;
    }
    return true;
}

// `store` and `drafts` may be null. Without a store the bodies stay in memory, no checkpoint is
// read or written, and browser rendering is refused. A start URL that cannot be used throws; later
// jobs that fail become issues in the report and the crawl goes on.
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
        // Three outcomes: a finished checkpoint is returned as the result without any fetch, an
        // unfinished one is continued, and one whose bodies or renderings are missing is ignored
        // after the saved renderings are cleared.
        if (auto checkpoint = store->checkpoint()) {
            if (checkpoint_complete(*store, *checkpoint)) {
                if (checkpoint->finished) return std::move(checkpoint->report);
                // Replaces the fields filled in above, so the creation time and limits in the
                // report are those of the earlier run.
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
    // The start job bypasses `enqueue`, so no scope check applies to it. Its key still enters
    // `seen`, so that a link back to the start page is not queued again.
    if (!resumed) {
        Job first{start, 0, scope::Role::Start, {}};
        seen.insert(RequestKey{first.url, first.headers});
        queue.push_back(std::move(first));
    }
    // On a resumed crawl the start page is already recorded and will not pass through `record`, so
    // the scope has to learn its final URL here.
    if (!report.canonical_url.empty()) scope.set_canonical(validate_url(report.canonical_url));

    const bool index_reserved = options.use_sitemap || !options.additional_urls.empty();
    offline::Paths paths;
    // Must precede every `assign`, or a resource could take the index path first.
    if (index_reserved) paths.reserve_index();

    Fetcher fetcher(options, probe, auth);
    browser::RendererHandle renderer;
    if (options.browser_render) renderer = browser::start_renderer(fetcher);

    // The whole allowance limits what is recorded; the counter of new
    // downloads starts with what the store does not hold yet.
    const std::uint64_t budget = options.max_megabytes * 1048576;
    auto remaining = std::make_shared<std::uint64_t>(
        download::initial_budget(options.max_megabytes, store ? store->completed_bytes() : 0));

    // Index into `report.resources` by request. The requested URL, the final URL and each alias
    // lead to the same entry; indexes stay valid because resources are only appended.
    std::unordered_map<RequestKey, std::size_t> keys;
    std::uint64_t pages = 0;
    std::uint64_t bytes_used = 0;
    // Rebuilds from a resumed report what the checkpoint does not carry: the paths in use, `keys`
    // and the two counters. A new crawl has no resources here and skips the loop.
    for (std::size_t i = 0; i < report.resources.size(); ++i) {
        const Resource& resource = report.resources[i];
        url::Url url = validate_url(resource.url);
        url::Url final_url = validate_url(resource.final_url);
        bool html = html_type(resource.content_type);
        std::string ext = extension(final_url, resource.content_type, !resource.request_headers.is_empty());
        // The first resource is the start page, since the crawl fails if the first job cannot be
        // recorded. The arguments match those in `record`, so the paths are claimed in the same
        // way and order.
        paths.assign(url, final_url, ext, i == 0 && !index_reserved && html);
        keys[RequestKey{url, resource.request_headers}] = i;
        keys[RequestKey{final_url, resource.request_headers}] = i;
        // An alias has the headers of its resource, because redirects are matched only between
        // requests with equal headers.
        for (const std::string& alias : resource.aliases) keys[RequestKey{validate_url(alias), resource.request_headers}] = i;
        if (html) ++pages;
        bytes_used += resource.bytes;
    }

    bool saved = false;
    std::uint64_t saved_at = 0;
    CheckpointWriter checkpoints;
    std::vector<Outcome> results;
    // Index of the next unprocessed result. It has already moved on when `record` runs, so the
    // page being recorded is at `next - 1`, and `next == results.size()` marks the batch's last.
    std::size_t next = 0;
    DownloadContext batch_context;

    // The fetches of the next batch, started while the last page of the
    // current one waits for its scripts to settle: the spacing of their
    // request starts then passes inside that wait instead of after it. The
    // jobs are copies, since the queue changes meanwhile.
    struct Ahead {
        std::vector<Job> jobs;
        // The value these fetches were started with. If it has changed by the time the batch is
        // due, the answers are discarded, since a fetch can skip pages because of it.
        bool pages_remain = true;
        std::optional<Flight> flight;
    };
    // Declared after the fetcher and the scope, so when an exception unwinds the crawl, the flight
    // is cancelled and drained while both still exist.
    std::unique_ptr<Ahead> ahead;

    // The pages of the current batch rendered together before it is
    // recorded, by their places in it; `record` takes each in queue order.
    struct Ready {
        browser::Rendering rendering;
        bool budget_hit = false;
    };
    // Parallel to `results`. An empty slot means the page has no joint rendering, and `record`
    // looks in the store or renders it itself.
    std::vector<std::optional<Ready>> ready;

    // How many jobs a batch after the start page takes with `pages_now`
    // pages kept and `attempted_now` jobs attempted: at most
    // `parallel_downloads`, the attempts left and, while pages remain, the
    // pages left; at least one.
    auto batch_limit = [&](std::uint64_t pages_now, std::uint64_t attempted_now) {
        // With 8 parallel downloads, 100 pages allowed and 97 kept, the size is 3. Once the page
        // limit is reached pages no longer bound it and it returns to 8. With no attempts left the
        // minimum is 0 and becomes 1, but the loop stops before fetching such a batch.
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
        // The current batch's remaining jobs will each count as an attempt before the next batch
        // begins.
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
            // Requests already recorded are passed over, as the loop removes them from the queue
            // before it forms a batch.
            if (!keys.count(RequestKey{job.url, job.headers})) next_ahead->jobs.push_back(job);
        }
        // A start job is not fetched ahead: it gets a batch of its own.
        if (next_ahead->jobs.empty() || next_ahead->jobs.front().role == scope::Role::Start) return;
        next_ahead->pages_remain = pages_remain;
        const DownloadContext context{budget, remaining, pages_remain};
        std::vector<boost::asio::awaitable<Fetched>> tasks;
        // `jobs` is complete before the first task is made, and `Ahead` lives on the heap, so
        // handing over the pointer later does not move the jobs.
        for (const Job& job : next_ahead->jobs) tasks.push_back(fetcher.fetch_job(job, scope, store, context));
        next_ahead->flight.emplace(fetcher, std::move(tasks));
        ahead = std::move(next_ahead);
    };

    // Records one accepted answer of `job` as a new resource.
    auto record = [&](const Job& job, const RequestKey& job_key, Fetched& answer) {
        const bool html = html_type(answer.content_type);
        const bool start_job = job.role == scope::Role::Start;
        // Must come before the seeds, the sitemap and the page's references are handled, since all
        // of these consult the scope.
        if (start_job) {
            scope.set_canonical(answer.url);
            report.canonical_url = answer.url.href();
        }
        const std::size_t index = report.resources.size();
        // Both keys are set, so a later job for the requested or the final URL finds this
        // resource. Without a redirect they are the same key.
        keys[job_key] = index;
        keys[RequestKey{answer.url, job.headers}] = index;
        std::string ext = extension(answer.url, answer.content_type, !job.headers.is_empty());
        Resource resource;
        resource.url = job.url.href();
        resource.final_url = answer.url.href();
        // The name comes from the request's key and not from the final URL, so requests that
        // differ only in their headers get separate files.
        resource.original_path = "original/" + job_key.hash() + "." + ext;
        resource.offline_path = paths.assign(job.url, answer.url, ext, start_job && !index_reserved && html);
        // The condition groups as `(index_reserved || html)`. With a reserved index the start page
        // has a path of its own, yet the entrypoint is still the index.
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
            // Without a store the hash is computed from the body in memory, and the validators
            // stay empty.
            resource.sha256 = sha256_hex(answer.body);
        }
        resource.browser_headers = answer.browser_headers;
        resource.request_headers = job.headers;
        if (resource.reused) ++report.reused_count;
        report.resources.push_back(std::move(resource));

        if (start_job) {
            // Seeds wait until the start page has fixed the canonical URL above. One that cannot
            // be converted becomes an issue and does not stop the rest.
            for (std::size_t s = 1; s < scope.seeds().size(); ++s) {
                const url::Url& seed = scope.seeds()[s];
                try {
                    url::Url moved = scope.canonical_seed(seed);
                    enqueue(queue, seen, report, scope, Job{std::move(moved), 0, scope::Role::Seed, {}});
                } catch (const Error& error) {
                    issue(report, seed, error.message());
                }
            }
            // Discovery hangs on the start job, so a crawl resumed after it does not repeat it.
            // Sitemap pages enter at depth 0, like the start page.
            if (options.use_sitemap)
                for (url::Url& page : sitemap::discover(fetcher, scope, report))
                    enqueue(queue, seen, report, scope, Job{std::move(page), 0, scope::Role::Page, {}});
        }

        if (html || css_type(answer.content_type)) {
            // With a store `answer.body` is empty, so the text has to be read back from there.
            std::string body = store ? answer.read_stored(*store, job_key) : answer.body;
            std::optional<persistence::RenderedPage> rendering;
            std::optional<Ready> rendered_together;
            // Taking the rendering out of its slot frees the memory once this page is recorded.
            if (next > 0 && next - 1 < ready.size()) rendered_together = std::exchange(ready[next - 1], std::nullopt);
            if (options.browser_render && html) {
                // A rendering saved by an earlier run comes first, then one made jointly for this
                // batch; only when both are missing is the page rendered now.
                rendering = store->rendered(job.url, job.headers);
                if (!rendering && rendered_together) {
                    // Reported here and not during the joint rendering, so that issues follow
                    // queue order.
                    if (rendered_together->budget_hit) issue(report, job.url, budget_text());
                    browser::Rendering& done = rendered_together->rendering;
                    persistence::RenderedPage page{std::move(done.html), std::move(done.requests), done.settled};
                    store->save_rendered(job.url, job.headers, page);
                    rendering = std::move(page);
                } else if (!rendering) {
                    std::string text = decode(body, answer.content_type);
                    bool slow = browser::has_script(text);
                    browser::MainAnswer main{answer.status, {{"content-type", answer.content_type}}, body};
                    for (const auto& header : answer.browser_headers) main.headers.push_back(header);
                    browser::RenderContext context{fetcher, scope, *store, batch_context, options.parallel_downloads};
                    // Only the batch's last page starts the next fetches, as earlier ones may
                    // still add to the counters. This page is not yet counted: with 4 pages and
                    // 1000 bytes so far, an answer of 200 bytes passes 5 and 1200. The 0 means no
                    // job of this batch is left in the queue.
                    if (next == results.size())
                        context.on_quiet = [&fetch_ahead, pages_after = pages + 1, bytes_after = bytes_used + answer.size] {
                            fetch_ahead(pages_after, bytes_after, 0);
                        };
                    try {
                        if (!renderer) renderer = browser::start_renderer(fetcher);
                        auto result = fetcher.block_on(browser::render(*renderer, context, answer.url, std::move(main), slow));
                        if (context.budget_hit) issue(report, job.url, budget_text());
                        // A browser whose page did not settle is dropped; the next page to be
                        // rendered starts another.
                        if (!result.settled) renderer.reset();
                        persistence::RenderedPage page{std::move(result.html), std::move(result.requests), result.settled};
                        store->save_rendered(job.url, job.headers, page);
                        rendering = std::move(page);
                    } catch (const Error& error) {
                        if (context.budget_hit) issue(report, job.url, budget_text());
                        // A cancellation ends the crawl. For other errors the page stays recorded,
                        // and its references are read from the fetched body instead of a
                        // rendering.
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
                    // A link goes one level deeper, while an asset keeps the page's depth. With
                    // `max_depth` 2, a page at depth 2 still gets its images, but its links at
                    // depth 3 are omitted.
                    enqueue(queue, seen, report, scope, Job{std::move(*cleaned), job.depth + 1, scope::Role::Page, {}});
                    continue;
                }
                // What the browser requested is enqueued below with the headers it sent. Queuing
                // it here too, with no headers, would form a different key and fetch the same URL
                // twice.
                if (rendering) {
                    std::string href = cleaned->href();
                    bool requested = false;
                    for (const auto& request : rendering->requests) requested = requested || request.url.href() == href;
                    if (requested) continue;
                }
                enqueue(queue, seen, report, scope, Job{std::move(*cleaned), job.depth, scope::Role::Asset, {}});
            }
            if (rendering) {
                // From now on `checkpoint_complete` demands a saved rendering for this resource.
                report.resources[index].rendered = true;
                if (!rendering->settled)
                    issue(report, job.url,
                          pair_text("Браузер не закончил загрузку страницы за отведённое время",
                                    "The browser did not finish loading the page in time"));
                for (const auto& request : rendering->requests)
                    enqueue(queue, seen, report, scope, Job{request.url, job.depth, scope::Role::Asset, request.headers});
            }
        }
        // Updated last; the estimates passed to `fetch_ahead` above rely on this page not being
        // counted yet.
        bytes_used += answer.size;
        if (html) ++pages;
    };

    // Renders the pages of the batch just fetched at the same time, each in
    // a page target of its own, before the batch is recorded in queue
    // order: those that `process` will record as new pages to render, found
    // the way it decides, up to the first error (whose second fetch could
    // change what follows). A page whose rendering failed is rendered again
    // when it is recorded, alone; the browser is replaced after a failure
    // or a page that did not settle, once all have ended. When the batch's
    // renderings have all fallen quiet, the next batch is fetched.
    auto render_batch = [&] {
        // No job has been popped yet, so `results[i]` answers `queue[i]` throughout this function.
        ready.assign(results.size(), std::nullopt);
        std::vector<std::size_t> places;
        std::unordered_set<RequestKey> taken;  // the keys the batch will add
        std::uint64_t pages_after = pages, bytes_after = bytes_used;
        // False when the walk stops early. The counters after the batch are then unknown, so no
        // fetch is started ahead.
        bool whole = true;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const Job& job = queue[i];
            RequestKey job_key{job.url, job.headers};
            if (keys.count(job_key) || taken.count(job_key)) continue;
            if (results[i].error) {
                whole = false;
                break;
            }
            const Fetched& answer = *results[i].value;
            // `process` ends the crawl at such an answer, so nothing behind it would be recorded.
            if (answer.status == 429 || answer.status == 503) {
                whole = false;
                break;
            }
            if (answer.status < 200 || answer.status > 299 || answer.skipped) continue;
            RequestKey final_key{answer.url, job.headers};
            if (keys.count(final_key) || taken.count(final_key)) {
                // Only the requested key is new here; the final one already belongs to a resource.
                // The answer adds neither bytes nor a page.
                taken.insert(job_key);  // an alias of a resource
                continue;
            }
            // The comparison avoids an unsigned wrap. With a budget of 1000 and 900 used, an
            // answer of 150 is left out, while a later one of 80 still fits.
            if (answer.size > (budget > bytes_after ? budget - bytes_after : 0)) continue;
            taken.insert(job_key);
            taken.insert(final_key);
            bytes_after += answer.size;
            if (!html_type(answer.content_type)) continue;
            ++pages_after;
            if (!store->rendered(job.url, job.headers)) places.push_back(i);
        }
        // A single page gains nothing from a joint run and is rendered by `record`.
        if (places.size() < 2) return;
        if (!renderer) {
            try {
                renderer = browser::start_renderer(fetcher);
            } catch (const Error& error) {
                if (cancel::is_cancelled(error)) throw;
                return;  // each page meets the failure when it is recorded
            }
        }
        std::vector<browser::RenderContext> contexts;
        // Each task keeps a pointer to its context, so the vector must not reallocate while it is
        // filled.
        contexts.reserve(places.size());
        std::vector<browser::RenderTask> tasks;
        // Counts the renderings that have not fallen quiet; the callbacks share it and the one
        // that brings it to zero starts the next batch. If one page does not report quiet, nothing
        // is started.
        auto loud = std::make_shared<std::size_t>(places.size());
        for (std::size_t place : places) {
            const Job& job = queue[place];
            Fetched& answer = *results[place].value;
            std::string body = answer.read_stored(*store, RequestKey{job.url, job.headers});
            // The body is decoded for this test before it is moved into `main`.
            const bool slow = browser::has_script(decode(body, answer.content_type));
            browser::MainAnswer main{answer.status, {{"content-type", answer.content_type}}, std::move(body)};
            for (const auto& header : answer.browser_headers) main.headers.push_back(header);
            auto& context =
                contexts.emplace_back(browser::RenderContext{fetcher, scope, *store, batch_context, options.parallel_downloads});
            // The whole batch is still at the queue's front at this point, so its full size is
            // passed as the jobs to step over.
            if (whole)
                context.on_quiet = [&fetch_ahead, loud, pages_after, bytes_after, batch = results.size()] {
                    if (--*loud == 0) fetch_ahead(pages_after, bytes_after, batch);
                };
            tasks.push_back(browser::RenderTask{&context, answer.url, std::move(main), slow});
        }
        std::vector<browser::RenderOutcome> outcomes = fetcher.block_on(browser::render_together(*renderer, std::move(tasks)));
        bool replace = false;
        std::optional<Error> stopped;
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
            // The slot in `ready` stays empty, which makes `record` render this page again.
            if (outcomes[k].error) {
                replace = true;
                try {
                    std::rethrow_exception(outcomes[k].error);
                } catch (const Error& error) {
                    // A cancellation is held back until the other outcomes are stored and the
                    // browser is released, then thrown.
                    if (cancel::is_cancelled(error) && !stopped) stopped = error;
                } catch (...) {
                }
                continue;
            }
            if (!outcomes[k].rendering->settled) replace = true;
            ready[places[k]] = Ready{std::move(*outcomes[k].rendering), contexts[k].budget_hit};
        }
        if (replace) renderer.reset();
        if (stopped) throw *stopped;
    };

    // Processes the next result of the batch; false finishes the crawl.
    auto process = [&](Outcome outcome) -> bool {
        cancel::check();
        // The job is removed and counted before any return, which keeps the queue's front in step
        // with the next result.
        Job job = std::move(queue.front());
        queue.pop_front();
        ++attempted;
        RequestKey job_key{job.url, job.headers};
        // An earlier result of the same batch may have recorded this request, for example as its
        // redirect target; this answer is then dropped.
        if (keys.count(job_key)) return true;
        const bool start_job = job.role == scope::Role::Start;
        if (outcome.error) {
            const auto* quota = outcome.error->find<download::DownloadQuotaExceeded>();
            // The counter is shared by parallel downloads, so one may fail for lack of quota that
            // is free again later. If 5 MiB were available then and 20 MiB remain now, the job is
            // fetched once more, alone; a second failure stands.
            if (quota && quota->available() < *remaining && !fetcher.overloaded())
                outcome = run_one(fetcher, fetcher.fetch_job(job, scope, store, batch_context));
        }
        if (outcome.error) {
            // A cancelled crawl can surface as a failed fetch; checking first keeps it from being
            // recorded as an ordinary issue.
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
            // Overload ends the crawl and not just this job, since further requests would add to
            // it.
            if (answer.status == 429 || answer.status == 503) {
                issue(report, job.url, overloaded_text());
                return false;
            }
            return true;
        }
        if (answer.skipped) {
            if (start_job) throw Error(*answer.skipped);
            // The page limit is a limit of the crawl and is reported as an issue; other reasons
            // are omissions. They are told apart by text.
            if (*answer.skipped == page_limit_reason())
                issue(report, job.url, std::move(*answer.skipped));
            else
                omit(report, job, std::move(*answer.skipped));
            return true;
        }
        RequestKey final_key{answer.url, job.headers};
        // The answer came from a URL already recorded: if /a is a resource and /b redirects to it,
        // /b becomes an alias of /a and no second copy is kept.
        if (auto it = keys.find(final_key); it != keys.end()) {
            report.resources[it->second].aliases.push_back(job.url.href());
            keys[job_key] = it->second;
            return true;
        }
        std::uint64_t bytes_left = budget > bytes_used ? budget - bytes_used : 0;
        // Only this answer is given up; the crawl goes on, because a smaller one may still fit.
        if (answer.size > bytes_left) {
            issue(report, job.url, budget_text());
            return true;
        }
        record(job, job_key, answer);
        return true;
    };

    // Each round either handles one result or, when none is left, forms and fetches the next
    // batch, so cancellation is checked between any two results.
    for (;;) {
        cancel::check();
        if (next < results.size()) {
            if (!process(std::move(results[next++]))) break;
            continue;
        }
        results.clear();
        ready.clear();
        next = 0;
        // The fetches started ahead end before the queue is pruned: they
        // use its jobs' copies, but their answers belong to its front.
        std::vector<Outcome> early;
        // Emptying `ahead` lets the coming batch start another flight.
        std::unique_ptr<Ahead> started = std::move(ahead);
        if (started) early = started->flight->wait();
        // Jobs recorded meanwhile under another request, such as a redirect's target, leave the
        // queue, so that its front lines up with the results.
        std::erase_if(queue, [&](const Job& job) { return keys.count(RequestKey{job.url, job.headers}) != 0; });
        if (queue.empty()) break;
        const bool pages_remain = pages < options.max_pages;
        // The start page is fetched alone, because its final URL settles the scope by which later
        // jobs are judged.
        const std::uint64_t size =
            queue.front().role == scope::Role::Start ? 1 : std::min<std::uint64_t>(batch_limit(pages, attempted), queue.size());
        // The answers fetched ahead serve the front of this batch when they
        // are its very jobs, fetched as it would fetch them.
        bool matched = started && started->pages_remain == pages_remain && started->jobs.size() <= size;
        // The early jobs must equal the queue's front in order, role, URL and headers. They may be
        // fewer than the batch; the rest are fetched below.
        for (std::size_t i = 0; matched && i < started->jobs.size(); ++i)
            matched = queue[i].role == started->jobs[i].role &&
                      RequestKey{queue[i].url, queue[i].headers} == RequestKey{started->jobs[i].url, started->jobs[i].headers};
        // Jobs whose early answers are dropped are still in the queue and are fetched with this
        // batch.
        if (!matched) early.clear();
        // An overload answered to one of them is this batch's to report, as
        // if it had been fetched now.
        bool overload_ahead = false;
        // In that case `process` reports the overload against the URL that met it, instead of the
        // loop stopping here with the queue's front.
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
        // Saved before a batch is fetched, when no result is pending and each unhandled job is in
        // the queue. It happens in the first round, right after the start page and then at the
        // given spacing: at 8000 attempts with a spacing of 1000, once `saved_at` is 7000 or less.
        if (store && (!saved || attempted == 1 || attempted - saved_at >= checkpoint_spacing(attempted))) {
            store->save_checkpoint_text(checkpoints.compact(report, queue, seen, attempted, false));
            saved = true;
            saved_at = attempted;
        }
        progress(attempted, attempted + queue.size());
        // Kept outside the loop body, since the renderings and a repeated fetch use it after the
        // batch has been fetched.
        batch_context = DownloadContext{budget, remaining, pages_remain};
        std::vector<boost::asio::awaitable<Fetched>> tasks;
        // The first `early.size()` jobs already have answers. Appending the new outcomes behind
        // them keeps `results` in queue order.
        for (std::size_t i = early.size(); i < size; ++i)
            tasks.push_back(fetcher.fetch_job(queue[i], scope, store, batch_context));
        results = std::move(early);
        for (Outcome& outcome : Flight(fetcher, std::move(tasks)).wait()) results.push_back(std::move(outcome));
        if (options.browser_render) render_batch();
    }

    if (report.resources.empty())
        throw Error(pair_text("Не удалось сохранить ни одного HTTP-ресурса", "Could not save any HTTP resources"));
    // Marked as finished even when a limit ended the loop with jobs left, so a later run with this
    // store returns the report instead of continuing, provided its bodies are still there.
    if (store) store->save_checkpoint_text(checkpoints.compact(report, queue, seen, attempted, true));
    // Jobs left in the queue no longer count, so the progress ends with both numbers equal.
    progress(attempted, attempted);
    return report;
}

}  // namespace wick_core::web
