// FTP and FTPS download speed: a backup of a generated tree from a loopback
// vsftpd through the live source with four download lanes, against Debian's
// lftp mirroring the same tree with four parallel transfers in the same run,
// over FTPS and over plain FTP. lftp leaves what it wrote in the page cache
// while our archive is flushed to the device, so lftp is also timed with a
// flush of every file and folder it wrote (the durable peer).
//
// The tree holds 2,000 small files and three large ones (1 GiB in all;
// TARNWICK_BENCH_MIB changes the size), timed apart, each pair of runs
// TARNWICK_BENCH_ROUNDS times (3 by default). Each backup runs in a child
// process so that its peak resident memory can be reported, once for a
// 16 MiB file and once for a 1 GiB file: it must not grow with the file's
// size. vsftpd announces 127.0.0.2 in its passive replies (as in the
// tests), so lftp is told to ignore the announced address, as our client
// always does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/ftpd.hpp"
#include "support/support.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/uuid.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;

int main() {
    if (std::string why = tarnwick_test::vsftpd_unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    if (tarnwick_test::run("command -v lftp >/dev/null 2>&1") != 0) {
        std::printf("skipped: lftp is missing\n");
        return 0;
    }
    const std::uint64_t mib = bench_mib(1024);

    tarnwick_test::TestCa ca;
    tarnwick_test::Vsftpd server({ca.issue("server", {"localhost"}, {"127.0.0.1"})});
    const fs::path tree = server.files() / "tree";
    make_site(tree, mib);

    source::SourceConfig config;
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(server.port());
    config.username = server.user();
    config.ftp.ca_certificate = ca.root().string();
    config.ftp.allow_insecure = true;
    config.parallel_downloads = 4;

    tarnwick_test::TempDir work("tarnwick-ftp-bench-");
    auto backup = [&](const fs::path& root, const std::string& kind) {
        source::SourceConfig c = config;
        c.kind = kind;
        c.root = root.string();
        fs::path folder = work.path() / uuid::new_v4();
        fs::create_directories(folder);
        ChildRun run = in_child([&] {
            source::Source source = source::Source::connect(c, SecretString(server.password()));
            snapshot::create_incremental_with_progress(source, uuid::new_v4(), kind, folder, uuid::new_v4(),
                                                       std::nullopt, [](const snapshot::ArchiveProgress&) {});
        });
        fs::remove_all(folder);
        return run;
    };

    fs::path copy = work.path() / "copy";
    struct Peer {
        double bare = 0;     // lftp alone
        double durable = 0;  // lftp, then a flush of what it wrote
    };
    auto lftp = [&](bool tls, const fs::path& folder) {
        std::string settings =
            tls ? fmt::format("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file {}; "
                              "set ssl:verify-certificate yes;",
                              ca.root().string())
                : std::string("set ftp:ssl-allow false;");
        std::string command = fmt::format(
            "lftp -u {},{} -p {} -e \"set ftp:ignore-pasv-address true; set ftp:passive-mode true; {} "
            "mirror --parallel=4 {} {}; quit\" 127.0.0.1 > /dev/null 2>&1",
            server.user(), server.password(), server.port(), settings, folder.string(), copy.string());
        Peer peer;
        peer.bare = seconds_of([&] {
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "lftp failed\n");
                std::exit(1);
            }
        });
        const std::string flush = "find " + tarnwick_test::sh_quote(copy.string()) + " -exec sync {} +";
        peer.durable = peer.bare + seconds_of([&] {
            if (std::system(flush.c_str()) != 0) {
                std::fprintf(stderr, "the flush of lftp's copy failed\n");
                std::exit(1);
            }
        });
        fs::remove_all(copy);
        return peer;
    };

    // The small pages and the large media files are timed apart: the first
    // is all per-file round trips, the second all throughput.
    // TARNWICK_BENCH_ONLY ("ftp", "ftps", "small" or "large", or "ftp:small"
    // and the like) runs only the matching part, for profiling.
    const char* only_env = std::getenv("TARNWICK_BENCH_ONLY");
    const std::string only = only_env ? only_env : "";
    auto wanted = [&](const std::string& kind, const std::string& part) {
        return only.empty() || only == kind || only == part || only == kind + ":" + part;
    };
    const char* rounds_env = std::getenv("TARNWICK_BENCH_ROUNDS");
    const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t mid = values.size() / 2;
        return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    };
    const std::uint64_t small_bytes = std::max<std::uint64_t>(((mib << 20) / 4) / 2000, 1) * 2000;
    struct Part {
        std::string name;
        fs::path folder;
        double mib;
    };
    const Part parts[] = {
        {"small", tree / "pages", static_cast<double>(small_bytes) / (1 << 20)},
        {"large", tree / "media", static_cast<double>((mib << 20) - small_bytes) / (1 << 20)},
    };
    std::printf("tree: %llu MiB, 2000 small files (%.1f KiB each) and 3 large ones\n",
                static_cast<unsigned long long>(mib), static_cast<double>(small_bytes) / 2000 / 1024);
    ChildRun ours_tls{};
    for (bool tls : {true, false}) {
        const std::string kind = tls ? "ftps" : "ftp";
        const char* name = tls ? "FTPS" : "FTP";
        for (const Part& part : parts) {
            if (!wanted(kind, part.name)) continue;
            // Other work on the machine shifts single runs a lot: the pair is
            // run `rounds` times side by side and the medians are reported.
            std::vector<double> their_times, durable_times, our_times, ratios, durable_ratios;
            ChildRun ours{};
            for (int round = 0; round < rounds; ++round) {
                const Peer peer = lftp(tls, part.folder);
                their_times.push_back(peer.bare);
                durable_times.push_back(peer.durable);
                ChildRun run = backup(part.folder, kind);
                our_times.push_back(run.seconds);
                ratios.push_back(peer.bare / run.seconds);
                durable_ratios.push_back(run.seconds / peer.durable);
                ours.peak_kib = std::max(ours.peak_kib, run.peak_kib);
            }
            const double theirs = median(their_times);
            const double durable = median(durable_times);
            ours.seconds = median(our_times);
            if (tls && ours.peak_kib > ours_tls.peak_kib) ours_tls = ours;
            std::printf("%s %s files: lftp mirror --parallel=4: %.2f s (%.0f MiB/s)\n", name, part.name.c_str(), theirs,
                        part.mib / theirs);
            std::printf("%s %s files: backup with 4 lanes (archive written and verified): %.2f s (%.0f MiB/s), "
                        "peak %ld KiB\n",
                        name, part.name.c_str(), ours.seconds, part.mib / ours.seconds, ours.peak_kib);
            std::printf("%s %s files: lftp mirror --parallel=4 and a flush of what it wrote: %.2f s (%.0f MiB/s)\n",
                        name, part.name.c_str(), durable, part.mib / durable);
            std::printf("%s %s files: throughput ratio ours/lftp: %.2f (median of %d; goal >= %s)\n", name,
                        part.name.c_str(), median(ratios), rounds, part.name == "small" ? "0.8" : "1");
            std::printf("%s %s files: time ratio ours/lftp with the flush: %.2f (median of %d%s)\n", name,
                        part.name.c_str(), median(durable_ratios), rounds,
                        !tls && part.name == "large" ? "; goal <= 1.0" : "");
            std::fflush(stdout);
        }
    }
    if (!only.empty()) return 0;

    // Peak memory for one 16 MiB file and one 1 GiB file (sparse on the server).
    fs::path one_small = server.files() / "one-small", one_large = server.files() / "one-large";
    make_file(one_small / "file.bin", 16 << 20);
    fs::create_directories(one_large);
    std::filesystem::resize_file((std::ofstream(one_large / "file.bin"), one_large / "file.bin"), 1ull << 30);
    ChildRun small_run = backup(one_small, "ftps");
    ChildRun large_run = backup(one_large, "ftps");
    std::printf("peak memory over FTPS: %ld KiB for a 16 MiB file, %ld KiB for a 1 GiB file, %ld KiB for the tree\n",
                small_run.peak_kib, large_run.peak_kib, ours_tls.peak_kib);
    return 0;
}
