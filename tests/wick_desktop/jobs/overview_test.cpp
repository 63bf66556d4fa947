// The overview over a small catalog: the newest copy of each project plus the
// copies recent jobs name, the totals, the archive folder flag, and progress
// shown only while its job is among the recent ones and still running.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "wick_desktop/projects/archive_settings.hpp"
#include "wick_desktop/jobs/overview.hpp"

namespace {

using tarnwick_test::CatalogFixture;
using wick_desktop::Snapshot;
namespace recovery = wick_desktop::recovery;

// Fills a small catalog by hand, asks for the overview and compares the returned view with what
// was stored. The helpers write rows through the same fixture catalog that load() reads, so a test
// stores its data first and loads again to see a later change. Progress lives outside the catalog,
// in a guarded slot of the state, so job rows and the slot are changed separately. Expected
// failures call overview directly, because load() reports a failed result as a test failure.
struct Overview : ::testing::Test {
    CatalogFixture fixture;

    void project(const std::string& id, const std::string& name) {
        wick_desktop::Profile p;
        p.id = id;
        p.name = name;
        p.source.kind = "s3";
        fixture.catalog([&](auto& c) { c.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", id, p.compact()); });
    }
    // Stores the record only; no archive file is written at the path.
    void copy(const std::string& id, const std::string& profile, std::uint64_t created_at, std::uint64_t bytes) {
        Snapshot s;
        s.id = id;
        s.profile_id = profile;
        s.created_at = created_at;
        s.bytes = bytes;
        s.path = "/archives/" + id + ".tar";
        fixture.catalog([&](auto& c) { wick_desktop::insert_snapshot(c, s, false); });
    }
    // The id is replaced before saving so that a job can share its id with a copy, which is how
    // the overview links the two.
    recovery::Job job(const std::string& id, const std::string& profile, const std::string& status) {
        recovery::Job j = recovery::new_job("backup", profile, std::nullopt, std::nullopt);
        j.id = id;
        j.status = status;
        fixture.catalog([&](auto& c) { recovery::save(c, j); });
        return j;
    }
    std::shared_ptr<wick_desktop::Overview> load() {
        auto result = wick_desktop::overview(*fixture.state);
        EXPECT_TRUE(result.ok()) << result.error();
        // EXPECT_TRUE does not leave the function, so a failed result comes back as null and
        // callers must assert the view before reading it.
        return result.ok() ? *result : nullptr;
    }
    static std::vector<std::string> ids(const std::vector<Snapshot>& snapshots) {
        std::vector<std::string> out;
        for (const auto& s : snapshots) out.push_back(s.id);
        return out;
    }
};

TEST_F(Overview, EmptyCatalog) {
    auto view = load();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->profiles.empty());
    EXPECT_TRUE(view->schedules.empty());
    EXPECT_TRUE(view->policies.empty());
    EXPECT_TRUE(view->snapshots.empty());
    EXPECT_TRUE(view->jobs.empty());
    EXPECT_FALSE(view->progress);
    EXPECT_EQ(view->snapshot_count, 0u);
    EXPECT_EQ(view->total_bytes, 0u);
    EXPECT_EQ(view->archive_dir, (fixture.state->root / "archives").string());
    EXPECT_TRUE(view->archive_dir_is_default);
    EXPECT_EQ(view->version, "0.2.7");
}

TEST_F(Overview, NewestCopiesPlusThoseOfRecentJobs) {
    project("p1", "One");
    project("p2", "Two");
    project("p3", "Without copies");
    copy("a-old", "p1", 100, 1);
    copy("b-mid", "p1", 200, 2);
    copy("c-new", "p1", 300, 4);
    copy("d-two", "p2", 200, 8);
    copy("e-tie", "p2", 200, 16);  // same time: the greater id is newer
    job("b-mid", "p1", "completed");
    // No copy has this id, so the job is listed but adds nothing to the copies.
    job("gone-copy", "p1", "completed");
    job("c-new", "p1", "completed");
    fixture.catalog([](auto& c) {
        c.run("INSERT INTO backup_schedules(profile_id,every_days,run_at,next_date) VALUES('p2',3,'10:00:00','2026-12-17')");
        c.run("INSERT INTO backup_schedules(profile_id,every_days,run_at,next_date) VALUES('deleted',1,'10:00:00','2026-12-17')");
    });
    wick_desktop::backup_management::Policy policy{5, true};
    fixture.catalog([&](auto& c) { wick_desktop::backup_management::store(c, "p1", policy); });

    auto view = load();
    ASSERT_TRUE(view);
    ASSERT_EQ(view->profiles.size(), 3u);
    EXPECT_EQ(view->profiles[0].name, "One");
    EXPECT_TRUE(view->profiles[0].connection_locked) << "a project with copies reads as locked";
    EXPECT_FALSE(view->profiles[2].connection_locked);
    // c-new and e-tie are the newest of p1 and p2, and the job b-mid brings in its older copy. The
    // job c-new does not list its copy twice, and a-old and d-two stay out. The order is newest
    // first; at time 200 the greater id e-tie precedes b-mid.
    EXPECT_EQ(ids(view->snapshots), (std::vector<std::string>{"c-new", "e-tie", "b-mid"}));
    EXPECT_EQ(view->snapshot_count, 5u);
    // The totals cover unlisted copies too: 1 + 2 + 4 + 8 + 16 = 31. With powers of two, a copy
    // left out or counted twice changes the sum.
    EXPECT_EQ(view->total_bytes, 31u);
    EXPECT_EQ(view->jobs.size(), 3u);
    ASSERT_EQ(view->schedules.size(), 1u) << "a schedule of a deleted project is left out";
    EXPECT_EQ(view->schedules.at("p2").every_days, 3);
    EXPECT_EQ(view->policies.at("p1"), policy);
}

TEST_F(Overview, ProgressOnlyWhileItsJobRuns) {
    project("p1", "One");
    recovery::Job running = job("0d1f7a4e-2c3b-4d5e-8f90-a1b2c3d4e5f6", "p1", "running");
    wick_desktop::BackupProgress progress;
    progress.job_id = running.id;
    progress.phase = "Copying files";
    progress.done = 3;
    progress.total = 10;
    fixture.state->progress.with([&](auto& slot) { slot = progress; });
    auto view = load();
    ASSERT_TRUE(view && view->progress);
    EXPECT_EQ(*view->progress, progress);

    running.status = "completed";
    // Only the job row changes; the slot still holds the same progress, so the saved status alone
    // must hide it.
    fixture.catalog([&](auto& c) { recovery::save(c, running); });
    view = load();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->progress) << "left over from a finished job";

    progress.job_id = "not-a-recent-job";
    fixture.state->progress.with([&](auto& slot) { slot = progress; });
    view = load();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->progress);

    // A poisoned slot fails the whole overview instead of passing for "no progress". This step
    // comes last because nothing here clears the poison.
    fixture.state->progress.poison();
    auto failed = wick_desktop::overview(*fixture.state);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "poisoned lock: another task failed inside");
}

TEST_F(Overview, ArchiveFolderFlagAndUnreadableRows) {
    tarnwick_test::TempDir chosen("tarnwick-overview-archives-");
    fixture.catalog([&](auto& c) {
        wick_desktop::archive_settings::set_directory(c, fixture.state->root, chosen.path(), {});
    });
    auto view = load();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->archive_dir_is_default);
    // The view gives the resolved path, and a temporary folder may be reached through a symbolic
    // link, so the expected path is resolved as well.
    EXPECT_EQ(view->archive_dir, std::filesystem::canonical(chosen.path()).string());
    fixture.catalog([&](auto& c) {
        // Passing no folder drops the choice and brings the default back.
        wick_desktop::archive_settings::set_directory(c, fixture.state->root, std::nullopt, {});
    });
    view = load();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->archive_dir_is_default);

    project("p1", "One");
    // Written as raw JSON because a Snapshot cannot hold a number as its id. One such row fails
    // the whole overview; it is not skipped.
    fixture.catalog([](auto& c) { c.run("INSERT INTO snapshots(id,created_at,json) VALUES('bad',1,'{\"id\":1,\"profile_id\":\"p1\"}')"); });
    auto failed = wick_desktop::overview(*fixture.state);
    EXPECT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("invalid type"), std::string::npos) << failed.error();
}

}  // namespace
