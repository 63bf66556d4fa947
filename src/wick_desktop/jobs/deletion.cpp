/*
 * Deletes backup archives, their catalog records and whole projects in an order that can be picked
 * up after an interruption. The public deletions take the operation permit first and the catalog
 * second. A copy then passes three stages: nothing may depend on it, its file is opened and its
 * identity checked, and `remove_archive` unlinks that same file and replaces the record with a
 * tombstone. The open handle carried from the second stage to the third ties the check to the
 * removal. Files that are unreachable or damaged take separate paths that drop the record and
 * explain what was left behind.
 */
#include "wick_desktop/jobs/deletion.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "wick_core/i18n.hpp"
#include "wick_core/snapshot/manifest.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/tar.hpp"
#include "wick_core/text.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/projects/archive_settings.hpp"
#include "wick_desktop/jobs/crawl_checkpoint.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/folder_sessions.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/projects/project_attachments.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace wick_desktop::deletion {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using wick_core::Error;

namespace {

// Held per thread, so an observer sees the steps of deletions running on its own thread and of no
// others.
thread_local std::function<void(std::string_view)> observer;

void reached(std::string_view step) {
    if (observer) observer(step);
}

[[noreturn]] void fail(std::string_view russian, std::string_view english) {
    throw Error(std::string(i18n::text(russian, english)));
}

[[noreturn]] void refuse_unverified(const fs::path& path) {
    throw Error(i18n::format("Не удалось подтвердить принадлежность архива {}", "Could not verify which project owns archive {}",
                             path.string()));
}

[[noreturn]] void missing_parent() { fail("Не указана папка архива", "The archive path is missing its parent folder"); }

[[noreturn]] void depended_on() {
    fail("Эта копия нужна для восстановления другой копии.", "Another backup depends on this archive.");
}

[[noreturn]] void not_in_backups() { fail("Архив не найден в истории копий", "Archive not found in the backups"); }

// The view points into `path`, which must outlive it. "/a/x.tar" gives "tar"; "/a.b/x" gives
// nothing because the dot is in a folder name, and "/a/.tar" gives nothing because the dot starts
// the file name. Without a slash, `slash + 1` wraps to 0, so a bare ".tar" is treated the same
// way.
std::string_view utf8_extension(const fs::path& path) {
    const std::string& name = path.native();
    std::size_t slash = name.rfind('/');
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return {};
    return std::string_view(name).substr(dot + 1);
}

// The single-operation permit and the finished start-up recovery every
// deletion needs.
OperationLock::Permit admit(AppState& state) {
    // Does not wait: a running operation refuses the deletion at once. If the recovery check below
    // throws, the permit is given back as it goes out of scope; otherwise the caller must hold it
    // until its work is done.
    auto permit = state.operation_lock.try_acquire();
    if (!permit) fail("Дождитесь завершения текущей операции", "Wait for the current operation to finish");
    if (!state.startup_recovery_complete())
        fail("Идёт проверка незавершённых заданий; дождитесь её окончания",
             "Wait for Пелко to finish checking incomplete jobs");
    return std::move(*permit);
}

std::optional<Snapshot> find_snapshot(sqlite::Connection& connection, std::string_view id) {
    sqlite::Statement& query = connection.cached("SELECT json FROM snapshots WHERE id=?1");
    query.bind_all(id);
    std::optional<std::string> json;
    if (query.step()) json = query.text(0);
    // Reset before parsing, so a record that cannot be read throws with the cached statement
    // already released.
    query.reset();
    if (!json) return std::nullopt;
    return Snapshot::parse(*json);
}

// Callers wrap both statements in a transaction, so the record and its tombstone change together.
// The insert ignores duplicates because `remove_archive` has usually written the tombstone
// already.
void add_tombstone(sqlite::Connection& connection, std::string_view id) {
    connection.run("INSERT OR IGNORE INTO deleted_snapshots(id) VALUES(?1)", id);
    connection.run("DELETE FROM snapshots WHERE id=?1", id);
}

// The jobs matching `filter` (with ?1 bound to `value`) that have neither a
// copy nor a tombstone under their own id and whose id is a UUID, in row
// order; an unreadable record fails.
std::vector<recovery::Job> unregistered_jobs(sqlite::Connection& connection, std::string_view filter,
                                             std::string_view value) {
    // `filter` becomes part of the SQL text, so it must be a fixed condition written in the code;
    // anything that varies belongs in `value`, which is bound.
    sqlite::Statement& query = connection.cached(
        "SELECT json FROM jobs WHERE " + std::string(filter) +
        " AND NOT EXISTS(SELECT 1 FROM snapshots s WHERE s.id=jobs.id)"
        " AND NOT EXISTS(SELECT 1 FROM deleted_snapshots d WHERE d.id=jobs.id) ORDER BY rowid");
    query.bind_all(value);
    std::vector<std::string> texts;
    while (query.step()) texts.push_back(query.text(0));
    query.reset();
    std::vector<recovery::Job> jobs;
    for (const std::string& text : texts) {
        recovery::Job job = recovery::Job::parse(text);
        // Callers build a file name from the id, so an id of another shape, which might contain a
        // path separator, is dropped here.
        if (wick_core::uuid::is_canonical(job.id)) jobs.push_back(std::move(job));
    }
    return jobs;
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
ArchiveHandle::ArchiveHandle(ArchiveHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_) {}

ArchiveHandle::~ArchiveHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// Installs the new observer and keeps the one it replaces, which the destructor puts back. Nested
// instances must therefore end in reverse order, on the thread that created them.
Observing::Observing(std::function<void(std::string_view)> next) : previous_(std::exchange(observer, std::move(next))) {}

Observing::~Observing() { observer = std::move(previous_); }

namespace {

// What stands at an archive path: a regular file or nothing, or why it
// cannot be reached (its folder or the file cannot be read: a drive gone, a
// folder removed). Every other refusal of `check_archive_path` is thrown.
struct Probe {
    bool file = false;
    // Set only while `file` is false. When neither is set, the folder could be examined and
    // nothing stands at the path.
    std::optional<Error> unreachable;
};

// Sorts a path into present, absent or unreachable and throws for the rest. The folder is examined
// before the file, so that a missing file can be told from a missing drive. The extension match is
// case-sensitive: "x.TAR" is refused.
Probe probe(const fs::path& path) {
    std::string_view extension = utf8_extension(path);
    if (!path.is_absolute() || !wick_core::text::is_utf8(extension) ||
        (extension != "tar" && extension != "plk" && extension != "twick"))
        throw Error(i18n::format("Недопустимый путь архива {}", "Invalid archive path {}", path.string()));
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) missing_parent();
    struct stat info {};
    // A folder that cannot be examined is returned, not thrown, so callers can choose to drop the
    // record of a copy whose drive is gone.
    if (::stat(parent.c_str(), &info) != 0)
        return Probe{false, wick_core::os_error(errno).context(i18n::format(
                                "Папка архивов недоступна ({}). Проверьте подключение диска и доступ к папке",
                                "The archive folder is unavailable ({}). Check the drive connection and folder permissions",
                                parent.string()))};
    bool moved = !S_ISDIR(info.st_mode);
    if (!moved) {
        std::error_code code;
        fs::path canonical = fs::canonical(parent, code);
        if (code) throw wick_core::os_error(code.value(), parent.string());
        // Any link among the parent folders makes the resolved path differ. If /mnt/a became a
        // link to /mnt/b, then /mnt/a/copies resolves to /mnt/b/copies and is refused, since the
        // recorded path now leads to another folder.
        moved = canonical != parent;
    }
    if (moved)
        throw Error(i18n::format("Путь к папке архивов изменился ({})", "The archive folder path has changed ({})",
                                 parent.string()));
    // The link itself is examined, not its target, so a symbolic link at the archive path falls
    // through to the refusal at the end.
    if (::lstat(path.c_str(), &info) != 0) {
        int error = errno;
        // The folder has just been examined successfully, so this means the file really is absent.
        if (error == ENOENT) return Probe{};
        return Probe{false, wick_core::os_error(error).context(
                                i18n::format("Архив недоступен ({})", "The archive is unavailable ({})", path.string()))};
    }
    if (S_ISREG(info.st_mode)) return Probe{true, std::nullopt};
    throw Error(i18n::format("Приложение ожидает обычный файл архива по пути {}", "Пелко expects a regular archive file at {}",
                             path.string()));
}

// The note of a copy whose record went while its file could not be reached.
std::string unreached_note(const fs::path& path, const Error& why) {
    return i18n::format("Копия убрана из истории, но файл {} не удалён: {}",
                        "The backup was removed from the list, but its file {} was not deleted ({})", path.string(),
                        why.full());
}

struct Pair {
    std::string id;
    fs::path path;
    std::uint64_t created_at = 0;  // 0 for an archive the catalog never registered
};

// Every copy of the project, newest first, then every archive published for
// it whose job never registered it.
std::vector<Pair> archives_of(sqlite::Connection& connection, const fs::path& root, std::string_view project_id,
                              Notes& unreached) {
    // Newest first puts an incremental copy ahead of the older one it builds on, which usually
    // lets `project` finish in one pass.
    std::vector<Pair> pairs;
    sqlite::Statement& copies = connection.cached(
        "SELECT id, json_extract(json,'$.path'), created_at FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 "
        "ORDER BY created_at DESC, rowid DESC");
    copies.bind_all(project_id);
    try {
        // A negative stored time is raised to 0 before the unsigned conversion, which would
        // otherwise make it a huge number.
        while (copies.step())
            pairs.push_back(Pair{copies.text(0), fs::path(copies.text(1)),
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(copies.integer(2), 0))});
    } catch (...) {
        copies.reset();
        throw;
    }
    copies.reset();
    // These archives have no record in the history, so they are found through their jobs. A
    // stopped job is left out.
    for (const recovery::Job& job : unregistered_jobs(connection,
                                                      "json_extract(json,'$.profile_id')=?1 AND "
                                                      "json_extract(json,'$.kind')='backup' AND "
                                                      "json_extract(json,'$.status')<>'stopped'",
                                                      project_id)) {
        fs::path path = recovery::backup_directory(root, job) / (job.id + ".tar");
        Probe found = probe(path);
        // There is no record to remove for such a file, so a note is all that comes of it; an
        // absent file gives neither a note nor a pair.
        if (found.unreachable) unreached.push_back(unreached_note(path, *found.unreachable));
        if (found.file) pairs.push_back(Pair{job.id, std::move(path), 0});
    }
    return pairs;
}

}  // namespace

bool check_archive_path(const fs::path& path) {
    Probe found = probe(path);
    if (found.unreachable) throw std::move(*found.unreachable);
    return found.file;
}

std::optional<ArchiveHandle> verify_archive(const fs::path& path, std::string_view id, std::string_view project_id) {
    return verify_archive(path, id, project_id, nullptr);
}

namespace {

// `verify_archive`; with `damaged`, an archive whose identity cannot be read
// (a damaged file, or one that cannot be opened) answers none and leaves the
// reason there instead of failing. A readable archive that names another copy
// or project still fails.
std::optional<ArchiveHandle> verify_or_damaged(const fs::path& path, std::string_view id, std::string_view project_id,
                                               Notes* unreached, std::optional<Error>* damaged) {
    // Ends in one of four ways: a handle for a confirmed archive, none for an absent or tolerated
    // unreachable file, a filled `damaged` with a handle if the file could be opened, or an
    // exception.
    Probe found = probe(path);
    if (found.unreachable) {
        // With a list given, the unreachable file is let through silently; the note is written by
        // `remove_archive`, after the record has really gone.
        if (!unreached) throw std::move(*found.unreachable);
        return std::nullopt;
    }
    if (!found.file) return std::nullopt;
    std::optional<ArchiveHandle> handle;
    try {
        // O_NOFOLLOW makes the open fail if a link has taken the file's place since the probe.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw wick_core::os_error(errno);
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            int error = errno;
            ::close(fd);
            throw wick_core::os_error(error);
        }
        // From here the handle owns the descriptor and closes it on any throw. The device and
        // inode come from the open file, not from the path, so they describe exactly the file
        // whose contents are checked next. While the descriptor stays open, the file system cannot
        // give that inode number to a new file, which keeps the later comparison in
        // `remove_archive` meaningful.
        handle.emplace(fd, info.st_dev, info.st_ino);
        // The reader works on a duplicate, so the handle keeps a descriptor of its own that
        // outlasts the reader.
        int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (second < 0) throw wick_core::os_error(errno);
        wick_core::snapshot::ArchiveFile archive(second);
        wick_core::snapshot::check_archive_identity(archive, id, project_id);
        return handle;
    } catch (Error& error) {
        // A damaged archive answers the file as it was found (when it could
        // be opened at all), so that the user may still have it removed.
        if (damaged && !error.has<wick_core::snapshot::IdentityMismatch>()) {
            *damaged = std::move(error);
            // The handle is empty if opening or examining the file failed, and set if only the
            // identity check did. Callers need that difference, because a file without a handle
            // cannot be matched again for removal.
            return handle;
        }
        // A file cut short cannot be deleted as a whole copy; say what the
        // user can do instead.
        if (error.has<wick_core::tar::TruncatedMember>())
            error.context(std::string(i18n::text(
                "Копия повреждена: файл архива обрезан, часть данных потеряна. Удалите повреждённый файл или уберите "
                "копию из истории",
                "This backup is damaged: its archive file is cut short and part of its data is lost. Delete the "
                "damaged file or remove the backup from the list instead")));
        // An identity mismatch ends here even when `damaged` was given: the archive is readable
        // and names another owner.
        throw std::move(error).context(i18n::format("Не удалось подтвердить принадлежность архива {}",
                                                    "Could not verify which project owns archive {}", path.string()));
    }
}

// The note of a copy whose record went while its damaged file was left.
std::string damaged_note(const fs::path& path, const Error& why) {
    return i18n::format("Копия убрана из истории, но её файл {} не удалён: архив не читается ({})",
                        "The backup was removed from the list, but its file {} was not deleted: the archive cannot be "
                        "read ({})",
                        path.string(), why.full());
}

}  // namespace

std::optional<ArchiveHandle> verify_archive(const fs::path& path, std::string_view id, std::string_view project_id,
                                            Notes* unreached) {
    return verify_or_damaged(path, id, project_id, unreached, nullptr);
}

// A copy counts as depended on if a registered copy names it as its base, or if an unregistered
// job does and that job's archive exists on disk. The second case covers an archive published
// without its record having been committed.
bool has_dependents(sqlite::Connection& connection, std::string_view id) {
    sqlite::Statement& based = connection.cached(
        "SELECT EXISTS(SELECT 1 FROM snapshots WHERE json_extract(json,'$.base_id')=?1)");
    based.bind_all(id);
    bool found = based.step() && based.boolean(0);
    based.reset();
    if (found) return true;
    for (const recovery::Job& job :
         unregistered_jobs(connection, "json_extract(json,'$.incremental_base')=?1", id)) {
        // A job without an archive folder gives no place to look for a published file.
        if (!job.archive_dir) continue;
        fs::path published = *job.archive_dir / (job.id + ".tar");
        std::error_code code;
        bool exists = fs::exists(published, code);
        // An absent file sets no error here. Any other failure is thrown, because treating an
        // unreadable folder as empty could let the base of an existing copy be deleted.
        if (code) throw wick_core::os_error(code.value(), published.string());
        if (exists) return true;
    }
    return false;
}

// Must be called outside a transaction: the mark before the unlink has to be committed on its own,
// and the final step opens a transaction itself. Callers check for dependents first, as nothing
// here does.
void remove_archive(sqlite::Connection& connection, std::string_view id, const fs::path& path,
                    const std::optional<ArchiveHandle>& handle, Notes* unreached) {
    Probe found = probe(path);
    if (found.unreachable && !unreached) throw std::move(*found.unreachable);
    if (found.file) {
        // Stays false without a handle, for example when the file appeared after verification
        // found nothing. Otherwise the path is opened again and must lead to the device and inode
        // that were verified, so a file swapped in meanwhile is refused.
        bool same = false;
        if (handle) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat info {};
            if (fd >= 0) {
                same = ::fstat(fd, &info) == 0 && info.st_dev == handle->device() && info.st_ino == handle->inode();
                ::close(fd);
            }
        }
        if (!same) refuse_unverified(path);
        // The tombstone is committed before the file goes, so a deletion cut
        // short after the unlink leaves a row start-up recovery knows to
        // finish, never a copy that looks whole without its file.
        std::int64_t marked = connection.run("INSERT OR IGNORE INTO deleted_snapshots(id) VALUES(?1)", id);
        reached("deletion marked");
        if (::unlink(path.c_str()) != 0) {
            // Built before the statement below runs, since that could overwrite `errno`.
            Error failure = wick_core::os_error(errno).context(
                i18n::format("Не удалось удалить архив {}", "Could not delete archive {}", path.string()));
            // `marked` is 0 if the tombstone was there beforehand. Only a mark made by this call
            // is taken back, so an earlier one survives a failed unlink.
            if (marked) connection.run("DELETE FROM deleted_snapshots WHERE id=?1", id);
            throw failure;
        }
        reached("archive unlinked");
    }
    std::optional<Error> unsynced;
    if (!found.unreachable) {
        try {
            // Flushes the folder so that the unlink reaches the disk before the record is dropped.
            // This also runs when the file was already absent.
            wick_core::storage::sync_dir(path.parent_path());
        } catch (Error& error) {
            // The file is gone already: the record goes with it all the same.
            unsynced = std::move(error);
        }
    }
    // Repeats the tombstone insert, because with an absent or unreachable file the marking step
    // above was skipped.
    sqlite::Transaction transaction(connection);
    add_tombstone(connection, id);
    transaction.commit();
    reached("archive removed");
    // `unreached` cannot be null here: an unreachable file without a list was thrown at the top.
    // The note follows the commit because it says the record has gone.
    if (found.unreachable) unreached->push_back(unreached_note(path, *found.unreachable));
    // Reported last, so the caller receives an error although the copy has left the history.
    if (unsynced) throw std::move(*unsynced);
}

void delete_copy(sqlite::Connection& connection, std::string_view id, Notes* unreached) {
    if (has_dependents(connection, id)) depended_on();
    std::optional<Snapshot> snapshot = find_snapshot(connection, id);
    if (!snapshot) not_in_backups();
    // Verified before anything is written, so an archive naming another owner leaves both the
    // project and the history unchanged.
    std::optional<ArchiveHandle> handle = verify_archive(snapshot->path, id, snapshot->profile_id, unreached);
    // For a project that is not local, sets a flag in its stored JSON. `json('true')` stores a
    // JSON boolean, where a plain string would be stored as text.
    if (auto project = profiles::find(connection, snapshot->profile_id); project && project->source.kind != "local")
        connection.run(
            "UPDATE profiles SET json=json_set(json,'$.connection_locked',json('true')) "
            "WHERE id=?1 AND json_extract(json,'$.source.kind')=?2",
            snapshot->profile_id, project->source.kind);
    remove_archive(connection, id, snapshot->path, handle, unreached);
}

Result<Notes> archive(AppState& state, std::string_view id) {
    return answer([&] {
        // Declared outside the catalog call, so the permit is released after the catalog.
        auto permit = admit(state);
        Notes notes;
        state.catalog.with([&](sqlite::Connection& connection) { delete_copy(connection, id, &notes); });
        return notes;
    });
}

namespace {

// Whether `path` is where Пелко itself wrote the copy `id`: a file named
// after the copy's identifier in the archive folder in force, the default
// one, or the folder the copy's own backup job wrote to. Only such a file may
// go without its identity confirmed.
bool own_archive_file(sqlite::Connection& connection, const fs::path& root, std::string_view id,
                      const fs::path& path) {
    // Only a ".tar" name qualifies, so a damaged copy with another accepted extension is left on
    // disk.
    if (!wick_core::uuid::is_canonical(id) || path.filename() != std::string(id) + ".tar") return false;
    std::vector<fs::path> folders{archive_settings::directory(connection, root), root / "archives"};
    sqlite::Statement& query = connection.cached("SELECT json FROM jobs WHERE id=?1");
    query.bind_all(id);
    std::optional<std::string> json;
    if (query.step()) json = query.text(0);
    query.reset();
    if (json) {
        recovery::Job job = recovery::Job::parse(*json);
        folders.push_back(recovery::backup_directory(root, job));
    }
    std::error_code code;
    const fs::path parent = path.parent_path();
    for (const fs::path& folder : folders) {
        // Works for a folder that no longer exists, and one that cannot be resolved is passed
        // over. The path's own parent is compared as it stands, because `probe` has already
        // required it to be in resolved form.
        fs::path canonical = fs::weakly_canonical(folder, code);
        if (!code && canonical == parent) return true;
    }
    return false;
}

// "Remove from the list", and with `discard` the deletion of the damaged
// archive's file as well.
std::string forget_copy(AppState& state, std::string_view id, bool discard) {
    auto permit = admit(state);
    return state.catalog.with([&](sqlite::Connection& connection) {
        if (has_dependents(connection, id)) depended_on();
        std::optional<Snapshot> snapshot = find_snapshot(connection, id);
        if (!snapshot) not_in_backups();
        fs::path path = snapshot->path;
        // A file out of reach (its drive gone for good) can only be forgotten.
        if (probe(path).file) {
            std::optional<Error> damaged;
            std::optional<ArchiveHandle> handle = [&]() -> std::optional<ArchiveHandle> {
                try {
                    // Passing `damaged` turns an unreadable archive into a value, so the handler
                    // below mainly meets readable archives with another identity.
                    return verify_or_damaged(path, id, snapshot->profile_id, nullptr, &damaged);
                } catch (const Error&) {
                    // Readable, but another copy's or project's: never deleted
                    // from here; forgetting its record leaves the file alone.
                    if (discard) throw;
                    // With neither a handle nor a damage reason, both conditions below are skipped
                    // and only the record goes.
                    return std::nullopt;
                }
            }();
            // A handle without a damage reason means the archive was read and its identity
            // confirmed, so neither forgetting nor discarding applies.
            if (handle && !damaged)
                fail("Архив читается, его можно удалить обычным способом",
                     "This archive can be read; delete it instead");
            if (discard && damaged) {
                // A file that could not be opened has no handle, so `remove_archive` could not
                // tell whether it is still the same file.
                if (!handle || !own_archive_file(connection, state.root, id, path))
                    throw Error(i18n::format(
                        "Файл {} лежит не в папке архивов под именем этой копии и не будет удалён",
                        "The file {} is not in the archive folder under this backup's name and is not deleted",
                        path.string()));
                remove_archive(connection, id, path, handle);
                return i18n::format("Повреждённая копия убрана из истории, её файл {} удалён",
                                    "The damaged backup was removed from the list and its file {} deleted",
                                    path.string());
            }
        }
        // Reached by plain forgetting, and also by a discard whose file is absent or out of reach.
        // The file is not touched in either case.
        sqlite::Transaction transaction(connection);
        add_tombstone(connection, id);
        transaction.commit();
        return i18n::format("Копия убрана из истории; файл архива оставлен на месте: {}",
                            "The backup was removed from the list; its archive file was left at {}", path.string());
    });
}

}  // namespace

Result<std::string> forget(AppState& state, std::string_view id) {
    return answer([&] { return forget_copy(state, id, false); });
}

Result<std::string> discard_damaged(AppState& state, std::string_view id) {
    return answer([&] { return forget_copy(state, id, true); });
}

// Works in stages: every archive is checked, consent for damaged files is settled, the archives go
// one by one, and then the project's rows go in one transaction. Sessions and stored secrets
// follow outside the catalog. Archive removals are permanent as they happen, so a later failure
// leaves the project in place with fewer copies, and the deletion can be started again.
Result<ProjectDeletion> project(AppState& state, std::string_view project_id, const std::vector<std::string>& discard) {
    return answer([&] {
        auto permit = admit(state);
        Notes notes;
        std::vector<DamagedCopy> unconfirmed;
        state.catalog.with([&](sqlite::Connection& connection) {
            std::optional<Profile> profile = profiles::find(connection, project_id);
            if (!profile) fail("Проект не найден", "Project not found");
            std::vector<Pair> pairs = archives_of(connection, state.root, project_id, notes);
            // A copy whose archive cannot be read never blocks its project's
            // deletion. Пелко's own file of it (in the archive folder under
            // the copy's identifier) is deleted once the user agreed; any
            // other such file, whose owner cannot be confirmed, stays, its
            // record goes and a note names it.
            Notes checked;
            std::map<std::string, Error> damaged;
            std::map<std::string, std::optional<ArchiveHandle>> discarded;
            std::vector<DamagedCopy> own;
            bool agreed = true;
            for (const Pair& pair : pairs) {
                std::optional<Error> why;
                // An archive naming another owner throws here, before anything has been deleted.
                // `checked` merely lets unreachable files pass and stays empty; their notes come
                // from `remove_archive` later.
                std::optional<ArchiveHandle> handle =
                    verify_or_damaged(pair.path, pair.id, project_id, &checked, &why);
                if (!why) continue;
                if (handle && own_archive_file(connection, state.root, pair.id, pair.path)) {
                    // One missing id is enough to ask again, and the answer then lists all such
                    // files, including those already agreed to.
                    agreed = agreed && std::find(discard.begin(), discard.end(), pair.id) != discard.end();
                    own.push_back(DamagedCopy{pair.id, pair.path.string(), pair.created_at});
                    // The handle stays open until the removal, so the file the user agreed to
                    // discard is the one that is unlinked.
                    discarded.emplace(pair.id, std::move(handle));
                } else {
                    damaged.insert_or_assign(pair.id, std::move(*why));
                }
            }
            // The user is asked about every such file at once.
            if (!agreed) {
                unconfirmed = std::move(own);
                // Leaves only the catalog call. The non-empty `unconfirmed` list is turned into
                // the answer further down, with no archive removed.
                return;
            }

            std::size_t deleted = 0;
            // Copies still needed by others wait for the next pass. Take A as a base, B built on
            // A, and an unregistered C built on B, listed as B, A, C: the first pass blocks B and
            // A and deletes C, and the second deletes B and then A.
            while (!pairs.empty()) {
                std::vector<Pair> blocked;
                for (Pair& pair : pairs) {
                    // Asked again for each copy, because removals earlier in the same pass may
                    // have freed it.
                    if (has_dependents(connection, pair.id)) {
                        blocked.push_back(std::move(pair));
                        continue;
                    }
                    try {
                        if (auto file = discarded.find(pair.id); file != discarded.end()) {
                            // Uses the handle kept from the check, since verifying this file again
                            // would fail on the same damage.
                            remove_archive(connection, pair.id, pair.path, file->second);
                        } else if (auto why = damaged.find(pair.id); why != damaged.end()) {
                            sqlite::Transaction transaction(connection);
                            add_tombstone(connection, pair.id);
                            transaction.commit();
                            notes.push_back(damaged_note(pair.path, why->second));
                        } else {
                            // Verified a second time right before removal. This gives a fresh
                            // handle and avoids holding every intact archive open at once.
                            auto handle = verify_archive(pair.path, pair.id, project_id, &notes);
                            remove_archive(connection, pair.id, pair.path, handle, &notes);
                        }
                    } catch (Error& error) {
                        // Copies already deleted are not restored, so the message carries their
                        // number.
                        throw std::move(error).context(
                            i18n::format("Не удалось удалить все архивы проекта. Уже удалено копий — {}",
                                         "Could not delete every archive for this project. Backups deleted · {}", deleted));
                    }
                    ++deleted;
                }
                // A pass that removed nothing would repeat forever: what remains is needed by a
                // copy outside this list, or by one another.
                if (blocked.size() == pairs.size()) depended_on();
                pairs = std::move(blocked);
            }

            // Comes before the project's row is removed, so a failure leaves a project whose
            // deletion can be repeated; a checkpoint that is already gone counts as success.
            clear_http_checkpoint(http_checkpoint_path(state.root, project_id));

            sqlite::Transaction transaction(connection);
            wick_core::with_context(i18n::text("Не удалось удалить импортированные файлы проекта",
                                               "Could not remove the project's imported files"),
                                    [&] { project_file::delete_attachments(connection, state.root, project_id); });
            // The secrets are queued in the same transaction as the row's
            // removal and deleted from the store after the commit, outside
            // the catalog mutex; whatever the store refuses now stays queued
            // until it answers again.
            const auto& database = profile->database;
            // The database has SSH secrets of its own only when it connects over SSH without
            // borrowing the source's connection.
            bool own_ssh = database && database->uses_ssh() && !database->use_source_ssh;
            // Collected before the rows below are removed, while the project's entries can still
            // be looked up.
            std::vector<credentials::Entry> items = credentials::project_items(connection, project_id);
            for (const std::string& service :
                 credentials::older_services(profile->source, database.has_value(), own_ssh,
                                             database ? database->ssh.auth.method : std::string()))
                items.push_back(credentials::Entry{service, std::string(project_id)});
            credentials::queue_deletions(connection, items);
            credentials::forget_project(connection, project_id);
            connection.run("INSERT OR IGNORE INTO deleted_profiles(id) VALUES(?1)", project_id);
            connection.run("DELETE FROM profiles WHERE id=?1", project_id);
            // Schedules and policies go in the same commit as the project, so none is left for an
            // id that no longer exists.
            connection.run("DELETE FROM backup_schedules WHERE profile_id=?1", project_id);
            connection.run("DELETE FROM backup_policies WHERE profile_id=?1", project_id);
            transaction.commit();
        });
        if (!unconfirmed.empty()) return ProjectDeletion{{}, std::move(unconfirmed)};
        reached("project committed");
        // Runs after the commit and outside the catalog, when the project's row is already gone.
        close_project_sessions(state, project_id);
        std::optional<Error> refusal;
        // The project is already deleted, so a store that refuses adds a note and does not fail
        // the call. A locked store gets a text of its own because the user can unlock it.
        if (!credentials::delete_queued(state, &refusal)) {
            if (refusal && refusal->has<credentials::Locked>())
                notes.push_back(std::string(
                    i18n::text("Пароли проекта пока не удалены из хранилища ОС: оно заблокировано. Приложение удалит "
                               "их, когда хранилище будет разблокировано.",
                               "The project's passwords could not be removed from the system credential store yet: "
                               "it is locked. Пелко removes them once the store is unlocked.")));
            else
                notes.push_back(std::string(
                    i18n::text("Пароли проекта пока не удалены из хранилища ОС: оно не ответило. Приложение удалит "
                               "их, когда хранилище снова станет доступно.",
                               "The project's passwords could not be removed from the system credential store yet: "
                               "it did not answer. Пелко removes them once the store is available again.")));
        }
        return ProjectDeletion{std::move(notes), {}};
    });
}

}  // namespace wick_desktop::deletion
