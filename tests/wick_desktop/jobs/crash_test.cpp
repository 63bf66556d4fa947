// kill -9 at each phase of a backup: a child process backs up a folder of the
// test sshd and is killed at a named phase; the next start-up recovery must
// leave no temporary file, register a published archive exactly once, mark
// the job interrupted with its text, and lose no earlier snapshot record.
// The same for the real run of a stored project, through its preparation,
// its run and its commit, after which the next backup must succeed.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/member_checks.hpp"
#include "support/catalog_fixture.hpp"
#include "support/memory_store.hpp"
#include "support/snapshot_archive.hpp"
#include "support/sshd.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/sftp/sftp.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/projects/project_save.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace {

namespace fs = std::filesystem;
namespace recovery = wick_desktop::recovery;
// The first test hands this id to the child and later lists snapshots by it. The second test uses
// the id that store_profile returns instead.
const std::string PROJECT = "7d3c9a52-1f0e-4c8b-9a61-0b2e5d4f8c17";

// One server serves all cases of a test, while each case has its own data root. The site does not
// change between cases, so a difference in the outcome comes from the phase and not from the
// content.
struct Server {
    tarnwick_test::Sshd sshd;
    tarnwick_test::SshKey key;
    std::string host_key;
    fs::path site;
    // Members are constructed before this body runs, so sshd already has its port and folder when
    // the key is authorized and the host key is read from it.
    Server() {
        key = sshd.authorized_key("crash");
        host_key = wick_core::source::inspect_host("127.0.0.1", std::uint16_t(sshd.port()));
        site = sshd.files() / "site";
        fs::create_directories(site / "sub");
        tarnwick_test::write_file(site / "a.txt", "alpha");
        tarnwick_test::write_file(site / "sub" / "b.txt", "beta");
        // This file holds 8,388,608 bytes against 5 and 4 in the text files, so nearly all of the
        // transfer is spent on it.
        tarnwick_test::write_file(site / "big.bin", tarnwick_test::snapshot_archive::pattern(8 * 1024 * 1024));
    }
};

// Starts the child backup; with a phase, waits until it stands there.
tarnwick_test::Child backup(const Server& server, const fs::path& root, const std::string& phase,
                            const fs::path& log) {
    // Returns right after the spawn. A caller that needs the child at a phase must poll the log
    // with wait_for_line before it sends the signal.
    auto child = tarnwick_test::Child::spawn({TARNWICK_BACKUP_CHILD, root.string(), PROJECT,
                                              std::to_string(server.sshd.port()), server.host_key,
                                              server.key.private_key.string(), server.site.string(),
                                              tarnwick_test::current_user(), phase},
                                             log);
    return child;
}

// Gives up after 600 polls of 50 ms, about 30 seconds, and returns false so that the caller can
// print the log. The text is matched anywhere in the log, not as a whole line.
bool wait_for_line(const fs::path& log, const std::string& line) {
    for (int i = 0; i < 600; ++i) {
        // The log may not exist yet in the first rounds; that counts as not reached and is not an
        // error.
        if (fs::exists(log) && tarnwick_test::read_file(log).find(line) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Collects what a crash may leave behind: temporary names among the archives, and whatever lies in
// the work folder. Finished archives are not listed. Directory order is unspecified, so the result
// is only good for a comparison with the empty list.
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    // Iterating over a missing folder throws, so both folders must exist under the root before
    // this is called.
    for (const auto& entry : fs::directory_iterator(root / "archives"))
        if (entry.path().filename().native().starts_with(".tarnwick-")) out.push_back(entry.path().filename());
    for (const auto& entry : fs::directory_iterator(root / "work")) out.push_back("work/" + entry.path().filename().string());
    return out;
}

// The data root opened as the next start opens it, and its start-up
// recovery run in English.
std::pair<std::shared_ptr<wick_desktop::AppState>, wick_desktop::Result<recovery::Report>> next_start(
    const fs::path& root, std::shared_ptr<wick_desktop::credentials::Store> store) {
    // The order matters: the plan is made from the opened state, and the run carries out that
    // plan. The state is returned as well, so that a test can look into the catalog after the
    // recovery.
    auto state = wick_desktop::open_app_state(root, std::move(store));
    auto plan = wick_desktop::prepare_startup_recovery(*state);
    if (!plan) return {state, wick_desktop::Result<recovery::Report>::failure(plan.error())};
    // Recovery writes its text into the job record, and the tests compare that text literally, so
    // the language has to be fixed while it runs.
    auto report = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        return wick_desktop::run_startup_recovery(*state, *plan, [](const fs::path&) {});
    });
    return {state, std::move(report)};
}

TEST(Crash, KillAtEachPhaseThenRecover) {
    if (auto reason = tarnwick_test::Sshd::unavailable(); !reason.empty()) GTEST_SKIP() << reason;
    Server server;
    // The flag decides which of two outcomes is expected: a registered snapshot with a completed
    // job, or an interrupted job with no new snapshot.
    struct Case {
        const char* phase;
        bool archive_published;
    };
    // Only the last case has its archive in place when the signal arrives. A finished temporary
    // file does not count as published, so "temporary" still ends as interrupted.
    const Case cases[] = {{"listing", false}, {"mid-file", false}, {"temporary", false}, {"published", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        tarnwick_test::TempDir dir;
        fs::path root = dir.path() / "data";
        // An earlier, complete backup.
        std::string first_id;
        {
            auto child = backup(server, root, "none", dir.path() / "first.log");
            std::string output = tarnwick_test::read_file(dir.path() / "first.log");
            ASSERT_EQ(child.wait(), 0) << output;
            // Read again after the exit, because the text taken before the wait may stop short of
            // the final line.
            output = tarnwick_test::read_file(dir.path() / "first.log");
            ASSERT_NE(output.find("done "), std::string::npos) << output;
            // The marker "done " has 5 characters and the id after it 36, the length of a UUID in
            // text form.
            first_id = output.substr(output.find("done ") + 5, 36);
        }
        fs::path log = dir.path() / "child.log";
        auto child = backup(server, root, c.phase, log);
        // The signal may only be sent once the phase is in the log; sent earlier, it would hit the
        // child at some unknown point and the case would test something else.
        ASSERT_TRUE(wait_for_line(log, std::string("phase ") + c.phase)) << tarnwick_test::read_file(log);
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        // A negative result carries the signal number. It proves that the child died from the
        // signal and did not finish by itself first.
        EXPECT_EQ(child.wait(), -SIGKILL);
        // At "listing" no claim is made about files on disk. In the later phases an empty list
        // would mean that the clean-up check below proves nothing.
        if (std::string(c.phase) != "listing") {
            EXPECT_FALSE(leftovers(root).empty());  // the crash left something to repair
        }

        auto [state, report] = next_start(root, std::make_shared<tarnwick_test::WatchedStore>());
        ASSERT_TRUE(report.ok()) << report.error();
        // The streamed part is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(report->warnings.empty()) << report->warnings.front();
        EXPECT_TRUE(state->startup_recovery_complete());
        EXPECT_EQ(leftovers(root), std::vector<std::string>{});

        // Planning once more, after the recovery, is used here as a way to read the job records
        // with their new status.
        auto jobs = state->catalog.with([&](auto& db) { return recovery::plan(db, state->root).jobs; });
        ASSERT_EQ(jobs.size(), 2u);
        // The order of the two jobs is not relied on; the killed one is whichever does not carry
        // the first backup's id.
        const recovery::Job& killed = jobs[0].id == first_id ? jobs[1] : jobs[0];
        auto page = wick_desktop::snapshot_page(*state, PROJECT, std::nullopt);
        ASSERT_TRUE(page.ok()) << page.error();
        if (c.archive_published) {
            // The archive was complete but had no snapshot record. Recovery adds that one record
            // and completes the job, so the page shows the earlier copy plus this one, 2 in all.
            EXPECT_EQ(report->registered, 1u);
            EXPECT_EQ(report->interrupted, 0u);
            EXPECT_EQ(killed.status, "completed");
            EXPECT_FALSE(killed.error);
            EXPECT_EQ(page->snapshots.size(), 2u);
        } else {
            EXPECT_EQ(report->registered, 0u);
            EXPECT_EQ(report->interrupted, 1u);
            EXPECT_EQ(killed.status, "interrupted");
            EXPECT_EQ(killed.error, "Пелко closed before the backup could be confirmed. Run the backup again.");
            ASSERT_EQ(page->snapshots.size(), 1u);  // the earlier copy, still there
            EXPECT_EQ(page->snapshots[0].id, first_id);
        }
        // A second start registers nothing twice.
        auto again = wick_desktop::prepare_startup_recovery(*state);
        auto second = wick_desktop::run_startup_recovery(*state, *again, [](const fs::path&) {});
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(second->registered, 0u);
        // Counts the rows of the table directly, so a duplicate would show even if the page left
        // it out: 2 when the killed run had published, otherwise 1.
        EXPECT_EQ(state->catalog.with([](auto& db) {
                      auto s = db.prepare("SELECT count(*) FROM snapshots");
                      s.step();
                      return s.integer(0);
                  }),
                  c.archive_published ? 2 : 1);
    }
}

// The real run of a stored project, killed at each of its phases.
TEST(Crash, KillTheRealRunAtEachPhaseThenRecover) {
    if (auto reason = tarnwick_test::Sshd::unavailable(); !reason.empty()) GTEST_SKIP() << reason;
    Server server;
    // No logind: the sleep guard of the run is an inactive no-op.
    tarnwick_test::TempDir nowhere;
    // The socket path lies in an empty temporary folder, so nothing answers there. It is set
    // before the first child is spawned and stays set for all cases.
    tarnwick_test::EnvGuard system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "none").string());
    struct Case {
        const char* phase;
        bool archive_published;
    };
    // The last two cases share their expectations, although the record may already be in the
    // catalog at "committed". The checks below therefore look at the final state, not at how many
    // records recovery added.
    const Case cases[] = {{"admitted", false},     {"listing", false},     {"transfer", false},
                          {"verification", false}, {"publication", true}, {"committed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        tarnwick_test::TempDir dir;
        const fs::path root = dir.path() / "data";
        std::string project;
        {
            // The inner scope ends this process's hold on the state before a child opens the same
            // data root.
            auto state = wick_desktop::open_app_state(root, std::make_shared<tarnwick_test::MemoryStore>());
            wick_desktop::Profile profile;
            profile.name = "Site";
            profile.domain = "example.test";
            profile.source.kind = "sftp";
            profile.source.root = server.site.string();
            profile.source.host = "127.0.0.1";
            profile.source.port = static_cast<std::uint16_t>(server.sshd.port());
            profile.source.username = tarnwick_test::current_user();
            profile.source.host_key = server.host_key;
            profile.source.auth.method = "key";
            profile.source.auth.private_key = server.key.private_key.string();
            profile.source.parallel_downloads = 1;
            // The sign-in uses a key file and no secrets are passed, so the child can work from
            // the stored project alone.
            project = wick_desktop::store_profile(*state, profile, {});
        }
        // Passes only the root, the project id and the phase. The connection details come from the
        // stored project, unlike in the first test, where they are arguments.
        auto run = [&](const std::string& phase, const fs::path& log) {
            return tarnwick_test::Child::spawn({TARNWICK_BACKUP_CHILD, "run", root.string(), project, phase}, log);
        };
        // Runs a backup to its end and returns its id, or an empty string when the log has no
        // "done " line. The check inside is an EXPECT because an ASSERT can only be used in a
        // function returning void; callers test the returned id.
        auto completed_run = [&](const std::string& name) {
            const fs::path log = dir.path() / (name + ".log");
            const int status = run("none", log).wait();
            const std::string output = tarnwick_test::read_file(log);
            EXPECT_EQ(status, 0) << output;
            const auto at = output.find("done ");
            return at == std::string::npos ? std::string() : output.substr(at + 5, 36);
        };
        const std::string first = completed_run("first");
        ASSERT_FALSE(first.empty());
        // An archive is named after the id of its job, which is also how the killed job's file is
        // looked for further down.
        const fs::path first_archive = root / "archives" / (first + ".tar");
        // The bytes are kept from before the crash, so that even a rewrite yielding a valid
        // archive would be noticed.
        const std::string first_bytes = tarnwick_test::read_file(first_archive);

        const fs::path log = dir.path() / "child.log";
        auto child = run(c.phase, log);
        ASSERT_TRUE(wait_for_line(log, std::string("phase ") + c.phase)) << tarnwick_test::read_file(log);
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        EXPECT_EQ(child.wait(), -SIGKILL);

        auto [state, report] = next_start(root, std::make_shared<tarnwick_test::MemoryStore>());
        ASSERT_TRUE(report.ok()) << report.error();
        EXPECT_TRUE(report->warnings.empty()) << report->warnings.front();
        EXPECT_EQ(leftovers(root), std::vector<std::string>{});
        EXPECT_EQ(state->catalog.with([](auto& db) {
                      // SQLite answers with the single row "ok" when it finds no damage, so a kill
                      // in the middle of a write must not show here.
                      auto s = db.prepare("PRAGMA integrity_check");
                      s.step();
                      return s.text(0);
                  }),
                  "ok");

        auto jobs = state->catalog.with([&](auto& db) { return recovery::plan(db, state->root).jobs; });
        ASSERT_EQ(jobs.size(), 2u);
        const recovery::Job& killed = jobs[0].id == first ? jobs[1] : jobs[0];
        // Checks the disk apart from the catalog: before publication no file may stand under the
        // final name, and afterwards recovery must not have deleted it.
        EXPECT_EQ(fs::exists(root / "archives" / (killed.id + ".tar")), c.archive_published);
        auto page = wick_desktop::snapshot_page(*state, project, std::nullopt);
        ASSERT_TRUE(page.ok()) << page.error();
        if (c.archive_published) {
            EXPECT_EQ(killed.status, "completed");
            EXPECT_FALSE(killed.error);
            EXPECT_EQ(page->snapshots.size(), 2u);
        } else {
            EXPECT_EQ(killed.status, "interrupted");
            EXPECT_EQ(killed.error, "Пелко closed before the backup could be confirmed. Run the backup again.");
            ASSERT_EQ(page->snapshots.size(), 1u);
        }
        // The earlier copy is untouched and still verifies.
        EXPECT_EQ(tarnwick_test::read_file(first_archive), first_bytes);
        EXPECT_NO_THROW(wick_core::snapshot::inspect(first_archive, std::nullopt, std::nullopt, tarnwick_test::member_checks()));
        // Drops the catalog held by this process before the next child opens the same root.
        state.reset();

        // A job left as running, or a stale file, could block a later run; a complete backup in
        // the same root shows that recovery left the project usable.
        EXPECT_FALSE(completed_run("next").empty());
    }
}

}  // namespace
