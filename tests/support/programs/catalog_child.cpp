// Service calls in a process of their own, for the tests that kill the
// program at a known point and look at what the next start finds.
//
//   catalog_child claim <data root> <project> <every days> <run at> <next date> <now date> <now time>
//       claims the schedule as given at that local date and time, prints
//       "claimed <job id>" or "none" and waits for its SIGKILL
//   catalog_child delete <data root> <project> <step>
//       deletes the project through the session's credential store; at the
//       step ("archive removed", "project committed") prints "step <step>"
//       and waits for its SIGKILL; "none" runs to the end, printing
//       "deleted" and then each note of the deletion on a line of its own
//   catalog_child import <data root> <project file> <password>
//       imports the project file; once the imported files are written and
//       flushed, before the project is stored, prints "step attachments
//       written" and waits for its SIGKILL
//   catalog_child recover <data root>
//       plans and runs start-up recovery, printing "recovered"
//   catalog_child secret get|set <service> <account> [<secret>]
//       reads ("found" or "missing") or writes one item of the session's
//       credential store
#include <cstdio>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

#include "wick_desktop/jobs/backup_schedule.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/projects/project_files.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace {

namespace schedule = wick_desktop::backup_schedule;

class NoStore final : public wick_desktop::credentials::Store {
public:
    std::optional<wick_desktop::Secret> get(const wick_desktop::credentials::Entry&) override { return std::nullopt; }
    void set(const wick_desktop::credentials::Entry&, std::string_view) override {}
    bool remove(const wick_desktop::credentials::Entry&) override { return false; }
};

[[noreturn]] void wait_for_kill(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

int claim(char** argv) {
    auto state = wick_desktop::open_app_state(argv[2], std::make_shared<NoStore>());
    schedule::Schedule seen{static_cast<std::uint16_t>(std::stoi(argv[4])), schedule::TimeOfDay::parse(argv[5]),
                            schedule::parse_date(argv[6])};
    schedule::LocalDateTime now{schedule::parse_date(argv[7]), schedule::TimeOfDay::parse(argv[8])};
    auto claimed = schedule::claim(*state, argv[3], seen, now);
    if (!claimed) {
        std::fprintf(stderr, "%s\n", claimed.error().c_str());
        return 1;
    }
    wait_for_kill(*claimed ? "claimed " + (*claimed)->id : std::string("none"));
}

int remove(char** argv) {
    auto state = wick_desktop::open_app_state(argv[2]);
    state->recovery_planned = true;
    state->recovery_complete = true;
    std::string stop_at = argv[4];
    wick_desktop::deletion::Observing observing([&](std::string_view step) {
        if (step == stop_at) wait_for_kill("step " + stop_at);
    });
    auto deleted = wick_desktop::deletion::project(*state, argv[3]);
    if (!deleted) {
        std::fprintf(stderr, "%s\n", deleted.error().c_str());
        return 1;
    }
    std::printf("deleted\n");
    for (const std::string& note : deleted->notes) std::printf("%s\n", note.c_str());
    return 0;
}

bool stop_after_attachments = false;

int import(char** argv) {
    auto state = wick_desktop::open_app_state(argv[2], std::make_shared<NoStore>());
    stop_after_attachments = true;
    wick_desktop::project_file::import_project(*state, argv[3], wick_core::SecretString(argv[4]));
    std::printf("imported\n");
    return 0;
}

int recover(char** argv) {
    auto state = wick_desktop::open_app_state(argv[2]);
    auto plan = wick_desktop::prepare_startup_recovery(*state);
    if (!plan) {
        std::fprintf(stderr, "%s\n", plan.error().c_str());
        return 1;
    }
    auto report = wick_desktop::run_startup_recovery(*state, *plan, [](const std::filesystem::path&) {});
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().c_str());
        return 1;
    }
    std::printf("recovered\n");
    return 0;
}

int secret(int argc, char** argv) {
    auto store = wick_desktop::credentials::system_store();
    wick_desktop::credentials::Entry entry{argv[3], argv[4]};
    if (std::string(argv[2]) == "set" && argc == 6) {
        store->set(entry, argv[5]);
        return 0;
    }
    std::printf("%s\n", store->get(entry) ? "found" : "missing");
    return 0;
}

}  // namespace

// The import flushes its new folder, then `project-files`, then stores the
// project: the flush of `project-files` is the point to stop at.
extern "C" int fsync(int fd) {
    const int result = static_cast<int>(::syscall(SYS_fsync, fd));
    if (stop_after_attachments) {
        char target[4096];
        const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)).ends_with("/project-files"))
            wait_for_kill("step attachments written");
    }
    return result;
}

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "claim" && argc == 9) return claim(argv);
        if (mode == "delete" && argc == 5) return remove(argv);
        if (mode == "import" && argc == 5) return import(argv);
        if (mode == "recover" && argc == 3) return recover(argv);
        if (mode == "secret" && (argc == 5 || argc == 6)) return secret(argc, argv);
        std::fprintf(stderr, "usage: catalog_child claim|delete|import|recover|secret ...\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
