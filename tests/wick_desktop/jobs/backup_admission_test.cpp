// Admission under contention: one backup of a project at a time, at most
// four preparations in the whole process while the credential store keeps
// them waiting, stops that end the wait at once, a project edited during its
// preflight, the live progress read while a run writes it, a scheduled
// backup's claim, and a backup and a deletion of one project at once.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/backup_run_fixture.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/projects/project_save.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

using namespace wick_desktop;
using tarnwick_test::BackupFixture;
using wick_core::cancel::Cancellation;
using namespace std::chrono_literals;

namespace {

// A credential store whose reads wait at a gate until it is opened.
class GatedStore final : public credentials::Store {
public:
    // The reader announces itself before it waits, so wait_for_waiting can tell that it has
    // arrived. The mutex is released before the inner store is read; it guards only the gate.
    std::optional<Secret> get(const credentials::Entry& entry) override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            // The predicate is checked again after each wake-up, because the same condition
            // variable also signals arrivals, not just the opening.
            changed_.wait(lock, [&] { return open_; });
            --waiting_;
        }
        return inner_.get(entry);
    }
    void set(const credentials::Entry& entry, std::string_view secret) override { inner_.set(entry, secret); }
    bool remove(const credentials::Entry& entry) override { return inner_.remove(entry); }

    // Stops later reads only; one that has already passed the gate goes on.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `n` reads wait at the gate.
    bool wait_for_waiting(int n) {
        // Gives up after 20 seconds and returns false, so a test fails instead of hanging when no
        // read arrives.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return waiting_ >= n; });
    }

private:
    tarnwick_test::MemoryStore inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Starts open, so that setting up a root doesn't block. A test closes the gate once its
    // project is stored.
    bool open_ = true;
    int waiting_ = 0;
};

// A data root whose one project (SFTP, password sign-in) needs a secret from
// the gated store; no server is contacted before the run.
struct GatedRoot {
    // The order of the members matters: the state is opened from the directory and the store, so
    // both come first and outlive it.
    tarnwick_test::TempDir dir;
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
    std::shared_ptr<AppState> state = open_app_state(dir.path() / "data", store);
    std::string project;

    GatedRoot() {
        EXPECT_TRUE(prepare_startup_recovery(*state));
        Profile profile;
        profile.name = "Gated";
        profile.source.kind = "sftp";
        profile.source.root = "/srv";
        profile.source.host = "127.0.0.1";
        profile.source.username = "backup";
        // Has the form of an OpenSSH fingerprint: a 32-byte digest takes 43 base64 characters
        // without padding.
        profile.source.host_key = "SHA256:" + std::string(43, 'A');
        ProfileSecrets secrets;
        secrets.source = wick_core::SecretString("pw");
        project = store_profile(*state, profile, secrets);
    }
    std::int64_t jobs() {
        return state->catalog.with([](sqlite::Connection& c) {
            auto statement = c.prepare("SELECT COUNT(*) FROM jobs");
            statement.step();
            return statement.integer(0);
        });
    }
};

// Enters the cancellation on the calling thread, prepares, and keeps only a text. The prepared
// backup is destroyed on return, which also gives its operation lock back, so callers can check
// that lock afterwards.
std::string english_prepare(const std::shared_ptr<AppState>& state, const std::string& project,
                            const Cancellation& cancellation) {
    return wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        auto scope = cancellation.enter();
        auto prepared = prepare_backup(state, project);
        return prepared ? std::string("prepared") : prepared.error();
    });
}

// Polls for at most 2000 times 10 ms, about 20 seconds, and then asks once more for the final
// answer.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

}  // namespace

TEST(BackupAdmission, FourPreparationsAtOnceAndAFifthRefused) {
    std::vector<std::unique_ptr<GatedRoot>> roots;
    // Five separate roots, each with its own operation lock. The fifth refusal can therefore come
    // only from the count shared by the whole process.
    for (int i = 0; i < 5; ++i) roots.push_back(std::make_unique<GatedRoot>());
    for (auto& root : roots) root->store->close();

    std::vector<Cancellation> stops(4);
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return english_prepare(roots[i]->state, roots[i]->project, stops[i]);
        }));
    // Once each store has a waiting read, all four preparations surely hold their slots and the
    // count below is stable.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(roots[i]->store->wait_for_waiting(1));
    EXPECT_EQ(ACTIVE_PREPARATIONS.load(), 4u);

    // The fifth is refused at once, without a thread of its own.
    EXPECT_EQ(english_prepare(roots[4]->state, roots[4]->project, Cancellation()),
              "Backup preparation timed out. Check the drive and the system credential store.");
    EXPECT_EQ(ACTIVE_PREPARATIONS.load(), 4u);
    // The refusal gave its operation lock back.
    EXPECT_TRUE(roots[4]->state->operation_lock.try_acquire());

    // A stop ends each wait promptly; no job was made.
    for (int i = 0; i < 4; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        stops[i].request();
        // The gates are still closed here, so the wait ended through the stop and not because a
        // secret arrived.
        EXPECT_EQ(waiting[i].get(), "The user stopped the backup");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_EQ(roots[i]->jobs(), 0);
    }
    // The preflight threads still hold their slots until the store answers.
    EXPECT_EQ(ACTIVE_PREPARATIONS.load(), 4u);
    for (auto& root : roots) root->store->open();
    // The preflight threads finish on their own after the gates open, hence the polling. Waiting
    // for zero also keeps their slots from counting against later tests in this process.
    EXPECT_TRUE(wait_until([] { return ACTIVE_PREPARATIONS.load() == 0; }));
}

TEST(BackupAdmission, OneBackupOfAProjectAtATime) {
    GatedRoot root;
    root.store->close();
    auto first = std::async(std::launch::async, [&] { return english_prepare(root.state, root.project, Cancellation()); });
    // The first call is now inside its preflight and holds the operation lock, so the three others
    // are certain to meet it.
    ASSERT_TRUE(root.store->wait_for_waiting(1));
    std::vector<std::future<std::string>> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(
            std::async(std::launch::async, [&] { return english_prepare(root.state, root.project, Cancellation()); }));
    // They are answered while the gate is still closed, so a refused call doesn't queue behind the
    // first.
    for (auto& other : others) EXPECT_EQ(other.get(), "Another operation is already running");
    root.store->open();
    // The refusals did no harm to the waiting preparation; it completes and creates the only job.
    EXPECT_EQ(first.get(), "prepared");
    EXPECT_EQ(root.jobs(), 1);
    // The prepared backup went away with its future's result: the lock is free.
    EXPECT_TRUE(root.state->operation_lock.try_acquire());
}

TEST(BackupAdmission, AProjectEditedDuringItsPreflightIsRefused) {
    GatedRoot root;
    Profile other;
    other.name = "Other";
    // Takes over the first project's source, so the two projects differ in name and id only.
    other.source = root.state->catalog.with([&](sqlite::Connection& c) { return profiles::find(c, root.project)->source; });
    ProfileSecrets secrets;
    secrets.source = wick_core::SecretString("pw");
    const std::string second = store_profile(*root.state, other, secrets);

    // The edit of the other project is the control case: a check that looked only at the catalog's
    // version would refuse it as well.
    for (bool same : {false, true}) {
        SCOPED_TRACE(same ? "same project" : "another project");
        root.store->close();
        auto prepared =
            std::async(std::launch::async, [&] { return english_prepare(root.state, root.project, Cancellation()); });
        // The edit must land after the preparation has read the project and before it finishes,
        // and the closed gate holds it at that point.
        ASSERT_TRUE(root.store->wait_for_waiting(1));
        // Both edits bump the catalog's data version; only one touches this project.
        root.state->catalog.with([&](sqlite::Connection& c) {
            auto stored = profiles::find(c, same ? root.project : second);
            stored->name += " (edited)";
            // Rewrites the row directly, so nothing but the stored JSON changes and no secret is
            // involved.
            c.run("UPDATE profiles SET json=?2 WHERE id=?1", stored->id, stored->compact());
        });
        root.store->open();
        std::string answer = prepared.get();
        EXPECT_EQ(answer, same ? "The project changed during backup preparation. Start the backup again."
                               : "prepared");
    }
}

TEST(BackupAdmission, ProgressIsReadWhileTheRunWritesIt) {
    if (!tarnwick_test::Sshd::unavailable().empty()) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    tarnwick_test::SftpServer server;
    tarnwick_test::TempDir folder;
    const std::filesystem::path site = server.sshd->files() / "site";
    std::filesystem::create_directories(site);
    for (int i = 0; i < 40; ++i)
        tarnwick_test::write_file(site / ("f" + std::to_string(i)), std::string(20000 + i, 'x'));
    BackupFixture fixture;
    const std::string id = fixture.save(BackupFixture::sftp_project(server, site));

    // The flag and the counter are shared between the threads and therefore atomic. job_id is used
    // by the reader thread alone.
    std::atomic<bool> running{true};
    std::atomic<int> seen{0};
    std::string job_id;
    std::thread reader([&] {
        while (running) {
            if (auto progress = current_progress(*fixture.state)) {
                if (!progress->phase.empty()) ++seen;
                if (job_id.empty()) job_id = progress->job_id;
            }
            // The result is ignored; the point is that the log is read while the run may be
            // writing it.
            if (!job_id.empty()) (void)backup_log::tail(fixture.root(), job_id);
        }
    });
    auto road = fixture.backup(id, Cancellation());
    // The reader is stopped and joined before the first ASSERT. An early return with a running
    // thread would end the whole test program.
    running = false;
    reader.join();
    ASSERT_TRUE(road.result) << road.result.error();
    EXPECT_TRUE(*road.result);
    // At least one read has to catch the run in a named phase; otherwise the reader never
    // overlapped it.
    EXPECT_GT(seen.load(), 0);
    // The progress disappears with the run.
    EXPECT_FALSE(current_progress(*fixture.state));
}

TEST(BackupAdmission, AClaimedJobWhosePreparationFailsIsClosed) {
    GatedRoot root;
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "failed");
        // The job is saved before the preparation, as a claim does, so a failure has to close an
        // existing record.
        recovery::Job claimed = recovery::new_job("backup", root.project, std::nullopt, std::nullopt);
        root.state->catalog.with([&](sqlite::Connection& c) { recovery::save(c, claimed); });
        Cancellation cancellation;
        // Requested before the call, so in that round two reasons to refuse exist at once: the
        // stop and the held lock.
        if (stop) cancellation.request();
        // A second backup holds the lock: the claimed one cannot be admitted.
        auto held = root.state->operation_lock.try_acquire();
        std::string answer = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
            auto scope = cancellation.enter();
            auto prepared = prepare_claimed_backup(root.state, root.project, claimed);
            return prepared ? std::string("prepared") : prepared.error();
        });
        // Frees the lock so that the next round can take it again.
        held.reset();
        auto closed = root.state->catalog.with([&](sqlite::Connection& c) {
            auto& query = c.cached("SELECT json FROM jobs WHERE id=?1");
            query.bind_all(claimed.id);
            EXPECT_TRUE(query.step());
            auto job = recovery::Job::parse(query.text(0));
            // The statement is cached on the connection; the reset ends its read before the
            // catalog is given back.
            query.reset();
            return job;
        });
        // The stop wins over the busy lock, and the job is closed as stopped, not failed.
        if (stop) {
            EXPECT_EQ(answer, "The user stopped the backup");
            EXPECT_EQ(closed.status, "stopped");
        } else {
            EXPECT_EQ(answer, "Another operation is already running");
            EXPECT_EQ(closed.status, "failed");
            // The job record keeps the same text that the caller received.
            EXPECT_EQ(closed.error, answer);
        }
    }
}

TEST(BackupAdmission, AScheduledBackupRunsOnlyForTheClaimThatWins) {
    namespace schedule = backup_schedule;
    GatedRoot root;
    auto at = [](const char* date, const char* time) {
        return schedule::LocalDateTime{schedule::parse_date(date), schedule::TimeOfDay::parse(time)};
    };
    auto jobs = [&] { return root.jobs(); };
    // Every two days at 10:00, saved at 09:00 on 1 May, so the first slot is the same day at
    // 10:00.
    ASSERT_TRUE(schedule::save(*root.state, root.project, {schedule::TimeOfDay::parse("10:00:00"), 2},
                               at("2026-05-01", "09:00:00")));
    // This copy is kept unchanged for the three calls below, like a scheduler that looked once and
    // acts later.
    const schedule::Schedule seen = root.state->catalog.with(
        [&](sqlite::Connection& c) { return schedule::list(c).at(root.project); });

    // Not due yet: no backup and no job.
    auto early = prepare_scheduled_backup(root.state, root.project, seen, at("2026-05-01", "09:59:59"));
    ASSERT_TRUE(early) << early.error();
    // Two levels of result: the outer one says that nothing failed, the empty inner one that there
    // is nothing to run.
    EXPECT_FALSE(*early);
    EXPECT_EQ(jobs(), 0);

    // Due: the claimed job is the one the preparation started.
    auto due = prepare_scheduled_backup(root.state, root.project, seen, at("2026-05-01", "10:00:00"));
    ASSERT_TRUE(due) << due.error();
    ASSERT_TRUE(*due);
    EXPECT_EQ((*due)->job.status, "running");
    EXPECT_EQ((*due)->job.kind, "backup");
    EXPECT_EQ(jobs(), 1);
    due->reset();  // the backup is dropped unrun

    // The same slot seen again: another claim already won it.
    auto again = prepare_scheduled_backup(root.state, root.project, seen, at("2026-05-01", "10:00:01"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(jobs(), 1);
}

namespace {

// The archive files under the data root.
int archive_files(const std::filesystem::path& root) {
    // Searches the whole tree, so an archive left in any subfolder is counted too.
    int n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".tar") ++n;
    return n;
}

}  // namespace

TEST(BackupAdmission, ABackupAndADeletionOfOneProjectAtOnce) {
    if (!tarnwick_test::Sshd::unavailable().empty()) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    tarnwick_test::SftpServer server;
    const std::filesystem::path site = server.sshd->files() / "site";
    std::filesystem::create_directories(site);
    for (int i = 0; i < 20; ++i) tarnwick_test::write_file(site / ("f" + std::to_string(i)), std::string(5000 + i, 'x'));
    BackupFixture fixture;
    fixture.state->recovery_complete = true;
    const Profile project = BackupFixture::sftp_project(server, site);
    auto english = [](auto call) { return wick_core::i18n::with_language(wick_core::i18n::Language::English, call); };
    // Folds the result into one text, "deleted" or the English reason, which the checks below
    // compare.
    auto delete_project = [&](const std::string& id) {
        auto deleted = english([&] { return deletion::project(*fixture.state, id); });
        return deleted ? std::string("deleted") : deleted.error();
    };

    // A deletion asked while the backup runs is refused; the copy is kept.
    {
        const std::string id = fixture.save(project);
        std::string refused;
        std::once_flag once;
        // The deletion is asked from inside the backup's own progress event, so the run is
        // certainly still going on. A run can send several such events; the once flag lets only
        // the first one ask.
        auto road = fixture.backup(id, Cancellation(), [&](const BackupEvent& event) {
            if (std::holds_alternative<BackupEvent::Progress>(event.value))
                std::call_once(once, [&] { refused = delete_project(id); });
        });
        ASSERT_TRUE(road.result) << road.result.error();
        EXPECT_EQ(refused, "Wait for the current operation to finish");
        EXPECT_EQ(fixture.count("snapshots"), 1);
        // The same request succeeds after the run has ended, and it takes the record and the
        // archive with it.
        EXPECT_EQ(delete_project(id), "deleted");
        EXPECT_EQ(fixture.count("snapshots"), 0);
        EXPECT_EQ(archive_files(fixture.root()), 0);
    }

    // A backup asked while the deletion removes the project's copies is
    // refused before it makes a job.
    {
        const std::string id = fixture.save(project);
        ASSERT_TRUE(fixture.backup(id, Cancellation()).result);
        // Counted after the good backup, so a job added by the refused one would show.
        const auto jobs = fixture.count("jobs");
        std::string refused;
        std::string deleted;
        std::thread deleter([&] {
            // The observer asks for a backup from within the deletion, just after an archive was
            // removed. The check for an empty text keeps it to one request.
            deletion::Observing observing([&](std::string_view step) {
                if (step == "archive removed" && refused.empty())
                    refused = english_prepare(fixture.state, id, Cancellation());
            });
            deleted = delete_project(id);
        });
        // The two texts are written by the other thread, so they may be read only after the join.
        deleter.join();
        EXPECT_EQ(deleted, "deleted");
        EXPECT_EQ(refused, "Another operation is already running");
        EXPECT_EQ(fixture.count("jobs"), jobs);
        EXPECT_EQ(fixture.count("profiles"), 0);
    }

    // Both at once, many times: one of them is refused or the backup finds
    // no project, and the catalog and the folder agree whoever won.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string id = fixture.save(project);
        // Holds the new thread until this one is about to start the backup. Without it the time to
        // start a thread would favour one side.
        std::atomic<bool> go{false};
        std::string deleted;
        std::thread deleter([&] {
            while (!go) std::this_thread::yield();
            deleted = delete_project(id);
        });
        go = true;
        auto road = fixture.backup(id, Cancellation());
        deleter.join();
        const bool backed_up = road.result && *road.result;
        // If the deletion won, the backup must not have produced a copy: no project, no record and
        // no archive may remain.
        if (deleted == "deleted") {
            EXPECT_EQ(fixture.count("profiles"), 0);
            EXPECT_EQ(fixture.count("snapshots"), 0);
            EXPECT_EQ(archive_files(fixture.root()), 0);
            EXPECT_FALSE(backed_up);
        } else {
            // Otherwise the deletion must have been refused because of the running backup, which
            // then finishes with one record and one archive.
            EXPECT_EQ(deleted, "Wait for the current operation to finish");
            EXPECT_TRUE(backed_up) << road.result.error();
            EXPECT_EQ(fixture.count("snapshots"), 1);
            EXPECT_EQ(archive_files(fixture.root()), 1);
            // Clears the project, so the next round starts from nothing and its counts of 0 and 1
            // hold.
            EXPECT_EQ(delete_project(id), "deleted");
        }
        // A refused backup may have no job at all. If one was made, it must not be left as
        // running, whoever won.
        if (road.job_id) {
            EXPECT_NE(fixture.job(*road.job_id)->status, "running");
        }
    }
}
