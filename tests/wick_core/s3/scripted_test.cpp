// Test shards: 3
// The S3 client, listing and downloads against a scripted HTTPS server for
// what moto will not do: each row of the truncation tables, repeated and
// empty pages, keys outside the prefix or too long, URL-encoded keys, error
// answers without a code, answers that contradict the listing, stalled and
// broken bodies, selections over the count, size or free-space limits, an
// entry listed twice. The server re-signs every request with botocore, so the
// signatures are checked by an independent signer.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/messages.hpp"
#include "support/moto.hpp"
#include "support/tmpfs.hpp"
#include <thread>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/storage.hpp"

namespace fs = std::filesystem;
using namespace wick_core;
using tarnwick_test::explained_error_of;
using tarnwick_test::ScriptedAnswer;
using tarnwick_test::ScriptedS3;
using Route = ScriptedS3::Route;

namespace {

const auto* const SCRIPTED_MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

// Expected without a "Could not list S3 objects" prefix: that prefix belongs to failed requests
// and error answers, while this message is for a listing that was read but breaks a rule.
const std::string INVALID = "S3 returned an incomplete or invalid listing";
// The quotes are part of the value. The listing, the ETag header and the If-Match header must all
// carry them.
const std::string ETAG = "\"0123456789abcdef0123456789abcdef\"";

// The arguments go into the XML as they are, neither escaped nor URL-encoded, so a caller passes
// the key in the form the server would send. The default size of 5 is the length of "hello", the
// body most downloads use.
std::string contents(const std::string& key, long long size = 5, const std::string& etag = ETAG) {
    return fmt::format("<Contents><Key>{}</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
                       "<ETag>{}</ETag><Size>{}</Size></Contents>",
                       key, etag, size);
}
std::string version(const std::string& key, const std::string& id, bool latest = true, long long size = 5) {
    return fmt::format("<Version><Key>{}</Key><VersionId>{}</VersionId><IsLatest>{}</IsLatest>"
                       "<LastModified>2024-01-02T03:04:05Z</LastModified><ETag>{}</ETag><Size>{}</Size></Version>",
                       key, id, latest ? "true" : "false", ETAG, size);
}
// Has neither an ETag nor a size, as in S3, where a delete marker has no body.
std::string marker(const std::string& key, const std::string& id) {
    return fmt::format("<DeleteMarker><Key>{}</Key><VersionId>{}</VersionId><IsLatest>true</IsLatest>"
                       "<LastModified>2024-01-02T03:04:05Z</LastModified></DeleteMarker>",
                       key, id);
}
// A ListObjectsV2 page; `truncated` empty leaves the flag out.
std::string page(const std::string& items, const std::string& truncated, const std::string& token = "",
                 bool url = true) {
    std::string body = "<?xml version=\"1.0\"?><ListBucketResult><Name>bucket</Name>";
    // Without this element the client has to take the keys of the page literally.
    if (url) body += "<EncodingType>url</EncodingType>";
    if (!truncated.empty()) body += "<IsTruncated>" + truncated + "</IsTruncated>";
    // Written independently of the truncation flag, so that pages can contradict themselves, such
    // as a complete page with a token.
    if (!token.empty()) body += "<NextContinuationToken>" + token + "</NextContinuationToken>";
    return body + items + "</ListBucketResult>";
}
std::string versions(const std::string& items, const std::string& truncated, const std::string& key_marker = "",
                     const std::string& version_marker = "") {
    std::string body = "<ListVersionsResult><EncodingType>url</EncodingType>";
    if (!truncated.empty()) body += "<IsTruncated>" + truncated + "</IsTruncated>";
    // The two markers are independent of each other and of the flag, which lets a row leave out
    // just one of them.
    if (!key_marker.empty()) body += "<NextKeyMarker>" + key_marker + "</NextKeyMarker>";
    if (!version_marker.empty()) body += "<NextVersionIdMarker>" + version_marker + "</NextVersionIdMarker>";
    return body + items + "</ListVersionsResult>";
}
// The question mark keeps this route to requests on the bucket itself; an object's target starts
// with "/bucket/" instead.
Route listing(const std::string& body, int status = 200) {
    return Route{"GET", "/bucket?", ScriptedAnswer{status, {{"Content-Type", "application/xml"}}, body}};
}

// Each test starts its own server and points the client at it through config(). TearDown withdraws
// the CA again, so a test cannot inherit the trust of the one before it.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::detail::set_language(i18n::Language::English);
        if (auto why = tarnwick_test::moto_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override { s3::use_test_peer({}); }

    // Besides building the configuration this registers the server's CA for the client, so it has
    // to run before the client is used. With two servers in one test, the last call decides which
    // CA is in force.
    static source::SourceConfig config(const ScriptedS3& server, bool versions = false, std::string prefix = "p/") {
        source::SourceConfig c;
        c.kind = "s3";
        c.host = "bucket";
        c.root = std::move(prefix);
        c.username = "AKIDEXAMPLE";
        c.s3.region = "us-east-1";
        c.s3.endpoint = server.endpoint();
        c.s3.include_versions = versions;
        s3::use_test_peer(server.ca().string());
        return c;
    }
    // Blocks until the listing is complete, and lets its errors through to the caller.
    static std::vector<s3::Entry> list(const source::SourceConfig& c, bool first_only = false) {
        auto client = s3::configured_client(c, SecretString("testing"));
        return s3::runtime()->run(s3::list(client, c, first_only, [](std::uint64_t) {}));
    }
    // The server records each request as a JSON text with the result of its own signature check.
    // The test for an empty list comes first because the loop would otherwise pass without
    // checking anything.
    static void expect_signed(const ScriptedS3& server) {
        auto requests = server.requests();
        EXPECT_FALSE(requests.empty());
        for (const auto& line : requests) EXPECT_TRUE(nlohmann::json::parse(line)["signature_ok"].get<bool>()) << line;
    }
};

// A page that can be read but breaks a rule gives INVALID; an answer that is no listing gives a
// message with the operation in front, built from the error code or, without a known code, from
// the HTTP status.
TEST_F(Scripted, ListingPagesThatBreakTheRules) {
    struct Row {
        const char* name;
        std::vector<Route> routes;
        bool versions;
        std::string expected;
    };
    const std::string one = contents("p/a");
    // Some rows sit right at an edge. "p/" and 1,023 letters make 1,025 bytes, one more than S3
    // allows. A repeated token would make the client ask for the same page for ever. %FF decodes
    // to a byte that never occurs in UTF-8.
    std::vector<Row> rows = {
        {"no truncation flag", {listing(page(one, ""))}, false, INVALID},
        {"truncated without a token", {listing(page(one, "true"))}, false, INVALID},
        {"complete with a token", {listing(page(one, "false", "t"))}, false, INVALID},
        {"the same token twice",
         {listing(page(one, "true", "t+/=")), listing(page(contents("p/b"), "true", "t+/="))},
         false,
         INVALID},
        {"an empty page with a token", {listing(page("", "true", "t"))}, false, INVALID},
        {"a key outside the prefix", {listing(page(contents("q/a"), "false"))}, false, INVALID},
        {"a key of 1,025 bytes", {listing(page(contents("p/" + std::string(1023, 'k')), "false"))}, false, INVALID},
        {"a negative size", {listing(page(contents("p/a", -1), "false"))}, false, INVALID},
        {"an empty ETag", {listing(page(contents("p/a", 1, ""), "false"))}, false, INVALID},
        {"bad UTF-8 once decoded", {listing(page(contents("p/%FF"), "false"))}, false,
         "invalid utf-8 sequence in a URL-encoded key"},
        {"a 503 without a code", {Route{"GET", "/bucket?", {503, {}, "busy"}, true}}, false,
         "Could not list S3 objects: HTTP 503"},
        {"an HTML error page", {listing("<html><body>Forbidden</body></html>", 403)}, false,
         "Could not list S3 objects: HTTP 403"},
        {"an HTML page instead of a listing", {listing("<html><body>hello</body></html>")}, false,
         "Could not list S3 objects: HTTP 200"},
        {"a missing bucket", {listing("<Error><Code>NoSuchBucket</Code></Error>", 404)}, false,
         "Could not list S3 objects: The S3 bucket was not found"},
        {"a bucket in another region", {listing("<Error><Code>PermanentRedirect</Code></Error>", 301)}, false,
         "Could not list S3 objects: Check the S3 bucket region"},
        {"versions: truncated, key marker only", {listing(versions(version("p/a", "v1"), "true", "p/a"))}, true,
         INVALID},
        {"versions: version marker only", {listing(versions(version("p/a", "v1"), "false", "", "v1"))}, true,
         INVALID},
        {"versions: complete with markers", {listing(versions(version("p/a", "v1"), "false", "p/a", "v1"))}, true,
         INVALID},
        {"versions: no latest flag",
         {listing(versions("<Version><Key>p/a</Key><VersionId>v</VersionId><LastModified>2024-01-02T03:04:05Z"
                           "</LastModified><ETag>\"e\"</ETag><Size>1</Size></Version>",
                           "false"))},
         true,
         INVALID},
        {"versions: a denied listing", {listing("<Error><Code>AccessDenied</Code></Error>", 403)}, true,
         "Could not list S3 object versions: Access denied. Check the S3 key and permissions"},
    };
    for (auto& row : rows) {
        // A fresh server for each row, so that no route or request of an earlier row is left over.
        ScriptedS3 server(row.routes);
        EXPECT_EQ(explained_error_of([&] { list(config(server, row.versions)); }), row.expected) << row.name;
    }
}

TEST_F(Scripted, UrlEncodedKeysDecodeOnlyWhenTheEncodingIsEchoed) {
    {
        // Decoded step by step: "+" becomes a space, "%2F" a slash and "%25" a percent sign, while
        // the lone "%" at the end is no valid escape and stays. That gives "p/a b/c%%". "%C3%A9"
        // becomes the two bytes of one accented letter.
        ScriptedS3 server({listing(page(contents("p/a+b%2Fc%25%") + contents("p/%C3%A9"), "false"))});
        auto entries = list(config(server));
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].key, "p/a b/c%%");
        EXPECT_EQ(entries[1].key, "p/\xc3\xa9");
        // The page said "03:04:05.000Z"; the entry drops the fraction, so both kinds of listing
        // give the same form.
        EXPECT_EQ(entries[0].last_modified, "2024-01-02T03:04:05Z");
        EXPECT_EQ(entries[0].etag, ETAG);
        EXPECT_FALSE(entries[0].version_id);
    }
    // The same plus sign without the encoding element has to stay a plus sign, or a key that
    // really contains one would be asked for under another name.
    ScriptedS3 server({listing(page(contents("p/a+b"), "false", "", false))});
    EXPECT_EQ(list(config(server)).at(0).key, "p/a+b");
}

// The first page names the delete marker before the version, yet the version comes out first. The
// sorting is done per page: "p/b" from the second page still follows the marker "p/x" from the
// first.
TEST_F(Scripted, PagesFollowTokensAndMarkersAndVersionsComeBeforeMarkers) {
    ScriptedS3 server({listing(versions(marker("p/x", "m1") + version("p/a", "v1", false), "true", "p/a", "v1")),
                       listing(versions(version("p/b", "v2"), "false"))});
    auto entries = list(config(server, true));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key, "p/a");
    EXPECT_EQ(entries[1].key, "p/x");
    EXPECT_FALSE(entries[1].etag);
    EXPECT_EQ(entries[1].is_latest, true);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both markers of the first page come back in the second request. The parameters are sorted by
    // name and their values percent-encoded, which is the form the signature is calculated over.
    EXPECT_EQ(nlohmann::json::parse(requests[1])["target"],
              "/bucket?encoding-type=url&key-marker=p%2Fa&prefix=p%2F&version-id-marker=v1&versions=");
    expect_signed(server);
}

// The first page holds only a delete marker but is truncated, so the probe must go on to the
// second page instead of reporting an empty bucket. Three requests result: two listings and one
// HEAD.
TEST_F(Scripted, ProbeSkipsDeleteMarkersAndReadsTheFirstVersion) {
    ScriptedS3 server({listing(versions(marker("p/x", "m1"), "true", "p/x", "m1")),
                       listing(versions(version("p/a", "v 1+"), "false")),
                       Route{"HEAD", "/bucket/p/a?versionId=v%201%2B", {200, {{"ETag", ETAG}}, ""}}});
    EXPECT_EQ(explained_error_of([&] { s3::check_connection(config(server, true), SecretString("testing")); }), "no error");
    EXPECT_EQ(server.requests().size(), 3u);
    expect_signed(server);

    // An answer to HEAD has no body and therefore no error code, which leaves the status for the
    // message.
    ScriptedS3 denied({listing(page(contents("p/a"), "false")),
                       Route{"HEAD", "/bucket/p/a", {403, {}, ""}}});
    EXPECT_EQ(explained_error_of([&] { s3::check_connection(config(denied), SecretString("testing")); }),
              "Could not read the S3 object: HTTP 403");
}

// The listing promises five bytes under ETAG. Each answer departs from that in one way, and the
// download has to notice it.
TEST_F(Scripted, DownloadsThatContradictTheListing) {
    // With the prefix when the server itself refuses the request, as for a 412; without it when
    // the client finds the contradiction in an answer that was successful.
    const std::string changed = "Could not read the S3 object: The S3 object changed or its download is incomplete";
    const std::string changed_only = "The S3 object changed or its download is incomplete";
    struct Row {
        const char* name;
        ScriptedAnswer answer;
        std::string expected;
        bool versioned = false;
    };
    // The chunked rows send no Content-Length, so the difference shows only by counting what
    // arrives: six or four bytes against the five listed. "another length" declares its six bytes
    // in the header.
    std::vector<Row> rows = {
        {"a wrong ETag", {200, {{"ETag", "\"other\""}}, "hello"}, changed_only},
        {"a wrong version", {200, {{"ETag", ETAG}, {"x-amz-version-id", "v9"}}, "hello"}, changed_only, true},
        {"a delete marker", {200, {{"ETag", ETAG}, {"x-amz-version-id", "v1"}, {"x-amz-delete-marker", "true"}}, "hello"},
         changed_only, true},
        {"another length", {200, {{"ETag", ETAG}, {"Content-Length", "6"}}, "hello!"}, changed_only},
        {"one byte longer", {200, {{"ETag", ETAG}}, "hello!", "chunked"}, changed_only},
        {"one byte shorter", {200, {{"ETag", ETAG}}, "hell", "chunked"}, changed_only},
        {"missing metadata", {200, {{"ETag", ETAG}, {"x-amz-missing-meta", "1"}}, "hello"},
         "S3 did not return all custom metadata for the object"},
        {"a failed precondition", {412, {}, "<Error><Code>PreconditionFailed</Code></Error>"}, changed},
        {"a stalled body", {200, {{"ETag", ETAG}}, "hello", "stall"},
         "Check the storage endpoint, certificate, and network: No data within the time limit"},
    };
    for (auto& row : rows) {
        // Only an entry from a version listing has a version id that the answer can be compared
        // with.
        std::string body = row.versioned ? versions(version("p/a", "v1"), "false") : page(contents("p/a"), "false");
        ScriptedS3 server({listing(body), Route{"GET", "/bucket/p/a", row.answer}});
        auto c = config(server, row.versioned);
        std::string message = explained_error_of([&] {
            auto client = s3::configured_client(c, SecretString("testing"));
            auto loop = s3::runtime();
            auto entries = loop->run(s3::list(client, c, false, [](std::uint64_t) {}));
            tarnwick_test::TempDir folder;
            // The download is called here without the capture around it, so the test prepares the
            // folder for the rows that get as far as a body.
            fs::create_directory(folder.path() / "objects");
            auto tracker = transfer::Transfer::start("phase", "p/a", 5, 1, 1);
            // The limit of one second is for the stalled row, which would otherwise wait for the
            // default limit.
            loop->run(s3::download(client, "bucket", entries.at(0), folder.path(), tracker, std::chrono::seconds(1)));
        });
        EXPECT_EQ(message, row.expected) << row.name;
        auto requests = server.requests();
        // A lower bound, since what matters is that the listing was followed by at least one
        // download request. It is fatal because back() needs an element.
        ASSERT_GE(requests.size(), 2u) << row.name;
        // The condition is sent in every row, including those where the server ignores it and
        // answers with 200.
        EXPECT_EQ(nlohmann::json::parse(requests.back())["if_match"], ETAG) << row.name;
    }
}

TEST_F(Scripted, TheSelectionIsHeldToItsLimitsBeforeAnyDownload) {
    // Far smaller than the selections below, so a selection that passes the limits on count and
    // size still ends at the check for free space. That message then shows which limits were
    // passed.
    tarnwick_test::Tmpfs disk(64 << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    auto space = storage::workspace(disk.path());
    const std::string too_many = "Remote directory listing exceeded its size limit";
    const std::string no_space = "Insufficient disk space";
    auto objects = [](int count, long long size) {
        std::string out;
        // Padding to six digits keeps the keys distinct and in order, from p/000000 on.
        for (int i = 0; i < count; ++i) out += contents(fmt::format("p/{:06}", i), size);
        return out;
    };
    std::string versioned;
    // The first version is 1 GiB and the others one byte each, so the total cannot fit on the 64
    // MiB disk. With the delete marker there are 100,000 entries, which would exceed the count if
    // markers were included.
    for (int i = 0; i < 99'999; ++i) versioned += version(fmt::format("p/{:06}", i), "v", true, i == 0 ? 1 << 30 : 1);
    // Two halves make exactly 100 GiB, which is still allowed; that row must get past the size
    // limit and fail for space.
    constexpr long long HALF = 50ll << 30;
    struct Row {
        const char* name;
        std::string listing;
        bool versions;
        std::string expected;  // the message begins with it
    };
    // The order of the checks shows too: 100,000 objects of 1,024 bytes are about 98 MiB and would
    // not fit either, but the count is reported. In the last row 2 * (2^63 - 1) + 2 is 2^64, one
    // more than an unsigned 64-bit sum can hold, so a sum that wrapped would come out as 0.
    const Row rows[] = {
        {"100,000 objects", page(objects(100'000, 1024), "false"), false, too_many},
        // Delete markers have no body and do not count; the space for the
        // 99,999 versions is what is missing then.
        {"99,999 versions and a delete marker", versions(versioned + marker("p/gone", "m"), "false"), true, no_space},
        {"exactly 100 GiB", page(contents("p/a", HALF) + contents("p/b", HALF), "false"), false, no_space},
        {"one byte more", page(contents("p/a", HALF) + contents("p/b", HALF + 1), "false"), false,
         "Backup size limit is 100 GiB"},
        {"beyond 64 bits",
         page(contents("p/a", std::numeric_limits<std::int64_t>::max()) +
                  contents("p/b", std::numeric_limits<std::int64_t>::max()) + contents("p/c", 2),
              "false"),
         false, "The archive size exceeds the supported range"},
    };
    for (const Row& row : rows) {
        // The object route would answer a download, so the single request counted below means that
        // none was attempted and not that one failed.
        ScriptedS3 server({listing(row.listing), Route{"GET", "/bucket/p/", {200, {{"ETag", ETAG}}, "x"}, true}});
        std::string message = explained_error_of(
            [&] { s3::capture(config(server, row.versions), SecretString("testing"), [](std::uint64_t) {}); });
        EXPECT_TRUE(message.starts_with(row.expected)) << row.name << ": " << message;
        EXPECT_EQ(server.requests().size(), 1u) << row.name;  // the listing alone
        EXPECT_TRUE(fs::is_empty(disk.path())) << row.name;
    }
}

// A body's file name is made from the key and the version id, so two equal entries would claim the
// same file.
TEST_F(Scripted, AListingThatNamesAnEntryTwiceIsInvalid) {
    tarnwick_test::TempDir work;
    auto space = storage::workspace(work.path());
    // Matches the listed ETag, length and version, so a download would succeed and the repeated
    // entry is the only reason left for an error.
    const Route body{"GET", "/bucket/p/a", {200, {{"ETag", ETAG}, {"x-amz-version-id", "v1"}}, "hello"}, true};
    for (bool versioned : {false, true}) {
        // In the versioned case the second entry differs in its latest flag. It still counts as a
        // repetition, because key and version id are the same.
        const std::string twice = versioned ? versions(version("p/a", "v1") + version("p/a", "v1", false), "false")
                                            : page(contents("p/a") + contents("p/a"), "false");
        ScriptedS3 server({listing(twice), body});
        EXPECT_EQ(explained_error_of(
                      [&] { s3::capture(config(server, versioned), SecretString("testing"), [](std::uint64_t) {}); }),
                  INVALID)
            << versioned;
        EXPECT_TRUE(fs::is_empty(work.path()));
    }
}

TEST_F(Scripted, AStopWhileTheBodyStreamsRemovesTheFolder) {
    // The server stalls in the middle of the body, so the capture cannot finish by itself before
    // the stop arrives.
    ScriptedS3 server({listing(page(contents("p/a", 200000), "false")),
                       Route{"GET", "/bucket/p/a", {200, {{"ETag", ETAG}}, std::string(200000, 'x'), "stall"}}});
    tarnwick_test::TempDir work;
    auto space = storage::workspace(work.path());
    cancel::Cancellation job;
    // Makes `job` the current job while `scope` lives. The capture takes no cancellation argument
    // and finds it this way.
    auto scope = job.enter();
    std::vector<std::string> statuses;
    auto observing = transfer::observe([&](const transfer::Event& event) { statuses.push_back(event.status); });
    std::thread stopper([&] {
        // The body's first half has arrived by then and the rest never comes.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        job.request();
    });
    std::string message = explained_error_of([&] { s3::capture(config(server), SecretString("testing"), [](std::uint64_t) {}); });
    // Joined before the first fatal assertion: leaving the test with the thread still joinable
    // would terminate the whole program.
    stopper.join();
    EXPECT_EQ(message, "The user stopped the backup");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "started");
    // The transfer that was under way must be closed with a final event, so that an observer does
    // not see it as still running.
    EXPECT_EQ(statuses.back(), "stopped");
    EXPECT_TRUE(fs::is_empty(work.path()));
}

// The request names the version "null" explicitly, and the answer has no x-amz-version-id header.
// That is accepted for this version only; with any other id a missing header counts as a change,
// as the signature test below relies on.
TEST_F(Scripted, AVersionNullIsAskedForAndMayComeBackWithoutAVersion) {
    ScriptedS3 server({listing(versions(version("p/a", "null"), "false")),
                       Route{"GET", "/bucket/p/a?versionId=null", {200, {{"ETag", ETAG}}, "hello"}}});
    tarnwick_test::TempDir work;
    auto space = storage::workspace(work.path());
    storage::TempDir folder = s3::capture(config(server, true), SecretString("testing"), [](std::uint64_t) {});
    // The file name is built from the string "null" and not from an absent version, so it has to
    // be looked up with that string.
    EXPECT_EQ(tarnwick_test::read_file(folder.path() / s3::index::file_name("p/a", std::string("null"))), "hello");
}

// Every request of the table is re-signed by botocore from the request's own
// date and signed headers.
TEST_F(Scripted, SignaturesMatchAnIndependentSigner) {
    // Each text has characters that path and query encoding can treat differently or that a client
    // might normalise. "%41" must not turn into "A", "../up" and "a//b" must keep their segments,
    // and "?" and "#" must not end the path.
    const std::vector<std::string> texts = {"a/b c", "a+b=c&d", "t~i*lde", "\xc3\xa9\xe2\x82\xac", "../up", "a//b",
                                            "%41", "x?y#z"};
    std::vector<Route> routes;
    // Two empty listings for each text, one per kind of listing, in the order in which the loop
    // below asks for them.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        routes.push_back(listing(page("", "false")));
        routes.push_back(listing(versions("", "false")));
    }
    // A token with "+", "/" and "=" has to be encoded in the second request for its signature to
    // match.
    routes.push_back(listing(page(contents("a"), "true", "tok+/=en")));
    routes.push_back(listing(page(contents("b"), "false")));
    // The trailing true lets this one route answer the downloads of all eight texts.
    routes.push_back(Route{"GET", "/bucket/", {200, {{"ETag", ETAG}}, "hello"}, true});
    ScriptedS3 server(routes);
    for (const auto& text : texts) {
        list(config(server, false, text));
        list(config(server, true, text));
    }
    // Without a prefix, because the keys "a" and "b" would be refused as lying outside "p/".
    auto c = config(server, false, "");
    auto entries = list(c);
    ASSERT_EQ(entries.size(), 2u);
    auto client = s3::configured_client(c, SecretString("testing"));
    auto loop = s3::runtime();
    for (const auto& text : texts) {
        tarnwick_test::TempDir folder;
        fs::create_directory(folder.path() / "objects");
        // The text stands in the key and in the version id, so each one is signed once as part of
        // the path and once as part of the query.
        s3::Entry entry{"k/" + text, "2024-01-02T03:04:05Z", std::string("v+/=" + text), ETAG, 5, true};
        auto tracker = transfer::Transfer::start("phase", entry.key, 5, 1, 1);
        // The version the answer lacks makes it fail after the request; the
        // signature is what counts here.
        (void)explained_error_of([&] { loop->run(s3::download(client, "bucket", entry, folder.path(), tracker)); });
    }
    // 8 * 3 + 2 = 26: two listings and one download for each text, and the two pages. The exact
    // number also rules out a download that failed before its request was sent.
    EXPECT_EQ(server.requests().size(), texts.size() * 3 + 2);
    expect_signed(server);
    // A wrong secret is caught by the same check.
    ScriptedS3 strict({listing(page("", "false"))}, "another-secret");
    // The client signs with "testing" while the server expects another secret. The server answers
    // all the same, so only its record of the request shows the mismatch.
    list(config(strict));
    EXPECT_FALSE(nlohmann::json::parse(strict.requests().at(0))["signature_ok"].get<bool>());
}

// The certificate covers the names of the region, and its wildcard stands for a single label.
// "plain-bucket" fits that as part of the host name; "my.dotted.bucket" would not, so it moves
// into the path.
TEST_F(Scripted, WithoutAnEndpointBucketsGoToTheirRegionalHost) {
    ScriptedS3 server({Route{"GET", "/?", {200, {}, page("", "false")}}, Route{"GET", "/my.dotted.bucket?", {200, {}, page("", "false")}}},
                      "testing", "eu-west-1", {"*.s3.eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com"});
    source::SourceConfig c = config(server, false, "");
    c.s3.endpoint.clear();
    c.s3.region = "eu-west-1";
    c.host = "plain-bucket";
    // Has to come after config(), which registers the CA alone. The second argument leads the
    // connections to the local server, while the requests still name the Amazon hosts.
    s3::use_test_peer(server.ca().string(), "::127.0.0.1:" + std::to_string(server.port()));
    list(c);
    c.host = "my.dotted.bucket";
    list(c);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[0])["host"], "plain-bucket.s3.eu-west-1.amazonaws.com");
    // An empty prefix is left out of the query instead of being sent as an empty parameter.
    EXPECT_EQ(nlohmann::json::parse(requests[0])["target"], "/?encoding-type=url&list-type=2");
    EXPECT_EQ(nlohmann::json::parse(requests[1])["host"], "s3.eu-west-1.amazonaws.com");
    EXPECT_EQ(nlohmann::json::parse(requests[1])["target"], "/my.dotted.bucket?encoding-type=url&list-type=2");
    expect_signed(server);
}

TEST_F(Scripted, AnUntrustedCertificateIsANetworkFailure) {
    ScriptedS3 server({listing(page("", "false"))});
    auto c = config(server);
    // Withdraws the CA that config() has just registered, so the order of these two lines matters.
    // The server itself would answer with a valid listing, which leaves the certificate as the
    // only cause of the failure.
    s3::use_test_peer({});
    EXPECT_EQ(explained_error_of([&] { list(c); }), "Could not list S3 objects: Check the storage endpoint, certificate, and network");
}

}  // namespace
