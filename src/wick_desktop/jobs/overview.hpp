// The overview: everything the main window shows, read in one pass under the
// catalog mutex, plus the live progress of a running backup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/jobs/backup_progress.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace wick_desktop {

// The program's version, as the main window and the update check show it.
inline constexpr std::string_view PROGRAM_VERSION = "0.2.7";


struct Overview {
    std::vector<Profile> profiles;  // catalog row order
    std::map<std::string, backup_schedule::Schedule> schedules;
    std::map<std::string, backup_management::Policy> policies;
    // The newest copy of every project and the copies of the recent jobs,
    // each once, newest first (`created_at`, then `id`, descending).
    std::vector<Snapshot> snapshots;
    std::string archive_dir;  // invalid UTF-8 replaced
    std::vector<recovery::Job> jobs;  // `recovery::recent`
    // The running backup's progress, only while its job is among `jobs` and
    // still "running".
    std::optional<BackupProgress> progress;
    std::string version;
    std::uint64_t snapshot_count = 0;
    std::uint64_t total_bytes = 0;
    bool archive_dir_is_default = false;
};

// The newest copy of every project, then the copies `jobs` name that are not
// among them, sorted newest first. A row that cannot be read fails the list.
// The caller holds the catalog mutex.
std::vector<Snapshot> snapshot_summaries(sqlite::Connection& connection, const std::vector<recovery::Job>& jobs);

// Builds the overview; nothing is written. Runs on a worker thread; the
// progress slot is read after the catalog mutex is released. Errors as text.
Result<std::shared_ptr<Overview>> overview(AppState& state);

}  // namespace wick_desktop
