// The rendering browser: a headless Chromium that the crawl starts and
// drives over its DevTools protocol, so that the offline copy holds pages as
// their scripts left them.
//
// The browser has no network of its own. Every request it makes is paused by
// the DevTools Fetch domain and answered by the crawler (or refused); what
// might escape the interception (WebSockets, which Fetch does not pause) runs
// into a loopback proxy that never answers and a name resolver that resolves
// nothing. DevTools is spoken over a pair of pipes (the browser's descriptors
// 3 and 4, NUL-delimited JSON messages), never over a debugging port, so no
// other local process can find the browser and drive it.
//
// One browser is used by one thread, the crawl's, on its single-threaded
// asynchronous runtime; nothing here is safe to share between threads. On
// that runtime it renders several pages at the same time, each in a page
// target of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wick_core/error.hpp"
#include "wick_core/json.hpp"
#include "wick_core/process.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/web/page_requests.hpp"

namespace wick_core::web::browser {

using Clock = std::chrono::steady_clock;

// How long the browser may take to come up, and the page set-up after it.
inline constexpr std::chrono::seconds START_TIME{12};
// One rendering; its settle loop ends 3 s before this.
inline constexpr std::chrono::seconds RENDER_TIME{20};
// The largest outer HTML a rendering returns.
inline constexpr std::size_t MAX_HTML = 8 * 1024 * 1024;

// A DevTools wait passed its deadline. The text is chosen when the error is
// displayed, in the displaying thread's language.
class TimedOut final : public Cause {
public:
    std::string message() const override;
};

// The browser executable: the file `TARNWICK_CHROMIUM` names (it must be a
// regular file), else the first regular file named "chromium",
// "chromium-browser", "google-chrome" or "chrome.exe" in the folders of
// `PATH`, folder by folder. Fails with "Install Chrome or Chromium to use
// browser mode".
std::filesystem::path find_executable();

// The arguments the browser is started with, in order; `proxy` is the port
// of the dead-end proxy.
std::vector<std::string> arguments(std::uint16_t proxy, const std::filesystem::path& profile);
// Keeps what the browser writes for its user inside folders of its own,
// removed after it: the home and XDG folders of its environment point into
// "home" in the profile folder (settings, caches); TMPDIR and
// XDG_RUNTIME_DIR name `temporary` (sockets, temporary files); the session
// bus is one that does not exist, so nothing of the user's session (the
// keyring among it) is reached.
void confine(process::Command& command, const std::filesystem::path& profile, const std::filesystem::path& temporary);

// The browser's child process. Dropping it kills the whole process group,
// reaps the child and waits (up to a few seconds) until no other process of
// the group is left, nor any helper that left the group but still names
// `profile` in its command line or environment, so that nothing writes into
// the profile folder after.
class Process {
public:
    Process(process::Child child, std::string profile)
        : child_(std::move(child)), group_(child_.pid()), profile_(std::move(profile)) {}
    Process(Process&& other) noexcept
        : child_(std::move(other.child_)), group_(std::exchange(other.group_, -1)),
          profile_(std::move(other.profile_)) {}
    Process& operator=(Process&&) noexcept;
    ~Process();

    pid_t pid() const { return child_.pid(); }
    process::Child& child() { return child_; }

private:
    void end() noexcept;
    void end_helpers() noexcept;
    process::Child child_;
    pid_t group_;  // kept after the child is reaped: its helpers may outlive it
    std::string profile_;
};

// Where one rendering's time went, for measurements. The parts overlap
// where the work does: sub-requests are answered while the page loads and
// settles, several at a time.
struct RenderTimes {
    Clock::duration total{};       // the whole rendering
    Clock::duration quiet_wait{};  // of it, the longer wait of a page with scripts for its network to stay quiet
    Clock::duration quiet_network{};  // from the page's last network activity until it settled, the wait included
    Clock::duration setup{};       // the browser start and page set-up made for this rendering, if any
    Clock::duration loading{};     // from the navigation to the page's "DOMContentLoaded"
    Clock::duration settling{};    // from there until the page settled, the quiet wait included
    std::uint64_t looks = 0;       // observations of the page while it settled
    Clock::duration looking{};     // their times, from the command to its reply, summed
    Clock::duration markup{};      // reading the outer HTML: the browser's serialisation, the pipe, the parsing
    std::uint64_t answered = 0;    // sub-requests answered through the page handler
    Clock::duration answering{};   // their times from the pause to the answer, summed
    std::uint64_t fetched = 0;     // of them, those the fetcher sent to the server
    Clock::duration fetching{};    // their fetch times, summed, the spacing of request starts included
};
using RenderObserver = std::function<void(const RenderTimes&)>;

// The result of a rendering.
struct Snapshot {
    std::string html;      // the doctype, if any, and the document element's outer HTML
    bool settled = false;  // false when the page had not settled in time
    RenderTimes times;     // `setup`, `fetched` and `fetching` are the caller's to fill
};

// Restores the thread's previous rendering observer.
class RenderObservation {
public:
    explicit RenderObservation(RenderObserver previous) : previous_(std::move(previous)) {}
    RenderObservation(RenderObservation&&) = delete;
    ~RenderObservation();

private:
    RenderObserver previous_;
};

// Tells `observer` the times of every rendering of a crawl that ends on the
// calling thread, until the guard ends.
[[nodiscard]] RenderObservation observe_renderings(RenderObserver observer);
// Whether the calling thread has a rendering observer, and telling it.
bool renderings_observed();
void tell_rendering_observer(const RenderTimes& times);

// Answers one sub-request of a rendered page. None makes the browser fail
// the request as blocked by the client; an error fails the rendering. The
// handler is copied into every answer in progress, so what it captures must
// be owned by it (shared) or outlive the runtime's work: an answer still in
// progress when its rendering ends is cancelled through its coroutine's
// cancellation slot and unwinds the next time the runtime runs.
using PageHandler = std::function<boost::asio::awaitable<std::optional<Response>>(BrowserRequest)>;

class Browser {
public:
    // Finds and starts the browser with a fresh profile, waits for it to
    // answer over its pipe (at most START_TIME, polling every 40 ms, ending at
    // once when the browser exits or a stop is requested), then sets the page
    // up (`configure`) on `runtime`, which must not be running. Any failure
    // releases what was made (the process group is killed and reaped, the
    // browser's folders removed) and comes under the context "Could not
    // start Chromium for capture".
    static Browser start(boost::asio::io_context& runtime);

    Browser(Browser&&) noexcept;
    Browser& operator=(Browser&&) noexcept;
    // Closes the pipes, ends the process group, removes the temporary folder
    // and the profile and closes the proxy listener, in that order.
    ~Browser();

    // Sends one command and gives its id (the first is 1); does not wait for
    // the answer. The message carries "sessionId" once a page is attached.
    // Keys are written in alphabetical order.
    std::uint64_t send(std::string_view method, json::Value params);
    // Answers a paused request: fulfilled with `response`, or failed as
    // blocked by the client without one. The answer is not awaited.
    void reply(std::string_view request_id, const std::optional<Response>& response);

    // Opens a page target, attaches a flattened session to it and enables
    // the page, lifecycle, network and request-interception domains, within
    // START_TIME.
    boost::asio::awaitable<void> configure();
    // Sends a command and awaits its reply's "result" (null when absent).
    // An error reply fails with "Could not capture the rendered page
    // (<method>)"; the deadline with TimedOut; a stop with the stop error.
    boost::asio::awaitable<json::Value> command(std::string_view method, json::Value params, Clock::time_point deadline);

    // Renders one page in a page target no other rendering uses (a new one
    // is opened, within START_TIME, when all are in use): navigates to
    // `page`, serves its document from `document` and its other requests
    // through `handler`, waits for the page to settle (longer when `slow`)
    // and gives its markup. `on_quiet` is called once, when the page's
    // network first falls quiet. Renderings may run at the same time on the
    // runtime, each with its own settle loop and answers.
    boost::asio::awaitable<Snapshot> render(const url::Url& page, Response document, bool slow, PageHandler handler,
                                            std::function<void()> on_quiet = {});

    pid_t pid() const;
    const std::filesystem::path& profile() const;
    const std::filesystem::path& temporary() const;
    const std::string& attachment_id() const;

    struct State;

private:
    explicit Browser(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

// Runs `task` on `runtime` (which must not be running) until it ends and
// gives its value or rethrows its error.
template <class T>
T block_on(boost::asio::io_context& runtime, boost::asio::awaitable<T> task) {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(runtime, std::move(task), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
    } else {
        boost::asio::co_spawn(runtime, std::move(task), [&](std::exception_ptr e, T v) {
            error = e;
            if (!e) value.emplace(std::move(v));
            done = true;
        });
    }
    runtime.restart();
    while (!done)
        if (runtime.run_one() == 0) throw Error("the asynchronous runtime stopped before its task ended");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace wick_core::web::browser
