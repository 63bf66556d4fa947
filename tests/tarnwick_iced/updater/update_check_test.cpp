// The update check: versions, the manifest's rules and the HTTPS client
// against a local nginx with its own certificate authority.
#include <gtest/gtest.h>

#include <string>

#include "support/messages.hpp"
#include "support/proxy.hpp"
#include "support/support.hpp"
#include "support/update_channel.hpp"
#include "tarnwick_iced/updater/update_check.hpp"
#include "tarnwick_iced/updater/update_install.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace {

using namespace tarnwick_iced::updater;
namespace i18n = wick_core::i18n;

using tarnwick_test::error_of;

// Bad text makes this throw wick_core::Error, which the rejection loop below relies on.
Version v(const char* text) { return Version::parse(text); }

}  // namespace

TEST(Version, ParsingAndPrecedence) {
    EXPECT_EQ(v("1.2.3-rc.1+build.7").text(), "1.2.3-rc.1+build.7");
    // Each text breaks one rule: too few or too many numbers, a leading zero in the core or in a
    // numeric pre-release part, an empty part after a hyphen, a plus or between dots, a leading v,
    // a letter for a number, a character outside ASCII, and a number too large for 64 bits.
    for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "v1.2.3", "1.2.x",
                            "1.2.3-ä", "99999999999999999999.0.0"})
        EXPECT_THROW(v(bad), wick_core::Error) << bad;
    // Each pair in ascending order.
    const std::pair<const char*, const char*> ascending[] = {
        {"0.2.7", "0.2.7+build"},     {"0.2.7", "0.3.0-alpha"},   {"0.3.0-alpha", "0.3.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-2", "1.0.0-10"},
        {"1.0.0-beta.11", "1.0.0-rc.1"}, {"1.0.0+1", "1.0.0+a"}, {"1.0.0+2", "1.0.0+10"}, {"0.9.9", "0.10.0"},
    };
    // The order differs from plain semantic version precedence in one point: build metadata
    // counts, so 0.2.7 is below 0.2.7+build. Numeric parts compare as numbers, which puts 1.0.0-2
    // below 1.0.0-10 and 0.9.9 below 0.10.0, where a text comparison would turn both round.
    for (const auto& [low, high] : ascending) {
        EXPECT_LT(v(low), v(high)) << low << " < " << high;
        // Equality is checked apart from the order, so versions that differ in build metadata
        // alone must be unequal as well.
        EXPECT_NE(v(low), v(high));
    }
    EXPECT_EQ(v("1.0.0+b"), v("1.0.0+b"));
}

TEST(Rfc3339, Dates) {
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_rfc3339("2023-11-14T22:13:20Z"), 1'700'000'000);
    // At an offset of +03:00, 01:13:20 on the 15th is 22:13:20 UTC on the 14th, the same instant
    // as the line above. The lower-case t is accepted, and the fraction .999 is cut off, since
    // rounding would give 1'700'000'001.
    EXPECT_EQ(parse_rfc3339("2023-11-15t01:13:20.999+03:00"), 1'700'000'000);
    // Times before 1970 are negative results, so -1 is a real date here and cannot serve as an
    // error mark. Refusing such a date is left to the manifest rules.
    EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z"), -1);
    // A leap second is folded into the second before it.
    EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60Z"), parse_rfc3339("2016-12-31T23:59:59Z"));
    // In turn: no time, 29 February in a common year, hour 24, no offset, an offset without its
    // colon, a trailing space and month 13.
    for (const char* bad : {"2023-11-14", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20",
                            "2023-11-14T22:13:20+0300", "2023-11-14T22:13:20Z ", "2023-13-01T00:00:00Z"})
        EXPECT_THROW(parse_rfc3339(bad), wick_core::Error) << bad;
}

TEST(Https, OnlyHttpsWithoutCredentials) {
    EXPECT_EQ(https("https://example.test/a").href(), "https://example.test/a");
    i18n::with_language(i18n::Language::English, [] {
        // A wrong scheme and a user name, with or without a password, all give the same message.
        for (const char* bad : {"http://example.test/", "https://user@example.test/", "https://u:p@example.test/",
                                "ftp://example.test/"})
            EXPECT_EQ(error_of([&] { https(bad); }), "The update URL must use HTTPS") << bad;
        // Text that is no URL at all fails with a different message from the one for a refused
        // URL.
        EXPECT_NE(error_of([] { https("not a url"); }), "The update URL must use HTTPS");
    });
}

TEST(Manifest, ReleaseForThisComputer) {
    const Version current = v("0.2.7");
    const std::string sig = "c2lnbmF0dXJl";
    auto manifest = [](const std::string& json) { return Manifest::parse(json); };
    i18n::with_language(i18n::Language::English, [&] {
        // One string holds all three outcomes, so a case can expect no release, a certain package
        // address or a certain message.
        struct Case {
            std::string json;
            std::string expected;  // "none", "url:<url>", or the error
        };
        // The date and the asset are spliced into the cases below, so that a case leaving one of
        // them out fails for that reason alone.
        const std::string date = R"("pub_date":"2023-11-14T22:13:20Z")";
        const std::string linux_asset = R"("linux-x86_64":{"url":"https://h.test/linux.tar.gz","signature":")" + sig + "\"}";
        // Leading v letters are dropped, even two. 0.2.7+1 is newer than 0.2.7 because build
        // metadata counts, and its entry is found under linux-universal when there is none for
        // linux-x86_64. The top-level url and signature serve a manifest without platforms; once
        // platforms are listed and none fits, the top-level pair does not help.
        const Case cases[] = {
            // Not newer: nothing else is looked at.
            {R"({"version":"0.2.7"})", "none"},
            {R"({"version":"v0.2.6","platforms":{"other":{"url":"x","signature":""}}})", "none"},
            {R"({"version":"0.3.0",)" + date + R"(,"platforms":{)" + linux_asset + "}}", "url:https://h.test/linux.tar.gz"},
            {R"({"version":"vv0.3.0-rc.1",)" + date + R"(,"platforms":{)" + linux_asset + "}}",
             "url:https://h.test/linux.tar.gz"},
            {R"({"version":"0.2.7+1",)" + date + R"(,"platforms":{"linux-universal":{"url":"https://h.test/u","signature":"s"}}})",
             "url:https://h.test/u"},
            {R"({"version":"0.3.0",)" + date + R"(,"url":"https://h.test/top","signature":"s"})", "url:https://h.test/top"},
            {R"({"version":"0.3.0",)" + date +
                 R"(,"platforms":{"darwin-aarch64":{"url":"https://h.test/m","signature":"s"}},"url":"https://h.test/top","signature":"s"})",
             "No update package is available for this architecture"},
            {R"({"version":"0.3.0",)" + date + R"(,"url":"https://h.test/top"})",
             "No update package is available for this architecture"},
            {R"({"version":"0.3.0","platforms":{)" + linux_asset + "}}", "The update is missing its release date"},
            {R"({"version":"0.3.0","pub_date":null,"platforms":{)" + linux_asset + "}}",
             "The update is missing its release date"},
            {R"({"version":"0.3.0","pub_date":"1969-12-31T23:59:59Z","platforms":{)" + linux_asset + "}}",
             "Invalid release date"},
            {R"({"version":"0.3.0",)" + date + R"(,"platforms":{"linux-x86_64":{"url":"https://h.test/a","signature":""}}})",
             "Missing update signature"},
            {R"({"version":"0.3.0",)" + date + R"(,"platforms":{"linux-x86_64":{"url":"http://h.test/a","signature":"s"}}})",
             "The update URL must use HTTPS"},
            {R"({"version":"0.3.0",)" + date +
                 R"(,"platforms":{"linux-x86_64":{"url":"https://me:pw@h.test/a","signature":"s"}}})",
             "The update URL must use HTTPS"},
        };
        for (const auto& c : cases) {
            std::string got;
            try {
                // Parsing and choosing sit in one try block, so an error from either step becomes
                // the outcome that is compared.
                auto release = release_from_manifest(manifest(c.json), current, PLATFORM_KEY);
                got = release ? "url:" + release->url.href() : "none";
            } catch (const wick_core::Error& error) {
                got = error.full();
            }
            EXPECT_EQ(got, c.expected) << c.json;
        }
        // A platform entry without its signature spoils the whole manifest.
        EXPECT_THROW(manifest(R"({"version":"0.3.0","platforms":{"x":{"url":"u"}}})"), wick_core::Error);
        // The version is the one field the parser itself insists on here: the first case above has
        // nothing else and still parses.
        EXPECT_THROW(manifest(R"({"platforms":{}})"), wick_core::Error);
        EXPECT_THROW(manifest("[]"), wick_core::Error);
    });
    auto release = release_from_manifest(
        manifest(R"({"version":"0.3.0","notes":"n","pub_date":"2023-11-14T22:13:20.5Z","platforms":{)"
                 R"("linux-x86_64":{"url":"https://h.test/a","signature":" s "}}})"),
        current, PLATFORM_KEY);
    ASSERT_TRUE(release);
    // The half second in pub_date is dropped.
    EXPECT_EQ(release->published_at, 1'700'000'000u);
    // The signature is handed on as written, spaces included. The package check accepts white
    // space around it.
    EXPECT_EQ(release->signature, " s ");
    EXPECT_EQ(release->notes, "n");
}

TEST(Channel, ConfigurationAndPlaceholders) {
    // The white space around the address goes, and target and arch become linux and x86_64. The
    // 0.2.7 filled in for current_version is the same number that the server test below expects
    // not to count as newer.
    Channel channel{"  https://u.test/updates/latest.json?v={{current_version}}&t={{target}}-{{arch}}  ", " k ", {}};
    EXPECT_TRUE(channel.configured());
    EXPECT_EQ(channel.manifest_address(), "https://u.test/updates/latest.json?v=0.2.7&t=linux-x86_64");
    i18n::with_language(i18n::Language::English, [] {
        // An address or a key made of white space alone counts as not set.
        EXPECT_EQ(unavailable_reason(Channel{" ", "k", {}}), "An update channel is not configured for this build.");
        EXPECT_EQ(unavailable_reason(Channel{"https://u.test/", "\n", {}}),
                  "An update channel is not configured for this build.");
        // This build has no channel of its own.
        EXPECT_EQ(error_of([] { check(); }), "An update channel is not configured for this build.");
    });
    // No value means that there is no reason against checking, so the channel can be used.
    EXPECT_EQ(unavailable_reason(Channel{"https://u.test/", "k", {}}), std::nullopt);
}

TEST(SigningMode, CodeSigningReports) {
    // The second case cuts off 14 characters, the ten of "designated" and the four of the arrow
    // with its spaces, which leaves the bare requirement.
    const std::string developer =
        "designated => anchor apple generic and identifier \"app.tarnwick.iced\" and certificate leaf[subject.OU] = ABCDE";
    // An ad hoc build and a refused report both have no requirement, so a flag of its own tells
    // them apart.
    struct Case {
        std::string report;
        std::optional<std::string> requirement;
        bool refused;
    };
    // An ad hoc report yields no requirement, and a sized signature yields the text of its
    // designated line, without the carriage return. A sized signature is refused when that line is
    // absent or names too little, as with the bare anchor. A report with neither kind of signature
    // line is refused too, the empty one included.
    const Case cases[] = {
        {"Executable=/A.app/Contents/MacOS/tarnwick-iced\nSignature=adhoc\n", std::nullopt, false},
        {"Signature size=9000\r\nAuthority=Developer ID Application\r\n" + developer + "\r\n",
         developer.substr(14), false},
        // The last decisive line wins.
        {"Signature=adhoc\nSignature size=9000\n", std::nullopt, true},
        {"Signature size=9000\nSignature=adhoc", std::nullopt, false},
        {"designated => identifier \"x\"\nSignature=adhoc\n", std::nullopt, false},
        {"designated => anchor apple generic\nSignature size=1\n", std::nullopt, true},
        {"code object is not signed at all\n", std::nullopt, true},
        {"", std::nullopt, true},
    };
    i18n::with_language(i18n::Language::English, [&] {
        for (const auto& c : cases) {
            if (c.refused) {
                EXPECT_EQ(error_of([&] { platform::signing_mode(c.report); }),
                          "Automatic updates support ad hoc and Developer ID signed builds")
                    << c.report;
            } else {
                EXPECT_EQ(platform::signing_mode(c.report).requirement, c.requirement) << c.report;
            }
        }
    });
}

// One nginx serves the whole suite: it starts before the first test and stops after the last.
// Tests put files under its www folder with publish and reach them through a channel that accepts
// the server's own certificate authority.
class CheckServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The r paths form a chain, each with a redirect to the next, that ends at the manifest.
        // Starting at r1 takes four hops and starting at r0 takes five. The insecure path leaves
        // HTTPS.
        server = new tarnwick_test::HttpsServer(R"(
    location = /status/204 { return 204 "ignored body"; }
    location = /status/404 { return 404; }
    location = /r0 { return 302 /r1; }
    location = /r1 { return 301 /r2; }
    location = /r2 { return 307 /r3; }
    location = /r3 { return 308 /r4; }
    location = /r4 { return 302 /updates/latest.json; }
    location = /insecure { return 302 http://127.0.0.1:1/updates/latest.json; }
)");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // The key can be any text that is not blank. A check reads the manifest without verifying a
    // package, but a blank key would make the channel count as not configured.
    Channel channel(const std::string& path) const { return Channel{server->url(path), "key", server->ca_file()}; }
    // The parent folder is made first, so a name may contain folders. The file can be fetched at
    // once, without restarting the server.
    void publish(const std::string& name, const std::string& body) const {
        std::filesystem::create_directories((server->www() / name).parent_path());
        tarnwick_test::write_file(server->www() / name, body);
    }
    // Static because SetUpTestSuite runs before any test object exists.
    static tarnwick_test::HttpsServer* server;
};

tarnwick_test::HttpsServer* CheckServer::server = nullptr;

TEST_F(CheckServer, RepliesRedirectsAndSizes) {
    const std::string manifest =
        R"({"version":"0.3.0","pub_date":"2023-11-14T22:13:20Z","platforms":{"linux-x86_64":{"url":"https://h.test/p.tar.gz","signature":"s"}}})";
    publish("updates/latest.json", manifest);
    i18n::with_language(i18n::Language::English, [&] {
        auto release = check(channel("/updates/latest.json"));
        ASSERT_TRUE(release);
        EXPECT_EQ(release->version, Version::parse("0.3.0"));
        // Status 204 means that there is no update. It is a normal result, not an error.
        EXPECT_EQ(check(channel("/status/204")), std::nullopt);
        EXPECT_NE(error_of([&] { check(channel("/status/404")); }).find("404"), std::string::npos);
        // Four redirects in a row are followed, a fifth is not.
        EXPECT_TRUE(check(channel("/r1")));
        // From r0 the manifest would be the fifth hop.
        EXPECT_EQ(error_of([&] { check(channel("/r0")); }), "Invalid update redirect");
        // The message is the one for a bad redirect and not for a failed connection, so the plain
        // HTTP target is turned down by rule.
        EXPECT_EQ(error_of([&] { check(channel("/insecure")); }), "Invalid update redirect");
        // Only the test authority is trusted, and only by this channel.
        Channel system = channel("/updates/latest.json");
        // Without the file, the client does not know the authority that signed the server's
        // certificate, and the request fails before any reply is read.
        system.ca_file.reset();
        EXPECT_NE(error_of([&] { check(system); }).find("error sending request"), std::string::npos);

        // The body limit: a valid manifest padded with white space to the limit.
        std::string exact = manifest + std::string(MAX_MANIFEST_BYTES - manifest.size(), ' ');
        publish("updates/exact.json", exact);
        EXPECT_TRUE(check(channel("/updates/exact.json")));
        // One more space crosses the limit, so the limit itself is still allowed. The JSON stays
        // valid, which leaves size as the one reason to refuse it.
        publish("updates/over.json", exact + " ");
        EXPECT_EQ(error_of([&] { check(channel("/updates/over.json")); }), "The update manifest is too large");
        publish("updates/older.json", R"({"version":"0.2.7"})");
        EXPECT_EQ(check(channel("/updates/older.json")), std::nullopt);
        publish("updates/broken.json", "{");
        // The JSON parser words this error, so the test asks for no certain text.
        EXPECT_NE(error_of([&] { check(channel("/updates/broken.json")); }), "no error");
    });
    // The same failure again, to show that the message follows the language in force.
    i18n::with_language(i18n::Language::Russian, [&] {
        EXPECT_EQ(error_of([&] { check(channel("/r0")); }), "Недопустимое перенаправление при обновлении");
    });
}

// The update check ignores the proxy variables too: with all of them naming a
// stand-in proxy on loopback, the check goes to its server directly (a closed
// port, so it fails) and the proxy sees no connection.
TEST(UpdateCheck, EnvironmentProxiesAreIgnored) {
    tarnwick_test::LoopbackProxy proxy;
    // The environment is built from the proxy, so the proxy comes first. Destruction runs in
    // reverse order, and the proxy outlives it.
    tarnwick_test::ProxyEnvironment environment(proxy);
    Client http(std::chrono::seconds(30), std::nullopt);
    const auto address =
        wick_core::url::Url::parse_or_throw("https://127.0.0.1:" + std::to_string(tarnwick_test::free_port()) + "/m");
    EXPECT_THROW(http.get(address, [](std::string_view) { return true; }), wick_core::Error);
    // The exception alone would not tell a direct attempt from one through the proxy. The count
    // does.
    EXPECT_EQ(proxy.connections(), 0);
}
