// Test shards: 2
// The rendering browser against Debian's Chromium (through a wrapper that
// turns its sandbox off when the tests run as root) and against small fake
// browsers named by TARNWICK_CHROMIUM. After every browser: no process of its
// group is left and its profile folder is gone.
#include "wick_core/web/browser/renderer.hpp"

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/net.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/web/url_rules.hpp"

namespace wick_core::web::browser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPrograms = TARNWICK_SUPPORT_PROGRAMS;

using tarnwick_test::Env;

Env real_chromium() { return Env("TARNWICK_CHROMIUM", kPrograms + "/chromium_no_sandbox.sh"); }

// Where a browser left its traces, checked after it is gone.
struct Traces {
    pid_t group;
    fs::path profile;
    fs::path temporary;
};

Traces traces_of(const Browser& browser) { return {browser.pid(), browser.profile(), browser.temporary()}; }

void expect_gone(const Traces& traces) {
    EXPECT_FALSE(platform::process_group_alive(traces.group)) << "a process of the browser's group survived";
    EXPECT_EQ(tarnwick_test::all_process_texts().find(traces.profile.string()), std::string::npos)
        << "a process naming the profile survived";
    EXPECT_FALSE(fs::exists(traces.profile)) << traces.profile;
    EXPECT_FALSE(fs::exists(traces.temporary)) << traces.temporary;
}

// The user's home and XDG folders, for as long as it lives, are an empty
// folder of the test's: whatever the browser writes outside its profile
// lands there.
struct FakeHome {
    tarnwick_test::TempDir dir{"tarnwick-home-"};
    Env home{"HOME", dir.path().string()};
    Env config{"XDG_CONFIG_HOME", std::nullopt};
    Env cache{"XDG_CACHE_HOME", std::nullopt};
    Env data{"XDG_DATA_HOME", std::nullopt};
    Env runtime{"XDG_RUNTIME_DIR", std::nullopt};

    void expect_untouched() const {
        std::vector<std::string> written;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) written.push_back(entry.path().string());
        EXPECT_TRUE(written.empty()) << testing::PrintToString(written);
        EXPECT_EQ(tarnwick_test::all_process_texts().find(dir.path().string()), std::string::npos)
            << "a process naming the home folder survived";
    }
};

// Starts the real browser. On a machine so loaded that Chromium needs more
// than the start time to come up, the start is tried again (twice at most):
// these tests are about rendering, not about the machine's speed.
Browser start_browser(asio::io_context& runtime) {
    for (int attempt = 1;; ++attempt) {
        try {
            return Browser::start(runtime);
        } catch (const Error& error) {
            const bool slow = error.has<TimedOut>() || error.full().find("did not answer in time") != std::string::npos;
            if (!slow || attempt == 3) throw;
        }
    }
}

std::string start_error(asio::io_context& runtime) {
    try {
        Browser browser = Browser::start(runtime);
        return "started";
    } catch (const Error& error) {
        return error.full();
    }
}

// A site served from memory; every request the page makes is noted.
struct Site {
    std::map<std::string, Response> answers;
    std::vector<BrowserRequest> seen;
    std::map<std::string, std::chrono::milliseconds> delays;

    PageHandler handler() {
        return [this](BrowserRequest request) -> asio::awaitable<std::optional<Response>> {
            seen.push_back(request);
            auto delay = delays.find(request.url.href());
            if (delay != delays.end()) {
                asio::steady_timer timer(co_await asio::this_coro::executor, delay->second);
                co_await timer.async_wait(asio::use_awaitable);
            }
            auto it = answers.find(request.url.href());
            if (it == answers.end()) co_return std::nullopt;
            co_return it->second;
        };
    }

    const BrowserRequest* find(std::string_view url) const {
        for (const auto& request : seen)
            if (request.url.href() == url) return &request;
        return nullptr;
    }
};

// Answers through `handler`, but holds the answer to `url` back until
// `release` fires (its expiry set to the past), however long that takes.
asio::awaitable<std::optional<Response>> held_back(PageHandler handler, std::string url, asio::steady_timer& release,
                                                   BrowserRequest request) {
    if (request.url.href() == url) {
        boost::system::error_code released;
        co_await release.async_wait(asio::redirect_error(asio::use_awaitable, released));
    }
    co_return co_await handler(std::move(request));
}

Response html(std::string body) { return Response{200, {{"content-type", "text/html; charset=utf-8"}}, std::move(body)}; }

Snapshot render(asio::io_context& runtime, Browser& browser, std::string_view page, Response document, bool slow,
                PageHandler handler) {
    return block_on(runtime, browser.render(validate_url(page), std::move(document), slow, std::move(handler)));
}

const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08"
    "\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c"
    "\x10\x0a\x00\x1f\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// A page built by its scripts: a list filled from fetched JSON (answered
// late), a lazily loaded image far below the fold, a web font and a style
// sheet added by script; a frame and a POST that must be refused.
TEST(Render, BuildsThePageFromItsScriptsWithEveryRequestAnswered) {
    auto chromium = real_chromium();
    FakeHome home;
    asio::io_context runtime;
    Site site;
    site.answers["http://site.test/data.json"] = {200, {{"content-type", "application/json"}}, R"(["alpha","beta"])"};
    site.delays["http://site.test/data.json"] = 300ms;
    site.answers["http://site.test/lazy.png"] = {200, {{"content-type", "image/png"}}, kPng};
    site.answers["http://site.test/added.css"] = {
        200, {{"content-type", "text/css"}},
        "@font-face { font-family: Site; src: url(/site.woff2) format('woff2') } h1 { font-family: Site }"};
    site.answers["http://site.test/site.woff2"] = {200, {{"content-type", "font/woff2"}}, "not really a font"};
    const std::string page = R"(<!DOCTYPE html><html><head><title>t</title></head><body><h1>Title</h1>
<ul id="list"></ul><iframe src="/frame.html"></iframe><div style="height: 5000px"></div>
<img id="lazy" loading="lazy" src="/lazy.png" width="2" height="2">
<script>
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = "/added.css";
  document.head.append(link);
  fetch("/post", {method: "POST", body: "x"}).catch(() => {});
  fetch("/data.json").then(r => r.json()).then(items => {
    document.getElementById("list").innerHTML = items.map(i => "<li>" + i + "</li>").join("");
  });
</script></body></html>)";

    Traces traces;
    {
        Browser browser = start_browser(runtime);
        traces = traces_of(browser);
        EXPECT_FALSE(browser.attachment_id().empty());
        Snapshot snapshot = render(runtime, browser, "http://site.test/", html(page), true, site.handler());
        EXPECT_TRUE(snapshot.settled);
        EXPECT_TRUE(snapshot.html.starts_with("<!DOCTYPE html><html>")) << snapshot.html.substr(0, 40);
        EXPECT_NE(snapshot.html.find("<li>alpha</li><li>beta</li>"), std::string::npos) << snapshot.html;
        EXPECT_NE(snapshot.html.find("href=\"/added.css\""), std::string::npos);

        const BrowserRequest* image = site.find("http://site.test/lazy.png");
        ASSERT_TRUE(image);
        EXPECT_EQ(image->destination, Destination::Image);
        ASSERT_TRUE(image->headers.accept);
        EXPECT_NE(image->headers.accept->find("image/"), std::string::npos) << *image->headers.accept;
        const BrowserRequest* style = site.find("http://site.test/added.css");
        ASSERT_TRUE(style);
        EXPECT_EQ(style->destination, Destination::Style);
        ASSERT_TRUE(style->headers.accept);
        EXPECT_NE(style->headers.accept->find("text/css"), std::string::npos);
        const BrowserRequest* font = site.find("http://site.test/site.woff2");
        ASSERT_TRUE(font);
        EXPECT_EQ(font->destination, Destination::Font);
        const BrowserRequest* data = site.find("http://site.test/data.json");
        ASSERT_TRUE(data);
        EXPECT_EQ(data->destination, Destination::Other);
        EXPECT_FALSE(site.find("http://site.test/frame.html")) << "a frame document reached the handler";
        EXPECT_FALSE(site.find("http://site.test/post")) << "a POST reached the handler";
        EXPECT_FALSE(site.find("http://site.test/")) << "the page's own document reached the handler";

        // The same browser renders the next page; the first page's document
        // answer is not served again.
        Site second;
        Snapshot next = render(runtime, browser, "http://site.test/two", html("<p id=two>second</p>"), false,
                               second.handler());
        EXPECT_TRUE(next.settled);
        EXPECT_TRUE(next.html.starts_with("<html>")) << "a page without a doctype gained one";
        EXPECT_NE(next.html.find("<p id=\"two\">second</p>"), std::string::npos);
        EXPECT_FALSE(second.find("http://site.test/two"));
        EXPECT_FALSE(second.find("http://site.test/data.json"));

        // A page with scripts waits for the network to stay quiet a while:
        // what its script does two seconds after loading is in the copy.
        Snapshot late = render(runtime, browser, "http://site.test/late",
                               html("<!DOCTYPE html><script>setTimeout(() => document.body.append("
                                    "Object.assign(document.createElement('p'), {id: 'late'})), 2000)</script>"),
                               true, second.handler());
        EXPECT_NE(late.html.find("<p id=\"late\">"), std::string::npos) << late.html;
    }
    expect_gone(traces);
    home.expect_untouched();
}

// The browser has no network of its own: with every interception failed, a
// page that asks a loopback server for an image, a fetch and a WebSocket
// reaches nothing, so the server's accept queue stays empty.
TEST(Render, ReachesNoNetworkOfItsOwn) {
    auto chromium = real_chromium();
    asio::io_context runtime;
    tarnwick_test::Listener server;
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    const std::string page = "<!DOCTYPE html><body><img src=\"http://" + target +
                             "/x\"><script>new WebSocket(\"ws://" + target + "/socket\"); fetch(\"http://" + target +
                             "/y\").catch(() => {}); fetch(\"https://" + target + "/z\").catch(() => {});</script>";
    Site site;
    Traces traces;
    {
        Browser browser = start_browser(runtime);
        traces = traces_of(browser);
        Snapshot snapshot = render(runtime, browser, "http://site.test/", html(page), true, site.handler());
        EXPECT_NE(snapshot.html.find("/x"), std::string::npos);
        EXPECT_TRUE(site.find("http://" + target + "/x"));
        EXPECT_TRUE(site.find("http://" + target + "/y"));
        pollfd fd{server.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&fd, 1, 500), 0) << "the browser connected to the loopback server";
    }
    expect_gone(traces);
}

// A page of about 5 MiB of HTML renders whole, and so does one far taller
// than the browser's window; a page whose timers keep changing it never
// settles and is taken when the settle time runs out.
TEST(Render, LargePagesAndPagesThatNeverSettle) {
    auto chromium = real_chromium();
    asio::io_context runtime;
    // Mostly hidden, so that there is nothing to scroll and little to lay out.
    std::string large = "<!DOCTYPE html><body><h1>Large</h1><div hidden>";
    for (int i = 0; large.size() < 5 * 1024 * 1024; ++i) large += "<p>part " + std::to_string(i) + " of a large page</p>\n";
    const std::string tall_page = "<!DOCTYPE html><body><div style=\"height: 400000px\">top</div>"
                                  "<p>the end of a tall page</p>";
    const std::string restless =
        "<!DOCTYPE html><body><p id=t></p><script>setInterval(() => "
        "{ document.getElementById('t').textContent = performance.now() }, 50)</script>";
    Traces traces;
    {
        Browser browser = start_browser(runtime);
        traces = traces_of(browser);
        Site site;
        Snapshot big = render(runtime, browser, "http://site.test/large", html(large), false, site.handler());
        EXPECT_TRUE(big.settled);
        EXPECT_GT(big.html.size(), 5u * 1024 * 1024);
        EXPECT_NE(big.html.find("of a large page</p>"), std::string::npos);

        // A page far taller than the settle time can go through window by
        // window, as a documentation site's index is, still reaches its
        // bottom and settles.
        Snapshot tall = render(runtime, browser, "http://site.test/tall", html(tall_page), false, site.handler());
        EXPECT_TRUE(tall.settled);
        EXPECT_NE(tall.html.find("the end of a tall page"), std::string::npos);

        Snapshot busy = render(runtime, browser, "http://site.test/busy", html(restless), true, site.handler());
        EXPECT_FALSE(busy.settled);
        EXPECT_NE(busy.html.find("<p id=\"t\">"), std::string::npos);
    }
    expect_gone(traces);
}

// Pages rendered at the same time by one browser, each in a target of its
// own: each is served its own document and its own answers to the same
// request, settles by itself (the first one's answer is held back until
// the others have ended, so it ends last though it started first) and holds
// only what its own script built. A page rendered after them takes a free
// target.
TEST(Render, PagesRenderedAtTheSameTime) {
    auto chromium = real_chromium();
    asio::io_context runtime;
    const std::string page =
        "<!DOCTYPE html><ul id=list></ul><script>fetch('/data.json').then(r => r.json()).then(items => "
        "{ document.getElementById('list').innerHTML = items.map(i => '<li>' + i + '</li>').join(''); });</script>";
    constexpr int kPages = 3;
    std::vector<Site> sites(kPages + 1);
    std::vector<url::Url> urls;
    for (int i = 0; i <= kPages; ++i) {
        sites[i].answers["http://site.test/data.json"] = {
            200, {{"content-type", "application/json"}}, "[\"from page " + std::to_string(i) + "\"]"};
        urls.push_back(validate_url("http://site.test/p" + std::to_string(i)));
    }
    asio::steady_timer release(runtime, asio::steady_timer::time_point::max());
    PageHandler late = [&release, handler = sites[0].handler()](BrowserRequest request) {
        return held_back(handler, "http://site.test/data.json", release, std::move(request));
    };
    Traces traces;
    {
        Browser browser = start_browser(runtime);
        traces = traces_of(browser);
        std::vector<std::optional<Snapshot>> snapshots(kPages);
        std::vector<int> finished;
        int others_ended = 0;
        for (int i = 0; i < kPages; ++i)
            asio::co_spawn(runtime, browser.render(urls[i], html(page), true, i == 0 ? late : sites[i].handler()),
                           [&, i](std::exception_ptr error, Snapshot snapshot) {
                               if (error) {
                                   try {
                                       std::rethrow_exception(error);
                                   } catch (const Error& failure) {
                                       ADD_FAILURE() << "page " << i << ": " << failure.full();
                                   }
                               } else {
                                   snapshots[i] = std::move(snapshot);
                               }
                               finished.push_back(i);
                               if (i != 0 && ++others_ended == kPages - 1)
                                   release.expires_at(asio::steady_timer::time_point::min());
                           });
        runtime.restart();
        while (finished.size() < kPages) ASSERT_GT(runtime.run_one(), 0u);
        EXPECT_EQ(finished.back(), 0) << "the page with the late answer did not end last";
        for (int i = 0; i < kPages; ++i) {
            ASSERT_TRUE(snapshots[i]) << i;
            EXPECT_TRUE(snapshots[i]->settled) << i;
            for (int j = 0; j <= kPages; ++j)
                EXPECT_EQ(snapshots[i]->html.find("<li>from page " + std::to_string(j) + "</li>") != std::string::npos,
                          i == j)
                    << "page " << i << ": " << snapshots[i]->html;
            EXPECT_TRUE(sites[i].find("http://site.test/data.json")) << i;
        }
        Snapshot alone = block_on(runtime, browser.render(urls[kPages], html(page), true, sites[kPages].handler()));
        EXPECT_NE(alone.html.find("<li>from page 3</li>"), std::string::npos) << alone.html;
    }
    expect_gone(traces);
}

// A stop request while a page loads ends the rendering with the stop error
// as soon as the handler returns.
TEST(Render, StopRequestEndsTheRenderingAtOnce) {
    auto chromium = real_chromium();
    asio::io_context runtime;
    cancel::Cancellation handle;
    auto scope = handle.enter();
    Traces traces;
    {
        Browser browser = start_browser(runtime);
        traces = traces_of(browser);
        PageHandler stop = [&](BrowserRequest) -> asio::awaitable<std::optional<Response>> {
            handle.request();
            co_return std::nullopt;
        };
        const std::string page = "<!DOCTYPE html><body><img src=/a.png><script>setInterval(() => "
                                 "document.body.dataset.t = performance.now(), 50)</script>";
        try {
            render(runtime, browser, "http://site.test/", html(page), true, stop);
            ADD_FAILURE() << "the rendering went on after the stop";
        } catch (const Error& error) {
            EXPECT_TRUE(cancel::is_cancelled(error)) << error.full();
        }
    }
    expect_gone(traces);
}

// Stand-in browsers: one that exits at once fails without waiting out the
// start time, and so does one that leaves a helper in a session of its own
// behind, which ends all the same; one that never answers is stopped by the
// deadline; one that answers the set-up without a target fails it. No
// folder of the browser is left, in the workspace nor in the system's
// temporary folder.
TEST(Start, FakeBrowsersThatFail) {
    tarnwick_test::TempDir folder;
    auto fake = [&](const std::string& mode) {
        const fs::path script = folder.path() / (mode + ".sh");
        tarnwick_test::write_file(script, "#!/bin/sh\nexec python3 " + kPrograms + "/fake_devtools.py " + mode + " " +
                                              (folder.path() / (mode + ".log")).string() + " \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    };
    auto run = [&](const std::string& mode) {
        Env named("TARNWICK_CHROMIUM", fake(mode));
        auto workspace = storage::workspace(folder.path() / "work");
        fs::create_directories(folder.path() / "work");
        fs::create_directories(folder.path() / "tmp");
        Env temporary("TMPDIR", (folder.path() / "tmp").string());
        asio::io_context runtime;
        std::string error = start_error(runtime);
        EXPECT_TRUE(fs::is_empty(folder.path() / "work")) << "a profile folder was left behind";
        EXPECT_TRUE(fs::is_empty(folder.path() / "tmp")) << "a temporary folder was left behind";
        // The stand-in and its helper name its folder on their command lines.
        EXPECT_EQ(tarnwick_test::all_process_texts().find(folder.path().string()), std::string::npos)
            << "a stand-in browser or its helper survived";
        return error;
    };
    i18n::Reset language(i18n::current());
    i18n::detail::set_language(i18n::Language::English);
    for (const std::string mode : {"exit", "helper-exit"}) {
        const std::string error = run(mode);
        EXPECT_TRUE(error.starts_with("Could not start Chromium for capture: the browser exited")) << mode << ": " << error;
    }
    EXPECT_EQ(run("no-target"), "Could not start Chromium for capture");
    EXPECT_EQ(run("silent"), "Could not start Chromium for capture: the browser did not answer in time");
    {
        Env missing("TARNWICK_CHROMIUM", (folder.path() / "none").string());
        asio::io_context runtime;
        EXPECT_EQ(start_error(runtime), "Could not start Chromium for capture: Install Chrome or Chromium to use browser mode");
    }
    i18n::detail::set_language(i18n::Language::Russian);
    EXPECT_EQ(run("no-target"), "Не удалось запустить Chromium для копирования");
}

// The messages on the pipe, as a stand-in browser received them: the
// command line, the set-up, ids from one counter, the session id once
// attached, keys in alphabetical order, and both kinds of answer. The
// stand-in starts a helper outside its process group, which ends with it.
// Its environment keeps it in its own folders: the temporary ones lie in a
// private folder of a short path, under /tmp when the system's temporary
// folder has a long one, so that the browser's socket paths fit.
TEST(Start, CommandsOnThePipe) {
    tarnwick_test::TempDir folder;
    const fs::path log = folder.path() / "pipe.log";
    const fs::path script = folder.path() / "answer.sh";
    tarnwick_test::write_file(script, "#!/bin/sh\nexec python3 " + kPrograms + "/fake_devtools.py helper " +
                                          log.string() + " \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    Env named("TARNWICK_CHROMIUM", script.string());
    const fs::path deep = folder.path() / std::string(100, 'd');
    fs::create_directories(deep);
    Env temporary("TMPDIR", deep.string());
    asio::io_context runtime;
    Traces traces;
    {
        Browser browser = start_browser(runtime);
        traces = traces_of(browser);
        EXPECT_EQ(traces.profile.parent_path(), deep);
        EXPECT_EQ(traces.temporary.parent_path(), "/tmp");
        EXPECT_EQ(fs::status(traces.temporary).permissions(), fs::perms::owner_all);
        std::map<std::string, std::string> environment;
        const std::string environ = tarnwick_test::read_file(fs::path("/proc") / std::to_string(browser.pid()) / "environ");
        for (std::size_t start = 0, end; (end = environ.find('\0', start)) != std::string::npos; start = end + 1) {
            const std::string entry = environ.substr(start, end - start);
            environment[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        }
        EXPECT_EQ(environment["TMPDIR"], traces.temporary.string());
        EXPECT_EQ(environment["XDG_RUNTIME_DIR"], traces.temporary.string());
        EXPECT_EQ(environment["HOME"], (traces.profile / "home").string());
        EXPECT_EQ(environment["DBUS_SESSION_BUS_ADDRESS"], "unix:path=" + (traces.temporary / "no-session-bus").string());
        EXPECT_EQ(browser.attachment_id(), "S1");
        EXPECT_EQ(browser.send("Custom.one", json::Value::object()), 10u);
        browser.reply("r1", Response{200, {{"a", "1"}, {"B", "2"}, {"a", "3"}}, ""});
        browser.reply("r2", Response{404, {}, "hello"});
        browser.reply("r3", std::nullopt);
        block_on(runtime, browser.command("Custom.last", json::Value::object(), Clock::now() + 10s));
    }
    expect_gone(traces);

    std::vector<std::string> lines;
    std::string text = tarnwick_test::read_file(log);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 15u) << text;
    const json::Value args = json::parse(lines[0]);
    ASSERT_TRUE(args.is_array());
    std::vector<std::string> got = args.get<std::vector<std::string>>();
    ASSERT_EQ(got.size(), 22u);
    EXPECT_EQ(got[0], "--headless");
    EXPECT_EQ(got[10], "--password-store=basic");
    EXPECT_EQ(got[11], "--disable-breakpad");
    EXPECT_EQ(got[13], "--disable-background-timer-throttling");
    EXPECT_EQ(got[18], "--remote-debugging-pipe");
    EXPECT_TRUE(got[19].starts_with("--proxy-server=http://127.0.0.1:")) << got[19];
    EXPECT_EQ(got[20], "--user-data-dir=" + traces.profile.string());
    EXPECT_EQ(got[21], "about:blank");
    for (const auto& argument : got) EXPECT_EQ(argument.find("remote-debugging-port"), std::string::npos);

    const std::vector<std::string> expected{
        R"({"id":1,"method":"Browser.getVersion","params":{}})",
        R"({"id":2,"method":"Target.createTarget","params":{"url":"about:blank"}})",
        R"({"id":3,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T1"}})",
        R"({"id":4,"method":"Page.enable","params":{},"sessionId":"S1"})",
        R"({"id":5,"method":"Page.setLifecycleEventsEnabled","params":{"enabled":true},"sessionId":"S1"})",
        R"({"id":6,"method":"Network.enable","params":{},"sessionId":"S1"})",
        R"({"id":7,"method":"Network.setBypassServiceWorker","params":{"bypass":true},"sessionId":"S1"})",
        R"({"id":8,"method":"Network.setCacheDisabled","params":{"cacheDisabled":true},"sessionId":"S1"})",
        R"({"id":9,"method":"Fetch.enable","params":{"patterns":[{"requestStage":"Request","urlPattern":"*"}]},"sessionId":"S1"})",
        R"({"id":10,"method":"Custom.one","params":{},"sessionId":"S1"})",
        R"({"id":11,"method":"Fetch.fulfillRequest","params":{"body":"","requestId":"r1","responseCode":200,"responseHeaders":[{"name":"a","value":"1"},{"name":"B","value":"2"},{"name":"a","value":"3"}]},"sessionId":"S1"})",
        R"({"id":12,"method":"Fetch.fulfillRequest","params":{"body":"aGVsbG8=","requestId":"r2","responseCode":404,"responseHeaders":[]},"sessionId":"S1"})",
        R"({"id":13,"method":"Fetch.failRequest","params":{"errorReason":"BlockedByClient","requestId":"r3"},"sessionId":"S1"})",
        R"({"id":14,"method":"Custom.last","params":{},"sessionId":"S1"})",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]);
}

// The executable: TARNWICK_CHROMIUM wins and must exist; otherwise the
// folders of PATH in order, each tried with every name before the next.
TEST(Start, FindsTheExecutable) {
    tarnwick_test::TempDir folder;
    const fs::path first = folder.path() / "first", second = folder.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    auto touch = [](const fs::path& path) { tarnwick_test::write_file(path, "#!/bin/sh\n"); };
    Env no_override("TARNWICK_CHROMIUM", std::nullopt);
    auto found = [&](std::optional<std::string> path) {
        Env search("PATH", std::move(path));
        try {
            return find_executable().string();
        } catch (const Error& error) {
            return "error: " + error.full();
        }
    };
    const std::string both = first.string() + ":" + second.string();
    i18n::Reset language(i18n::current());
    i18n::detail::set_language(i18n::Language::English);
    EXPECT_EQ(found(both), "error: Install Chrome or Chromium to use browser mode");
    EXPECT_EQ(found(std::nullopt), "error: Install Chrome or Chromium to use browser mode");
    fs::create_directories(first / "chromium");  // a folder is not the program
    touch(second / "chromium");
    EXPECT_EQ(found(both), (second / "chromium").string());
    touch(first / "chrome.exe");
    EXPECT_EQ(found(both), (first / "chrome.exe").string());
    touch(first / "google-chrome");
    EXPECT_EQ(found(both), (first / "google-chrome").string());
    fs::remove(first / "chromium");
    touch(first / "chromium");
    EXPECT_EQ(found(":" + both), (first / "chromium").string());
    {
        Env named("TARNWICK_CHROMIUM", (folder.path() / "missing").string());
        EXPECT_EQ(found(both), "error: Install Chrome or Chromium to use browser mode");
    }
    {
        Env named("TARNWICK_CHROMIUM", (second / "chromium").string());
        EXPECT_EQ(found(both), (second / "chromium").string());
    }
}

}  // namespace
}  // namespace wick_core::web::browser
