// SFTP download speed: a backup of a generated tree from a loopback sshd
// through the live source with four download lanes, against OpenSSH's own
// `sftp` client fetching the same tree (`get -r`) in the same run. Our SSH
// sessions always ask for compression, so the like-for-like peer is
// `sftp -C`; on loopback compression costs more than it saves, and the run
// without it is printed as well.
//
// The tree holds about 2,000 small files and three large ones (1 GiB in all;
// TARNWICK_BENCH_MIB changes the size). Each backup runs in a child process
// so that its peak resident memory can be reported, once for a 16 MiB file
// and once for a 1 GiB file: it must not grow with the file's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "support/sshd.hpp"
#include "support/support.hpp"
#include "bench_support.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/sftp/ssh.hpp"
#include "wick_core/uuid.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;

namespace {

}  // namespace

int main() {
    if (std::string why = tarnwick_test::Sshd::unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    const std::uint64_t mib = bench_mib(1024);

    tarnwick_test::Sshd sshd;
    tarnwick_test::SshKey key = sshd.authorized_key("bench");
    const fs::path tree = sshd.files() / "tree";
    make_site(tree, mib);

    source::SourceConfig config;
    config.kind = "sftp";
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(sshd.port());
    config.username = tarnwick_test::current_user();
    config.host_key = source::inspect_host(config.host, config.port);
    config.auth.method = "key";
    config.auth.private_key = key.private_key.string();
    config.parallel_downloads = 4;

    tarnwick_test::TempDir work("tarnwick-sftp-bench-");
    auto backup = [&](const fs::path& root) {
        source::SourceConfig c = config;
        c.root = root.string();
        fs::path folder = work.path() / uuid::new_v4();
        fs::create_directories(folder);
        ChildRun run = in_child([&] {
            source::Source source = source::Source::connect(c, SecretString());
            snapshot::create_incremental_with_progress(source, uuid::new_v4(), "sftp", folder, uuid::new_v4(),
                                                       std::nullopt, [](const snapshot::ArchiveProgress&) {});
        });
        fs::remove_all(folder);
        return run;
    };

    // OpenSSH's client, fetching the same tree into a local folder: once with
    // compression, as our sessions always ask for it, and once without.
    fs::path batch = work.path() / "batch";
    fs::path copy = work.path() / "copy";
    tarnwick_test::write_file(batch, "get -r " + tree.string() + " " + copy.string() + "\n");
    auto sftp = [&](bool compress) {
        std::string command = fmt::format(
            "sftp -q {} -b {} -i {} -P {} -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
            "-o BatchMode=yes {}@127.0.0.1 > /dev/null",
            compress ? "-C" : "", batch.string(), key.private_key.string(), sshd.port(), config.username);
        double seconds = seconds_of([&] {
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "sftp failed\n");
                std::exit(1);
            }
        });
        fs::remove_all(copy);
        return seconds;
    };
    const double theirs_compressed = sftp(true);
    const double theirs_plain = sftp(false);

    ChildRun ours = backup(tree);
    const double mib_total = static_cast<double>(mib);
    std::printf("tree: %llu MiB, 2000 small files and 3 large ones\n", static_cast<unsigned long long>(mib));
    std::printf("sftp -C get -r: %.2f s (%.0f MiB/s)\n", theirs_compressed, mib_total / theirs_compressed);
    std::printf("sftp get -r without compression: %.2f s (%.0f MiB/s)\n", theirs_plain, mib_total / theirs_plain);
    std::printf("backup with 4 lanes (compressed link; archive written and verified): %.2f s (%.0f MiB/s)\n",
                ours.seconds, mib_total / ours.seconds);
    std::printf("throughput ratio ours/sftp, both compressed: %.2f (goal >= 1)\n", theirs_compressed / ours.seconds);
    std::printf("throughput ratio ours/sftp without compression: %.2f\n", theirs_plain / ours.seconds);

    // Peak memory for one small and one 1 GiB file (sparse on the server).
    fs::path one_small = sshd.files() / "one-small", one_large = sshd.files() / "one-large";
    make_file(one_small / "file.bin", 16 << 20);
    fs::create_directories(one_large);
    std::filesystem::resize_file((std::ofstream(one_large / "file.bin"), one_large / "file.bin"), 1ull << 30);
    ChildRun small_run = backup(one_small);
    ChildRun large_run = backup(one_large);
    std::printf("peak memory: %ld KiB for a 16 MiB file, %ld KiB for a 1 GiB file, %ld KiB for the tree\n",
                small_run.peak_kib, large_run.peak_kib, ours.peak_kib);
    return 0;
}
