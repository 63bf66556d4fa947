#include "wick_core/web/browser/renderer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "wick_core/cancel.hpp"
#include "wick_core/fd.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/web/url_rules.hpp"

namespace wick_core::web::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Incoming messages larger than this are refused: the biggest legitimate one
// is an outer HTML of MAX_HTML bytes, escaped as a JSON string.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
// How long a write may make no progress before the browser counts as stuck.
constexpr auto kWriteStall = 10s;
constexpr auto kStartPoll = 40ms;
constexpr auto kSettleQuiet = 650ms;
constexpr auto kSlowQuiet = 5s;
constexpr auto kSettlePause = 125ms;
constexpr auto kSettleMargin = 3s;

thread_local RenderObserver RENDER_OBSERVER;

std::string start_failed() {
    return std::string(i18n::text("Не удалось запустить Chromium для копирования", "Could not start Chromium for capture"));
}

std::string not_installed() {
    return std::string(i18n::text("Установите Chrome или Chromium для браузерного режима",
                                  "Install Chrome or Chromium to use browser mode"));
}

Error capture_failed() {
    return Error(std::string(
        i18n::text("Не удалось сохранить страницу из браузера", "Could not capture the rendered page")));
}

bool regular_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A pipe whose ends lie above the descriptor numbers a child is given, so
// that mapping one end to 3 or 4 never overwrites the other.
std::pair<Fd, Fd> high_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw os_error(errno, "Could not create the DevTools pipe");
    Fd low_read(ends[0]), low_write(ends[1]);
    int read_end = ::fcntl(low_read.get(), F_DUPFD_CLOEXEC, 10);
    if (read_end < 0) throw os_error(errno, "Could not create the DevTools pipe");
    Fd high_read(read_end);
    int write_end = ::fcntl(low_write.get(), F_DUPFD_CLOEXEC, 10);
    if (write_end < 0) throw os_error(errno, "Could not create the DevTools pipe");
    return {std::move(high_read), Fd(write_end)};
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw os_error(errno);
}

// The dead-end proxy: bound and listening on loopback, never accepted from.
std::pair<Fd, std::uint16_t> dead_end_proxy() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw os_error(errno, "Could not open the browser's proxy listener");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
        throw os_error(errno, "Could not open the browser's proxy listener");
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw os_error(errno, "Could not open the browser's proxy listener");
    return {std::move(fd), ntohs(address.sin_port)};
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

const json::Value* member(const json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const json::Value& value, std::string_view key) {
    const json::Value* found = member(value, key);
    return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Parameter objects. Coroutines build them through these functions: a braced
// list held across a suspension is more than the compiler handles.
json::Value params(std::string_view key, json::Value value) {
    json::Value object = json::Value::object();
    object[std::string(key)] = std::move(value);
    return object;
}

json::Value params(std::string_view key1, json::Value value1, std::string_view key2, json::Value value2) {
    json::Value object = params(key1, std::move(value1));
    object[std::string(key2)] = std::move(value2);
    return object;
}

json::Value params(std::string_view key1, json::Value value1, std::string_view key2, json::Value value2,
                   std::string_view key3, json::Value value3) {
    json::Value object = params(key1, std::move(value1), key2, std::move(value2));
    object[std::string(key3)] = std::move(value3);
    return object;
}

json::Value interception_patterns() {
    json::Value patterns = json::Value::array();
    patterns.push_back(params("urlPattern", "*", "requestStage", "Request"));
    return params("patterns", std::move(patterns));
}

bool present(const json::Value& value, std::string_view key) {
    const json::Value* found = member(value, key);
    return found && !found->is_null();
}

// The rendered document as markup: the document element's outer HTML, after
// the doctype when the document has one, so that the copy keeps the page's
// standards mode.
constexpr std::string_view kMarkup =
    "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '') + "
    "document.documentElement.outerHTML";

// The observation run in the page's isolated world at every settle round: it
// keeps its state between rounds, loads lazy images, scrolls step by step to
// the bottom and says whether the document has stayed unchanged for 650 ms.
// A step is most of a window, and longer on a page so tall that step by
// step its bottom would lie beyond the settle time (a documentation site's
// contents or index): a page that would take more than 80 steps (about 64
// windows) is gone through in 80, about 11 s of rounds, so that it settles
// in time as shorter pages do, with room to spare when the browser is busy
// with other pages. Shorter pages scroll as before.
constexpr std::string_view kObservation = R"js((() => {
  let state = globalThis.tarnwickObservation;
  if (!state) {
    state = {changedAt: performance.now(), height: 0};
    new MutationObserver(() => { state.changedAt = performance.now(); }).observe(document.documentElement,
      {subtree: true, childList: true, attributes: true, characterData: true});
    globalThis.tarnwickObservation = state;
  }
  for (const image of document.querySelectorAll("img[loading=lazy]")) image.loading = "eager";
  const height = document.documentElement.scrollHeight;
  if (height !== state.height) {
    state.height = height;
    state.changedAt = performance.now();
  }
  const bottom = Math.max(0, state.height - innerHeight);
  if (scrollY < bottom - 2) {
    const step = Math.max(400, innerHeight * 0.8, bottom / 80);
    scrollTo({top: Math.min(bottom, scrollY + step), behavior: "instant"});
    state.changedAt = performance.now();
    return false;
  }
  return performance.now() - state.changedAt >= 650;
})())js";

}  // namespace

std::string TimedOut::message() const {
    return std::string(i18n::text("Браузер не закончил загрузку страницы за отведённое время",
                                  "The browser did not finish loading the page in time"));
}

fs::path find_executable() {
    if (const char* named = std::getenv("TARNWICK_CHROMIUM")) {
        if (regular_file(named)) return named;
        throw Error(not_installed());
    }
    // The application bundles other systems keep their browsers in have no
    // counterpart here; the search path is all there is.
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        for (;;) {
            const auto colon = rest.find(':');
            const std::string_view folder = rest.substr(0, colon);
            if (!folder.empty()) {
                for (std::string_view name : {"chromium", "chromium-browser", "google-chrome", "chrome.exe"}) {
                    fs::path candidate = fs::path(folder) / name;
                    if (regular_file(candidate)) return candidate;
                }
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    throw Error(not_installed());
}

std::vector<std::string> arguments(std::uint16_t proxy, const fs::path& profile) {
    return {
        "--headless",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-sync",
        "--disable-quic",
        "--disable-dev-shm-usage",
        // Its cookie key stays in the throw-away profile, never in the
        // user's keyring, which would ask to be unlocked.
        "--password-store=basic",
        // Turns the crash reporter off in older browsers only; newer ones
        // start it all the same, in a session of its own, and the browser's
        // end stops it with the other helpers that name the profile.
        "--disable-breakpad",
        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
        // Pages render in several targets at the same time, all but one in
        // the background: their timers and renderers run at full speed
        // there too, so that a page settles as it would alone.
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--proxy-bypass-list=<-loopback>",
        "--remote-debugging-pipe",
        fmt::format("--proxy-server=http://127.0.0.1:{}", proxy),
        "--user-data-dir=" + profile.string(),
        "about:blank",
    };
}

void confine(process::Command& command, const fs::path& profile, const fs::path& temporary) {
    const fs::path home = profile / "home";
    storage::private_dir(home);
    command.set("HOME", home.string());
    command.set("XDG_CONFIG_HOME", (home / ".config").string());
    command.set("XDG_CACHE_HOME", (home / ".cache").string());
    command.set("XDG_DATA_HOME", (home / ".local" / "share").string());
    command.set("XDG_STATE_HOME", (home / ".local" / "state").string());
    command.set("XDG_RUNTIME_DIR", temporary.string());
    command.set("TMPDIR", temporary.string());
    // No session bus: the user's keyring, notifications and portals are not
    // the browser's to reach. An address in its own private folder where
    // nothing listens fails at once, where an unset one could start a bus.
    command.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temporary / "no-session-bus").string());
}

namespace {

// A new private folder directly under the system's temporary folder (under
// /tmp when that one's path is long) for the browser's temporary files,
// wherever the profile lies.
storage::TempDir temporary_dir() {
    // The browser puts its singleton socket in a folder of its own inside
    // its temporary folder, "org.chromium.Chromium.XXXXXX/SingletonSocket"
    // (Chromium's name, the longest of the browsers looked for), and a
    // socket's path holds at most 107 bytes: under a parent whose path is
    // longer than this bound the browser aborts at start.
    constexpr std::string_view prefix = "tarnwick-chromium-";
    constexpr std::size_t kSocketPath = sizeof(sockaddr_un::sun_path) - 1;
    // "/", the prefix and temp_dir's six random characters, then the socket.
    constexpr std::size_t kAdded = 1 + prefix.size() + 6 + std::string_view("/org.chromium.Chromium.XXXXXX").size() +
                                   std::string_view("/SingletonSocket").size();
    constexpr std::size_t kLongest = kSocketPath - kAdded;
    std::error_code code;
    fs::path parent = fs::temp_directory_path(code);
    if (code || parent.native().size() > kLongest) parent = "/tmp";
    auto here = storage::workspace(std::move(parent));
    return storage::temp_dir(prefix);
}

}  // namespace

RenderObservation::~RenderObservation() { RENDER_OBSERVER = std::move(previous_); }

RenderObservation observe_renderings(RenderObserver observer) {
    RenderObserver previous = std::exchange(RENDER_OBSERVER, std::move(observer));
    return RenderObservation(std::move(previous));
}

bool renderings_observed() { return static_cast<bool>(RENDER_OBSERVER); }

void tell_rendering_observer(const RenderTimes& times) {
    if (RENDER_OBSERVER) RENDER_OBSERVER(times);
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        end();
        child_ = std::move(other.child_);
        group_ = std::exchange(other.group_, -1);
        profile_ = std::move(other.profile_);
    }
    return *this;
}

Process::~Process() { end(); }

void Process::end() noexcept {
    if (group_ <= 0) return;
    const pid_t group = std::exchange(group_, -1);
    // Once the leader is reaped its number may be given to a new process,
    // but not while others of its group live: only then is the group signalled.
    if (child_.reaped() && !platform::process_group_alive(group)) {
        end_helpers();
        return;
    }
    ::killpg(group, SIGKILL);
    if (!child_.reaped()) {
        child_.kill_group();
        try {
            child_.wait();
        } catch (...) {
        }
    }
    // The browser's helpers share its group; they die with the same signal,
    // but only once they have gone may the profile folder be removed.
    const auto until = Clock::now() + 5s;
    while (platform::process_group_alive(group) && Clock::now() < until) {
        ::killpg(group, SIGKILL);
        ::usleep(5000);
    }
    end_helpers();
}

// Helpers such as a crash reporter start sessions of their own; the
// environment the browser was given, which names the profile, tells them.
void Process::end_helpers() noexcept {
    if (profile_.empty()) return;
    try {
        const auto until = Clock::now() + 5s;
        for (auto helpers = platform::processes_naming(profile_); !helpers.empty() && Clock::now() < until;
             helpers = platform::processes_naming(profile_)) {
            for (pid_t pid : helpers) ::kill(pid, SIGKILL);
            ::usleep(5000);
        }
    } catch (...) {
    }
}

// The answer to one paused request, once its task has finished.
struct Answer {
    std::string request_id;
    std::optional<Response> response;
    std::exception_ptr error;
    Clock::time_point paused_at;
};

// What the answers in progress share with the rendering that started them.
// Tasks hold it, so one that ends after its rendering touches nothing else.
struct Answers {
    std::deque<Answer> done;
    std::size_t live = 0;
    asio::steady_timer* wake = nullptr;  // woken when an answer finishes
    std::list<asio::cancellation_signal> signals;
    std::uint64_t answered = 0;
    Clock::duration answering{};  // from the pause to the reply, summed
};

// The interception state of one rendering.
struct Traffic {
    std::optional<std::pair<std::string, Response>> document;
    PageHandler handler;
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();

    bool in_progress() const { return answers->live > 0 || !answers->done.empty(); }
};

// One page target of the browser, attached in a session of its own, and the
// bookkeeping of the rendering that uses it.
struct PageTarget {
    std::string session;
    bool busy = false;  // a rendering uses it
    std::unordered_set<std::string> content_loaded;
    std::unordered_map<std::string, std::string> pending_requests;
    std::unordered_map<std::string, Clock::time_point> last_activity;
    Traffic traffic;
    std::unique_ptr<asio::steady_timer> wake;  // what its rendering waits on

    void drop_answers() noexcept {
        auto& shared = *traffic.answers;
        // A finished answer removes its own signal; emitting never finishes
        // one at once, but the next element is taken first all the same.
        for (auto it = shared.signals.begin(); it != shared.signals.end();) {
            auto current = it++;
            current->emit(asio::cancellation_type::terminal);
        }
        shared.wake = nullptr;
        traffic.answers = std::make_shared<Answers>();
    }
};

struct Browser::State {
    // Released in the reverse order of declaration, after the pipes, which
    // ~State closes first.
    Fd proxy;
    std::optional<storage::TempDir> profile;
    std::optional<storage::TempDir> temporary;
    std::optional<Process> process;
    std::string attachment_id;  // the session of the first page
    std::uint64_t next_id = 0;
    std::vector<std::unique_ptr<PageTarget>> pages;
    // The replies of the commands awaited, by id, once they came.
    std::unordered_map<std::uint64_t, std::optional<json::Value>> replies;
    // The timers of everyone waiting for the browser: each incoming message
    // wakes them all, since whoever reads it may not be the one it is for.
    std::list<asio::steady_timer*> waiting;
    Fd to_browser;
    Fd from_browser;
    std::unique_ptr<asio::posix::stream_descriptor> input;  // waits on from_browser
    std::string inbox;
    std::size_t head = 0;     // start of the first unread message in inbox
    std::size_t scanned = 0;  // inbox bytes from head known to hold no NUL
    bool closed = false;      // the browser closed its end

    ~State() {
        for (auto& page : pages) page->drop_answers();
        input.reset();
        from_browser.reset();
        to_browser.reset();
    }

    PageTarget* page_of(std::string_view session) const {
        for (const auto& page : pages)
            if (page->session == session) return page.get();
        return nullptr;
    }

    void wake_all() {
        for (asio::steady_timer* timer : waiting) timer->cancel();
    }

    // Everything the browser has written so far, without waiting. False once
    // the browser has closed its end.
    bool read_available() {
        char chunk[256 * 1024];
        bool any = false;
        for (;;) {
            ssize_t n = ::read(from_browser.get(), chunk, sizeof chunk);
            if (n > 0) {
                inbox.append(chunk, static_cast<std::size_t>(n));
                any = true;
                if (inbox.size() - head > kMaxMessage + sizeof chunk && inbox.find('\0', head) == std::string::npos)
                    throw io_error(IoKind::other, "the browser sent a DevTools message over the size limit");
                continue;
            }
            if (n == 0) {
                closed = true;
                return any;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return any;
            throw os_error(errno, "Could not read from the browser's DevTools pipe");
        }
    }

    // The next whole message already read, if any.
    std::optional<std::string> take_message() {
        const auto end = inbox.find('\0', head + scanned);
        if (end == std::string::npos) {
            scanned = inbox.size() - head;
            if (scanned > kMaxMessage)
                throw io_error(IoKind::other, "the browser sent a DevTools message over the size limit");
            return std::nullopt;
        }
        std::string message = inbox.substr(head, end - head);
        head = end + 1;
        scanned = 0;
        if (head == inbox.size()) {
            inbox.clear();
            head = 0;
        } else if (head > (1u << 20) && head > inbox.size() / 2) {
            inbox.erase(0, head);
            head = 0;
        }
        return message;
    }

    // Writes one message and its NUL. While the pipe is full, what the
    // browser writes meanwhile is read into the inbox, so neither side waits
    // on the other.
    void write_message(std::string text) {
        text.push_back('\0');
        std::string_view rest(text);
        auto last_progress = Clock::now();
        while (!rest.empty()) {
            ssize_t n = ::write(to_browser.get(), rest.data(), rest.size());
            if (n > 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                last_progress = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EPIPE) throw io_error(IoKind::broken_pipe, "the browser closed its DevTools pipe");
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw os_error(errno, "Could not write to the browser's DevTools pipe");
            cancel::check();
            if (Clock::now() - last_progress > kWriteStall)
                throw io_error(IoKind::timed_out, "the browser stopped reading its DevTools pipe");
            pollfd fds[2] = {{to_browser.get(), POLLOUT, 0}, {from_browser.get(), POLLIN, 0}};
            if (::poll(fds, closed ? 1 : 2, 25) < 0 && errno != EINTR) throw os_error(errno);
            if (!closed && (fds[1].revents & (POLLIN | POLLHUP))) read_available();
        }
    }
};

Browser::Browser(std::unique_ptr<State> state) : state_(std::move(state)) {}
Browser::Browser(Browser&&) noexcept = default;
Browser& Browser::operator=(Browser&&) noexcept = default;
Browser::~Browser() = default;

pid_t Browser::pid() const { return state_->process->pid(); }
const fs::path& Browser::profile() const { return state_->profile->path(); }
const fs::path& Browser::temporary() const { return state_->temporary->path(); }
const std::string& Browser::attachment_id() const { return state_->attachment_id; }

namespace {

// Sends one command in `session` (none: to the browser itself).
std::uint64_t send_in(Browser::State& state, std::string_view session, std::string_view method, json::Value params) {
    const std::uint64_t id = ++state.next_id;
    // An object of the JSON library keeps its keys sorted by their bytes, so
    // the command reads id, method, params, sessionId.
    json::Value command = json::Value::object();
    command["id"] = id;
    command["method"] = std::string(method);
    command["params"] = params.is_null() ? json::Value::object() : std::move(params);
    if (!session.empty()) command["sessionId"] = std::string(session);
    state.write_message(command.dump(-1, ' ', false, json::Value::error_handler_t::replace));
    return id;
}

void reply_in(Browser::State& state, std::string_view session, std::string_view request_id,
              const std::optional<Response>& response) {
    json::Value params = json::Value::object();
    params["requestId"] = std::string(request_id);
    if (!response) {
        params["errorReason"] = "BlockedByClient";
        send_in(state, session, "Fetch.failRequest", std::move(params));
        return;
    }
    params["body"] = base64(response->body);
    params["responseCode"] = response->status;
    json::Value headers = json::Value::array();
    for (const auto& [name, value] : response->headers) {
        json::Value header = json::Value::object();
        header["name"] = name;
        header["value"] = value;
        headers.push_back(std::move(header));
    }
    params["responseHeaders"] = std::move(headers);
    send_in(state, session, "Fetch.fulfillRequest", std::move(params));
}

}  // namespace

std::uint64_t Browser::send(std::string_view method, json::Value params) {
    return send_in(*state_, state_->attachment_id, method, std::move(params));
}

void Browser::reply(std::string_view request_id, const std::optional<Response>& response) {
    reply_in(*state_, state_->attachment_id, request_id, response);
}

namespace {

// Waits until the browser's pipe is readable, an answer finishes or the
// deadline comes.
asio::awaitable<void> wait_for_input(asio::posix::stream_descriptor& input, asio::steady_timer& wake,
                                     Clock::time_point deadline) {
    wake.expires_at(deadline);
    auto [order, input_error, wake_error] =
        co_await asio::experimental::make_parallel_group(
            input.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred), wake.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)order;
    (void)input_error;
    (void)wake_error;
}

asio::awaitable<std::optional<Response>> answer(PageHandler handler, BrowserRequest request) {
    co_return co_await handler(std::move(request));
}

}  // namespace

namespace {

// Answers one "Fetch.requestPaused" event of `page`.
void paused(Browser::State& state, PageTarget& page, const json::Value& params) {
    const std::string* request_id = text_member(params, "requestId");
    if (!request_id) throw capture_failed();
    const json::Value empty = json::Value::object();
    const json::Value* request_ptr = member(params, "request");
    const json::Value& request = request_ptr ? *request_ptr : empty;
    const std::string* url_text = text_member(request, "url");
    const std::string* http_method = text_member(request, "method");
    std::optional<url::Url> url;
    if (url_text) {
        try {
            url = validate_url(*url_text);
        } catch (const Error&) {
        }
    }
    if (!url || !http_method || *http_method != "GET") {
        reply_in(state, page.session, *request_id, std::nullopt);
        return;
    }
    const json::Value* resource_type = member(params, "resourceType");
    if (resource_type && resource_type->is_string() && resource_type->get_ref<const std::string&>() == "Document") {
        // Only the page's own document is served, once; frames and
        // navigations elsewhere are refused.
        auto& document = page.traffic.document;
        if (document && document->first == url->href()) {
            Response response = std::move(document->second);
            document.reset();
            reply_in(state, page.session, *request_id, response);
        } else {
            reply_in(state, page.session, *request_id, std::nullopt);
        }
        return;
    }
    if (!page.traffic.handler) {
        reply_in(state, page.session, *request_id, std::nullopt);
        return;
    }
    const json::Value* headers = member(request, "headers");
    BrowserRequest sub{*url, RequestHeaders::from_cdp(headers ? *headers : json::Value()),
                       destination_from_cdp(resource_type ? *resource_type : json::Value())};
    std::shared_ptr<Answers> answers = page.traffic.answers;
    ++answers->live;
    auto& signal = answers->signals.emplace_back();
    auto position = std::prev(answers->signals.end());
    asio::co_spawn(state.input->get_executor(), answer(page.traffic.handler, std::move(sub)),
                   asio::bind_cancellation_slot(
                       signal.slot(), [answers, id = *request_id, position, paused_at = Clock::now()](
                                          std::exception_ptr error, std::optional<Response> response) mutable {
                           --answers->live;
                           answers->signals.erase(position);
                           if (answers->wake) {
                               answers->done.push_back({std::move(id), std::move(response), error, paused_at});
                               answers->wake->cancel();
                           }
                       }));
}

// Handles one incoming message: a reply is kept for the command awaiting
// it; an event goes to the page of its session, for its bookkeeping of
// loaders and requests and the answers to its paused requests.
void dispatch(Browser::State& state, json::Value message) {
    const std::string* method = text_member(message, "method");
    if (!method) {
        const json::Value* got = member(message, "id");
        if (!got || !got->is_number_unsigned()) return;
        auto awaited = state.replies.find(got->get<std::uint64_t>());
        if (awaited != state.replies.end()) awaited->second.emplace(std::move(message));
        return;
    }
    const std::string* session = text_member(message, "sessionId");
    PageTarget* page = session ? state.page_of(*session) : nullptr;
    if (!page) return;
    const json::Value empty = json::Value::object();
    const json::Value* params_ptr = member(message, "params");
    const json::Value& params = params_ptr ? *params_ptr : empty;
    if (*method == "Page.lifecycleEvent") {
        const std::string* name = text_member(params, "name");
        const std::string* loader = text_member(params, "loaderId");
        if (name && *name == "DOMContentLoaded" && loader) page->content_loaded.insert(*loader);
    } else if (*method == "Network.requestWillBeSent") {
        const std::string* request_id = text_member(params, "requestId");
        const std::string* loader = text_member(params, "loaderId");
        const json::Value* request = member(params, "request");
        const std::string* url = request ? text_member(*request, "url") : nullptr;
        if (request_id && loader && !loader->empty() && url &&
            (url->starts_with("http://") || url->starts_with("https://"))) {
            page->pending_requests[*request_id] = *loader;
            page->last_activity[*loader] = Clock::now();
        }
    } else if (*method == "Network.loadingFinished" || *method == "Network.loadingFailed") {
        const std::string* request_id = text_member(params, "requestId");
        if (request_id) {
            auto it = page->pending_requests.find(*request_id);
            if (it != page->pending_requests.end()) {
                page->last_activity[it->second] = Clock::now();
                page->pending_requests.erase(it);
            }
        }
    } else if (*method == "Fetch.requestPaused") {
        paused(state, *page, params);
    }
}

// Handles every whole message the browser has written so far, without
// waiting; whether there was any. Everyone waiting is woken by one.
bool pump(Browser::State& state) {
    bool any = false;
    for (;;) {
        std::optional<std::string> text = state.take_message();
        if (!text) {
            if (!state.closed && state.read_available()) continue;
            break;
        }
        any = true;
        dispatch(state, json::parse(*text));
    }
    if (any) state.wake_all();
    return any;
}

// Replies to the finished answers of `page`; whether there were any.
bool reply_finished(Browser::State& state, PageTarget& page) {
    bool any = false;
    for (;;) {
        auto& answers = *page.traffic.answers;
        if (answers.done.empty()) return any;
        Answer finished = std::move(answers.done.front());
        answers.done.pop_front();
        if (finished.error) std::rethrow_exception(finished.error);
        reply_in(state, page.session, finished.request_id, finished.response);
        ++answers.answered;
        answers.answering += Clock::now() - finished.paused_at;
        any = true;
    }
}

// Leaves the waiters' list on every way out of a wait.
struct Waiting {
    std::list<asio::steady_timer*>& list;
    std::list<asio::steady_timer*>::iterator entry;
    Waiting(std::list<asio::steady_timer*>& waiting, asio::steady_timer* timer)
        : list(waiting), entry(waiting.insert(waiting.end(), timer)) {}
    ~Waiting() { list.erase(entry); }
};

// One round of waiting for the browser, for `page` when one is given: fails
// at a stop request or past the deadline; replies to the page's finished
// answers and handles what the browser has written, or when there is
// nothing waits until there may be (a message, an answer, the deadline).
// Callers look again at what they wait for after each round.
asio::awaitable<void> step(Browser::State& state, PageTarget* page, Clock::time_point deadline) {
    if (cancel::stop_requested()) throw cancel::cancelled();
    if (Clock::now() >= deadline) throw Error::make<TimedOut>();
    bool any = page && reply_finished(state, *page);
    if (pump(state) || any) co_return;
    if (state.closed) throw capture_failed();
    std::optional<asio::steady_timer> own;
    asio::steady_timer* timer = page ? page->wake.get() : &own.emplace(state.input->get_executor());
    Waiting registered(state.waiting, timer);
    co_await cancel::wait(wait_for_input(*state.input, *timer, deadline));
}

// Forgets an awaited reply on every way out of its command.
struct Awaited {
    std::unordered_map<std::uint64_t, std::optional<json::Value>>& replies;
    std::uint64_t id;
    ~Awaited() { replies.erase(id); }
};

// Sends a command in `session` and awaits its reply's "result" (null when
// absent), waiting in rounds for `page`.
asio::awaitable<json::Value> call(Browser::State& state, std::string session, PageTarget* page,
                                  std::string_view method, json::Value params, Clock::time_point deadline) {
    const std::uint64_t id = send_in(state, session, method, std::move(params));
    state.replies.emplace(id, std::nullopt);
    Awaited awaited{state.replies, id};
    for (;;) {
        auto& reply = state.replies.find(id)->second;
        if (reply) {
            if (present(*reply, "error")) throw Error(fmt::format("{} ({})", capture_failed().message(), method));
            const json::Value* result = member(*reply, "result");
            co_return result ? *result : json::Value();
        }
        co_await step(state, page, deadline);
    }
}

// Opens a page target, attaches a flattened session to it and enables the
// page, lifecycle, network and request-interception domains.
asio::awaitable<std::unique_ptr<PageTarget>> open_page(Browser::State& state, Clock::time_point deadline) {
    auto created_call = call(state, {}, nullptr, "Target.createTarget", params("url", "about:blank"), deadline);
    json::Value target = co_await std::move(created_call);
    const std::string* target_id = text_member(target, "targetId");
    if (!target_id) throw Error(start_failed());
    auto attach_call =
        call(state, {}, nullptr, "Target.attachToTarget", params("targetId", *target_id, "flatten", true), deadline);
    json::Value attached = co_await std::move(attach_call);
    const std::string* session = text_member(attached, "sessionId");
    if (!session) throw Error(start_failed());
    auto page = std::make_unique<PageTarget>();
    page->session = *session;
    page->wake = std::make_unique<asio::steady_timer>(state.input->get_executor());
    PageTarget* made = page.get();
    auto page_enable_call = call(state, made->session, made, "Page.enable", json::Value::object(), deadline);
    co_await std::move(page_enable_call);
    auto lifecycle_call =
        call(state, made->session, made, "Page.setLifecycleEventsEnabled", params("enabled", true), deadline);
    co_await std::move(lifecycle_call);
    auto network_call = call(state, made->session, made, "Network.enable", json::Value::object(), deadline);
    co_await std::move(network_call);
    auto bypass_call =
        call(state, made->session, made, "Network.setBypassServiceWorker", params("bypass", true), deadline);
    co_await std::move(bypass_call);
    auto cache_call =
        call(state, made->session, made, "Network.setCacheDisabled", params("cacheDisabled", true), deadline);
    co_await std::move(cache_call);
    auto interception_call = call(state, made->session, made, "Fetch.enable", interception_patterns(), deadline);
    co_await std::move(interception_call);
    co_return page;
}

}  // namespace

asio::awaitable<json::Value> Browser::command(std::string_view method, json::Value params,
                                              Clock::time_point deadline) {
    return call(*state_, state_->attachment_id, nullptr, method, std::move(params), deadline);
}

asio::awaitable<void> Browser::configure() {
    State& state = *state_;
    auto opening = open_page(state, Clock::now() + START_TIME);
    std::unique_ptr<PageTarget> page = co_await std::move(opening);
    state.attachment_id = page->session;
    state.pages.push_back(std::move(page));
}

namespace {

// Cancels the answers still in progress when a rendering ends, on every way
// out of it.
// The page target is free again after.
struct DropAnswers {
    PageTarget& page;
    ~DropAnswers() {
        page.drop_answers();
        page.traffic.document.reset();
        page.traffic.handler = nullptr;
        page.busy = false;
    }
};

}  // namespace

// GCC 12 takes the frame's sized delete for a mismatch with its aligned new,
// both Boost.Asio's own for coroutine frames: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Snapshot> Browser::render(const url::Url& page, Response document, bool slow, PageHandler handler,
                                          std::function<void()> on_quiet) {
    State& state = *state_;
    PageTarget* target = nullptr;
    for (const auto& free : state.pages)
        if (!free->busy) {
            target = free.get();
            break;
        }
    if (!target) {
        // Every page target renders a page already: one more is opened.
        auto opening = open_page(state, Clock::now() + START_TIME);
        std::unique_ptr<PageTarget> opened = co_await std::move(opening);
        target = opened.get();
        state.pages.push_back(std::move(opened));
    }
    target->busy = true;
    const auto began = Clock::now();
    const auto deadline = began + RENDER_TIME;
    const auto settle_end = deadline - kSettleMargin;
    target->content_loaded.clear();
    target->pending_requests.clear();
    target->last_activity.clear();
    target->drop_answers();
    target->traffic.answers->wake = target->wake.get();
    target->traffic.document.emplace(page.href(), std::move(document));
    target->traffic.handler = std::move(handler);
    DropAnswers guard{*target};
    const std::string session = target->session;
    auto command = [&](std::string_view method, json::Value arguments, Clock::time_point until) {
        return call(state, session, target, method, std::move(arguments), until);
    };
    auto receive = [&](Clock::time_point until) { return step(state, target, until); };

    auto navigate_call = command("Page.navigate", params("url", page.href()), deadline);
    json::Value navigation = co_await std::move(navigate_call);
    const std::string* loader_ptr = text_member(navigation, "loaderId");
    if (present(navigation, "errorText") || !loader_ptr) throw capture_failed();
    const std::string loader = *loader_ptr;
    while (!target->content_loaded.contains(loader)) co_await receive(deadline);
    const auto loaded_at = Clock::now();

    const std::string* frame = text_member(navigation, "frameId");
    if (!frame) throw capture_failed();
    auto world_call = command("Page.createIsolatedWorld", params("frameId", *frame), deadline);
    json::Value world = co_await std::move(world_call);
    const json::Value* context = member(world, "executionContextId");
    if (!context || !context->is_number_integer() ||
        (!context->is_number_unsigned() && context->get<std::int64_t>() < 0))
        throw capture_failed();
    const std::uint64_t context_id = context->get<std::uint64_t>();

    bool settled = false;
    std::optional<Clock::time_point> quiet_since;
    // When a page with scripts would have settled but for its longer wait.
    std::optional<Clock::time_point> quiet_wait_from;
    Clock::time_point last_activity = loaded_at;
    std::uint64_t looks = 0;
    Clock::duration looking{};
    while (Clock::now() < settle_end) {
        json::Value observed;
        const auto look_began = Clock::now();
        try {
            auto observation = command(
                "Runtime.evaluate",
                params("contextId", context_id, "expression", std::string(kObservation), "returnByValue", true),
                settle_end);
            observed = co_await std::move(observation);
        } catch (const Error& error) {
            if (error.has<TimedOut>() && !cancel::is_cancelled(error)) break;
            throw;
        }
        ++looks;
        looking += Clock::now() - look_began;
        if (present(observed, "exceptionDetails")) throw capture_failed();
        auto activity = target->last_activity.find(loader);
        const auto last = activity == target->last_activity.end() ? loaded_at : activity->second;
        last_activity = last;
        bool pending = false;
        for (const auto& [request, owner] : target->pending_requests)
            if (owner == loader) {
                pending = true;
                break;
            }
        const auto now = Clock::now();
        if (!target->traffic.in_progress() && !pending && now - last >= kSettleQuiet) {
            if (!quiet_since) {
                quiet_since = now;
                if (on_quiet) on_quiet();
            }
            const json::Value* result = member(observed, "result");
            const json::Value* value = result ? member(*result, "value") : nullptr;
            if ((!slow || now - *quiet_since >= kSlowQuiet) && value && value->is_boolean() && value->get<bool>()) {
                settled = true;
                break;
            }
            if (slow && value && value->is_boolean() && value->get<bool>() && !quiet_wait_from) quiet_wait_from = now;
        }
        // The pause between two observations still answers the page's
        // requests, so that none of them waits for the next round.
        try {
            const auto pause_end = std::min(Clock::now() + kSettlePause, settle_end);
            for (;;) co_await receive(pause_end);
        } catch (const Error& error) {
            if (!error.has<TimedOut>() || cancel::is_cancelled(error)) throw;
        }
    }

    const auto settled_at = Clock::now();
    RenderTimes times;
    times.loading = loaded_at - began;
    times.settling = settled_at - loaded_at;
    times.looks = looks;
    times.looking = looking;
    times.quiet_wait = quiet_wait_from ? settled_at - *quiet_wait_from : Clock::duration::zero();
    if (settled) times.quiet_network = settled_at - last_activity;
    times.answered = target->traffic.answers->answered;
    times.answering = target->traffic.answers->answering;
    // Answers still in progress are dropped; their requests stay paused.
    target->drop_answers();
    target->traffic.answers->wake = target->wake.get();
    auto outer_call = command("Runtime.evaluate",
                              params("contextId", context_id, "expression", std::string(kMarkup), "returnByValue", true),
                              deadline);
    json::Value outer = co_await std::move(outer_call);
    times.markup = Clock::now() - settled_at;
    const json::Value* result = member(outer, "result");
    const std::string* html = result ? text_member(*result, "value") : nullptr;
    if (!html) throw capture_failed();
    if (html->size() > MAX_HTML)
        throw Error(std::string(
            i18n::text("Ответ превышает лимит размера ресурса", "The response exceeds the resource size limit")));
    times.total = Clock::now() - began;
    co_return Snapshot{*html, settled, times};
}
#pragma GCC diagnostic pop

namespace {

// Sends a first command and waits for its answer: the browser reads its pipe
// once it is up. Rounds of 40 ms check for a stop, the deadline and an exit.
void await_first_answer(Browser& browser, Browser::State& state, process::Child& child) {
    const auto deadline = Clock::now() + START_TIME;
    const std::uint64_t id = browser.send("Browser.getVersion", json::Value::object());
    for (;;) {
        cancel::check();
        while (auto text = state.take_message()) {
            json::Value message = json::parse(*text);
            const json::Value* got = member(message, "id");
            if (got && got->is_number_unsigned() && got->get<std::uint64_t>() == id) {
                if (present(message, "error")) throw Error(start_failed());
                return;
            }
        }
        if (state.closed) {
            // The child closed its end of the pipe: it has exited or is
            // about to.
            for (int i = 0; i < 25 && !child.try_wait(); ++i) ::usleep(2000);
            throw Error("the browser exited before it answered").context(start_failed());
        }
        if (auto status = child.try_wait())
            throw Error(fmt::format("the browser exited ({} {})", status->signaled ? "signal" : "status", status->code))
                .context(start_failed());
        if (Clock::now() >= deadline) throw Error("the browser did not answer in time").context(start_failed());
        pollfd fd{state.from_browser.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&fd, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kStartPoll.count()))) < 0 &&
            errno != EINTR)
            throw os_error(errno);
        state.read_available();
    }
}

}  // namespace

Browser Browser::start(asio::io_context& runtime) {
    try {
        platform::ignore_sigpipe();
        const fs::path executable = find_executable();
        auto state = std::make_unique<State>();
        state->profile.emplace(storage::temp_dir("tarnwick-chromium-"));
        state->temporary.emplace(temporary_dir());
        auto [proxy, port] = dead_end_proxy();
        state->proxy = std::move(proxy);

        auto [child_reads, we_write] = high_pipe();
        auto [we_read, child_writes] = high_pipe();
        platform::grow_pipe(we_write.get(), 1 << 20);
        process::Command command = process::Command::inherit(executable);
        command.arguments = arguments(port, state->profile->path());
        confine(command, state->profile->path(), state->temporary->path());
        command.descriptors = {{child_reads.get(), 3}, {child_writes.get(), 4}};
        state->process.emplace(process::Child::spawn(command, process::Pipes{}), state->profile->path().string() + "/");
        child_reads.reset();
        child_writes.reset();
        set_nonblocking(we_write.get());
        set_nonblocking(we_read.get());
        state->to_browser = std::move(we_write);
        state->from_browser = std::move(we_read);
        const int duplicate = ::fcntl(state->from_browser.get(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) throw os_error(errno);
        state->input = std::make_unique<asio::posix::stream_descriptor>(runtime, duplicate);

        State& kept = *state;
        Browser browser(std::move(state));
        await_first_answer(browser, kept, kept.process->child());
        block_on(runtime, browser.configure());
        return browser;
    } catch (...) {
        Error error = current_error();
        if (error.message() != start_failed()) error.context(start_failed());
        throw error;
    }
}

}  // namespace wick_core::web::browser
