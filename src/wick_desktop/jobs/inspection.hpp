// The services for existing archives and finished jobs: verify an archive or
// restore it into a folder (each a job of its own under the single-operation
// lock, with sleep prevention), the cheap questions of the archive dialogs,
// showing an archive in the desktop's file manager, hiding an unsuccessful
// job from the recent-jobs list, and reading or exporting a job's log.
//
// Every function answers a ready-to-show text on failure, built in the calling
// thread's language. The user interface runs them on its background worker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/secret.hpp"
#include "wick_core/snapshot/manifest.hpp"
#include "wick_desktop/jobs/backup_log.hpp"
#include "wick_desktop/catalog/catalog.hpp"

namespace wick_desktop {

// The result of a verification or a restore.
struct Inspection {
    wick_core::snapshot::Manifest manifest;  // verified, chain included
    // The folder the archive was restored into (invalid UTF-8 replaced); none
    // for a verification.
    std::optional<std::string> restored;

    friend bool operator==(const Inspection&, const Inspection&) = default;
};

// Verifies the archive (job kind "verify"), or with `restore_folder` restores
// it into a new folder inside it (job kind "restore"). Takes the
// single-operation lock without waiting ("Another operation is already
// running"), needs the start-up recovery plan ("Wait for Пелко to finish
// checking incomplete jobs") and holds a sleep-prevention guard. The job
// names the project whose copy the archive is (none for a file no copy
// refers to), runs "running" and ends "completed", or "failed" with the error
// text; its working folder and staging entries are removed either way.
Result<Inspection> inspect_archive(AppState& state, const std::filesystem::path& archive,
                                   const std::optional<wick_core::SecretString>& password,
                                   const std::optional<std::filesystem::path>& restore_folder);

// With `needs_password`, whether opening the archive requires a password;
// otherwise whether it is a legacy archive encrypted whole.
Result<bool> archive_info(const std::filesystem::path& archive, bool needs_password);

// Shows the copy's archive file in the desktop's file manager: the file
// selected in its folder where the file manager can do that, else the folder
// opened. Never opens the archive itself. Refuses an unknown copy ("Archive
// not found in the backups"), a file that is gone ("Archive file not found. It
// may have moved or the drive may be disconnected.") and a path that is not a
// regular file ("The archive path does not point to a file").
Result<Done> reveal_archive(AppState& state, std::string_view snapshot_id);

// Hides a "failed", "stopped" or "interrupted" job from the recent-jobs list
// by marking it "acknowledged"; any other status is refused with "The job is
// still running or has already completed", an unknown id with "Job not found".
Result<Done> acknowledge_job(AppState& state, std::string_view job_id);

// The end of the job's log (backup_log::tail under the state's data root).
Result<backup_log::Tail> read_backup_log(AppState& state, std::string_view job_id);

// Copies the job's log to `target` (backup_log::export_log).
Result<Done> export_backup_log(AppState& state, std::string_view job_id, const std::filesystem::path& target);

}  // namespace wick_desktop
