// Retention over real archives: keep-latest with pins, incremental chains
// whose bases are never pruned while a kept or unregistered copy needs them,
// a prune that fails half-way (catalog and archive folder still agree), the
// choice of an incremental base and pinning.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/copies.hpp"
#include "support/messages.hpp"
#include "support/snapshot_archive.hpp"
#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/jobs/recovery.hpp"

namespace {

namespace fs = std::filesystem;
namespace management = wick_desktop::backup_management;
using tarnwick_test::CopySpec;
using tarnwick_test::error_in_english;
using wick_desktop::Snapshot;

// Builds small chains of full and incremental copies in a temporary catalog, prunes or pins them,
// and compares the outcome with what catalog and archive folder then hold. The table-driven tests
// make a new `Scene` for each case and the others use the one inherited by the `Retention`
// fixture. Copies are referred to by their index, oldest first, and the tombstones tell which were
// deleted and in which order. Pruning and pinning both depend on the recovery flags of the shared
// state, and pinning also on its operation lock.
const std::string RETENTION_PROJECT = tarnwick_test::snapshot_archive::profile;

struct Scene {
    tarnwick_test::CatalogFixture fixture;
    // Refers into `fixture`, so it must stay declared after it: members are initialised in
    // declaration order.
    wick_desktop::AppState& state = *fixture.state;
    Scene() {
        tarnwick_test::insert_project(state, tarnwick_test::sftp_project(RETENTION_PROJECT));
        // Both flags stand for a finished start-up recovery. Without `recovery_planned` a pin is
        // refused, and without `recovery_complete` a prune returns without deleting, so the tests
        // would check nothing.
        state.recovery_planned = true;
        state.recovery_complete = true;
    }
    // Indexes (oldest first) of `copies` named by `ids`.
    static std::vector<std::size_t> indexes(const std::vector<Snapshot>& copies, const std::vector<std::string>& ids) {
        // The result follows the order of `ids`, not of `copies`, which lets a test check the
        // order of deletion. An id that matches no copy is dropped.
        std::vector<std::size_t> out;
        for (const std::string& id : ids)
            for (std::size_t i = 0; i < copies.size(); ++i)
                if (copies[i].id == id) out.push_back(i);
        return out;
    }
};

struct Retention : ::testing::Test, Scene {};

// Used as the first field of a `CopySpec`: no base, hence a full copy. A number there is the index
// of the base within the same list, so `{{RETENTION_FULL}, {0}}` is a full copy and a layer on top
// of it.
constexpr std::optional<std::size_t> RETENTION_FULL = std::nullopt;

TEST_F(Retention, KeepsTheNewestPinsAndEveryNeededBase) {
    struct Case {
        const char* name;
        std::vector<CopySpec> copies;  // oldest first; the newest is the new copy
        std::uint32_t keep;
        std::vector<std::size_t> deleted;  // in the order they go
        std::optional<std::size_t> unregistered_base = std::nullopt;  // an interrupted job's base
    };
    // In the third case copy 4 rests on 3, 3 on 2 and 2 on 1, so keeping one copy keeps four and
    // only 0 goes. In the sixth nothing kept needs the chain 0, 1, 2, and it goes as 2, 1, 0: a
    // layer always before its base, so that stopping in between leaves no layer without one.
    const Case cases[] = {
        {"within the limit", {{RETENTION_FULL}, {RETENTION_FULL}}, 2, {}},
        {"five full copies, two kept", {{RETENTION_FULL}, {RETENTION_FULL}, {RETENTION_FULL}, {RETENTION_FULL}, {RETENTION_FULL}}, 2, {2, 1, 0}},
        {"the new copy's chain is kept, an older full copy goes", {{RETENTION_FULL}, {RETENTION_FULL}, {1}, {2}, {3}}, 1, {0}},
        {"a pinned layer keeps its base", {{RETENTION_FULL}, {0, true}, {RETENTION_FULL}, {RETENTION_FULL}}, 1, {2}},
        {"a pinned full copy", {{RETENTION_FULL, true}, {RETENTION_FULL}, {RETENTION_FULL}}, 1, {1}},
        {"an unkept chain goes newest first", {{RETENTION_FULL}, {0}, {1}, {RETENTION_FULL}}, 1, {2, 1, 0}},
        {"a partial web capture deletes nothing", {{RETENTION_FULL}, {RETENTION_FULL}, {RETENTION_FULL, false, true}}, 1, {}},
        {"an unregistered archive keeps its base", {{RETENTION_FULL}, {RETENTION_FULL}, {RETENTION_FULL}}, 1, {1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new catalog and folder for each case, since tombstones and copies of an earlier case
        // would otherwise be counted in the next.
        Scene scenario;
        auto copies = tarnwick_test::add_copies(scenario.state, RETENTION_PROJECT, c.copies);
        if (c.unregistered_base) {
            auto job = wick_desktop::recovery::new_job("backup", RETENTION_PROJECT, std::nullopt, scenario.state.root / "archives");
            // Set before the job is saved, because the stored job is what ties the unregistered
            // archive to its base. The file below carries the job's id as its name. Copy 0 then
            // survives although only copy 2 is within the limit, and just 1 is deleted.
            job.incremental_base = copies[*c.unregistered_base].id;
            scenario.fixture.catalog([&](auto& db) { wick_desktop::recovery::save(db, job); });
            tarnwick_test::write_file(scenario.state.root / "archives" / (job.id + ".tar"), "published, never registered");
        }
        management::prune(scenario.state, RETENTION_PROJECT, copies.back().id, c.keep);
        EXPECT_EQ(indexes(copies, tarnwick_test::tombstones(scenario.state)), c.deleted);
        // Counts the remaining rows as well, so a copy that lost its row without leaving a
        // tombstone is noticed.
        EXPECT_EQ(tarnwick_test::rows_of(scenario.state, RETENTION_PROJECT).size(), copies.size() - c.deleted.size());
        EXPECT_EQ(tarnwick_test::disagreements(scenario.state), "");
    }
}

TEST_F(Retention, AFailedDeletionStopsThePruneWithCatalogAndFolderAgreeing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& archive)> spoil;
        std::string error;
    };
    // `{}` stands for the archive's path. The first text ends in a colon because a further reason
    // follows it, which is why only the start of the error is compared.
    const Case cases[] = {
        {"damaged archive", [](const fs::path& p) { tarnwick_test::write_file(p, std::string(2048, 'x')); },
         "Could not verify which project owns archive {}: "},
        {"link in place of the archive",
         [](const fs::path& p) {
             // The archive stays intact under its new name and can be read through the link, so
             // the refusal is due to the link and not to the contents.
             fs::rename(p, p.string() + ".moved");
             fs::create_symlink(p.string() + ".moved", p);
         },
         "Пелко expects a regular archive file at {}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scenario;
        auto copies = tarnwick_test::add_copies(scenario.state, RETENTION_PROJECT, {{RETENTION_FULL}, {RETENTION_FULL}, {RETENTION_FULL}, {RETENTION_FULL}, {RETENTION_FULL}});
        // With one copy kept, the candidates are 3, 2, 1 and 0 in that order. Spoiling 1 puts the
        // failure in the middle, with deletions before it and a candidate left after it.
        c.spoil(copies[1].path);
        std::string error = error_in_english([&] { management::prune(scenario.state, RETENTION_PROJECT, copies[4].id, 1); });
        std::string expected = c.error;
        // Each expected text needs its `{}`: `replace` throws when `find` has found nothing.
        expected.replace(expected.find("{}"), 2, copies[1].path);
        EXPECT_TRUE(error.starts_with(expected)) << error;
        // The two newer candidates went before the failure; the failing one
        // and the older one are untouched.
        EXPECT_EQ(indexes(copies, tarnwick_test::tombstones(scenario.state)), (std::vector<std::size_t>{3, 2}));
        EXPECT_EQ(tarnwick_test::rows_of(scenario.state, RETENTION_PROJECT),
                  (std::vector<std::string>{copies[0].id, copies[1].id, copies[4].id}));
        EXPECT_TRUE(fs::exists(copies[0].path));
        EXPECT_EQ(tarnwick_test::disagreements(scenario.state), "");
    }
}

TEST_F(Retention, RefusalsBeforeAnythingIsDeleted) {
    auto copies = tarnwick_test::add_copies(state, RETENTION_PROJECT, {{RETENTION_FULL}, {RETENTION_FULL}});
    // A kept layer whose base is gone from the catalog.
    Snapshot orphan = tarnwick_test::add_copy(state, RETENTION_PROJECT, state.root / "archives", 2000, std::string("00000000-0000-4000-8000-000000000000"));
    // The two full copies are beyond the limit of one, yet neither may go: the chain of the kept
    // copy has to be resolved before the first deletion.
    EXPECT_EQ(error_in_english([&] { management::prune(state, RETENTION_PROJECT, orphan.id, 1); }),
              "The base of an incremental backup is missing.");
    EXPECT_EQ(error_in_english([&] { management::prune(state, RETENTION_PROJECT, "9d2b8f43-7a61-4c0e-9e1f-3b5a7c9d0e12", 1); }),
              "Archive not found in the backups");
    EXPECT_TRUE(tarnwick_test::tombstones(state).empty());
    // Before start-up recovery has completed nothing is pruned.
    state.recovery_complete = false;
    // Returns quietly instead of throwing, unlike the two refusals above.
    management::prune(state, RETENTION_PROJECT, copies[1].id, 1);
    EXPECT_TRUE(tarnwick_test::tombstones(state).empty());
}

TEST_F(Retention, TheIncrementalBaseIsTheNewestCopyInThisArchiveFolder) {
    fs::path archives = state.root / "archives";
    // The job is saved first because `predecessor` also writes its choice into the job's row,
    // which `recorded_base` reads back. Each call makes a job of its own, so an earlier choice
    // cannot show up in a later check.
    auto job = [&] {
        auto j = wick_desktop::recovery::new_job("backup", RETENTION_PROJECT, std::nullopt, archives);
        fixture.catalog([&](auto& db) { wick_desktop::recovery::save(db, j); });
        return j;
    };
    auto recorded_base = [&](const std::string& id) {
        return fixture.catalog([&](wick_desktop::sqlite::Connection& db) {
            // `json_extract` gives NULL both for a missing key and for a JSON null, so either one
            // reads as no base.
            auto s = db.prepare("SELECT json_extract(json,'$.incremental_base') FROM jobs WHERE id=?1");
            s.bind(1, id);
            s.step();
            return s.optional_text(0);
        });
    };
    EXPECT_EQ(management::predecessor(state, RETENTION_PROJECT, archives, job().id), std::nullopt);

    auto copies = tarnwick_test::add_copies(state, RETENTION_PROJECT, {{RETENTION_FULL}, {RETENTION_FULL}});
    auto first = job();
    EXPECT_EQ(management::predecessor(state, RETENTION_PROJECT, archives, first.id), copies[1].id);
    EXPECT_EQ(recorded_base(first.id), copies[1].id);

    // The archive folder setting changed: the newest copy lies elsewhere, so
    // the run writes a full copy although an older copy would qualify.
    tarnwick_test::TempDir elsewhere;
    fs::path other = fs::canonical(elsewhere.path());
    tarnwick_test::add_copy(state, RETENTION_PROJECT, other, 3000);
    auto second = job();
    // There is no fallback to `copies[1]`, which still lies in `archives`: only the newest copy is
    // considered.
    EXPECT_EQ(management::predecessor(state, RETENTION_PROJECT, archives, second.id), std::nullopt);
    EXPECT_EQ(recorded_base(second.id), std::nullopt);

    // The newest copy's file is gone.
    Snapshot gone = tarnwick_test::add_copy(state, RETENTION_PROJECT, archives, 4000);
    // Only the file goes, the catalog row stays. The base must therefore be looked up on disk too,
    // and again no older copy takes its place.
    fs::remove(gone.path);
    EXPECT_EQ(management::predecessor(state, RETENTION_PROJECT, archives, job().id), std::nullopt);
}

TEST_F(Retention, Pinning) {
    auto copies = tarnwick_test::add_copies(state, RETENTION_PROJECT, {{RETENTION_FULL}});
    auto pinned = [&] {
        return fixture.catalog([&](auto& db) { return wick_desktop::read_snapshot_page(db, RETENTION_PROJECT, std::nullopt); })
            .snapshots.at(0)
            .pinned;
    };
    // `set_pinned` returns its error instead of throwing it, so the language is set around the
    // call here rather than through `error_in_english`.
    auto english = [](auto call) {
        return wick_core::i18n::with_language(wick_core::i18n::Language::English, call);
    };
    EXPECT_TRUE(english([&] { return management::set_pinned(state, copies[0].id, true); }).ok());
    // Pinning a pinned copy succeeds and changes nothing.
    EXPECT_TRUE(english([&] { return management::set_pinned(state, copies[0].id, true); }).ok());
    EXPECT_TRUE(pinned());
    EXPECT_TRUE(english([&] { return management::set_pinned(state, copies[0].id, false); }).ok());
    EXPECT_FALSE(pinned());
    EXPECT_EQ(english([&] { return management::set_pinned(state, "no-such-copy", true); }).error(),
              "Archive not found in the backups");
    {
        // The block limits `held` to this one call, so the next refusal comes from the recovery
        // flag and not from the lock.
        auto held = state.operation_lock.try_acquire();
        EXPECT_EQ(english([&] { return management::set_pinned(state, copies[0].id, true); }).error(),
                  "Wait for the current operation to finish");
    }
    state.recovery_planned = false;
    EXPECT_EQ(english([&] { return management::set_pinned(state, copies[0].id, true); }).error(),
              "Wait for Пелко to finish checking incomplete jobs");
    // Neither refused call has set the pin.
    EXPECT_FALSE(pinned());
}

}  // namespace
