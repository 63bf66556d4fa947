/*
 * Runs HTTP transfers on libcurl inside an asio event loop and offers them as coroutines.
 * Exchange::start sets up a curl handle and adds it to the loop's Engine; curl's callbacks then
 * fill the exchange's State with header fields, body bytes and the final result, and cancel its
 * wake timer to rouse the coroutine waiting in head or next. Callers await head before using
 * response, then call next until it gives nothing, or rest for a short body. A full buffer pauses
 * the transfer and next resumes it. State has no locks, so all of this must stay on the loop's
 * thread.
 */
#include "wick_core/runtime.hpp"

#include <curl/curl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wick_core/curl_easy.hpp"
#include "wick_core/curl_multi.hpp"

namespace wick_core::runtime {

namespace asio = boost::asio;

namespace {

// Changes ASCII letters only and ignores the locale, so header names compare the same everywhere.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Codes not listed, such as a failed name lookup or a TLS error, become `other`.
IoKind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return IoKind::timed_out;
    case CURLE_COULDNT_CONNECT: return IoKind::connection_refused;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return IoKind::connection_reset;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return IoKind::unexpected_eof;
    default: return IoKind::other;
    }
}

}  // namespace

// The comparison is exact. The pointer leads into `headers` and is no longer valid once that
// vector is cleared or grows.
const std::string* HttpHead::first(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (field == name) return &value;
    return nullptr;
}

Error transport_error(IoKind kind, std::string text) { return io_error(kind, std::move(text)); }

// --- the transfer engine --------------------------------------------------------------------

struct Exchange::State final : curl_multi::Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    // curl keeps the address of this buffer, and of the State itself for its callbacks, so a State
    // must not move while its handle exists.
    char error_text[CURL_ERROR_SIZE] = {};
    HttpHead head;
    bool head_ready = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string buffer;
    bool paused = false;
    // Tells the destructor whether the handle was added to the engine and has to be removed from
    // it.
    bool attached = false;
    // Serves as a condition variable: cancelling it means "look at the state again".
    std::unique_ptr<asio::steady_timer> wake;

    // Only waits already pending are ended. A call with no waiter loses nothing, because
    // wait_until tests its condition before it sleeps.
    void notify() {
        if (wake) wake->cancel();
    }
    void finished(int code) override {
        done = true;
        result = static_cast<CURLcode>(code);
        notify();
    }
    Error failure() const {
        // curl does not fill the buffer for every failure; its general text for the code stands in
        // then.
        std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result));
        return transport_error(kind_of(result), std::move(text));
    }
};

// use_service creates one of these per io_context, so the exchanges of a loop share its transfers
// and TLS sessions.
struct Engine final : asio::execution_context::service {
    using key_type = Engine;
    static inline asio::execution_context::id id;

    curl_multi::Engine transfers;
    // TLS sessions of this loop's transfers, so that a new connection to a
    // server met before resumes its session instead of a full handshake (a
    // server that closes every connection after one answer, as some S3
    // services do, would otherwise pay a certificate signature per object).
    CURLSH* sessions = nullptr;

    explicit Engine(asio::execution_context& owner)
        : asio::execution_context::service(owner),
          transfers(static_cast<asio::io_context&>(owner), "Could not start the HTTP transfer engine") {
        // Only this loop's thread touches the share, so it needs no locks.
        sessions = curl_share_init();
        if (sessions) curl_share_setopt(sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    void shutdown() override {
        transfers.shutdown();
        // Still in use by an exchange that outlives its loop: left to the
        // process rather than freed under it.
        if (sessions && curl_share_cleanup(sessions) == CURLSHE_OK) sessions = nullptr;
    }

    // The context shuts its services down before destroying them, so this is normally a second
    // call; the null test on `sessions` keeps the share from being freed twice.
    ~Engine() override { shutdown(); }
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<Exchange::State*>(user);
    std::string_view line(data, size * count);
    // curl passes one line per call. A new status line drops the fields of an interim answer, so
    // after a 103 followed by a 200 only the fields of the 200 remain.
    if (line.starts_with("HTTP/")) {
        state.head.headers.clear();
        return line.size();
    }
    std::string_view bare = trim(line);
    if (bare.empty()) {
        long status = 0;
        curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
        // A blank line ends a head, but a 1xx status is only interim and the real answer is still
        // to come.
        if (status >= 200) {
            state.head.status = status;
            state.head_ready = true;
            state.notify();
        }
        return line.size();
    }
    // Only the first colon splits the line, so a value such as a URL keeps its own.
    auto colon = bare.find(':');
    if (colon != std::string_view::npos)
        state.head.headers.emplace_back(lower(trim(bare.substr(0, colon))), std::string(trim(bare.substr(colon + 1))));
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<Exchange::State*>(user);
    // The test comes before the append, so the buffer may pass the mark by one write: at 1048575
    // bytes a write of 16384 is still taken, giving 1064959, and the next one pauses. curl keeps
    // the refused bytes and delivers them again after the resume.
    if (state.buffer.size() >= HIGH_WATER) {
        state.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    state.buffer.append(data, size * count);
    state.notify();
    return size * count;
}

// Waits on the state's wake timer until `ready` holds, `deadline` passes or
// the coroutine is cancelled. True when ready.
template <class Ready>
asio::awaitable<bool> wait_until(Exchange::State& state, Clock::time_point deadline, Ready ready) {
    // Readiness is tested before the deadline, so data that has arrived wins even when time is up.
    // A wake-up may concern something else, hence the loop.
    while (!ready()) {
        if (Clock::now() >= deadline) co_return false;
        // Setting the expiry cancels waits pending on the timer, so only one coroutine at a time
        // may wait on an exchange.
        state.wake->expires_at(deadline);
        boost::system::error_code error;
        co_await state.wake->async_wait(asio::redirect_error(asio::use_awaitable, error));
        // notify and a cancelled coroutine both end the wait with the same error, which is
        // swallowed above; the cancellation state tells them apart.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return true;
}

}  // namespace

Exchange::Exchange(Engine& engine) : engine_(engine), state_(std::make_unique<State>()) {}

asio::awaitable<std::shared_ptr<Exchange>> Exchange::start(const HttpRequest& request) {
    auto executor = co_await asio::this_coro::executor;
    // The cast requires the calling coroutine to run on an io_context.
    co_return start(static_cast<asio::io_context&>(executor.context()), request);
}

std::shared_ptr<Exchange> Exchange::start(asio::io_context& context, const HttpRequest& request) {
    Engine& engine = asio::use_service<Engine>(context);
    // From here on the exchange owns whatever is created, so a throw below frees it through the
    // destructor.
    std::shared_ptr<Exchange> exchange(new Exchange(engine));
    State& state = *exchange->state_;
    state.wake = std::make_unique<asio::steady_timer>(context);
    state.easy = curl_easy_init();
    if (!state.easy) throw transport_error(IoKind::other, "Could not create an HTTP transfer");
    CURL* easy = state.easy;
    curl_easy::direct_only(easy);
    // curl copies string options, so `request` need not outlive this call. It does not copy the
    // lists, which State keeps until the handle is gone.
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keys such as "a/../b" or "a//b" are fetched and signed as they are.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    // A redirect is not followed; its 3xx status and fields reach the caller as the answer.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    if (engine.sessions) curl_easy_setopt(easy, CURLOPT_SHARE, engine.sessions);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // NOBODY is needed for HEAD: with only the method name changed, curl would wait for the body
    // that Content-Length announces.
    if (request.method == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
    if (!request.connect_to.empty()) {
        state.connect_to = curl_slist_append(nullptr, request.connect_to.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, state.connect_to);
    }
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        state.headers = curl_slist_append(state.headers, line.c_str());
    }
    // No header of curl's own that nobody signed and S3 does not need.
    state.headers = curl_slist_append(state.headers, "Expect:");
    // A name with nothing after the colon tells curl to leave that header out.
    state.headers = curl_slist_append(state.headers, "Accept:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state.headers);
    if (!engine.transfers.add(easy, state))
        throw transport_error(IoKind::other, "Could not start an HTTP transfer");
    state.attached = true;
    return exchange;
}

Exchange::~Exchange() {
    if (state_->easy) {
        // The handle must leave the engine before its cleanup, and the lists are freed last
        // because the handle refers to them.
        if (state_->attached) engine_.transfers.remove(state_->easy);
        curl_easy_cleanup(state_->easy);
    }
    curl_slist_free_all(state_->headers);
    curl_slist_free_all(state_->connect_to);
}

asio::awaitable<void> Exchange::head(Clock::time_point deadline) {
    State& state = *state_;
    bool ready = co_await wait_until(state, deadline, [&] { return state.head_ready || state.done; });
    if (!ready) throw transport_error(IoKind::timed_out, "No answer within the time limit");
    // A transfer that fails after its head arrived does not throw here; next reports it.
    if (!state.head_ready) throw state.failure();
}

const HttpHead& Exchange::response() const { return state_->head; }

asio::awaitable<std::optional<std::string>> Exchange::next(std::chrono::nanoseconds stall) {
    State& state = *state_;
    Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(stall);
    if (state.buffer.empty() && state.paused) {
        state.paused = false;
        curl_easy_pause(state.easy, CURLPAUSE_CONT);
        engine_.transfers.kick();
    }
    bool ready = co_await wait_until(state, deadline, [&] { return !state.buffer.empty() || state.done; });
    if (!ready) throw transport_error(IoKind::timed_out, "No data within the time limit");
    if (!state.buffer.empty()) {
        std::string piece;
        // The buffer is emptied before the resume because curl_easy_pause may call on_body from
        // within. The held-back bytes then land in the fresh buffer, and `paused` is cleared first
        // since that call may set it again.
        piece.swap(state.buffer);
        if (state.paused) {
            state.paused = false;
            curl_easy_pause(state.easy, CURLPAUSE_CONT);
            engine_.transfers.kick();
        }
        co_return piece;
    }
    // Reached only with an empty buffer, so bytes received before a failure are handed out first
    // and the error follows on a later call.
    if (state.result != CURLE_OK) throw state.failure();
    co_return std::nullopt;
}

asio::awaitable<std::string> Exchange::rest(std::size_t limit, Clock::time_point deadline) {
    std::string body;
    for (;;) {
        // The time left is worked out anew for each piece, so the deadline covers the whole body.
        // The length is tested before appending: with a limit of 100, a piece of 50 after 60 bytes
        // throws.
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) throw transport_error(IoKind::timed_out, "No answer within the time limit");
        auto piece = co_await next(left);
        if (!piece) co_return body;
        if (body.size() + piece->size() > limit) throw transport_error(IoKind::other, "The answer is too long");
        body += *piece;
    }
}

// --- the runtime ----------------------------------------------------------------------------

Runtime::Runtime() {
    try {
        context_ = std::make_unique<asio::io_context>(1);
    } catch (...) {
        throw current_error();
    }
}

Runtime::~Runtime() = default;

void Runtime::drive() {
    // The previous task's stop leaves the loop in a stopped state, in which run would return at
    // once without doing any work.
    context_->restart();
    context_->run();
}

asio::awaitable<void> sleep(std::chrono::nanoseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(duration));
    // A cancelled sleep throws here, as the timer's error is not redirected.
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace wick_core::runtime
