// Backup admission, preparation and the run.
//
// A backup of a project is admitted first: the single-operation lock is taken
// without waiting, everything the run needs (the project, its fingerprints,
// the archive folder and its secrets) is read on a preflight thread with a
// read-only catalog connection of its own while the caller waits at most 30 s
// in slices of 25 ms, the computer is kept awake, a connection kept by a
// project save is taken over, and the job record, its work folder and its log
// are created. The result, a `PreparedBackup`, is consumed by `run_backup` on
// the same worker thread: it dumps the database, captures the source by its
// kind, writes and publishes the archive through the engine, commits the copy
// and the finished job in one transaction, removes the job's temporary files
// and clears the live progress.
//
// Both run on the caller's worker thread under the interface language and
// with the job's cancellation entered as the thread's current one; texts come
// back ready to show in that language.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/channel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sftp/sftp.hpp"
#include "wick_desktop/jobs/backup_log.hpp"
#include "wick_desktop/jobs/backup_progress.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/system/power.hpp"
#include "wick_desktop/projects/preparations.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace wick_desktop {

// What the preflight thread hands back.
struct BackupPreflight {
    Profile profile;
    // The run's secrets, or why they could not be read: a failed read does
    // not fail the preparation, the run fails with it.
    std::variant<BackupCredentials, wick_core::Error> credentials;
    std::filesystem::path archive_dir;  // canonical
};

// A fingerprint of a project's stored state: its JSON text (none when the
// row is missing) and its (service, account) credential rows by service.
struct BackupProfileRevision {
    std::optional<std::string> json;
    std::vector<credentials::Entry> credentials;
    friend bool operator==(const BackupProfileRevision&, const BackupProfileRevision&) = default;
};

// Two queries on `connection`.
BackupProfileRevision backup_profile_revision(sqlite::Connection& connection, std::string_view project_id);

// An admitted backup, owned by the run. Dropping it releases what it holds:
// the log writer and a kept SFTP session first, then the operation lock,
// then the sleep-prevention guard.
struct PreparedBackup {
    power::Awake awake;
    OperationLock::Permit operation_permit;
    Profile profile;
    std::variant<BackupCredentials, wick_core::Error> credentials;
    std::optional<wick_core::source::SftpSession> sftp_session;
    recovery::Job job;  // "backup", "running", `archive_dir` set
    std::string work_dir;
    std::filesystem::path archive_dir;
    backup_log::Journal journal;
};

// The outcome of a completed run.
struct BackupResult {
    Snapshot snapshot;
};

// The preflight, on its own thread: recovery must be planned; the project is
// read with its fingerprints and the archive folder in one read transaction
// on a read-only connection of its own, then its secrets; when the catalog
// changed meanwhile and the project's revision with it, the preparation is
// refused ("The project changed during backup preparation. Start the backup
// again."). The archive folder comes back canonical.
Result<BackupPreflight> read_backup_preflight(AppState& state, std::string_view project_id);

// What the preflight thread sends: always a value (the option only lets the
// receiving side start empty).
using PreflightAnswer = std::optional<Result<BackupPreflight>>;

// The body of the thread "tarnwick-backup-preflight": enters `cancellation`
// and the caller's language, runs `read_backup_preflight`, sends its result
// (a receiver that is gone is ignored), then gives the slot back.
void backup_preflight(std::optional<wick_core::cancel::Cancellation> cancellation,
                      wick_core::i18n::Language language, std::string project_id, std::shared_ptr<AppState> state,
                      wick_core::channel::Sender<PreflightAnswer> result, PreparationSlot slot);

// A manual backup's admission.
Result<PreparedBackup> prepare_backup(const std::shared_ptr<AppState>& state, std::string_view project_id);

// The admission; `job` is one that a schedule claim already created (it is
// started here), none makes a new backup job. Fails with "Another operation
// is already running" when the single-operation lock is held, with the
// time-out text when four preparations are active or the preflight takes
// more than 30 s, with the stop text on a stop request. A failure before the
// job exists leaves none; a failure to create the log ends the job "failed".
Result<PreparedBackup> prepare_backup_with_job(const std::shared_ptr<AppState>& state, std::string_view project_id,
                                               std::optional<recovery::Job> job);

// The preparation of a backup whose job a schedule claim created: on a
// failure the claimed job is ended "stopped" (a stop was requested) or
// "failed" with the preparation's text; when ending it fails, that error's
// text is returned instead.
Result<PreparedBackup> prepare_claimed_backup(const std::shared_ptr<AppState>& state, std::string_view project_id,
                                              recovery::Job claimed);

// A scheduled backup: claims the run of `seen` (the schedule as the caller
// last read it) at `now` and, when the claim yields a job, prepares the
// backup with it as `prepare_claimed_backup` does. None when the schedule is
// not due or another claim won: no backup, no job. A claim error as its text.
Result<std::optional<PreparedBackup>> prepare_scheduled_backup(const std::shared_ptr<AppState>& state,
                                                               std::string_view project_id,
                                                               const backup_schedule::Schedule& seen,
                                                               const backup_schedule::LocalDateTime& now);

// Runs an admitted backup to its end on the calling thread. A completed run
// gives its copy, a stopped run none, a failed run its error text (also the
// job's `error` and its final log line). `sink` may be empty.
Result<std::optional<BackupResult>> run_backup(const std::shared_ptr<AppState>& state, PreparedBackup prepared,
                                               const wick_core::cancel::Cancellation& cancellation,
                                               const EventSink& sink);

}  // namespace wick_desktop
