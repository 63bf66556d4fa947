// Job records and start-up recovery: the record's JSON, the life cycle, the
// clean-ups of working folders and staging entries, the catalog changes, and
// a whole recovery run over a data root left behind by a crash.
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/messages.hpp"
#include "support/snapshot_archive.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/jobs/recovery.hpp"

namespace {

namespace fs = std::filesystem;
namespace recovery = wick_desktop::recovery;
namespace archive = tarnwick_test::snapshot_archive;
using recovery::Job;
using recovery::RecoveryUpdate;
using tarnwick_test::CatalogFixture;
using tarnwick_test::error_in_english;
using tarnwick_test::error_of;

// Checks job records and the repair that start-up makes after a crash. The first tests take the
// parts alone: the JSON of a record, its status changes, the folder clean-ups and the catalog
// updates. The start-up tests first lay out rows and files, then call prepare_startup_recovery for
// a plan and run it. The run hands catalog changes to a callback, which applies them through
// state.catalog and returns whether they took effect. Runs whose warning or error texts are
// compared are wrapped in English.
TEST(JobRecord, JsonForm) {
    Job job;
    job.id = "11111111-2222-4333-8444-555555555555";
    job.kind = "backup";
    job.profile_id = "p";
    job.status = "running";
    job.started_at = 9;
    job.archive_dir = fs::path("/arch");
    // The text is compared whole, so the order of the keys counts as well. Unset restore_parent,
    // finished_at and error are written as null, while an unset incremental_base has no key at
    // all.
    EXPECT_EQ(job.compact(),
              R"({"id":"11111111-2222-4333-8444-555555555555","kind":"backup","profile_id":"p","restore_parent":null,)"
              R"("status":"running","started_at":9,"finished_at":null,"error":null,"archive_dir":"/arch"})");
    job.incremental_base = "b";
    EXPECT_EQ(Job::parse(job.compact()), job);
    // Unknown keys skipped, missing optionals absent.
    Job read = Job::parse(R"({"extra":1,"started_at":3,"status":"failed","kind":"Backup","id":"x"})");
    // The kind is kept as it was read: the capital letter is neither lowered nor refused.
    EXPECT_EQ(read.kind, "Backup");
    EXPECT_FALSE(read.incremental_base);
    EXPECT_FALSE(read.finished_at);
    EXPECT_EQ(error_of([] { Job::parse(R"({"id":"x","kind":"backup","status":"running"})"); }),
              "missing field `started_at`");
    // A repeated key is an error; neither the first nor the last value wins silently.
    EXPECT_EQ(error_of([] { Job::parse(R"({"id":"x","id":"y","kind":"b","status":"r","started_at":1})"); }),
              "duplicate field `id`");
    // The byte 0xff never occurs in UTF-8, yet a Linux path may contain it. JSON text could not
    // carry such a path unchanged, so writing the record fails.
    job.archive_dir = fs::path("/arch/\xff");
    EXPECT_EQ(error_of([&] { job.compact(); }), "path contains invalid UTF-8 characters");
}

TEST(JobLifeCycle, StartFinishStopComplete) {
    CatalogFixture fixture;
    auto root = fixture.state->root;
    Job job = fixture.catalog([&](auto& db) { return recovery::begin_backup(db, root, "p", std::nullopt); });
    EXPECT_TRUE(wick_core::uuid::is_canonical(job.id));
    // The working folder is open to its owner alone. The mask drops special bits such as setgid,
    // which a parent folder can pass on, and exactly 0700 must remain.
    EXPECT_EQ(fs::status(root / "work" / job.id).permissions() & fs::perms::all, fs::perms::owner_all);
    // The optional text decides the outcome: with a text the job is failed and keeps it, without
    // one it is completed and has no error. The calls below pass the record from begin_backup
    // again, not the one returned here.
    Job failed = fixture.catalog([&](auto& db) { return recovery::finish(db, job, std::string("boom")); });
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, "boom");
    EXPECT_TRUE(failed.finished_at);
    Job done = fixture.catalog([&](auto& db) { return recovery::finish(db, job, std::nullopt); });
    EXPECT_EQ(done.status, "completed");
    EXPECT_FALSE(done.error);
    EXPECT_TRUE(done.finished_at);
    EXPECT_EQ(fixture.catalog([&](auto& db) { return recovery::stop(db, job); }).status, "stopped");

    // complete: snapshot and job in one transaction; a failure changes neither.
    wick_desktop::Snapshot s;
    s.id = job.id;
    s.profile_id = "p";
    s.path = "/a.tar";
    fixture.catalog([](auto& db) {
        // The trigger refuses every update of a job row, so the job half of complete cannot
        // succeed. The copy must then be absent too, or the list would show a copy whose job never
        // completed.
        db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT,'refused'); END;");
    });
    EXPECT_EQ(error_of([&] { fixture.catalog([&](auto& db) { recovery::complete(db, job, s); }); }), "refused");
    EXPECT_FALSE(fixture.catalog([&](auto& db) { return recovery::archive_record_exists(db, job.id, false); }));
    fixture.catalog([](auto& db) { db.execute("DROP TRIGGER refuse"); });
    // The same call works once the trigger is gone, so the refused attempt left nothing behind
    // that blocks a retry.
    fixture.catalog([&](auto& db) { recovery::complete(db, job, s); });
    EXPECT_TRUE(fixture.catalog([&](auto& db) { return recovery::archive_record_exists(db, job.id, false); }));
}

TEST(JobFolders, WorkRefusesIdsThatAreNotCanonicalUuids) {
    CatalogFixture fixture;
    auto root = fixture.state->root;
    // Joined to the work folder unchecked, "../victim" would lead to this folder, and a clean-up
    // would delete it.
    fs::create_directory(root / "victim");
    // In order: a path that climbs out, an empty id that would name the work folder itself, a last
    // group of 11 digits instead of 12, no hyphens, a capital letter, and braces. Only the
    // lower-case form with hyphens is accepted, so one job cannot have two folder names.
    for (std::string id : {"../victim", "", "11111111-2222-4333-8444-55555555555", "11111111222243338444555555555555",
                           "11111111-2222-4333-8444-55555555555A", "{11111111-2222-4333-8444-555555555555}"}) {
        EXPECT_EQ(error_of([&] { recovery::work(root, id); }), "Invalid UUID: " + id);
        // error_of gives "no error" when nothing is thrown, so this asks only that the clean-up
        // refuses, whatever the text.
        EXPECT_NE(error_of([&] { recovery::cleanup_work(root, id); }), "no error");
    }
    EXPECT_TRUE(fs::exists(root / "victim"));
    // A well-formed id without a folder is no error: the clean-up returns false because there was
    // nothing to remove.
    EXPECT_FALSE(recovery::cleanup_work(root, wick_core::uuid::new_v4()));
}

TEST(JobFolders, SymlinkedWorkAndStagingAreRefused) {
    CatalogFixture fixture;
    auto root = fixture.state->root;
    fs::path elsewhere = fixture.dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, fixture.dir.path() / "link");
    // The set of ids is empty, so there is nothing to delete, and the link is refused all the
    // same: the folder is checked whatever was asked for.
    EXPECT_EQ(error_in_english([&] { recovery::cleanup_staging(fixture.dir.path() / "link", ".tarnwick-backup-", {}); }),
              "A symbolic link replaced the temporary files folder");
    // The real work folder has to go first, since a link cannot be created over an existing entry.
    fs::remove_all(root / "work");
    fs::create_directory_symlink(elsewhere, root / "work");
    EXPECT_EQ(error_in_english([&] { recovery::cleanup_work(root, wick_core::uuid::new_v4()); }),
              "A symbolic link replaced the working folder");
}

TEST(JobFolders, StagingRemovesOnlyTheAskedJobsEntries) {
    tarnwick_test::TempDir dir;
    // Resolved first, so that a symbolic link in the temporary path plays no part here; links have
    // their own test.
    fs::path folder = fs::canonical(dir.path());
    std::string asked = wick_core::uuid::new_v4();
    std::string other = wick_core::uuid::new_v4();
    std::string prefix(recovery::BACKUP_STAGING_PREFIX);
    tarnwick_test::write_file(folder / (prefix + asked + "-abc123.tmp"), "x");
    // Prefix and id with nothing after them: this does not have the form of a staging entry and
    // stays.
    tarnwick_test::write_file(folder / (prefix + asked), "x");
    tarnwick_test::write_file(folder / (prefix + other + "-abc123.tmp"), "x");
    fs::create_directory(folder / (prefix + asked + "-dir"));
    tarnwick_test::write_file(folder / (prefix + asked + "-dir") / "inside", "x");
    // The two removed are the .tmp file and the folder, which goes together with the file inside
    // it. A folder counts as one entry, not one for each file.
    EXPECT_EQ(recovery::cleanup_staging(folder, prefix, {asked}), 2u);
    EXPECT_TRUE(fs::exists(folder / (prefix + asked)));
    EXPECT_TRUE(fs::exists(folder / (prefix + other + "-abc123.tmp")));
    // A folder that does not exist gives 0 and no error.
    EXPECT_EQ(recovery::cleanup_staging(folder / "missing", prefix, {asked}), 0u);
}

TEST(JobCatalog, RecentUpdatesAndTombstones) {
    CatalogFixture fixture;
    fixture.catalog([](auto& db) { db.run("INSERT INTO profiles(id,json) VALUES('live','{}')"); });
    std::vector<Job> jobs;
    // Saves 60 jobs, oldest first, with three special ones near the end: 59 belongs to a project
    // that has no row, 58 has no project, and 57 was acknowledged.
    for (int i = 0; i < 60; ++i) {
        Job job = recovery::new_job("verify", std::string(i == 59 ? "gone" : "live"), std::nullopt, std::nullopt);
        if (i == 58) job.profile_id.reset();
        if (i == 57) job.status = "acknowledged";
        fixture.catalog([&](auto& db) { recovery::save(db, job); });
        jobs.push_back(job);
    }
    // An update keeps the row's place.
    fixture.catalog([&](auto& db) { recovery::finish(db, jobs[0], std::nullopt); });
    auto recent = fixture.catalog([](auto& db) { return recovery::recent(db); });
    // Without 59 and 57, 58 jobs could be listed, and the list stops at 50. It holds 58 and then
    // 56 down to 8, which is 1 + 49, so the last entry is job 8.
    ASSERT_EQ(recent.size(), 50u);
    EXPECT_EQ(recent[0].id, jobs[58].id);  // no project: listed; deleted project and acknowledged: not
    EXPECT_EQ(recent[1].id, jobs[56].id);
    EXPECT_EQ(recent.back().id, jobs[8].id);

    wick_desktop::Snapshot s;
    s.id = wick_core::uuid::new_v4();
    s.profile_id = "deleted-project";
    s.path = "/a.tar";
    fixture.catalog([&](auto& db) {
        db.run("INSERT INTO deleted_profiles(id) VALUES('deleted-project')");
        // False means that the update was not applied: the project is tombstoned, and recovery
        // must not bring back its copies. The outer parentheses are needed because the macro would
        // otherwise split its argument at the comma inside the braces.
        EXPECT_FALSE((RecoveryUpdate{RecoveryUpdate::Register{std::nullopt, s}}.apply(db)));
        s.profile_id = "live";
        s.id = jobs[3].id;  // known only as a job
        EXPECT_FALSE((RecoveryUpdate{RecoveryUpdate::Check{s.id}}.apply(db)));
        // An id that a job already has is refused when no job comes with it. The next call passes
        // the job and succeeds.
        EXPECT_FALSE((RecoveryUpdate{RecoveryUpdate::Register{std::nullopt, s}}.apply(db)));
        EXPECT_TRUE((RecoveryUpdate{RecoveryUpdate::Register{jobs[3], s}}.apply(db)));
        EXPECT_TRUE(recovery::archive_record_exists(db, s.id, false));
        // Registering the same copy a second time changes nothing and returns false, so a repeated
        // update does no harm.
        EXPECT_FALSE((RecoveryUpdate{RecoveryUpdate::Register{jobs[3], s}}.apply(db)));
        // A row without an id makes reading the jobs fail. The preparation reports that as a
        // failed result, and recovery_planned stays false, so a failed attempt does not pass for a
        // finished one.
        db.run("INSERT INTO jobs(id,json) VALUES('broken','{}')");
    });
    EXPECT_EQ(error_of([&] { fixture.catalog([](auto& db) { return recovery::recent(db); }); }), "missing field `id`");
    EXPECT_FALSE(wick_desktop::prepare_startup_recovery(*fixture.state).ok());
    EXPECT_FALSE(fixture.state->recovery_planned.load());
}

// A data root as a crash leaves it: a published archive of a running job, a
// running job without archive and with leftovers, an archive unknown to the
// catalog, a tombstoned archive and a mismatching one.
TEST(StartupRecovery, RunRepairsWhatACrashLeft) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    fs::path archives = state.root / "archives";
    const std::string project = archive::profile;
    fixture.catalog([&](auto& db) { db.run("INSERT INTO profiles(id,json) VALUES(?1,'{}')", project); });

    // As if the crash came after the archive was published and before complete ran: the job has
    // its row and working folder, and the archive carries its id, but the catalog has no copy.
    Job published = fixture.catalog([&](auto& db) { return recovery::begin_backup(db, state.root, project, std::nullopt); });
    archive::write_archive(archives, {{"a.txt", "alpha"}}, archive::manifest(published.id, project, "sftp", {{"a.txt", "alpha"}}));
    // Cut short earlier: there is a partial staging file and a partial dump but no archive, so
    // this job can only end as interrupted.
    Job cut = fixture.catalog([&](auto& db) { return recovery::begin_backup(db, state.root, project, std::nullopt); });
    std::string leftover = std::string(recovery::BACKUP_STAGING_PREFIX) + cut.id + "-q1w2e3.tmp";
    tarnwick_test::write_file(archives / leftover, "partial");
    tarnwick_test::write_file(state.root / "work" / cut.id / "dump.sql", "partial");
    // A verify job has no archive or project to go by, yet it must not stay running after a
    // restart.
    Job verify = fixture.catalog([&](auto& db) {
        Job job = recovery::new_job("verify", std::nullopt, std::nullopt, std::nullopt);
        recovery::start_job(db, state.root, job);
        return job;
    });
    // An archive in the folder that has neither a job nor a copy in the catalog. Its manifest
    // alone is enough to register it.
    std::string loose = wick_core::uuid::new_v4();
    archive::write_archive(archives, {{"b.txt", "beta"}}, archive::manifest(loose, project, "sftp", {{"b.txt", "beta"}}));
    std::string tombstoned = wick_core::uuid::new_v4();
    archive::write_archive(archives, {{"d.txt", "delta"}}, archive::manifest(tombstoned, project, "sftp", {{"d.txt", "delta"}}));
    // The archive file is still there, but the tombstone says that its copy was deleted, so
    // recovery must not list it again.
    fixture.catalog([&](auto& db) { db.run("INSERT INTO deleted_snapshots(id) VALUES(?1)", tombstoned); });
    // The job names the project "another" while the manifest names the real one. Recovery does not
    // choose between them: it warns, and the job ends as interrupted.
    Job foreign = fixture.catalog([&](auto& db) { return recovery::begin_backup(db, state.root, "another", std::nullopt); });
    archive::write_archive(archives, {{"c.txt", "gamma"}}, archive::manifest(foreign.id, project, "sftp", {{"c.txt", "gamma"}}));
    // Neither this file nor the folder below, which has a proper archive name, may be registered
    // or warned about; the exact count of warnings checks that.
    tarnwick_test::write_file(archives / "not-a-uuid.tar", "x");
    fs::create_directory(archives / (wick_core::uuid::new_v4() + ".tar"));
    fixture.catalog([&](auto& db) {
        wick_desktop::Snapshot earlier;
        earlier.id = wick_core::uuid::new_v4();
        earlier.profile_id = project;
        // The file lies directly under "/", so the warning about missing files names "/" as the
        // archive folder.
        earlier.path = "/earlier.tar";
        wick_desktop::insert_snapshot(db, earlier, false);
    });

    auto plan = wick_desktop::prepare_startup_recovery(state);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_TRUE(state.recovery_planned.load());
    std::vector<fs::path> progress;
    int updates = 0;
    auto report = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        return plan->run(state, [&](const fs::path& folder) { progress.push_back(folder); },
                         [&](const RecoveryUpdate& update) {
                             ++updates;
                             return state.catalog.with([&](auto& db) { return update.apply(db); });
                         });
    });
    // The published and the loose archive. The earlier copy was in the catalog already and does
    // not count.
    EXPECT_EQ(report.registered, 2u);
    EXPECT_EQ(report.interrupted, 3u);  // cut, verify, foreign
    ASSERT_EQ(report.warnings.size(), 2u);
    EXPECT_EQ(report.warnings[0],
              "Could not recover archive " + foreign.id + " because the project differs from the job record");
    // The earlier copy's file is not where the list says.
    EXPECT_EQ(report.warnings[1],
              "The archive folder / is missing the files of backups in the list (1), such as earlier.tar: they were "
              "moved or deleted. Put the files back or remove those backups from the list.");
    EXPECT_FALSE(fs::exists(archives / leftover));
    EXPECT_FALSE(fs::exists(state.root / "work" / cut.id));
    // The working folder goes after a success as well, not only for jobs that were cut short.
    EXPECT_FALSE(fs::exists(state.root / "work" / published.id));
    EXPECT_FALSE(progress.empty());

    auto jobs = fixture.catalog([&](auto& db) { return recovery::plan(db, state.root).jobs; });
    std::map<std::string, Job> by_id;
    // Looking up an id that is not in the map adds an empty Job, so a lost job shows below as a
    // wrong status, not as a crash.
    for (const Job& job : jobs) by_id[job.id] = job;
    EXPECT_EQ(by_id[published.id].status, "completed");
    EXPECT_FALSE(by_id[published.id].error);
    EXPECT_EQ(by_id[cut.id].status, "interrupted");
    EXPECT_EQ(by_id[cut.id].error, "Пелко closed before the backup could be confirmed. Run the backup again.");
    EXPECT_EQ(by_id[verify.id].status, "interrupted");
    EXPECT_EQ(by_id[verify.id].error, by_id[cut.id].error);
    auto page = wick_desktop::snapshot_page(state, project, std::nullopt);
    ASSERT_TRUE(page.ok());
    std::set<std::string> ids;
    for (const auto& s : page->snapshots) ids.insert(s.id);
    EXPECT_EQ(ids.size(), 3u);  // the earlier one, the published one, the loose one
    EXPECT_TRUE(ids.contains(published.id));
    EXPECT_TRUE(ids.contains(loose));
    EXPECT_FALSE(ids.contains(tombstoned));
    for (const auto& s : page->snapshots)
        if (s.id == loose) {
            EXPECT_EQ(s.file_count, 1u);
            // The size is that of the whole .tar on disk, not the 4 bytes of "beta" inside it.
            EXPECT_EQ(s.bytes, fs::file_size(archives / (loose + ".tar")));
        }

    // A second run finds nothing more to do.
    auto again = wick_desktop::prepare_startup_recovery(state);
    auto second = again->run(state, [](const fs::path&) {}, [&](const RecoveryUpdate& update) {
        return state.catalog.with([&](auto& db) { return update.apply(db); });
    });
    // The archives found before now have their copies and the cut jobs are no longer running, so
    // neither is counted again. Without this, each start would report the same repairs.
    EXPECT_EQ(second.registered, 0u);
    EXPECT_EQ(second.interrupted, 0u);
}

// A copied or renamed archive is registered under no name but its own.
TEST(StartupRecovery, AnArchiveWhoseNameIsNotItsManifestIdIsNotRegistered) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    fs::path archives = state.root / "archives";
    const std::string project = archive::profile;
    const std::string id = wick_core::uuid::new_v4();
    fs::path original = archive::write_archive(archives, {{"a.txt", "alpha"}},
                                               archive::manifest(id, project, "sftp", {{"a.txt", "alpha"}}));
    const std::string other = wick_core::uuid::new_v4();
    // Only the file name changes; the manifest inside still carries the first id.
    fs::rename(original, archives / (other + ".tar"));
    auto plan = wick_desktop::prepare_startup_recovery(state);
    ASSERT_TRUE(plan.ok()) << plan.error();
    auto report = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        return plan->run(state, [](const fs::path&) {}, [&](const RecoveryUpdate& update) {
            return state.catalog.with([&](auto& db) { return update.apply(db); });
        });
    });
    EXPECT_EQ(report.registered, 0u);
    EXPECT_EQ(report.warnings,
              std::vector<std::string>{"Could not recover archive " + other + " (The archive UUID does not match its manifest)"});
    // Neither id may have entered the catalog: not the one in the file name, nor the one in the
    // manifest.
    EXPECT_FALSE(fixture.catalog([&](auto& db) { return recovery::archive_record_exists(db, other, true); }));
    EXPECT_FALSE(fixture.catalog([&](auto& db) { return recovery::archive_record_exists(db, id, true); }));
}

// An import cut short after it wrote the imported key into its folder and
// before its project was stored leaves a folder no project owns: start-up
// recovery removes its files. Folders a project owns or points into stay,
// and so does a file the user put there.
TEST(StartupRecovery, ImportedFilesNoProjectOwnsAreRemoved) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    const fs::path files = state.root / "project-files";
    // Makes a folder under project-files with the named files in it and returns its path. The text
    // in the files plays no part in the checks.
    auto folder = [&](const std::string& name, const std::vector<std::string>& contents) {
        fs::create_directories(files / name);
        for (const std::string& file : contents) tarnwick_test::write_file(files / name / file, "key of " + name);
        return files / name;
    };
    // Both files are removed, and then the folder, since nothing is left in it.
    const fs::path cut = folder("project-cut123", {"site-ssh.key", "database-ca.pem"});
    // The key is removed, but notes.txt is not a file an import writes, so it stays and keeps the
    // folder in place.
    const fs::path mixed = folder("project-mix456", {"site-ssh.key", "notes.txt"});
    const fs::path owned = folder("project-own789", {"site-ssh.key"});
    const fs::path pointed = folder("project-ptr000", {"my.key"});
    // Holds the same key name as the first folder and has no owner either. Only its name, without
    // "project-" in front, keeps it out of the clean-up.
    const fs::path other = folder("unrelated", {"site-ssh.key"});
    fixture.catalog([&](auto& db) {
        // The attachment row alone marks the folder as owned; there is no profile row for "p".
        db.run("INSERT INTO project_attachments(profile_id,folder) VALUES('p','project-own789')");
        wick_desktop::Profile project;
        project.id = "11111111-2222-4333-8444-555555555555";
        project.source.kind = "sftp";
        project.source.auth.method = "key";
        // This folder has no attachment row. It is kept because the project's key path leads into
        // it; removing it would leave the project without its key.
        project.source.auth.private_key = (pointed / "my.key").string();
        db.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", project.id, project.compact());
    });
    auto plan = wick_desktop::prepare_startup_recovery(state);
    ASSERT_TRUE(plan.ok()) << plan.error();
    auto report = plan->run(state, [](const fs::path&) {}, [&](const RecoveryUpdate& update) {
        return state.catalog.with([&](auto& db) { return update.apply(db); });
    });
    // Removing files that no project owns is routine and raises no warning.
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_FALSE(fs::exists(mixed / "site-ssh.key"));
    EXPECT_TRUE(fs::exists(mixed / "notes.txt"));
    EXPECT_TRUE(fs::exists(owned / "site-ssh.key"));
    EXPECT_TRUE(fs::exists(pointed / "my.key"));
    EXPECT_TRUE(fs::exists(other / "site-ssh.key"));
}

TEST(StartupRecovery, RestoreJobsGetTheRestoreText) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    fs::path parent = fs::canonical(fixture.dir.path());
    Job restore = recovery::new_job("restore", std::nullopt, parent.string(), fs::path("/nonexistent/archives"));
    fixture.catalog([&](auto& db) { recovery::save(db, restore); });
    // A restore stages its files in the folder the user restores to, outside the data root, so
    // recovery finds them through the job's restore_parent and the id in the name.
    std::string staging = std::string(recovery::RESTORE_STAGING_PREFIX) + restore.id + "-abcdef";
    fs::create_directory(parent / staging);
    auto plan = wick_desktop::prepare_startup_recovery(state);
    ASSERT_TRUE(plan.ok());
    auto report = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        return plan->run(state, [](const fs::path&) {}, [&](const RecoveryUpdate& update) {
            return state.catalog.with([&](auto& db) { return update.apply(db); });
        });
    });
    EXPECT_FALSE(fs::exists(parent / staging));
    // The restore's archive folder holds nothing the catalog needs.
    EXPECT_TRUE(report.warnings.empty()) << ::testing::PrintToString(report.warnings);
    // The plan is read again here only to get the stored jobs after the run.
    auto jobs = fixture.catalog([&](auto& db) { return recovery::plan(db, state.root).jobs; });
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].error,
              "The restore was interrupted. Check the output folder if it exists, or restore again to a new folder.");
}

// An archive folder that only older jobs name and that cannot be reached
// (its drive gone for good): warned about at start-up only while it holds a
// copy or an interrupted backup's archive, saying so; the folder in force is
// warned about whenever it cannot be reached.
TEST(StartupRecovery, AnUnreachableRetiredFolderWarnsOnlyWhileItHoldsWhatTheCatalogNeeds) {
    // This path must not exist on the machine running the test: the expected text contains the
    // system's own message for a missing folder.
    const fs::path gone = "/nonexistent/retired";
    const std::string unavailable =
        "The archive folder /nonexistent/retired is unavailable (No such file or directory)";
    struct Case {
        const char* name;
        // Puts the case's rows into the catalog; it has to run before the plan is prepared.
        std::function<void(CatalogFixture&, const std::string& project)> leave;
        std::string warning;  // empty: none
    };
    // Saves just the record, with the missing folder as its archive folder. No folder is created,
    // or the folder would no longer be unreachable.
    auto job_in = [&](wick_desktop::sqlite::Connection& db, const std::string& project, const char* status) {
        Job job = recovery::new_job("backup", project, std::nullopt, gone);
        job.status = status;
        recovery::save(db, job);
        return job;
    };
    const Case cases[] = {
        {"its last copy deleted",
         [&](CatalogFixture& f, const std::string& project) {
             f.catalog([&](auto& db) {
                 // The completed job's copy is tombstoned and the other job failed, so neither
                 // needs anything from the folder and the start stays quiet.
                 Job done = job_in(db, project, "completed");
                 db.run("INSERT INTO deleted_snapshots(id) VALUES(?1)", done.id);
                 job_in(db, project, "failed");
             });
         },
         ""},
        {"a copy still there",
         [&](CatalogFixture& f, const std::string& project) {
             f.catalog([&](auto& db) {
                 // The copy shares the job's id and its path lies in the missing folder. It counts
                 // as one backup; the job is completed and adds nothing to the second number.
                 Job done = job_in(db, project, "completed");
                 wick_desktop::Snapshot copy;
                 copy.id = done.id;
                 copy.profile_id = project;
                 copy.path = (gone / (done.id + ".tar")).string();
                 wick_desktop::insert_snapshot(db, copy, false);
             });
         },
         unavailable + ". It still holds backups (1) and archives of interrupted jobs (0); connect its drive to reach "
                       "them again."},
        {"a backup cut short there",
         [&](CatalogFixture& f, const std::string& project) {
             // A running job may have published its archive before the crash, and that cannot be
             // checked while the folder is away, so it counts under interrupted jobs.
             f.catalog([&](auto& db) { job_in(db, project, "running"); });
         },
         unavailable + ". It still holds backups (0) and archives of interrupted jobs (1); connect its drive to reach "
                       "them again."},
        {"the folder in force",
         [&](CatalogFixture& f, const std::string&) {
             f.catalog([&](auto& db) {
                 // The setting is written straight into the table. No job or copy names the
                 // folder, and the warning comes without counts: new backups would go there, so it
                 // matters even when empty.
                 db.run("INSERT INTO settings(key,value) VALUES('archive_dir',?1)", gone.string());
             });
         },
         unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh catalog, so rows of one case cannot change the counts of the
        // next.
        CatalogFixture fixture;
        const std::string project = archive::profile;
        fixture.catalog([&](auto& db) { db.run("INSERT INTO profiles(id,json) VALUES(?1,'{}')", project); });
        c.leave(fixture, project);
        auto plan = wick_desktop::prepare_startup_recovery(*fixture.state);
        ASSERT_TRUE(plan.ok()) << plan.error();
        auto report = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
            return plan->run(*fixture.state, [](const fs::path&) {}, [&](const RecoveryUpdate& update) {
                return fixture.state->catalog.with([&](auto& db) { return update.apply(db); });
            });
        });
        // The whole list is compared, so a case without a warning also fails on an unexpected one.
        std::vector<std::string> expected;
        if (!c.warning.empty()) expected.push_back(c.warning);
        EXPECT_EQ(report.warnings, expected);
    }
}

// A copy in the list whose file went missing from a folder that is there:
// the start says so, once a folder, and leaves the copy for the user.
TEST(StartupRecovery, CopiesWhoseFilesAreGoneAreNamedOnceAFolder) {
    CatalogFixture fixture;
    const std::string project = archive::profile;
    const fs::path archives = fixture.root() / "archives";
    std::vector<std::string> ids;
    fixture.catalog([&](auto& db) {
        db.run("INSERT INTO profiles(id,json) VALUES(?1,'{}')", project);
        for (int i = 0; i < 2; ++i) {
            wick_desktop::Snapshot copy;
            copy.id = wick_core::uuid::new_v4();
            copy.profile_id = project;
            // The ids are random, but the first copy stored is also the older by one second, and
            // it is the one the warning must name.
            copy.created_at = 1'700'000'000 + i;
            copy.path = (archives / (copy.id + ".tar")).string();
            wick_desktop::insert_snapshot(db, copy, false);
            ids.push_back(copy.id);
        }
    });
    auto plan = wick_desktop::prepare_startup_recovery(*fixture.state);
    ASSERT_TRUE(plan.ok()) << plan.error();
    auto report = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        return plan->run(*fixture.state, [](const fs::path&) {}, [&](const RecoveryUpdate& update) {
            return fixture.state->catalog.with([&](auto& db) { return update.apply(db); });
        });
    });
    // Two missing files in one folder give a single warning with the count 2 and one name as an
    // example, so a folder that was emptied does not flood the report.
    EXPECT_EQ(report.warnings,
              std::vector<std::string>{"The archive folder " + archives.string() +
                                       " is missing the files of backups in the list (2), such as " + ids[0] +
                                       ".tar: they were moved or deleted. Put the files back or remove those backups "
                                       "from the list."});
    // Both rows are still there: recovery only reports the loss, because the user may put the
    // files back.
    EXPECT_EQ(fixture.catalog([](auto& db) {
        auto count = db.prepare("SELECT count(*) FROM snapshots");
        // The query has to be stepped to its first row before a column can be read.
        count.step();
        return count.integer(0);
    }), 2);
}

}  // namespace
