/*
 * Bridges libcurl's callbacks and coroutines on one io_context. send() sets up an easy handle,
 * hands it to the engine and sleeps until on_header has read the final head; chunk() then hands
 * out what on_body gathers. Both sides share the Answer: new bytes, the final head and the end of
 * the transfer each cancel its timer, and the woken coroutine looks at the state again. No lock
 * guards that state, so callbacks and coroutines must run on the io_context's one thread. An
 * Answer's destructor returns its handle to the client, so the client must outlive its answers.
 */
#include "wick_core/web/download/client.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <mutex>

#include <curl/curl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wick_core/curl_easy.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/url.hpp"

namespace asio = boost::asio;

namespace wick_core::web::client {

namespace {

// A piece of body waiting this long pauses the transfer until it is taken.
constexpr std::size_t kBufferLimit = 256 * 1024;
// Easy handles kept for later requests: as many as run at the same time.
constexpr std::size_t kIdleHandles = 16;

// Names the failures that another attempt may cure: name lookup, connecting, time-outs and
// exchanges that broke off. The rest, such as a malformed URL or a failed certificate check, count
// as permanent.
bool transient_on_send(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return true;
        default:
            return false;
    }
}

// libcurl's own words for a failure.
std::string curl_text(CURLcode code, const char* text) {
    // libcurl may leave the error buffer empty even on failure; the general text for the code then
    // takes its place.
    return text && *text ? std::string(text) : std::string(curl_easy_strerror(code));
}

Error client_error(CURLcode code, const char* text, bool transient) {
    return Error::make<ClientError>(static_cast<int>(code), curl_text(code, text), transient);
}

// A failed request: a refused connection reads as a sentence naming the
// server's host and port, libcurl's words kept for the job log; any other
// failure is libcurl's own text.
Error send_error(CURL* easy, const std::string& url, CURLcode code, const char* text) {
    long os_error = 0;
    // A failed connect has many causes, such as an unreachable network; only ECONNREFUSED singles
    // out a refusal. The value is read from the handle, so the handle must not have been reset
    // yet.
    if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
        os_error == ECONNREFUSED) {
        const auto parsed = url::Url::parse(url);
        const auto port = parsed ? parsed->port_or_default() : std::nullopt;
        // Without a host and a port the sentence cannot be filled in, and the failure falls
        // through to libcurl's text.
        if (port && !parsed->hostname().empty())
            return Error::make<ClientError>(
                static_cast<int>(code),
                i18n::format("Веб-сервер {} отказал в соединении на порту {}: по этому адресу и порту сервер не "
                             "запущен или не принимает соединений. Проверьте адрес сайта и что сервер работает",
                             "The web server {} refused the connection on port {}: no server is running at that "
                             "address and port, or it accepts no connections. Check the site's address and that the "
                             "server is running",
                             parsed->hostname(), *port),
                true, curl_text(code, text));
    }
    return client_error(code, text, transient_on_send(code));
}

void wipe_list(curl_slist* list) {
    // curl_slist_append made its own copies of the header lines, which may hold secrets, so they
    // are zeroed before being freed. explicit_bzero is not optimized away as a memset before a
    // free can be. A null list passes through both steps unharmed.
    for (curl_slist* item = list; item; item = item->next)
        if (item->data) explicit_bzero(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
}

// Waits on a timer until it is cancelled by a wake-up or by the awaiting
// operation's cancellation; the latter is thrown as operation_aborted.
asio::awaitable<void> wait_on(asio::steady_timer& timer) {
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // A wake-up and a cancellation both end the wait with the same timer error, which is why that
    // error is ignored and the coroutine's cancellation state tells them apart.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

// libcurl calls this with one header line at a time. Fields gather in block_, a status line
// empties it and a blank line closes it: after "HTTP/1.1 103", a Link field, a blank line and
// "HTTP/1.1 200 OK", the Link field is gone and only the fields after the 200 reach head_. Every
// path returns n, because any other count makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    std::size_t n = size * count;
    if (answer.head_done_) return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        answer.block_.clear();
        std::size_t space = line.find(' ');
        // "HTTP/1.1 200 OK" gives 200; a line without digits after the space gives 0, as does a
        // value above 999. A status below 200 does not complete the head.
        unsigned status = 0;
        if (space != std::string_view::npos)
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
        answer.head_.status = static_cast<std::uint16_t>(status > 999 ? 0 : status);
        return n;
    }
    if (line.empty()) {
        if (answer.head_.status >= 200) {
            answer.head_.headers.fields = std::move(answer.block_);
            answer.block_.clear();
            if (const std::string* length = answer.head_.headers.first("content-length")) {
                std::uint64_t value = 0;
                // Nineteen digits stay below 10^19 and so fit in 64 bits. An empty, longer or
                // non-numeric length leaves content_length unset, as if none had been declared.
                bool ok = !length->empty() && length->size() <= 19;
                for (char c : *length) ok = ok && c >= '0' && c <= '9', value = value * 10 + (c - '0');
                if (ok) answer.head_.content_length = value;
            }
            answer.head_done_ = true;
            answer.wake();
        }
        return n;  // the end of an interim block: discarded
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    answer.block_.emplace_back(std::string(name), std::string(value));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    std::size_t n = size * count;
    // Tested before appending, so the buffer may pass the limit by one delivery: with 262143 bytes
    // held, 16384 more are still taken. The pause code tells libcurl that nothing was consumed,
    // and it delivers the same bytes again after the transfer resumes. No wake-up is needed, since
    // the append that filled the buffer gave one.
    if (answer.buffer_.size() >= kBufferLimit) {
        answer.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    answer.buffer_.append(data, n);
    answer.wake();
    return n;
}

Client::Client(asio::io_context& io, std::string user_agent)
    : io_(io), user_agent_(std::move(user_agent)), engine_(io, "Could not create the HTTP client") {}

Client::~Client() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

CURL* Client::take_handle() {
    if (idle_.empty()) return curl_easy_init();
    CURL* easy = idle_.back();
    idle_.pop_back();
    // Clears the callback pointers and the error buffer address, which still point into the Answer
    // that used the handle before.
    curl_easy_reset(easy);
    return easy;
}

void Client::give_back(CURL* easy) {
    if (idle_.size() < kIdleHandles)
        idle_.push_back(easy);
    else
        curl_easy_cleanup(easy);
}

Answer::Answer(Client& client)
    : client_(&client), timer_(std::make_unique<asio::steady_timer>(client.io_, asio::steady_timer::time_point::max())) {}

Answer::~Answer() {
    if (easy_) {
        // The engine must let go of the handle before another request can take it or it is
        // destroyed. The header list goes last because the handle refers to it.
        client_->engine_.remove(easy_);
        client_->give_back(easy_);
    }
    wipe_list(list_);
}

// Reaches only a wait already under way; with nobody waiting it leaves no trace. Callers of wait()
// therefore test the state before it and again after it.
void Answer::wake() { timer_->cancel(); }

void Answer::finished(int result) {
    finished_ = true;
    result_ = result;
    wake();
}

asio::awaitable<void> Answer::wait() { co_await wait_on(*timer_); }

bool Answer::decoded() const {
    const std::string* coding = head_.headers.first("content-encoding");
    return coding && !coding->empty() && !http::ascii_iequal(*coding, "identity");
}

asio::awaitable<std::optional<std::string>> Answer::chunk() {
    for (;;) {
        // Buffered bytes go out before the end is looked at, so a transfer that failed after
        // delivering data still yields that data and throws on a later call.
        if (!buffer_.empty()) {
            std::string piece = std::move(buffer_);
            buffer_.clear();
            if (paused_) {
                // The flag is cleared and the buffer emptied before resuming, because
                // curl_easy_pause may call on_body from inside, which can fill the buffer and
                // pause again.
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
            }
            co_return piece;
        }
        if (paused_) {
            paused_ = false;
            curl_easy_pause(easy_, CURLPAUSE_CONT);
            continue;
        }
        if (finished_) {
            // Once the head has arrived any failure counts as transient, whereas send() lets the
            // code decide.
            if (result_ != CURLE_OK)
                throw client_error(static_cast<CURLcode>(result_), error_text_, true);
            co_return std::nullopt;
        }
        co_await wait();
    }
}

asio::awaitable<std::unique_ptr<Answer>> Client::send(const Request& request) {
    // The Answer owns the handle and the header list as soon as they exist, so a throw or a
    // cancellation below cleans up through its destructor. The request is held by reference and
    // must live until this coroutine ends.
    std::unique_ptr<Answer> answer(new Answer(*this));
    CURL* easy = take_handle();
    if (!easy) throw Error("Could not create the HTTP client");
    answer->easy_ = easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 0L);
    curl_easy::direct_only(easy);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // The limit covers the whole transfer, body included. libcurl reads 0 as no limit, so zero or
    // less becomes 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING,
                     request.accept_encoding ? request.accept_encoding->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    // libcurl keeps this pointer and the callback data pointers as they are. They stay valid when
    // the answer is returned, since moving the unique_ptr does not move the Answer.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, answer->error_text_);
    if (ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, answer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, answer.get());
    bool accept = false;
    for (const auto& header : request.headers) {
        if (http::ascii_iequal(header.name, "accept")) accept = true;
        std::string line = header.name + ": " + std::string(header.value.view());
        // A failed append returns null and leaves the old list intact, so list_ is replaced only
        // on success and the destructor can still free it.
        curl_slist* next = curl_slist_append(answer->list_, line.c_str());
        explicit_bzero(line.data(), line.size());
        if (!next) throw Error("Could not create the HTTP client");
        answer->list_ = next;
    }
    // curl would otherwise send "Accept: */*"; no Expect either.
    for (const char* line : {accept ? nullptr : "Accept:", "Expect:"}) {
        if (!line) continue;
        curl_slist* next = curl_slist_append(answer->list_, line);
        if (!next) throw Error("Could not create the HTTP client");
        answer->list_ = next;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, answer->list_);
    if (!engine_.add(easy, *answer)) throw Error("Could not create the HTTP client");
    // The head is tested before the end, so a failure that follows a complete head is left for
    // chunk() to throw.
    while (!answer->head_done_) {
        if (answer->finished_) {
            auto code = static_cast<CURLcode>(answer->result_);
            // A transfer that ended without error but brought no final head is reported as an
            // empty reply, which is transient.
            if (code == CURLE_OK) code = CURLE_GOT_NOTHING;
            throw send_error(easy, request.url, code, answer->error_text_);
        }
        co_await answer->wait();
    }
    co_return answer;
}

}  // namespace wick_core::web::client
