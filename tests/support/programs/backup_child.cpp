// A backup as the desktop services run it, in a process of its own, for the
// crash tests: it opens the data root, creates the job, writes the archive
// from an SFTP server, publishes it and commits the snapshot with the job.
// Given a phase, it stops there ("phase <name>" on standard output, then it
// waits for its SIGKILL):
//   listing    while the source is listed
//   mid-file   while a file is being copied
//   temporary  the temporary archive is complete and verified
//   published  the archive is published, the catalog not yet told
//   none       runs to the end and exits 0
//
// Usage: backup_child <data root> <profile id> <sftp port> <host key>
//        <private key> <remote root> <user> <phase>
//
// The real run: the project stored in the catalog backed up through
// `prepare_backup` and `run_backup`, in English, stopping at a phase:
//   admitted      the preflight is done, the job, its folder and log made
//   listing       the SFTP walk starts
//   transfer      a file is being copied
//   verification  the archive is written and being verified
//   publication   the archive is published, the catalog not yet told
//   committed     the copy and its job are committed
//   none          runs to the end, printing "done <job id>"
//
// Usage: backup_child run <data root> <profile id> <phase>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wick_core/i18n.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"
#include "wick_desktop/jobs/backup_run.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace {

// Key sign-in without passphrase: nothing is ever read from a store.
class NoStore final : public wick_desktop::credentials::Store {
public:
    std::optional<wick_desktop::Secret> get(const wick_desktop::credentials::Entry&) override { return std::nullopt; }
    void set(const wick_desktop::credentials::Entry&, std::string_view) override {}
    bool remove(const wick_desktop::credentials::Entry&) override { return false; }
};

std::string stop_at;

void reached(const std::string& phase) {
    if (phase != stop_at) return;
    std::printf("phase %s\n", phase.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

int real_run(char** argv) {
    stop_at = argv[4];
    auto state = wick_desktop::open_app_state(argv[2], std::make_shared<NoStore>());
    auto plan = wick_desktop::prepare_startup_recovery(*state);
    if (!plan) throw std::runtime_error(plan.error());
    return wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        wick_core::cancel::Cancellation cancellation;
        auto scope = cancellation.enter();
        auto prepared = wick_desktop::prepare_backup(state, argv[3]);
        if (!prepared) throw std::runtime_error(prepared.error());
        const std::string job = prepared->job.id;
        reached("admitted");
        wick_desktop::EventSink sink = [](const wick_desktop::BackupEvent& event) {
            if (const auto* progress = std::get_if<wick_desktop::BackupEvent::Progress>(&event.value)) {
                const auto& record = progress->progress;
                if (record.phase == "Walking SFTP folders, files copied" && record.done == 0) reached("listing");
                if (record.event && record.event->status == "progress" && record.event->bytes > 0) reached("transfer");
                if (record.phase == "Verifying and saving the archive") reached("verification");
            } else if (const auto* log = std::get_if<wick_desktop::BackupEvent::Log>(&event.value)) {
                if (log->entry.event.status == "completed" && log->entry.event.path.empty()) reached("committed");
            }
        };
        auto result = wick_desktop::run_backup(state, std::move(*prepared), cancellation, sink);
        if (!result) throw std::runtime_error(result.error());
        std::printf("done %s\n", job.c_str());
        return 0;
    });
}

}  // namespace

// The archive's publication is the one exclusive rename of the run: the
// phase between it and the catalog's commit is stood at right after it.
extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    const int result = static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
    if (result == 0 && std::string_view(to).ends_with(".tar")) reached("publication");
    return result;
}

// Mid-file and transfer: a copy sends a progress event only once it has run
// for the progress throttle's interval, which the big file's copy need not
// last on a fast machine. Its reads are held up once, after its first
// mebibyte (only the big file holds that much), so that its next chunk comes
// with a progress event however fast the copy goes.
extern "C" ssize_t libssh2_sftp_read(LIBSSH2_SFTP_HANDLE* handle, char* buffer, size_t length) {
    using Read = ssize_t (*)(LIBSSH2_SFTP_HANDLE*, char*, size_t);
    static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "libssh2_sftp_read"));
    static std::atomic<std::uint64_t> bytes{0};
    static std::atomic<bool> held{false};
    const ssize_t n = real(handle, buffer, length);
    if (n > 0 && (stop_at == "mid-file" || stop_at == "transfer") &&
        bytes.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n) >= (1u << 20) &&
        !held.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return n;
}

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "run") {
        try {
            return real_run(argv);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    if (argc != 9) {
        std::fprintf(stderr, "usage: backup_child root profile port host_key key remote_root user phase\n");
        return 2;
    }
    std::filesystem::path root = argv[1];
    std::string profile = argv[2];
    stop_at = argv[8];
    try {
        auto state = wick_desktop::open_app_state(root, std::make_shared<NoStore>());
        std::filesystem::path archives = state->root / "archives";
        auto job = state->catalog.with([&](auto& db) {
            return wick_desktop::recovery::begin_backup(db, state->root, profile, archives);
        });
        wick_core::source::SourceConfig config;
        config.kind = "sftp";
        config.root = argv[6];
        config.host = "127.0.0.1";
        config.port = static_cast<std::uint16_t>(std::stoi(argv[3]));
        config.username = argv[7];
        config.host_key = argv[4];
        config.auth.method = "key";
        config.auth.private_key = argv[5];
        config.parallel_downloads = 1;
        auto source = wick_core::source::Source::connect(config, wick_core::SecretString());

        // Mid-file: the copy of the big file is held up once it is under way
        // (see libssh2_sftp_read).
        auto observing = wick_core::transfer::observe([](const wick_core::transfer::Event& event) {
            if (event.status == "progress" && event.bytes > 0 && (!event.total || event.bytes < *event.total))
                reached("mid-file");
        });
        auto written = wick_core::snapshot::write_archive(
            source, profile, "sftp", archives, job.id, false,
            [](const wick_core::snapshot::ArchiveProgress& progress) {
                if (std::holds_alternative<wick_core::snapshot::ArchiveProgress::Scanning>(progress.value))
                    reached("listing");
            });
        reached("temporary");
        std::filesystem::path final_path = archives / (job.id + ".tar");
        written.file.publish(final_path);
        wick_core::storage::sync_dir(archives);
        reached("published");

        wick_desktop::Snapshot snapshot = wick_desktop::recovery::from_archive(final_path);
        state->catalog.with([&](auto& db) { wick_desktop::recovery::complete(db, job, snapshot); });
        std::printf("done %s\n", job.id.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
