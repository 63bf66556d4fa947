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
#include "wick_core/storage.hpp"

namespace wick_core::snapshot {

// Prefix of the temporary folder: + job identifier + "-" + 6 random characters.
inline constexpr std::string_view RESTORE_TEMP_PREFIX = ".tarnwick-restore-";
// Prefix of the published folder: + job identifier (the same in every language).
inline constexpr std::string_view RESTORE_FINAL_PREFIX = "Пелко-восстановление-";

// A file newly and exclusively created (mode 0600) at `archive_path` inside
// the temporary folder, its parent folders created as needed, guarding the
// temporary folder's free space. A failure to create it names the path and
// the letter-case pitfall before the cause.
storage::GuardedFile output_file(const std::filesystem::path& temp_folder, std::string_view archive_path);

// Copies the data at `location` into `out` in 64 KiB chunks, checking for a
// stop before each, and flushes `out` to disk. Short data or another digest
// fails with "Referenced archive file failed integrity verification".
void copy_verified(const Location& location, storage::GuardedFile& out);

// `output_file` followed by `copy_verified`.
void restore_inherited(const std::filesystem::path& temp_folder, std::string_view archive_path,
                       const Location& location);

// Moves the temporary folder to `final_path` unless something exists there;
// any failure is "Не удалось опубликовать папку восстановления" / "Could not
// save the restored folder" before the system's error.
void publish_directory(const std::filesystem::path& temp_folder, const std::filesystem::path& final_path);

// The temporary restore folder of one verification: created new in the
// restore folder, removed with its content when the value goes away unless it
// was published.
class RestoreTarget {
public:
    // Creates ".tarnwick-restore-<job>-<6 random>" in `restore_folder`.
    RestoreTarget(std::filesystem::path restore_folder, std::string job);

    const std::filesystem::path& temp() const { return temp_.path(); }
    const std::filesystem::path& folder() const { return folder_; }

    // The last steps once every check has passed: the Kubernetes export of a
    // Kubernetes snapshot (which needs the password), the flush of the whole tree, the
    // publication as "Пелко-восстановление-<job>" and the flush of the restore
    // folder. Returns the published folder.
    std::filesystem::path finish(const Manifest& manifest, std::optional<std::string_view> password);

private:
    std::filesystem::path folder_;
    std::string job_;
    // Once published nothing is left at its path to remove.
    storage::TempDir temp_;
};

}  // namespace wick_core::snapshot
