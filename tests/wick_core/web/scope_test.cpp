/*
 * Checks the rules that decide which URLs a crawl may request. A Scope is built from a start URL
 * and options, which can already fail on a bad seed or CDN entry, and then judges each URL by the
 * role it is requested in. Setting the canonical URL later changes the origin that pages are held
 * to, so the order of calls matters in that test. The last test covers the order in which start
 * validation reports errors.
 */
#include "wick_core/web/scope.hpp"

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::web::scope {
// Gives the English error text of a callback, or "no error" when it throws nothing.
constexpr auto* error_of = &tarnwick_test::error_in_english;

namespace {

url::Url parse_url(std::string_view text) { return url::Url::parse_or_throw(text); }

Scope make(std::string_view start, HttpOptions options = {}) { return Scope(parse_url(start), options); }

// The reason in English, "" when allowed.
std::string reason(const Scope& scope, std::string_view url, Role role) {
    // The language is set around the call to blocked because the reason is worded in the language
    // active at that moment.
    return i18n::with_language(i18n::Language::English,
                               [&] { return scope.blocked(parse_url(url), role).value_or(""); });
}

const std::string kOutside = "Blocked a link outside the site";
const std::string kDowngrade = "Blocked a redirect from HTTPS to HTTP";
const std::string kSection = "Blocked a request outside the site section";
const std::string kFilter = "The URL is excluded by the path filter";

TEST(Role, JsonForm) {
    // The order must match the enumerators, since the loop casts the index to a Role. A role
    // inserted in the enum needs its name at the same place here.
    const char* names[] = {"Start", "Seed", "Page", "Asset", "Runtime", "Sitemap", "Robots"};
    for (int i = 0; i < 7; ++i) {
        auto role = static_cast<Role>(i);
        EXPECT_EQ(json::compact(to_json(role)), std::string("\"") + names[i] + "\"");
        EXPECT_EQ(role_from_json(json::parse(json::compact(to_json(role)))), role);
    }
    // A role may also be an object with the role as its one key and null as the value. A payload
    // such as 1, or a second key, is refused below.
    EXPECT_EQ(role_from_json(json::parse(R"({"Runtime":null})")), Role::Runtime);
    EXPECT_EQ(error_of([] { role_from_json(json::parse(R"("runtime")")); }),
              "unknown variant `runtime`, expected one of `Start`, `Seed`, `Page`, `Asset`, `Runtime`, `Sitemap`, "
              "`Robots`");
    EXPECT_NE(error_of([] { role_from_json(json::parse("3")); }), "no error");
    EXPECT_NE(error_of([] { role_from_json(json::parse(R"({"Page":1})")); }), "no error");
    EXPECT_NE(error_of([] { role_from_json(json::parse(R"({"Page":null,"Seed":null})")); }), "no error");
}

TEST(Scope, SeedsFromAdditionalUrls) {
    HttpOptions options;
    // Four entries give two new seeds. The second repeats the start URL, the third equals the
    // first once its fragment is dropped, and the fourth counts after its spaces are trimmed. The
    // start URL stays at index 0 and the rest keep their order.
    options.additional_urls = {"https://www.a.test/docs", "https://a.test/", "https://www.a.test/docs#x",
                               " https://a.test/blog/ "};
    auto scope = make("https://a.test/", options);
    ASSERT_EQ(scope.seeds().size(), 3u);
    EXPECT_EQ(scope.seeds()[0].href(), "https://a.test/");
    EXPECT_EQ(scope.seeds()[1].href(), "https://www.a.test/docs");
    EXPECT_EQ(scope.seeds()[2].href(), "https://a.test/blog/");

    options.additional_urls = {"https://a.test/x"};
    EXPECT_EQ(make("http://a.test/", options).seeds().size(), 2u);  // http on 80 to https on 443

    const std::string refused = "An additional start URL must belong to the same site as the primary URL";
    // In turn these fail by going from https down to http, by another host and by another port.
    for (std::string_view bad : {"http://a.test/", "https://b.test/", "https://a.test:8443/"}) {
        options.additional_urls = {std::string(bad)};
        EXPECT_EQ(error_of([&] { make("https://a.test/", options); }), refused) << bad;
    }
    // Without a scheme the text does not parse at all, so the message carries the parser's own
    // reason after the hint.
    options.additional_urls = {"a.test/x"};
    EXPECT_EQ(error_of([&] { make("https://a.test/", options); }),
              "Enter a complete URL such as https://example.com/: Invalid URL: \"a.test/x\"");
    i18n::with_language(i18n::Language::Russian, [&] {
        options.additional_urls = {"https://b.test/"};
        try {
            make("https://a.test/", options);
            // Reached only if the constructor accepts the foreign URL; without it the test would
            // pass silently.
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), "Дополнительный URL должен принадлежать сайту основного URL");
        }
    });
}

TEST(Scope, CdnEntries) {
    HttpOptions options;
    options.cdn_origins = {"https://cdn.test", "https://cdn.test:8443/"};
    EXPECT_EQ(make("https://a.test/", options).cdn_origins().size(), 2u);
    // An empty query or fragment is refused too, although "?" and "#" carry no text. A lone
    // trailing slash, as in the accepted entry above, is fine.
    for (std::string_view bad : {"https://cdn.test/lib", "https://cdn.test/?q", "https://cdn.test/?", "https://cdn.test/#"}) {
        options.cdn_origins = {std::string(bad)};
        EXPECT_EQ(error_of([&] { make("https://a.test/", options); }),
                  "Enter a CDN scheme and host, with an optional port and no path or query")
            << bad;
    }
}

TEST(Scope, SiteAndDowngradeRules) {
    HttpOptions options;
    options.cdn_origins = {"https://cdn.test", "http://plain-cdn.test"};
    auto https = make("https://a.test/", options);
    struct Case {
        const char* url;
        Role role;
        const std::string& reason;
    };
    const std::string ok;
    const Case cases[] = {
        {"https://www.a.test/", Role::Start, ok},
        {"https://a.test/x", Role::Page, ok},
        {"https://www.a.test/x", Role::Page, kOutside},
        {"https://b.test/x", Role::Seed, kOutside},
        {"https://cdn.test/x.css", Role::Asset, ok},
        {"https://cdn.test/x.js", Role::Runtime, ok},
        {"https://cdn.test/page", Role::Page, kOutside},
        {"https://cdn.test/sitemap.xml", Role::Sitemap, kOutside},
        {"http://plain-cdn.test/x.png", Role::Asset, kDowngrade},
        {"http://a.test/x", Role::Start, kOutside},  // https to http is not the same site
        {"https://a.test/robots.txt", Role::Robots, ok},
    };
    for (const auto& c : cases) EXPECT_EQ(reason(https, c.url, c.role), c.reason) << c.url;

    // From an http start, moving up to https is allowed for Start, but a Page on https is still
    // another origin.
    auto http = make("http://a.test/");
    EXPECT_EQ(reason(http, "https://www.a.test/", Role::Start), "");
    EXPECT_EQ(reason(http, "https://a.test/x", Role::Page), kOutside);
    EXPECT_EQ(reason(http, "https://a.test/", Role::Start), "");
    i18n::with_language(i18n::Language::Russian, [&] {
        EXPECT_EQ(http.blocked(parse_url("https://b.test/"), Role::Page), "Переход за пределы сайта заблокирован");
    });
}

TEST(Scope, SectionAndPathFilters) {
    HttpOptions options;
    options.restrict_to_section = true;
    // This seed opens a second section, /blog/, beside /docs from the start URL. Its trailing
    // slash matters: /blog/x is inside, /blog is not.
    options.additional_urls = {"https://a.test/blog/"};
    options.cdn_origins = {"https://cdn.test"};
    options.exclude_paths = {"/docs/private", "/caf%C3%A9"};
    options.include_paths = {"/docs", "/blog/"};
    auto scope = make("https://a.test/docs", options);
    struct Case {
        const char* url;
        Role role;
        const std::string& reason;
    };
    const std::string ok;
    // The section is checked before the path filter: /docsearch matches no include path either,
    // yet the section reason is given. CDN assets, sitemaps and robots files are exempt from the
    // section. Exclusions stop at a segment boundary, so /docs/private covers /docs/private/k but
    // not /docs/privateer.
    const Case cases[] = {
        {"https://a.test/docs/a", Role::Page, ok},
        {"https://a.test/blog/x", Role::Page, ok},
        {"https://a.test/docsearch", Role::Page, kSection},
        {"https://a.test/blog", Role::Page, kSection},
        {"https://a.test/other", Role::Start, kSection},
        {"https://cdn.test/anything/x.css", Role::Asset, ok},
        {"https://a.test/docs/private/k", Role::Asset, kFilter},
        {"https://a.test/docs/private", Role::Runtime, kFilter},
        {"https://a.test/docs/privateer", Role::Page, ok},
        {"https://a.test/sitemap.xml", Role::Sitemap, ok},
        {"https://a.test/robots.txt", Role::Robots, ok},
    };
    for (const auto& c : cases) EXPECT_EQ(reason(scope, c.url, c.role), c.reason) << c.url;

    // Include paths limit pages only; exclusions hold for assets and CDN URLs.
    HttpOptions filters;
    filters.include_paths = {"/docs"};
    // These are the raw UTF-8 bytes of the letter that the URLs below carry as %C3%A9. They match
    // because the comparison works on decoded paths.
    filters.exclude_paths = {"/caf\xc3\xa9"};
    filters.cdn_origins = {"https://cdn.test"};
    auto filtered = make("https://a.test/", filters);
    EXPECT_EQ(reason(filtered, "https://a.test/img/x.png", Role::Asset), "");
    EXPECT_EQ(reason(filtered, "https://a.test/img/x", Role::Page), kFilter);
    // The same path is refused as a Page just above, so include paths do not bind a Seed.
    EXPECT_EQ(reason(filtered, "https://a.test/img/x", Role::Seed), "");
    EXPECT_EQ(reason(filtered, "https://a.test/caf%C3%A9/menu", Role::Asset), kFilter);
    EXPECT_EQ(reason(filtered, "https://cdn.test/caf%C3%A9", Role::Asset), kFilter);
    EXPECT_EQ(reason(filtered, "https://a.test/sitemap.xml", Role::Sitemap), "");
}

TEST(PathPrefix, Table) {
    struct Case {
        const char* rule;
        const char* path;
        bool covers;
    };
    // A rule without a trailing slash covers its own path and whatever follows a further slash;
    // one with the slash covers only what begins with it. An empty rule covers the empty path and
    // paths starting with "/". Both sides are percent-decoded first, so an encoded slash acts as a
    // separator: /a%2Fb becomes /a/b and covers /a/b/c. Letter case counts.
    const Case cases[] = {
        {"/blog", "/blog", true},         {"/blog", "/blog/", true},       {"/blog", "/blog/post", true},
        {"/blog", "/blogger", false},     {"/blog/", "/blog/", true},      {"/blog/", "/blog/post", true},
        {"/blog/", "/blog", false},       {"", "/x", true},                {"", "", true},
        {"", "x", false},                 {"/a%20b", "/a b/c", true},      {"/a b", "/a%20b", true},
        {"/Blog", "/blog", false},        {"/%FF", "/%FE", true},  // both decode to U+FFFD
        {"/a%2Fb", "/a/b/c", true},
    };
    for (const auto& c : cases) EXPECT_EQ(path_prefix(c.rule, c.path), c.covers) << c.rule << " " << c.path;
}

TEST(Scope, ResourceTypes) {
    // With no resource types set, nothing is filtered.
    EXPECT_TRUE(make("https://a.test/").resource_allowed("anything/at-all"));
    HttpOptions options;
    options.resource_types = {"text/css", "image/*"};
    auto scope = make("https://a.test/", options);
    struct Case {
        const char* content_type;
        bool allowed;
    };
    // The type is compared without its parameters, outer spaces or letter case, so " TEXT/CSS ;x"
    // matches text/css. The wildcard needs the whole "image/" part, which rules out both "image"
    // and "images/png". Once a list is set, an empty type is refused.
    const Case cases[] = {
        {"text/css", true},   {"text/css; charset=utf-8", true}, {" TEXT/CSS ;x", true}, {"image/png", true},
        {"IMAGE/webp", true}, {"image", false},                   {"images/png", false}, {"text/html", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.resource_allowed(c.content_type), c.allowed) << c.content_type;
}

TEST(Scope, CanonicalUrlAndRobotsRedirects) {
    HttpOptions options;
    options.additional_urls = {"http://a.test/seed?x=1"};
    auto scope = make("http://a.test/", options);
    auto robots = parse_url("http://a.test/robots.txt");
    // Before the canonical URL is known, a robots redirect may go to another path or up to the
    // https www host, as long as it stays on the site.
    EXPECT_TRUE(scope.allows_robots_redirect(robots, parse_url("http://a.test/other.txt")));
    EXPECT_TRUE(scope.allows_robots_redirect(robots, parse_url("https://www.a.test/robots.txt")));
    EXPECT_FALSE(scope.allows_robots_redirect(robots, parse_url("https://b.test/robots.txt")));

    // Replaces the start URL, while the additional seed keeps its original http form until
    // canonical_seed is called on it.
    scope.set_canonical(parse_url("https://www.a.test/"));
    EXPECT_TRUE(scope.canonical_known());
    EXPECT_EQ(scope.start().href(), "https://www.a.test/");
    EXPECT_EQ(scope.seeds()[1].href(), "http://a.test/seed?x=1");
    // The www target that passed before is now refused, even though it is on the canonical origin,
    // while a target on the origin of the robots URL itself still passes.
    EXPECT_FALSE(scope.allows_robots_redirect(robots, parse_url("https://www.a.test/robots.txt")));
    EXPECT_TRUE(scope.allows_robots_redirect(robots, parse_url("http://a.test/x")));
    // Origins are now those of the canonical URL, and http is a downgrade.
    EXPECT_EQ(reason(scope, "https://www.a.test/x", Role::Page), "");
    EXPECT_EQ(reason(scope, "http://a.test/x", Role::Page), kOutside);

    // Scheme, host and port come from the canonical URL, path and query from the seed. Even the
    // empty query of /e? survives.
    EXPECT_EQ(scope.canonical_seed(scope.seeds()[1]).href(), "https://www.a.test/seed?x=1");
    EXPECT_EQ(scope.canonical_seed(parse_url("http://a.test/e?")).href(), "https://www.a.test/e?");

    auto plain = make("http://a.test/");
    // A canonical port is carried over too, here 8080. An https seed cannot be moved onto this
    // http origin, since that would be a downgrade, so the call throws.
    plain.set_canonical(parse_url("http://a.test:8080/"));
    EXPECT_EQ(plain.canonical_seed(parse_url("http://a.test/p")).href(), "http://a.test:8080/p");
    EXPECT_EQ(error_of([&] { plain.canonical_seed(parse_url("https://a.test/p")); }), kDowngrade);
}

TEST(ValidateStart, RangesThenUrlThenHttpsThenScope) {
    // Each case starts from default options and applies one change, so the error seen comes from
    // that change or from the URL.
    auto start = [](auto change, std::string_view url) {
        HttpOptions options;
        change(options);
        return error_of([&] { validate_start(options, url); });
    };
    auto none = [](HttpOptions&) {};
    EXPECT_EQ(start(none, " https://a.test/ "), "no error");
    EXPECT_EQ(start(none, "http://a.test/"), "no error");
    EXPECT_EQ(start([](HttpOptions& o) { o.use_cookies = true; }, "http://a.test/"),
              "Use an HTTPS start URL for HTTP Basic and cookies");
    EXPECT_EQ(start([](HttpOptions& o) { o.basic_auth = true; }, "http://a.test/"),
              "Use an HTTPS start URL for HTTP Basic and cookies");
    EXPECT_EQ(start([](HttpOptions& o) { o.basic_auth = true; }, "https://a.test/"), "no error");
    // The range comes before the URL, the URL before HTTPS, HTTPS before the scope.
    EXPECT_EQ(start([](HttpOptions& o) { o.max_depth = 11; }, "nonsense"), "Set an HTTP link depth between 0 and 10");
    EXPECT_EQ(start([](HttpOptions& o) { o.use_cookies = true; }, "ftp://a.test/"), "Use an HTTP or HTTPS URL");
    EXPECT_EQ(start([](HttpOptions& o) { o.additional_urls = {"https://other.test/"}; }, "https://a.test/"),
              "An additional start URL must belong to the same site as the primary URL");
    // Exclusions apply to the start URL as well, but include paths do not, as the last case shows
    // with a start outside /docs.
    EXPECT_EQ(start([](HttpOptions& o) { o.exclude_paths = {"/private"}; }, "https://a.test/private/x"),
              "The URL is excluded by the path filter");
    EXPECT_EQ(start([](HttpOptions& o) { o.include_paths = {"/docs"}; }, "https://a.test/"), "no error");
}

}  // namespace
}  // namespace wick_core::web::scope
