// Deletion of copies and projects.
//
// A deletion never removes a file that is not the archive the catalog
// describes: the archive's folder must be at its canonical path, the file a
// regular one whose manifest names the copy and its project, and the file
// removed must be the very one that was checked (same device and inode). It
// never breaks an incremental chain another copy or an unregistered archive
// of an interrupted job still needs, and it leaves a tombstone so that
// start-up recovery never registers the archive again.
//
// The functions that take a connection expect the caller to hold the catalog
// mutex; `archive`, `forget`, `discard_damaged` and `project` take the
// single-operation lock and the mutex themselves and answer ready-to-show
// texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "wick_desktop/catalog/catalog.hpp"

namespace wick_desktop::deletion {

// Ready-to-show notes of what a deletion the user asked for could not do:
// archive files it could not reach (their drive or folder gone, or
// unreadable), whose records went all the same, and secrets the credential
// store did not delete yet. Empty when it did everything.
using Notes = std::vector<std::string>;

// The archive file as it was when its identity was checked; held open until
// the removal compares the file at the path with it.
class ArchiveHandle {
public:
    ArchiveHandle(int fd, dev_t device, ino_t inode) : fd_(fd), device_(device), inode_(inode) {}
    ArchiveHandle(ArchiveHandle&& other) noexcept;
    ArchiveHandle& operator=(ArchiveHandle&&) = delete;
    ~ArchiveHandle();
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

private:
    int fd_;
    dev_t device_;
    ino_t inode_;
};

// Whether a regular file stands at `path`. Refuses a path that is not
// absolute or whose extension is not exactly "tar", "plk" or "twick" ("Invalid
// archive path {}"), a path without a parent, an unreadable folder ("The
// archive folder is unavailable ({}). ..."), a folder that is not at its
// canonical path ("The archive folder path has changed ({})") and anything
// but a regular file at the path ("Пелко expects a regular archive file at
// {}").
bool check_archive_path(const std::filesystem::path& path);

// `check_archive_path`, then the archive's identity (its manifest must be the
// last member and name `id` and `project_id`). None when no file is there;
// identity failures carry "Could not verify which project owns archive {}".
std::optional<ArchiveHandle> verify_archive(const std::filesystem::path& path, std::string_view id,
                                            std::string_view project_id);
// The same, except that with `unreached` an archive whose folder or file
// cannot be read answers none instead of failing.
std::optional<ArchiveHandle> verify_archive(const std::filesystem::path& path, std::string_view id,
                                            std::string_view project_id, Notes* unreached);

// Whether a copy is based on `id`, or an unfinished job that names it as its
// incremental base has published an archive the catalog never registered.
bool has_dependents(sqlite::Connection& connection, std::string_view id);

// Removes the file when it is still the one `handle` checked (else nothing
// changes), flushes its folder, then adds the tombstone and deletes the row.
// The tombstone is committed before the unlink: start-up recovery finishes a
// removal cut short between the unlink and the row's deletion. A missing
// file is not an error. With `unreached`, a file whose folder or itself
// cannot be read is left alone and its record removed, with a note added;
// without it, that fails.
void remove_archive(sqlite::Connection& connection, std::string_view id, const std::filesystem::path& path,
                    const std::optional<ArchiveHandle>& handle, Notes* unreached = nullptr);

// Deletes one copy: refused with "Another backup depends on this archive."
// when something depends on it, "Archive not found in the backups" without a
// row; verifies the archive, keeps its project's connection lock and removes
// it. Used by `archive` and by retention; retention passes no `unreached`, so
// an archive out of reach (its drive unplugged) keeps its record there.
void delete_copy(sqlite::Connection& connection, std::string_view id, Notes* unreached = nullptr);

// The user's "Delete archive…": `delete_copy` under the single-operation lock
// ("Wait for the current operation to finish") once start-up recovery has
// completed ("Wait for Пелко to finish checking incomplete jobs"). An archive
// out of reach does not stop it; the notes tell which file stayed.
Result<Notes> archive(AppState& state, std::string_view id);

// Forgets a copy whose archive is damaged so that its identity cannot be
// read, or out of reach: the tombstone is added and the row deleted, the file
// is left where it is. Same locks and refusals as `archive`; refused while
// something depends on the copy. A readable archive is refused ("This
// archive can be read; delete it instead"). Answers the note that tells where
// the file was left.
Result<std::string> forget(AppState& state, std::string_view id);

// The user's "Delete the damaged file…": `forget`, and the damaged archive's
// file is deleted too when it lies in an archive folder (the one in force,
// the default one or its backup job's) under the copy's identifier, so that
// it can only be Пелко's own. Refused for a readable archive as `forget` is;
// an archive that names another copy or project stops it ("Could not verify
// which project owns archive {}"), and a file anywhere else is left ("The
// file {} is not in the archive folder under this backup's name and is not
// deleted"), its record kept.
Result<std::string> discard_damaged(AppState& state, std::string_view id);

// A copy whose archive is damaged and lies in the archive folder under its
// identifier (as `discard_damaged` asks): a project deletion deletes its file
// only once the user agreed to it. `created_at` is 0 for an archive the
// catalog never registered.
struct DamagedCopy {
    std::string id;
    std::string path;
    std::uint64_t created_at = 0;
    friend bool operator==(const DamagedCopy&, const DamagedCopy&) = default;
};

// What "Delete project…" answers: the notes of what it could not do, or,
// when `damaged` is not empty, nothing done at all: those copies' files are
// damaged and the user is to be asked before they are deleted.
struct ProjectDeletion {
    Notes notes;
    std::vector<DamagedCopy> damaged;
};

// The user's "Delete project…": every copy and every published but
// unregistered archive of the project (all verified before anything is
// removed, then removed in passes that respect chains), the crawl store, the
// imported files, the schedule, the policy and the row, leaving a tombstone.
// The project's credential-store items are queued in the catalog with the
// row's removal and deleted from the store after the commit, outside the
// catalog mutex: until the row is gone its secrets stay readable, and what
// the store refuses stays queued for its next answer (a note says so).
// Archives out of reach do not stop it (a note names each). A damaged
// archive in the archive folder under its copy's identifier stops it before
// anything changes unless its copy is in `discard` (the user agreed): the
// answer names every such copy not agreed to; agreed, the file is deleted
// with its record. Other damaged archives do not stop it: their records go,
// their files stay where they are, and a note names each. An archive that
// names another copy or project stops it ("Could not verify which project
// owns archive {}"). A partial failure tells how many copies were deleted.
Result<ProjectDeletion> project(AppState& state, std::string_view project_id,
                                const std::vector<std::string>& discard = {});

// Observes the steps of a deletion on the calling thread while the value
// lives: "deletion marked" once a copy's tombstone is committed, "archive
// unlinked" once its file is gone, "archive removed" after its row went,
// "project committed" after the catalog commit of a project deletion. For the tests
// that stop a deletion at a known point.
class Observing {
public:
    explicit Observing(std::function<void(std::string_view step)> observer);
    ~Observing();
    Observing(const Observing&) = delete;
    Observing& operator=(const Observing&) = delete;

private:
    std::function<void(std::string_view)> previous_;
};

}  // namespace wick_desktop::deletion
