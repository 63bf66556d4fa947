// The catalog as another program sees it: the schema read back with the
// sqlite3 command line, the refusal of a newer catalog, the lock against a
// second instance (a second process), the poison text, and a full disk while
// the catalog commits.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/catalog_fixture.hpp"
#include "support/messages.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_test::CatalogFixture;
using tarnwick_test::error_in_both;
using tarnwick_test::error_in_english;

// Registered during static initialisation, so GoogleTest sets the environment up before the first
// test. GoogleTest owns the object; the variable exists only to make the call happen.
const auto* mounts = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

// One query through the sqlite3 command line, rows joined by new lines.
std::string cli(const fs::path& catalog, const std::string& sql) {
    std::string out;
    // Error output joins the result, so a failing query shows sqlite3's message. The SQL sits
    // between double quotes in a shell command, so a query that needs double quotes must escape
    // them for the shell.
    int status = tarnwick_test::run("sqlite3 -readonly '" + catalog.string() + "' \"" + sql + "\" 2>&1", &out);
    // Only an EXPECT works here, because GoogleTest's ASSERT macros need a function that returns
    // void.
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Builds a bare record; the path is only text and no archive is written. Fields not set here keep
// their defaults.
wick_desktop::Snapshot snapshot(std::string id, std::string profile, std::uint64_t created_at) {
    wick_desktop::Snapshot s;
    s.id = std::move(id);
    s.profile_id = std::move(profile);
    s.created_at = created_at;
    // Uses s.id because the parameter has already been moved from.
    s.path = "/archives/" + s.id + ".tar";
    return s;
}

TEST(Catalog, FreshRootHasTheWholeSchema) {
    CatalogFixture fixture;
    fs::path catalog = fixture.root() / "catalog.sqlite";
    EXPECT_EQ(cli(catalog, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              "backup_policies\nbackup_schedules\ncredential_deletions\ndeleted_profiles\ndeleted_snapshots\njobs\n"
              "profile_credentials\n"
              "profiles\nproject_attachments\nsettings\nsnapshots");
    struct Columns {
        const char* table;
        const char* columns;  // name|type|notnull|pk per column
    };
    // The last number is the column's place in the primary key, counted from 1, with 0 for a
    // column outside it. In profile_credentials the key is therefore profile_id, then service.
    const Columns tables[] = {
        {"profiles", "id|TEXT|0|1 json|TEXT|1|0"},
        {"snapshots", "id|TEXT|0|1 created_at|INTEGER|1|0 json|TEXT|1|0"},
        {"jobs", "id|TEXT|0|1 json|TEXT|1|0"},
        {"deleted_snapshots", "id|TEXT|0|1"},
        {"deleted_profiles", "id|TEXT|0|1"},
        {"settings", "key|TEXT|0|1 value|TEXT|1|0"},
        {"backup_schedules", "profile_id|TEXT|0|1 every_days|INTEGER|1|0 run_at|TEXT|1|0 next_date|TEXT|1|0"},
        {"backup_policies", "profile_id|TEXT|0|1 keep_latest|INTEGER|0|0 incremental|INTEGER|1|0"},
        {"profile_credentials", "profile_id|TEXT|1|1 service|TEXT|1|2 account|TEXT|1|0"},
        {"credential_deletions", "service|TEXT|1|1 account|TEXT|1|2"},
        {"project_attachments", "profile_id|TEXT|1|1 folder|TEXT|1|2"},
    };
    for (const auto& table : tables) {
        // The shell turns each \" into a plain double quote, which SQL needs around notnull
        // because it is a keyword. group_concat folds the column rows into one line to compare.
        std::string rows = cli(catalog, std::string("SELECT group_concat(name||'|'||type||'|'||\\\"notnull\\\"||'|'||pk, ' ') "
                                                    "FROM pragma_table_info('") + table.table + "')");
        EXPECT_EQ(rows, table.columns) << table.table;
    }
    // SQLite creates its own indexes for primary keys, and those have no SQL text. The condition
    // leaves just the index that the schema declares.
    EXPECT_EQ(cli(catalog, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), "snapshots_history");
    EXPECT_EQ(cli(catalog, "SELECT sql FROM sqlite_master WHERE name='snapshots_history'"),
              "CREATE INDEX snapshots_history ON snapshots(json_extract(json,'$.profile_id'), created_at DESC, id DESC)");
    EXPECT_EQ(cli(catalog, "SELECT count(*) FROM sqlite_master WHERE type='trigger'"), "0");
    EXPECT_EQ(cli(catalog, "PRAGMA user_version"), "3");
    EXPECT_EQ(cli(catalog, "PRAGMA journal_mode"), "wal");
    // A fresh root already carries the migration marker.
    EXPECT_EQ(cli(catalog, "SELECT key||'='||value FROM settings"), "project_attachments_migrated=1");
    // The interval's range is the table's own check.
    EXPECT_NE(tarnwick_test::run("sqlite3 '" + catalog.string() +
                                 "' \"INSERT INTO backup_schedules VALUES('p',0,'10:00:00','2026-01-01')\" 2>/dev/null"),
              0);
    EXPECT_TRUE(fs::is_directory(fixture.root() / "archives"));
    // The mask removes the file type bits, so this compares the permission bits with 0700: nobody
    // but the owner gets in.
    EXPECT_EQ(fs::status(fixture.root() / "work").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(fixture.root()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Catalog, NewerCatalogIsRefusedAndLeftUntouched) {
    CatalogFixture fixture;
    // Closing the first state releases the catalog lock. Otherwise the open below would be refused
    // as a second instance and the version would not be the reason.
    fixture.state.reset();
    fs::path catalog = fixture.root() / "catalog.sqlite";
    // Version 4 is one above the current 3. Leaving WAL mode sets a trace: an open that switched
    // the journal before checking the version would turn it back to "wal", and the last check
    // would notice.
    ASSERT_EQ(tarnwick_test::run("sqlite3 '" + catalog.string() + "' 'PRAGMA journal_mode=DELETE; PRAGMA user_version=4' >/dev/null"), 0);
    auto [russian, english] = error_in_both([&] { wick_desktop::open_app_state(fixture.root(), fixture.store); });
    EXPECT_EQ(russian, "Каталог создан более новой версией приложения «Пелко»; понижение версии запрещено");
    EXPECT_EQ(english, "A newer version of Пелко created this catalog. Open it with that version or later.");
    EXPECT_EQ(cli(catalog, "PRAGMA user_version"), "4");
    EXPECT_EQ(cli(catalog, "PRAGMA journal_mode"), "delete");  // no pragma ran
}

TEST(Catalog, ReopeningKeepsDataAndUpgradesOlderCatalogs) {
    CatalogFixture fixture;
    // This row must survive the upgrade; it is looked up again after the reopen.
    fixture.catalog([](auto& db) { wick_desktop::insert_snapshot(db, snapshot("s1", "p1", 5), false); });
    fixture.state.reset();
    fs::path catalog = fixture.root() / "catalog.sqlite";
    // An older catalog: version 1, the old index, no attachment marker.
    ASSERT_EQ(tarnwick_test::run("sqlite3 '" + catalog.string() +
                                 "' \"CREATE INDEX snapshots_by_profile ON snapshots(created_at); "
                                 "DELETE FROM settings; PRAGMA user_version=1\""),
              0);
    // Opening has to raise version 1 to 3, drop the old index and put the marker back, without
    // touching the snapshot row.
    fixture.reopen();
    EXPECT_EQ(cli(catalog, "PRAGMA user_version"), "3");
    EXPECT_EQ(cli(catalog, "SELECT count(*) FROM sqlite_master WHERE name='snapshots_by_profile'"), "0");
    EXPECT_EQ(cli(catalog, "SELECT id FROM snapshots"), "s1");
    EXPECT_EQ(cli(catalog, "SELECT value FROM settings WHERE key='project_attachments_migrated'"), "1");
}

TEST(Catalog, SecondOpenInOneProcessIsRefused) {
    CatalogFixture fixture;
    // The fixture still holds its state, so this open meets a lock taken by the same process.
    auto [russian, english] = error_in_both([&] { wick_desktop::open_app_state(fixture.root(), fixture.store); });
    // The lock held elsewhere is the whole story: no system text after it.
    EXPECT_EQ(russian, "Каталог уже открыт в другом экземпляре приложения «Пелко»");
    EXPECT_EQ(english, "Another instance of Пелко is using this catalog");
    // The first state still works.
    EXPECT_TRUE(wick_desktop::snapshot_page(*fixture.state, "p", std::nullopt).ok());
}

TEST(Catalog, SecondProcessGetsTheAnotherInstanceMessage) {
    CatalogFixture fixture;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The parent keeps its state open throughout, so the child competes for a lock that another
    // process really holds.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The child only reports through the pipe and leaves with _exit. That skips the fixture's
        // destructors, which belong to the parent's directory, and keeps the child from running
        // further tests.
        std::string message = error_in_english([&] { wick_desktop::open_app_state(fixture.root(), fixture.store); });
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    // The loop ends when no write end of the pipe is open. That is why the parent closes its own
    // copy first; otherwise read would wait forever after the child exits.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(message, "Another instance of Пелко is using this catalog");
}

TEST(Catalog, SymlinkInPlaceOfWorkFailsAfterTheSchemaCommitted) {
    CatalogFixture fixture;
    fixture.state.reset();
    fs::remove_all(fixture.root() / "work");
    // The link points to a real directory, so the refusal comes from the link itself and not from
    // a missing target.
    fs::create_directory(fixture.dir.path() / "elsewhere");
    fs::create_directory_symlink(fixture.dir.path() / "elsewhere", fixture.root() / "work");
    // The second attempt must give the same answer. If the first failed open had kept the lock,
    // this one would report another instance instead.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(error_in_english([&] { wick_desktop::open_app_state(fixture.root(), fixture.store); }),
                  "Choose a working folder that is not a symbolic link");
    EXPECT_EQ(cli(fixture.root() / "catalog.sqlite", "PRAGMA user_version"), "3");
}

TEST(Catalog, PoisonedCatalogAnswersThePoisonText) {
    CatalogFixture fixture;
    // An exception other than wick_core::Error that leaves the catalog callback marks the lock as
    // poisoned. The exception itself still reaches the caller.
    EXPECT_THROW(fixture.catalog([](auto&) -> int { throw std::runtime_error("broken inside"); }), std::runtime_error);
    auto page = wick_desktop::snapshot_page(*fixture.state, "p", std::nullopt);
    ASSERT_FALSE(page.ok());
    // Later users get the poison text as an error result, not as an exception.
    EXPECT_EQ(page.error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(wick_desktop::prepare_startup_recovery(*fixture.state).error(), "poisoned lock: another task failed inside");
    // Recovery that could not read the catalog must not count as planned.
    EXPECT_FALSE(fixture.state->recovery_planned.load());
    // An ordinary error inside does not poison.
    CatalogFixture other;
    // The failed SQL raises wick_core::Error, which the lock lets through without poisoning, so
    // the next page still reads.
    EXPECT_THROW(other.catalog([](auto& db) { db.execute("SELECT nothing FROM nowhere"); }), wick_core::Error);
    EXPECT_TRUE(wick_desktop::snapshot_page(*other.state, "p", std::nullopt).ok());
}

TEST(Catalog, NowIsUnixSeconds) {
    auto before = static_cast<std::uint64_t>(::time(nullptr));
    auto value = wick_desktop::now();
    EXPECT_GE(value, before);
    // The two seconds allow for the clock moving on between the two readings.
    EXPECT_LE(value, before + 2);
}

TEST(Catalog, FullDiskWhileCommittingKeepsEarlierRecords) {
    tarnwick_test::Tmpfs disk(8 * 1024 * 1024);
    // Mounting may be refused on this machine; the test is then skipped with the reason.
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    fs::path root = disk.path() / "data";
    auto store = std::make_shared<tarnwick_test::WatchedStore>();
    {
        // The inner scope closes this state before the root is opened again below, so the final
        // check reads what reached the disk.
        auto state = wick_desktop::open_app_state(root, store);
        state->catalog.with([](auto& db) {
            for (int i = 0; i < 20; ++i)
                wick_desktop::insert_snapshot(db, snapshot("early-" + std::to_string(i), "p", i), false);
        });
        // Fill the disk, then commit more than fits.
        std::string block(64 * 1024, 'x');
        {
            std::FILE* filler = std::fopen((disk.path() / "filler").c_str(), "wb");
            // fwrite returns less than a full block once the disk has no room left, and that ends
            // the loop.
            while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
            }
            std::fclose(filler);
        }
        std::string message;
        try {
            state->catalog.with([&](auto& db) {
                // One transaction holds all the late records, so either the whole batch is kept or
                // none of it.
                wick_desktop::sqlite::Transaction transaction(db);
                for (int i = 0; i < 200; ++i) {
                    auto s = snapshot("late-" + std::to_string(i), "p", 1000 + i);
                    // 200 records with 60 KiB paths come to about 12 MB, more than the whole 8 MiB
                    // disk, so the batch can't fit whatever the filler left free.
                    s.path = std::string(60 * 1024, 'p');
                    wick_desktop::insert_snapshot(db, s, false);
                }
                transaction.commit();
            });
        } catch (const wick_core::Error& error) {
            // The text is made from the caught error under English. If nothing was thrown, the
            // message stays empty and the comparison below fails.
            message = wick_core::i18n::with_language(wick_core::i18n::Language::English,
                                                     [&] { return wick_desktop::core_err(error); });
        }
        EXPECT_EQ(message,
                  "The disk is full or its quota was exceeded. Free up space and run the job again. Earlier archives "
                  "are still available.");
        // Gives the space back so that the catalog can be opened and read again.
        fs::remove(disk.path() / "filler");
    }
    auto state = wick_desktop::open_app_state(root, store);
    auto page = wick_desktop::snapshot_page(*state, "p", std::nullopt);
    ASSERT_TRUE(page.ok()) << page.error();
    // Exactly the 20 early records remain and no late one slipped in. The newest comes first:
    // times run from 0 to 19, so it is "early-19".
    ASSERT_EQ(page->snapshots.size(), 20u);
    EXPECT_EQ(page->snapshots.front().id, "early-19");
}

}  // namespace
