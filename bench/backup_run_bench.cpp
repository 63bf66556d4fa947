// The cost of the catalog around a backup: the same SFTP tree from a loopback
// sshd backed up through the desktop services (admission, preflight, job and
// log, the run with its observers, the committed copy) and straight through
// the engine's archive writer, in the same run. Each backup runs in a child
// process, so that its peak resident memory can be reported; the two paths
// take turns, and the fastest of three rounds of each counts.
//
// The default tree is 64 MiB so that the benchmark runs quickly;
// `--mib 1024` (or TARNWICK_BENCH_MIB) gives the 1 GiB tree. Goal: the
// catalog path adds at most 3% to the engine's time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/memory_store.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/sftp/ssh.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/jobs/backup_run.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/projects/project_save.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;

int main(int argc, char** argv) {
    if (std::string why = tarnwick_test::Sshd::unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    std::uint64_t mib = bench_mib(64);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);

    tarnwick_test::Sshd sshd;
    tarnwick_test::SshKey key = sshd.authorized_key("bench");
    const fs::path tree = sshd.files() / "tree";
    make_site(tree, mib);

    source::SourceConfig config;
    config.kind = "sftp";
    config.root = tree.string();
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(sshd.port());
    config.username = tarnwick_test::current_user();
    config.host_key = source::inspect_host(config.host, config.port);
    config.auth.method = "key";
    config.auth.private_key = key.private_key.string();
    config.parallel_downloads = 4;

    tarnwick_test::TempDir work("tarnwick-run-bench-");
    auto engine = [&] {
        fs::path folder = work.path() / uuid::new_v4();
        fs::create_directories(folder);
        ChildRun run = in_child([&] {
            source::Source source = source::Source::connect(config, SecretString());
            snapshot::create_incremental_with_progress(source, uuid::new_v4(), "sftp", folder, uuid::new_v4(),
                                                       std::nullopt, [](const snapshot::ArchiveProgress&) {});
        });
        fs::remove_all(folder);
        return run;
    };
    auto catalog = [&] {
        fs::path data = work.path() / uuid::new_v4();
        std::shared_ptr<wick_desktop::AppState> state;
        std::string id;
        ChildRun run = in_child(
            [&] {
                cancel::Cancellation cancellation;
                auto scope = cancellation.enter();
                auto prepared = wick_desktop::prepare_backup(state, id);
                if (!prepared) throw Error(prepared.error());
                auto result = wick_desktop::run_backup(state, std::move(*prepared), cancellation,
                                                       [](const wick_desktop::BackupEvent&) {});
                if (!result || !*result) throw Error(result ? std::string("stopped") : result.error());
            },
            [&] {
                state = wick_desktop::open_app_state(data, std::make_shared<tarnwick_test::MemoryStore>());
                auto plan = wick_desktop::prepare_startup_recovery(*state);
                if (!plan) throw Error(plan.error());
                wick_desktop::Profile profile;
                profile.name = "Bench";
                profile.source = config;
                id = wick_desktop::store_profile(*state, profile, {});
            });
        fs::remove_all(data);
        return run;
    };

    ChildRun ours = catalog(), straight = engine();
    for (int round = 0; round < 2; ++round) {
        ChildRun a = catalog(), b = engine();
        if (a.seconds < ours.seconds) ours = a;
        if (b.seconds < straight.seconds) straight = b;
    }
    const double total = static_cast<double>(mib);
    std::printf("tree: %llu MiB, 2000 small files and 3 large ones, 4 lanes\n", static_cast<unsigned long long>(mib));
    std::printf("engine writer: %.2f s (%.0f MiB/s), peak memory %ld KiB\n", straight.seconds, total / straight.seconds,
                straight.peak_kib);
    std::printf("through the catalog (admission to committed copy): %.2f s (%.0f MiB/s), peak memory %ld KiB\n",
                ours.seconds, total / ours.seconds, ours.peak_kib);
    std::printf("time ratio catalog/engine: %.3f (goal <= 1.03)\n", ours.seconds / straight.seconds);
    return 0;
}
