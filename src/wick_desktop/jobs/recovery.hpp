// Job records and start-up recovery.
//
// Every long operation (a backup, an archive check, a restore) is a job: one
// row of `jobs` and, while it runs, a private working folder named by the job
// id inside `work`. This module owns the record, its life cycle, the removal
// of working folders and staging entries, the recent-jobs list, the recovery
// plan read under the catalog mutex, the catalog changes recovery applies and
// the run itself: after a crash or a power loss it removes leftovers,
// registers published archives the catalog does not know and closes the jobs
// that were still running.
//
// Catalog functions take the connection and expect the caller to hold the
// catalog mutex. A job id is checked to be a canonical UUID before it is ever
// joined into a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wick_core/json.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace wick_core::snapshot {
struct Manifest;
}

namespace wick_desktop::recovery {

inline constexpr std::string_view BACKUP_STAGING_PREFIX = ".tarnwick-backup-";
inline constexpr std::string_view RESTORE_STAGING_PREFIX = ".tarnwick-restore-";

struct Job {
    std::string id;    // version-4 UUID, lower-case hyphenated
    std::string kind;  // "backup", "verify" or "restore" (exact texts)
    std::optional<std::string> profile_id;
    std::optional<std::string> restore_parent;
    std::string status;  // "running", "completed", "failed", "stopped", "interrupted", "acknowledged"
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> finished_at;
    std::optional<std::string> error;
    std::optional<std::filesystem::path> archive_dir;
    std::optional<std::string> incremental_base;

    friend bool operator==(const Job&, const Job&) = default;

    // Keys in declaration order, optionals as null except `incremental_base`,
    // which is left out when absent. An `archive_dir` that is not UTF-8 fails
    // with "path contains invalid UTF-8 characters".
    wick_core::json::Ordered to_json() const;
    std::string compact() const;
    // `id`, `kind`, `status`, `started_at` required; the rest missing or null
    // = absent; unknown keys skipped; a key twice refused.
    static Job from_json(const wick_core::json::Value& value);
    static Job parse(std::string_view text);
};

// A new running job with a fresh id and `started_at` = now; nothing stored.
Job new_job(std::string_view kind, std::optional<std::string> profile_id,
            std::optional<std::string> restore_parent, std::optional<std::filesystem::path> archive_dir);

// Upserts the job's row.
void save(sqlite::Connection& connection, const Job& job);
// Checks 1 MiB of free space in the root, stores the job, creates its private
// working folder and flushes `work`. When the folder step fails the job is
// stored "failed" with that error, its folder removed, and the error thrown.
void start_job(sqlite::Connection& connection, const std::filesystem::path& root, const Job& job);
Job begin_backup(sqlite::Connection& connection, const std::filesystem::path& root, std::string_view profile_id,
                 std::optional<std::filesystem::path> archive_folder);
// Stores a copy "failed" with the text, or "completed" without; finished now.
Job finish(sqlite::Connection& connection, const Job& job, std::optional<std::string> error);
Job stop(sqlite::Connection& connection, const Job& job);
// In one transaction: the snapshot row (replacing one with the same id) and
// the job "completed". On failure neither row changes.
Job complete(sqlite::Connection& connection, const Job& job, const Snapshot& snapshot);

// Fails with the UUID parser's message unless `id` is a canonical UUID.
void check_job_id(std::string_view id);
// `root`/work/`id`; refuses an id that is not a canonical UUID.
std::filesystem::path work(const std::filesystem::path& root, std::string_view id);
// Removes the job's working folder (or whatever stands in its place); false
// when there was none. A symbolic link in place of `work` is refused.
bool cleanup_work(const std::filesystem::path& root, std::string_view id);
// The folder and name prefix of the job's staging entries, or none.
std::optional<std::pair<std::filesystem::path, std::string>> staging_location(const std::filesystem::path& root,
                                                                            const Job& job);
std::filesystem::path backup_directory(const std::filesystem::path& root, const Job& job);
// Removes the entries of `folder` named prefix + one of `ids` + "-" + anything;
// answers how many. A missing folder gives 0; a folder whose canonical path
// differs from `folder` is refused.
std::size_t cleanup_staging(const std::filesystem::path& folder, std::string_view prefix,
                            const std::set<std::string>& ids);
// Working folder plus this job's staging entries; the number removed.
std::size_t cleanup(const std::filesystem::path& root, const Job& job);

// Whether `id` is a copy or a tombstone, or (with `jobs_count`) a job.
bool archive_record_exists(sqlite::Connection& connection, std::string_view id, bool jobs_count);
// The last 50 jobs that are not acknowledged and whose project exists or who
// have none, the row inserted last first.
std::vector<Job> recent(sqlite::Connection& connection);
// Creates `jobs`, `deleted_snapshots` and `deleted_profiles`.
void init(sqlite::Connection& connection);

// The result of start-up recovery shown to the user.
struct Report {
    std::vector<std::string> warnings;  // in the order met, in the caller's language
    std::uint64_t registered = 0;       // archives registered in the catalog
    std::uint64_t interrupted = 0;      // jobs marked "interrupted"
    std::uint64_t removed = 0;          // working folders and staging entries removed
    std::uint64_t deleted = 0;          // copy deletions cut short and finished now
};

// One catalog change asked for by the run, applied under the catalog mutex.
struct RecoveryUpdate {
    // Answers whether the id is unknown (no copy, tombstone or job).
    struct Check {
        std::string id;
    };
    // Registers the copy (completing the job when one is given) unless its
    // project was deleted or the id is already known.
    struct Register {
        std::optional<Job> job;
        Snapshot snapshot;
    };
    struct SaveJob {
        Job job;
    };
    // A copy whose deletion was cut short (its row and its tombstone both
    // there): with its file gone the row goes; with the file still there the
    // tombstone goes and the copy stays as it was.
    struct FinishDeletion {
        std::string id;
        bool file_gone = false;
    };
    std::variant<Check, Register, SaveJob, FinishDeletion> change;

    // Whether the catalog changed (for Check: whether the id is unknown).
    bool apply(sqlite::Connection& connection) const;
};

// The recovery plan, read once under the catalog mutex and shared read-only.
struct StartupRecovery {
    std::vector<Job> jobs;
    std::set<std::string> snapshot_ids;
    std::set<std::string> deleted_snapshot_ids;
    std::vector<std::filesystem::path> archive_folders;  // ordered, no duplicates
    // What the catalog still needs of each folder that only older jobs name
    // (neither the default folder nor the one in force): an unreachable one
    // is warned about only while it holds some of it.
    struct Held {
        std::size_t copies = 0;  // copies whose archive lies there
        std::size_t jobs = 0;    // interrupted backups whose archive may lie there unregistered
    };
    std::map<std::filesystem::path, Held> retired_folders;
    // Copies whose deletion began but did not end: a row with a tombstone.
    std::vector<Snapshot> deleting;
    // The archive path of every other copy in the list, to tell the user of
    // files that went missing.
    std::vector<std::filesystem::path> copy_paths;
    // Imported key and certificate folders that no project owns.
    std::vector<std::filesystem::path> unclaimed_folders;

    using Progress = std::function<void(const std::filesystem::path& folder)>;
    using Update = std::function<bool(const RecoveryUpdate& update)>;

    // Cleans the working folders and staging entries of the planned jobs,
    // finishes the deletions that were cut short, removes the imported files
    // no project owns, registers unknown archives of the archive folders, closes the jobs
    // still running and flushes the default archive folder. Problems with
    // single folders, entries and archives become warnings; an update error,
    // an unresolvable root, a `work` that is not private and the final flush
    // end the run. Runs on the calling thread; `update` takes the catalog
    // mutex only for one change.
    Report run(const AppState& state, const Progress& progress, const Update& update) const;
    Report run(const std::filesystem::path& root, const Progress& progress, const Update& update) const;
};

StartupRecovery plan(sqlite::Connection& connection, const std::filesystem::path& root);

// Verifies the archive and builds the Snapshot its manifest describes; the
// file's stem must equal the manifest's id.
Snapshot from_archive(const std::filesystem::path& path);
// The Snapshot of a written archive at `path`: the manifest's fields, the
// file's size on disk and its path as text (invalid UTF-8 replaced).
Snapshot snapshot_of(const wick_core::snapshot::Manifest& manifest, const std::filesystem::path& path);

// The interruption text of a job still running at start-up.
std::string interruption_text(const Job& job);

}  // namespace wick_desktop::recovery

namespace wick_desktop {

// The plan under the catalog mutex; sets `recovery_planned` on success.
Result<recovery::StartupRecovery> prepare_startup_recovery(AppState& state);

// Runs start-up recovery under a sleep-prevention guard, applying every
// change under the catalog mutex; sets `recovery_complete` on success.
Result<recovery::Report> run_startup_recovery(AppState& state, const recovery::StartupRecovery& plan,
                                              const recovery::StartupRecovery::Progress& progress);

}  // namespace wick_desktop
