// Guarded storage: free-space checks with a fixed reserve, a file writer that
// re-checks as it goes, durable small-file writes, folder and tree flushes,
// private working folders, the per-thread workspace for temporary folders,
// and the user text of a full disk.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wick_core/error.hpp"

namespace wick_core::storage {

// Bytes every free-space check keeps free on top of what is about to be written.
inline constexpr std::uint64_t RESERVE = 32ull * 1024 * 1024;
// Bytes a GuardedFile writes between two free-space checks.
inline constexpr std::uint64_t CHECK_INTERVAL = 1024ull * 1024;
// Bytes a GuardedFile that flushes behind its writer writes between two
// flushes.
inline constexpr std::uint64_t FLUSH_BEHIND_STEP = 16ull * 1024 * 1024;

// The cause of a failed `check`: the disk has less free space than needed.
class InsufficientSpace final : public Cause {
public:
    explicit InsufficientSpace(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

// Succeeds when the file system holding `folder` has at least `bytes` plus
// RESERVE available to an unprivileged user; throws Error otherwise, with an
// `InsufficientSpace` cause when the space is short.
void check(const std::filesystem::path& folder, std::uint64_t bytes);
// The bytes an unprivileged user may still write on the file system holding
// `folder`, or none when it cannot be asked (the folder is gone).
std::optional<std::uint64_t> available(const std::filesystem::path& folder);

// A file writer with a free-space budget. Before a write longer than the
// remaining budget it checks the watched folder for that write (plus the
// reserve) and resets the budget to CHECK_INTERVAL; the budget then shrinks by
// the bytes written. The first write always checks.
//
// Failures are thrown as Error with an IoError cause: a failed check travels
// as an I/O error of kind `other` wrapping the check's error, and nothing is
// written then; a failed system call is the operating system's error.
class GuardedFile {
public:
    // The free-space check a writer runs; `check` unless a caller supplies
    // another one (used to observe the check cadence).
    using Checker = std::function<void(const std::filesystem::path& folder, std::uint64_t bytes)>;

    // Takes ownership of the open file descriptor `fd`; `folder` is the folder
    // whose file system is watched (the one the file lives in).
    GuardedFile(int fd, std::filesystem::path folder);
    GuardedFile(int fd, std::filesystem::path folder, Checker checker);
    ~GuardedFile();
    GuardedFile(GuardedFile&& other) noexcept;
    GuardedFile& operator=(GuardedFile&& other) noexcept;
    GuardedFile(const GuardedFile&) = delete;
    GuardedFile& operator=(const GuardedFile&) = delete;

    // One write; returns the count written (possibly short).
    std::size_t write(const void* data, std::size_t size);
    std::size_t write(std::span<const std::byte> buffer) { return write(buffer.data(), buffer.size()); }
    std::size_t write(std::string_view buffer) { return write(buffer.data(), buffer.size()); }
    // Writes the first non-empty buffer through `write`; the others are left
    // to the next call.
    std::size_t write_vectored(std::span<const iovec> buffers);

    // Repeat `write` until everything is written. Interrupted writes are
    // retried; a write of 0 bytes fails with kind `write_zero`.
    void write_all(const void* data, std::size_t size);
    void write_all(std::span<const std::byte> buffer) { write_all(buffer.data(), buffer.size()); }
    void write_all(std::string_view buffer) { write_all(buffer.data(), buffer.size()); }
    void write_all_vectored(std::span<const iovec> buffers);

    // The next write goes `count` bytes further on, past bytes written
    // there through another handle; they count towards the next flush
    // behind as if written here.
    void pass(std::uint64_t count);
    // The next write goes to `offset` from the start of the file.
    void seek(std::uint64_t offset);

    // The file keeps no buffer of its own: nothing to do.
    void flush() {}
    // Flushes the file's data and metadata to the storage device. A file
    // that flushes behind its writer stops that first, and a failure of any
    // flush behind fails this one too.
    void sync_all();

    // From now on the file is flushed to the device behind its writer: each
    // time FLUSH_BEHIND_STEP more bytes have been written, a thread of the
    // file's own flushes what it holds, so that the device works while the
    // writer goes on and `sync_all` finds little left to write. A failed
    // flush behind is thrown by the next write and by every `sync_all`.
    // Where no thread can be started, only `sync_all` flushes.
    void flush_behind();

    int fd() const { return fd_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    struct Behind;

    void close() noexcept;
    // Fails with the error of a failed flush behind, if there was one.
    void check_behind() const;
    // Counts bytes now in the file towards the next flush behind.
    void count_behind(std::uint64_t count);

    std::filesystem::path folder_;
    std::uint64_t budget_ = 0;
    int fd_ = -1;
    Checker checker_;
    std::unique_ptr<Behind> behind_;
};

// Files written without a flush of their own, made durable together: `add`
// notes a file by the name it keeps, `flush` makes the data of every noted
// file and the folder entries that name them durable. Where the system can
// flush a whole file system, each file system that holds noted files is
// flushed once, through one of their folders opened when its first file was
// noted, so that a failed write-back of any of them since then is reported.
// Elsewhere the data of every noted file is handed to the device in one go,
// each file waited for, and then each of their folders flushed once. A noted
// file that is gone by then was replaced or removed and is skipped; one that
// cannot be reached fails the flush. A failed flush keeps the files noted for
// the next one.
class FlushGroup {
public:
    FlushGroup() = default;
    FlushGroup(FlushGroup&& other) noexcept;
    FlushGroup& operator=(FlushGroup&& other) noexcept;
    FlushGroup(const FlushGroup&) = delete;
    FlushGroup& operator=(const FlushGroup&) = delete;
    ~FlushGroup();

    void add(std::filesystem::path file);
    bool empty() const { return files_.empty(); }
    void flush();

private:
    // Flushes the noted files one by one, and then their folders.
    void flush_each();
    void close_all() noexcept;

    std::vector<std::filesystem::path> files_;
    std::set<std::string> folders_;  // the folders of the noted files seen so far
    std::vector<std::pair<dev_t, int>> systems_;  // a folder held open on each of their file systems
    bool whole_ = true;  // false once a folder could not be opened: each file is flushed then
};

// Writes a small file durably, straight to its final name: checks the parent's
// free space, opens `path` (mode 0666 less the umask; with `create_new` the
// file must not exist yet, otherwise it is created or truncated), writes all
// bytes through a GuardedFile and flushes the file before closing it. The
// parent folder is not flushed here. A partly written file is left in place.
void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes, bool create_new);
void write_file(const std::filesystem::path& path, std::string_view bytes, bool create_new);

// The same without a flush of its own: the file is noted in `group`, whose
// flush makes it durable.
void write_file(const std::filesystem::path& path, std::string_view bytes, bool create_new, FlushGroup& group);

// Creates or replaces the file: write_file(path, contents, false).
void write(const std::filesystem::path& path, std::span<const std::byte> contents);
void write(const std::filesystem::path& path, std::string_view contents);

// Opens the folder read-only and flushes it to the device, making entries
// created, renamed or removed in it durable.
void sync_dir(const std::filesystem::path& folder);

// Flushes every folder of the tree under `root`, each after its contents (the
// root last). Symbolic links below the root are not followed. Folders are
// reached one name at a time with one held open, so paths longer than the
// system takes at once and trees deeper than the descriptor limit are
// flushed too. The first failure ends the walk.
void sync_tree(const std::filesystem::path& root);

// Creates a private working folder: the folder with its missing parents, then
// owner-only permissions (0700). A symbolic link in its place is refused.
void private_dir(const std::filesystem::path& path);

// The folder in which `temp_dir` creates temporary folders; empty on a new
// thread (threads do not inherit it). Set it through `workspace`.
inline thread_local std::optional<std::filesystem::path> WORKSPACE;

// Guard returned by `workspace`: puts the previous WORKSPACE back when it ends.
class Workspace {
public:
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

private:
    friend Workspace workspace(std::filesystem::path folder);
    explicit Workspace(std::optional<std::filesystem::path> previous) : previous_(std::move(previous)) {}

    std::optional<std::filesystem::path> previous_;
};

// Makes `folder` the calling thread's WORKSPACE until the guard ends.
[[nodiscard]] Workspace workspace(std::filesystem::path folder);

// An owned temporary folder: removed with everything in it when the handle
// ends. A moved-from handle owns nothing.
class TempDir {
public:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    void remove() noexcept;

    std::filesystem::path path_;
};

// 6 random letters and digits, for the names of temporary files and folders.
std::string random_suffix();

// Creates a new owner-only folder named `prefix` followed by 6 random letters
// and digits, inside WORKSPACE when it is set, else inside the system's
// temporary folder.
TempDir temp_dir(std::string_view prefix);

// A file that appears at `target` only complete and flushed, replacing a
// file there, and of which a crash leaves nothing: it is written unnamed
// (O_TMPFILE) in the target's folder where the file system allows it, else
// as ".tmp" and 6 random characters beside the target. `publish` flushes its
// data, gives it the target's name and flushes the folder. Dropped without
// `publish` (or after a failed one), it leaves nothing behind.
class ReplacingFile {
public:
    // Creates the file in `target`'s folder (the current folder when the
    // target has none), owner read and write only. I/O errors are thrown.
    explicit ReplacingFile(std::filesystem::path target);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    int fd() const { return fd_; }
    void publish();

private:
    std::filesystem::path target_;
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> named_;  // the temporary name, when one is used
    int fd_ = -1;
};

// The user text of an engine error: the fixed full-disk text when any cause is
// the operating system's "no space left" or "quota exceeded" error, else the
// whole chain joined by ": ".
std::string explain(const Error& error);

}  // namespace wick_core::storage
