// The S3 capture against moto's S3 server over HTTPS: current objects and
// every version with delete markers, pagination past 1,000 keys, objects
// changed after listing, authentication failures, the probe, a stop and a
// full disk in the middle of a body, and a versioned bucket archived,
// verified and restored with its object index.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/member_checks.hpp"
#include "support/messages.hpp"
#include "support/moto.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/uuid.hpp"

namespace fs = std::filesystem;
using namespace wick_core;
using tarnwick_test::explained_error_of;
using tarnwick_test::MotoServer;

namespace {

// The pointer exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest owns the environment from then on and deletes it, so nothing here may.
const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

// Element 0 is the header that describes the capture, and the entries start at 1. A trailing
// newline adds no element, but a blank line in the middle would make the parser throw and fail the
// test.
std::vector<nlohmann::json> index_lines(const fs::path& folder) {
    std::vector<nlohmann::json> out;
    std::istringstream in(tarnwick_test::read_file(folder / "s3-index.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Uses the same Sha256 class as the program, so a match shows that the index holds the digest of
// the right body, not that the algorithm is correct.
std::string sha256_of(std::string_view text) {
    Sha256 digest;
    digest.update(text);
    return digest.finish_hex();
}

// One server and its seeded buckets serve the whole suite. Tests that write objects create a
// bucket of their own ("changing", "many", "folders"), so the seeded ones stay as set up and the
// tests do not depend on their order.
class Moto : public ::testing::Test {
protected:
    // Without moto this returns early and leaves `server` null. SetUp then skips each test before
    // its body can dereference the pointer.
    static void SetUpTestSuite() {
        if (!tarnwick_test::moto_unavailable().empty()) return;
        server = new MotoServer({});
        // The server's certificate comes from its own CA, so the client has to be told of it
        // before the first HTTPS request.
        s3::use_test_peer(server->ca().string());
        // Objects for the current-object and version tests.
        server->python(R"PY(
s3.create_bucket(Bucket="current")
s3.put_object(Bucket="current", Key="docs/a.txt", Body=b"hello", ContentType="text/plain",
              CacheControl="no-cache", Metadata={"owner": "me", "zeta": "z"})
s3.put_object(Bucket="current", Key="docs/empty", Body=b"")
for key in ["docs/sp ace+plus=&~*\u00e9", "docs/a/../b", "docs/a//b"]:
    s3.put_object(Bucket="current", Key=key, Body=key.encode())
s3.put_object(Bucket="current", Key="other/x", Body=b"outside")
s3.create_bucket(Bucket="empty")
s3.create_bucket(Bucket="versioned")
s3.put_object(Bucket="versioned", Key="k", Body=b"before versioning")
s3.put_bucket_versioning(Bucket="versioned", VersioningConfiguration={"Status": "Enabled"})
s3.put_object(Bucket="versioned", Key="k", Body=b"second")
s3.put_object(Bucket="versioned", Key="d", Body=b"doomed")
s3.delete_object(Bucket="versioned", Key="d")
s3.create_bucket(Bucket="markers")
s3.put_bucket_versioning(Bucket="markers", VersioningConfiguration={"Status": "Enabled"})
s3.delete_object(Bucket="markers", Key="gone")
s3.create_bucket(Bucket="large")
s3.put_object(Bucket="large", Key="big.bin", Body=os.urandom(24 << 20))
)PY");
    }
    // Deleting null is fine after a skipped start. The pointer is reset because the derived suite
    // uses the same one, and the test peer is cleared so that this CA does not stay in force for
    // later suites.
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        s3::use_test_peer({});
    }
    // A skip here also prevents the test body from running. The language is fixed because the
    // tests compare whole English messages.
    void SetUp() override {
        if (auto why = tarnwick_test::moto_unavailable(); !why.empty()) GTEST_SKIP() << why;
        i18n::detail::set_language(i18n::Language::English);
    }

    // Reads the key and endpoint from the running server, so it may only be called while `server`
    // is set. The bucket travels in `host` and the key prefix in `root`.
    static source::SourceConfig config(const std::string& bucket, const std::string& prefix = "", bool versions = false) {
        source::SourceConfig c;
        c.kind = "s3";
        c.host = bucket;
        c.root = prefix;
        c.username = server->access_key();
        c.s3.region = "us-east-1";
        c.s3.endpoint = server->endpoint();
        c.s3.include_versions = versions;
        return c;
    }
    static SecretString secret() { return SecretString(server->secret()); }

    // MotoWithAuthentication assigns this same pointer. That works because GoogleTest tears one
    // suite down before it sets the next one up, so there is one server at a time.
    static inline MotoServer* server = nullptr;
};

// Six lines are the header and the five keys below docs/; "other/x" lies outside the prefix and
// must not appear.
TEST_F(Moto, CurrentObjectsUnderThePrefixWithBodiesHeadersAndMetadata) {
    std::vector<transfer::Event> events;
    // The observer is in force for as long as `observing` lives, and it writes to `events`, which
    // is therefore declared first and destroyed last.
    auto observing = transfer::observe([&](const transfer::Event& event) { events.push_back(event); });
    storage::TempDir folder = s3::capture(config("current", "docs/"), secret(), [](std::uint64_t) {});
    auto lines = index_lines(folder.path());
    ASSERT_EQ(lines.size(), 6u);
    std::string text = tarnwick_test::read_file(folder.path() / "s3-index.jsonl");
    // Compared as text rather than as parsed JSON, because parsing sorts the keys and would hide a
    // change in the order of the header fields.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              R"({"format":1,"bucket":"current","prefix":"docs/","region":"us-east-1","includes_versions":false})");
    std::map<std::string, nlohmann::json> by_key;
    // A key listed twice would overwrite itself here, so the size of five also shows that the keys
    // are distinct.
    for (std::size_t i = 1; i < lines.size(); ++i) by_key[lines[i]["key"]] = lines[i];
    ASSERT_EQ(by_key.size(), 5u);
    const auto& a = by_key.at("docs/a.txt");
    // In a capture without versions both fields are present as JSON null. `a` is const, so the
    // lookup does not insert a null for a missing field.
    EXPECT_EQ(a["version_id"], nullptr);
    EXPECT_EQ(a["is_latest"], nullptr);
    EXPECT_EQ(a["delete_marker"], false);
    EXPECT_EQ(a["size"], 5);
    EXPECT_EQ(a["sha256"], sha256_of("hello"));
    EXPECT_EQ(a["headers"]["content-type"], "text/plain");
    EXPECT_EQ(a["headers"]["cache-control"], "no-cache");
    // The parsed object keeps its names sorted, so this comparison does not depend on the order in
    // which the metadata headers arrived.
    EXPECT_EQ(a["metadata"].dump(), R"({"owner":"me","zeta":"z"})");
    EXPECT_TRUE(std::string(a["last_modified"]).ends_with("Z"));
    EXPECT_EQ(tarnwick_test::read_file(folder.path() / std::string(a["file"])), "hello");
    EXPECT_EQ(by_key.at("docs/empty")["sha256"], sha256_of(""));
    // Keys that a client could normalise or mis-encode arrive as they are.
    for (std::string key : {"docs/sp ace+plus=&~*\u00e9", "docs/a/../b", "docs/a//b"}) {
        ASSERT_TRUE(by_key.count(key)) << key;
        // Each of these objects was stored with its own key as the body, so two bodies swapped
        // between keys would show.
        EXPECT_EQ(tarnwick_test::read_file(folder.path() / std::string(by_key.at(key)["file"])), key);
        EXPECT_EQ(by_key.at(key)["file"], s3::index::file_name(key, std::nullopt));
    }
    // The zero-byte object starts and completes like any other.
    std::vector<std::string> empty_statuses;
    for (const auto& event : events)
        if (event.path == "docs/empty") empty_statuses.push_back(event.status);
    EXPECT_EQ(empty_statuses, (std::vector<std::string>{"started", "completed"}));
    // The first event already carries the total of five, which means the listing was finished
    // before the first download was announced.
    EXPECT_EQ(events.front().phase, "Downloading S3 objects");
    EXPECT_EQ(events.front().count, 5u);
}

// Four entries follow the header: "k" from before versioning, its second version, the body of "d"
// and the delete marker on "d".
TEST_F(Moto, VersionsWithTheNullVersionAndDeleteMarkers) {
    storage::TempDir folder = s3::capture(config("versioned", "", true), secret(), [](std::uint64_t) {});
    auto lines = index_lines(folder.path());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["includes_versions"], true);
    int markers = 0, nulls = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto& line = lines[i];
        ASSERT_TRUE(line["version_id"].is_string());
        ASSERT_TRUE(line["is_latest"].is_boolean());
        if (line["delete_marker"] == true) {
            ++markers;
            EXPECT_EQ(line["key"], "d");
            EXPECT_EQ(line["is_latest"], true);
            // A delete marker has no body, so its line has no "file" field at all rather than a
            // null one.
            EXPECT_FALSE(line.contains("file"));
        }
        // This is the string "null", the version id S3 gives an object stored before versioning
        // was enabled, not a JSON null. It is no longer the latest, since "second" replaced it.
        if (line["version_id"] == "null") {
            ++nulls;
            EXPECT_EQ(line["key"], "k");
            EXPECT_EQ(line["is_latest"], false);
            EXPECT_EQ(tarnwick_test::read_file(folder.path() / std::string(line["file"])), "before versioning");
        }
    }
    // The checks inside the loop run only for matching lines. These counts make sure that each
    // branch was reached exactly once.
    EXPECT_EQ(markers, 1);
    EXPECT_EQ(nulls, 1);
}

// The entry is listed first and downloaded after the replacement, so it carries the ETag of a body
// that is gone.
TEST_F(Moto, AnObjectReplacedAfterListingFailsItsPrecondition) {
    server->python(R"PY(
s3.create_bucket(Bucket="changing")
s3.put_object(Bucket="changing", Key="x", Body=b"first")
)PY");
    auto client = s3::configured_client(config("changing"), secret());
    auto loop = s3::runtime();
    auto entries = loop->run(s3::list(client, config("changing"), false, [](std::uint64_t) {}));
    ASSERT_EQ(entries.size(), 1u);
    // "other" is as long as "first", five bytes, so the size cannot give the change away and only
    // the ETag can.
    server->python(R"PY(s3.put_object(Bucket="changing", Key="x", Body=b"other"))PY");
    tarnwick_test::TempDir folder;
    std::string message = explained_error_of([&] {
        auto tracker = transfer::Transfer::start("phase", "x", 5, 1, 1);
        loop->run(s3::download(client, "changing", entries[0], folder.path(), tracker));
    });
    EXPECT_EQ(message, "Could not read the S3 object: The S3 object changed or its download is incomplete");
}

// Keys 0, 15, ... 1485 get a second version and keys 7, 22, ... 1492 a delete marker: 100 each,
// and never the same key. That leaves 1,500 - 100 = 1,400 current objects and 1,500 + 100 + 100 =
// 1,700 entries with versions.
TEST_F(Moto, PaginationPastAThousandKeysAndTheArchiveRoundTrip) {
    server->python(R"PY(
from concurrent.futures import ThreadPoolExecutor
s3.create_bucket(Bucket="many")
s3.put_bucket_versioning(Bucket="many", VersioningConfiguration={"Status": "Enabled"})
with ThreadPoolExecutor(8) as pool:
    list(pool.map(lambda i: s3.put_object(Bucket="many", Key="k/%04d" % i, Body=b"v1-%d" % i), range(1500)))
with ThreadPoolExecutor(8) as pool:
    list(pool.map(lambda i: s3.put_object(Bucket="many", Key="k/%04d" % i, Body=b"v2-%d" % i), range(0, 1500, 15)))
    list(pool.map(lambda i: s3.delete_object(Bucket="many", Key="k/%04d" % i), range(7, 1500, 15)))
)PY");
    // Current objects: two pages of ListObjectsV2.
    std::vector<std::uint64_t> progress;
    auto client = s3::configured_client(config("many", "k/"), secret());
    auto current = s3::runtime()->run(
        s3::list(client, config("many", "k/"), false, [&](std::uint64_t n) { progress.push_back(n); }));
    EXPECT_EQ(current.size(), 1400u);
    // The callback receives the running total after a page, not the size of the page: 1,000, then
    // 1,000 + 400.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{1000, 1400}));

    // Every version and delete marker, archived, verified and restored.
    source::Source source(source::Source::S3{s3::capture(config("many", "k/", true), secret(), [](std::uint64_t) {})});
    tarnwick_test::TempDir archives;
    const std::string id = uuid::new_v4();
    auto [path, manifest] = snapshot::create_incremental_with_progress(
        source, uuid::new_v4(), "s3", archives.path(), id, std::nullopt, [](const snapshot::ArchiveProgress&) {});
    tarnwick_test::TempDir restore;
    auto inspected = snapshot::inspect(path, std::nullopt, restore.path(), tarnwick_test::member_checks());
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(inspected.restored);
    fs::path files = *inspected.restored / "files";
    // The index may lie in "files" or directly in the restored folder. The paths in the index are
    // relative to whichever folder holds it.
    if (!fs::exists(files / "s3-index.jsonl")) files = *inspected.restored;
    auto lines = index_lines(files);
    ASSERT_EQ(lines.size(), 1u + 1500u + 100u + 100u);
    std::size_t markers = 0, latest = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i]["delete_marker"] == true) ++markers;
        if (lines[i]["is_latest"] == true) ++latest;
        if (lines[i].contains("file")) {
            EXPECT_TRUE(fs::exists(files / std::string(lines[i]["file"]))) << lines[i].dump();
        }
    }
    EXPECT_EQ(markers, 100u);
    // Each key has exactly one latest entry. For the 100 deleted keys it is the delete marker, so
    // the number equals that of the keys and not that of the current objects.
    EXPECT_EQ(latest, 1500u);
}

// An object named like the folder of others, and a key whose last part is
// longer than a file name may be: both are ordinary in a bucket, and the
// archive keeps and restores every body, none left out.
TEST_F(Moto, AKeyThatIsAlsoAFolderAndALongKeyRoundTrip) {
    // 300 bytes exceed the 255 that common Linux file systems allow for one name, while the whole
    // key of 307 bytes stays within the 1,024 that S3 allows. The Python script below builds the
    // same key.
    const std::string long_key = "photos/" + std::string(300, 'p');
    server->python(R"PY(
s3.create_bucket(Bucket="folders")
s3.put_object(Bucket="folders", Key="photos", Body=b"a file named like the folder")
s3.put_object(Bucket="folders", Key="photos/1.jpg", Body=b"jpeg")
s3.put_object(Bucket="folders", Key="photos/" + "p" * 300, Body=b"long")
)PY");
    source::Source source = source::Source::connect(config("folders"), secret());
    tarnwick_test::TempDir archives;
    std::vector<std::string> left_out;
    auto [path, manifest] = snapshot::create_incremental_with_progress(
        source, uuid::new_v4(), "s3", archives.path(), uuid::new_v4(), std::nullopt,
        [&](const snapshot::ArchiveProgress& notice) {
            // Other kinds of notice give a null pointer here and are ignored, so `left_out` stays
            // empty unless paths are reported as left out.
            if (auto* gone = std::get_if<snapshot::ArchiveProgress::LeftOut>(&notice.value)) left_out = gone->paths;
        });
    EXPECT_TRUE(left_out.empty());
    EXPECT_TRUE(manifest.excluded.empty());
    tarnwick_test::TempDir restore;
    auto inspected = snapshot::inspect(path, std::nullopt, restore.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(inspected.restored);
    fs::path files = *inspected.restored / "files";
    if (!fs::exists(files / "s3-index.jsonl")) files = *inspected.restored;
    std::map<std::string, std::string> bodies;
    // The header line has no "key" and is passed over by this test.
    for (const auto& line : index_lines(files))
        if (line.contains("key") && line.contains("file"))
            bodies[line["key"]] = tarnwick_test::read_file(files / std::string(line["file"]));
    // Comparing whole maps fails on a missing body, a changed body and an extra one alike.
    EXPECT_EQ(bodies, (std::map<std::string, std::string>{
                          {"photos", "a file named like the folder"}, {"photos/1.jpg", "jpeg"}, {long_key, "long"}}));
}

TEST_F(Moto, MissingBucketAndClosedPort) {
    EXPECT_EQ(explained_error_of([&] { s3::capture(config("no-such-bucket"), secret(), [](std::uint64_t) {}); }),
              "Could not list S3 objects: The S3 bucket was not found");
    // The bucket exists and only the port is wrong, so the message must come from the failed
    // connection.
    auto closed = config("current");
    closed.s3.endpoint = "https://127.0.0.1:" + std::to_string(tarnwick_test::free_port());
    EXPECT_EQ(explained_error_of([&] { s3::check_connection(closed, secret()); }),
              "Could not list S3 objects: Check the storage endpoint, certificate, and network");
}

// "empty" has no object and "markers" holds nothing but a delete marker, so there is no body to
// probe, and both must still pass. The last call takes the general entry point in `source` instead
// of the one in `s3`.
TEST_F(Moto, ProbeReadsTheFirstObjectOrNothing) {
    EXPECT_EQ(explained_error_of([&] { s3::check_connection(config("current", "docs/"), secret()); }), "no error");
    EXPECT_EQ(explained_error_of([&] { s3::check_connection(config("empty"), secret()); }), "no error");
    EXPECT_EQ(explained_error_of([&] { s3::check_connection(config("markers", "", true), secret()); }), "no error");
    EXPECT_EQ(explained_error_of([&] { source::check_connection(config("versioned", "", true), secret()); }), "no error");
}

TEST_F(Moto, AFullDiskMidBodyRemovesTheFolder) {
    // The size matters twice: the 24 MiB object has to pass the check before the download, and
    // more than 40 MiB must be free when the filler is sized, or the unsigned subtraction there
    // would wrap.
    tarnwick_test::Tmpfs disk(80 << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    auto space = storage::workspace(disk.path());
    // Once the download starts, only the reserve and 8 MiB stay free: the
    // guarded file refuses a write some MiB into the body.
    bool filled = false;
    auto observing = transfer::observe([&](const transfer::Event& event) {
        // The filler is written once. A later "started" event would find too little space left for
        // the same calculation.
        if (event.status != "started" || filled) return;
        filled = true;
        std::uint64_t free = fs::space(disk.path()).available;
        // Leaves 40 MiB free. The part of it above the reserve, 8 MiB, is less than the body of 24
        // MiB, so the space runs out in the middle.
        tarnwick_test::write_file(disk.path() / "filler", std::string(free - (40ull << 20), 'f'));
    });
    std::string message = explained_error_of([&] { s3::capture(config("large"), secret(), [](std::uint64_t) {}); });
    // Shows that the failure came after the download had started and not from a check made before
    // it.
    EXPECT_TRUE(filled) << message;
    EXPECT_TRUE(message.starts_with("Insufficient disk space")) << message;
    // The filler belongs to the test. With it gone, whatever is left on the disk was left by the
    // capture.
    fs::remove(disk.path() / "filler");
    EXPECT_TRUE(fs::is_empty(disk.path()));
}

// Hides the SetUpTestSuite of Moto to start a server that checks credentials. SetUp,
// TearDownTestSuite and config() are inherited, but the buckets seeded for Moto do not exist here.
class MotoWithAuthentication : public Moto {
protected:
    static void SetUpTestSuite() {
        if (!tarnwick_test::moto_unavailable().empty()) return;
        server = new MotoServer({.authentication = true});
        s3::use_test_peer(server->ca().string());
        server->python(R"PY(
s3.create_bucket(Bucket="locked")
s3.put_object(Bucket="locked", Key="one", Body=b"1")
)PY");
    }
};

TEST_F(MotoWithAuthentication, WrongSecretAndUnknownKeyAreRefusedWhileListing) {
    // The right secret has to work first; otherwise the refusals below could have some other
    // cause.
    EXPECT_EQ(explained_error_of([&] { s3::check_connection(config("locked"), secret()); }), "no error");
    EXPECT_EQ(explained_error_of([&] { s3::check_connection(config("locked"), SecretString("wrong-secret")); }),
              "Could not list S3 objects: Access denied. Check the S3 key and permissions");
    auto unknown = config("locked");
    unknown.username = "AKIAUNKNOWNKEY000000";
    EXPECT_EQ(explained_error_of([&] { s3::capture(unknown, secret(), [](std::uint64_t) {}); }),
              "Could not list S3 objects: Access denied. Check the S3 key and permissions");
}

}  // namespace
