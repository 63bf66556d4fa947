// Test shards: 4
// A web capture with rendering on, end to end: nginx serves a site whose
// start page is built by JavaScript, the crawl renders it in Debian's
// Chromium with every request of the browser answered through the crawl's
// fetcher, the offline copy holds the built page and opens from disk in
// Chromium with the network refused, and nothing of the browser is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "support/web.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/web/crawl/capture.hpp"
#include "wick_core/web/browser/renderer.hpp"

namespace fs = std::filesystem;
namespace web = wick_core::web;
using tarnwick_test::Env;
using tarnwick_test::Nginx;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;
using testing::HasSubstr;
using testing::Not;

namespace {

const bool RENDER_ENGLISH = (wick_core::i18n::detail::set_language(wick_core::i18n::Language::English), true);
const std::string kPrograms = TARNWICK_SUPPORT_PROGRAMS;

const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08"
    "\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c"
    "\x10\x0a\x00\x1f\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// A start page whose list comes from fetched JSON, with a lazily loaded
// image below the fold and a style sheet (with a web font) added by script.
void write_rendered_site(const fs::path& site) {
    fs::create_directories(site / "img");
    write_file(site / "index.html", R"(<!DOCTYPE html><html><head><title>Built</title></head><body>
<h1>Built by script</h1><ul id="list"></ul><a href="plain.html">plain</a>
<div style="height: 4000px"></div><img id="lazy" loading="lazy" src="img/lazy.png" width="2" height="2">
<script>
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = "added.css";
  document.head.append(link);
  fetch("data.json").then(r => r.json()).then(items => {
    document.getElementById("list").innerHTML = items.map(i => "<li>" + i + "</li>").join("");
  });
</script></body></html>)");
    write_file(site / "data.json", R"(["alpha","beta"])");
    write_file(site / "added.css",
               "@font-face { font-family: Site; src: url(site.woff2) format('woff2') }\n"
               "h1 { font-family: Site; color: rgb(1, 2, 3) }");
    write_file(site / "site.woff2", "not really a font");
    write_file(site / "img" / "lazy.png", kPng);
    write_file(site / "favicon.ico", kPng);  // the browser asks for it on every page
    write_file(site / "plain.html", "<!DOCTYPE html><title>Plain</title><p>no scripts here</p>");
}

std::vector<std::string> paths_requested(const Nginx& nginx) {
    std::vector<std::string> out;
    for (const auto& line : nginx.requests()) {
        const auto first = line.find(' ');
        out.push_back(line.substr(first + 1, line.find(' ', first + 1) - first - 1));
    }
    return out;
}

// A site on nginx, a throw-away folder whose "work" is the thread's
// workspace (where the browser's profile goes), and a capture of the site
// with rendering on into the store inside that folder.
struct Rendered {
    Nginx nginx{Nginx::Options{}};
    TempDir dir;
    fs::path work = make_work(dir.path() / "work");
    wick_core::storage::Workspace workspace = wick_core::storage::workspace(work);
    web::auth::HttpAuth auth;

    explicit Rendered(Nginx::Options options = {}) : nginx(std::move(options)) { write_rendered_site(nginx.site()); }
    static fs::path make_work(fs::path path) {
        fs::create_directories(path);
        return path;
    }
    // On a machine so loaded that Chromium needs more than its start time
    // to come up, the capture is tried again (twice at most) over the same
    // store.
    web::Capture capture(web::HttpOptions options = {}, const std::string& store = "store") {
        options.browser_render = true;
        for (int attempt = 1;; ++attempt) {
            try {
                return web::capture_profile(nginx.url("/"), options, dir.path() / store, std::nullopt, auth,
                                            [](std::uint64_t, std::uint64_t) {});
            } catch (const wick_core::Error& error) {
                const std::string text = error.full();
                const bool slow = text.starts_with("Could not start Chromium for capture: ") &&
                                  (text.find("in time") != std::string::npos);
                if (!slow || attempt == 3) throw;
            }
        }
    }
};

// Whether any process still names `folder` on its command line.
bool process_names(const fs::path& folder) {
    return tarnwick_test::all_process_texts().find(folder.string()) != std::string::npos;
}

TEST(RenderedCapture, JavaScriptSiteEndToEnd) {
    Env chromium("TARNWICK_CHROMIUM", kPrograms + "/chromium_no_sandbox.sh");
    Rendered site;
    const Nginx& nginx = site.nginx;
    const fs::path& work = site.work;
    std::optional<web::Capture> capture;
    capture.emplace(site.capture());
    const web::Report& report = capture->report;

    // The browser and its profile are gone once the crawl ended.
    for (const auto& entry : fs::directory_iterator(work))
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("tarnwick-chromium-"))) << entry.path();
    EXPECT_FALSE(process_names(work)) << "a browser process survived the crawl";

    ASSERT_FALSE(report.resources.empty());
    EXPECT_TRUE(report.resources[0].rendered) << report.pretty();
    for (const auto& issue : report.issues) ADD_FAILURE() << issue.url << ": " << issue.reason;
    std::vector<std::string> urls;
    for (const auto& resource : report.resources) urls.push_back(resource.url);
    EXPECT_THAT(urls, testing::IsSupersetOf({nginx.url("/"), nginx.url("/img/lazy.png"), nginx.url("/added.css"),
                                             nginx.url("/site.woff2"), nginx.url("/plain.html")}));
    for (const auto& resource : report.resources)
        if (resource.url == nginx.url("/plain.html")) { EXPECT_TRUE(resource.rendered); }

    // Every request of the browser went through the fetcher: the server saw
    // each of them, and each path only as often as the fetcher asked.
    const std::vector<std::string> requested = paths_requested(nginx);
    for (const char* path : {"/", "/data.json", "/added.css", "/site.woff2", "/img/lazy.png"})
        EXPECT_THAT(requested, testing::Contains(path)) << path;

    // The offline copy holds the page as its script left it, without scripts.
    const fs::path folder = capture->dir.path();
    const std::string start = read_file(folder / "offline" / "index.html");
    EXPECT_THAT(start, HasSubstr("<li>alpha</li><li>beta</li>"));
    EXPECT_THAT(start, Not(HasSubstr("<script")));
    EXPECT_THAT(start, Not(HasSubstr(nginx.url("/"))));

    // Opened from disk in Chromium with every connection refused, the copy
    // shows the built list in standards mode, loads its image and style
    // sheet, and asks the network for nothing.
    const std::string expression =
        "JSON.stringify({items: document.querySelectorAll('li').length, mode: document.compatMode,"
        " image: document.getElementById('lazy').naturalWidth > 0,"
        " color: getComputedStyle(document.querySelector('h1')).color})";
    std::string output;
    ASSERT_EQ(tarnwick_test::run("python3 " + kPrograms + "/chromium_page.py '" + (folder / "offline/index.html").string() +
                                     "' \"" + expression + "\"",
                                 &output),
              0)
        << output;
    const auto opened = wick_core::json::parse(output.substr(output.find('{')));
    const auto page = wick_core::json::parse(opened["value"].get<std::string>());
    EXPECT_EQ(page["items"], 2);
    EXPECT_EQ(page["mode"], "CSS1Compat") << "the rendered page lost its doctype";
    EXPECT_EQ(page["image"], true);
    EXPECT_EQ(page["color"], "rgb(1, 2, 3)");
    for (const auto& url : opened["requests"]) {
        const std::string text = url.get<std::string>();
        EXPECT_TRUE(text.starts_with("file://") || text.starts_with("data:")) << text;
    }
    EXPECT_TRUE(opened["failed"].empty()) << opened.dump();

    // A second capture over the same store is answered from its finished
    // checkpoint, renderings included, without starting a browser.
    const std::size_t before = nginx.requests().size();
    {
        Env no_browser("TARNWICK_CHROMIUM", (site.dir.path() / "no-browser").string());
        web::Capture again = site.capture();
        EXPECT_EQ(again.report, report);
        EXPECT_THAT(read_file(again.dir.path() / "offline" / "index.html"), HasSubstr("<li>alpha</li>"));
    }
    EXPECT_EQ(nginx.requests().size(), before);
}

// A page that navigates away while it renders and hides markup in places
// our parser and the browser's read apart: whether its rendering is kept or
// the page falls back to its own text, the copy opened from disk in
// Chromium, scripting on and off, asks for nothing and stays on its file.
TEST(RenderedCapture, APageThatNavigatesAwayStaysInertInTheCopy) {
    Env chromium("TARNWICK_CHROMIUM", kPrograms + "/chromium_no_sandbox.sh");
    Rendered site;
    write_file(site.nginx.site() / "index.html",
               "<!DOCTYPE html><p id=kept>kept</p><script>location.href = 'https://evil.test/away'</script>"
               "<svg></p><style><a id=\"</style><meta http-equiv='refresh' content='0;url=https://evil.test/svg'>\">"
               "</a></style></svg><form><math><mtext></form><form><mglyph><style></math><img title=\"</style>"
               "<meta http-equiv='refresh' content='0;url=https://evil.test/math'>\">");
    web::Capture capture = site.capture();
    const fs::path page = capture.dir.path() / "offline" / "index.html";
    for (const char* scripting : {"on", "off"}) {
        std::string output;
        ASSERT_EQ(tarnwick_test::run("python3 " + kPrograms + "/chromium_page.py '" + page.string() +
                                         "' \"location.href + ' ' + !!document.getElementById('kept')\" 1.5 " +
                                         scripting,
                                     &output),
                  0)
            << output;
        const auto opened = wick_core::json::parse(output.substr(output.find('{')));
        EXPECT_EQ(opened["value"], "file://" + page.string() + " true") << scripting << ": " << read_file(page);
        for (const auto& url : opened["requests"])
            EXPECT_TRUE(url.get<std::string>().starts_with("file://")) << scripting << ": " << url;
    }
}

// Up to four pages are rendered at the same time, the next starting as soon
// as one ends, and all are recorded in queue order: the report and the
// offline copy are those of rendering one page after another, though the
// first page, whose data comes late and whose title keeps changing for 10 s,
// ends after pages behind it, among them pages of the next batch that
// started while it still settled; each page holds what its own script built.
TEST(RenderedCapture, PagesRenderedTogetherAreRecordedInQueueOrder) {
    Env chromium("TARNWICK_CHROMIUM", kPrograms + "/chromium_no_sandbox.sh");
    Rendered site;
    constexpr int kPages = 6;
    std::string index = "<!DOCTYPE html><title>Pages</title>";
    for (int i = 0; i < kPages; ++i) {
        index += "<a href=p" + std::to_string(i) + ".html>" + std::to_string(i) + "</a>";
        const std::string changing =
            i == 0 ? "let n = 0; const t = setInterval(() => { document.title = 'changed ' + ++n;"
                     " if (n === 50) clearInterval(t) }, 200);"
                   : "";
        write_file(site.nginx.site() / ("p" + std::to_string(i) + ".html"),
                   "<!DOCTYPE html><title>start</title><ul id=list></ul><a href=index.html>back</a><script>" +
                       changing + "setTimeout(() => fetch('d" + std::to_string(i) +
                       ".json').then(r => r.json()).then(items => { list.innerHTML = "
                       "items.map(i => '<li>' + i + '</li>').join('') }), " + std::to_string(i % 4 == 0 ? 1500 : 0) +
                       ")</script>");
        write_file(site.nginx.site() / ("d" + std::to_string(i) + ".json"), "[\"built on page " + std::to_string(i) + "\"]");
    }
    write_file(site.nginx.site() / "index.html", index);
    web::HttpOptions one_by_one;
    one_by_one.parallel_downloads = 1;
    const web::Capture alone = site.capture(one_by_one, "alone");
    web::HttpOptions together;
    together.parallel_downloads = 4;
    // Each rendering's span, in order of ending.
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    std::optional<web::Capture> batched;
    {
        auto observed = web::browser::observe_renderings([&](const web::browser::RenderTimes& times) {
            spans.emplace_back(Clock::now() - times.total, Clock::now());
        });
        batched.emplace(site.capture(together, "together"));
    }

    EXPECT_TRUE(batched->report.issues.empty()) << batched->report.pretty();
    EXPECT_EQ(batched->report.resources, alone.report.resources);
    for (int i = 0; i < kPages; ++i) {
        const std::string name = "offline/p" + std::to_string(i) + ".html";
        const std::string page = read_file(batched->dir.path() / name);
        EXPECT_THAT(page, HasSubstr("<li>built on page " + std::to_string(i) + "</li>")) << name;
        EXPECT_EQ(page, read_file(alone.dir.path() / name)) << name;
    }
    EXPECT_THAT(read_file(batched->dir.path() / "offline/p0.html"), HasSubstr("<title>changed 50</title>"));
    // Some page started once another had ended, while a third that began
    // before that end still ran: renderings do not wait for their batch's
    // slowest. The start page, rendered alone first, is left out; the
    // pages' link back to "index.html" is one more page.
    ASSERT_EQ(spans.size(), kPages + 2u);
    bool slid = false;
    for (std::size_t x = 1; x < spans.size(); ++x)
        for (std::size_t y = 1; y < spans.size(); ++y)
            for (std::size_t z = 1; z < spans.size(); ++z)
                slid = slid || (spans[z].first < spans[x].second && spans[x].second <= spans[y].first &&
                                spans[y].first < spans[z].second);
    EXPECT_TRUE(slid) << "every rendering waited for the slowest of its batch";
}

// A request of the browser that meets the crawl's download budget is
// refused, and the report says that the budget ran out on that page.
TEST(RenderedCapture, BudgetSpentInsideTheBrowserIsReported) {
    Env chromium("TARNWICK_CHROMIUM", kPrograms + "/chromium_no_sandbox.sh");
    Rendered site;
    write_file(site.nginx.site() / "index.html",
               "<!DOCTYPE html><p id=state>waiting</p><script>fetch('big.bin').then(r => r.text()).then("
               "() => { state.textContent = 'loaded' }, () => { state.textContent = 'refused' })</script>");
    write_file(site.nginx.site() / "big.bin", std::string(1536 * 1024, 'b'));
    web::HttpOptions options;
    options.max_megabytes = 1;
    web::Capture capture = site.capture(options);
    std::vector<std::pair<std::string, std::string>> issues;
    for (const auto& issue : capture.report.issues) issues.emplace_back(issue.url, issue.reason);
    EXPECT_THAT(issues, testing::Contains(std::pair<std::string, std::string>(
                            site.nginx.url("/"), "The crawl reached the total download limit")));
    EXPECT_THAT(read_file(capture.dir.path() / "offline" / "index.html"), HasSubstr(">refused</p>"));
}

// The next batch goes out while the last page of the batch before waits to
// settle, so it has been fetched when its batch begins; an overloaded answer
// to it still ends the crawl as it would have then, on that page.
TEST(RenderedCapture, NextBatchFetchedWhileAPageSettles) {
    Env chromium("TARNWICK_CHROMIUM", kPrograms + "/chromium_no_sandbox.sh");
    Rendered site(Nginx::Options{{}, "location = /busy.html { return 503; }"});
    write_file(site.nginx.site() / "index.html", "<!DOCTYPE html><a href=a.html>a</a><a href=busy.html>busy</a>");
    write_file(site.nginx.site() / "a.html", "<!DOCTYPE html><p>a");
    web::HttpOptions options;
    options.browser_render = true;
    options.parallel_downloads = 1;
    std::vector<std::string> before_busy;
    web::Capture capture = web::capture_profile(site.nginx.url("/"), options, site.dir.path() / "store", std::nullopt,
                                                site.auth, [&](std::uint64_t attempted, std::uint64_t) {
                                                    // nginx logs a request a moment after answering it.
                                                    for (int i = 0; attempted == 2 && i < 100; ++i) {
                                                        before_busy = paths_requested(site.nginx);
                                                        if (std::ranges::count(before_busy, "/busy.html")) break;
                                                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                                    }
                                                });
    EXPECT_THAT(before_busy, testing::Contains("/busy.html"));
    std::vector<std::pair<std::string, std::string>> issues;
    for (const auto& issue : capture.report.issues) issues.emplace_back(issue.url, issue.reason);
    const std::string busy = site.nginx.url("/busy.html");
    EXPECT_THAT(issues, testing::ElementsAre(std::pair(busy, std::string("HTTP 503")),
                                             std::pair(busy, std::string("Stopped crawling because the server is overloaded"))));
    std::vector<std::string> urls;
    for (const auto& resource : capture.report.resources) urls.push_back(resource.url);
    EXPECT_THAT(urls, testing::ElementsAre(site.nginx.url("/"), site.nginx.url("/a.html")));
    EXPECT_TRUE(capture.report.partial);
    const std::vector<std::string> requested = paths_requested(site.nginx);
    EXPECT_EQ(std::ranges::count(requested, "/busy.html"), 1);
}

// A stop that comes while a page waits to settle and the next batch is being
// fetched ahead ends the crawl with the stop and leaves no browser behind;
// a second run over the same store finishes the crawl.
TEST(RenderedCapture, StopWhileFetchingAheadResumes) {
    Env chromium("TARNWICK_CHROMIUM", kPrograms + "/chromium_no_sandbox.sh");
    Rendered site(Nginx::Options{{}, "location = /slow.html { limit_rate 100k; }"});
    write_file(site.nginx.site() / "index.html", "<!DOCTYPE html><a href=s.html>s</a><a href=slow.html>slow</a>");
    write_file(site.nginx.site() / "s.html",
               "<!DOCTYPE html><ul id=list></ul><script>fetch('data.json').then(r => r.json()).then(items => {"
               " list.innerHTML = items.map(i => '<li>' + i + '</li>').join('') })</script>");
    write_file(site.nginx.site() / "slow.html", "<!DOCTYPE html><p>" + std::string(300 * 1024, 's'));
    web::HttpOptions options;
    options.browser_render = true;
    options.parallel_downloads = 1;
    {
        wick_core::cancel::Cancellation job;
        auto entered = job.enter();
        // The page's data comes about 650 ms before its quiet wait begins,
        // which lasts 5 s; the slow page takes 3 s.
        std::thread stopper([&] {
            for (int i = 0; i < 1000 && !std::ranges::count(paths_requested(site.nginx), "/data.json"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::this_thread::sleep_for(std::chrono::seconds(2));
            job.request();
        });
        try {
            web::capture_profile(site.nginx.url("/"), options, site.dir.path() / "store", std::nullopt, site.auth,
                                 [](std::uint64_t, std::uint64_t) {});
            ADD_FAILURE() << "the crawl ended before the stop";
        } catch (const wick_core::Error& error) {
            EXPECT_TRUE(wick_core::cancel::is_cancelled(error)) << error.full();
        }
        stopper.join();
    }
    EXPECT_FALSE(process_names(site.work)) << "a browser process survived the stop";
    web::Capture capture = site.capture(options);
    for (const auto& issue : capture.report.issues) ADD_FAILURE() << issue.url << ": " << issue.reason;
    std::vector<std::string> urls;
    for (const auto& resource : capture.report.resources) urls.push_back(resource.url);
    EXPECT_THAT(urls, testing::IsSupersetOf({site.nginx.url("/"), site.nginx.url("/s.html"), site.nginx.url("/slow.html")}));
    EXPECT_THAT(read_file(capture.dir.path() / "offline" / "s.html"), HasSubstr("<li>alpha</li>"));
}

// Without a browser the crawl with rendering on stops before it fetches
// anything, and leaves no capture folder.
TEST(RenderedCapture, MissingBrowserEndsTheCrawl) {
    Rendered site;
    Env missing("TARNWICK_CHROMIUM", (site.dir.path() / "none").string());
    try {
        site.capture();
        FAIL();
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "Could not start Chromium for capture: Install Chrome or Chromium to use browser mode");
    }
    EXPECT_TRUE(site.nginx.requests().empty());
    EXPECT_TRUE(fs::is_empty(site.work));
}

}  // namespace
