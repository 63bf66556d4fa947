// Deletion of copies and projects over real archives: the archive path
// rules, copies something depends on, an archive of another project, a file
// replaced after it was checked, a damaged archive that is forgotten or,
// in its own archive folder, deleted with its file, project deletion with unregistered archives and its secrets
// removed only after the catalog commit, and a deletion killed half-way.
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/copies.hpp"
#include "support/dbus.hpp"
#include "support/memory_store.hpp"
#include "support/messages.hpp"
#include "support/snapshot_archive.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/projects/project_save.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace {

namespace fs = std::filesystem;
namespace deletion = wick_desktop::deletion;
namespace credentials = wick_desktop::credentials;
using tarnwick_test::CopySpec;
using tarnwick_test::error_in_english;
using wick_desktop::AppState;

const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

const std::string DELETION_PROJECT = tarnwick_test::snapshot_archive::profile;
constexpr std::optional<std::size_t> FULL = std::nullopt;

template <class F>
auto english(F&& call) {
    return wick_core::i18n::with_language(wick_core::i18n::Language::English, std::forward<F>(call));
}

// A stored project (through the save, with its password in `store`) with a
// schedule and a policy.
void store_project(AppState& state, const std::string& id = DELETION_PROJECT) {
    wick_desktop::ProfileSecrets secrets;
    secrets.source = wick_core::SecretString("site password");
    ASSERT_EQ(wick_desktop::store_profile(state, tarnwick_test::sftp_project(id), secrets), id);
    namespace schedule = wick_desktop::backup_schedule;
    ASSERT_TRUE(schedule::save(state, id, {schedule::TimeOfDay::parse("03:00:00"), 1}).ok());
    state.catalog.with([&](auto& db) { wick_desktop::backup_management::store(db, id, {2, true}); });
    state.recovery_planned = true;
    state.recovery_complete = true;
}

// The project's source password as a backup would read it.
std::string password(AppState& state, const std::string& id = DELETION_PROJECT) {
    auto location = state.catalog.with([&](auto& db) { return credentials::locate(db, credentials::SFTP, id); });
    return std::string(credentials::fetch(*state.credentials, location, true).view());
}

// Counts of the project's rows in the tables its deletion clears.
std::string remains(AppState& state, const std::string& id = DELETION_PROJECT) {
    return state.catalog.with([&](wick_desktop::sqlite::Connection& db) {
        std::string out;
        for (const char* table : {"profiles", "backup_schedules", "backup_policies", "profile_credentials"}) {
            std::string column = std::string(table) == "profiles" ? "id" : "profile_id";
            auto s = db.prepare(std::string("SELECT count(*) FROM ") + table + " WHERE " + column + "=?1");
            s.bind(1, id);
            s.step();
            out += std::string(table) + "=" + std::to_string(s.integer(0)) + " ";
        }
        return out;
    });
}

// The credential-store items still to delete, as "service|account".
std::vector<std::string> queued(AppState& state) {
    return state.catalog.with([](wick_desktop::sqlite::Connection& db) {
        std::vector<std::string> out;
        auto s = db.prepare("SELECT service, account FROM credential_deletions ORDER BY rowid");
        while (s.step()) out.push_back(s.text(0) + "|" + s.text(1));
        return out;
    });
}

// Deletes the project in a child process killed with SIGKILL at `step`;
// empty when it reached the step, else the child's output.
std::string delete_killed_at(const fs::path& root, const std::string& step, const fs::path& log) {
    auto child = tarnwick_test::Child::spawn({TARNWICK_CATALOG_CHILD, "delete", root.string(), DELETION_PROJECT, step}, log);
    bool reached = false;
    for (int i = 0; i < 400 && !reached; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        reached = fs::exists(log) && tarnwick_test::read_file(log).find("step " + step) != std::string::npos;
    }
    ::kill(child.pid(), SIGKILL);
    child.wait();
    return reached ? "" : tarnwick_test::read_file(log);
}

const std::string ALL_THERE = "profiles=1 backup_schedules=1 backup_policies=1 profile_credentials=1 ";
const std::string ALL_GONE = "profiles=0 backup_schedules=0 backup_policies=0 profile_credentials=0 ";

struct Deletion : ::testing::Test {
    tarnwick_test::CatalogFixture fixture;
    AppState& state = *fixture.state;
    fs::path archives = state.root / "archives";
    void SetUp() override { store_project(state); }
};

TEST_F(Deletion, ArchivePathRules) {
    tarnwick_test::write_file(archives / "file.tar", "x");
    fs::create_directories(archives / "folder.tar");
    fs::create_symlink(archives / "file.tar", archives / "link.tar");
    fs::create_symlink(archives, state.root / "linked");
    const std::pair<fs::path, std::string> cases[] = {
        {"relative/a.tar", "Invalid archive path relative/a.tar"},
        {archives / "a.TAR", "Invalid archive path " + (archives / "a.TAR").string()},
        {archives / "a", "Invalid archive path " + (archives / "a").string()},
        {archives / "missing.plk", "false"},
        {archives / "file.tar", "true"},
        {archives / "folder.tar", "Пелко expects a regular archive file at " + (archives / "folder.tar").string()},
        {archives / "link.tar", "Пелко expects a regular archive file at " + (archives / "link.tar").string()},
        {state.root / "linked" / "file.tar",
         "The archive folder path has changed (" + (state.root / "linked").string() + ")"},
        {archives / "gone" / "a.twick",
         "The archive folder is unavailable (" + (archives / "gone").string() +
             "). Check the drive connection and folder permissions: No such file or directory"},
    };
    for (const auto& [path, expected] : cases) {
        std::string got = error_in_english([&, &path = path] {
            throw wick_core::Error(deletion::check_archive_path(path) ? "true" : "false");
        });
        EXPECT_EQ(got, expected) << path;
    }
}

TEST_F(Deletion, CopiesAndWhatDependsOnThem) {
    auto copies = tarnwick_test::add_copies(state, DELETION_PROJECT, {{FULL}, {0}, {FULL}});
    EXPECT_EQ(english([&] { return deletion::archive(state, copies[0].id); }).error(),
              "Another backup depends on this archive.");
    EXPECT_TRUE(deletion::archive(state, copies[1].id).ok());
    EXPECT_TRUE(deletion::archive(state, copies[0].id).ok());
    EXPECT_FALSE(fs::exists(copies[0].path));
    // A copy whose file is already gone: the row goes, the tombstone stays.
    fs::remove(copies[2].path);
    EXPECT_TRUE(deletion::archive(state, copies[2].id).ok());
    EXPECT_EQ(tarnwick_test::tombstones(state), (std::vector<std::string>{copies[1].id, copies[0].id, copies[2].id}));
    EXPECT_TRUE(tarnwick_test::rows_of(state, DELETION_PROJECT).empty());
    EXPECT_EQ(english([&] { return deletion::archive(state, copies[2].id); }).error(),
              "Archive not found in the backups");
}

TEST_F(Deletion, ConnectionLockIsKeptExceptForLocalProjects) {
    auto lock_of = [&](const std::string& id) {
        return fixture.catalog([&](wick_desktop::sqlite::Connection& db) {
            auto s = db.prepare("SELECT json_extract(json,'$.connection_locked') FROM profiles WHERE id=?1");
            s.bind(1, id);
            s.step();
            return s.optional_integer(0);
        });
    };
    auto sftp = tarnwick_test::add_copies(state, DELETION_PROJECT, {{FULL}});
    ASSERT_TRUE(deletion::archive(state, sftp[0].id).ok());
    EXPECT_EQ(lock_of(DELETION_PROJECT), 1);

    const std::string local_id = "6b1e2d3c-4a5f-4e6d-8c7b-9a0b1c2d3e4f";
    auto local = tarnwick_test::sftp_project(local_id);
    local.source.kind = "local";
    tarnwick_test::insert_project(state, local);
    auto copy = tarnwick_test::add_copy(state, local_id, archives, 5000);
    ASSERT_TRUE(deletion::archive(state, copy.id).ok());
    EXPECT_EQ(lock_of(local_id), 0);
}

// An archive drive gone for good: deleting a copy, forgetting one and
// deleting the project all go through, remove what they can reach and name
// every file they could not.
TEST_F(Deletion, ArchivesOnADriveThatIsGoneDoNotStopADeletion) {
    auto drive = std::make_unique<tarnwick_test::Tmpfs>(8 << 20);
    if (!drive->refusal().empty()) GTEST_SKIP() << drive->refusal();
    const fs::path away = fs::canonical(drive->path()) / "archives";
    fs::create_directories(away);
    auto here = tarnwick_test::add_copy(state, DELETION_PROJECT, archives, 1000);
    std::vector<wick_desktop::Snapshot> gone;
    for (std::uint64_t at : {2000, 3000, 4000}) gone.push_back(tarnwick_test::add_copy(state, DELETION_PROJECT, away, at));
    drive.reset();  // unmounted, its mount point removed
    auto note = [&](const wick_desktop::Snapshot& copy) {
        const fs::path path = copy.path;
        return "The backup was removed from the list, but its file " + copy.path + " was not deleted (The archive "
               "folder is unavailable (" + path.parent_path().string() + "). Check the drive connection and folder "
               "permissions: No such file or directory)";
    };

    auto one = english([&] { return deletion::archive(state, gone[0].id); });
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(*one, deletion::Notes{note(gone[0])});
    auto forgotten = english([&] { return deletion::forget(state, gone[1].id); });
    ASSERT_TRUE(forgotten.ok()) << forgotten.error();
    EXPECT_EQ(tarnwick_test::rows_of(state, DELETION_PROJECT), (std::vector<std::string>{here.id, gone[2].id}));

    auto all = english([&] { return deletion::project(state, DELETION_PROJECT); });
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all->notes, deletion::Notes{note(gone[2])});
    EXPECT_FALSE(fs::exists(here.path));
    EXPECT_EQ(remains(state), ALL_GONE);
    EXPECT_EQ(tarnwick_test::tombstones(state).size(), 4u);
}

TEST_F(Deletion, OnlyTheCheckedArchiveOfThisProjectIsRemoved) {
    // A manifest that names another project.
    auto foreign = tarnwick_test::add_copy(state, DELETION_PROJECT, archives, 1000);
    namespace archive = tarnwick_test::snapshot_archive;
    archive::write_archive(archives, {{"a", "b"}}, archive::manifest(foreign.id, "someone-else", "sftp", {{"a", "b"}}));
    std::string error = english([&] { return deletion::archive(state, foreign.id); }).error();
    EXPECT_EQ(error, "Could not verify which project owns archive " + foreign.path +
                         ": Archive identity does not match the catalog");
    EXPECT_TRUE(fs::exists(foreign.path));
    EXPECT_EQ(tarnwick_test::rows_of(state, DELETION_PROJECT).size(), 1u);
    // Readable but another project's: it stops the project's deletion too.
    EXPECT_EQ(english([&] { return deletion::project(state, DELETION_PROJECT); }).error(), error);
    EXPECT_EQ(remains(state), ALL_THERE);

    // A file put in place of the archive after it was checked.
    auto checked = tarnwick_test::add_copy(state, DELETION_PROJECT, archives, 2000);
    auto handle = deletion::verify_archive(checked.path, checked.id, DELETION_PROJECT);
    ASSERT_TRUE(handle);
    std::string contents = tarnwick_test::read_file(checked.path);
    fs::remove(checked.path);
    tarnwick_test::write_file(checked.path, contents);
    error = error_in_english([&] {
        fixture.catalog([&](auto& db) { deletion::remove_archive(db, checked.id, checked.path, handle); });
    });
    EXPECT_EQ(error, "Could not verify which project owns archive " + checked.path);
    EXPECT_TRUE(fs::exists(checked.path));
    EXPECT_EQ(tarnwick_test::rows_of(state, DELETION_PROJECT).size(), 2u);
    EXPECT_TRUE(tarnwick_test::tombstones(state).empty());
}

// An archive that cannot be unlinked (its drive remounted read-only) keeps
// its copy whole: the tombstone this removal added goes again, so the copy is
// not taken for a deletion cut short, while a tombstone that was there before
// (an earlier removal cut short) stays for start-up recovery to settle.
TEST_F(Deletion, AFailedUnlinkTakesBackOnlyTheTombstoneItAdded) {
    tarnwick_test::Tmpfs drive(8 << 20);
    if (!drive.refusal().empty()) GTEST_SKIP() << drive.refusal();
    const fs::path folder = fs::canonical(drive.path());
    auto fresh = tarnwick_test::add_copy(state, DELETION_PROJECT, folder, 1000);
    auto cut_short = tarnwick_test::add_copy(state, DELETION_PROJECT, folder, 2000);
    fixture.catalog([&](auto& db) { db.run("INSERT INTO deleted_snapshots(id) VALUES(?1)", cut_short.id); });
    ASSERT_EQ(::mount(nullptr, drive.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    for (const auto* copy : {&fresh, &cut_short}) {
        auto handle = deletion::verify_archive(copy->path, copy->id, DELETION_PROJECT);
        ASSERT_TRUE(handle);
        EXPECT_EQ(error_in_english([&] {
                      fixture.catalog([&](auto& db) { deletion::remove_archive(db, copy->id, copy->path, handle); });
                  }),
                  "Could not delete archive " + copy->path + ": Read-only file system");
        EXPECT_TRUE(fs::exists(copy->path));
    }
    EXPECT_EQ(tarnwick_test::rows_of(state, DELETION_PROJECT), (std::vector<std::string>{fresh.id, cut_short.id}));
    EXPECT_EQ(tarnwick_test::tombstones(state), std::vector<std::string>{cut_short.id});
}

// Points a copy's record at another file.
void point_record_at(AppState& state, const std::string& id, const fs::path& path) {
    state.catalog.with([&](wick_desktop::sqlite::Connection& db) {
        db.run("UPDATE snapshots SET json=json_set(json,'$.path',?2) WHERE id=?1", id, path.string());
    });
}

// Cuts an archive short, as a full disk or a pulled drive leaves it.
void truncate_archive(const wick_desktop::Snapshot& copy) {
    fs::resize_file(copy.path, fs::file_size(copy.path) / 2);
}

TEST_F(Deletion, ADamagedArchiveCanBeForgotten) {
    auto copies = tarnwick_test::add_copies(state, DELETION_PROJECT, {{FULL}, {FULL}, {1}});
    truncate_archive(copies[0]);
    tarnwick_test::write_file(copies[1].path, std::string(4096, '\0'));
    EXPECT_TRUE(english([&] { return deletion::archive(state, copies[0].id); })
                    .error()
                    .starts_with("Could not verify which project owns archive " + copies[0].path + ": "));

    // A readable archive and a base something depends on are not forgotten.
    EXPECT_EQ(english([&] { return deletion::forget(state, copies[2].id); }).error(),
              "This archive can be read; delete it instead");
    EXPECT_EQ(english([&] { return deletion::forget(state, copies[1].id); }).error(),
              "Another backup depends on this archive.");

    auto note = english([&] { return deletion::forget(state, copies[0].id); });
    ASSERT_TRUE(note.ok()) << note.error();
    EXPECT_EQ(*note, "The backup was removed from the list; its archive file was left at " + copies[0].path);
    EXPECT_TRUE(fs::exists(copies[0].path));
    EXPECT_EQ(tarnwick_test::tombstones(state), (std::vector<std::string>{copies[0].id}));
}

// Deleting a copy whose archive was cut short says, in the user's language,
// that the copy is damaged and what can be done instead; the reader's own
// English words stay as the cause. Nothing is removed.
TEST_F(Deletion, DeletingACutCopySaysItIsDamagedAndWhatToDo) {
    auto copies = tarnwick_test::add_copies(state, DELETION_PROJECT, {{FULL}, {FULL}});
    truncate_archive(copies[0]);
    fs::resize_file(copies[1].path, fs::file_size(copies[1].path) - 1300);
    const std::pair<const wick_desktop::Snapshot*, std::string> cuts[] = {
        {&copies[0], "Truncated archive member: manifest.json (0 of 405 bytes)"},
        {&copies[1], "Truncated archive member: manifest.json (236 of 405 bytes)"},
    };
    for (const auto& [copy, cause] : cuts) {
        SCOPED_TRACE(cause);
        EXPECT_EQ(wick_core::i18n::with_language(wick_core::i18n::Language::Russian,
                                                 [&, copy = copy] { return deletion::archive(state, copy->id); })
                      .error(),
                  "Не удалось подтвердить принадлежность архива " + copy->path +
                      ": Копия повреждена: файл архива обрезан, часть данных потеряна. Удалите повреждённый файл или "
                      "уберите копию из истории: " +
                      cause);
        EXPECT_EQ(english([&, copy = copy] { return deletion::archive(state, copy->id); }).error(),
                  "Could not verify which project owns archive " + copy->path +
                      ": This backup is damaged: its archive file is cut short and part of its data is lost. Delete "
                      "the damaged file or remove the backup from the list instead: " +
                      cause);
        EXPECT_TRUE(fs::exists(copy->path));
    }
    EXPECT_EQ(tarnwick_test::rows_of(state, DELETION_PROJECT).size(), 2u);
    EXPECT_TRUE(tarnwick_test::tombstones(state).empty());
}

// A data folder six Cyrillic folders deep holding the stored project.
struct DeletionDamaged : ::testing::Test {
    static fs::path deep(fs::path root) {
        for (int i = 0; i < 6; ++i) root /= "Резервные копии сайтов и серверов " + std::to_string(i);
        return root;
    }
    tarnwick_test::TempDir dir;
    std::shared_ptr<AppState> opened =
        wick_desktop::open_app_state(deep(dir.path()), std::make_shared<tarnwick_test::MemoryStore>());
    AppState& state = *opened;
    void SetUp() override { store_project(state); }
};

// "Delete the damaged file…" from a data folder with a long path: a damaged
// archive in the archive folder under its copy's identifier goes with its
// record; a readable one, one something depends on, one that names another
// project and one under another name stay, each with its reason.
TEST_F(DeletionDamaged, ADamagedArchiveInTheArchiveFolderCanBeDeletedWithItsRecord) {
    const fs::path archives = state.root / "archives";
    auto copies = tarnwick_test::add_copies(state, PROJECT, {{FULL}, {FULL}, {1}, {FULL}, {FULL}});
    truncate_archive(copies[0]);
    tarnwick_test::write_file(copies[1].path, std::string(4096, '\0'));  // a damaged base
    // Readable, but naming another project.
    namespace archive = tarnwick_test::snapshot_archive;
    archive::write_archive(archives, {{"a", "b"}},
                           archive::manifest(copies[3].id, "someone-else", "sftp", {{"a", "b"}}));
    // A damaged file the catalog names under another name.
    const fs::path elsewhere = archives / "kept by hand.tar";
    fs::rename(copies[4].path, elsewhere);
    fs::resize_file(elsewhere, 100);
    point_record_at(state, copies[4].id, elsewhere);

    const std::pair<std::size_t, std::string> refused[] = {
        {2, "This archive can be read; delete it instead"},
        {1, "Another backup depends on this archive."},
        {3, "Could not verify which project owns archive " + copies[3].path +
                ": Archive identity does not match the catalog"},
        {4, "The file " + elsewhere.string() + " is not in the archive folder under this backup's name and is not "
            "deleted"},
    };
    for (const auto& [index, expected] : refused) {
        EXPECT_EQ(english([&, index = index] { return deletion::discard_damaged(state, copies[index].id); }).error(),
                  expected);
    }
    EXPECT_TRUE(fs::exists(elsewhere));
    for (std::size_t i : {1, 2, 3}) EXPECT_TRUE(fs::exists(copies[i].path)) << i;
    EXPECT_EQ(tarnwick_test::rows_of(state, PROJECT).size(), 5u);

    auto note = english([&] { return deletion::discard_damaged(state, copies[0].id); });
    ASSERT_TRUE(note.ok()) << note.error();
    EXPECT_EQ(*note, "The damaged backup was removed from the list and its file " + copies[0].path + " deleted");
    EXPECT_FALSE(fs::exists(copies[0].path));
    EXPECT_EQ(tarnwick_test::tombstones(state), std::vector<std::string>{copies[0].id});
    EXPECT_EQ(tarnwick_test::rows_of(state, PROJECT).size(), 4u);
    // Once the copy on it is gone, the damaged base goes too.
    ASSERT_TRUE(deletion::archive(state, copies[2].id).ok());
    auto base = wick_core::i18n::with_language(wick_core::i18n::Language::Russian,
                                               [&] { return deletion::discard_damaged(state, copies[1].id); });
    ASSERT_TRUE(base.ok()) << base.error();
    EXPECT_EQ(*base, "Повреждённая копия убрана из истории, её файл " + copies[1].path + " удалён");
    EXPECT_FALSE(fs::exists(copies[1].path));
}

// A project whose copies include damaged ones (a base and a copy on its own)
// in the archive folder under their identifiers, from a data folder with a
// long path: its deletion changes nothing and names them until the user
// agreed to every one; agreed, their files go with the rest. A damaged file
// under another name loses only its record, a note naming it; an archive
// that names another project still stops it, agreed or not.
TEST_F(DeletionDamaged, AProjectsDeletionDeletesItsDamagedFilesOnceTheUserAgreed) {
    auto copies = tarnwick_test::add_copies(state, DELETION_PROJECT, {{FULL}, {0}, {FULL}, {FULL}, {FULL}});
    truncate_archive(copies[0]);
    tarnwick_test::write_file(copies[2].path, std::string(4096, '\0'));
    const fs::path elsewhere = state.root / "archives" / "kept by hand.tar";
    fs::rename(copies[3].path, elsewhere);
    fs::resize_file(elsewhere, 100);
    point_record_at(state, copies[3].id, elsewhere);
    const std::vector<deletion::DamagedCopy> asked{{copies[2].id, copies[2].path, copies[2].created_at},
                                                   {copies[0].id, copies[0].path, copies[0].created_at}};
    auto nothing_changed = [&] {
        EXPECT_EQ(remains(state), ALL_THERE);
        EXPECT_EQ(tarnwick_test::rows_of(state, DELETION_PROJECT).size(), 5u);
        EXPECT_TRUE(tarnwick_test::tombstones(state).empty());
        for (std::size_t i : {0, 1, 2, 4}) EXPECT_TRUE(fs::exists(copies[i].path)) << i;
        EXPECT_TRUE(fs::exists(elsewhere));
    };

    for (const std::vector<std::string>& agreed : {std::vector<std::string>{}, {copies[0].id}, {copies[2].id}}) {
        auto answer = english([&] { return deletion::project(state, DELETION_PROJECT, agreed); });
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->damaged, asked) << agreed.size();
        EXPECT_TRUE(answer->notes.empty());
        nothing_changed();
    }

    // Readable, but naming another project: never deleted from here.
    const std::string kept = tarnwick_test::read_file(copies[4].path);
    namespace archive = tarnwick_test::snapshot_archive;
    fs::remove(copies[4].path);
    archive::write_archive(state.root / "archives", {{"a", "b"}},
                           archive::manifest(copies[4].id, "someone-else", "sftp", {{"a", "b"}}));
    for (const std::vector<std::string>& agreed : {std::vector<std::string>{}, {copies[0].id, copies[2].id}})
        EXPECT_EQ(english([&] { return deletion::project(state, DELETION_PROJECT, agreed); }).error(),
                  "Could not verify which project owns archive " + copies[4].path +
                      ": Archive identity does not match the catalog");
    nothing_changed();
    tarnwick_test::write_file(copies[4].path, kept);

    auto deleted = english([&] { return deletion::project(state, DELETION_PROJECT, {copies[0].id, copies[2].id}); });
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(deleted->damaged.empty());
    EXPECT_EQ(remains(state), ALL_GONE);
    for (std::size_t i : {0, 1, 2, 4}) EXPECT_FALSE(fs::exists(copies[i].path)) << i;
    EXPECT_TRUE(fs::exists(elsewhere));
    ASSERT_EQ(deleted->notes.size(), 1u);
    EXPECT_TRUE(deleted->notes[0].starts_with("The backup was removed from the list, but its file " +
                                              elsewhere.string() + " was not deleted: the archive cannot be read ("))
        << deleted->notes[0];
    auto gone = tarnwick_test::tombstones(state);
    std::sort(gone.begin(), gone.end());
    std::vector<std::string> ids;
    for (const auto& copy : copies) ids.push_back(copy.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(gone, ids);
}

TEST_F(Deletion, AProjectGoesWithItsUnregisteredArchivesScheduleAndSecrets) {
    auto copies = tarnwick_test::add_copies(state, DELETION_PROJECT, {{FULL}, {0}, {1}});
    auto job = [&](const char* status) {
        auto j = wick_desktop::recovery::new_job("backup", DELETION_PROJECT, std::nullopt, archives);
        j.status = status;
        // A stop is refused once the archive is being published, so only an
        // interrupted job can have left a layer on a copy.
        if (j.status == "interrupted") j.incremental_base = copies[2].id;
        fixture.catalog([&](auto& db) { wick_desktop::recovery::save(db, j); });
        namespace archive = tarnwick_test::snapshot_archive;
        archive::write_archive(archives, {{"x", "y"}}, archive::manifest(j.id, DELETION_PROJECT, "sftp", {{"x", "y"}}));
        return archives / (j.id + ".tar");
    };
    fs::path interrupted = job("interrupted");
    fs::path stopped = job("stopped");
    ASSERT_EQ(password(state), "site password");

    {
        auto held = state.operation_lock.try_acquire();
        EXPECT_EQ(english([&] { return deletion::project(state, DELETION_PROJECT); }).error(),
                  "Wait for the current operation to finish");
    }
    state.recovery_complete = false;
    EXPECT_EQ(english([&] { return deletion::project(state, DELETION_PROJECT); }).error(),
              "Wait for Пелко to finish checking incomplete jobs");
    state.recovery_complete = true;
    EXPECT_EQ(english([&] { return deletion::project(state, "0d9c8b7a-6f5e-4d3c-8b2a-190817161514"); }).error(),
              "Project not found");

    auto deleted = deletion::project(state, DELETION_PROJECT);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(remains(state), ALL_GONE);
    for (const auto& copy : copies) EXPECT_FALSE(fs::exists(copy.path));
    EXPECT_FALSE(fs::exists(interrupted));
    EXPECT_TRUE(fs::exists(stopped));
    EXPECT_EQ(tarnwick_test::tombstones(state).size(), 4u);
    EXPECT_EQ(tarnwick_test::disagreements(state), "");
    EXPECT_TRUE(fixture.catalog([](auto& db) { return wick_desktop::backup_schedule::list(db); }).empty());
    EXPECT_TRUE(fixture.store->items().empty());
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

TEST_F(Deletion, AFailedCatalogStepKeepsTheProjectWithItsSecrets) {
    tarnwick_test::add_copies(state, DELETION_PROJECT, {{FULL}});
    fixture.catalog([](auto& db) {
        db.execute("CREATE TRIGGER keep BEFORE DELETE ON profiles BEGIN SELECT RAISE(ABORT, 'the disk said no'); END;");
    });
    EXPECT_EQ(english([&] { return deletion::project(state, DELETION_PROJECT); }).error(), "the disk said no");
    EXPECT_EQ(remains(state), ALL_THERE);
    EXPECT_EQ(password(state), "site password");
    fixture.catalog([](auto& db) { db.execute("DROP TRIGGER keep;"); });
    EXPECT_TRUE(deletion::project(state, DELETION_PROJECT).ok());
    EXPECT_EQ(remains(state), ALL_GONE);
}

TEST(DeletionStore, AStoreThatRefusesDeletionsDoesNotStopTheProjectDeletion) {
    tarnwick_test::TempDir dir;
    auto store = std::make_shared<tarnwick_test::MemoryStore>();
    auto state = wick_desktop::open_app_state(dir.path() / "data", store);
    store_project(*state);
    store->fail_removals = true;
    auto deleted = deletion::project(*state, DELETION_PROJECT);
    EXPECT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted->notes.size(), 1u);  // the note that the passwords are still there
    EXPECT_EQ(remains(*state), ALL_GONE);
    EXPECT_EQ(store->entries().size(), 1u);
    EXPECT_FALSE(queued(*state).empty());
    // The next save, whose own items the store took, deletes them.
    store->fail_removals = false;
    wick_desktop::ProfileSecrets secrets;
    secrets.source = wick_core::SecretString("another password");
    wick_desktop::store_profile(*state, tarnwick_test::sftp_project(""), secrets);
    EXPECT_TRUE(queued(*state).empty());
    EXPECT_EQ(store->entries().size(), 1u);  // the new project's own
}

// The real Secret Service stopped while a project is deleted: the deletion
// goes through, says the passwords are still there, and keeps them queued;
// once the store answers again (here at the next start-up recovery) they go.
// Every call of the store runs in a child: a process whose session bus went
// away does not reach the restarted one.
TEST(DeletionKeyring, PasswordsTheStoreCouldNotDeleteGoWhenItAnswersAgain) {
    if (!tarnwick_test::dbus_unavailable().empty() || std::system("command -v gnome-keyring-daemon >/dev/null") != 0)
        GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
    tarnwick_test::TempDir nowhere;
    tarnwick_test::EnvGuard system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "none").string());
    tarnwick_test::Keyring keyring;
    std::optional<tarnwick_test::EnvGuard> session;
    session.emplace("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    tarnwick_test::TempDir dir;
    const fs::path root = dir.path() / "data";
    auto child = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TARNWICK_CATALOG_CHILD);
        fs::path log = dir.path() / "child.log";
        fs::remove(log);
        int status = tarnwick_test::Child::spawn(arguments, log).wait();
        std::string out = tarnwick_test::read_file(log);
        EXPECT_EQ(status, 0) << out;
        return out;
    };
    // The project's items, put into the real store under the accounts the
    // catalog names.
    std::map<std::string, std::string> items;
    {
        auto store = std::make_shared<tarnwick_test::MemoryStore>();
        auto state = wick_desktop::open_app_state(root, store);
        store_project(*state);
        for (const auto& entry : store->entries())
            items[entry.service + "|" + entry.account] = std::string(store->get(entry)->view());
    }
    ASSERT_FALSE(items.empty());
    auto each_item = [&](const std::string& verb) {
        std::string out;
        for (const auto& [name, secret] : items) {
            auto bar = name.find('|');
            std::vector<std::string> arguments{"secret", verb, name.substr(0, bar), name.substr(bar + 1)};
            if (verb == "set") arguments.push_back(secret);
            out += child(arguments);
        }
        return out;
    };
    each_item("set");

    keyring.stop();
    std::string deleted = child({"delete", root.string(), DELETION_PROJECT, "none"});
    EXPECT_NE(deleted.find("deleted\n"), std::string::npos) << deleted;
    EXPECT_NE(deleted.find("Пароли проекта пока не удалены из хранилища ОС"), std::string::npos) << deleted;
    {
        auto state = wick_desktop::open_app_state(root, std::make_shared<tarnwick_test::MemoryStore>());
        EXPECT_EQ(remains(*state), ALL_GONE);
        EXPECT_FALSE(queued(*state).empty());
    }

    keyring.start();
    session.emplace("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    EXPECT_EQ(each_item("get").find("missing"), std::string::npos) << "the restarted store lost its items";
    EXPECT_EQ(child({"recover", root.string()}), "recovered\n");
    EXPECT_EQ(each_item("get").find("found"), std::string::npos);
    auto state = wick_desktop::open_app_state(root, std::make_shared<tarnwick_test::MemoryStore>());
    EXPECT_TRUE(queued(*state).empty());
}

// A deletion in a child process, killed at a step, against the real Secret
// Service: while the project's row exists its password stays readable, and
// the catalog is never half-way between the project and its absence.
TEST(DeletionKilled, NoHalfDeletedProjectAndItsSecretsWhileItsRowExists) {
    if (!tarnwick_test::dbus_unavailable().empty() || std::system("command -v gnome-keyring-daemon >/dev/null") != 0)
        GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
    tarnwick_test::Keyring keyring;
    tarnwick_test::EnvGuard session("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    for (const std::string step : {"archive removed", "project committed"}) {
        SCOPED_TRACE(step);
        tarnwick_test::TempDir dir;
        fs::path root = dir.path() / "data";
        std::vector<wick_desktop::Snapshot> copies;
        {
            auto state = wick_desktop::open_app_state(root);
            store_project(*state);
            copies = tarnwick_test::add_copies(*state, DELETION_PROJECT, {{FULL}, {0}, {FULL}});
        }
        ASSERT_EQ(delete_killed_at(root, step, dir.path() / "child.log"), "");

        auto state = wick_desktop::open_app_state(root);
        state->recovery_planned = true;
        state->recovery_complete = true;
        EXPECT_EQ(tarnwick_test::disagreements(*state), "");
        if (step == "archive removed") {
            EXPECT_EQ(remains(*state), ALL_THERE);
            EXPECT_EQ(tarnwick_test::tombstones(*state).size(), 1u);
            EXPECT_EQ(password(*state), "site password");
            auto again = deletion::project(*state, DELETION_PROJECT);
            ASSERT_TRUE(again.ok()) << again.error();
        }
        EXPECT_EQ(remains(*state), ALL_GONE);
        EXPECT_EQ(tarnwick_test::tombstones(*state).size(), copies.size());
        for (const auto& copy : copies) EXPECT_FALSE(fs::exists(copy.path));
    }
}

// A deletion killed right after a copy's tombstone was committed, and right
// after its file went: the next start-up recovery keeps the copy whole in
// the first case and finishes its removal in the second, so no copy is
// listed without its file.
TEST(DeletionKilled, RecoveryFinishesOrUndoesACopyRemovalCutShort) {
    for (const std::string step : {"deletion marked", "archive unlinked"}) {
        SCOPED_TRACE(step);
        tarnwick_test::TempDir dir;
        fs::path root = dir.path() / "data";
        std::vector<wick_desktop::Snapshot> copies;
        {
            auto state = wick_desktop::open_app_state(root, std::make_shared<tarnwick_test::MemoryStore>());
            store_project(*state);
            copies = tarnwick_test::add_copies(*state, DELETION_PROJECT, {{FULL}, {FULL}});
        }
        ASSERT_EQ(delete_killed_at(root, step, dir.path() / "child.log"), "");

        auto state = wick_desktop::open_app_state(root, std::make_shared<tarnwick_test::MemoryStore>());
        auto plan = wick_desktop::prepare_startup_recovery(*state);
        ASSERT_TRUE(plan.ok()) << plan.error();
        auto report = plan->run(*state, [](const fs::path&) {}, [&](const wick_desktop::recovery::RecoveryUpdate& u) {
            return state->catalog.with([&](auto& db) { return u.apply(db); });
        });
        EXPECT_TRUE(report.warnings.empty());
        EXPECT_EQ(tarnwick_test::disagreements(*state), "");
        // The newest copy goes first.
        // The report counts the deletion it finished, not the one it undid.
        if (step == "deletion marked") {
            EXPECT_EQ(tarnwick_test::rows_of(*state, DELETION_PROJECT), (std::vector<std::string>{copies[0].id, copies[1].id}));
            EXPECT_TRUE(tarnwick_test::tombstones(*state).empty());
            EXPECT_TRUE(fs::exists(copies[1].path));
            EXPECT_EQ(report.deleted, 0u);
        } else {
            EXPECT_EQ(tarnwick_test::rows_of(*state, DELETION_PROJECT), std::vector<std::string>{copies[0].id});
            EXPECT_EQ(tarnwick_test::tombstones(*state), std::vector<std::string>{copies[1].id});
            EXPECT_EQ(report.deleted, 1u);
        }
        state->recovery_complete = true;
        auto again = deletion::project(*state, DELETION_PROJECT);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(remains(*state), ALL_GONE);
    }
}

}  // namespace
