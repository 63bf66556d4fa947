// Restore of a snapshot as a by-product of its verification: every member is
// written into a hidden temporary folder beside the target, inherited files are
// copied out of their base archives with their own SHA-256 check, and only
// when the whole chain has verified is the folder moved into place under its
// fixed name, never replacing an existing entry. The identity check used
// before a deletion (`check_archive_identity`) is declared in manifest.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/snapshot/location.hpp"
#include "wick_core/snapshot/manifest.hpp"
#include "wick_core/snapshot/member_check.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::snapshot {

// Prefix of the temporary folder: + job identifier + "-" + 6 random characters.
inline constexpr std::string_view RESTORE_TEMP_PREFIX = ".tarnwick-restore-";
// Prefix of the published folder: + job identifier (the same in every language).
inline constexpr std::string_view RESTORE_FINAL_PREFIX = "Пелко-восстановление-";

class RestoreTarget;

// A file newly and exclusively created (mode 0600) at `archive_path` inside
// the target's temporary folder, its parent folders created as needed,
// guarding the temporary folder's free space. Folders are reached one name at
// a time from the open temporary folder, so the length of the restore
// folder's path never matters, and no symbolic link is followed on the way.
// A failure to create it names the path and the letter-case pitfall before
// the cause.
storage::GuardedFile output_file(RestoreTarget& target, std::string_view archive_path);

// Copies the data at `location` into `out` in 64 KiB chunks, checking for a
// stop before each, and flushes `out` to disk. Short data or another digest
// fails with "Referenced archive file failed integrity verification".
void copy_verified(const Location& location, storage::GuardedFile& out);

// `output_file` followed by `copy_verified`.
void restore_inherited(RestoreTarget& target, std::string_view archive_path, const Location& location);

// Moves the temporary folder to `final_path` unless something exists there;
// any failure is "Не удалось опубликовать папку восстановления" / "Could not
// save the restored folder" before the system's error.
void publish_directory(const std::filesystem::path& temp_folder, const std::filesystem::path& final_path);

// The temporary restore folder of one verification: created new in the
// restore folder, removed with its content when the value goes away unless it
// was published. It is held open, with the folder of the last file created
// in it, for `output_file`. Used on one thread.
class RestoreTarget {
public:
    // Creates ".tarnwick-restore-<job>-<6 random>" in `restore_folder`.
    RestoreTarget(std::filesystem::path restore_folder, std::string job);
    ~RestoreTarget();
    RestoreTarget(const RestoreTarget&) = delete;
    RestoreTarget& operator=(const RestoreTarget&) = delete;

    const std::filesystem::path& temp() const { return temp_.path(); }
    const std::filesystem::path& folder() const { return folder_; }

    // The last steps once every check has passed: the step after a restore
    // of the source kind's `check`, when it has one (a Kubernetes snapshot's
    // export, which needs the password), the flush of the whole tree, the
    // publication as "Пелко-восстановление-<job>" and the flush of the restore
    // folder. Returns the published folder.
    std::filesystem::path finish(std::optional<std::string_view> password, const MemberCheck* check);

    // The open folder at `relative` (a path below the temporary folder; empty
    // for the temporary folder itself), made with its missing parents. The
    // descriptor stays the target's. Fails with the system's error naming
    // the folder that could not be made or opened.
    int open_folder(std::string_view relative);

private:
    std::filesystem::path folder_;
    std::string job_;
    // Once published nothing is left at its path to remove.
    storage::TempDir temp_;
    int temp_fd_ = -1;
    // The folder last opened below the temporary folder, which the next file
    // most often shares.
    std::string last_;
    int last_fd_ = -1;
};

}  // namespace wick_core::snapshot
