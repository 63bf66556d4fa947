// The crawl checkpoint of a web project: where its store lives, which copy a
// crawl compares against, and clearing the store without following links.
#include "wick_desktop/jobs/crawl_checkpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/catalog_fixture.hpp"
#include "support/messages.hpp"
#include "wick_core/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_test::CatalogFixture;
using tarnwick_test::error_in_english;
using wick_desktop::clear_http_checkpoint;
using wick_desktop::http_checkpoint_path;
using wick_desktop::Snapshot;

const std::string CHECKPOINT_PROJECT = "7f0c1b7e-8a43-4a52-9d0e-3a2c5f6b1d20";

TEST(CrawlCheckpointPath, OneFolderPerProjectNamedByTheIdsDigest) {
    const fs::path root = "/data/root";
    const std::string first = http_checkpoint_path(root, CHECKPOINT_PROJECT);
    const std::string second = http_checkpoint_path(root, "8f0c1b7e-8a43-4a52-9d0e-3a2c5f6b1d20");
    // The path is the root, a fixed folder and the SHA-256 of the id in hex, so the length and
    // characters of the last part do not depend on the id.
    EXPECT_EQ(first, "/data/root/http-progress/" + wick_core::sha256_hex(CHECKPOINT_PROJECT));
    EXPECT_NE(first, second);
    const std::string name = fs::path(first).filename();
    EXPECT_TRUE(wick_core::is_sha256_hex(name));
    // The id itself must not appear in the path, neither as a folder name nor as part of one.
    EXPECT_EQ(first.find(CHECKPOINT_PROJECT), std::string::npos);
    // Working out the path creates nothing on disk.
    EXPECT_FALSE(fs::exists(root));
}

// The data root is not created up front. Each test makes the folders it needs, so a missing root
// or parent is a state that can be tested too.
struct ClearCheckpoint : ::testing::Test {
    tarnwick_test::TempDir dir;
    fs::path root() const { return dir.path() / "data"; }
    fs::path checkpoint() const { return http_checkpoint_path(root(), CHECKPOINT_PROJECT); }
    // The parent folders come first, because an output stream does not create them and would fail
    // without an exception.
    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
};

TEST_F(ClearCheckpoint, RemovesTheStoreAndNothingElse) {
    touch(checkpoint() / "pages" / "a.json");
    touch(checkpoint() / "state.json");
    // The id need not be a UUID: it is only hashed, and a different id gives a neighbouring folder
    // that must survive the clearing.
    const fs::path other = http_checkpoint_path(root(), "another");
    touch(fs::path(other) / "state.json");
    clear_http_checkpoint(checkpoint());
    EXPECT_FALSE(fs::exists(checkpoint()));
    EXPECT_TRUE(fs::exists(fs::path(other) / "state.json"));
    // Clearing again, and clearing a project that never crawled, succeed.
    clear_http_checkpoint(checkpoint());
    // The root exists here but has no http-progress folder, and clearing must not create one on
    // its way.
    fs::create_directories(dir.path() / "fresh");
    clear_http_checkpoint(http_checkpoint_path(dir.path() / "fresh", CHECKPOINT_PROJECT));
    EXPECT_FALSE(fs::exists(dir.path() / "fresh" / "http-progress"));
}

TEST_F(ClearCheckpoint, NeverFollowsALink) {
    // A link in place of http-progress: refused, its target untouched.
    const fs::path elsewhere = dir.path() / "elsewhere";
    // The file lies under the same digest name as the real checkpoint. If the link were followed,
    // the path would resolve to it and it would be deleted, so its survival is real evidence.
    touch(elsewhere / fs::path(checkpoint()).filename() / "state.json");
    fs::create_directories(root());
    fs::create_directory_symlink(elsewhere, root() / "http-progress");
    EXPECT_EQ(error_in_english([&] { clear_http_checkpoint(checkpoint()); }),
              "Choose a working folder that is not a symbolic link");
    EXPECT_TRUE(fs::exists(elsewhere / fs::path(checkpoint()).filename() / "state.json"));

    // A link at the checkpoint itself is removed, not what it points to.
    fs::remove(root() / "http-progress");
    fs::create_directories(root() / "http-progress");
    // Now the parent is a real folder and only the last part is a link, which is the case that is
    // accepted.
    fs::create_directory_symlink(elsewhere, checkpoint());
    clear_http_checkpoint(checkpoint());
    // Asks about the link itself. A plain exists() follows links and would also report a dangling
    // one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(checkpoint())));
    EXPECT_TRUE(fs::exists(elsewhere / fs::path(checkpoint()).filename() / "state.json"));

    // A plain file there is removed as one entry.
    touch(checkpoint());
    clear_http_checkpoint(checkpoint());
    EXPECT_FALSE(fs::exists(checkpoint()));
}

// Works on catalog rows alone; the archive paths are made up and no such files are written.
struct LatestWebCopy : ::testing::Test {
    CatalogFixture fixture;
    // The web summary is what makes a row a web copy, so leaving it out gives a snapshot that the
    // search must pass over.
    void add(const std::string& id, const std::string& profile, std::uint64_t created_at, bool web) {
        Snapshot s;
        s.id = id;
        s.profile_id = profile;
        s.created_at = created_at;
        s.path = "/archives/" + id + ".tar";
        if (web) s.web = wick_core::web::WebSummary{3, 0, false, "index.html"};
        fixture.catalog([&](auto& db) { wick_desktop::insert_snapshot(db, s, false); });
    }
    // The outer result carries a failure, the inner optional the absence of a web copy; only the
    // id is kept for comparison.
    std::optional<std::string> latest(const std::string& profile) {
        auto found = wick_desktop::latest_http_snapshot(*fixture.state, profile);
        EXPECT_TRUE(found.ok()) << found.error();
        return *found ? std::optional<std::string>((*found)->id) : std::nullopt;
    }
};

TEST_F(LatestWebCopy, NewestWebCopyOfTheProjectWithTiesGoingToTheLastInserted) {
    EXPECT_EQ(latest("p"), std::nullopt);
    add("z-old", "p", 10, true);
    // Both rows are newer than "z-old", created at 10, but one has no web summary and the other
    // belongs to "q", so the older row still wins.
    add("newer-without-web", "p", 30, false);
    add("other-project", "q", 40, true);
    EXPECT_EQ(latest("p"), "z-old");
    // Same creation time: the row inserted last wins, whatever the ids say.
    add("b-tie", "p", 20, true);
    // Both ties, at 20, beat "z-old" at 10. The last one inserted has the smaller id, so a choice
    // by highest id would give "b-tie" and fail.
    add("a-tie", "p", 20, true);
    EXPECT_EQ(latest("p"), "a-tie");
}

TEST_F(LatestWebCopy, UnreadableRowAndPoisonedCatalogGiveTheirText) {
    fixture.catalog([](auto& db) {
        // Written as raw SQL to get past insert_snapshot. The web part is present but empty, so
        // the row is picked as a web copy and then fails to decode, instead of being skipped.
        db.run("INSERT INTO snapshots(id,created_at,json) VALUES('bad',1,?1)",
               std::string(R"({"profile_id":"p","web":{}})"));
    });
    auto bad = wick_desktop::latest_http_snapshot(*fixture.state, "p");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("missing field"), std::string::npos) << bad.error();
    // Comes last, because the catalog cannot be used normally afterwards. The failure must arrive
    // as the error of the result, not as an exception.
    fixture.state->catalog.poison();
    auto poisoned = wick_desktop::latest_http_snapshot(*fixture.state, "p");
    EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

}  // namespace
