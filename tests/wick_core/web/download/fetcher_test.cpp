// Fetching against a scripted server: redirects, refused and resumed ranges,
// validators, body limits, codings the server was not asked for, robots.txt
// answers and the overloaded flag.
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/net.hpp"
#include "support/web.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/download/fetcher.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/crawl/rendering.hpp"
#include "wick_core/web/crawl/sitemap.hpp"

namespace web = wick_core::web;
using tarnwick_test::ScriptedHttp;
using tarnwick_test::TempDir;
using wick_core::Error;
using web::scope::Role;

namespace {

// Messages are compared in English.
const bool ENGLISH = (wick_core::i18n::detail::set_language(wick_core::i18n::Language::English), true);

// 1000 bytes in which position and digit go together, so a piece put in the wrong place changes
// the hash.
const std::string BODY = [] {
    std::string body;
    for (int i = 0; i < 100; ++i) body += "0123456789";
    return body;
}();

// One crawl's worth of parts around a scripted server: a store in a temporary directory, the scope
// of the start page and a fetcher. The robots text names a scenario of the server or is the file's
// content itself; by default robots.txt answers 404, which allows everything.
struct Env {
    explicit Env(std::string robots = "404", web::HttpOptions opts = {})
        : server(ScriptedHttp::Options{std::move(robots)}), options(std::move(opts)),
          start(web::validate_url(server.url("/"))),
          store(web::persistence::Store::open(dir.path() / "store", start.href(), options, std::nullopt, std::nullopt)),
          scope(start, options), fetcher(options, false, auth) {}

    // Runs the asynchronous fetch to its end on the calling thread. The null in the context means
    // there is no shared download budget; without a store the answer is only held in memory.
    web::Fetched fetch(const std::string& path, Role role = Role::Page, bool with_store = true) {
        wick_core::url::Url url = web::validate_url(server.url(path));
        return fetcher.block_on(fetcher.fetch_async(url, {}, role, scope, web::DownloadContext{1 << 20, nullptr, true},
                                                    with_store ? &store : nullptr));
    }
    // Turns the outcome into text so that cases can be compared in a table. A fetch that succeeds
    // gives "no error", which matches none of the expected messages.
    std::string message(const std::string& path, Role role = Role::Page) {
        try {
            fetch(path, role);
        } catch (const Error& error) {
            return error.full();
        }
        return "no error";
    }
    // Leaves a resumable download of `path`: 5 bytes on disk, 1000 expected.
    void seed_partial(const std::string& path) {
        wick_core::url::Url url = web::validate_url(server.url(path));
        // Resuming needs both the bytes and the record. The bytes are the true start of BODY, and
        // the tag in the record is a strong one, as the If-Range header requires.
        tarnwick_test::write_file(store.path(url, {}, "part"), BODY.substr(0, 5));
        store.record_partial(url, {}, web::persistence::Partial{url.href(), "\"v1\"", 1000, 5, "application/octet-stream"});
    }
    // Parses the server's log anew on each call, so a later call also sees later requests.
    // Requests for robots.txt are among them.
    std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> out;
        for (const auto& line : server.requests()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // The order of these fields matters, since members are built in the order of their
    // declaration: start needs the running server, the store needs dir, start and options, and
    // scope and fetcher come after what they are given. Destruction runs the other way, so the
    // store is gone before its directory is removed.
    ScriptedHttp server;
    web::HttpOptions options;
    web::auth::HttpAuth auth;
    TempDir dir;
    wick_core::url::Url start;
    web::persistence::Store store;
    web::scope::Scope scope;
    web::Fetcher fetcher;
};

TEST(Fetch, FailuresByScenario) {
    // One environment serves all cases, so the log at the end holds the requests of every row.
    Env env;
    struct Case {
        const char* path;
        const char* message;
    };
    // The first row sits just past the redirect limit: /chain/8 still succeeds in the next test,
    // /chain/9 does not.
    const Case cases[] = {
        {"/chain/9", "Too many HTTP redirects"},
        {"/location-nonascii", "failed to convert header to a str"},
        {"/out", "Blocked a link outside the site"},
        {"/not-modified", "The server returned an incomplete HTTP response"},
        {"/huge-length", "The response exceeds the resource size limit"},
        {"/no-length", "The response exceeds the resource size limit"},
        {"/early-close", "The server returned an incomplete HTTP response"},
    };
    for (const Case& c : cases) EXPECT_THAT(env.message(c.path), testing::HasSubstr(c.message)) << c.path;
    // Without a crawl store (preview, probe) the body is held in memory: a
    // body without a length is cut off at the same limit as it arrives.
    for (const char* path : {"/huge-length", "/no-length"}) {
        // Stays unchanged if the fetch succeeds, and the check below then fails with a readable
        // text.
        std::string outcome = "no error";
        try {
            env.fetch(path, Role::Page, false);
        } catch (const Error& error) {
            outcome = error.full();
        }
        EXPECT_THAT(outcome, testing::HasSubstr("The response exceeds the resource size limit")) << path;
    }
    // The early close was tried three times.
    int early = 0;
    // Each comparison adds 0 or 1. The path was fetched once above, so all three requests stem
    // from that one call.
    for (const auto& request : env.requests()) early += request["path"] == "/early-close";
    EXPECT_EQ(early, 3);
}

TEST(Fetch, RedirectsAndRequestHeaders) {
    Env env;
    // The longest chain that is still followed. Both the answer and its stored copy carry the
    // address where the chain ended, not the one asked for.
    web::Fetched answer = env.fetch("/chain/8");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.url.href(), env.server.url("/chain/0"));
    ASSERT_TRUE(answer.stored);
    EXPECT_EQ(answer.stored->url.href(), env.server.url("/chain/0"));
    auto requests = env.requests();
    ASSERT_FALSE(requests.empty());
    // The last request is the final hop, so these are the headers as they stand after all
    // redirects. Identity asks for the plain bytes, which is what the offsets of a resumed
    // download count.
    const auto& headers = requests.back()["headers"];
    EXPECT_EQ(headers["User-Agent"], "Tarnwick/0.2.7");
    EXPECT_EQ(headers["Accept-Encoding"], "identity");
    EXPECT_FALSE(headers.contains("Accept"));
    EXPECT_FALSE(headers.contains("Referer"));
    EXPECT_FALSE(headers.contains("Cookie"));
    // A second fetch follows the hops again and takes the final answer from
    // the store without requesting it.
    auto finals = [&] {
        int count = 0;
        for (const auto& request : env.requests()) count += request["path"] == "/chain/0";
        return count;
    };
    // A baseline, so that the same number after the second fetch proves that nothing new was
    // requested.
    EXPECT_EQ(finals(), 1);
    EXPECT_EQ(env.fetch("/chain/8").url.href(), env.server.url("/chain/0"));
    EXPECT_EQ(finals(), 1);
}

TEST(Fetch, RefusedRangesStartAfresh) {
    // Each path gets its own environment, so that neither the log nor the store carries over from
    // the path before.
    for (const char* path : {"/bad-range", "/precondition", "/unsatisfiable"}) {
        Env env;
        env.seed_partial(path);
        web::Fetched answer = env.fetch(path);
        ASSERT_TRUE(answer.stored) << path;
        // The hash covers the complete body. Had the five seeded bytes been left in front of the
        // fresh answer, it would differ.
        EXPECT_EQ(answer.stored->sha256, wick_core::sha256_hex(BODY)) << path;
        auto requests = env.requests();
        // The robots.txt request is removed so that the indexes below mean the attempts for the
        // path itself: first with a range, then without.
        std::erase_if(requests, [](const auto& request) { return request["path"] == "/robots.txt"; });
        // ASSERT, because the lines below index into the list.
        ASSERT_EQ(requests.size(), 2u) << path;
        EXPECT_EQ(requests[0]["headers"]["Range"], "bytes=5-") << path;
        EXPECT_EQ(requests[0]["headers"]["If-Range"], "\"v1\"") << path;
        EXPECT_FALSE(requests[1]["headers"].contains("Range")) << path;
    }
}

TEST(Fetch, UnaskedCodingIsDecodedAndValidatorsFollowTheAnswer) {
    Env env;
    // The server compresses although identity was requested. The size and hash in the store are
    // those of the decoded body.
    web::Fetched gzip = env.fetch("/gzip");
    ASSERT_TRUE(gzip.stored);
    EXPECT_EQ(gzip.stored->bytes, BODY.size());
    EXPECT_EQ(gzip.stored->sha256, wick_core::sha256_hex(BODY));
    wick_core::url::Url gzip_url = web::validate_url(env.server.url("/gzip"));
    // No record for resuming may remain after the finished download.
    EXPECT_FALSE(std::filesystem::exists(env.store.path(gzip_url, {}, "resume")));

    web::Fetched weak = env.fetch("/weak");
    ASSERT_TRUE(weak.stored);
    // A weak tag is kept as it came, since it can still be sent to ask whether the page has
    // changed.
    EXPECT_EQ(weak.stored->etag, "W/\"v1\"");
    web::Fetched vary = env.fetch("/vary-star");
    ASSERT_TRUE(vary.stored);
    // With Vary: * no later request can be matched to this answer, so its tag is not kept.
    EXPECT_FALSE(vary.stored->etag);
}

TEST(Fetch, OverloadStopsLaterRequests) {
    for (int status : {503, 429}) {
        // A new environment for each status, because the flag lasts for the life of the fetcher.
        Env env;
        web::Fetched busy = env.fetch("/status/" + std::to_string(status));
        // The overloaded answer itself is returned with its status; only the fetches after it
        // fail.
        EXPECT_EQ(busy.status, status);
        EXPECT_TRUE(env.fetcher.overloaded()) << status;
        // Counted after the busy answer, so an equal number below shows that /page was refused
        // before anything was sent.
        std::size_t before = env.requests().size();
        EXPECT_EQ(env.message("/page"), "Stopped crawling because the server is overloaded");
        EXPECT_EQ(env.requests().size(), before);
    }
}

// Request starts, robots.txt's included, lie at least the spacing apart as
// the fetcher's own clock reckons them.
TEST(Fetch, RequestStartsAreSpaced) {
    Env env;
    std::vector<std::chrono::steady_clock::time_point> starts;
    // The times come from the fetcher and not from the server's log, where delays in delivery
    // could make two requests look closer together than they were started.
    env.fetcher.observe_starts([&](std::chrono::steady_clock::time_point at) { starts.push_back(at); });
    for (const char* path : {"/page", "/chain/0", "/status/404", "/"}) env.fetch(path, Role::Page, false);
    // Four pages and one robots.txt. The exact number matters: with fewer than two starts the loop
    // below would check nothing.
    ASSERT_EQ(starts.size(), 5u);
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], web::kSpacing) << i;
}

TEST(Fetch, RobotsAnswers) {
    struct Case {
        // A scenario of the server, or the text of the file.
        const char* robots;
        const char* path;
        const char* expected;  // "ok" or the message
    };
    // A missing file allows everything, 401 and 403 forbid everything, and a server error stops
    // the crawl. A redirect to another site is refused like such a link. The group for Tarnwick
    // goes before the one for *, so its Disallow holds although the other group allows all.
    const Case cases[] = {
        {"404", "/page", "ok"},
        {"401", "/page", "Blocked by robots.txt"},
        {"403", "/", "Blocked by robots.txt"},
        {"500", "/page", "Stopped crawling because robots.txt returned HTTP 500"},
        {"redirect_out", "/page", "Blocked a link outside the site"},
        {"big", "/page", "ok"},
        {"big", "/private/x", "Blocked by robots.txt"},
        {"User-agent: *\nDisallow: /page\n", "/page", "Blocked by robots.txt"},
        {"User-agent: Tarnwick\nDisallow: /\nUser-agent: *\nAllow: /\n", "/", "Blocked by robots.txt"},
        {"\xEF\xBB\xBFUser-agent: Tarnwick\nDisallow: /page\n", "/page", "Blocked by robots.txt"},
    };
    for (const Case& c : cases) {
        Env env(c.robots);
        std::string outcome;
        try {
            env.fetch(c.path);
            outcome = "ok";
        } catch (const Error& error) {
            outcome = error.full();
        }
        EXPECT_THAT(outcome, testing::HasSubstr(c.expected)) << c.robots << " " << c.path;
        // One robots.txt request per origin, also after two fetches.
        if (std::string(c.expected) == "ok") {
            // A second page of the same origin; the rules already read must serve for it too.
            env.fetch("/chain/0");
            int robots = 0;
            for (const auto& request : env.requests()) robots += request["path"] == "/robots.txt";
            EXPECT_EQ(robots, 1) << c.robots;
        }
    }
}

// A byte-order mark before the first line of robots.txt hides no key: a
// Sitemap line there names the sitemap that discovery reads.
TEST(Fetch, RobotsByteOrderMarkHidesNoLine) {
    // The {port} mark is left for the scripted server to fill in, because the port is not known
    // before it listens.
    Env env("\xEF\xBB\xBFSitemap: http://127.0.0.1:{port}/sitemap-one.xml\n");
    web::Report report;
    std::vector<std::string> found;
    // Goes the whole way: robots.txt names the sitemap, the sitemap is fetched and its entry comes
    // back. A failure prints the report, which can tell where the way broke off.
    for (const auto& url : web::sitemap::discover(env.fetcher, env.scope, report)) found.push_back(url.href());
    EXPECT_EQ(found, std::vector<std::string>{env.server.url("/page")}) << report.pretty();
}

// The crawl's side of a rendering: at most 96 requests are served, repeated
// ones counted each time (these come from the store, without a request), and
// a request that meets the download budget marks the page for its issue.
TEST(BrowserPage, ServesAtMost96RequestsAndNotesTheBudget) {
    Env env;
    // Puts the page in the store first, so the requests below can be answered without the server.
    env.fetch("/weak");
    auto page = std::make_shared<web::BrowserPage>(
        web::BrowserPage{env.fetcher, env.scope, env.store, web::DownloadContext{1 << 20, nullptr, true}});
    // Plays the browser's part: one request for a path, with an empty result when it is not
    // served.
    auto ask = [&](const std::string& path) {
        return env.fetcher.block_on(
            page->request(web::browser::BrowserRequest{web::validate_url(env.server.url(path)), {}, {}}));
    };
    for (std::uint64_t i = 0; i < web::MAX_SERVED; ++i) {
        auto answer = ask("/weak");
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->body, BODY);
    }
    // The request after the last allowed one gets no answer although the page is in the store, so
    // the cap counts requests and not downloads.
    EXPECT_FALSE(ask("/weak"));
    // The same address is noted once, however often it was served.
    EXPECT_EQ(page->requests.size(), 1u);
    // Reaching the cap is not the same as running out of budget and must not be reported as such.
    EXPECT_FALSE(page->quota_reached);

    // Ten bytes for the whole crawl, far below the 1000 of the body.
    auto remaining = std::make_shared<std::uint64_t>(10);
    auto budgeted = std::make_shared<web::BrowserPage>(
        web::BrowserPage{env.fetcher, env.scope, env.store, web::DownloadContext{1 << 20, remaining, true}});
    // This path is not in the store yet, so it has to be downloaded; /weak would be served from
    // the store and never touch the budget.
    auto answer = env.fetcher.block_on(budgeted->request(
        web::browser::BrowserRequest{web::validate_url(env.server.url("/bad-range")), {}, {}}));
    EXPECT_FALSE(answer);
    EXPECT_TRUE(budgeted->quota_reached);
    // A request that was not served leaves no entry.
    EXPECT_TRUE(budgeted->requests.empty());
}

TEST(Fetch, RobotsIgnoredWhenSwitchedOff) {
    web::HttpOptions options;
    options.respect_robots = false;
    // Robots.txt would answer 403 and block every page, so the fetch can only succeed if the file
    // is not consulted.
    Env env("403", options);
    EXPECT_EQ(env.fetch("/page").status, 200);
    for (const auto& request : env.requests()) EXPECT_NE(request["path"], "/robots.txt");
}

// A port where no web server listens: a page fetch (over HTTP and HTTPS)
// and the connection test say so in the user's language, naming the host
// and port; libcurl's own words go to the job log only.
TEST(FetchTexts, ARefusedConnectionReadsAsASentenceInBothLanguages) {
    // Nothing listens on this port, so the connection is refused at once instead of timing out.
    const std::string port = std::to_string(tarnwick_test::free_port());
    web::HttpOptions options;
    web::auth::HttpAuth auth;
    // Builds a scope and a fetcher for each call, because the calls run on several threads at
    // once. Only the options and the empty credentials are shared.
    auto fetch_page = [&](const std::string& address) {
        wick_core::url::Url url = web::validate_url(address);
        web::scope::Scope scope(url, options);
        web::Fetcher fetcher(options, false, auth);
        fetcher.block_on(
            fetcher.fetch_async(url, {}, Role::Page, scope, web::DownloadContext{1 << 20, nullptr, true}, nullptr));
    };
    const std::string russian = "Веб-сервер 127.0.0.1 отказал в соединении на порту " + port +
                                ": по этому адресу и порту сервер не запущен или не принимает соединений. Проверьте "
                                "адрес сайта и что сервер работает";
    const std::string english = "The web server 127.0.0.1 refused the connection on port " + port +
                                ": no server is running at that address and port, or it accepts no connections. "
                                "Check the site's address and that the server is running";
    struct Row {
        std::string name;
        // Expected to throw; if it returns, the slot keeps its "no error" text and the comparison
        // fails.
        std::function<void()> fail;
        std::string russian;
        std::string english;
    };
    const Row rows[] = {
        {"a page over HTTP", [&] { fetch_page("http://127.0.0.1:" + port + "/page"); },
         "Ошибка HTTP-запроса: " + russian, "HTTP request failed: " + english},
        {"a page over HTTPS", [&] { fetch_page("https://127.0.0.1:" + port + "/"); },
         "Ошибка HTTP-запроса: " + russian, "HTTP request failed: " + english},
        {"the connection test", [&] { web::check_connection("http://127.0.0.1:" + port + "/", options, auth); },
         "Ошибка HTTP-запроса: " + russian, "HTTP request failed: " + english},
    };
    // Each case waits out its retries: all run at once, each on its own
    // thread in its own language.
    constexpr wick_core::i18n::Language LANGUAGES[] = {wick_core::i18n::Language::Russian,
                                                       wick_core::i18n::Language::English};
    // Two slots for each row: slot i belongs to row i / 2 and language i % 2, so slot 3 is the
    // HTTPS page in English. The vector has its full size before the first thread starts, and each
    // thread writes only its own slot, so no lock is needed.
    std::vector<std::pair<std::string, std::string>> said(std::size(rows) * 2, {"no error", ""});
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < said.size(); ++i)
        threads.emplace_back([&, i] {
            // The language is set inside the thread, so that Russian and English runs do not
            // disturb each other.
            wick_core::i18n::with_language(LANGUAGES[i % 2], [&] {
                // The error must be caught here: an exception that leaves a thread's function ends
                // the whole program. Both texts are taken while this language is in force.
                try {
                    rows[i / 2].fail();
                } catch (const Error& error) {
                    said[i] = {error.full(), error.logged()};
                }
            });
        });
    // The slots may be read only after every thread has finished.
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < said.size(); ++i) {
        const Row& row = rows[i / 2];
        SCOPED_TRACE(row.name);
        const auto& [full, logged] = said[i];
        EXPECT_EQ(full, LANGUAGES[i % 2] == wick_core::i18n::Language::Russian ? row.russian : row.english);
        // The library's wording must be missing from what the user sees and present in what is
        // logged, so the cause is not lost.
        EXPECT_EQ(full.find("Couldn't connect"), std::string::npos);
        EXPECT_NE(logged.find("Couldn't connect to server"), std::string::npos) << logged;
    }
}

TEST(Fetch, StopDuringTheWaitEndsTheFetch) {
    Env env;
    wick_core::cancel::Cancellation job;
    // Makes the job the current one for this thread as long as the object lives; the fetch is not
    // handed the job and has to find it this way.
    auto entered = job.enter();
    // The stop is requested before the fetch begins, so the outcome does not depend on timing.
    job.request();
    try {
        env.fetch("/page");
        FAIL() << "no error";
    } catch (const Error& error) {
        // Checks the kind of the error and not its text: a stopped job must be told apart from a
        // failed request.
        EXPECT_TRUE(wick_core::cancel::is_cancelled(error));
    }
}

// A server that accepts and then stays silent: the connection test ends
// within its whole limit (robots.txt, the start page and their retries
// together), saying so, instead of a request limit per attempt.
TEST(Fetch, ConnectionTestToASilentServerEndsWithinItsLimit) {
    // Stays open until the end of the test, so the connection succeeds and only the answer is
    // missing.
    tarnwick_test::Listener silent;
    web::HttpOptions options;
    web::auth::HttpAuth auth;
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    try {
        // One second takes the place of the usual limit, which keeps the test short. The same
        // number must appear in the message, so the text has to be built from the limit given
        // here.
        web::check_connection(url, options, auth, std::chrono::seconds(1));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_THAT(error.full(), ::testing::HasSubstr("The server did not answer within 1 s"));
    }
}

}  // namespace
