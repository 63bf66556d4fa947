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
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<std::optional<std::string>> next_piece(client::Answer& answer) {
    try {
        co_return co_await cancel::wait(answer.chunk());
    } catch (Error& error) {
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
    throw retry::transport(incomplete());
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// --- the lock ---------------------------------------------------------------------

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(shared_from_this());
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (waiter->granted) co_return Guard(shared_from_this());
    std::erase(waiters_, waiter);
    throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncLock::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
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
    io_.restart();
    while (!done) io_.run_one();
}

void Fetcher::block_on(asio::awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kCrawlClock - (Clock::now() - started_));
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (role == scope::Role::Runtime) left = std::min(left, std::chrono::milliseconds(5000));
    if (!store || probe_) left = std::min(left, std::chrono::milliseconds(30000));
    if (deadline_) left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()));
    return std::max(left, std::chrono::milliseconds(1));
}

std::shared_ptr<AsyncLock> Fetcher::key_lock(const url::Url& url, const browser::RequestHeaders& headers) {
    auto& slot = in_flight_[RequestKey{url, headers}];
    if (!slot) slot = std::make_shared<AsyncLock>();
    return slot;
}

asio::awaitable<void> Fetcher::pace() {
    AsyncLock::Guard guard = co_await cancel::wait(pacing_->lock());
    if (last_start_) {
        auto since = Clock::now() - *last_start_;
        if (since <= kSpacing) co_await cancel::wait(sleep_for(kSpacing - since));
    }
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
    std::shared_ptr<RobotsCell> cell;
    {
        auto& slot = robots_[origin];
        if (!slot) slot = std::make_shared<RobotsCell>();
        cell = slot;
    }
    if (cell->rules) co_return cell->rules;
    AsyncLock::Guard guard = co_await cancel::wait(cell->lock->lock());
    if (cell->rules) co_return cell->rules;
    url::Url robots_url = url::Url::parse_or_throw("/robots.txt", &url);
    Fetched answer = co_await fetch_async(robots_url, {}, scope::Role::Robots, scope,
                                          DownloadContext{kRobotsLimit, nullptr, true}, nullptr);
    std::string text;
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
    return fetch_async(job.url, job.headers, job.role, scope, std::move(context), store);
}

asio::awaitable<Fetched> Fetcher::fetch_async(const url::Url& url, const browser::RequestHeaders& headers,
                                              scope::Role role, const scope::Scope& scope, DownloadContext context,
                                              persistence::Store* store) {
    cancel::check();
    if (store) {
        if (auto record = store->complete(url, headers)) {
            auto reason = scope.blocked(url, role);
            if (!reason) reason = scope.blocked(record->url, role);
            if (reason) throw Error(*reason);
            co_return cached_response(*record, url, scope, role, context);
        }
    }
    if (role == scope::Role::Runtime) co_return co_await fetch_once(url, headers, role, scope, context, store);
    co_return co_await retry::run_async<Fetched>("HTTP/HTTPS", [&]() -> asio::awaitable<Fetched> {
        cancel::check();
        co_return co_await fetch_once(url, headers, role, scope, context, store);
    });
}

asio::awaitable<Fetched> Fetcher::fetch_once(const url::Url& url, const browser::RequestHeaders& headers,
                                             scope::Role role, const scope::Scope& scope, DownloadContext context,
                                             persistence::Store* store) {
    if (deadline_ && Clock::now() >= *deadline_)
        throw Error(i18n::format("Сервер не ответил за {} с", "The server did not answer within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(*deadline_ - started_).count()));
    auto transfer = transfer::Transfer::start(
        std::string(i18n::text("Загрузка HTTP/HTTPS", "Downloading over HTTP/HTTPS")), event_path(url), std::nullopt, 0,
        0);
    download::Quota quota = context.remaining ? download::Quota(*context.remaining) : download::Quota();
    url::Url current = url;
    unsigned passes = 0;
    bool fresh = false;
    const RequestKey url_key{url, headers};

    for (;;) {
        if (passes == 9) throw text_error("Слишком много HTTP-редиректов", "Too many HTTP redirects");
        ++passes;
        current = validate_url(current.href());
        if (role != scope::Role::Robots) {
            if (auto reason = scope.blocked(current, role)) throw Error(*reason);
            if (!co_await allowed_async(current, scope)) throw text_error("Запрещено robots.txt", "Blocked by robots.txt");
        } else if (!scope.allows_robots_redirect(url, current)) {
            throw text_error("Переход за пределы сайта заблокирован", "Blocked a link outside the site");
        }
        const RequestKey current_key{current, headers};

        AsyncLock::Guard guard;
        if (store) {
            guard = co_await cancel::wait(key_lock(current, headers)->lock());
            auto record = store->complete(current, headers);
            if (!(record && record->url.href() == current.href())) {
                record.reset();
                if (!(current == url)) {
                    auto earlier = store->complete(url, headers);
                    if (earlier && earlier->url.href() == current.href()) {
                        store->adopt_complete(url_key, current_key, *earlier);
                        record = std::move(earlier);
                    }
                }
            }
            if (record) {
                Fetched answer = cached_response(*record, url, scope, role, context);
                transfer.skip(answer.skipped ? *answer.skipped : reuse_text());
                co_return answer;
            }
        }

        http::Request built;
        if (headers.accept) built.headers.push_back({"Accept", SecretString(*headers.accept), false});
        if (headers.accept_language)
            built.headers.push_back({"Accept-Language", SecretString(*headers.accept_language), false});
        built = auth_.apply(std::move(built), current);

        std::optional<persistence::Partial> resume;
        const Resource* previous = nullptr;
        // A body of an earlier job's crawl, asked for again like one of the
        // previous archive's.
        std::optional<persistence::StoredBody> stale;
        Resource stale_resource;
        client::Request request;
        request.url = current.href();
        if (store) {
            request.accept_encoding = "identity";
            if (!fresh) {
                auto found = store->partial(current, headers);
                if (found && found->first.url == current.href() && found->first.length <= context.limit) {
                    resume = std::move(found->first);
                } else if (!(current == url)) {
                    auto earlier = store->partial(url, headers);
                    if (earlier && earlier->first.url == current.href() && earlier->first.length <= context.limit) {
                        store->adopt_partial(url_key, current_key, earlier->first);
                        resume = std::move(earlier->first);
                    }
                }
                if (resume) {
                    built.headers.push_back({"Range", SecretString(fmt::format("bytes={}-", resume->committed)), false});
                    built.headers.push_back({"If-Range", SecretString(resume->etag), false});
                } else if ((stale = store->stale(current, headers)) && stale->url.href() == current.href() &&
                           stale->bytes <= response_limit(context.limit, stale->content_type)) {
                    stale_resource.final_url = stale->url.href();
                    stale_resource.status = stale->status;
                    stale_resource.content_type = stale->content_type;
                    stale_resource.bytes = stale->bytes;
                    stale_resource.sha256 = stale->sha256;
                    stale_resource.etag = stale->etag;
                    stale_resource.last_modified = stale->last_modified;
                    stale_resource.reused = stale->reused;
                    stale_resource.browser_headers = stale->browser_headers;
                    previous = &stale_resource;
                    built = download::conditional(std::move(built), *previous);
                } else if (const persistence::Previous* index = store->previous()) {
                    auto it = index->reusable.find(current_key);
                    if (it == index->reusable.end()) it = index->reusable.find(url_key);
                    if (it != index->reusable.end() && it->second.final_url == current.href() &&
                        it->second.bytes <= response_limit(context.limit, it->second.content_type)) {
                        previous = &it->second;
                        built = download::conditional(std::move(built), *previous);
                    }
                }
            }
        }

        co_await pace();
        request.timeout = request_timeout(role, store != nullptr);
        request.headers = std::move(built.headers);
        std::unique_ptr<client::Answer> answer;
        try {
            answer = co_await cancel::wait(client_.send(request));
        } catch (Error& error) {
            if (cancel::is_cancelled(error)) throw;
            error.context(std::string(i18n::text("Ошибка HTTP-запроса", "HTTP request failed")));
            throw;
        }
        const http::Response& head = answer->head();
        const std::uint16_t status = head.status;
        if (status == 429 || status == 503) overloaded_ = true;

        if (status == 304) {
            if (!store || !previous) throw incomplete();
            if (download::uncacheable(head.headers)) {
                fresh = true;
                continue;
            }
            std::string content_type =
                download::header_string(head.headers, "content-type").value_or(previous->content_type);
            auto reason = filter_response(content_type, scope, role, url, current, context.pages_remain);
            if (reason) {
                transfer.skip(*reason);
                Fetched skipped;
                skipped.url = current;
                skipped.status = previous->status;
                skipped.content_type = std::move(content_type);
                skipped.skipped = std::move(reason);
                co_return skipped;
            }
            if (previous->bytes > response_limit(context.limit, content_type)) throw too_large();
            quota.reserve(previous->bytes);
            store->discard_partial(current, headers);
            bool copied = false;
            try {
                if (previous == &stale_resource)
                    persistence::link_or_copy(store->path(current, headers, "body"),
                                              store->path(current, headers, "part"));
                else
                    store->previous()->read_body(*previous, store->path(current, headers, "part"));
                copied = true;
            } catch (const Error&) {
                cancel::check();
            }
            if (!copied) {
                store->discard_partial(current, headers);
                quota = context.remaining ? download::Quota(*context.remaining) : download::Quota();
                fresh = true;
                continue;
            }
            persistence::StoredBody record;
            record.url = current;
            record.status = previous->status;
            record.content_type = std::move(content_type);
            record.bytes = previous->bytes;
            record.sha256 = previous->sha256;
            auto tag = download::etag(head.headers);
            record.etag = tag ? tag : previous->etag;
            auto modified = download::header_string(head.headers, "last-modified");
            record.last_modified = modified ? modified : previous->last_modified;
            record.reused = previous == &stale_resource ? previous->reused : true;
            record.browser_headers = previous->browser_headers;
            update_browser_headers(record.browser_headers, head.headers);
            store->finish(current, headers, record);
            transfer.skip(reuse_text());
            std::move(quota).commit();
            co_return record.fetched();
        }

        if (resume && ((status == 206 && !download::range_matches(head, *resume, resume->committed)) ||
                       status == 412 || status == 416)) {
            store->discard_partial(current, headers);
            fresh = true;
            continue;
        }

        if (status >= 300 && status <= 399) {
            const std::string* location = head.headers.first("location");
            if (!location)
                throw text_error("Редирект без Location", "Redirect is missing its Location header");
            if (!http::visible_ascii(*location)) throw Error("failed to convert header to a str");
            url::Url next = url::Url::parse_or_throw(*location, &current);
            next = validate_url(next.href());
            if (current.scheme() == "https" && next.scheme() == "http")
                throw text_error("Переход с HTTPS на HTTP запрещён", "Blocked a redirect from HTTPS to HTTP");
            current = std::move(next);
            continue;
        }

        // A response.
        if (status == 206 && !resume) throw incomplete();
        std::string content_type = download::header_string(head.headers, "content-type")
                                       .value_or(status == 206 ? resume->content_type : "application/octet-stream");
        auto reason = filter_response(content_type, scope, role, url, current, context.pages_remain);
        const std::uint64_t cap = response_limit(context.limit, content_type);
        std::optional<std::uint64_t> expected;
        if (status == 206)
            expected = resume->length;
        else if (!answer->decoded())
            expected = head.content_length;
        const bool robots = role == scope::Role::Robots;
        if (success(status) && !reason && expected && *expected > cap && !robots) throw too_large();
        const bool header_only = probe_ &&
                                 (role == scope::Role::Start || role == scope::Role::Seed ||
                                  role == scope::Role::Page || role == scope::Role::Asset) &&
                                 !html_type(content_type) && !css_type(content_type);
        if (!success(status) || reason || header_only) {
            if (!success(status))
                transfer.skip(fmt::format("HTTP {}", status));
            else
                transfer.skip(reason ? *reason
                                     : std::string(i18n::text("В предварительном просмотре проверены заголовки",
                                                              "Headers checked in preview")));
            Fetched skipped;
            skipped.url = current;
            skipped.status = status;
            skipped.content_type = std::move(content_type);
            skipped.size = expected.value_or(0);
            skipped.skipped = std::move(reason);
            co_return skipped;
        }
        quota.reserve(robots && expected ? std::min(*expected, cap) : expected.value_or(0));

        if (!store) {
            Fetched fetched;
            while (auto piece = co_await next_piece(*answer)) {
                std::uint64_t length = fetched.body.size() + piece->size();
                if (length > cap) {
                    if (!robots) throw too_large();
                    // robots.txt is read up to its limit and the rest dropped.
                    quota.reserve(cap);
                    fetched.body.append(*piece, 0, cap - fetched.body.size());
                    transfer.advance(fetched.body.size());
                    break;
                }
                quota.reserve(length);
                fetched.body += *piece;
                transfer.advance(length);
            }
            transfer.complete();
            std::move(quota).commit();
            fetched.url = current;
            fetched.status = status;
            fetched.content_type = std::move(content_type);
            fetched.size = fetched.body.size();
            fetched.browser_headers = browser_headers(head.headers);
            co_return fetched;
        }

        // Into the crawl store.
        const bool uncacheable = download::uncacheable(head.headers);
        persistence::StoredBody record;
        record.url = current;
        record.status = status == 206 ? 200 : status;
        record.content_type = content_type;
        if (!uncacheable) {
            record.etag = download::etag(head.headers);
            record.last_modified = download::header_string(head.headers, "last-modified");
        }
        record.browser_headers = browser_headers(head.headers);
        const std::uint64_t offset = status == 206 ? resume->committed : 0;
        std::optional<persistence::Partial> progress;
        if (download::strong_tag(record.etag) && expected && !answer->decoded())
            progress = persistence::Partial{current.href(), *record.etag, *expected, offset, content_type};
        const fs::path part = store->path(current, headers, "part");
        int fd = -1;
        if (offset > 0) {
            fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) throw os_error(errno, part.string());
            struct stat info {};
            if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < offset) {
                ::close(fd);
                throw Error("HTTP partial file changed");
            }
            if (::ftruncate(fd, static_cast<off_t>(offset)) != 0 || ::lseek(fd, 0, SEEK_END) < 0) {
                int code = errno;
                ::close(fd);
                throw os_error(code, part.string());
            }
        } else {
            store->discard_partial(current, headers);
            fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) throw os_error(errno, part.string());
        }
        if (!part.has_parent_path()) {
            ::close(fd);
            throw Error("Missing body directory");
        }
        storage::GuardedFile file(fd, part.parent_path());
        transfer.advance(offset);
        std::uint64_t written = offset;
        try {
            while (auto piece = co_await next_stored_piece(*answer)) {
                std::uint64_t next = written + piece->size();
                if (next < written || next > cap || (expected && next > *expected)) throw too_large();
                quota.reserve(next);
                file.write_all(*piece);
                written = next;
                if (progress && written - progress->committed >= kResumeInterval && written < progress->length) {
                    file.sync_all();
                    progress->committed = written;
                    store->record_partial(current, headers, progress);
                }
                transfer.advance(written);
            }
            if (expected && written != *expected) throw retry::transport(incomplete());
        } catch (const Error&) {
            Error failure = current_error();
            file.sync_all();
            if (progress && progress->committed < written && written < progress->length) {
                progress->committed = written;
                store->record_partial(current, headers, progress);
            }
            throw failure;
        } catch (const boost::system::system_error&) {
            file.sync_all();
            throw;
        }
        // The body's flush is the store's, with the rest of its batch.
        { storage::GuardedFile closing = std::move(file); }
        int reread = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
        if (reread < 0) throw os_error(errno, part.string());
        std::pair<std::uint64_t, std::string> hashed;
        try {
            hashed = persistence::hash_reader(reread);
        } catch (...) {
            ::close(reread);
            throw;
        }
        ::close(reread);
        if (hashed.first != written) throw Error("HTTP body changed on disk");
        record.bytes = hashed.first;
        record.sha256 = std::move(hashed.second);
        store->finish(current, headers, record);
        transfer.complete();
        std::move(quota).commit();
        co_return record.fetched();
    }
}

void check_connection(std::string_view start_url, const HttpOptions& options, const auth::HttpAuth& auth,
                      std::chrono::milliseconds limit) {
    options.validate();
    url::Url start = validate_url(start_url);
    scope::Scope scope(start, options);
    Fetcher fetcher(options, true, auth);
    fetcher.limit_to(limit);
    Fetched answer = fetcher.block_on(fetcher.fetch_async(
        start, {}, scope::Role::Start, scope, DownloadContext{options.max_megabytes * 1048576, nullptr, true}, nullptr));
    if (!success(answer.status)) throw Error(fmt::format("HTTP: {}", answer.status));
    if (answer.skipped) throw Error(*answer.skipped);
}

}  // namespace wick_core::web
