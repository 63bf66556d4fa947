// Local dump runs against real MariaDB and PostgreSQL servers, and the
// supervisor's limits with small stand-in utilities.
#include "wick_core/database/direct.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/databases.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/database/command.hpp"
#include "wick_core/process.hpp"

namespace fs = std::filesystem;
using namespace wick_core::database;
using tarnwick_test::error_in_english;
using tarnwick_test::sh_quote;

namespace {

// Every password of the tests carries the characters option files and pgpass
// lines must escape; MariaDB's also a line feed.
const std::string MARIADB_PASSWORD = "Ca\"n \\a'r:y\t\nX9";
// A pgpass file holds one entry per line and separates its fields with colons, so this password
// has the colon and backslash that need a backslash escape there but no line feed.
const std::string POSTGRES_PASSWORD = "Ca\"n \\a'r:y\tP7";

// Borrowed pointers to the servers the environment owns. They are null before SetUp, after
// TearDown and when a server could not start, so each test that needs one asserts it first.
tarnwick_test::MariaDbServer* mariadb = nullptr;
tarnwick_test::PostgresServer* postgres = nullptr;

// Starts both servers once for the whole test program, since each start is costly, and fills the
// shop database that the dump tests read. A failed seeding is reported here, but the pointer stays
// set and the tests still run.
class DatabaseServers : public ::testing::Environment {
public:
    void SetUp() override {
        maria_ = tarnwick_test::MariaDbServer::start();
        pg_ = tarnwick_test::PostgresServer::start();
        mariadb = maria_.get();
        postgres = pg_.get();
        if (mariadb) {
            std::string out;
            if (!mariadb->seed_shop(MARIADB_PASSWORD, &out)) ADD_FAILURE() << out;
        }
        if (postgres) {
            std::string out;
            if (!postgres->seed_shop(POSTGRES_PASSWORD, &out)) ADD_FAILURE() << out;
        }
    }
    // The borrowed pointers are cleared before their owners, so they never point at a destroyed
    // server.
    void TearDown() override {
        mariadb = nullptr;
        postgres = nullptr;
        maria_.reset();
        pg_.reset();
    }

private:
    std::unique_ptr<tarnwick_test::MariaDbServer> maria_;
    std::unique_ptr<tarnwick_test::PostgresServer> pg_;
};

// Registration has to happen before the tests run, hence the initializer of a namespace-scope
// variable. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* environment = ::testing::AddGlobalTestEnvironment(new DatabaseServers);

DatabaseConfig local_config(const char* engine, int port) {
    DatabaseConfig config;
    config.engine = engine;
    config.transport = "direct";
    config.tls_mode = "disable";
    config.port = static_cast<std::uint16_t>(port);
    config.username = "backup";
    config.name = "shop";
    return config;
}

// Both helpers dereference the server pointer, so call them only after asserting that it is set.
DatabaseConfig mariadb_config() { return local_config("mariadb", mariadb->port()); }
DatabaseConfig postgres_config() { return local_config("postgresql", postgres->port()); }

using tarnwick_test::all_process_texts;

std::string file_text(const fs::path& path) { return tarnwick_test::read_file(path); }

// A stand-in utility: `body` runs under /bin/sh.
fs::path script(const tarnwick_test::TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir.path() / name;
    tarnwick_test::write_file(path, "#!/bin/sh\n" + body + "\n");
    // The file is started as a program through its first line, which needs the execute permission;
    // a freshly written file has none.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Whether the process still runs (a zombie no longer does), waiting up to two
// seconds for a killed one to go.
bool still_running(pid_t pid) {
    // 200 rounds of 10 ms give the two seconds. The first round that finds the process gone or a
    // zombie ends the wait early.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // A missing or unreadable stat file means the process has been reaped.
        if (!std::getline(stat, line)) return false;
        // The line reads like "12 (sh) S 1 ...", and the name in parentheses may itself contain ")
        // ". Searching from the end finds the real closing one; the state letter stands two
        // characters after it.
        const auto close = line.rfind(") ");
        if (close != std::string::npos && line[close + 2] == 'Z') return false;
        usleep(10000);
    }
    return true;
}

std::string run_error(const fs::path& program, direct::RunLimits limits, std::string* memory = nullptr) {
    return error_in_english([&] {
        auto command = direct::clean_command(program);
        direct::run(command, "pw-secret", limits, direct::RunOutput{memory});
    });
}

}  // namespace

TEST(MariaDbDump, RoundTripThroughRestoreInstructions) {
    ASSERT_TRUE(mariadb) << "MariaDB could not be started";
    tarnwick_test::TempDir work;
    auto guard = wick_core::storage::workspace(work.path());
    // The process texts are read while the utility runs: from a watcher,
    // since a fast dump may end before its first progress report.
    std::string seen;
    // Only this flag is shared while both threads run. The watcher also writes `seen`, which the
    // test reads only after the join.
    std::atomic<bool> dumping{true};
    std::thread watcher([&] {
        while (dumping.load()) {
            std::string texts = all_process_texts();
            if (texts.find("--defaults-file=") != std::string::npos) {
                seen = std::move(texts);
                return;
            }
        }
    });
    DatabaseConfig config = mariadb_config();
    config.max_megabytes = 64;
    // The capture runs inside a lambda so that Join's destructor stops the watcher on return and
    // on an exception alike. Without it, a throwing capture would destroy a joinable std::thread,
    // which ends the whole program. The flag must fall before the join, or a watcher that never
    // found the utility would loop forever.
    DumpCapture capture = [&] {
        struct Join {
            std::atomic<bool>& flag;
            std::thread& thread;
            ~Join() {
                flag = false;
                thread.join();
            }
        } join{dumping, watcher};
        return direct::capture_direct(config, MARIADB_PASSWORD, nullptr);
    }();
    const fs::path folder = capture.folder.path();
    EXPECT_EQ(capture.summary.path, "database/mariadb.sql");
    EXPECT_EQ(capture.summary.format, "sql");
    EXPECT_NE(capture.summary.tool_version.find("MariaDB"), std::string::npos);
    EXPECT_EQ(capture.summary.bytes, fs::file_size(folder / "mariadb.sql"));
    EXPECT_EQ(capture.summary.warnings.size(), 2u);
    EXPECT_EQ(DatabaseSummary::parse(file_text(folder / "metadata.json")), capture.summary);
    // No credential folder outlives the run; the password is nowhere.
    int entries = 0;
    // Adds one for each entry of the workspace other than the capture's own folder.
    for (auto& e : fs::directory_iterator(work.path())) entries += e.path() != folder;
    EXPECT_EQ(entries, 0);
    const std::string dump = file_text(folder / "mariadb.sql");
    // The fox takes four bytes in UTF-8, which MariaDB's three-byte utf8 character set cannot
    // carry, so this also proves the connection's character set.
    EXPECT_NE(dump.find("Привет 🦊 emoji ✓"), std::string::npos);
    for (const std::string& text : {dump, file_text(folder / "metadata.json"), file_text(folder / "RESTORE.txt")})
        EXPECT_EQ(text.find("Ca\"n"), std::string::npos);
    // Without a captured text the next search would pass while proving nothing.
    ASSERT_FALSE(seen.empty());
    // This piece of the password has no quote, backslash or control character, so it would show up
    // even where the rest was escaped.
    EXPECT_EQ(seen.find("r:y"), std::string::npos);
    EXPECT_NE(seen.find("--defaults-file="), std::string::npos);  // the scan saw the running utility

    // Restore into a fresh server with RESTORE.txt's own command line.
    auto fresh = tarnwick_test::MariaDbServer::start();
    ASSERT_TRUE(fresh);
    EXPECT_NE(file_text(folder / "RESTORE.txt").find("mariadb --host=HOST --user=USER --password < mariadb.sql\n"),
              std::string::npos);
    std::string out;
    ASSERT_EQ(fresh->restore(folder, &out), 0) << out;
    const std::string before = mariadb->shop_fingerprint(), after = fresh->shop_fingerprint();
    EXPECT_EQ(before, after);
    // Two fingerprints that lack the same object would still be equal, so these lines check that
    // particular contents really came across.
    EXPECT_NE(after.find("note_count"), std::string::npos);
    EXPECT_NE(after.find("nightly"), std::string::npos);
    EXPECT_NE(after.find("000102"), std::string::npos);
}

TEST(MariaDbDump, LimitsFailuresAndTheMySqlRefusal) {
    ASSERT_TRUE(mariadb);
    tarnwick_test::TempDir work;
    auto guard = wick_core::storage::workspace(work.path());
    // Looks at the workspace anew on each call: after every failed capture no partial dump or
    // credential file may remain.
    auto empty = [&] { return fs::is_empty(work.path()); };

    DatabaseConfig config = mariadb_config();
    config.max_megabytes = 1;  // the bulk table is 30 MiB
    EXPECT_EQ(error_in_english([&] { direct::capture_direct(config, MARIADB_PASSWORD, nullptr); }),
              "The dump exceeds the configured size limit");
    EXPECT_TRUE(empty());

    // Starts from a fresh configuration, so the 1 MB limit above cannot cause the next failure.
    config = mariadb_config();
    const std::string wrong = "wr\"ong:pass";
    const std::string denied = error_in_english([&] { direct::capture_direct(config, wrong, nullptr); });
    EXPECT_NE(denied.find("Dump utility diagnostics ("), std::string::npos) << denied;
    EXPECT_NE(denied.find("Access denied"), std::string::npos) << denied;
    EXPECT_NE(denied.find("The utility exited with code 2"), std::string::npos) << denied;
    // Searches for the part after the quote, which reads the same whether or not the quote was
    // escaped.
    EXPECT_EQ(denied.find("ong:pass"), std::string::npos);
    EXPECT_TRUE(empty());

    // Debian's mysqldump is MariaDB's: engine "mysql" refuses it before any dump file exists.
    config.engine = "mysql";
    EXPECT_EQ(error_in_english([&] { direct::capture_direct(config, MARIADB_PASSWORD, nullptr); }),
              "Select MariaDB as the database engine for this client");
    EXPECT_TRUE(empty());

    config = mariadb_config();
    EXPECT_NO_THROW(direct::check_direct_connection(config, MARIADB_PASSWORD));
    EXPECT_NE(error_in_english([&] { direct::check_direct_connection(config, "nope"); }), "no error");
}

TEST(MySqlDumpWithFakeUtility, PositivePathNeedsAMySqlVersionText) {
    tarnwick_test::TempDir work, bin;
    auto guard = wick_core::storage::workspace(work.path());
    // Debian ships no MySQL: a stand-in that answers like mysqldump.
    auto fake = script(bin, "mysqldump",
                       "if [ \"$1\" = --version ]; then echo 'mysqldump  Ver 8.0.36 for Linux on x86_64'; exit 0; fi\n"
                       "case \"$1\" in --defaults-file=*) grep -q 'password=\"s3cret\"' \"${1#--defaults-file=}\" || exit 9;; *) exit 8;; esac\n"
                       "printf -- '-- MySQL dump 10.13\\nCREATE TABLE t (id int);\\n-- Dump completed on 2026-01-01\\n'");
    // The engine keeps its default, which the expected path shows to be MySQL.
    DatabaseConfig config;
    config.transport = "direct";
    config.client_path = fake.string();
    config.name = "shop";
    config.username = "u";
    DumpCapture capture = direct::capture_direct(config, "s3cret", nullptr);
    EXPECT_EQ(capture.summary.path, "database/mysql.sql");
    EXPECT_EQ(capture.summary.tool_version, "mysqldump  Ver 8.0.36 for Linux on x86_64");
}

// Past the MySQL check, the version probe runs beside the dump: its failure
// still decides the outcome, and the dump it cuts short leaves neither a
// process nor a file behind.
TEST(PostgresDumpWithFakeUtility, TheVersionProbeBesideTheDumpStillDecides) {
    struct Case {
        std::string name;
        std::string version;  // what the stand-in does for --version
        std::string dump;     // and for the dump
        std::string result;   // "ok" or a part of the error
    };
    // Prints PGDMP, the mark that opens a custom-format archive, and 40 zeros: 45 bytes in all.
    const std::string dump_text = "printf 'PGDMP%040d' 0";
    // The delay lets the dump end first, so these cases cover a version answer that arrives late.
    const std::string slow_version = "sleep 0.3; echo 'pg_dump (PostgreSQL) 15.8'";
    const Case cases[] = {
        {"the probe fails while the dump runs", "sleep 0.3; echo broken >&2; exit 3",
         "echo $$ > \"$0.pid\"; sleep 30; " + dump_text, "The utility exited with code 3"},
        {"the probe answers nothing", "exit 0", dump_text, "Invalid response from the dump utility"},
        {"the dump fails before the probe answers", slow_version, "exit 7", "The utility exited with code 7"},
        {"both succeed", slow_version, dump_text, "ok"},
    };
    for (const Case& c : cases) {
        tarnwick_test::TempDir work, bin;
        auto guard = wick_core::storage::workspace(work.path());
        auto fake = script(bin, "pg_dump",
                           "if [ \"$1\" = --version ]; then " + c.version + "; exit 0; fi\n" + c.dump);
        DatabaseConfig config = local_config("postgresql", 1);
        config.client_path = fake.string();
        std::string result = error_in_english([&] {
            DumpCapture capture = direct::capture_direct(config, "s3cret", nullptr);
            EXPECT_EQ(capture.summary.tool_version, "pg_dump (PostgreSQL) 15.8") << c.name;
        });
        if (c.result == "ok") {
            EXPECT_EQ(result, "no error") << c.name;
            continue;
        }
        EXPECT_NE(result.find(c.result), std::string::npos) << c.name << ": " << result;
        EXPECT_TRUE(fs::is_empty(work.path())) << c.name;
        // The script writes its process number next to itself, outside the workspace that must be
        // empty. Only the first case does so.
        const fs::path pid_file = fake.string() + ".pid";
        if (fs::exists(pid_file)) { EXPECT_FALSE(still_running(std::stoi(file_text(pid_file)))) << c.name; }
    }
}

TEST(PostgresDump, RoundTripThroughRestoreInstructions) {
    ASSERT_TRUE(postgres) << "PostgreSQL could not be started";
    tarnwick_test::TempDir work;
    auto guard = wick_core::storage::workspace(work.path());
    DatabaseConfig config = postgres_config();
    DumpCapture capture = direct::capture_direct(config, POSTGRES_PASSWORD, nullptr);
    const fs::path folder = capture.folder.path();
    EXPECT_EQ(capture.summary.format, "postgresql-custom");
    EXPECT_EQ(capture.summary.warnings.size(), 2u);
    std::string out;
    // Listing reads the archive's table of contents and needs no server.
    ASSERT_EQ(tarnwick_test::run((tarnwick_test::PostgresServer::bin() / "pg_restore").string() + " --list " +
                                     sh_quote((folder / "postgresql.dump").string()), &out), 0) << out;
    EXPECT_NE(out.find("TRIGGER public notes note_added"), std::string::npos) << out;

    auto fresh = tarnwick_test::PostgresServer::start();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->restore(folder, "copy", &out), 0) << out;
    EXPECT_EQ(postgres->shop_fingerprint("shop"), fresh->shop_fingerprint("copy"));
}

TEST(PostgresDump, PasswordRulesAreProvedByARealLogin) {
    ASSERT_TRUE(postgres);
    tarnwick_test::TempDir work;
    auto guard = wick_core::storage::workspace(work.path());
    DatabaseConfig config = postgres_config();
    EXPECT_NO_THROW(direct::check_direct_connection(config, POSTGRES_PASSWORD));
    const std::string failed = error_in_english([&] { direct::check_direct_connection(config, "bad:pass"); });
    EXPECT_NE(failed.find("password authentication failed"), std::string::npos) << failed;
    // An inherited PGPASSWORD never reaches the utility.
    setenv("PGPASSWORD", POSTGRES_PASSWORD.c_str(), 1);
    // The environment now holds the right password and the call a wrong one. libpq prefers
    // PGPASSWORD to a password file, so an inherited value would let this login succeed.
    EXPECT_NE(error_in_english([&] { direct::check_direct_connection(config, "bad"); }), "no error");
    unsetenv("PGPASSWORD");
    EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST(VersionText, OneToOneThousandTwentyFourBytesOnceDecodedTrimmedAndRedacted) {
    const std::string invalid = "Invalid response from the dump utility";
    struct Case {
        const char* name;
        std::string output, password, expected;  // expected: the text, or the message
    };
    // The limit counts the bytes left after trimming and decoding. 1,024 letters and a line feed
    // pass, as trimming removes the 1,025th byte. 1,023 letters and one invalid byte fail, as the
    // three-byte replacement character makes 1,026.
    const Case cases[] = {
        {"a version", "  pg_dump (PostgreSQL) 15.5\n", "", "pg_dump (PostgreSQL) 15.5"},
        {"1,024 bytes", std::string(1024, 'v') + "\n", "", std::string(1024, 'v')},
        {"1,025 bytes", std::string(1025, 'v'), "", invalid},
        {"grown past 1,024 by replacement", std::string(1023, 'v') + "\xff", "", invalid},
        {"nothing", "", "", invalid},
        {"white space only", " \t\r\n ", "", invalid},
        {"the password only", "pw", "pw", "[redacted]"},
    };
    for (const Case& c : cases) {
        // The text is thrown as an error too, so one comparison serves both the accepted and the
        // refused cases.
        std::string got = error_in_english([&] {
            std::string text = direct::version_text(c.output, c.password);
            throw wick_core::Error(text);
        });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(SupervisedRun, ExitCodesSignalsAndDiagnostics) {
    tarnwick_test::TempDir bin;
    EXPECT_EQ(run_error(script(bin, "fail", "echo 'bad pw-secret here' >&2; exit 3"), {4096, 10}),
              "Dump utility diagnostics (bad [redacted] here): The utility exited with code 3");
    // With nothing on standard error, the diagnostics part of the message is left out.
    EXPECT_EQ(run_error(script(bin, "quiet", "exit 4"), {4096, 10}), "The utility exited with code 4");
    EXPECT_EQ(run_error(script(bin, "killed", "kill -9 $$"), {4096, 10}), "The utility exited with code signal");
    // A stderr flood is drained; only the first 64 KiB are kept.
    const std::string flood = error_in_english([&] {
        auto command = direct::clean_command(script(bin, "flood", "head -c 10000000 /dev/zero | tr '\\0' e >&2; exit 1"));
        // An undrained pipe would fill up and block the script until the 30 seconds ran out,
        // giving a time-out instead of exit code 1.
        direct::run(command, "", {4096, 30}, {});
    });
    // The fixed text around the diagnostics plus exactly 65,536 kept bytes.
    EXPECT_EQ(flood.size(), std::string("Dump utility diagnostics (): The utility exited with code 1").size() + 65536);
    // Standard input is the null device.
    std::string memory;
    auto command = direct::clean_command(script(bin, "stdin", "wc -c"));
    direct::run(command, "", {4096, 10}, direct::RunOutput{&memory});
    EXPECT_EQ(memory, "0\n");
}

TEST(SupervisedRun, WhatTheUtilityLeavesInItsGroupGoesWhenItExits) {
    tarnwick_test::TempDir bin;
    const std::string pids = (bin.path() / "pids").string();
    // One leftover lets go of the utility's streams, the other keeps them
    // open, which would hold the run until its time limit.
    auto command = direct::clean_command(script(
        bin, "leaves", "sleep 60 >/dev/null 2>&1 & echo $! > " + pids + "; sleep 60 & echo $! >> " + pids + "; echo out"));
    std::string memory;
    const std::string error = error_in_english([&] { direct::run(command, "", {4096, 10}, direct::RunOutput{&memory}); });
    EXPECT_EQ(error, "no error");
    EXPECT_EQ(memory, "out\n");
    std::ifstream listed(pids);
    int count = 0;
    for (pid_t pid; listed >> pid; ++count) {
        EXPECT_FALSE(still_running(pid)) << pid;
        // Cleans up after a failed expectation, so that a leftover does not outlive the test.
        if (still_running(pid)) ::kill(pid, SIGKILL);
    }
    // Proves that both process numbers were read and the loop did not pass on an empty list.
    EXPECT_EQ(count, 2);
}

TEST(SupervisedRun, SizeAndTimeLimitsKillTheGroup) {
    tarnwick_test::TempDir bin;
    std::string memory;
    auto exact = direct::clean_command(script(bin, "exact", "head -c 4096 /dev/zero"));
    // The limit itself is allowed: 4,096 bytes pass, and one more fails below.
    EXPECT_EQ(direct::run(exact, "", {4096, 10}, direct::RunOutput{&memory}).bytes, 4096u);
    EXPECT_EQ(run_error(script(bin, "over", "head -c 4097 /dev/zero"), {4096, 10}),
              "The dump exceeds the configured size limit");
    // A grandchild in the same group is killed too.
    const fs::path marker = bin.path() / "survived";
    EXPECT_EQ(run_error(script(bin, "slow", "(sleep 3; touch " + marker.string() + ") & sleep 30"), {4096, 1}),
              "The database dump timed out");
    // Closing stdout while running on is a time-out as well.
    EXPECT_EQ(run_error(script(bin, "closed", "exec >&-; sleep 30"), {4096, 1}), "The database dump timed out");
    // The grandchild would create the marker three seconds after its start. This wait, on top of
    // the two runs of about a second each, goes well past that moment.
    sleep(3);
    EXPECT_FALSE(fs::exists(marker));
    // Stderr handed to a process outside the group cannot hold the run past
    // its limit. (The pause lets it leave the group before the utility exits
    // and the group is killed.)
    const std::string held =
        run_error(script(bin, "held", "setsid sleep 30 >/dev/null & sleep 1; echo out"), {4096, 2});
    // setsid moves the sleeper out of the group, so killing the group misses it and its copy of
    // standard error stays open for 30 seconds. The utility ends after one second, and the run
    // gives up at its limit of two.
    EXPECT_EQ(held, "Could not wait for the dump diagnostics thread");
}
