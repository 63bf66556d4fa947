/*
 * Builds real snapshot archives from a small invented web capture and reopens them with Previous,
 * to check which earlier pages count as reusable and how their bodies are copied out. The
 * fixture's write() fills a capture folder, packs it and leaves the archive's id in the fixture. A
 * test then hands that id, the profile and the returned path to Previous::open, looks up an entry
 * by request key and passes it to read_body. One test covers both archive layouts, the other the
 * refusals.
 */
#include "wick_core/web/persistence/previous.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/messages.hpp"

#include "support/support.hpp"
#include "wick_core/database/capture.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/uuid.hpp"

namespace wick_core::web::persistence {
namespace {

using tarnwick_test::error_in_english;

namespace fs = std::filesystem;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

// The trailing slash matters: the second test expects the same address without it to be refused as
// a different start URL.
constexpr std::string_view kStart = "https://site.test/";
const std::string kProfile = "3f0c1c52-64cb-4d0e-9a5e-6a0c0b7d4e21";


// Size and digest are taken from the body given here, not from a file on disk, so write() can
// store other bytes under the same record. The path is hashed from the URL with an empty second
// part, matching the request keys the tests build.
Resource resource(std::string url, std::string body, std::optional<std::string> etag,
                  std::optional<std::string> last_modified) {
    Resource r;
    r.url = r.final_url = std::move(url);
    r.original_path = "original/" + key_hash(url::Url::parse_or_throw(r.url), {}) + ".html";
    r.status = 200;
    r.bytes = body.size();
    r.sha256 = sha256_hex(body);
    r.etag = std::move(etag);
    r.last_modified = std::move(last_modified);
    return r;
}

// An earlier web capture written as a snapshot by the archive writer; with a
// database the capture lies under "site/".
class PreviousArchive : public ::testing::Test {
protected:
    // Returns the path of the new archive and sets id as a side effect. Both are needed to open
    // it, so call this before using id.
    fs::path write(bool with_database, std::optional<std::string> auth = std::nullopt) {
        Report report;
        report.start_url = std::string(kStart);
        report.auth_version = std::move(auth);
        // Five resources are recorded and two should be reusable: the home page through its ETag
        // and the dated page through its Last-Modified. The plain page has neither.
        report.resources = {resource("https://site.test/", "<p>home", "\"h\"", std::nullopt),
                            resource("https://site.test/dated", "dated body", std::nullopt, "Mon, 01 Jan 2024"),
                            resource("https://site.test/plain", "no validator", std::nullopt, std::nullopt)};
        Resource elsewhere = resource("https://site.test/other", "other", "\"o\"", std::nullopt);
        // This one has an ETag, but its body lies outside original/, and the test expects it to be
        // left out.
        elsewhere.original_path = "offline/other.html";
        // The record describes the 11 bytes of "as recorded", while the file written below holds
        // the 15 bytes of "not as recorded", so neither size nor digest matches.
        Resource changed = resource("https://site.test/changed", "as recorded", "\"c\"", std::nullopt);
        report.resources.push_back(elsewhere);
        report.resources.push_back(changed);
        storage::TempDir folder = storage::temp_dir("tarnwick-capture-");
        fs::create_directories(folder.path() / "original");
        fs::create_directories(folder.path() / "offline");
        // Runs parallel to report.resources, in the order they were added. A new resource needs a
        // body at the same position, or the loop reads past this array.
        const char* bodies[] = {"<p>home", "dated body", "no validator", "other", "not as recorded"};
        for (std::size_t i = 0; i < report.resources.size(); ++i)
            write_file(folder.path() / report.resources[i].original_path, bodies[i]);
        // The folder is moved into the capture in the next statement, so every file must be
        // written before that.
        write_file(folder.path() / "http-report.json", report.pretty());
        source::Source site(source::Source::Http{
            std::make_unique<source::WebCapture>(source::WebCapture{report, std::move(folder)})});
        // A fresh id per call keeps the archives of one test apart; after a second call, id
        // belongs to the newer archive only.
        id = uuid::new_v4();
        if (!with_database) {
            return snapshot::create_incremental_with_progress(site, kProfile, "http", archives.path(), id,
                                                              std::nullopt, [](const auto&) {})
                .first;
        }
        source::Source::Bundle bundle;
        // The site moves into the bundle, so it can't be used on its own from here on. The branch
        // without a database has already returned.
        bundle.site = std::make_unique<source::Source>(std::move(site));
        database::DatabaseSummary summary;
        summary.path = "database/shop.sql";
        bundle.dump = std::make_unique<database::DumpCapture>(
            database::DumpCapture{summary, storage::temp_dir("tarnwick-dump-")});
        // The dump folder holds the file under its bare name, while summary.path puts it under
        // database/.
        write_file(bundle.dump->folder.path() / "shop.sql", "-- dump");
        source::Source both(std::move(bundle));
        return snapshot::create_incremental_with_progress(both, kProfile, "http", archives.path(), id, std::nullopt,
                                                          [](const auto&) {})
            .first;
    }

    TempDir archives;
    TempDir work;
    std::string id;
};

TEST_F(PreviousArchive, IndexesEntriesWithValidatorsWhoseBodiesTheArchiveHolds) {
    for (bool with_database : {false, true}) {
        SCOPED_TRACE(with_database ? "site and database" : "site alone");
        fs::path path = write(with_database);
        Previous previous = Previous::open({id, kProfile, path}, kStart, std::nullopt);
        EXPECT_EQ(previous.prefix, with_database ? "site/" : "");
        std::vector<std::string> urls;
        for (const auto& [key, entry] : previous.reusable) urls.push_back(key.url.href());
        // The order in which reusable yields its entries is not part of the check, so the URLs are
        // sorted before comparing.
        std::sort(urls.begin(), urls.end());
        EXPECT_EQ(urls, (std::vector<std::string>{"https://site.test/", "https://site.test/dated"}));

        RequestKey home{url::Url::parse_or_throw("https://site.test/"), {}};
        // The flag becomes "0" or "1", giving each pass its own file in the shared work folder. A
        // reused name would fail, as the repeated copy below shows.
        fs::path destination = work.path() / (std::to_string(with_database) + ".part");
        previous.read_body(previous.reusable.at(home), destination);
        EXPECT_EQ(read_file(destination), "<p>home");
        // The destination exists after the first copy, and a second copy to it has to fail.
        EXPECT_NE(error_in_english([&] { previous.read_body(previous.reusable.at(home), destination); }), "no error");
    }
}

TEST_F(PreviousArchive, RefusesAnotherCrawlAndChangedBodies) {
    // The archive is written with an auth version, so the correct start URL alone is not enough to
    // open it. A missing or different version gives the same message as a wrong URL.
    fs::path path = write(false, "0b6f2a5e-3c7d-4e8f-9a1b-2c3d4e5f6a7b");
    EXPECT_EQ(error_in_english([&] { Previous::open({id, kProfile, path}, "https://site.test", std::nullopt); }),
              "HTTP archive has a different start URL");
    EXPECT_EQ(error_in_english([&] { Previous::open({id, kProfile, path}, "https://site.test/x", std::nullopt); }),
              "HTTP archive has a different start URL");
    EXPECT_EQ(error_in_english([&] { Previous::open({id, kProfile, path}, kStart, std::nullopt); }),
              "HTTP archive has a different start URL");
    EXPECT_EQ(error_in_english([&] { Previous::open({id, kProfile, path}, kStart, uuid::new_v4()); }),
              "HTTP archive has a different start URL");
    // The auth version is missing here too, yet the identity error comes out, so the profile is
    // compared first.
    EXPECT_EQ(error_in_english([&] { Previous::open({id, uuid::new_v4(), path}, kStart, std::nullopt); }),
              "Unexpected HTTP archive identity");
    Previous previous = Previous::open({id, kProfile, path}, kStart, "0b6f2a5e-3c7d-4e8f-9a1b-2c3d4e5f6a7b");

    // The archive changes under the open index: the copy notices.
    RequestKey home{url::Url::parse_or_throw("https://site.test/"), {}};
    // Refers into the index held by previous, which must outlive it. The offset tells where in the
    // archive file the entry's data starts.
    const snapshot::Location& where =
        previous.archive.layer().entries.at(previous.reusable.at(home).original_path);
    {
        // Opening for both reading and writing keeps the existing contents; writing alone would
        // empty the archive. The enclosing block closes the stream, so the changed byte is in the
        // file before read_body runs.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(where.offset));
        file.put('!');
    }
    fs::path destination = work.path() / "home.part";
    EXPECT_EQ(error_in_english([&] { previous.read_body(previous.reusable.at(home), destination); }),
              "HTTP archive resource changed");
    EXPECT_TRUE(fs::exists(destination));  // left for the caller to discard
    // A bare file name has no directory part. The archive is still damaged at this point, so this
    // message also shows that the destination is checked before the body.
    EXPECT_EQ(error_in_english([&] { previous.read_body(previous.reusable.at(home), "no-parent.part"); }),
              "Missing body directory");
}

}  // namespace
}  // namespace wick_core::web::persistence
