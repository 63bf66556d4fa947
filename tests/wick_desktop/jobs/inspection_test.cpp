// Archives and finished jobs through the catalog: verification and restore as
// jobs of their own under the single-operation lock, the archive dialogs'
// questions, showing an archive in the file manager (a fake FileManager1 on a
// private session bus, and a recording xdg-open on PATH), acknowledging jobs
// and the job log.
// Test labels: concurrency
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/age_tool.hpp"
#include "support/catalog_fixture.hpp"
#include "support/dbus.hpp"
#include "support/messages.hpp"
#include "support/snapshot_archive.hpp"
#include "support/sshd.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/snapshot/restore.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/jobs/inspection.hpp"
#include "wick_desktop/system/power.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = tarnwick_test::snapshot_archive;
namespace recovery = wick_desktop::recovery;
using archive::File;
using tarnwick_test::EnvGuard;
using tarnwick_test::TempDir;
using wick_core::i18n::Language;
using wick_core::i18n::with_language;

using Texts = std::pair<std::string, std::string>;

// Runs `call` twice, Russian first and then English, so the call must be repeatable and must fail
// both times: `error()` is read without checking for success. A lambda does not let T be deduced
// through std::function, so callers name it, as in `texts_in_both<wick_desktop::Done>(call)`.
template <class T>
Texts texts_in_both(const std::function<wick_desktop::Result<T>()>& call) {
    return {with_language(Language::Russian, [&] { return call().error(); }),
            with_language(Language::English, [&] { return call().error(); })};
}

// Reduces the source files to sorted path and data pairs, the form that `archive::tree` results
// are compared with, so the order in which files were listed does not matter.
std::vector<std::pair<std::string, std::string>> as_tree(const std::vector<File>& files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : files) out.emplace_back(file.path, file.data);
    std::sort(out.begin(), out.end());
    return out;
}

// Lists the direct entries only, by file name. The sort is needed because directory_iterator
// promises no order. A folder that does not exist makes the iterator throw, so an empty result
// means that the folder is there and holds nothing.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Whether another connection can checkpoint the whole WAL into the catalog
// and restart it: not while the state's connection holds a read transaction
// (a statement left on a row).
std::string wal_restarts(const fs::path& root) {
    // The check needs a second connection: it has to see the first one from outside, as another
    // reader or writer would.
    auto other = wick_desktop::sqlite::Connection::open(root / "catalog.sqlite",
                                                        wick_desktop::sqlite::Mode::read_write_create);
    auto checkpoint = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    checkpoint.step();
    if (checkpoint.integer(0) != 0) return "a reader keeps the WAL from restarting";
    // A successful TRUNCATE checkpoint leaves a WAL of zero bytes. The file itself still exists
    // because `other` is open; without an open connection it could be gone, and file_size would
    // throw.
    if (fs::file_size(root / "catalog.sqlite-wal") != 0) return "the WAL was not truncated";
    return "";
}

// Shared ground for the tests: a catalog with its state, a folder for archives, an empty restore
// target, and helpers that create archives, record them and read the resulting jobs back.
class Inspect : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare whole error texts, so the language is fixed here rather than taken
        // from the environment.
        wick_core::i18n::detail::set_language(Language::English);
        // Without this flag every inspection is refused with the text about unfinished recovery,
        // which WaitsForTheLockAndTheRecoveryPlan checks by clearing it.
        fixture.state->recovery_planned = true;
        fs::create_directories(target);
    }

    // The copy of `files` in the data root's archive folder, recorded for
    // the project (whose row exists unless `orphan`).
    wick_desktop::Snapshot publish(const std::vector<File>& files, bool orphan = false) {
        // The manifest's fresh id also becomes the snapshot's id, so the catalog row and the
        // archive agree and repeated calls with the same files give separate copies.
        auto manifest = archive::manifest(wick_core::uuid::new_v4(), project, "sftp", files);
        return record(archive::write_archive(archives, files, manifest), manifest.id, orphan);
    }
    // Records an archive that is already on disk. The file must exist, because its size is read
    // here; tests that need a damaged or missing archive change the file after this call.
    wick_desktop::Snapshot record(const fs::path& path, const std::string& id, bool orphan = false) {
        wick_desktop::Snapshot snapshot;
        snapshot.id = id;
        snapshot.profile_id = project;
        snapshot.created_at = 1'700'000'000;
        snapshot.bytes = fs::file_size(path);
        snapshot.path = path.string();
        fixture.catalog([&](auto& db) {
            // OR IGNORE lets one test publish several copies of the same project. With `orphan`
            // the insert is skipped, but a row left by an earlier call is not removed, so an
            // orphan test must not publish a normal copy first.
            if (!orphan) db.run("INSERT OR IGNORE INTO profiles(id,json) VALUES(?1,'{}')", project);
            wick_desktop::insert_snapshot(db, snapshot, false);
        });
        return snapshot;
    }
    // Rows come in rowid order, which the tests read as order of creation: `all.back()` is taken
    // to be the job just made. Every stored row is parsed, whatever its status.
    std::vector<recovery::Job> jobs() {
        return fixture.catalog([](auto& db) {
            std::vector<recovery::Job> out;
            auto statement = db.prepare("SELECT json FROM jobs ORDER BY rowid");
            while (statement.step()) out.push_back(recovery::Job::parse(statement.text(0)));
            return out;
        });
    }
    std::vector<std::string> work() { return names(fixture.root() / "work"); }

    // The folder decides the kind of job: without one the archive is verified, with one it is
    // restored there. No password is ever passed, so the test of encrypted archives calls
    // inspect_archive directly.
    wick_desktop::Result<wick_desktop::Inspection> inspect(const fs::path& path,
                                                           std::optional<fs::path> folder = std::nullopt) {
        return wick_desktop::inspect_archive(*fixture.state, path, std::nullopt, folder);
    }

    // No logind: the sleep guard is an inactive no-op.
    TempDir nowhere;
    // Member order matters here. `nowhere` must exist before its path is used, and the guard
    // stands before `fixture` so that the address is in place while the state is built and until
    // it is destroyed.
    EnvGuard system_bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "none").string()};
    tarnwick_test::CatalogFixture fixture;
    const std::string project = archive::profile;
    fs::path archives = fixture.root() / "archives";
    fs::path target = fixture.dir.path() / "target";
    // One small file at the top and one larger file two folders down. 70,000 is not a multiple of
    // tar's 512-byte block: the data fills 136 blocks and part of a 137th, so the padding after a
    // member is exercised too.
    std::vector<File> files{{"index.html", "<html></html>"}, {"a/b/c.bin", archive::pattern(70'000, 3)}};
};

TEST_F(Inspect, VerifiesAnArchiveAsAJobOfItsProject) {
    auto snapshot = publish(files);
    auto result = inspect(snapshot.path);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->manifest.id, snapshot.id);
    EXPECT_EQ(result->manifest.files.size(), 2u);
    EXPECT_FALSE(result->restored);
    auto all = jobs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, "verify");
    EXPECT_EQ(all[0].profile_id, project);
    EXPECT_EQ(all[0].status, "completed");
    EXPECT_FALSE(all[0].error);
    EXPECT_FALSE(all[0].restore_parent);
    EXPECT_TRUE(all[0].finished_at);
    // Verification may use the work folder while it runs, but must leave nothing in it.
    EXPECT_TRUE(work().empty());
    // The lock went with the call: the next one runs.
    EXPECT_TRUE(inspect(snapshot.path));
    // Catches a statement left on a row by the inspection, which no assertion on the results would
    // show.
    EXPECT_EQ(wal_restarts(fixture.root()), "");
}

TEST_F(Inspect, AnArchiveWithoutAProjectMakesAJobWithoutOne) {
    // A file no copy refers to, and a copy whose project row is gone.
    fs::path loose = archive::write_archive(archives, files, archive::manifest(wick_core::uuid::new_v4(), project,
                                                                                "sftp", files));
    // No call in this test inserts the project row, although both manifests name the project. The
    // id in a manifest alone must therefore not end up in the job, where it would refer to a
    // project that is not there.
    auto orphan = publish(files, true);
    ASSERT_TRUE(inspect(loose));
    ASSERT_TRUE(inspect(orphan.path));
    auto all = jobs();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& job : all) {
        EXPECT_FALSE(job.profile_id);
        EXPECT_EQ(job.status, "completed");
    }
}

TEST_F(Inspect, DamagedArchivesFailTheirJobWithTheVerifiersText) {
    struct Case {
        std::string name;
        // A function rather than a path, so that each archive is made and damaged only when its
        // turn comes.
        std::function<fs::path()> make;
        std::string expected;  // the start of the text
    };
    const Case cases[] = {
        {"a changed byte",
         [&] {
             auto s = publish(files);
             std::fstream out(s.path, std::ios::in | std::ios::out | std::ios::binary);
             // The tar header takes bytes 0 to 511, so offset 515 is the fourth byte of the data:
             // `<html>` becomes `<htXl>`. The size stays the same, so only a check of the content
             // can notice. The stream is closed on return, which puts the byte on disk before the
             // inspection opens the file.
             out.seekp(512 + 3);  // inside the first member's data
             out.put('X');
             return fs::path(s.path);
         },
         "Integrity failure: index.html"},
        {"a cut file",
         [&] {
             auto s = publish(files);
             // 2048 bytes are four tar blocks, far less than the 70,000 bytes of the second file
             // alone, so the archive cannot hold what it should.
             fs::resize_file(s.path, 2048);
             return fs::path(s.path);
         },
         "This backup is damaged: its archive file is cut short"},
        {"a missing base",
         [&] {
             // The archive handed back is itself whole; only the base it depends on is deleted.
             // The verifier has to follow the chain to find the problem.
             auto chain = archive::chain(archives, 1, project);
             fs::remove(chain.paths[0]);
             return chain.paths[1];
         },
         "Missing incremental archive dependency: "},
        {"a folder", [&] { return archives; }, "Choose a regular archive file"},
        {"nothing there", [&] { return archives / "gone.tar"; },
         "The archive file gone.tar is not in the folder " + archives.string() +
             ": it was moved or deleted. Put the file back or remove the backup from the list."},
        {"its folder gone", [&] { return archives / "unplugged" / "gone.tar"; },
         "The archive folder " + (archives / "unplugged").string() +
             " is unavailable; it held the archive file gone.tar. Connect the drive of that folder or remove the "
             "backup from the list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Jobs pile up over the cases, so each case is measured against the count before it. A
        // failed inspection must add exactly one job, even if the archive could not be opened at
        // all.
        const std::size_t before = jobs().size();
        auto result = inspect(c.make());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
        auto all = jobs();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().status, "failed");
        // The user sees the returned text at once and the stored one later in the job list, so the
        // two must be identical.
        EXPECT_EQ(all.back().error, result.error());
        EXPECT_TRUE(work().empty());
    }
}

TEST_F(Inspect, RestoresAChainIntoANewFolderByteForByte) {
    auto chain = archive::chain(archives, 2, project);
    // Only the last archive of the chain is recorded. The earlier ones have to be found from the
    // archive itself, and its id is the file name without `.tar`.
    auto snapshot = record(chain.paths.back(), chain.paths.back().stem().string());
    // The folder already holds something of the user's, and is named through a link.
    tarnwick_test::write_file(target / "keep.txt", "mine");
    // The restore is asked for through this link, while the job is expected to store the folder
    // behind it.
    fs::create_directory_symlink(target, fixture.dir.path() / "link");

    auto result = inspect(snapshot.path, fixture.dir.path() / "link");
    ASSERT_TRUE(result) << result.error();
    auto all = jobs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, "restore");
    EXPECT_EQ(all[0].status, "completed");
    // The resolved folder is stored, not the link, so the job still names the right place if the
    // link is later changed or removed.
    EXPECT_EQ(all[0].restore_parent, target.string());
    // The name of the restored folder is built from the job's id, so restores into the same parent
    // do not collide and a folder can be matched to its job.
    const fs::path published = target / (std::string(wick_core::snapshot::RESTORE_FINAL_PREFIX) + all[0].id);
    EXPECT_EQ(result->restored, published.string());
    EXPECT_EQ(archive::tree(published), as_tree(chain.files));
    // Exactly two entries also proves that no staging folder is left. The expected list is written
    // in sorted order, so it relies on the prefix sorting after `keep.txt`.
    EXPECT_EQ(names(target), (std::vector<std::string>{"keep.txt", published.filename().string()}));
    EXPECT_EQ(tarnwick_test::read_file(target / "keep.txt"), "mine");
    EXPECT_TRUE(work().empty());
}

TEST_F(Inspect, RestoreRefusals) {
    auto good = publish(files);
    auto damaged = publish(files);
    // Cut only after publish has recorded it, so the catalog row still holds the full size.
    fs::resize_file(damaged.path, 2048);
    tarnwick_test::write_file(fixture.dir.path() / "a-file", "x");
    struct Case {
        std::string name;
        std::string archive;
        fs::path folder;
        std::string expected;  // the start of the text
        // A missing folder is refused before a job is created, while a path that exists but is a
        // file gets further and fails as a job.
        bool job;              // whether a job was made for it
    };
    const Case cases[] = {
        {"a missing folder", good.path, fixture.dir.path() / "missing", "No such file or directory", false},
        {"a file as the folder", good.path, fixture.dir.path() / "a-file", "", true},
        {"a damaged archive", damaged.path, target, "This backup is damaged: its archive file is cut short", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = jobs().size();
        auto result = inspect(c.archive, c.folder);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
        auto all = jobs();
        ASSERT_EQ(all.size(), before + (c.job ? 1 : 0));
        if (c.job) {
            EXPECT_EQ(all.back().kind, "restore");
            EXPECT_EQ(all.back().status, "failed");
            // As with verification, the job keeps the same text that the caller receives.
            EXPECT_EQ(all.back().error, result.error());
        }
        // Neither a staging folder nor a half-restored one is left.
        EXPECT_TRUE(names(target).empty());
        EXPECT_TRUE(work().empty());
    }
}

TEST_F(Inspect, WaitsForTheLockAndTheRecoveryPlan) {
    auto snapshot = publish(files);
    auto call = [&] { return inspect(snapshot.path); };
    {
        // The permit lives until the end of this block and stands in for a running operation.
        // Leaving the block frees the lock, so the next refusal must come from the recovery flag.
        auto permit = fixture.state->operation_lock.try_acquire();
        ASSERT_TRUE(permit);
        EXPECT_EQ(texts_in_both<wick_desktop::Inspection>(call),
                  Texts("Другая операция уже выполняется",
                                                      "Another operation is already running"));
    }
    fixture.state->recovery_planned = false;
    EXPECT_EQ(texts_in_both<wick_desktop::Inspection>(call),
              Texts("Идёт проверка незавершённых заданий; дождитесь её окончания",
                                                  "Wait for Пелко to finish checking incomplete jobs"));
    // Four calls have been refused by now, two reasons in two languages, and none may leave a job.
    // This has to be checked before the poisoning below, because jobs() reads through the same
    // catalog.
    EXPECT_TRUE(jobs().empty());
    // A catalog left half-changed by an earlier failure.
    fixture.state->recovery_planned = true;
    // The recovery flag is set again first; otherwise the call would be refused for that reason
    // and never reach the poisoned catalog.
    fixture.state->catalog.poison();
    EXPECT_EQ(call().error(), "poisoned lock: another task failed inside");
    // No refusal kept the lock.
    EXPECT_TRUE(fixture.state->operation_lock.try_acquire());
}

TEST_F(Inspect, ALegacyArchiveRestoresWithItsPassword) {
    const std::string passphrase = "correct horse battery staple";
    auto manifest = archive::manifest(wick_core::uuid::new_v4(), project, "sftp", files);
    // The format is changed before the archive is built, because the manifest is written into it.
    manifest.format = wick_core::snapshot::LEGACY_FORMAT;
    // The unencrypted file stays outside the archive folder, so only the sealed one can be found
    // there.
    const fs::path plain = fixture.dir.path() / "plain.tar";
    const fs::path sealed = archives / (manifest.id + ".tar");
    tarnwick_test::write_file(plain, archive::archive(files, manifest));
    std::string output;
    ASSERT_EQ(tarnwick_test::age_encrypt(plain, sealed, passphrase, &output), 0) << output;
    auto snapshot = record(sealed, manifest.id);

    // The missing password is noticed after the job exists, so this refusal counts as a failed
    // job, the first of the two checked at the end.
    auto refused = inspect(snapshot.path, target);
    EXPECT_EQ(refused.error(), "This legacy encrypted archive requires a password");
    auto restored = wick_desktop::inspect_archive(*fixture.state, snapshot.path,
                                                  wick_core::SecretString(passphrase), target);
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_TRUE(restored->restored);
    // The decrypted restore must give the same tree as the source files, not merely report
    // success.
    EXPECT_EQ(archive::tree(*restored->restored), as_tree(files));
    auto all = jobs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].status, "failed");
    EXPECT_EQ(all[1].status, "completed");
}

// The sleep guard against a fake logind: held while the check runs, and a
// refusal fails the check before any job exists.
TEST_F(Inspect, HoldsSleepPreventionAndReportsItsRefusal) {
    if (auto why = tarnwick_test::dbus_unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto snapshot = publish(files);
    const std::string pid = std::to_string(::getpid());
    {
        tarnwick_test::PrivateBus bus;
        tarnwick_test::FakeLogind logind(bus, tarnwick_test::FakeLogind::Mode::grant);
        // Overrides the fixture's address, which leads nowhere, for this block only. It is
        // declared after the fake, so it is restored before the fake and its bus go away.
        EnvGuard system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        ASSERT_TRUE(inspect(snapshot.path));
        EXPECT_TRUE(logind.wait_for(std::string("inhibit sleep|Tarnwick|") + wick_desktop::power::WHY + "|block|" + pid));
        // The release has to be seen as well: a guard that outlived the check would keep the
        // machine awake.
        EXPECT_TRUE(logind.wait_for("released " + pid));
    }
    tarnwick_test::PrivateBus bus;
    tarnwick_test::FakeLogind logind(bus, tarnwick_test::FakeLogind::Mode::refuse);
    EnvGuard system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    EXPECT_EQ(inspect(snapshot.path).error(),
              "logind could not prevent automatic sleep (org.freedesktop.DBus.Error.AccessDenied: Permission denied)");
    // The one job is from the granted check above. The refused check added none, and the next line
    // shows that it did not keep the lock either.
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_TRUE(fixture.state->operation_lock.try_acquire());
}

TEST_F(Inspect, ArchiveQuestions) {
    auto plain = publish(files);
    const fs::path legacy = archives / "legacy.tar";
    // Only the opening lines of an age file, with no encrypted data behind them. The question must
    // be answered from the start of the file, without trying to decrypt it.
    tarnwick_test::write_file(legacy, "age-encryption.org/v1\n-> X25519 rest of the header\n");
    // The answers must come from the file itself: with either value of the flag the plain archive
    // gives false and the encrypted one true.
    for (bool needs_password : {false, true}) {
        auto on_plain = wick_desktop::archive_info(plain.path, needs_password);
        ASSERT_TRUE(on_plain) << on_plain.error();
        EXPECT_FALSE(*on_plain);
        auto on_legacy = wick_desktop::archive_info(legacy, needs_password);
        ASSERT_TRUE(on_legacy) << on_legacy.error();
        EXPECT_TRUE(*on_legacy);
        auto missing = wick_desktop::archive_info(archives / "gone.tar", needs_password);
        EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
    }
}

TEST_F(Inspect, AcknowledgesOnlyUnsuccessfulJobs) {
    struct Case {
        std::string status;
        bool acknowledged;
    };
    const Case cases[] = {{"failed", true},   {"stopped", true},    {"interrupted", true},
                          {"running", false}, {"completed", false}, {"acknowledged", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case gets a new job with its own id, so jobs from earlier cases stay in the catalog
        // without affecting the lookup.
        recovery::Job job = recovery::new_job("verify", std::nullopt, std::nullopt, std::nullopt);
        job.status = c.status;
        job.error = "boom";
        fixture.catalog([&](auto& db) { recovery::save(db, job); });
        auto answer = wick_desktop::acknowledge_job(*fixture.state, job.id);
        auto stored = fixture.catalog([&](auto& db) {
            auto statement = db.prepare("SELECT json FROM jobs WHERE id=?1");
            statement.bind_all(job.id);
            // EXPECT rather than ASSERT, because a failing ASSERT returns void and this lambda
            // returns a job.
            EXPECT_TRUE(statement.step());
            return recovery::Job::parse(statement.text(0));
        });
        auto listed = fixture.catalog([&](auto& db) { return recovery::recent(db); });
        const bool in_list = std::any_of(listed.begin(), listed.end(), [&](auto& j) { return j.id == job.id; });
        if (c.acknowledged) {
            EXPECT_TRUE(answer) << answer.error();
            // The expected job is the saved one with just its status replaced. Comparing whole
            // jobs then proves that the error text `boom` and the other fields survive.
            job.status = "acknowledged";  // nothing else changes
            EXPECT_EQ(stored, job);
            EXPECT_FALSE(in_list);
        } else {
            EXPECT_EQ(answer.error(), "The job is still running or has already completed");
            EXPECT_EQ(stored, job);
            // A refused job keeps its place: running and completed ones stay in the recent list,
            // and one that was already acknowledged stays out of it.
            EXPECT_EQ(in_list, c.status != "acknowledged");
        }
    }
    EXPECT_EQ(wick_desktop::acknowledge_job(*fixture.state, wick_core::uuid::new_v4()).error(), "Job not found");
    // This row has an id but no kind, so it cannot be read as a job. It comes last because jobs()
    // parses every row and would meet it too.
    fixture.catalog([](auto& db) { db.run("INSERT INTO jobs(id,json) VALUES('bad','{\"id\":\"bad\"}')"); });
    EXPECT_EQ(wick_desktop::acknowledge_job(*fixture.state, "bad").error(), "missing field `kind`");
}

TEST_F(Inspect, ReadsAndExportsTheJobLog) {
    const std::string job = wick_core::uuid::new_v4();
    // No log yet: its path and nothing in it.
    auto empty = wick_desktop::read_backup_log(*fixture.state, job);
    ASSERT_TRUE(empty) << empty.error();
    // The path is returned even when there is no file yet, and a missing log counts as empty
    // rather than as an error.
    EXPECT_EQ(empty->path, (fixture.root() / "logs" / (job + ".jsonl")).string());
    EXPECT_TRUE(empty->entries.empty());
    // Exporting it fails with the system's error and leaves nothing behind.
    auto missing = wick_desktop::export_backup_log(*fixture.state, job, target / "out.jsonl");
    EXPECT_TRUE(missing.error().starts_with("No such file or directory")) << missing.error();
    EXPECT_TRUE(names(target).empty());

    // A log longer than the window: its last entries, the newest last.
    auto journal = wick_desktop::backup_log::Journal::create(fixture.root(), job);
    const std::string reason(4000, 'r');
    // The reasons alone come to 400 times 4,000 bytes, or 1.6 million, to push the log past the
    // window that is read back.
    for (int i = 0; i < 400; ++i) journal.status("progress", reason);
    journal.status("completed", "done");
    // Guards the test itself: if the window grew beyond this log, the checks below would no longer
    // show that only the tail is read.
    ASSERT_GT(fs::file_size(journal.file()), wick_desktop::backup_log::TAIL_BYTES);
    auto tail = wick_desktop::read_backup_log(*fixture.state, job);
    ASSERT_TRUE(tail) << tail.error();
    ASSERT_FALSE(tail->entries.empty());
    EXPECT_LE(tail->entries.size(), wick_desktop::backup_log::TAIL_ENTRIES);
    // Numbers count from the start of the log, not of the window: 400 progress entries and then
    // the final one make 401.
    EXPECT_EQ(tail->entries.back().sequence, 401u);
    EXPECT_EQ(tail->entries.back().event.status, "completed");

    ASSERT_TRUE(wick_desktop::export_backup_log(*fixture.state, job, target / "out.jsonl"));
    // The export must hold the whole log, including the early entries that reading the tail leaves
    // out.
    EXPECT_EQ(tarnwick_test::read_file(target / "out.jsonl"), tarnwick_test::read_file(journal.file()));
    EXPECT_EQ(wick_desktop::export_backup_log(*fixture.state, job, "out.jsonl").error(),
              "Choose an absolute path for the log");
    // The id becomes part of a file name under `logs`, so one that contains a path is refused
    // instead of leading out of that folder.
    EXPECT_EQ(wick_desktop::read_backup_log(*fixture.state, "../x").error(), "Invalid job id");
}

// Inspections raced from several threads while jobs are acknowledged and
// logs read: one holder of the lock at a time, every other call refused with
// the lock's text, and no job left running.
TEST_F(Inspect, ConcurrentCallsShareTheLockAndTheCatalog) {
    auto snapshot = publish(files);
    // Atomic because four threads count into them at once. Each call adds to exactly one of the
    // two unless it fails for an unexpected reason.
    std::atomic<int> done{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Set in each worker because the refusal is recognised by its English text below.
            wick_core::i18n::detail::set_language(Language::English);
            for (int i = 0; i < 5; ++i) {
                auto result = inspect(snapshot.path);
                if (result)
                    ++done;
                else if (result.error() == "Another operation is already running")
                    ++refused;
                else
                    ADD_FAILURE() << result.error();
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            // The list is copied out in one catalog call and the jobs are acknowledged afterwards,
            // so no acknowledgement runs inside another use of the catalog. The answers are
            // ignored: jobs that are running or completed are expected to refuse.
            for (const auto& job : fixture.catalog([](auto& db) { return recovery::recent(db); }))
                wick_desktop::acknowledge_job(*fixture.state, job.id);
            // A new id has no log, so this reads the empty case while the other threads are busy.
            EXPECT_TRUE(wick_desktop::read_backup_log(*fixture.state, wick_core::uuid::new_v4()));
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_GE(done.load(), 1);
    // Four threads with five calls each make 20. A smaller sum means that some call failed with
    // another text.
    EXPECT_EQ(done + refused, 20);
    auto all = jobs();
    // Refused calls leave no job, so the stored jobs match the successes one to one.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(done.load()));
    for (const auto& job : all) EXPECT_EQ(job.status, "completed");
}

// ------------------------------------------------------------------ reveal

// A file manager on a bus: answers ShowItems (or refuses it) and records
// the URIs it was given.
class FakeFileManager {
public:
    // Returns only after the thread has reported whether its setup worked, so a test cannot send
    // its request before the name is on the bus. Waiting here also keeps `ready`, a local that the
    // thread uses by reference, alive until the result is in.
    FakeFileManager(const std::string& address, bool refuse) : refuse_(refuse) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { serve(address, ready); });
        if (!started.get()) {
            // The join must come before the throw: the destructor does not run for an object whose
            // constructor failed, and destroying a joinable std::thread ends the program.
            thread_.join();
            throw std::runtime_error("the fake file manager did not start");
        }
    }
    ~FakeFileManager() {
        // The loop looks at this flag between messages and waits at most 50 ms at a time, so the
        // join returns soon after.
        stop_ = true;
        thread_.join();
    }
    // Returns a copy made under the lock, because the bus thread may still be adding entries.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Runs on the bus thread. sd-bus takes a plain function, so the object arrives through the
    // user data pointer, which serve() sets to `this`.
    static int show_items(sd_bus_message* message, void* self_, sd_bus_error* error) {
        auto* self = static_cast<FakeFileManager*>(self_);
        char** uris = nullptr;
        const char* startup = nullptr;
        if (int r = sd_bus_message_read_strv(message, &uris); r < 0) return r;
        // The arguments must be read in signature order, `as` and then `s`. This string belongs to
        // the message and is not freed, unlike the array above, which sd-bus allocates for the
        // caller.
        if (int r = sd_bus_message_read(message, "s", &startup); r < 0) return r;
        {
            std::lock_guard lock(self->mutex_);
            for (char** uri = uris; uri && *uri; ++uri) self->calls_.push_back(*uri);
            // The startup id goes in as one more entry, so a request for one file leaves two
            // entries: its URI and `startup=` with the id.
            self->calls_.push_back(std::string("startup=") + startup);
        }
        for (char** uri = uris; uri && *uri; ++uri) free(*uri);
        free(uris);
        // Refusal comes after recording, so a test can see that the file manager was asked even
        // when it declined. The negative value returned here makes sd-bus send the error as the
        // reply.
        if (self->refuse_) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.Failed", "no window");
        return sd_bus_reply_method_return(message, "");
    }

    void serve(const std::string& address, std::promise<bool>& ready) {
        // Static because sd-bus keeps using the table for as long as the object is registered
        // instead of copying it.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("ShowItems", "ass", "", show_items, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        sd_bus* bus = nullptr;
        sd_bus_slot* slot = nullptr;
        // The chain stops at the first step that fails. The name is requested last, so anyone who
        // finds it on the bus also finds the object and its method ready.
        bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                  sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                  sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", vtable, this) >= 0 &&
                  sd_bus_request_name(bus, "org.freedesktop.FileManager1", 0) >= 0;
        // Set once, for success and failure alike. `ready` must not be used after this, because
        // the constructor that owns it may already have returned.
        ready.set_value(ok);
        while (ok && !stop_) {
            // A positive result means that something was handled and more may be queued, so the
            // loop goes on at once and waits only when there is nothing left.
            if (sd_bus_process(bus, nullptr) > 0) continue;
            sd_bus_wait(bus, 50'000);
        }
        sd_bus_slot_unref(slot);
        // Flushing sends a reply that is still queued before the connection closes. `bus` is null
        // only if it could not be created.
        if (bus) sd_bus_flush_close_unref(bus);
    }

    bool refuse_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    // Guarded by `mutex_`: filled on the bus thread, read from the test's thread.
    std::vector<std::string> calls_;
    std::thread thread_;
};

// Adds to the inspection fixture a recording xdg-open that is found before any installed one, so
// no test here opens a real window.
class Reveal : public Inspect {
protected:
    void SetUp() override {
        Inspect::SetUp();
        // Skipping in SetUp keeps the test body from running, so every reveal test is skipped
        // where no private bus can be started, even one that does not start a bus itself.
        if (auto why = tarnwick_test::dbus_unavailable(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(tools);
        recording_xdg_open(0);
    }
    // An xdg-open that writes its arguments, one a line, and exits with `code`.
    void recording_xdg_open(int code) {
        const fs::path script = tools / "xdg-open";
        // Lines are appended, so several openings would all show; a test that wants to see only
        // the next one removes the log first. Calling this again replaces the script and with it
        // the exit code.
        tarnwick_test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                              log_file.string() + "'; done\nexit " + std::to_string(code) + "\n");
        // Without execute permission the script could not be started at all.
        fs::permissions(script, fs::perms::owner_all);
    }
    // No log file means that xdg-open was never run, which reads as an empty string.
    std::string opened() { return fs::exists(log_file) ? tarnwick_test::read_file(log_file) : ""; }
    // A copy in an archive folder whose name needs encoding in a URI.
    wick_desktop::Snapshot odd_copy() {
        // Cyrillic letters, a space and `#`, which would start a fragment if it stood in a URI
        // unescaped.
        const fs::path folder = fixture.dir.path() / "Мои архивы #1";
        fs::create_directories(folder);
        auto manifest = archive::manifest(wick_core::uuid::new_v4(), project, "sftp", files);
        return record(archive::write_archive(folder, files, manifest), manifest.id);
    }

    TempDir bin;
    fs::path tools = bin.path() / "bin";
    fs::path log_file = bin.path() / "opened";
    // The test's folder comes first so that its xdg-open wins; the system folders stay for the
    // tools that the script and the code under test may need.
    EnvGuard path{"PATH", tools.string() + ":/usr/bin:/bin"};
};

TEST_F(Reveal, TheFileManagerOnTheSessionBusSelectsTheFile) {
    tarnwick_test::PrivateBus bus;
    EnvGuard session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeFileManager manager(bus.address(), false);
    auto copy = odd_copy();
    auto result = wick_desktop::reveal_archive(*fixture.state, copy.id);
    ASSERT_TRUE(result) << result.error();
    // The file manager receives the resolved path, so the temporary folder is resolved as well.
    // Joining an empty component adds the final slash.
    const std::string folder = (fs::canonical(fixture.dir.path()) / "").string();
    // Each UTF-8 byte is escaped on its own: the first letter, U+041C, is the bytes D0 9C and
    // becomes `%D0%9C`, the space becomes `%20` and `#` becomes `%23`. The slashes between folders
    // stay as they are.
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"file://" + folder + "%D0%9C%D0%BE%D0%B8%20%D0%B0%D1%80%D1%"
                                                                              "85%D0%B8%D0%B2%D1%8B%20%231/" +
                                                             copy.id + ".tar",
                                                         "startup="}));
    // Once the file manager has accepted the request, the fallback must not open a second window.
    EXPECT_EQ(opened(), "");
}

TEST_F(Reveal, WithoutAFileManagerTheFolderIsOpened) {
    tarnwick_test::PrivateBus bus;
    auto copy = odd_copy();
    // The script writes one argument per line, so this matches a single run with the plain folder
    // path as its only argument, neither a URI nor the file itself.
    const std::string folder = fs::path(copy.path).parent_path().string() + "\n";
    {
        // A file manager that refuses the request.
        EnvGuard session("DBUS_SESSION_BUS_ADDRESS", bus.address());
        FakeFileManager manager(bus.address(), true);
        ASSERT_TRUE(wick_desktop::reveal_archive(*fixture.state, copy.id));
        // One URI and the startup entry: the file manager was asked first, and the folder was
        // opened only after it refused.
        EXPECT_EQ(manager.calls().size(), 2u);
        EXPECT_EQ(opened(), folder);
    }
    // Cleared because the script appends; otherwise the next check would see this folder again, or
    // pass on the old line alone.
    fs::remove(log_file);
    {
        // A bus nobody serves the file manager on.
        EnvGuard session("DBUS_SESSION_BUS_ADDRESS", bus.address());
        ASSERT_TRUE(wick_desktop::reveal_archive(*fixture.state, copy.id));
        EXPECT_EQ(opened(), folder);
    }
    fs::remove(log_file);
    {
        // No session bus at all.
        EnvGuard session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bin.path() / "no-bus").string());
        ASSERT_TRUE(wick_desktop::reveal_archive(*fixture.state, copy.id));
        EXPECT_EQ(opened(), folder);

        // From here xdg-open still runs but reports failure, so both ways of showing the archive
        // have failed and the call has to say so.
        recording_xdg_open(3);
        auto call = [&] { return wick_desktop::reveal_archive(*fixture.state, copy.id); };
        EXPECT_EQ(texts_in_both<wick_desktop::Done>(call),
                  Texts("Не удалось показать архив в файловом менеджере",
                                                      "Could not show the archive in the file manager"));
        // With the script gone, the search would go on to the system folders in PATH and could
        // start an installed xdg-open. The case of a missing program is therefore tried only where
        // none is installed.
        if (!fs::exists("/usr/bin/xdg-open")) {
            fs::remove(tools / "xdg-open");
            EXPECT_NE(call().error().find("No such file or directory"), std::string::npos) << call().error();
        }
    }
}

TEST_F(Reveal, RefusesUnknownMissingAndOddCopies) {
    // With no session bus, a request that wrongly got past the checks would fall through to
    // xdg-open and show up in its log.
    EnvGuard session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bin.path() / "no-bus").string());
    auto gone = publish(files);
    fs::remove(gone.path);
    auto folder = publish(files);
    fs::remove(folder.path);
    // A folder takes the archive's exact path, so the path exists and only a check of its type can
    // refuse it.
    fs::create_directory(folder.path);
    struct Case {
        std::string id;
        Texts texts;
    };
    const Case cases[] = {
        {wick_core::uuid::new_v4(), {"Архив не найден в истории копий", "Archive not found in the backups"}},
        {gone.id,
         {"Файл архива не найден. Возможно, он перемещён или диск отключён.",
          "Archive file not found. It may have moved or the drive may be disconnected."}},
        {folder.id, {"Путь архива не является файлом", "The archive path does not point to a file"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts_in_both<wick_desktop::Done>([&] { return wick_desktop::reveal_archive(*fixture.state, c.id); }),
                  c.texts);
    // Nothing was opened for any of them, and no read was left open.
    EXPECT_EQ(opened(), "");
    // Three early returns in two languages have gone through the catalog lookup, and none may
    // leave its statement open.
    EXPECT_EQ(wal_restarts(fixture.root()), "");
}

}  // namespace
