/*
 * Pins the URL rules through literal results: serialized hrefs, booleans and message texts. Input
 * runs through the rule and the URL parser together, so an expected string also covers parser
 * effects such as lower-casing a host or dropping a default port. Larger rules use a table of
 * cases and one loop, which streams the input so that a failing row names itself. Message texts
 * follow the language current at the call, so comparisons of texts run inside with_language.
 */
#include "wick_core/web/url_rules.hpp"

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::web {
using tarnwick_test::error_of;

namespace {

using i18n::Language;

url::Url rules_url(std::string_view text) { return url::Url::parse_or_throw(text); }

// The language scope encloses both the call and the reading of its error, so the text is produced
// in the requested language.
std::string validate_error(std::string_view text, Language language = Language::English) {
    return i18n::with_language(language, [&] { return error_of([&] { validate_url(text); }); });
}

TEST(ValidateUrl, AcceptsAndNormalises) {
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"  https://EXAMPLE.test/a b#frag \t", "https://example.test/a%20b"},
        {"\xe2\x80\x83http://a.test:80/x?q#\xe3\x80\x80", "http://a.test/x?q"},  // U+2003 .. U+3000 trimmed
        {"https://@a.test/", "https://a.test/"},
        {"https://a.test/?", "https://a.test/?"},
        {"https://a.test#", "https://a.test/"},
    };
    for (const auto& c : cases) {
        auto url = validate_url(c.input);
        EXPECT_EQ(url.href(), c.href) << c.input;
        EXPECT_FALSE(url.fragment()) << c.input;
    }
}

TEST(ValidateUrl, RefusesWithMessagePairs) {
    const std::string scheme = "Use an HTTP or HTTPS URL";
    const std::string credentials = "Enter a URL without a username or password";
    EXPECT_EQ(validate_error("ftp://a.test/"), scheme);
    EXPECT_EQ(validate_error("data:text/plain,x"), scheme);
    EXPECT_EQ(validate_error("https://user@a.test/"), credentials);
    // A password alone counts as credentials, even with an empty username.
    EXPECT_EQ(validate_error("https://:secret@a.test/"), credentials);
    // The hint follows the current language, but the parser's own text after the colon stays
    // English; the Russian case below ends the same way.
    EXPECT_EQ(validate_error("example.test"), "Enter a complete URL such as https://example.com/: Invalid URL: \"example.test\"");
    // The quoted input is empty because trimming comes before parsing.
    EXPECT_EQ(validate_error("   "), "Enter a complete URL such as https://example.com/: Invalid URL: \"\"");
    EXPECT_EQ(validate_error("ftp://a.test/", Language::Russian), "Поддерживаются только HTTP и HTTPS");
    EXPECT_EQ(validate_error("https://u@a.test/", Language::Russian), "URL с логином или паролем не поддерживается");
    EXPECT_EQ(validate_error("example.test", Language::Russian),
              "Укажите полный URL: https://example.com/: Invalid URL: \"example.test\"");
}

TEST(ValidateUrl, HintIsAKnownPair) {
    std::string english = i18n::with_language(Language::English, [] { return complete_url_message(); });
    std::string russian = i18n::with_language(Language::Russian, [] { return complete_url_message(); });
    EXPECT_EQ(english, "Enter a complete URL such as https://example.com/");
    // The English text is looked up while Russian is current, so a message recorded in one
    // language can be shown in the other.
    EXPECT_EQ(i18n::with_language(Language::Russian, [&] { return std::string(i18n::recorded(english)); }), russian);
}

TEST(SameOrigin, ComparesSchemeHostAndEffectivePort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Missing ports are filled in from the scheme, 80 for both http and ws. Hosts compare in
    // parsed form, so two spellings of the IPv6 loopback match. A data or file URL has no origin
    // to share, not even with an identical URL.
    const Case cases[] = {
        {"http://a/", "http://a:80/x", true},
        {"http://a/", "https://a/", false},
        {"https://a:8443/", "https://a:8443/y?z", true},
        {"https://a/", "https://b.a/", false},
        {"http://[::1]:8080/", "http://[0::1]:8080/", true},
        {"data:text/plain,x", "data:text/plain,x", false},
        {"file:///x", "file:///x", false},
        {"ws://a/", "ws://a:80/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(rules_url(c.a), rules_url(c.b)), c.same) << c.a << " " << c.b;
}

TEST(CanonicalRedirect, AllowsFormsOfOneSite) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    const Case cases[] = {
        {"http://a/", "https://www.a/", true},
        {"https://www.a/", "https://a/", true},
        {"https://www.www.a/", "https://a/x?y", true},
        {"https://a/", "http://a/", false},
        {"http://a:8080/", "https://a:8443/", false},
        {"http://a:8080/", "https://a/", false},
        {"http://a:8080/", "http://www.a:8080/", true},
        {"https://a/", "https://b/", false},
        {"https://a/", "https://wwwa/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical_redirect(rules_url(c.from), rules_url(c.to)), c.allowed) << c.from << " " << c.to;
}

TEST(CleanUrl, ResolvesAndDropsTracking) {
    const url::Url base = rules_url("https://a/dir/");
    struct Case {
        const char* reference;
        const char* href;  // null: dropped
    };
    // References that stay on the page, empty or fragment only, are dropped. In the fourth row
    // "../x" leaves "/dir/", utm_source and gclid go, and id=2 remains. Kept pairs retain their
    // raw text, such as "&&" and "%41+b". The utm_ prefix is case-sensitive. A query emptied by
    // the removal loses its "?", but one written as a bare "?" keeps it.
    const Case cases[] = {
        {"", nullptr},
        {"  ", nullptr},
        {"#top", nullptr},
        {"../x?utm_source=n&id=2&gclid=1#f", "https://a/x?id=2"},
        {"?utm_medium=m", "https://a/dir/"},
        {"?a=1&&b=2", "https://a/dir/?a=1&&b=2"},
        {"?UTM_x=1&fbclid=2", "https://a/dir/?UTM_x=1"},
        {"?utm%5Fx=1&k=%41+b", "https://a/dir/?k=%41+b"},  // the name is decoded before the test
        {"?", "https://a/dir/?"},
        {"javascript:alert(1)", nullptr},
        {"mailto:x@a", nullptr},
        {"https://u@b/", nullptr},
        {"https://:p@b/", nullptr},
        {" page.html ", "https://a/dir/page.html"},
        {"//cdn.test/s.css", "https://cdn.test/s.css"},
    };
    for (const auto& c : cases) {
        auto url = clean_url(base, c.reference);
        if (!c.href) {
            EXPECT_FALSE(url) << c.reference;
            continue;
        }
        // Ends the test on an empty result before the next line dereferences it.
        ASSERT_TRUE(url) << c.reference;
        EXPECT_EQ(url->href(), c.href) << c.reference;
    }
}

TEST(CdnOrigin, AcceptsSchemeHostAndPortOnly) {
    EXPECT_EQ(cdn_origin("https://cdn.test").href(), "https://cdn.test/");
    EXPECT_EQ(cdn_origin(" https://cdn.test:8443/ ").href(), "https://cdn.test:8443/");
    const std::string message = "Enter a CDN scheme and host, with an optional port and no path or query";
    i18n::with_language(Language::English, [&] {
        // A lone "?" or "#" is refused too, though it adds no text; a path of just "/" is accepted
        // above.
        for (std::string_view bad : {"https://cdn.test/lib", "https://cdn.test/?", "https://cdn.test/#",
                                     "https://cdn.test?x=1"})
            EXPECT_EQ(error_of([&] { cdn_origin(bad); }), message) << bad;
        EXPECT_EQ(error_of([&] { cdn_origin("ftp://cdn.test/"); }), "Use an HTTP or HTTPS URL");
    });
}

TEST(UrlEdits, KeepTheRestOfTheUrl) {
    auto url = rules_url("https://u:p@a.test:8443/p/q?x=1#f");
    EXPECT_EQ(without_fragment(url).href(), "https://u:p@a.test:8443/p/q?x=1");
    EXPECT_EQ(with_query(url, std::nullopt).href(), "https://u:p@a.test:8443/p/q#f");
    // nullopt removes the query with its question mark, while an empty string leaves a bare "?".
    EXPECT_EQ(with_query(url, "").href(), "https://u:p@a.test:8443/p/q?#f");
    // Unlike with_query, replacing path and query together also drops the fragment.
    EXPECT_EQ(with_path_and_query(url, "/z", "k")->href(), "https://u:p@a.test:8443/z?k");
    EXPECT_EQ(trim_white_space("\xc2\xa0 a b\xe2\x80\xa8"), "a b");
    // A lone 0xC2 is the first byte of a two-byte UTF-8 character. It must come back unchanged,
    // not be taken for half of the U+00A0 trimmed above.
    EXPECT_EQ(trim_white_space("\xc2"), "\xc2");
}

}  // namespace
}  // namespace wick_core::web
