// Database dump speed: our local dump of a 200 MiB database (the utility's
// output streamed into the dump file, hashed and checked, metadata and
// restore instructions written) against the bare `mariadb-dump` and
// `pg_dump`, started with the same arguments and writing straight to a file,
// in the same run. The whole backup (the dump then archived and verified) is
// printed as well, also against the utility whose file is then flushed to
// the device (the durable peer), as our dump file and archive are.
// TARNWICK_BENCH_MIB changes the size.
//
// Each of our runs happens in a child process so that its peak resident
// memory can be read, once for a database a tenth of the size: it must not
// grow with the dump.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/databases.hpp"
#include "support/support.hpp"
#include "wick_core/database/backup.hpp"
#include "wick_core/database/direct.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/uuid.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;

namespace {

const std::string PASSWORD = "bench:pa\"ss";

struct Peer {
    double bare = 0;     // the utility writing its file
    double durable = 0;  // the same, then the file flushed
};

// One bare run of the utility with our command line, output to `file`.
Peer bare(const database::DatabaseConfig& config, const fs::path& file) {
    const fs::path utility = *database::direct::executable(database::direct::utility_name(config));
    auto credentials = database::direct::private_credentials(config, PASSWORD);
    const process::Command command = database::direct::client_command(config, utility, credentials.file, false);
    std::string line = "env -i";
    for (const auto& variable : command.environment) line += " " + tarnwick_test::sh_quote(variable);
    line += " " + tarnwick_test::sh_quote(command.program.string());
    for (const auto& argument : command.arguments) line += " " + tarnwick_test::sh_quote(argument);
    line += " > " + tarnwick_test::sh_quote(file.string());
    Peer peer;
    peer.bare = seconds_of([&] {
        if (std::system(line.c_str()) != 0) {
            std::fprintf(stderr, "%s failed\n", utility.c_str());
            std::exit(1);
        }
    });
    const std::string flush = "sync " + tarnwick_test::sh_quote(file.string());
    peer.durable = peer.bare + seconds_of([&] {
        if (std::system(flush.c_str()) != 0) {
            std::fprintf(stderr, "the flush of %s failed\n", file.c_str());
            std::exit(1);
        }
    });
    fs::remove(file);
    return peer;
}

// Our dump in a child; with `archive`, the backup's archive written and
// verified after it. As with the bare run, removing what was written is not
// timed: the dump's folder outlives the timed part (the child ends without
// unwinding) and is removed here.
ChildRun ours(const database::DatabaseConfig& config, const fs::path& work, bool archive) {
    const fs::path folder = work / uuid::new_v4();
    fs::create_directories(folder);
    std::optional<source::Source> kept;
    ChildRun run = in_child([&] {
        auto guard = storage::workspace(work);
        database::DumpCapture dump = database::capture_for_backup(config, {}, PASSWORD, nullptr);
        kept.emplace(source::with_database(std::nullopt, std::move(dump)));
        if (!archive) return;
        snapshot::create_incremental_with_progress(*kept, uuid::new_v4(), "database", folder, uuid::new_v4(),
                                                   std::nullopt, [](const snapshot::ArchiveProgress&) {});
    });
    fs::remove_all(folder);
    for (const auto& entry : fs::directory_iterator(work))
        if (entry.path().filename().string().starts_with("tarnwick-db-")) fs::remove_all(entry.path());
    return run;
}

database::DatabaseConfig bench_config(const char* engine, int port, const char* name) {
    database::DatabaseConfig c;
    c.engine = engine;
    c.transport = "direct";
    c.tls_mode = "disable";
    c.port = static_cast<std::uint16_t>(port);
    c.username = "backup";
    c.name = name;
    c.max_megabytes = 51200;
    return c;
}

void report(const char* engine, const database::DatabaseConfig& big, const database::DatabaseConfig& small,
            const fs::path& work) {
    const fs::path file = work / "bare.dump";
    double theirs = 1e9, durable = 1e9, mine = 1e9, whole = 1e9;
    long peak_big = 0;
    // Alternating, best of five each, so a busy moment does not favour a
    // side: the other work on a shared machine moves single runs by a third.
    for (int round = 0; round < 5; ++round) {
        const Peer peer = bare(big, file);
        theirs = std::min(theirs, peer.bare);
        durable = std::min(durable, peer.durable);
        ChildRun run = ours(big, work, false);
        mine = std::min(mine, run.seconds);
        peak_big = std::max(peak_big, run.peak_kib);
        whole = std::min(whole, ours(big, work, true).seconds);
    }
    const ChildRun tenth = ours(small, work, false);
    std::printf("%s: bare utility to a file %.2f s, our dump %.2f s, ratio ours/bare %.3f (goal <= 1.1)\n", engine,
                theirs, mine, mine / theirs);
    std::printf("%s: utility to a file and the file flushed %.2f s\n", engine, durable);
    std::printf("%s: dump archived and verified %.2f s (ratio %.3f to the bare utility, goal <= 1.6; ratio %.3f to "
                "the utility with the flush, goal <= 1.0)\n",
                engine, whole, whole / theirs, whole / durable);
    std::printf("%s: peak memory %ld KiB for the full database, %ld KiB for a tenth of it\n", engine, peak_big,
                tenth.peak_kib);
}

}  // namespace

int main() {
    const std::uint64_t mib = bench_mib(200);
    // Rows of 1 KiB text.
    const std::uint64_t rows = mib * 1024, tenth = std::max<std::uint64_t>(rows / 10, 1);
    tarnwick_test::TempDir work("tarnwick-dump-bench-");

    auto mariadb = tarnwick_test::MariaDbServer::start();
    if (!mariadb) {
        std::printf("skipped: MariaDB could not be started\n");
    } else {
        std::string out;
        std::string setup = "CREATE USER 'backup'@'127.0.0.1' IDENTIFIED BY 'bench:pa\"ss';\n";
        for (auto [name, count] : {std::pair{"big", rows}, {"small", tenth}})
            setup += fmt::format(
                "CREATE DATABASE {0}; CREATE TABLE {0}.t (id INT PRIMARY KEY, body TEXT) ENGINE=InnoDB;\n"
                "USE {0}; INSERT INTO t SELECT seq, REPEAT(MD5(seq), 32) FROM seq_1_to_{1};\n"
                "GRANT ALL ON {0}.* TO 'backup'@'127.0.0.1';\n",
                name, count);
        if (mariadb->sql(setup, &out) != 0) {
            std::fprintf(stderr, "%s\n", out.c_str());
            return 1;
        }
        report("mariadb-dump", bench_config("mariadb", mariadb->port(), "big"),
               bench_config("mariadb", mariadb->port(), "small"), work.path());
    }

    auto postgres = tarnwick_test::PostgresServer::start();
    if (!postgres) {
        std::printf("skipped: PostgreSQL could not be started\n");
        return 0;
    }
    std::string out;
    if (postgres->sql("postgres", "CREATE ROLE backup LOGIN PASSWORD 'bench:pa\"ss';"
                                  "CREATE DATABASE big OWNER backup; CREATE DATABASE small OWNER backup;",
                      &out) != 0) {
        std::fprintf(stderr, "%s\n", out.c_str());
        return 1;
    }
    for (auto [name, count] : {std::pair{"big", rows}, {"small", tenth}}) {
        if (postgres->sql(name, fmt::format("SET ROLE backup; CREATE TABLE t (id int PRIMARY KEY, body text);"
                                            "INSERT INTO t SELECT i, repeat(md5(i::text), 32) FROM "
                                            "generate_series(1, {}) i;",
                                            count),
                          &out) != 0) {
            std::fprintf(stderr, "%s\n", out.c_str());
            return 1;
        }
    }
    report("pg_dump", bench_config("postgresql", postgres->port(), "big"),
           bench_config("postgresql", postgres->port(), "small"), work.path());
    return 0;
}
