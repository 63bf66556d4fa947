// Checks of a finished dump file, its warnings and the side files.
#include "wick_core/database/capture.hpp"

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace wick_core::database;
using tarnwick_test::error_in_english;

namespace {

// The folder is created as soon as a Dump is constructed, so a test sets its workspace guard
// first. The path stays usable as text after the folder has been moved into finish_capture.
struct Dump {
    wick_core::storage::TempDir folder = wick_core::storage::temp_dir("tarnwick-db-");
    fs::path path;
};

// A temporary folder holding `content` as the engine's dump file.
Dump dump_of(const DatabaseConfig& config, const std::string& content) {
    Dump dump;
    dump.path = dump.folder.path() / dump_file_name(config);
    tarnwick_test::write_file(dump.path, content);
    return dump;
}

// Runs finish_capture on a file with this content and returns the English error, or "no error".
// The size is passed separately from the content, so a test can report a count that differs from
// the file's real length.
std::string finish_error(const DatabaseConfig& config, const std::string& content, std::uint64_t bytes) {
    return error_in_english([&] {
        Dump dump = dump_of(config, content);
        // Copied now, because the folder is moved away in the call below.
        const fs::path folder = dump.folder.path();
        try {
            finish_capture(config, std::move(dump.folder), dump_file_name(config), "v", 0, {"h", "", bytes});
        } catch (...) {
            // finish_capture took over the folder, so a rejected dump must already be deleted when
            // its exception arrives here. Rethrowing lets error_in_english read the message.
            EXPECT_FALSE(fs::exists(folder));
            throw;
        }
    });
}

DatabaseConfig engine(const char* name) {
    DatabaseConfig config;
    config.engine = name;
    config.name = "shop";
    return config;
}

// The smallest text that passes: a head marker on the first line and an end marker on the last.
// The checks below spoil one of the two at a time.
const std::string SQL = "-- MariaDB dump 10.19\nCREATE TABLE t (id int);\n-- Dump completed on 2026-01-01\n";

}  // namespace

TEST(FinishCapture, ChecksTheDumpFile) {
    tarnwick_test::TempDir work;
    auto guard = wick_core::storage::workspace(work.path());
    const auto pg = engine("postgresql");
    // The signature plus 27 bytes makes 32, the smallest size accepted. The next check reports 31
    // for the same 32-byte file, so it is the reported count that gets it rejected.
    const std::string pg32 = "PGDMP" + std::string(27, 'x');
    EXPECT_EQ(finish_error(pg, pg32, 31), "The utility returned an empty or incomplete dump");
    EXPECT_EQ(finish_error(pg, pg32, 32), "no error");
    // Long enough to pass the size check, so the wrong fifth byte is what fails it.
    EXPECT_EQ(finish_error(pg, "PGDMX" + std::string(27, 'x'), 32),
              "pg_dump did not return a PostgreSQL custom-format archive");
    auto mysql = engine("mysql");
    // Settings for mysql with a MariaDB head; the check below does the reverse.
    EXPECT_EQ(finish_error(mysql, SQL, SQL.size()), "no error");
    // Either marker passes for either engine.
    const std::string mysql_head = "-- MySQL dump 10.13\n" + SQL.substr(21);
    // The original head is 21 characters, so substr(21) drops it and keeps its line break, leaving
    // a blank line after the new head.
    EXPECT_EQ(finish_error(engine("mariadb"), mysql_head, mysql_head.size()), "no error");
    // 65536 spaces push the head marker out of the part of the file that is searched for it. The
    // end marker is still last, so the head alone is at fault.
    const std::string late_head = std::string(65536, ' ') + SQL;
    EXPECT_EQ(finish_error(mysql, late_head, late_head.size()), "The utility returned an unknown SQL format");
    // The mirror case: the head is in place, but 4097 trailing spaces leave the end marker too far
    // from the end of the file.
    const std::string early_end = SQL + std::string(4097, ' ');
    EXPECT_EQ(finish_error(mysql, early_end, early_end.size()), "The SQL dump is missing its end marker");
}

TEST(FinishCapture, WarningsSummaryAndSideFiles) {
    using wick_core::i18n::Language;
    tarnwick_test::TempDir work;
    auto guard = wick_core::storage::workspace(work.path());
    auto config = engine("mysql");
    config.include_routines = config.include_events = false;
    Dump dump = dump_of(config, SQL);
    // The warnings are worded in the language in force during the call, so English has to surround
    // finish_capture itself, not the comparison.
    auto capture = wick_core::i18n::with_language(Language::English, [&] {
        return finish_capture(config, std::move(dump.folder), "mysql.sql", "mysqldump 8", 0,
                              {std::string(64, 'a'), " \n\n ", SQL.size()});
    });
    // Diagnostics made up of blanks and line breaks add no warning. The last two entries come from
    // switching off routines and events.
    EXPECT_EQ(capture.summary.warnings,
              (std::vector<std::string>{
                  "Site files and the database are backed up separately. They may represent different points in time.",
                  "The single-transaction option guarantees consistency for transactional tables when no concurrent "
                  "DDL occurs. MyISAM and Aria tables have no consistency guarantee.",
                  "The selected settings exclude procedures and functions.", "The selected settings exclude events."}));
    // The start time is the 0 passed in, while the completion time is set by finish_capture.
    EXPECT_EQ(capture.summary.started_at, 0u);
    EXPECT_GT(capture.summary.completed_at, 0u);
    const std::string metadata = tarnwick_test::read_file(capture.folder.path() / "metadata.json");
    // These 22 characters fix the layout: engine comes first, and fields are indented by two
    // spaces.
    EXPECT_EQ(metadata.substr(0, 22), "{\n  \"engine\": \"mysql\",");
    EXPECT_EQ(metadata.back(), '}');
    EXPECT_EQ(DatabaseSummary::parse(metadata), capture.summary);
    // Compacting both sides removes the whitespace, so this compares fields, values and their
    // order.
    EXPECT_EQ(wick_core::json::compact(capture.summary.to_json()), wick_core::json::compact(wick_core::json::Ordered::parse(metadata)));
    const auto pg = engine("postgresql");
    // 5 + 40 bytes give the 45 reported below.
    Dump pg_dump = dump_of(pg, "PGDMP" + std::string(40, '\0'));
    auto pg_capture = finish_capture(pg, std::move(pg_dump.folder), "postgresql.dump", "pg_dump 15", 5,
                                     {std::string(64, 'a'), "warning: x\n", 45});
    EXPECT_EQ(pg_capture.summary.warnings.size(), 3u);
    // Made outside with_language, so the text is Russian. The utility's message is appended
    // without its final line break.
    EXPECT_EQ(pg_capture.summary.warnings.back(), "Диагностика утилиты: warning: x");
    const fs::path folder = pg_capture.folder.path();
    { auto gone = std::move(pg_capture); }
    EXPECT_FALSE(fs::exists(folder));
}

TEST(RestoreInstructions, BothLanguagesAndEngines) {
    using wick_core::i18n::Language;
    const std::string english = wick_core::i18n::with_language(
        Language::English, [] { return restore_instructions(engine("postgresql"), "postgresql.dump"); });
    EXPECT_EQ(english,
              "Пелко — logical dump of postgresql\n\n"
              "Verify the dump in an isolated database first. The archive omits the connection password.\n"
              "Use compatible client and server versions.\n\n"
              "createdb --host=HOST --username=USER NEW_DATABASE\n"
              "pg_restore --host=HOST --username=USER --dbname=NEW_DATABASE --no-owner --no-privileges postgresql.dump\n\n"
              "A MySQL or MariaDB dump contains CREATE DATABASE and USE statements for the original name. Restore it "
              "on a separate server or review the SQL and change the target database name first.\n"
              "Пелко extracts the dump file for you to run manually.\n");
    // Called without with_language, so it comes out in Russian.
    const std::string russian = restore_instructions(engine("mysql"), "mysql.sql");
    EXPECT_EQ(russian.substr(0, russian.find('\n')), "Пелко — логический дамп mysql");
    EXPECT_NE(russian.find("\n\nmysql --host=HOST --user=USER --password < mysql.sql\n\n"), std::string::npos);
    EXPECT_TRUE(russian.ends_with("Приложение только извлекает файл дампа; SQL не исполняется автоматически.\n"));
    // A MariaDB dump is restored with the mariadb client, while the mysql text above names mysql.
    EXPECT_NE(restore_instructions(engine("mariadb"), "mariadb.sql").find("\nmariadb --host=HOST"), std::string::npos);
}
