// The supervised restart after an installation, and the command-line modes
// that carry it. Three processes meet only through the command line, the
// parent process id, the lock files and the `ready` marker in the work
// folder:
//
//   old program:  starts `--supervise-update PID DATA WORK STAGED`, exits;
//   supervisor:   waits for it, copies the catalog aside, swaps STAGED and
//                 the installed folder, starts `--update-ready WORK/ready
//                 --data-dir DATA` and waits for the marker; without it, it
//                 restores the catalog copy and the old folder and starts
//                 `--update-rolled-back --data-dir DATA`.
//
// Every message of the supervisor comes out in the language of a new thread
// (Russian): it never reads the catalog's language.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick_iced::updater {

// The waits of the protocol; tests shorten them.
struct Waits {
    std::chrono::milliseconds parent{30'000};
    std::chrono::milliseconds parent_poll{100};
    std::chrono::milliseconds ready{60'000};
    std::chrono::milliseconds ready_poll{50};
    std::chrono::milliseconds busy_retry{100};
};

struct StartupOutcome {
    // Program entry goes on with `remaining`.
    struct Continue {
        std::optional<std::filesystem::path> ready_marker;
        bool rolled_back = false;
        std::vector<std::string> remaining;
    };
    // The supervisor has finished: the process ends with status 0.
    struct Done {};
    std::variant<Continue, Done> value;
};

// Looks at the first arguments for the update modes (`--supervise-update`,
// `--update-ready PATH`, `--update-rolled-back`, `--wait-for-parent PID`).
StartupOutcome startup(std::span<const std::string> arguments, const Waits& waits = {});

// Returns once this process's parent is no longer `pid`; fails with "The
// previous version is still running" after the wait.
void wait_until_parent_exits(unsigned pid, const Waits& waits = {});

namespace platform {

// Swaps two directory entries atomically; fails with "Could not replace the
// Пелко bundle atomically" above the system error.
void exchange(const std::filesystem::path& a, const std::filesystem::path& b);

namespace restart {

// The arguments after `--supervise-update`: PID DATA WORK STAGED.
void supervise(std::span<const std::string> arguments, const Waits& waits = {});

// The next argument as an absolute path, consumed; the usage message when it
// is missing or relative.
std::filesystem::path path_argument(std::span<const std::string>& arguments);

// A temporary folder of the update: directly in the application folder, a
// name beginning ".tarnwick-update-" (ending ".app" exactly when `is_bundle`),
// a directory itself and not a symbolic link.
bool valid_stage(const std::filesystem::path& path, const std::filesystem::path& app_folder, bool is_bundle);

// Copies the catalog aside, swaps the folders, starts the new version and
// waits for its confirmation; rolls back without it. Returns whether it
// rolled back.
bool replace_and_start(const std::filesystem::path& installed, const std::filesystem::path& data,
                       const std::filesystem::path& work, const std::filesystem::path& staged, const Waits& waits = {});

}  // namespace restart
}  // namespace platform

}  // namespace tarnwick_iced::updater
