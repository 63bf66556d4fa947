// The crawl and the capture entry points against nginx over HTTPS with a
// test CA: a generated site with pages, style sheets and images, sitemaps
// (a gzip file served as is, a missing default one), an overloaded server,
// resuming after the capture was killed mid-body, the download budget of a
// resumed crawl, the preview, and the archive of a web project.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <stop_token>
#include <thread>

#include "support/member_checks.hpp"
#include "support/web.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/crawl/capture.hpp"
#include "wick_core/web/download/client.hpp"
#include "wick_core/web/crawl/crawl.hpp"
#include "wick_core/web/download/fetcher.hpp"
#include "wick_core/web/crawl/preview.hpp"
#include "wick_core/web/offline/rewrite.hpp"

namespace fs = std::filesystem;
namespace web = wick_core::web;
using tarnwick_test::Nginx;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::TestCa;
using tarnwick_test::write_file;
using testing::Contains;
using testing::HasSubstr;

namespace {

// The comma operator sets the interface language while static objects are initialized, before main
// runs a test. Many tests compare whole messages, such as "Beyond the configured link depth", and
// would depend on another language setting without this line. The value itself is unused.
const bool ENGLISH = (wick_core::i18n::detail::set_language(wick_core::i18n::Language::English), true);

// The generator is seeded with a fixed number and the standard fixes its sequence, so the same
// size and seed give the same bytes in each run. Files that must differ in content take different
// seeds. The result can hold zero bytes and is no real image, whatever extension the tests save it
// under.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// One CA for the program; every nginx gets a certificate for 127.0.0.1.
struct Https {
    // Besides issuing the certificate, the constructor points the web client at the test CA
    // through a global setting. Without it the client would have no reason to accept the
    // certificates of these servers.
    Https() : certificate(ca.issue("nginx", {"localhost"}, {"127.0.0.1"})) {
        web::client::ca_file = ca.root().string();
    }
    // Must stay declared before the certificate: members are initialized in the order of
    // declaration, and the certificate is issued by this object.
    TestCa ca;
    TestCa::Issued certificate;
};

// Built at the first call and kept until the program ends. Each test starts a server before it
// captures, and start_nginx comes through here, so the client knows the CA before its first HTTPS
// request.
Https& https() {
    static Https value;
    return value;
}

// The text in server goes to nginx as extra configuration; the tests pass location blocks that
// force a status, a content type or a transfer rate. The server belongs to the returned pointer,
// so a test keeps it for as long as it reads the request log or the site folder.
std::unique_ptr<Nginx> start_nginx(const std::string& server = "") {
    return std::make_unique<Nginx>(Nginx::Options{https().certificate, server});
}

// A small site: a start page with two pages, a section page, a style sheet
// with a background image, an image, a link outside and a missing page.
void write_site(const fs::path& site) {
    fs::create_directories(site / "sub");
    write_file(site / "index.html",
               "<!doctype html><html><head><link rel=stylesheet href=\"style.css\"><title>Start</title></head><body>"
               "<a href=\"a.html\">A</a> <a href=\"/b.html\">B</a> <a href=\"sub/c.html?x=1#top\">C</a>"
               "<a href=\"https://127.0.0.2/elsewhere\">out</a><img src=\"logo.png\"></body></html>");
    // No missing.html is ever written, so this link yields the one HTTP 404 that the capture and
    // the preview tests expect.
    write_file(site / "a.html", "<!doctype html><title>A</title><a href=\"b.html\">B</a><a href=\"missing.html\">M</a>");
    write_file(site / "b.html", "<!doctype html><title>B</title><p>b</p>");
    // From inside "sub" this link leads back to the start page, so the crawl meets a cycle and has
    // to recognize an address it already knows.
    write_file(site / "sub" / "c.html", "<!doctype html><title>C</title><a href=\"../\">home</a>");
    // Nothing else names bg.png. It can only appear in a report if the style sheet was fetched and
    // searched for addresses too.
    write_file(site / "style.css", "body { background: url(\"bg.png\") }");
    write_file(site / "logo.png", random_bytes(3000, 1));
    write_file(site / "bg.png", random_bytes(2000, 2));
}

// Gives the requested addresses, not the final ones after redirects, in the order of the report.
// Tests using ElementsAre therefore check the order as well as the set.
std::vector<std::string> urls(const web::Report& report) {
    std::vector<std::string> out;
    for (const auto& resource : report.resources) out.push_back(resource.url);
    return out;
}

// Keeps only the reasons; a test that cares which address failed reads report.issues itself.
std::vector<std::string> issues(const web::Report& report) {
    std::vector<std::string> out;
    for (const auto& issue : report.issues) out.push_back(issue.reason);
    return out;
}

// Captures the start page without credentials, without a previous snapshot and with a progress
// callback that does nothing. The returned capture owns its result folder and removes it when
// destroyed, so callers hold it in a variable while they read the files. The store is separate and
// outlives it, which lets a second call with the same store resume or replay.
web::Capture capture(const Nginx& nginx, const fs::path& store, web::HttpOptions options = {}) {
    web::auth::HttpAuth auth;
    return web::capture_profile(nginx.url("/"), options, store, std::nullopt, auth, [](std::uint64_t, std::uint64_t) {});
}

TEST(Capture, SiteOverHttpsWithOfflineCopy) {
    auto nginx = start_nginx();
    write_site(nginx->site());
    TempDir dir;
    // Collects the progress pairs: addresses attempted so far, then addresses known so far. The
    // second number can grow while pages are read.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    web::auth::HttpAuth auth;
    web::Capture result = web::capture_profile(nginx->url("/"), {}, dir.path() / "store", std::nullopt, auth,
                                               [&](std::uint64_t a, std::uint64_t t) { calls.emplace_back(a, t); });
    const web::Report& report = result.report;
    // Written as a superset check because this test leaves the order of the downloads open. The
    // missing page does not count as a resource; it shows up among the issues below.
    EXPECT_THAT(urls(report), testing::IsSupersetOf({nginx->url("/"), nginx->url("/a.html"), nginx->url("/b.html"),
                                                      nginx->url("/sub/c.html?x=1"), nginx->url("/style.css"),
                                                      nginx->url("/logo.png"), nginx->url("/bg.png")}));
    EXPECT_EQ(report.canonical_url, nginx->url("/"));
    EXPECT_EQ(report.entrypoint, "offline/index.html");
    EXPECT_EQ(report.skipped_external, 1u) << report.pretty();
    EXPECT_THAT(issues(report), Contains("HTTP 404"));
    // One failed link is enough to mark the whole report partial, although the rest of the site
    // was stored.
    EXPECT_TRUE(report.partial);
    ASSERT_FALSE(calls.empty());
    // The first report comes before any download, when only the start page is known: 0 of 1. At
    // the end both numbers have to meet, with the failed page counted as attempted, or a progress
    // bar would never fill.
    EXPECT_EQ(calls.front().first, 0u);
    EXPECT_EQ(calls.front().second, 1u);
    EXPECT_EQ(calls.back().first, calls.back().second);

    // Each resource has two files below the result folder: the bytes as fetched and the copy for
    // offline reading. The hash belongs to the fetched bytes, so it must not be compared with the
    // offline file, whose links may have been rewritten.
    const fs::path folder = result.dir.path();
    for (const auto& resource : report.resources) {
        ASSERT_TRUE(fs::exists(folder / resource.original_path)) << resource.url;
        ASSERT_TRUE(fs::exists(folder / resource.offline_path)) << resource.url;
        EXPECT_EQ(wick_core::sha256_hex(read_file(folder / resource.original_path)), resource.sha256);
    }
    // The start page is the first resource. Its path is rebuilt from the file name alone, which
    // also pins down that the file lies directly in the "original" folder.
    EXPECT_EQ(read_file(folder / "original" / fs::path(report.resources[0].original_path).filename()),
              read_file(nginx->site() / "index.html"));
    std::string start_page = read_file(folder / "offline" / "index.html");
    EXPECT_THAT(start_page, HasSubstr("href=\"a.html\""));
    // The start page links to b.html by a path from the root of the site. The copy must not turn
    // such a link into an absolute address of the server, or a click would leave the disk.
    EXPECT_THAT(start_page, testing::Not(HasSubstr(nginx->url("/"))));
    // The report on disk has to give back an equal object when parsed, so a field added to Report
    // must be both written and read.
    auto written = web::Report::parse(read_file(folder / "http-report.json"));
    EXPECT_EQ(written, report);

    // The same store answers a second capture from its finished checkpoint.
    std::size_t requests = nginx->requests().size();
    web::Capture again = capture(*nginx, dir.path() / "store");
    EXPECT_EQ(again.report, report);
    EXPECT_EQ(nginx->requests().size(), requests);
    // Dropping a capture removes its folder.
    fs::path gone = again.dir.path();
    { web::Capture dropped = std::move(again); }
    // The path was copied out before the move, because the moved-from capture no longer owns the
    // folder. The folder goes away at the end of the inner block, so moving hands over ownership
    // and does not keep a second owner.
    EXPECT_FALSE(fs::exists(gone));
}

TEST(Capture, SitemapsFromRobotsAndTheMissingDefault) {
    // The default sitemap address answers 410, so a capture with sitemaps switched on finds none
    // there. That must not count as an issue, since no one announced a sitemap at that address.
    auto nginx = start_nginx("location = /sitemap.xml { return 410; }");
    const fs::path site = nginx->site();
    write_file(site / "index.html", "<!doctype html><title>S</title>");
    for (const char* page : {"p1.html", "p2.html", "p3.html"}) write_file(site / page, "<!doctype html><p>x</p>");
    std::string map = "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
    // The map names p1.html twice, and the later check expects it once, at its first position.
    for (const char* page : {"p1.html", "p2.html", "p3.html", "p1.html"})
        map += "<url><loc>" + nginx->url("/") + page + "</loc></url>";
    map += "<url><loc>https://127.0.0.2/x.html</loc></url></urlset>";
    fs::create_directories(site / "maps");
    write_file(site / "maps" / "pages.xml", map);
    // gzip replaces pages.xml by pages.xml.gz, so the plain file is gone and the crawl has to
    // unpack the body itself. The option -n leaves the file name and time out of the header.
    ASSERT_EQ(tarnwick_test::run("gzip -9 -n " + (site / "maps" / "pages.xml").string()), 0);
    web::HttpOptions options;
    options.use_sitemap = true;
    {
        TempDir dir;
        web::Capture result = capture(*nginx, dir.path() / "store", options);
        // The three pages exist on the server but no link leads to them, so without a sitemap the
        // start page remains the only resource. This first round gives the later result its
        // contrast.
        EXPECT_THAT(urls(result.report), testing::ElementsAre(nginx->url("/")));
        EXPECT_TRUE(result.report.issues.empty());
        EXPECT_TRUE(fs::exists(result.dir.path() / "offline" / "index.html"));
    }
    // The directive is in capitals and has a comment behind the address, both of which the reader
    // of robots.txt has to accept. The second entry names a sitemap on another origin.
    write_file(site / "robots.txt", "User-agent: *\nAllow: /\nSITEMAP: " + nginx->url("/maps/pages.xml.gz") +
                                        " # the pages\nSitemap: https://127.0.0.2/other.xml\n");
    TempDir dir;
    web::Capture result = capture(*nginx, dir.path() / "store", options);
    EXPECT_THAT(urls(result.report), testing::ElementsAre(nginx->url("/"), nginx->url("/p1.html"),
                                                          nginx->url("/p2.html"), nginx->url("/p3.html")));
    // The count is one although both the page map and robots.txt name an address at 127.0.0.2.
    EXPECT_EQ(result.report.skipped_external, 1u);
    EXPECT_EQ(result.report.entrypoint, "offline/index.html");
    // The start page on the server has no link at all, so the name p3.html can only get into the
    // offline entry page from what the sitemap found. A reader of the copy could not reach those
    // pages otherwise.
    EXPECT_THAT(read_file(result.dir.path() / "offline" / "index.html"), HasSubstr("p3.html"));
}

TEST(Capture, DepthLimitAndAliases) {
    // Both old addresses redirect to b.html, and the start page also links to b.html directly.
    // Three links thus lead to one body.
    auto nginx = start_nginx("location = /old1.html { return 301 /b.html; } location = /old2.html { return 302 /b.html; }");
    write_file(nginx->site() / "index.html",
               "<!doctype html><a href=old1.html>1</a><a href=old2.html>2</a><a href=b.html>3</a><img src=i.png>");
    write_file(nginx->site() / "b.html", "<!doctype html><p>b");
    write_file(nginx->site() / "i.png", random_bytes(100, 3));
    {
        TempDir dir;
        web::HttpOptions options;
        // With one download at a time the links are taken in a fixed order. old1.html is then the
        // first to reach b.html and becomes the resource, and old2.html ends up as its alias; in
        // parallel either could win.
        options.parallel_downloads = 1;
        web::Capture result = capture(*nginx, dir.path() / "store", options);
        EXPECT_THAT(urls(result.report), testing::ElementsAre(nginx->url("/"), nginx->url("/old1.html"),
                                                              nginx->url("/i.png")));
        // The resource keeps the address that was asked for and records the redirect's target
        // beside it. The direct link to b.html adds no alias, as that is already the final
        // address.
        EXPECT_EQ(result.report.resources[1].final_url, nginx->url("/b.html"));
        EXPECT_THAT(result.report.resources[1].aliases, testing::ElementsAre(nginx->url("/old2.html")));
        EXPECT_FALSE(result.report.partial);
    }
    TempDir dir;
    web::HttpOptions shallow;
    // Depth 0 follows no link from the start page but still fetches what the page needs to be
    // shown, here i.png. The three links old1.html, old2.html and b.html are each counted as
    // beyond the limit, before any redirect is looked at.
    shallow.max_depth = 0;
    web::Capture result = capture(*nginx, dir.path() / "store", shallow);
    EXPECT_THAT(urls(result.report), testing::ElementsAre(nginx->url("/"), nginx->url("/i.png")));
    EXPECT_EQ(result.report.depth_limited, 3u);
    ASSERT_EQ(result.report.omissions.size(), 3u);
    EXPECT_EQ(result.report.omissions[0].reason, "Beyond the configured link depth");
    // Leaving pages out because of the configured depth is the requested result and no failure, so
    // the report lists them as omissions and stays complete.
    EXPECT_FALSE(result.report.partial);
}

// A page nested too deeply to be rewritten costs the copy that page only: it
// is recorded as an issue and shown as its source text, the other pages are
// rewritten, and a capture replayed from the finished crawl does the same.
TEST(Capture, APageNestedTooDeeplyIsKeptAsItsSourceText) {
    auto nginx = start_nginx();
    std::string deep = "<!doctype html><a href=\"index.html\">home</a>";
    // The elements are never closed, so each one lies inside the one before and the tree gets
    // 20000 levels deep. The file is only about 100 KB: depth is what is tested, not size.
    for (int i = 0; i < 20000; ++i) deep += "<div>";
    write_file(nginx->site() / "index.html", "<!doctype html><a href=\"deep.html\">deep</a><a href=\"a.html\">a</a>");
    write_file(nginx->site() / "deep.html", deep);
    write_file(nginx->site() / "a.html", "<!doctype html><a href=\"deep.html\">deep</a>");
    TempDir dir;
    // Both runs use one store. The first crawls the site, the second is answered from the finished
    // crawl, and the issue must appear exactly once in each: neither lost on replay nor added to a
    // recorded one.
    for (int run = 0; run < 2; ++run) {
        web::Capture result = capture(*nginx, dir.path() / "store");
        ASSERT_EQ(result.report.issues.size(), 1u) << result.report.pretty();
        EXPECT_EQ(result.report.issues[0].url, nginx->url("/deep.html"));
        EXPECT_EQ(result.report.issues[0].reason, "The page is nested too deeply for the offline copy");
        EXPECT_TRUE(result.report.partial);
        const std::string page = read_file(result.dir.path() / "offline" / "deep.html");
        // The page follows the usual offline head as text inside a pre element. Escaping each "<"
        // is enough to keep the markup from being parsed, so ">" stays as it is in the expected
        // text.
        EXPECT_THAT(page, HasSubstr(std::string(web::OFFLINE_HEAD) + "</head><body><pre>&lt;!doctype html>&lt;a href"));
        EXPECT_THAT(page, testing::Not(HasSubstr("<div>")));
        // The page keeps its name although its content became text, so links from other pages
        // still reach it.
        EXPECT_THAT(read_file(result.dir.path() / "offline" / "a.html"), HasSubstr("href=\"deep.html\""));
        EXPECT_EQ(web::Report::parse(read_file(result.dir.path() / "http-report.json")), result.report);
    }
}

// Bodies other than HTML and CSS are copied as fetched, so a body that a
// browser would run as a document (HTML sent as text, as bytes or without a
// type, XHTML sent as XML, an SVG with a script) is named so that opened from
// disk it shows as text or an image, and the links of the pages follow it.
// Opened in Chromium, no file of the copy asks for anything or goes away;
// the original bytes stay in "original/".
TEST(Capture, BodiesKeptAsFetchedNeverRunAsDocuments) {
    // An empty types block switches off the choice of a content type by file extension, so
    // default_type alone decides what the client is told. The extension and the declared type can
    // then disagree, which is the point of these files.
    auto nginx = start_nginx(
        "location = /plain.html { types {} default_type text/plain; }"
        "location = /blob.htm { types {} default_type application/octet-stream; }"
        "location = /none.html { types {} default_type \"\"; }"
        "location = /doc.xhtml { types {} default_type text/xml; }"
        "location ~ [.]svg$ { types {} default_type image/svg+xml; }");
    // Each body tries to leave in two ways, by a refresh and by a script, and the script's address
    // ends in "-script". A failure therefore shows in the requested address which of the two ran.
    // The .test domain is reserved and belongs to no real site.
    auto hostile = [](const std::string& name) {
        return "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"0;url=https://evil.test/" + name +
               "\"/></head><body><script>location = 'https://evil.test/" + name + "-script'</script></body></html>";
    };
    // The keys are the file names on the server, and the bodies are compared with the stored
    // originals later. For doc.xhtml the first 15 characters, the length of "<!DOCTYPE html>", are
    // cut off so that the XML declaration is followed by the root element.
    const std::map<std::string, std::string> bodies{
        {"plain.html", hostile("plain")},
        {"blob.htm", hostile("blob")},
        {"none.html", hostile("none")},
        {"doc.xhtml", "<?xml version=\"1.0\"?>" + hostile("xhtml").substr(15)},
        {"evil.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"location = 'https://evil.test/svg'\">"
                     "<script>location = 'https://evil.test/svg-script'</script><rect width=\"2\" height=\"2\"/></svg>"},
        {"fine.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"2\"><defs><linearGradient id=\"g\"/>"
                     "</defs><rect width=\"2\" height=\"2\" fill=\"url(#g)\"/></svg>"},
    };
    std::string index = "<!doctype html><title>Start</title><img src=evil.svg><img src=fine.svg>";
    for (const auto& [name, body] : bodies) {
        write_file(nginx->site() / name, body);
        index += "<a href=" + name + ">" + name + "</a>";
    }
    write_file(nginx->site() / "index.html", index);
    TempDir dir;
    web::Capture result = capture(*nginx, dir.path() / "store");
    // The new extension is added behind the whole name, so plain.html becomes plain.html.txt and a
    // reader still sees what it was. Bodies sent as text or XML get .txt, those sent as bytes or
    // without a type get .bin. The SVG images keep their names because they are rewritten instead.
    const std::map<std::string, std::string> named{
        {"plain.html", "offline/plain.html.txt"}, {"blob.htm", "offline/blob.htm.bin"},
        {"none.html", "offline/none.html.bin"},   {"doc.xhtml", "offline/doc.xhtml.txt"},
        {"evil.svg", "offline/evil.svg"},         {"fine.svg", "offline/fine.svg"},
    };
    const std::string start = read_file(result.dir.path() / "offline" / "index.html");
    TempDir opened;
    for (const auto& [name, path] : named) {
        const auto found = std::find_if(result.report.resources.begin(), result.report.resources.end(),
                                        [&](const web::Resource& r) { return r.url == nginx->url("/" + name); });
        ASSERT_NE(found, result.report.resources.end()) << name << result.report.pretty();
        EXPECT_EQ(found->offline_path, path);
        EXPECT_EQ(read_file(result.dir.path() / found->original_path), bodies.at(name));
        // Links in the start page are relative to the offline folder, so the leading "offline/" is
        // cut from the expected path before it is searched for.
        const std::string local = path.substr(std::string("offline/").size());
        EXPECT_THAT(start, HasSubstr("href=\"" + local + "\"")) << name;
        // The two .bin files are not opened in the browser. Of the six names four are left, which
        // is the number of pages expected below.
        if (!path.ends_with(".bin")) fs::copy_file(result.dir.path() / path, opened.path() / local);
    }
    // The image is written anew from its tree, so harmless differences are expected: a second
    // namespace declaration, and end tags in place of self-closing elements. The gradient and the
    // local reference to it must survive, or the drawing would lose its fill.
    EXPECT_EQ(read_file(result.dir.path() / "offline" / "fine.svg"),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"2\" "
              "height=\"2\"><defs><linearGradient id=\"g\"></linearGradient></defs><rect width=\"2\" height=\"2\" "
              "fill=\"url(#g)\"></rect></svg>");
    // The script element and the onload attribute are gone while the rectangle stays, so cleaning
    // removes the active parts and keeps the drawing.
    EXPECT_EQ(read_file(result.dir.path() / "offline" / "evil.svg"),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
              "<rect width=\"2\" height=\"2\"></rect></svg>");
    std::string output;
    ASSERT_EQ(tarnwick_test::run("python3 " + std::string(TARNWICK_SUPPORT_PROGRAMS) + "/chromium_page.py '" +
                                     opened.path().string() + "' location.href 1",
                                 &output),
              0)
        << output;
    // Output ahead of the first brace is skipped, so lines printed before the JSON do no harm. If
    // there is no brace at all, substr throws and the test fails rather than passing without
    // pages.
    const wick_core::json::Value pages = wick_core::json::parse(output.substr(output.find('{')));
    ASSERT_EQ(pages.size(), 4u) << output;
    for (const auto& [name, page] : pages.items()) {
        // The value is the page's own location after it was opened. If a refresh or a script had
        // moved the page, it would no longer be the path of the file.
        EXPECT_EQ(page["value"], "file://" + (opened.path() / name).string()) << output;
        for (const auto& requested : page["requests"])
            EXPECT_TRUE(requested.get<std::string>().starts_with("file://")) << output;
    }
}

// Every SVG of the copy is written from its parsed tree, so that no way of
// hiding markup from a reader of its bytes (another encoding, sections and
// comments splitting a word, a namespace prefix, a URL inside another
// attribute or a comment) survives. Each hostile image, captured and opened
// from disk in Chromium with scripting on and off, asks for nothing but
// files of the disk and stays on its file; a drawing keeps what it draws.
TEST(Capture, KeptSvgImagesAreInertOpenedFromDisk) {
    auto nginx = start_nginx("location ~ [.]svg$ { types {} default_type image/svg+xml; }");
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"";
    const std::string xhtml = " xmlns:h=\"http://www.w3.org/1999/xhtml\"";
    std::string utf16;
    // Writes each character followed by a zero byte, which is UTF-16 with the low byte first; "<"
    // becomes 3C 00. This holds because the text is plain ASCII. The byte order mark is put in
    // front where the entry is added to the list.
    for (char c : svg + " onload=\"location='https://evil.test/utf16'\"><rect width=\"2\" height=\"2\"/></svg>") {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    // The name of each entry becomes the file name and shows up in failure messages. The bodies
    // hide one address from a plain search of the bytes. In "cdata-split" a parser joins the
    // pieces around the sections into one @import rule; in "cursor-escaped" the CSS escape \75 is
    // the letter u, so the function is url(). Others use a stray quote inside an attribute or a
    // comment to mislead a reader that does not parse.
    const std::vector<std::pair<std::string, std::string>> hostile{
        {"utf16", "\xff\xfe" + utf16},
        {"cdata-split", svg + "><style>@im<![CDATA[port url(ht]]>tps:/<![CDATA[/evil.test/cdata.css);]]></style></svg>"},
        {"comment-split", svg + "><style>@im<!-- -->port url(htt<!-- -->ps:/<!-- -->/evil.test/comment.css);</style></svg>"},
        {"prefixed-iframe-srcdoc",
         svg + xhtml + "><h:iframe srcdoc=\"&lt;img src=htt&amp;#112;s&amp;#58;&amp;#47;&amp;#47;evil.test/srcdoc.png&gt;\"/></svg>"},
        {"prefixed-iframe-data",
         svg + xhtml + "><h:iframe src=\"data:text/html,%3Cimg src=htt%70s%3A%2F%2Fevil.test%2Fdata.png%3E\"/></svg>"},
        {"prefixed-meta",
         svg + xhtml + "><h:meta title=\"xmlns='\" http-equiv=\"refresh\" content=\"0;url=https://evil.test/meta\" x=\"'\"/></svg>"},
        {"url-in-attribute",
         svg + "><image title=\"xmlns='\" href=\"https://evil.test/swallow.png\" x=\"'\" width=\"2\" height=\"2\"/></svg>"},
        {"url-in-css-comment",
         svg + "><style>/* xmlns=' */ svg { background-image: url(https://evil.test/bg.png) } /* ' */</style></svg>"},
        {"filter-in-css-comment",
         svg + "><style>/* xmlns=' */ rect { filter: url(https://evil.test/f.svg#f) } /* ' */</style>"
               "<rect width=\"2\" height=\"2\"/></svg>"},
        {"cursor-escaped", svg + "><style>svg { cursor: \\75 rl(https://evil.test/c.png), auto }</style></svg>"},
        {"script", svg + "><script>location = 'https://evil.test/script'</script></svg>"},
        {"onload", svg + " onload=\"location = 'https://evil.test/onload'\"/>"},
        {"link", svg + "><a href=\"https://evil.test/link\"><rect id=\"r\" width=\"9\" height=\"9\"/></a></svg>"},
        {"animated-link", svg + "><a><set attributeName=\"href\" to=\"https://evil.test/set\"/><rect/></a></svg>"},
        {"foreign-object", svg + "><foreignObject width=\"9\" height=\"9\"><meta xmlns=\"http://www.w3.org/1999/xhtml\" "
                                 "http-equiv=\"refresh\" content=\"0;url=https://evil.test/foreign\"/></foreignObject></svg>"},
        {"external-use", svg + "><use href=\"https://evil.test/use.svg#a\"/></svg>"},
        {"external-image", svg + "><image href=\"https://evil.test/image.png\" width=\"2\" height=\"2\"/></svg>"},
        {"fe-image", svg + "><filter id=\"f\"><feImage href=\"https://evil.test/fe.png\"/></filter>"
                           "<rect filter=\"url(#f)\" width=\"2\" height=\"2\"/></svg>"},
        {"presentation-url", svg + "><rect mask=\"url(https://evil.test/mask.svg#m)\" width=\"2\" height=\"2\"/></svg>"},
        {"style-attribute", svg + "><rect style=\"filter:url(https://evil.test/attr.svg#f)\" width=\"2\" height=\"2\"/></svg>"},
        {"style-sheet-import", "<?xml-stylesheet href=\"https://evil.test/pi.css\"?>" + svg +
                                   "><style>@import 'https://evil.test/import.css';</style></svg>"},
        {"entity", "<!DOCTYPE svg [<!ENTITY e \"https://evil.test/entity.png\">]>" + svg +
                       "><image href=\"&e;\" width=\"2\" height=\"2\"/></svg>"},
        {"html-root", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><meta http-equiv=\"refresh\" "
                      "content=\"0;url=https://evil.test/html\"/></head></html>"},
    };
    // An ordinary drawing that mixes things to keep with things to drop: editor attributes,
    // metadata, comments, a document type, local references, an embedded image and styles. It
    // guards the other side of the cleaning, which must not damage real images.
    const std::string drawing =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
        "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n" + svg +
        " xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\" "
        "viewBox=\"0 0 20 10\" width=\"20\" height=\"10\"><!-- drawn by hand --><metadata><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></metadata><defs><style>.a{fill:#0a0;}"
        "/* green */ #b, .c > rect{stroke:rgb(1, 2, 3);stroke-width:2}</style><linearGradient id=\"g\">"
        "<stop offset=\"0\" stop-color=\"#fff\"/></linearGradient><path id=\"p\" d=\"M0 5H20\"/></defs>"
        "<g inkscape:label=\"Layer 1\" transform=\"translate(1, 0)\"><rect class=\"a\" width=\"5\" height=\"5\" "
        "style=\"fill-opacity: 0.5; cursor: pointer\"/><use xlink:href=\"#p\" stroke=\"url(#g)\"/>"
        "<text x=\"1\" y=\"9\" font-family=\"'DejaVu Sans', sans-serif\">A &amp; B</text>"
        "<image width=\"1\" height=\"1\" href=\"data:image/png;base64,iVBORw0KGgo=\"/></g></svg>";
    std::string index = "<!doctype html><title>Images</title><img src=drawing.svg><a href=drawing.svg>d</a>";
    write_file(nginx->site() / "drawing.svg", drawing);
    // Each image is both shown and linked from the start page, so it is fetched whether the crawl
    // follows images or links.
    for (const auto& [name, body] : hostile) {
        write_file(nginx->site() / (name + ".svg"), body);
        index += "<img src=" + name + ".svg><a href=" + name + ".svg>" + name + "</a>";
    }
    write_file(nginx->site() / "index.html", index);
    TempDir dir;
    web::Capture result = capture(*nginx, dir.path() / "store");
    // Dropped are the XML declaration, the document type, the comments, the editor's namespace and
    // label, the content of the metadata and the cursor property. Styles are written in one form,
    // so "fill-opacity: 0.5" loses its space and gains a semicolon, and the image's href becomes
    // xlink:href. Colours, selectors, local references and the embedded PNG remain.
    EXPECT_EQ(read_file(result.dir.path() / "offline" / "drawing.svg"),
              svg + " xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 20 10\" width=\"20\" height=\"10\">"
                    "<metadata></metadata><defs><style>.a{fill:#0a0;}#b, .c &gt; rect{stroke:rgb(1, 2, 3);"
                    "stroke-width:2;}</style><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#fff\"></stop>"
                    "</linearGradient><path id=\"p\" d=\"M0 5H20\"></path></defs><g transform=\"translate(1, 0)\">"
                    "<rect class=\"a\" width=\"5\" height=\"5\" style=\"fill-opacity:0.5;\"></rect>"
                    "<use xlink:href=\"#p\" stroke=\"url(#g)\"></use><text x=\"1\" y=\"9\" font-family=\"'DejaVu Sans', "
                    "sans-serif\">A &amp; B</text><image width=\"1\" height=\"1\" "
                    "xlink:href=\"data:image/png;base64,iVBORw0KGgo=\"></image></g></svg>");
    // Read in its own encoding, the image keeps what it draws.
    EXPECT_EQ(read_file(result.dir.path() / "offline" / "utf16.svg"),
              svg + " xmlns:xlink=\"http://www.w3.org/1999/xlink\"><rect width=\"2\" height=\"2\"></rect></svg>");
    TempDir opened;
    // Only the hostile images are copied for the browser, so the number of pages opened has to
    // equal the size of the list. Each must exist in the copy, even the one whose root is not an
    // SVG element: a file that was silently left out would prove nothing.
    for (const auto& [name, body] : hostile) {
        const fs::path kept = result.dir.path() / "offline" / (name + ".svg");
        ASSERT_TRUE(fs::exists(kept)) << name << result.report.pretty();
        fs::copy_file(kept, opened.path() / (name + ".svg"));
    }
    // Refreshes, imports and image loads work without scripts, and a browser may treat markup
    // differently when scripting is off. Each image therefore has to stay put in both modes.
    for (const bool scripting : {true, false}) {
        std::string output;
        ASSERT_EQ(tarnwick_test::run("python3 " + std::string(TARNWICK_SUPPORT_PROGRAMS) + "/chromium_page.py '" +
                                         opened.path().string() + "' location.href 1 " + (scripting ? "on" : "off"),
                                     &output),
                  0)
            << output;
        const wick_core::json::Value pages = wick_core::json::parse(output.substr(output.find('{')));
        ASSERT_EQ(pages.size(), hostile.size()) << output;
        for (const auto& [name, page] : pages.items()) {
            // A failure prints the image, the mode and the file as written, which is what is
            // needed to see what the cleaning let through.
            const std::string why = name + (scripting ? " with" : " without") + " scripting: " +
                                    read_file(opened.path() / name);
            EXPECT_EQ(page["value"], "file://" + (opened.path() / name).string()) << why;
            for (const auto& requested : page["requests"])
                EXPECT_TRUE(requested.get<std::string>().starts_with("file://")) << requested << " " << why;
        }
    }
}

// A 503 or a 429 ends the crawl at the page that answered it.
TEST(Capture, OverloadedServerEndsTheCrawl) {
    auto nginx = start_nginx("location = /busy.html { return 503; } location = /slow.html { return 429; }");
    write_file(nginx->site() / "a.html", "<p>a");
    write_file(nginx->site() / "b.html", "<p>b");
    for (int status : {503, 429}) {
        const std::string page = status == 503 ? "busy.html" : "slow.html";
        // The start page is rewritten for each status on the same server. The store is new in each
        // round, since a reused one would answer the second capture from the first crawl.
        write_file(nginx->site() / "index.html",
                   "<!doctype html><a href=" + page + ">1</a><a href=a.html>2</a><a href=b.html>3</a>");
        TempDir dir;
        web::HttpOptions options;
        // The overloaded page is the first link. With one download at a time a.html and b.html are
        // still waiting when it answers, so neither may appear in the report; parallel downloads
        // could have fetched them already.
        options.parallel_downloads = 1;
        web::Capture result = capture(*nginx, dir.path() / "store", options);
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& issue : result.report.issues) found.emplace_back(issue.url, issue.reason);
        const std::string url = nginx->url("/" + page);
        // The same address is reported twice: once for the status itself and once for the decision
        // to stop. The first entry alone would look like an ordinary failed page.
        EXPECT_THAT(found, testing::ElementsAre(std::pair(url, "HTTP " + std::to_string(status)),
                                                std::pair(url, std::string("Stopped crawling because the server is overloaded"))));
        EXPECT_THAT(urls(result.report), testing::ElementsAre(nginx->url("/")));
        EXPECT_TRUE(result.report.partial);
    }
}

// Each hop of a redirect is judged by its own origin: only the site gets the
// credentials, whichever way the hops go, and no hop goes from HTTPS to HTTP
// even between origins the scope allows.
TEST(Fetch, RedirectHopsCarryCredentialsOnlyToTheSiteAndNeverDowngrade) {
    // The nginx variable $arg_to holds the query argument "to", so each request chooses where it
    // is redirected. One configuration serves hops in both directions.
    const std::string hop = "location = /hop { return 302 $arg_to; }";
    auto site = start_nginx(hop);
    auto cdn = start_nginx(hop);
    // Started without a certificate, this server speaks plain HTTP. It is the target for the
    // forbidden step down from HTTPS.
    Nginx plain(Nginx::Options{});
    write_file(site->site() / "secret.png", "s");
    write_file(cdn->site() / "x.png", "x");
    write_file(plain.site() / "x.png", "x");
    // nginx writes a request's line once it has answered: it may come a
    // moment after the answer.
    auto line_of = [](const Nginx& server, const std::string& uri, int tries = 100) {
        // The usual 100 tries with 20 ms between them wait up to two seconds. The space after the
        // address in the comparison keeps a request from matching a longer address that starts the
        // same way.
        for (int i = 0; i < tries; ++i) {
            for (const auto& line : server.requests())
                if (line.starts_with("GET " + uri + " ")) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string("not requested");
    };
    // Runs one fetch to its end and turns the outcome into text: "fetched" or the full message of
    // the error. Success and refusal can then be checked by the same kind of comparison.
    auto fetch = [](web::Fetcher& fetcher, const web::scope::Scope& scope, const std::string& url) {
        try {
            fetcher.block_on(fetcher.fetch_async(web::validate_url(url), {}, web::scope::Role::Asset, scope,
                                                 web::DownloadContext{1 << 20, nullptr, true}, nullptr));
            return std::string("fetched");
        } catch (const wick_core::Error& error) {
            return error.full();
        }
    };
    {
        web::HttpOptions options;
        options.basic_auth = true;
        options.use_cookies = true;
        // The second server is inside the scope, so the redirect to it is allowed. What is tested
        // is that being allowed does not also mean getting the credentials.
        options.cdn_origins = {cdn->url("/")};
        const std::string start = site->url("/");
        auto secrets = web::auth::HttpSecrets::bind({}, start, "ann", options, web::auth::HttpSecrets::draft("pass", "sid=1"));
        auto auth = web::auth::HttpAuth::from_profile(start, "ann", options, secrets);
        web::scope::Scope scope(web::validate_url(start), options);
        web::Fetcher fetcher(options, false, auth);
        // The servers log the Authorization and the Cookie header at the end of each line. The
        // expected ending holds the Basic form of the user and password bound above, then the
        // cookie.
        const std::string credentials = " | Basic YW5uOnBhc3M= | sid=1";
        EXPECT_EQ(fetch(fetcher, scope, site->url("/hop?to=" + cdn->url("/x.png"))), "fetched");
        EXPECT_TRUE(line_of(*site, "/hop?to=" + cdn->url("/x.png")).ends_with(credentials));
        // nginx logs a dash for an empty value, so this ending shows that neither header was sent
        // to the second server.
        EXPECT_TRUE(line_of(*cdn, "/x.png").ends_with(" | - | -")) << line_of(*cdn, "/x.png");
        // Now the chain starts at the other server. Its hop must carry nothing, yet the hop that
        // arrives at the site must carry the credentials, so they cannot be decided once for the
        // whole chain.
        EXPECT_EQ(fetch(fetcher, scope, cdn->url("/hop?to=" + site->url("/secret.png"))), "fetched");
        EXPECT_TRUE(line_of(*cdn, "/hop?to=" + site->url("/secret.png")).ends_with(" | - | -"));
        EXPECT_TRUE(line_of(*site, "/secret.png").ends_with(credentials)) << line_of(*site, "/secret.png");
    }
    {
        web::HttpOptions options;
        options.cdn_origins = {cdn->url("/")};
        web::auth::HttpAuth auth;
        web::scope::Scope scope(web::validate_url(plain.url("/")), options);
        web::Fetcher fetcher(options, false, auth);
        // The plain server is the starting site and the other one is a configured origin, so the
        // scope allows both. The refusal can come only from the change from HTTPS to HTTP.
        EXPECT_EQ(fetch(fetcher, scope, cdn->url("/hop?to=" + plain.url("/x.png"))),
                  "Blocked a redirect from HTTPS to HTTP");
        // Ten tries wait about 200 ms for a line that must not come. The redirect has to be
        // refused before the request goes out, not after the answer is in.
        EXPECT_EQ(line_of(plain, "/x.png", 10), "not requested");
    }
}

TEST(Capture, StartPageFailures) {
    auto nginx = start_nginx("location = /gone.html { return 404; }");
    TempDir dir;
    web::auth::HttpAuth auth;
    // Gives the message of the failed capture, or "no error" if it went through, which then fails
    // the comparison. A failure of the start page is thrown to the caller, unlike that of a linked
    // page, which becomes an issue in the report.
    auto failure = [&](const std::string& path) {
        try {
            web::capture_profile(nginx->url(path), {}, dir.path() / "store", std::nullopt, auth,
                                 [](std::uint64_t, std::uint64_t) {});
        } catch (const wick_core::Error& error) {
            return error.full();
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure("/gone.html"), "The home page returned HTTP 404");
    nginx->stop();
    // Only the beginning is compared, because the rest describes the connection error in words
    // that can differ between systems.
    EXPECT_THAT(failure("/"), HasSubstr("Could not load the starting URL: HTTP request failed: "));
}

// The capture runs in a child process killed with SIGKILL once the large
// body has a resume record; the next capture resumes it with a range.
TEST(Capture, ResumesAfterTheCaptureWasKilled) {
    // At 2 MiB per second the 9 MiB body takes about four and a half seconds, which leaves time to
    // kill the capture in the middle.
    auto nginx = start_nginx("location /slow/ { limit_rate 2m; }");
    const std::string big = random_bytes(9 * 1024 * 1024, 7);
    fs::create_directories(nginx->site() / "slow");
    write_file(nginx->site() / "slow" / "big.png", big);
    write_file(nginx->site() / "index.html", "<!doctype html><img src=\"slow/big.png\">");
    TempDir dir;
    const fs::path store = dir.path() / "store";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end by _exit whatever happens. An exception or a normal return would carry it
    // on into the test program's own code and destructors, and a second process would stop the
    // server or delete the folder the parent still needs.
    if (child == 0) {
        try {
            capture(*nginx, store);
        } catch (...) {
        }
        ::_exit(0);
    }
    bool resumable = false;
    // Waits up to ten seconds, 400 times 25 ms, for a resume record. The child creates and changes
    // files meanwhile, so the error code overloads are used: a folder that is not there yet is no
    // failure.
    for (int i = 0; i < 400 && !resumable; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::error_code ec;
        if (fs::exists(store, ec))
            for (const auto& entry : fs::directory_iterator(store, ec))
                resumable = resumable || entry.path().extension() == ".resume";
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child is killed and waited for. A failed assertion leaves the test at
    // once, and no capture may still be writing to the store at that point or when the next one
    // opens it.
    ASSERT_TRUE(resumable) << "no resume record appeared";

    web::Capture result = capture(*nginx, store);
    const auto& resources = result.report.resources;
    ASSERT_EQ(resources.size(), 2u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print nine megabytes of bytes.
    EXPECT_TRUE(read_file(result.dir.path() / resources[1].original_path) == big);
    EXPECT_TRUE(read_file(result.dir.path() / resources[1].offline_path) == big);
    // The right content alone could also come from a fresh download. A 206 answer to a request
    // with a range shows that the second capture continued the stored part.
    bool ranged = false;
    for (const auto& line : nginx->requests())
        if (line.find("/slow/big.png 206 | bytes=") != std::string::npos) ranged = true;
    EXPECT_TRUE(ranged) << testing::PrintToString(nginx->requests());
}

// A stop while a body streams in ends the capture at once and leaves the
// part file with a resume record at its last byte.
TEST(Capture, StopMidBodyKeepsTheResumableDownload) {
    auto nginx = start_nginx("location /slow/ { limit_rate 1m; }");
    fs::create_directories(nginx->site() / "slow");
    write_file(nginx->site() / "slow" / "big.png", random_bytes(6 * 1024 * 1024, 9));
    write_file(nginx->site() / "index.html", "<!doctype html><img src=\"slow/big.png\">");
    TempDir dir;
    const fs::path store = dir.path() / "store";
    // The capture takes no job as an argument; the entered scope ties the job to it, so that
    // object has to stay alive during the call.
    wick_core::cancel::Cancellation job;
    auto entered = job.enter();
    // Watches the part file until the body is well under way, however long
    // the capture takes to get there, or until the capture has ended.
    std::jthread stopper([&](std::stop_token ended) {
        while (!ended.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::error_code ec;
            if (!fs::exists(store, ec)) continue;
            // The stop is requested once more than 300000 of the 6291456 bytes are on disk. That
            // is enough to have something worth resuming, and far from the end, so the body cannot
            // be finished before the stop takes effect.
            for (const auto& entry : fs::directory_iterator(store, ec))
                if (entry.path().extension() == ".part" && entry.file_size(ec) > 300000) {
                    job.request();
                    return;
                }
        }
    });
    try {
        capture(*nginx, store);
        // Coming back without an error would mean that the stop was ignored and the body was read
        // to its end.
        ADD_FAILURE() << "no error";
    } catch (const wick_core::Error& error) {
        EXPECT_TRUE(wick_core::cancel::is_cancelled(error)) << error.full();
    }
    // If the capture ended before the part file reached the threshold, the watcher would go on
    // forever, so it is told to stop. It is joined here so that nobody else is looking at the
    // store during the checks.
    stopper.request_stop();
    stopper.join();
    std::optional<fs::path> part;
    for (const auto& entry : fs::directory_iterator(store))
        if (entry.path().extension() == ".part") part = entry.path();
    ASSERT_TRUE(part);
    // The part file and its resume record share a name and differ only in the extension.
    fs::path resume = *part;
    resume.replace_extension(".resume");
    ASSERT_TRUE(fs::exists(resume));
    auto record = web::persistence::Partial::parse(read_file(resume));
    // Both numbers must agree exactly: a record ahead of the file would leave a gap when resuming,
    // and a record behind it would not describe the last bytes on disk. The length is that of the
    // whole body, not of the part.
    EXPECT_EQ(record.committed, fs::file_size(*part));
    EXPECT_EQ(record.length, 6u * 1024 * 1024);
}

// Stopped after three jobs, the crawl resumes with its recorded bytes counted
// once against the whole allowance: what fits is fetched, and what does not
// fit beside the bodies already stored is not downloaded at all.
TEST(Capture, ResumedCrawlKeepsItsWholeBudget) {
    struct Case {
        std::size_t image;
        std::size_t resources;
        bool over;
    };
    // The limit is 2 MB. Three images of 600 KB make 1800 KB and fit, so with the page there are
    // four resources. Of the 800 KB images two make 1600 KB and a third would make 2400 KB, so
    // three resources remain and the limit is reported.
    for (const Case& c : {Case{600 * 1024, 4, false}, Case{800 * 1024, 3, true}}) {
        SCOPED_TRACE(c.image);
        auto nginx = start_nginx();
        std::string page = "<!doctype html>";
        for (int i = 0; i < 3; ++i) {
            write_file(nginx->site() / ("f" + std::to_string(i) + ".png"), random_bytes(c.image, 10 + i));
            page += "<img src=\"f" + std::to_string(i) + ".png\">";
        }
        write_file(nginx->site() / "index.html", page);
        TempDir dir;
        web::HttpOptions options;
        options.max_megabytes = 2;
        // With one download at a time the first three jobs are the page and two images, so the
        // state at the stop is known. In the 600 KB case counting those images twice on resuming
        // would give 2400 KB and wrongly refuse the third.
        options.parallel_downloads = 1;
        web::auth::HttpAuth auth;
        {
            wick_core::cancel::Cancellation job;
            auto entered = job.enter();
            EXPECT_THROW(web::capture_profile(nginx->url("/"), options, dir.path() / "store", std::nullopt, auth,
                                              [&](std::uint64_t attempted, std::uint64_t) {
                                                  if (attempted >= 3) job.request();
                                              }),
                         wick_core::Error);
        }
        // Runs outside the block above, after the stopped job's scope has ended, so that the stop
        // does not reach this capture as well.
        web::Capture result = capture(*nginx, dir.path() / "store", options);
        EXPECT_EQ(result.report.resources.size(), c.resources);
        EXPECT_EQ(testing::Value(issues(result.report), Contains("The crawl reached the total download limit")), c.over);
        // Counts the bodies in the store, not just those in the report. An image over the limit
        // that was fetched and then thrown out of the report would still be found here.
        std::size_t bodies = 0;
        for (const auto& entry : fs::directory_iterator(dir.path() / "store")) bodies += entry.path().extension() == ".body";
        EXPECT_EQ(bodies, c.resources);
    }
}

TEST(Preview, ListsPagesAndRefusesMissingCredentials) {
    auto nginx = start_nginx();
    write_site(nginx->site());
    web::auth::HttpAuth auth;
    web::Preview preview = web::preview_profile(nginx->url("/"), {}, auth);
    EXPECT_THAT(preview.pages, Contains(nginx->url("/a.html")));
    // The list of pages also contains images, so it shows what a capture would fetch and not only
    // the documents.
    EXPECT_THAT(preview.pages, Contains(nginx->url("/logo.png")));
    EXPECT_TRUE(preview.partial);
    ASSERT_EQ(preview.issues.size(), 1u);
    EXPECT_EQ(preview.issues[0].reason, "HTTP 404");

    web::HttpOptions basic;
    basic.basic_auth = true;
    // The profile asks for Basic authentication but the credentials are empty. The count taken
    // here shows that the refusal comes before any request, so the server never sees an attempt
    // without them.
    std::size_t before = nginx->requests().size();
    try {
        web::preview_profile(nginx->url("/"), basic, auth);
        FAIL();
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "Could not read the HTTP profile credentials");
    }
    EXPECT_EQ(nginx->requests().size(), before);
}

TEST(LiveSource, WebProjectArchiveVerifiesAndRestores) {
    auto nginx = start_nginx();
    write_site(nginx->site());
    wick_core::source::SourceConfig config;
    // The kind is "http" for HTTPS addresses too; the scheme comes from the root.
    config.kind = "http";
    config.root = nginx->url("/");
    // Success is the absence of an exception. The same call for a page that does not exist has to
    // fail with the status in its message.
    wick_core::source::check_connection(config, {});
    wick_core::source::SourceConfig missing = config;
    missing.root = nginx->url("/nothing.html");
    try {
        wick_core::source::check_connection(missing, {});
        FAIL();
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "HTTP: 404");
    }

    wick_core::source::Source source = wick_core::source::Source::connect(config, {});
    TempDir archives;
    const std::string id = "3f0c1c34-2a43-4c39-9d4e-8f6f7b9a7d11";
    // Goes the way of a real backup: the source captures the site, and the result is written into
    // an archive with a manifest. The archive id and the project id are used again below to offer
    // this archive as the previous snapshot.
    auto [path, manifest] = wick_core::snapshot::create_incremental_with_progress(
        source, "5b9a5f52-3c55-4a8f-8f3e-6a7f1d2c9e10", "http", archives.path(), id, std::nullopt,
        [](const wick_core::snapshot::ArchiveProgress&) {});
    ASSERT_TRUE(manifest.web);
    EXPECT_EQ(manifest.web->entrypoint, "offline/index.html");
    std::vector<std::string> files;
    for (const auto& file : manifest.files) files.push_back(file.path);
    EXPECT_THAT(files, Contains("http-report.json"));
    EXPECT_THAT(files, Contains("offline/index.html"));
    EXPECT_THAT(files, Contains("offline/a.html"));
    TempDir restore;
    // Reads the archive back, checks it and restores it into the folder given. The files are then
    // read from the restored copy, not from the capture, so the content went through the archive
    // once.
    auto inspected = wick_core::snapshot::inspect(path, std::nullopt, restore.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(inspected.restored);
    EXPECT_EQ(read_file(*inspected.restored / "offline" / "b.html").empty(), false);
    EXPECT_EQ(web::Report::parse(read_file(*inspected.restored / "http-report.json")).resources.size(),
              manifest.web->resources);

    // The next capture asks with the archived validators and copies the
    // unchanged bodies out of the archive.
    TempDir dir;
    web::auth::HttpAuth auth;
    const std::size_t before = nginx->requests().size();
    // The store is new, so no finished checkpoint can answer and each page is asked for again.
    // What was stored before can only come from the archive passed as the previous snapshot.
    web::Capture next = web::capture_profile(
        nginx->url("/"), {}, dir.path() / "store",
        web::persistence::PreviousSnapshot{id, "5b9a5f52-3c55-4a8f-8f3e-6a7f1d2c9e10", path}, auth,
        [](std::uint64_t, std::uint64_t) {});
    EXPECT_EQ(next.report.previous_archive, id);
    // The site did not change in between, so each resource of the first archive is expected to be
    // reused. The missing page is not a resource and stays out of both numbers.
    EXPECT_EQ(next.report.reused_count, manifest.web->resources);
    for (const auto& resource : next.report.resources) {
        EXPECT_TRUE(resource.reused) << resource.url;
        // Reused bodies are copied out of the archive, so their hashes are computed again from the
        // new files.
        EXPECT_EQ(wick_core::sha256_hex(read_file(next.dir.path() / resource.original_path)), resource.sha256);
    }
    int not_modified = 0;
    auto lines = nginx->requests();
    // Starts at the count taken before this capture, which leaves out the requests of the earlier
    // ones. The spaces around 304 keep it from matching inside another number. Each reused
    // resource must have one such answer, so nothing was reused without asking the server.
    for (std::size_t i = before; i < lines.size(); ++i) not_modified += lines[i].find(" 304 ") != std::string::npos;
    EXPECT_EQ(not_modified, static_cast<int>(manifest.web->resources));
}

}  // namespace
