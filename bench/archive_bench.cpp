// Archive writing and verification speed against the standard tools on the
// same generated tree, measured in the same run:
//   write:  our writer (TAR + SHA-256 per file + verification pass)
//           against `tar cf` followed by `sha256sum` of the result;
//   verify: our strict reader over the archive against `sha256sum` of it.
// Each run of ours happens in a child process, so its peak resident memory
// can be reported; it must stay flat whether the largest file is small or
// large.
//
// TARNWICK_BENCH_MIB sets the tree's size (default 1024 MiB).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/jobs/member_checks.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;

namespace {

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Many small files (a quarter of the size) and a few large ones.
void make_tree(const fs::path& root, std::uint64_t total) {
    std::uint64_t small_bytes = total / 4;
    const std::uint64_t small = 16 * 1024;
    for (std::uint64_t i = 0; i * small < small_bytes; ++i)
        make_file(root / fmt::format("pages/{:02}/file-{:05}.html", i % 50, i), small);
    std::uint64_t large = (total - small_bytes) / 3;
    for (int i = 0; i < 3; ++i) make_file(root / fmt::format("media/video-{}.bin", i), large);
}

ChildRun write_ours(const fs::path& tree, const fs::path& archives, fs::path& published) {
    std::string id = uuid::new_v4();
    published = archives / (id + ".tar");
    return in_child([&] {
        source::Source source(source::Source::Local{tree});
        snapshot::create_incremental_with_progress(source, uuid::new_v4(), "local", archives, id, std::nullopt,
                                                   [](const snapshot::ArchiveProgress&) {});
    });
}

}  // namespace

int main() {
    const std::uint64_t mib = bench_mib(1024);
    char pattern[] = "/var/tmp/tarnwick-archive-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path work(pattern);
    const fs::path tree = work / "tree", small_tree = work / "small", large_tree = work / "large";
    const fs::path archives = work / "archives";
    fs::create_directories(archives);
    make_tree(tree, mib << 20);
    make_file(small_tree / "one.bin", 16 << 20);
    fs::create_directories(large_tree);
    fs::create_hard_link(tree / "media/video-0.bin", large_tree / "one.bin");
    const auto large_mib = static_cast<unsigned long long>(fs::file_size(large_tree / "one.bin") >> 20);
    std::printf("tree: %llu MiB\n", static_cast<unsigned long long>(mib));

    const std::string theirs = (work / "theirs.tar").string();
    double tools_write = seconds_of([&] {
        shell("tar cf " + theirs + " -C " + tree.string() + " . && sha256sum " + theirs + " > /dev/null");
    });
    fs::path ours_path;
    ChildRun ours = write_ours(tree, archives, ours_path);
    std::printf("write: ours %.2f s, tar cf + sha256sum %.2f s, ratio ours/tools %.2f (goal <= 1)\n", ours.seconds,
                tools_write, ours.seconds / tools_write);

    double tools_verify = seconds_of([&] { shell("sha256sum " + ours_path.string() + " > /dev/null"); });
    ChildRun verify = in_child([&] { snapshot::inspect(ours_path, std::nullopt, std::nullopt, wick_desktop::member_checks()); });
    std::printf("verify: ours %.2f s, sha256sum %.2f s, speed ours/sha256sum %.2f (goal >= 0.8)\n", verify.seconds,
                tools_verify, tools_verify / verify.seconds);

    fs::path small_path, large_path;
    ChildRun small = write_ours(small_tree, archives, small_path);
    ChildRun large = write_ours(large_tree, archives, large_path);
    std::printf("peak memory writing one file: %ld KiB for 16 MiB, %ld KiB for %llu MiB\n", small.peak_kib,
                large.peak_kib, large_mib);
    std::printf("peak memory writing the whole tree: %ld KiB\n", ours.peak_kib);
    std::printf("peak memory verifying: %ld KiB\n", verify.peak_kib);
    fs::remove_all(work);
    return 0;
}
