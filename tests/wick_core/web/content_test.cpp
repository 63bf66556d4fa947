/*
 * Checks the decisions made about a fetched response: its kind by content type, the size cap, the
 * headers kept for the browser, whether the crawl skips it and which file extension it gets. The
 * later tests put a body into a temporary store, rebuild a response from its record with
 * cached_response, then load the bytes with read_stored. The record carries metadata and the store
 * holds the bytes, so a read needs both, plus the key of the original request. Reasons and errors
 * are compared as English text, so the calls that produce them run with English selected.
 */
#include "wick_core/web/download/answer.hpp"
#include "wick_core/web/headers.hpp"
#include "wick_core/web/media.hpp"
#include "wick_core/web/page_requests.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/source/http_options.hpp"

namespace wick_core::web {
namespace {

using scope::Role;
using scope::Scope;
constexpr auto* english_error_of = &tarnwick_test::error_in_english;

url::Url parse_url(std::string_view text) { return url::Url::parse_or_throw(text); }

// Fields stay a list of pairs, so a test can repeat a name and rely on the order of its values.
http::ResponseHeaders headers(std::vector<std::pair<std::string, std::string>> fields) {
    return http::ResponseHeaders{std::move(fields)};
}

TEST(ContentType, HtmlAndCssByMediaTypeOnly) {
    struct Case {
        std::string_view type;
        bool html, css;
    };
    // Case, surrounding whitespace and anything after the semicolon don't matter, but the media
    // type must match in full: "text/htmlx" is not HTML.
    const Case cases[] = {
        {"TEXT/HTML \t; charset=utf-8", true, false},
        {"application/xhtml+xml", true, false},
        {"text/htmlx", false, false},
        {"text/css;foo=bar", false, true},
        {" Text/CSS ", false, true},
        {"", false, false},
        {"image/png", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html_type(c.type), c.html) << c.type;
        EXPECT_EQ(css_type(c.type), c.css) << c.type;
    }
    // The cap for HTML only lowers a limit: 50 MiB becomes 32 MiB for HTML and stays 50 MiB for an
    // image. The 10 MiB given for CSS is already smaller and comes back unchanged.
    EXPECT_EQ(response_limit(50u << 20, "text/html; charset=utf-8"), 32u << 20);
    EXPECT_EQ(response_limit(50u << 20, "image/png"), 50u << 20);
    EXPECT_EQ(response_limit(10u << 20, "text/css"), 10u << 20);
}

TEST(BrowserHeaders, ResponseValuesReplaceOnlyTheNamesItCarries) {
    BrowserHeaders list{{"content-security-policy", "old"}, {"access-control-allow-origin", "*"}};
    // The response carries Content-Security-Policy twice, so "old" goes and both "a" and "b" are
    // added in order under the lowercase name. X-Other is not a kept name, and the control
    // character disqualifies the last value. The access-control entry survives because the
    // response doesn't mention it.
    update_browser_headers(list, headers({{"Content-Security-Policy", "a"},
                                          {"X-Other", "kept out"},
                                          {"content-security-policy", "b"},
                                          {"Cross-Origin-Resource-Policy", "bad\x01value"}}));
    const BrowserHeaders want{
        {"access-control-allow-origin", "*"}, {"content-security-policy", "a"}, {"content-security-policy", "b"}};
    EXPECT_EQ(list, want);
    // A response with no kept names must leave the list as it was, not clear it.
    update_browser_headers(list, headers({{"Server", "nginx"}}));
    EXPECT_EQ(list, want);
    EXPECT_EQ(browser_headers(headers({{"Access-Control-Allow-Credentials", "true"}})),
              (BrowserHeaders{{"access-control-allow-credentials", "true"}}));
}

TEST(ResponseFilter, RolesAndTypesDecide) {
    HttpOptions options;
    options.resource_types = {"image/*"};
    options.cdn_origins = {"https://cdn.test"};
    options.include_paths = {"/about"};
    // The scope is built from options that are already filled in, since the CDN, path and type
    // rules tested below come from them.
    Scope scope(parse_url("https://site.test/"), options);
    const std::string page = "https://site.test/about";
    const std::string cdn = "https://cdn.test/lib/page.html";
    const std::string pdf = "https://site.test/file.pdf";
    struct Case {
        std::string_view type;
        Role role;
        std::string url, final_url;
        bool pages_remain;
        std::string reason;
    };
    const Case cases[] = {
        {"text/html", Role::Asset, cdn, cdn, true, "HTML on a CDN is outside the crawl"},
        {"text/html", Role::Runtime, page, cdn, true, "HTML on a CDN is outside the crawl"},
        {"text/html", Role::Page, page, page, true, ""},
        {"text/html", Role::Asset, page, page, true, ""},
        {"text/html", Role::Page, page, page, false, "The crawl reached the page limit"},
        {"text/html", Role::Sitemap, page, page, false, "The crawl reached the page limit"},
        {"text/html", Role::Asset, page, "https://other.test/x", true, "HTML on a CDN is outside the crawl"},
        // An HTML asset is kept only where a page would be.
        {"text/html", Role::Asset, page, "https://site.test/elsewhere", true, "The URL is excluded by the path filter"},
        {"text/html", Role::Page, page, "https://site.test/elsewhere", true, ""},
        {"image/png", Role::Asset, page, page, false, ""},
        {"application/pdf", Role::Page, pdf, pdf, true, "The asset type is excluded by the filter"},
        {"application/pdf", Role::Asset, pdf, pdf, true, "The asset type is excluded by the filter"},
        {"application/xml", Role::Sitemap, pdf, pdf, true, ""},
        {"text/plain", Role::Robots, pdf, pdf, true, ""},
        {"application/pdf", Role::Runtime, pdf, pdf, true, ""},
    };
    // The reasons are translated text, so the language has to be fixed while filter_response runs.
    i18n::with_language(i18n::Language::English, [&] {
        for (const auto& c : cases) {
            auto got = filter_response(c.type, scope, c.role, parse_url(c.url), parse_url(c.final_url), c.pages_remain);
            EXPECT_EQ(got.value_or(""), c.reason) << c.type << " " << scope::name(c.role) << " " << c.final_url;
        }
        return 0;
    });
}

// The flag says whether the same URL may answer with different types. If so, the type outranks the
// suffix in the URL.
TEST(Extension, TypeFirstWhenVaryingElseTheUrl) {
    struct Case {
        std::string url, type;
        bool varies;
        std::string extension;
    };
    // Photo.JPG served as image/webp becomes "jpg" normally, with the suffix lowercased, but
    // "webp" when the answer varies. A path without a suffix is not always named by its type:
    // /api/items as JSON gives "bin", or "json" when varying, while /logo as SVG gives "svg"
    // either way round the flag's default of false. An unrecognised suffix such as "abcdefgh"
    // falls back to "bin".
    const Case cases[] = {
        {"https://site.test/index.php", "text/html; charset=utf-8", false, "html"},
        {"https://site.test/style.php", "text/css", true, "css"},
        {"https://site.test/img/Photo.JPG", "image/webp", false, "jpg"},
        {"https://site.test/img/Photo.JPG", "image/webp", true, "webp"},
        {"https://site.test/api/items", "application/json", false, "bin"},
        {"https://site.test/api/items", "application/json", true, "json"},
        {"https://site.test/download?id=7", "application/octet-stream", false, "bin"},
        {"https://site.test/file.abcdefghi", "application/octet-stream", false, "bin"},
        {"https://site.test/file.abcdefgh", "application/octet-stream", false, "bin"},
        {"https://site.test/file.zip", "application/octet-stream", false, "zip"},
        {"https://site.test/.htaccess", "image/png", false, "png"},
        {"https://site.test/a.tar.GZ/", "application/gzip", false, "gz"},
        {"https://site.test/photo.avif", "image/avif", true, "avif"},
        {"https://site.test/photo", "image/avif", false, "bin"},
        {"https://site.test/x.j%73", "text/javascript", false, "js"},
        {"https://site.test/font", "FONT/WOFF2", false, "woff2"},
        {"https://site.test/data.weird", "application/x-unknown", true, "bin"},
        // Kept as fetched, so never named as a document a browser would run.
        {"https://site.test/page.html", "text/plain", false, "txt"},
        {"https://site.test/page.htm", "application/octet-stream", false, "bin"},
        {"https://site.test/page.html", "", false, "txt"},
        {"https://site.test/page.xhtml", "text/xml", false, "txt"},
        {"https://site.test/feed.rss", "application/rss+xml", true, "txt"},
        {"https://site.test/logo.svg", "text/xml", false, "txt"},
        {"https://site.test/logo.svg", "image/svg+xml", false, "svg"},
        {"https://site.test/logo", "image/svg+xml", false, "svg"},
        {"https://site.test/picture.html", "image/png", false, "png"},
        {"https://site.test/items.xml", "application/json", false, "json"},
    };
    for (const auto& c : cases) EXPECT_EQ(extension(parse_url(c.url), c.type, c.varies), c.extension) << c.url;
}

// Gives each test its own store on disk, with a scope for the same site and default options.
class StoredAnswers : public ::testing::Test {
protected:
    // Declared before the store that lives inside it, so members are destroyed in reverse order
    // and the store goes before its directory.
    tarnwick_test::TempDir dir{"tarnwick-content-"};
    HttpOptions options;
    persistence::Store store =
        persistence::Store::open(dir.path() / "store", "https://site.test/", options, std::nullopt, std::nullopt);
    Scope scope{parse_url("https://site.test/"), options};

    // Stores a body as a finished download and returns its record. The size and digest are
    // computed from the same bytes that are written, so the record matches the file until a test
    // alters it.
    persistence::StoredBody put(const persistence::RequestKey& key, const url::Url& final_url, std::string_view body,
                                std::string_view type) {
        persistence::StoredBody record{final_url};
        // A status other than 200 shows that the value comes from the record and not from a
        // default.
        record.status = 203;
        record.content_type = std::string(type);
        record.bytes = body.size();
        record.sha256 = sha256_hex(body);
        record.browser_headers = {{"content-security-policy", "default-src 'self'"}};
        // The body must be at the part path before finish is called for the same URL and headers.
        tarnwick_test::write_file(store.path(key.url, key.headers, "part"), std::string(body));
        store.finish(key.url, key.headers, record);
        return record;
    }
};

TEST_F(StoredAnswers, CachedResponseCarriesTheRecordAndReadsItsBodyBack) {
    const persistence::RequestKey key{parse_url("https://site.test/old"), {}};
    const auto record = put(key, parse_url("https://site.test/new"), "<p>stored</p>", "text/html");
    DownloadContext context{1 << 20, nullptr, true};
    // The record is filed under /old but its final URL is /new. The answer must report the final
    // URL, while the later read still uses the original key.
    const Fetched answer = cached_response(record, key.url, scope, Role::Page, context);
    EXPECT_EQ(answer.url.href(), "https://site.test/new");
    EXPECT_EQ(answer.status, 203);
    // "<p>stored</p>" is 3 + 6 + 4 = 13 bytes. The size comes from the record, as the body itself
    // stays empty until read_stored fetches it.
    EXPECT_EQ(answer.size, 13u);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(answer.browser_headers, record.browser_headers);
    EXPECT_FALSE(answer.skipped);
    EXPECT_EQ(answer.read_stored(store, key), "<p>stored</p>");

    // Too big for the request's cap, unless the filter skips it anyway.
    context.limit = 12;
    // The limit of 12 is one byte less than the stored 13, so the cached answer is refused just as
    // an oversized one would be.
    EXPECT_EQ(english_error_of([&] { cached_response(record, key.url, scope, Role::Page, context); }),
              "The response exceeds the resource size limit");
    // The limit is still 12, so both conditions now apply. Getting a skip reason back instead of
    // an exception shows that the filter takes precedence over the size check.
    context.pages_remain = false;
    const Fetched skipped = i18n::with_language(
        i18n::Language::English, [&] { return cached_response(record, key.url, scope, Role::Page, context); });
    EXPECT_EQ(skipped.skipped.value_or(""), "The crawl reached the page limit");
}

TEST_F(StoredAnswers, ReadStoredNeedsAMatchingCompletedBody) {
    const persistence::RequestKey key{parse_url("https://site.test/a"), {}};
    auto record = put(key, parse_url("https://site.test/a-final"), "body", "image/png");
    // The bytes are in the store, but without the stored details the answer has nothing to
    // identify them by.
    Fetched without = record.fetched();
    without.stored.reset();
    EXPECT_EQ(english_error_of([&] { without.read_stored(store, key); }), "Missing completed HTTP body");

    Fetched changed = record.fetched();
    // A digest that differs from the recorded one must be refused, even though the key is right
    // and the file hasn't changed.
    changed.stored->sha256 = sha256_hex("other");
    EXPECT_EQ(english_error_of([&] { changed.read_stored(store, key); }), "Missing completed HTTP body");

    // Found under the requested key only, never under another request's.
    EXPECT_EQ(record.fetched().read_stored(store, key), "body");
    // Nothing was finished under /b, so a valid record for /a can't be used to read through it.
    const persistence::RequestKey other{parse_url("https://site.test/b"), {}};
    EXPECT_EQ(english_error_of([&] { record.fetched().read_stored(store, other); }), "Missing completed HTTP body");
}

}  // namespace
}  // namespace wick_core::web
