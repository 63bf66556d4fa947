/*
 * Turns a URL into a Fetched, from the crawl store where possible and otherwise over HTTP.
 * fetch_async asks the store, then runs fetch_once, under the retry helper unless the role is
 * Runtime; each try is an Attempt whose run() walks the redirects. A hop keeps a fixed order:
 * admission, store lookup under the key's lock, request, pacing, sending, then a branch on the
 * status. Coroutines share the pacing lock, the robots cells, the key locks and the overload flag
 * without a mutex, so they must all run on the fetcher's io_context, which block_on drives.
 */
#include "wick_core/web/download/fetcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"
#include "wick_core/web/media.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/download/conditional.hpp"
#include "wick_core/web/persistence/previous.hpp"
#include "wick_core/web/download/robots.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace wick_core::web {

namespace {

using persistence::RequestKey;
using Clock = std::chrono::steady_clock;

// Bytes between two recorded resume points, 4 MiB. Each point costs a sync of the part file, while
// a wider interval means more to download again after a crash.
constexpr std::uint64_t kResumeInterval = 4194304;

Error text_error(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

Error incomplete() {
    return text_error("Сервер вернул неполный HTTP-ответ", "The server returned an incomplete HTTP response");
}

Error too_large() {
    return text_error("Ответ превышает лимит размера ресурса", "The response exceeds the resource size limit");
}

std::string reuse_text() {
    return std::string(i18n::text("Ресурс не изменился, использован предыдущий архив",
                                  "Unchanged resource reused from the previous archive"));
}

// The URL's text without its query and fragment, for transfer events.
std::string event_path(const url::Url& url) {
    std::string text = url.href();
    std::size_t cut = text.find_first_of("?#");
    if (cut != std::string::npos) text.resize(cut);
    return text;
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    // The error is dropped because the cancellation state, read next, says whether the sleep was
    // cut short. A duration of zero or less ends at once.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<std::optional<std::string>> next_piece(client::Answer& answer) {
    try {
        co_return co_await cancel::wait(answer.chunk());
    } catch (Error& error) {
        // A cancellation travels on unchanged so that callers can still recognise it; other errors
        // gain a line saying that the body was being read.
        if (cancel::is_cancelled(error)) throw;
        error.context(std::string(i18n::text("Ошибка чтения HTTP-ответа", "Could not read the HTTP response")));
        throw;
    }
}

// The same for the crawl store, where a body that ends before its declared
// length is the server's incomplete answer, worth another attempt.
asio::awaitable<std::optional<std::string>> next_stored_piece(client::Answer& answer) {
    try {
        co_return co_await next_piece(answer);
    } catch (const Error& error) {
        const auto* client = error.find<client::ClientError>();
        if (!client || client->code() != 18 /* CURLE_PARTIAL_FILE */) throw;
    }
    // Marks the failure for the retry helper. It is thrown here, after the handler, in place of
    // the ClientError that was caught.
    throw retry::transport(incomplete());
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// --- the lock ---------------------------------------------------------------------

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    // Waiting suspends the coroutine and leaves the thread free. The Guard receives a shared
    // pointer to the lock, so the lock must itself be owned by a shared_ptr.
    if (!locked_) {
        locked_ = true;
        co_return Guard(shared_from_this());
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // unlock() and a cancellation both end the timer wait, so the flag decides and not the timer's
    // error. If both happened, the lock already belongs to this waiter and the Guard must be
    // returned, or the lock would stay taken with nobody to release it.
    if (waiter->granted) co_return Guard(shared_from_this());
    // Cancelled while still queued: the waiter leaves the queue, so that unlock() does not hand
    // the lock to a coroutine that has gone.
    std::erase(waiters_, waiter);
    throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncLock::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The lock passes straight to the longest waiter and locked_ stays true. A coroutine calling
    // lock() before that waiter has resumed therefore queues behind it and cannot slip in.
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
}

// --- the fetcher ------------------------------------------------------------------

Fetcher::Fetcher(const HttpOptions& options, bool probe, const auth::HttpAuth& auth)
    : io_(1), client_(io_, std::string(kUserAgent)), auth_(auth), started_(Clock::now()),
      respect_robots_(options.respect_robots), probe_(probe) {}

void Fetcher::run_until(const bool& done) {
    // An io_context that ran out of work counts as stopped and would run nothing more until
    // restarted. The flag has to be set by work running on this same context.
    io_.restart();
    while (!done) io_.run_one();
}

void Fetcher::block_on(asio::awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
    // The lambda takes parameters and captures nothing, because the closure is gone after this
    // statement while parameters live on in the coroutine's frame. The references to error and
    // done hold because block_on does not return before done is set. A detached coroutine reports
    // its exception to nobody, so it is stored and rethrown by the caller.
    asio::co_spawn(
        io_,
        [](asio::awaitable<void> task, std::exception_ptr& error, bool& done) -> asio::awaitable<void> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        }(std::move(task), error, done),
        asio::detached);
    run_until(done);
    if (error) std::rethrow_exception(error);
}

std::uint64_t Fetcher::clock_seconds() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
}

std::chrono::milliseconds Fetcher::request_timeout(scope::Role role, bool store) const {
    // The shortest limit wins. With 10 s of the crawl clock left and no nearer deadline, a page
    // going to the store gets 10 s and a Runtime request 5 s; a request without a store or in a
    // preview gets 30 s at most.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kCrawlClock - (Clock::now() - started_));
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (role == scope::Role::Runtime) left = std::min(left, std::chrono::milliseconds(5000));
    if (!store || probe_) left = std::min(left, std::chrono::milliseconds(30000));
    if (deadline_) left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()));
    // A limit that has run out becomes 1 ms, so the request fails quickly and is not mistaken for
    // one without a time limit.
    return std::max(left, std::chrono::milliseconds(1));
}

std::shared_ptr<AsyncLock> Fetcher::key_lock(const url::Url& url, const browser::RequestHeaders& headers) {
    // Requests for the same URL with the same page headers get the same lock. The second one waits
    // and can then find the body that the first one stored.
    auto& slot = in_flight_[RequestKey{url, headers}];
    if (!slot) slot = std::make_shared<AsyncLock>();
    return slot;
}

asio::awaitable<void> Fetcher::pace() {
    // The guard is held through the sleep, so requests start one after another, and each sleeps
    // only for what is left of kSpacing since the last start.
    AsyncLock::Guard guard = co_await cancel::wait(pacing_->lock());
    if (last_start_) {
        auto since = Clock::now() - *last_start_;
        if (since <= kSpacing) co_await cancel::wait(sleep_for(kSpacing - since));
    }
    // Looked at after the wait, because another request may have met an overloaded server, or the
    // crawl clock may have run out, while this one was queued.
    if (overloaded_)
        throw text_error("Сервер перегружен; обход остановлен", "Stopped crawling because the server is overloaded");
    if (clock_seconds() >= static_cast<std::uint64_t>(kCrawlClock.count()))
        throw text_error("Достигнут лимит времени HTTP-обхода (10 минут)",
                         "The HTTP crawl reached its 10-minute time limit");
    last_start_ = Clock::now();
    if (start_observer_) start_observer_(*last_start_);
}

asio::awaitable<std::shared_ptr<const std::string>> Fetcher::robots_rules_async(const url::Url& url,
                                                                               const scope::Scope& scope) {
    std::string origin = url.origin();
    // The coroutine holds its own pointer to the cell, so it does not depend on a reference into
    // the map while it is suspended and other origins are added.
    std::shared_ptr<RobotsCell> cell;
    {
        auto& slot = robots_[origin];
        if (!slot) slot = std::make_shared<RobotsCell>();
        cell = slot;
    }
    if (cell->rules) co_return cell->rules;
    AsyncLock::Guard guard = co_await cancel::wait(cell->lock->lock());
    // Asked again under the lock: the coroutine that held it before may have fetched the rules. If
    // that one failed, the cell is still empty and this one tries in its turn.
    if (cell->rules) co_return cell->rules;
    url::Url robots_url = url::Url::parse_or_throw("/robots.txt", &url);
    // Runs without a store and without a byte budget. An over-long file is cut at kRobotsLimit
    // instead of being refused.
    Fetched answer = co_await fetch_async(robots_url, {}, scope::Role::Robots, scope,
                                          DownloadContext{kRobotsLimit, nullptr, true}, nullptr);
    std::string text;
    // The status decides the rules: 2xx gives the file's text, 401 and 403 forbid the whole
    // origin, 404 and 410 give empty rules, which allowed_async takes as permission. Any other
    // status throws and leaves the cell empty, so the next request for this origin asks again.
    if (success(answer.status)) {
        text = transfer::utf8_lossy(answer.body);
        // Everyone who reads the rules (the parser, the sitemap lines) sees
        // the first line without a byte-order mark in front of its key.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    }
    else if (answer.status == 401 || answer.status == 403)
        text = "User-agent: *\nDisallow: /";
    else if (answer.status == 404 || answer.status == 410)
        text.clear();
    else
        throw Error(i18n::format("robots.txt: HTTP {}; обход остановлен",
                                 "Stopped crawling because robots.txt returned HTTP {}", answer.status));
    cell->rules = std::make_shared<const std::string>(std::move(text));
    co_return cell->rules;
}

asio::awaitable<bool> Fetcher::allowed_async(const url::Url& url, const scope::Scope& scope) {
    if (!respect_robots_) co_return true;
    auto rules = co_await robots_rules_async(url, scope);
    co_return rules->empty() || robots::allowed(*rules, robots::kAgent, url);
}

asio::awaitable<Fetched> Fetcher::fetch_job(const Job& job, const scope::Scope& scope, persistence::Store* store,
                                            DownloadContext context) {
    // The job's URL and headers are passed on by reference to a coroutine that has not started
    // yet, so the job and the scope must live until the awaitable has finished.
    return fetch_async(job.url, job.headers, job.role, scope, std::move(context), store);
}

asio::awaitable<Fetched> Fetcher::fetch_async(const url::Url& url, const browser::RequestHeaders& headers,
                                              scope::Role role, const scope::Scope& scope, DownloadContext context,
                                              persistence::Store* store) {
    cancel::check();
    if (store) {
        if (auto record = store->complete(url, headers)) {
            // The stored body may have been reached through a redirect, so both the URL asked for
            // and the one it ended at must pass the scope of this call.
            auto reason = scope.blocked(url, role);
            if (!reason) reason = scope.blocked(record->url, role);
            if (reason) throw Error(*reason);
            co_return cached_response(*record, url, scope, role, context);
        }
    }
    // A Runtime request gets a single try, in keeping with its short time limit; for the other
    // roles the retry helper may call the lambda repeatedly.
    if (role == scope::Role::Runtime) co_return co_await fetch_once(url, headers, role, scope, context, store);
    co_return co_await retry::run_async<Fetched>("HTTP/HTTPS", [&]() -> asio::awaitable<Fetched> {
        cancel::check();
        // The context is copied for each try but points to the same byte counter. A try that fails
        // gives its reserved bytes back as its Attempt is destroyed, and the next one starts from
        // nothing.
        co_return co_await fetch_once(url, headers, role, scope, context, store);
    });
}

namespace {

download::Quota quota_of(const DownloadContext& context) {
    // A context without a counter gives a quota whose reserve() does nothing.
    return context.remaining ? download::Quota(*context.remaining) : download::Quota();
}

// A stale body of the store as the resource a conditional request
// revalidates.
Resource as_resource(const persistence::StoredBody& stale) {
    Resource resource;
    resource.final_url = stale.url.href();
    resource.status = stale.status;
    resource.content_type = stale.content_type;
    resource.bytes = stale.bytes;
    resource.sha256 = stale.sha256;
    resource.etag = stale.etag;
    resource.last_modified = stale.last_modified;
    resource.reused = stale.reused;
    resource.browser_headers = stale.browser_headers;
    return resource;
}

// The length and SHA-256 of the part file as it lies on disk.
std::pair<std::uint64_t, std::string> hash_part(const fs::path& part) {
    // Opened anew because the part file was written through a write-only descriptor. Hashing the
    // file, and not the pieces as they arrive, also covers the bytes a resumed download took over
    // from an earlier attempt.
    int reread = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (reread < 0) throw os_error(errno, part.string());
    std::pair<std::uint64_t, std::string> hashed;
    try {
        hashed = persistence::hash_reader(reread);
    } catch (...) {
        ::close(reread);
        // The descriptor has no owner that would close it, so it is closed on the failure path as
        // well as below.
        throw;
    }
    ::close(reread);
    return hashed;
}

}  // namespace

// One attempt at a request (`fetch_once`): its walk over redirects, each
// hop answered from the crawl store, by a resumed or conditional download,
// or by a new download into memory or into the store. It holds what the
// hops share: the URL asked for and the one reached, the transfer event,
// the download allowance reserved, and whether the next hop asks afresh.
class Fetcher::Attempt {
public:
    Attempt(Fetcher& fetcher, const url::Url& url, const browser::RequestHeaders& headers, scope::Role role,
            const scope::Scope& scope, DownloadContext context, persistence::Store* store);

    asio::awaitable<Fetched> run();

private:
    // What one hop holds until it ends: the lock of its request key in the
    // store, the request being built, and the partial body it resumes or
    // the earlier answer it revalidates.
    struct Hop {
        Hop(const url::Url& current, const browser::RequestHeaders& headers) : key{current, headers} {}
        // previous may point at this hop's own stale_resource, and a copied hop would keep
        // pointing into the old one.
        Hop(const Hop&) = delete;
        Hop& operator=(const Hop&) = delete;
        const RequestKey key;
        // Taken in stored_answer() and released when the hop is destroyed, so the key stays locked
        // through the whole download. It stays empty when there is no store.
        AsyncLock::Guard guard;
        http::Request built;
        std::optional<persistence::Partial> resume;
        // Null when nothing is revalidated, else the address of stale_resource or of an entry in
        // the previous archive's index. copy_previous() and reused_record() compare addresses to
        // tell the two apart.
        const Resource* previous = nullptr;
        // A body of an earlier job's crawl, asked for again like one of the
        // previous archive's.
        std::optional<persistence::StoredBody> stale;
        Resource stale_resource;
    };

    asio::awaitable<void> admit();
    asio::awaitable<std::optional<Fetched>> stored_answer(Hop& hop);
    client::Request build_request(Hop& hop);
    void resume_or_revalidate(Hop& hop);
    asio::awaitable<std::unique_ptr<client::Answer>> send(Hop& hop, client::Request& request);
    std::optional<Fetched> not_modified(const Hop& hop, const http::Response& head);
    bool copy_previous(const Hop& hop);
    persistence::StoredBody reused_record(const Hop& hop, const http::Response& head, std::string content_type) const;
    void follow_redirect(const http::Response& head);
    asio::awaitable<Fetched> take_response(const Hop& hop, client::Answer& answer);
    asio::awaitable<Fetched> read_into_memory(client::Answer& answer, std::string content_type, std::uint64_t cap);
    asio::awaitable<Fetched> read_into_store(const Hop& hop, client::Answer& answer, std::string content_type,
                                             std::uint64_t cap, std::optional<std::uint64_t> expected);
    storage::GuardedFile open_part(const fs::path& part, std::uint64_t offset);
    asio::awaitable<std::uint64_t> write_part(client::Answer& answer, storage::GuardedFile& file, std::uint64_t offset,
                                              std::uint64_t cap, std::optional<std::uint64_t> expected,
                                              std::optional<persistence::Partial>& progress);

    Fetcher& fetcher_;
    // Held by reference, like the headers and the scope: the caller's objects must outlive the
    // attempt, across each suspension.
    const url::Url& url_;
    const browser::RequestHeaders& headers_;
    const scope::Role role_;
    const scope::Scope& scope_;
    const DownloadContext context_;
    persistence::Store* const store_;
    transfer::Transfer transfer_;
    // Built from context_, so it must stay declared after it: members are initialised in the order
    // of declaration.
    download::Quota quota_;
    url::Url current_;
    // Hops begun so far, including those that ask for the same URL again after an unusable 304 or
    // range.
    unsigned passes_ = 0;
    // Once set it stays set for the rest of the attempt: later hops send neither a range nor
    // validators, so the server cannot give the same unusable answer to the same question.
    bool fresh_ = false;
    const RequestKey url_key_;
};

Fetcher::Attempt::Attempt(Fetcher& fetcher, const url::Url& url, const browser::RequestHeaders& headers,
                          scope::Role role, const scope::Scope& scope, DownloadContext context,
                          persistence::Store* store)
    : fetcher_(fetcher), url_(url), headers_(headers), role_(role), scope_(scope), context_(std::move(context)),
      store_(store),
      transfer_(transfer::Transfer::start(
          std::string(i18n::text("Загрузка HTTP/HTTPS", "Downloading over HTTP/HTTPS")), event_path(url),
          std::nullopt, 0, 0)),
      quota_(quota_of(context_)), current_(url), url_key_{url, headers} {}

asio::awaitable<Fetched> Fetcher::Attempt::run() {
    for (;;) {
        co_await admit();
        // The hop and its answer live for one pass. On a continue the answer is destroyed first,
        // ending its transfer, and then the hop, freeing the key's lock; without that, a second
        // pass over the same URL would wait for a lock it holds itself.
        Hop hop(current_, headers_);
        if (store_) {
            if (auto stored = co_await stored_answer(hop)) co_return std::move(*stored);
        }
        client::Request request = build_request(hop);
        std::unique_ptr<client::Answer> answer = co_await send(hop, request);
        const http::Response& head = answer->head();
        const std::uint16_t status = head.status;
        if (status == 304) {
            // No value means that the 304 could not be used and fresh_ is now set; the next pass
            // requests the same URL without validators.
            if (auto reused = not_modified(hop, head)) co_return std::move(*reused);
            continue;
        }
        // The partial body no longer fits what the server has, so it is dropped and the whole body
        // is asked for. A 200 in reply to a range request does not come here: it carries the whole
        // body, and take_response() writes it from offset 0.
        if (hop.resume && ((status == 206 && !download::range_matches(head, *hop.resume, hop.resume->committed)) ||
                           status == 412 || status == 416)) {
            store_->discard_partial(current_, headers_);
            fresh_ = true;
            continue;
        }
        if (status >= 300 && status <= 399) {
            follow_redirect(head);
            continue;
        }
        co_return co_await take_response(hop, *answer);
    }
}

// Counts the hop and checks where it goes: nine hops at most, the URL
// rules, the scope and robots.txt; robots.txt itself is only redirected
// where the scope lets it go.
asio::awaitable<void> Fetcher::Attempt::admit() {
    // The first request counts as a hop, which leaves eight for redirects and repeated requests;
    // the tenth pass throws.
    if (passes_ == 9) throw text_error("Слишком много HTTP-редиректов", "Too many HTTP redirects");
    ++passes_;
    current_ = validate_url(current_.href());
    // Checking robots.txt against its own rules would wait for the cell lock that
    // robots_rules_async holds while this very fetch runs, so that role takes the other branch.
    if (role_ != scope::Role::Robots) {
        if (auto reason = scope_.blocked(current_, role_)) throw Error(*reason);
        if (!co_await fetcher_.allowed_async(current_, scope_))
            throw text_error("Запрещено robots.txt", "Blocked by robots.txt");
    } else if (!scope_.allows_robots_redirect(url_, current_)) {
        throw text_error("Переход за пределы сайта заблокирован", "Blocked a link outside the site");
    }
}

// The store's completed body of the hop's URL, looked up under the lock of
// its request key, which the hop holds to its end; or that of the URL asked
// for, when it ended here, adopted as this one's.
asio::awaitable<std::optional<Fetched>> Fetcher::Attempt::stored_answer(Hop& hop) {
    // The lock comes before the lookup: a request that waited here then sees the body which the
    // earlier holder finished.
    hop.guard = co_await cancel::wait(fetcher_.key_lock(current_, headers_)->lock());
    auto record = store_->complete(current_, headers_);
    // A record that ended at another URL does not answer this hop.
    if (!(record && record->url.href() == current_.href())) {
        record.reset();
        if (!(current_ == url_)) {
            auto earlier = store_->complete(url_, headers_);
            // Past a redirect, the body may already be stored under the URL first asked for. It is
            // adopted under this hop's key, so that later lookups of this URL find it directly.
            if (earlier && earlier->url.href() == current_.href()) {
                store_->adopt_complete(url_key_, hop.key, *earlier);
                record = std::move(earlier);
            }
        }
    }
    if (!record) co_return std::nullopt;
    Fetched answer = cached_response(*record, url_, scope_, role_, context_);
    transfer_.skip(answer.skipped ? *answer.skipped : reuse_text());
    co_return std::move(answer);
}

// The hop's request: the page-request headers and the site's credentials;
// a crawl asks for bodies as they are stored, and resumes or revalidates
// what it can unless this hop asks afresh.
client::Request Fetcher::Attempt::build_request(Hop& hop) {
    if (headers_.accept) hop.built.headers.push_back({"Accept", SecretString(*headers_.accept), false});
    if (headers_.accept_language)
        hop.built.headers.push_back({"Accept-Language", SecretString(*headers_.accept_language), false});
    // Applied again on each hop with that hop's URL, so a redirect target gets what the settings
    // hold for it and not simply the headers of the hop before.
    hop.built = fetcher_.auth_.apply(std::move(hop.built), current_);
    client::Request request;
    request.url = current_.href();
    if (store_) {
        // Resuming counts bytes and checks them against the declared length, which works only if
        // the body arrives as it is stored on the server.
        request.accept_encoding = "identity";
        if (!fresh_) resume_or_revalidate(hop);
    }
    return request;
}

// Asks for the rest of the store's partial body of the hop's URL (or of the
// URL asked for, adopted), else revalidates a stale body of an earlier
// job's crawl or the previous archive's copy, each only while it fits the
// limit.
void Fetcher::Attempt::resume_or_revalidate(Hop& hop) {
    auto found = store_->partial(current_, headers_);
    // The recorded length is that of the complete body. One above the limit is not resumed, as it
    // would be refused as too large once finished.
    if (found && found->first.url == current_.href() && found->first.length <= context_.limit) {
        hop.resume = std::move(found->first);
    } else if (!(current_ == url_)) {
        auto earlier = store_->partial(url_, headers_);
        if (earlier && earlier->first.url == current_.href() && earlier->first.length <= context_.limit) {
            store_->adopt_partial(url_key_, hop.key, earlier->first);
            hop.resume = std::move(earlier->first);
        }
    }
    if (hop.resume) {
        // With 4194304 bytes recorded the range is "bytes=4194304-". If-Range makes the server
        // send the whole body with a 200 when its tag has changed, so that bytes of two versions
        // are not joined.
        hop.built.headers.push_back({"Range", SecretString(fmt::format("bytes={}-", hop.resume->committed)), false});
        hop.built.headers.push_back({"If-Range", SecretString(hop.resume->etag), false});
    } else if ((hop.stale = store_->stale(current_, headers_)) && hop.stale->url.href() == current_.href() &&
               hop.stale->bytes <= response_limit(context_.limit, hop.stale->content_type)) {
        hop.stale_resource = as_resource(*hop.stale);
        hop.previous = &hop.stale_resource;
        hop.built = download::conditional(std::move(hop.built), *hop.previous);
    } else if (const persistence::Previous* index = store_->previous()) {
        // Looked up under the key of this hop and then under that of the URL first asked for,
        // since the earlier crawl may have filed the body under either. The entry counts only if
        // it ended at this very URL.
        auto it = index->reusable.find(hop.key);
        if (it == index->reusable.end()) it = index->reusable.find(url_key_);
        if (it != index->reusable.end() && it->second.final_url == current_.href() &&
            it->second.bytes <= response_limit(context_.limit, it->second.content_type)) {
            hop.previous = &it->second;
            hop.built = download::conditional(std::move(hop.built), *hop.previous);
        }
    }
}

// Sends the hop's request once the fetcher's gate lets it start; an
// overload answer marks the fetcher overloaded.
asio::awaitable<std::unique_ptr<client::Answer>> Fetcher::Attempt::send(Hop& hop, client::Request& request) {
    co_await fetcher_.pace();
    // Set after pace(), whose wait uses up crawl time; computed earlier, the limit could outlast
    // the crawl clock.
    request.timeout = fetcher_.request_timeout(role_, store_ != nullptr);
    request.headers = std::move(hop.built.headers);
    std::unique_ptr<client::Answer> answer;
    try {
        answer = co_await cancel::wait(fetcher_.client_.send(request));
    } catch (Error& error) {
        if (cancel::is_cancelled(error)) throw;
        error.context(std::string(i18n::text("Ошибка HTTP-запроса", "HTTP request failed")));
        throw;
    }
    const std::uint16_t status = answer->head().status;
    // The flag is not cleared here, and pace() throws for later requests. This answer itself is
    // still handed on and ends like any other with its status.
    if (status == 429 || status == 503) fetcher_.overloaded_ = true;
    co_return answer;
}

// A 304 to the hop's conditional request: the earlier answer's body becomes
// the URL's completed body in the store, unless the response filter skips
// it. None when the answer may not be kept or the body could not be
// copied: the next hop asks afresh.
std::optional<Fetched> Fetcher::Attempt::not_modified(const Hop& hop, const http::Response& head) {
    // A 304 refers to validators that were sent. If this hop sent none, there is no earlier body
    // it could stand for.
    if (!store_ || !hop.previous) throw incomplete();
    if (download::uncacheable(head.headers)) {
        fresh_ = true;
        return std::nullopt;
    }
    std::string content_type =
        download::header_string(head.headers, "content-type").value_or(hop.previous->content_type);
    // The filter runs again because the 304 may bring another content type, and the scope or the
    // pages left may differ from those of the earlier crawl.
    auto reason = filter_response(content_type, scope_, role_, url_, current_, context_.pages_remain);
    if (reason) {
        transfer_.skip(*reason);
        Fetched skipped;
        skipped.url = current_;
        skipped.status = hop.previous->status;
        skipped.content_type = std::move(content_type);
        skipped.skipped = std::move(reason);
        return skipped;
    }
    if (hop.previous->bytes > response_limit(context_.limit, content_type)) throw too_large();
    // A reused body counts against the budget like a downloaded one. The reservation comes before
    // the store is changed, since it can throw.
    quota_.reserve(hop.previous->bytes);
    store_->discard_partial(current_, headers_);
    if (!copy_previous(hop)) {
        store_->discard_partial(current_, headers_);
        // Gives the reserved bytes back to the counter; the pass that downloads the body afresh
        // makes its own reservation.
        quota_ = quota_of(context_);
        fresh_ = true;
        return std::nullopt;
    }
    persistence::StoredBody record = reused_record(hop, head, std::move(content_type));
    store_->finish(current_, headers_, record);
    transfer_.skip(reuse_text());
    // Committed only after finish() has succeeded. Had that thrown, the quota's destructor would
    // have returned the bytes.
    std::move(quota_).commit();
    return record.fetched();
}

// Copies the revalidated body to the hop's part file: the stale body of the
// store, or the previous archive's member; false when that failed.
bool Fetcher::Attempt::copy_previous(const Hop& hop) {
    try {
        // The hop's own stale body lies in the store and can be linked or copied from its file; a
        // body of the previous archive has to be read out of that archive.
        if (hop.previous == &hop.stale_resource)
            persistence::link_or_copy(store_->path(current_, headers_, "body"), store_->path(current_, headers_, "part"));
        else
            store_->previous()->read_body(*hop.previous, store_->path(current_, headers_, "part"));
        return true;
    } catch (const Error&) {
        // Asks about a cancellation first, so that one arriving during the copy is not taken for a
        // failed copy and answered with a new download.
        cancel::check();
    }
    return false;
}

// The record of a revalidated body: the earlier answer's, with the
// validators and the kept headers the 304 brings.
persistence::StoredBody Fetcher::Attempt::reused_record(const Hop& hop, const http::Response& head,
                                                        std::string content_type) const {
    const Resource& previous = *hop.previous;
    persistence::StoredBody record;
    record.url = current_;
    record.status = previous.status;
    record.content_type = std::move(content_type);
    record.bytes = previous.bytes;
    record.sha256 = previous.sha256;
    // A validator sent with the 304 replaces the earlier one; one that is missing or malformed
    // leaves the earlier one in place, so the next crawl can still revalidate.
    auto tag = download::etag(head.headers);
    record.etag = tag ? tag : previous.etag;
    auto modified = download::header_string(head.headers, "last-modified");
    record.last_modified = modified ? modified : previous.last_modified;
    // A stale body keeps its own mark, which says whether it had been downloaded or reused at that
    // time. A body out of the previous archive is marked as reused.
    record.reused = hop.previous == &hop.stale_resource ? previous.reused : true;
    record.browser_headers = previous.browser_headers;
    update_browser_headers(record.browser_headers, head.headers);
    return record;
}

void Fetcher::Attempt::follow_redirect(const http::Response& head) {
    const std::string* location = head.headers.first("location");
    if (!location) throw text_error("Редирект без Location", "Redirect is missing its Location header");
    if (!http::visible_ascii(*location)) throw Error("failed to convert header to a str");
    // A relative target is resolved against the hop that sent it and not against the URL first
    // asked for.
    url::Url next = url::Url::parse_or_throw(*location, &current_);
    next = validate_url(next.href());
    // Compares neighbouring hops, so a walk that moved up from HTTP to HTTPS cannot drop back.
    // Scope and robots rules for the new URL are left to admit() on the next pass.
    if (current_.scheme() == "https" && next.scheme() == "http")
        throw text_error("Переход с HTTPS на HTTP запрещён", "Blocked a redirect from HTTPS to HTTP");
    current_ = std::move(next);
}

// The answer that ends the walk: skipped when it is no success, when the
// response filter refuses it, or when a preview needs its headers only;
// else its body read within the limits.
asio::awaitable<Fetched> Fetcher::Attempt::take_response(const Hop& hop, client::Answer& answer) {
    const http::Response& head = answer.head();
    const std::uint16_t status = head.status;
    // Without a range in the request there is no known offset at which a partial body could be
    // placed. This also guarantees that hop.resume is set wherever a 206 is handled below.
    if (status == 206 && !hop.resume) throw incomplete();
    std::string content_type = download::header_string(head.headers, "content-type")
                                   .value_or(status == 206 ? hop.resume->content_type : "application/octet-stream");
    auto reason = filter_response(content_type, scope_, role_, url_, current_, context_.pages_remain);
    const std::uint64_t cap = response_limit(context_.limit, content_type);
    // The length the finished body must have. For a 206 that is the whole length and not the rest:
    // with 400 of 1000 bytes held, the answer declares 600 but 1000 is expected, because
    // write_part() counts from the start of the file. A decoded body gets none, as its
    // Content-Length counts the coded bytes.
    std::optional<std::uint64_t> expected;
    if (status == 206)
        expected = hop.resume->length;
    else if (!answer.decoded())
        expected = head.content_length;
    const bool robots = role_ == scope::Role::Robots;
    // Refuses a body by its declared length before any of it is read. robots.txt is let through
    // because it is cut at the limit.
    if (success(status) && !reason && expected && *expected > cap && !robots) throw too_large();
    // In a preview these roles need a body only if it is HTML or CSS. For the rest, returning
    // without reading lets the Answer be destroyed, which ends the transfer.
    const bool header_only = fetcher_.probe_ &&
                             (role_ == scope::Role::Start || role_ == scope::Role::Seed ||
                              role_ == scope::Role::Page || role_ == scope::Role::Asset) &&
                             !html_type(content_type) && !css_type(content_type);
    if (!success(status) || reason || header_only) {
        if (!success(status))
            transfer_.skip(fmt::format("HTTP {}", status));
        else
            transfer_.skip(reason ? *reason
                                  : std::string(i18n::text("В предварительном просмотре проверены заголовки",
                                                           "Headers checked in preview")));
        Fetched skipped;
        skipped.url = current_;
        skipped.status = status;
        skipped.content_type = std::move(content_type);
        skipped.size = expected.value_or(0);
        skipped.skipped = std::move(reason);
        co_return skipped;
    }
    // The declared length is reserved at once, so a body the budget cannot hold fails before it is
    // downloaded. With no declared length this reserves nothing and the readers reserve piece by
    // piece.
    quota_.reserve(robots && expected ? std::min(*expected, cap) : expected.value_or(0));
    if (!store_) co_return co_await read_into_memory(answer, std::move(content_type), cap);
    co_return co_await read_into_store(hop, answer, std::move(content_type), cap, expected);
}

// The body into memory, without a store, up to the limit.
asio::awaitable<Fetched> Fetcher::Attempt::read_into_memory(client::Answer& answer, std::string content_type,
                                                           std::uint64_t cap) {
    const bool robots = role_ == scope::Role::Robots;
    Fetched fetched;
    while (auto piece = co_await next_piece(answer)) {
        std::uint64_t length = fetched.body.size() + piece->size();
        // With a limit of 100, 90 bytes held and a piece of 20, robots.txt takes 10 more and drops
        // the other 10; for other roles the same piece throws.
        if (length > cap) {
            if (!robots) throw too_large();
            // robots.txt is read up to its limit and the rest dropped.
            quota_.reserve(cap);
            fetched.body.append(*piece, 0, cap - fetched.body.size());
            transfer_.advance(fetched.body.size());
            break;
        }
        quota_.reserve(length);
        fetched.body += *piece;
        transfer_.advance(length);
    }
    transfer_.complete();
    std::move(quota_).commit();
    fetched.url = current_;
    fetched.status = answer.head().status;
    fetched.content_type = std::move(content_type);
    fetched.size = fetched.body.size();
    fetched.browser_headers = browser_headers(answer.head().headers);
    co_return fetched;
}

// The body into the crawl store: written to the part file after the
// partial body the hop resumes, then read again for its digest and kept as
// the URL's completed body.
asio::awaitable<Fetched> Fetcher::Attempt::read_into_store(const Hop& hop, client::Answer& answer,
                                                          std::string content_type, std::uint64_t cap,
                                                          std::optional<std::uint64_t> expected) {
    const http::Response& head = answer.head();
    const std::uint16_t status = head.status;
    const bool uncacheable = download::uncacheable(head.headers);
    persistence::StoredBody record;
    record.url = current_;
    // The part file ends up holding the complete body, so a resumed download is recorded like one
    // made in a single request.
    record.status = status == 206 ? 200 : status;
    record.content_type = content_type;
    // Under "Vary: *" the record keeps no validators. Without a tag it also records no progress
    // below, so such a body is neither revalidated nor resumed later.
    if (!uncacheable) {
        record.etag = download::etag(head.headers);
        record.last_modified = download::header_string(head.headers, "last-modified");
    }
    record.browser_headers = browser_headers(head.headers);
    const std::uint64_t offset = status == 206 ? hop.resume->committed : 0;
    std::optional<persistence::Partial> progress;
    // Resuming needs a strong tag to prove the same version, a known length to check the range
    // against, and bytes that arrive uncoded so that file offsets match the server's.
    if (download::strong_tag(record.etag) && expected && !answer.decoded())
        progress = persistence::Partial{current_.href(), *record.etag, *expected, offset, content_type};
    const fs::path part = store_->path(current_, headers_, "part");
    storage::GuardedFile file = open_part(part, offset);
    const std::uint64_t written = co_await write_part(answer, file, offset, cap, expected, progress);
    // The body's flush is the store's, with the rest of its batch.
    { storage::GuardedFile closing = std::move(file); }
    std::pair<std::uint64_t, std::string> hashed = hash_part(part);
    // The count kept while writing must agree with what the disk gives back; otherwise the file
    // was altered in between and its digest would describe something else.
    if (hashed.first != written) throw Error("HTTP body changed on disk");
    record.bytes = hashed.first;
    record.sha256 = std::move(hashed.second);
    store_->finish(current_, headers_, record);
    transfer_.complete();
    std::move(quota_).commit();
    co_return record.fetched();
}

// The part file to write from `offset`: the partial body cut back to its
// flushed bytes, or a new file in place of any earlier part.
storage::GuardedFile Fetcher::Attempt::open_part(const fs::path& part, std::uint64_t offset) {
    int fd = -1;
    if (offset > 0) {
        // Opened without O_CREAT, so a part file that has vanished is an error and not a new file
        // with its beginning missing.
        fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw os_error(errno, part.string());
        struct stat info {};
        // ftruncate would lengthen a shorter file with zero bytes, and these would pass for
        // downloaded content.
        if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < offset) {
            ::close(fd);
            throw Error("HTTP partial file changed");
        }
        // Bytes after the recorded point are cut off so that the answer joins exactly there: a
        // file of 5000000 bytes with 4194304 recorded loses its last 805696. The seek moves
        // writing to the new end.
        if (::ftruncate(fd, static_cast<off_t>(offset)) != 0 || ::lseek(fd, 0, SEEK_END) < 0) {
            // Kept before close(), which may overwrite errno.
            int code = errno;
            ::close(fd);
            throw os_error(code, part.string());
        }
    } else {
        store_->discard_partial(current_, headers_);
        // O_EXCL makes the open fail if anything still lies at this path after the discard, so no
        // existing file is written over. Only the owner may read or write the new file.
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw os_error(errno, part.string());
    }
    if (!part.has_parent_path()) {
        ::close(fd);
        // Until the GuardedFile takes the descriptor nothing else would close it, hence the close
        // before this throw.
        throw Error("Missing body directory");
    }
    return storage::GuardedFile(fd, part.parent_path());
}

// Writes the rest of the body, within the limit and the declared length,
// and answers the bytes the file then holds. A strong tag lets the progress
// be recorded as it goes and when a failure ends it, so that a later
// attempt resumes there.
asio::awaitable<std::uint64_t> Fetcher::Attempt::write_part(client::Answer& answer, storage::GuardedFile& file,
                                                            std::uint64_t offset, std::uint64_t cap,
                                                            std::optional<std::uint64_t> expected,
                                                            std::optional<persistence::Partial>& progress) {
    transfer_.advance(offset);
    std::uint64_t written = offset;
    try {
        while (auto piece = co_await next_stored_piece(answer)) {
            std::uint64_t next = written + piece->size();
            // The first test catches a sum that wrapped around. The others stop the piece before
            // it reaches the file, so the part file does not grow past the limit or the declared
            // length.
            if (next < written || next > cap || (expected && next > *expected)) throw too_large();
            quota_.reserve(next);
            file.write_all(*piece);
            written = next;
            // For a body of 10 MiB arriving in 16 KiB pieces, progress is recorded at 4 MiB and 8
            // MiB. The end is not recorded, since a finished body is kept by finish() and not as a
            // partial one.
            if (progress && written - progress->committed >= kResumeInterval && written < progress->length) {
                // The sync must come before the record: a record that named bytes not yet on disk
                // would make a later attempt resume after a gap.
                file.sync_all();
                progress->committed = written;
                store_->record_partial(current_, headers_, progress);
            }
            transfer_.advance(written);
        }
        // The stream ended without an error but short of the declared length; marked for retry
        // like a connection that broke off.
        if (expected && written != *expected) throw retry::transport(incomplete());
    } catch (const Error&) {
        Error failure = current_error();
        file.sync_all();
        // The interval does not matter here: whatever was written since the last recorded point is
        // kept for a later attempt. Nothing is recorded if no new bytes came in or if the body had
        // reached its full length.
        if (progress && progress->committed < written && written < progress->length) {
            progress->committed = written;
            store_->record_partial(current_, headers_, progress);
        }
        throw failure;
    } catch (const boost::system::system_error&) {
        // A coroutine cancelled through Asio arrives here with operation_aborted. The file is
        // synced, but no new progress is recorded, so a later attempt resumes from the last
        // recorded point.
        file.sync_all();
        throw;
    }
    co_return written;
}

asio::awaitable<Fetched> Fetcher::fetch_once(const url::Url& url, const browser::RequestHeaders& headers,
                                             scope::Role role, const scope::Scope& scope, DownloadContext context,
                                             persistence::Store* store) {
    // Checked at the start of each try, so retries end once the deadline has passed. The seconds
    // in the message run from the fetcher's creation to the deadline.
    if (deadline_ && Clock::now() >= *deadline_)
        throw Error(i18n::format("Сервер не ответил за {} с", "The server did not answer within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(*deadline_ - started_).count()));
    // The attempt lives in this coroutine's frame until run() has finished, so its destructor
    // gives back any uncommitted bytes on success, failure and cancellation alike.
    Attempt attempt(*this, url, headers, role, scope, std::move(context), store);
    co_return co_await attempt.run();
}

void check_connection(std::string_view start_url, const HttpOptions& options, const auth::HttpAuth& auth,
                      std::chrono::milliseconds limit) {
    options.validate();
    url::Url start = validate_url(start_url);
    scope::Scope scope(start, options);
    Fetcher fetcher(options, true, auth);
    fetcher.limit_to(limit);
    // A preview fetch of the start URL without a store or a byte budget; redirects, scope and
    // robots rules apply as they do in a crawl. block_on rethrows whatever failed, so returning
    // normally means that the connection works.
    Fetched answer = fetcher.block_on(fetcher.fetch_async(
        start, {}, scope::Role::Start, scope, DownloadContext{options.max_megabytes * 1048576, nullptr, true}, nullptr));
    // The status is tested first because an error page can also carry a skip reason, which would
    // hide the status. A start URL of which only the headers were checked has no such reason and
    // passes.
    if (!success(answer.status)) throw Error(fmt::format("HTTP: {}", answer.status));
    if (answer.skipped) throw Error(*answer.skipped);
}

}  // namespace wick_core::web
