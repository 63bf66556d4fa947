#include "wick_core/web/auth.hpp"

#include <gtest/gtest.h>

#include "support/messages.hpp"

#include "wick_core/i18n.hpp"
#include "wick_core/source/http_options.hpp"

namespace wick_core::web::auth {
namespace {

using tarnwick_test::error_in_english;

constexpr std::string_view kStart = "https://site.test/";
constexpr std::string_view kUnreadable = "Could not read the HTTP profile credentials";

HttpOptions options(bool basic, bool cookies) {
    HttpOptions o;
    o.basic_auth = basic;
    o.use_cookies = cookies;
    return o;
}


HttpSecrets bound(std::string_view password, std::string_view cookies, bool basic = true, bool use_cookies = true,
                  std::string_view user = "ann") {
    return HttpSecrets::bind({}, kStart, user, options(basic, use_cookies), HttpSecrets::draft(password, cookies));
}

TEST(HttpSecrets, DraftDecodeAndEncode) {
    HttpSecrets empty = HttpSecrets::decode("");
    EXPECT_FALSE(empty.password || empty.cookies || empty.version);
    HttpSecrets off = HttpSecrets::bind(empty, kStart, "ann", options(false, false), HttpSecrets::draft("pw", "a=b"));
    EXPECT_FALSE(off.password || off.cookies || off.version);
    EXPECT_TRUE(HttpAuth::from_profile(kStart, "ann", options(false, false), off).empty());

    HttpSecrets draft = HttpSecrets::draft("   ", "   ");
    ASSERT_TRUE(draft.password);
    EXPECT_EQ(draft.password->view(), "   ");
    EXPECT_FALSE(draft.cookies);

    HttpSecrets record = bound("pw", " a=b ");
    HttpSecrets read = HttpSecrets::decode(record.encode().view());
    EXPECT_EQ(read.password->view(), "pw");
    EXPECT_EQ(read.cookies->view(), "a=b");
    EXPECT_EQ(read.origin, "https://site.test");
    EXPECT_EQ(read.username, "ann");
    EXPECT_EQ(read.version, record.version);
    EXPECT_EQ(error_in_english([] { HttpSecrets::decode(R"({"origin":"a","origin":"b"})"); }),
              std::string(kUnreadable) + ": duplicate field `origin`");
    EXPECT_EQ(error_in_english([] { HttpSecrets::decode("[]"); }).rfind(kUnreadable, 0), 0u);
}

TEST(HttpSecrets, BindKeepsWhatBelongsToTheSameAccount) {
    HttpSecrets stored = bound("pw", "a=b");
    auto rebind = [&](std::string_view user, std::string_view password, std::string_view cookies, bool basic,
                      bool use_cookies) {
        return HttpSecrets::bind(HttpSecrets::decode(stored.encode().view()), kStart, user,
                                 options(basic, use_cookies), HttpSecrets::draft(password, cookies));
    };
    HttpSecrets same = rebind("ann", "", "", true, true);
    EXPECT_EQ(same.password->view(), "pw");
    EXPECT_EQ(same.cookies->view(), "a=b");
    EXPECT_EQ(same.version, stored.version);
    EXPECT_EQ(rebind("ann", "pw", "", true, true).version, stored.version);
    EXPECT_NE(rebind("ann", "pw2", "", true, true).version, stored.version);
    EXPECT_EQ(error_in_english([&] { rebind("bob", "", "", true, true); }),
              "Enter the HTTP Basic password for this address and username");
    HttpSecrets no_cookies = rebind("ann", "", "", true, false);
    EXPECT_FALSE(no_cookies.cookies);
    EXPECT_NE(no_cookies.version, stored.version);

    // A draft bound earlier to another origin or user name is refused.
    HttpSecrets other = HttpSecrets::bind({}, "https://other.test/", "ann", options(true, false),
                                          HttpSecrets::draft("pw", ""));
    EXPECT_EQ(error_in_english([&] { HttpSecrets::bind({}, kStart, "ann", options(true, false), std::move(other)); }),
              kUnreadable);
    HttpSecrets bob = HttpSecrets::decode(stored.encode().view());
    EXPECT_EQ(error_in_english([&] { HttpSecrets::bind({}, kStart, "bob", options(true, false), std::move(bob)); }),
              kUnreadable);
}

TEST(HttpAuth, ValuesAreCheckedBeforeTheyBecomeHeaders) {
    struct Case {
        std::string start;
        std::string user;
        std::string password;
        std::string cookies;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {"http://site.test/", "ann", "pw", "", "Use an HTTPS start URL for HTTP Basic and cookies"},
        {"https://site.test/", std::string(513, 'u'), "pw", "", "Enter a valid HTTP Basic username without a colon"},
        {"https://site.test/", std::string(512, 'u'), "pw", "", nullptr},
        {"https://site.test/", "a:b", "pw", "", "Enter a valid HTTP Basic username without a colon"},
        {"https://site.test/", "a\xc2\x85", "pw", "", "Enter a valid HTTP Basic username without a colon"},
        {"https://site.test/", "ann", std::string(4097, 'p'), "", kUnreadable.data()},
        {"https://site.test/", "ann", "p\nw", "", kUnreadable.data()},
        {"https://site.test/", "ann", "", "a=b; c=d", "Enter the HTTP Basic password for this address and username"},
        {"https://site.test/", "ann", "pw", "a=b; c=d", nullptr},
        {"https://site.test/", "ann", "pw", "a=b;", "Enter cookies as name=value; another=value"},
        {"https://site.test/", "ann", "pw", "a=\"b\"", nullptr},
        {"https://site.test/", "ann", "pw", "a=\"", "Enter cookies as name=value; another=value"},
        {"https://site.test/", "ann", "pw", "a=b c", "Enter cookies as name=value; another=value"},
        {"https://site.test/", "ann", "pw", "a=" + std::string(8191, 'b'), "Enter cookies as name=value; another=value"},
        {"https://site.test/", "ann", "pw", "a=b;\nc=d", "Could not read the HTTP profile credentials: failed to parse header value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.substr(0, 20) + " / " + c.cookies.substr(0, 20));
        bool use_cookies = !c.cookies.empty();
        HttpSecrets secrets;
        if (!c.password.empty()) secrets.password = SecretString(c.password);
        if (use_cookies) secrets.cookies = SecretString(c.cookies);
        secrets.origin = url::Url::parse_or_throw(c.start).origin();
        secrets.username = c.user;
        secrets.version = "0b6f2a5e-3c7d-4e8f-9a1b-2c3d4e5f6a7b";
        std::string error =
            error_in_english([&] { HttpAuth::from_profile(c.start, c.user, options(true, use_cookies), secrets); });
        EXPECT_EQ(error, c.error ? c.error : "no error");
    }
    HttpSecrets unversioned = bound("pw", "", true, false);
    unversioned.version.reset();
    EXPECT_EQ(error_in_english([&] { HttpAuth::from_profile(kStart, "ann", options(true, false), unversioned); }),
              kUnreadable);
}

TEST(HttpAuth, OnlyTheStartOriginGetsCredentials) {
    HttpSecrets secrets = bound("pass", "sid=1");
    HttpAuth auth = HttpAuth::from_profile(kStart, "ann", options(true, true), secrets);
    EXPECT_EQ(auth.authorization()->view(), "Basic YW5uOnBhc3M=");
    struct Case {
        const char* url;
        bool sent;
    };
    const Case cases[] = {
        {"https://site.test/page", true},    {"https://site.test:443/x", true}, {"http://site.test/", false},
        {"https://site.test:8443/", false},  {"https://cdn.site.test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http::Request request = auth.apply({}, url::Url::parse_or_throw(c.url));
        EXPECT_EQ(request.headers.size(), c.sent ? 2u : 0u);
        if (!c.sent) continue;
        EXPECT_EQ(request.headers[0].name, "authorization");
        EXPECT_TRUE(request.headers[0].sensitive);
        EXPECT_EQ(request.headers[1].name, "cookie");
        EXPECT_EQ(request.headers[1].value.view(), "sid=1");
    }
}

}  // namespace
}  // namespace wick_core::web::auth
