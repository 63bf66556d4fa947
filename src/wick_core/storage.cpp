/*
 * Writes files behind a free-space check, makes files and folder entries durable, and manages
 * private and temporary folders. Large output goes through GuardedFile, whose optional background
 * thread flushes early and hands its first error back to the writer. Small files are flushed one
 * by one or gathered in a FlushGroup and flushed together. ReplacingFile keeps new content apart
 * from its target until `publish`, which flushes the data, then sets the name, then flushes the
 * folder. `workspace` decides where `temp_dir` creates its folders, and `explain` searches an
 * Error's causes for a full disk.
 */
#include "wick_core/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"

namespace wick_core::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MIB = 1024ull * 1024;

// Only these two categories hold errno values, so only they keep their number. Others are stored
// with 0, which `explain` passes over.
Error from_error_code(const std::error_code& code) {
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return os_error(code.value());
    return Error::make<IoError>(IoKind::other, 0, code.message());
}

Error symlink_refused() {
    return Error(std::string(
        i18n::text("Рабочая папка не должна быть символьной ссылкой", "Choose a working folder that is not a symbolic link")));
}

// Repeats the open while a signal interrupts it. errno stays as the last open left it, so a caller
// must read it right after a negative result.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// Counts the blocks an unprivileged process may use, in units of `f_frsize`. An empty result means
// the file system could not be asked, not that it is full.
std::optional<std::uint64_t> available(const fs::path& folder) {
    struct statvfs stats {};
    if (::statvfs(folder.c_str(), &stats) != 0) return std::nullopt;
    const std::uint64_t blocks = stats.f_bavail;
    const std::uint64_t fragment = stats.f_frsize;
    // Tested by division because the product itself could wrap. With a fragment of 4096 the cap
    // applies from 2^52 blocks on.
    if (fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * fragment;
}

// The reserve is added to every request, so even `bytes` = 0 needs RESERVE bytes free.
void check(const fs::path& folder, std::uint64_t bytes) {
    struct statvfs stats {};
    if (::statvfs(folder.c_str(), &stats) != 0)
        throw os_error(errno).context(
            std::string(i18n::text("Не удалось проверить свободное место", "Could not check free disk space")));
    // Must come before the addition below, which would otherwise wrap to a small number and let an
    // impossible request pass.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - RESERVE)
        throw Error(std::string(
            i18n::text("Переполнение оценки размера", "The estimated size exceeds the supported range")));
    std::uint64_t blocks = stats.f_bavail;
    std::uint64_t fragment = stats.f_frsize;
    std::uint64_t available = fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : blocks * fragment;
    std::uint64_t required = bytes + RESERVE;
    if (available >= required) return;
    // Available is rounded down and required up, so the message cannot show equal figures for a
    // shortage. Asking for 1 byte with exactly 32 MiB free prints 32 available and 33 required;
    // plain division would print 32 twice.
    std::uint64_t available_mib = available / MIB;
    std::uint64_t required_mib = required / MIB + (required % MIB != 0 ? 1 : 0);
    throw Error::make<InsufficientSpace>(i18n::format(
        "Недостаточно места на диске: доступно {} МиБ, требуется не менее {} МиБ (включая запас 32 МиБ). "
        "Освободите место и повторите задание.",
        "Insufficient disk space. Available {} MiB, required at least {} MiB including a 32 MiB reserve. "
        "Free up space and run the job again.",
        available_mib, required_mib));
}

// --- GuardedFile -------------------------------------------------------------

// The flushes behind a writer: one thread, started at the first flush asked
// for, which flushes the file whenever asked and ends when stopped. Asking
// while a flush runs makes one more flush after it, not one per request.
struct GuardedFile::Behind {
    explicit Behind(int descriptor) : fd(descriptor) {}
    Behind(const Behind&) = delete;
    Behind& operator=(const Behind&) = delete;
    ~Behind() { stop(); }

    // The request is stored under the mutex before the thread is started or woken, so a new thread
    // finds it at its first wait and a running one cannot miss it. `thread` and `threadless` are
    // used outside the lock, so `ask` and `stop` must not run at the same time.
    void ask() {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        if (!thread.joinable() && !threadless) {
            try {
                thread = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                threadless = true;  // the final flush does it all
            }
        }
        wake.notify_one();
    }

    // Ends the thread without the flush it may still owe: the caller's own
    // flush comes next. A later `ask` starts a new thread.
    void stop() noexcept {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        // A flush already running is waited for, so this can take as long as the disk does.
        if (thread.joinable()) thread.join();
        // With `stopping` left set, a thread started by a later `ask` would return at its first
        // wait without flushing.
        std::lock_guard lock(mutex);
        stopping = false;
        pending = false;
    }

    void run() {
        platform::name_thread("tarnwick-behind");
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return pending || stopping; });
            if (stopping) return;
            // Cleared before the flush, not after it: data written once the flush has begun may
            // not be covered, and its `ask` must still be pending when the loop comes round.
            pending = false;
            // Released for the flush so that `ask` need not wait for the disk.
            lock.unlock();
            const int rc = platform::full_sync(fd);
            // Read before the lock is taken again, since later calls may change errno.
            const int error = rc == 0 ? 0 : errno;
            lock.lock();
            // The first failure stays: the file's data may be lost, and a
            // later flush of the same descriptor may no longer report it.
            if (error != 0 && failure.load() == 0) failure.store(error);
        }
    }

    const int fd;
    std::uint64_t unflushed = 0;  // the writer's count since the last request
    std::atomic<int> failure{0};  // errno of the first failed flush behind
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    bool stopping = false;
    // Set when no thread could be started and not cleared again: later requests only mark
    // `pending`, and the data waits for `sync_all`.
    bool threadless = false;
    std::thread thread;
};

GuardedFile::GuardedFile(int fd, fs::path folder) : GuardedFile(fd, std::move(folder), Checker(&storage::check)) {}

GuardedFile::GuardedFile(int fd, fs::path folder, Checker checker)
    : folder_(std::move(folder)), fd_(fd), checker_(std::move(checker)) {}

GuardedFile::~GuardedFile() { close(); }

// The source keeps -1 and so closes nothing. A running flush thread survives the move because it
// works on the heap-held Behind, which does not move and has its own copy of the descriptor
// number.
GuardedFile::GuardedFile(GuardedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      budget_(other.budget_),
      fd_(std::exchange(other.fd_, -1)),
      checker_(std::move(other.checker_)),
      behind_(std::move(other.behind_)) {}

GuardedFile& GuardedFile::operator=(GuardedFile&& other) noexcept {
    if (this != &other) {
        close();
        folder_ = std::move(other.folder_);
        budget_ = other.budget_;
        fd_ = std::exchange(other.fd_, -1);
        checker_ = std::move(other.checker_);
        behind_ = std::move(other.behind_);
    }
    return *this;
}

// A failure of the close itself is not reported, so a caller that needs the data on disk calls
// `sync_all` first. A second call does nothing.
void GuardedFile::close() noexcept {
    behind_.reset();  // its thread flushes this descriptor: it ends first
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Switches background flushing on; a repeated call keeps the existing state. No thread starts
// until `count_behind` has seen FLUSH_BEHIND_STEP bytes.
void GuardedFile::flush_behind() {
    if (!behind_) behind_ = std::make_unique<Behind>(fd_);
}

// Stops the writer at its next `write` or `pass` instead of only at the final flush. The stored
// failure is not reset, so later calls throw as well.
void GuardedFile::check_behind() const {
    if (behind_ && behind_->failure.load() != 0) throw os_error(behind_->failure.load());
}

// The count restarts at 0 and drops the excess: two writes of 0.6 and 0.7 of a step ask once, at
// 1.3 steps, and the next step is counted from nothing.
void GuardedFile::count_behind(std::uint64_t count) {
    if (behind_ && (behind_->unflushed += count) >= FLUSH_BEHIND_STEP) {
        behind_->unflushed = 0;
        behind_->ask();
    }
}

namespace {

// Moves the file offset of `fd` by `offset` from `whence`.
void move_to(int fd, std::uint64_t offset, int whence) {
    // `off_t` is signed, so a larger value could turn negative in the cast and move the offset
    // backwards.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw os_error(EOVERFLOW);
    if (::lseek(fd, static_cast<off_t>(offset), whence) < 0) throw os_error(errno);
}

}  // namespace

// Makes one system call and may take fewer bytes than asked; `write_all` is the method that
// finishes the job.
std::size_t GuardedFile::write(const void* data, std::size_t size) {
    check_behind();
    // The space check runs only when the budget does not cover this write. After a refill, four
    // writes of a quarter of CHECK_INTERVAL pass unchecked and the fifth checks again.
    if (budget_ < size) {
        try {
            checker_(folder_, size);
        } catch (...) {
            // Whatever the checker throws becomes an I/O error of kind `other`, so the retry
            // loops, which repeat only interrupted writes, pass it on at once.
            throw io_error(IoKind::other, current_error());
        }
        budget_ = CHECK_INTERVAL;
    }
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) throw os_error(errno);
    auto count = static_cast<std::size_t>(written);
    // Only bytes really written are charged. A write larger than CHECK_INTERVAL leaves 0 instead
    // of wrapping, so the next non-empty write is checked.
    budget_ = count < budget_ ? budget_ - count : 0;
    count_behind(count);
    return count;
}

// Moves past `count` bytes without writing them. They count towards the next background flush but
// leave the space budget as it was.
void GuardedFile::pass(std::uint64_t count) {
    check_behind();
    move_to(fd_, count, SEEK_CUR);
    count_behind(count);
}

void GuardedFile::seek(std::uint64_t offset) {
    move_to(fd_, offset, SEEK_SET);
}

// Takes only the first non-empty buffer, a valid short write that `write_all_vectored` continues
// from. It thereby shares the budget and failure checks of `write`.
std::size_t GuardedFile::write_vectored(std::span<const iovec> buffers) {
    for (const iovec& buffer : buffers)
        if (buffer.iov_len != 0) return write(buffer.iov_base, buffer.iov_len);
    return write(nullptr, 0);
}

namespace {

Error write_zero() { return io_error(IoKind::write_zero, "failed to write whole buffer"); }

bool interrupted(const Error& error) {
    const IoError* io = error.find<IoError>();
    return io != nullptr && io->kind() == IoKind::interrupted;
}

}  // namespace

// After a throw, part of the data may already be in the file and the offset has moved. A count of
// 0 for a non-empty request ends the loop with an error, as it could otherwise repeat forever.
void GuardedFile::write_all(const void* data, std::size_t size) {
    auto* next = static_cast<const std::byte*>(data);
    while (size > 0) {
        std::size_t count;
        try {
            count = write(next, size);
        } catch (const Error& error) {
            if (interrupted(error)) continue;
            throw;
        }
        if (count == 0) throw write_zero();
        next += count;
        size -= count;
    }
}

void GuardedFile::write_all_vectored(std::span<const iovec> buffers) {
    std::vector<iovec> rest;
    // Empty buffers are dropped first: a list of nothing else would write 0 bytes and be reported
    // as `write_zero`, while now it returns without a write.
    for (const iovec& buffer : buffers)
        if (buffer.iov_len != 0) rest.push_back(buffer);
    std::size_t first = 0;
    while (first < rest.size()) {
        std::size_t count;
        try {
            count = write_vectored(std::span<const iovec>(rest).subspan(first));
        } catch (const Error& error) {
            if (interrupted(error)) continue;
            throw;
        }
        if (count == 0) throw write_zero();
        // Drop the buffers written whole, then cut into the next one.
        while (first < rest.size() && count >= rest[first].iov_len) count -= rest[first++].iov_len;
        // The remaining count lies inside `rest[first]`. After 4 bytes of a 10-byte buffer it
        // starts 4 bytes further on with 6 left. `rest` is a copy, so the caller's array keeps its
        // values.
        if (count > 0) {
            rest[first].iov_base = static_cast<std::byte*>(rest[first].iov_base) + count;
            rest[first].iov_len -= count;
        }
    }
}

void GuardedFile::sync_all() {
    // Joined first, so that `failure` is final when it is read below.
    if (behind_) behind_->stop();
    if (platform::full_sync(fd_) != 0) throw os_error(errno);
    // Checked even though the flush above succeeded, because that success does not prove that data
    // from an earlier failed flush was stored.
    if (behind_ && behind_->failure.load() != 0) throw os_error(behind_->failure.load());
}

// --- Small files and folder flushes -------------------------------------------

namespace {

GuardedFile write_unflushed(const fs::path& path, std::span<const std::byte> bytes, bool create_new) {
    // The path needs a folder part: `a.txt` has an empty parent and is refused, `./a.txt` passes.
    fs::path parent = path.has_filename() ? path.parent_path() : fs::path();
    if (parent.empty()) throw Error("Missing destination parent");
    check(parent, bytes.size());
    // With `create_new` an existing file makes the open fail. Otherwise it is emptied at once and
    // rewritten in place; ReplacingFile is the way to keep the old content until the new is
    // complete.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (create_new ? O_EXCL : O_TRUNC);
    int fd = open_retrying(path.c_str(), flags, 0666);
    if (fd < 0) throw os_error(errno);
    // From here on `file` owns the descriptor and closes it even when the write throws.
    GuardedFile file(fd, parent);
    file.write_all(bytes);
    return file;
}

}  // namespace

// Flushes the file but not its folder, so the name of a new file needs a `sync_dir` of the parent
// to be durable.
void write_file(const fs::path& path, std::span<const std::byte> bytes, bool create_new) {
    write_unflushed(path, bytes, create_new).sync_all();
}

// The file is closed unflushed and becomes durable only once the group's `flush` succeeds. A
// failed write throws before the file is noted.
void write_file(const fs::path& path, std::string_view bytes, bool create_new, FlushGroup& group) {
    write_unflushed(path, std::as_bytes(std::span(bytes.data(), bytes.size())), create_new);
    group.add(path);
}

void write_file(const fs::path& path, std::string_view bytes, bool create_new) {
    write_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())), create_new);
}

void write(const fs::path& path, std::span<const std::byte> contents) { write_file(path, contents, false); }

void write(const fs::path& path, std::string_view contents) { write_file(path, contents, false); }

// Makes the folder's entries durable, such as files created or renamed in it; the content of those
// files needs its own flush.
void sync_dir(const fs::path& folder) {
    int fd = open_retrying(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    int rc = platform::full_sync(fd);
    // Saved first because the close may overwrite it.
    int saved = errno;
    ::close(fd);
    if (rc != 0) throw os_error(saved);
}

FlushGroup::FlushGroup(FlushGroup&& other) noexcept
    : files_(std::move(other.files_)),
      folders_(std::move(other.folders_)),
      systems_(std::exchange(other.systems_, {})),
      whole_(other.whole_) {}

FlushGroup& FlushGroup::operator=(FlushGroup&& other) noexcept {
    if (this != &other) {
        close_all();
        files_ = std::move(other.files_);
        folders_ = std::move(other.folders_);
        systems_ = std::exchange(other.systems_, {});
        whole_ = other.whole_;
    }
    return *this;
}

FlushGroup::~FlushGroup() { close_all(); }

void FlushGroup::close_all() noexcept {
    for (const auto& system : systems_) ::close(system.second);
    systems_.clear();
}

// While `whole_` holds, one folder per device is kept open so that `flush` can sync whole file
// systems instead of single files.
void FlushGroup::add(fs::path file) {
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    files_.push_back(std::move(file));
    // Each folder is examined once; a second file from the same folder ends here.
    if (!whole_ || !folders_.insert(folder.string()).second) return;
    // A file system met for the first time is held open from now on.
    int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) ::close(fd);
        // Without a device number the group could miss a file system, so it changes to flushing
        // file by file.
        whole_ = false;
        return;
    }
    for (const auto& system : systems_)
        if (system.first == info.st_dev) {
            ::close(fd);
            return;
        }
    systems_.emplace_back(info.st_dev, fd);
}

// The list of files is cleared only on success, so after a throw they are all still noted for
// another call.
void FlushGroup::flush() {
    if (files_.empty()) return;
    if (whole_) {
        // Each noted file must still be reachable, as a flush of its own
        // would open it.
        for (const fs::path& file : files_) {
            struct stat info {};
            // A file deleted since it was added has nothing left to flush, so ENOENT is accepted.
            if (::stat(file.c_str(), &info) != 0 && errno != ENOENT) throw os_error(errno, file.string());
        }
        bool done = true;
        for (const auto& system : systems_) {
            if (platform::sync_file_system(system.second) == 0) continue;
            // Only ENOSYS, a call the system lacks, leads to the slower way. Any other errno is a
            // failed flush and must reach the caller.
            if (errno != ENOSYS) throw os_error(errno);
            done = false;
            break;
        }
        if (done) {
            files_.clear();
            return;
        }
        // Stays off, so later files go straight to `flush_each` and the held descriptors have no
        // further use.
        whole_ = false;
        close_all();
    }
    flush_each();
}

void FlushGroup::flush_each() {
    // Open files in bounded rounds: writeback of a whole round is started
    // before the first wait, so the device sees the round at once.
    constexpr std::size_t kRound = 64;
    std::set<fs::path> folders;
    // 100 files make two rounds, 0 to 63 and 64 to 99, which also bounds the descriptors open at
    // once.
    for (std::size_t start = 0; start < files_.size(); start += kRound) {
        const std::size_t end = std::min(files_.size(), start + kRound);
        std::vector<int> fds;
        auto close_all = [&] {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        };
        for (std::size_t i = start; i < end; ++i) {
            int fd = open_retrying(files_[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 && errno != ENOENT) {
                int saved = errno;
                close_all();
                throw os_error(saved, files_[i].string());
            }
            if (fd >= 0) platform::start_writeback(fd, 0, 0);
            // A missing file is stored as -1 rather than left out, so that `fds[i]` still belongs
            // to `files_[start + i]` in the error below.
            fds.push_back(fd);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0 || platform::full_sync(fds[i]) == 0) continue;
            int saved = errno;
            close_all();
            throw os_error(saved, files_[start + i].string());
        }
        close_all();
        for (std::size_t i = start; i < end; ++i) folders.insert(files_[i].parent_path());
    }
    // Flushing a file does not store its name, so the parents follow after all files. The set
    // makes this one flush per folder, however many files it holds.
    for (const fs::path& folder : folders) sync_dir(folder.empty() ? fs::path(".") : folder);
    files_.clear();
}

namespace {

// A folder of the tree walk: its identity, to find it again from a child,
// and the names of the folders in it still to flush.
struct TreeFolder {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> folders;
};

// Reads the folder open at `fd` (which stays open): its identity and the
// names of its folders, symbolic links not counted.
TreeFolder read_tree_folder(int fd) {
    TreeFolder folder;
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw os_error(errno);
    folder.device = info.st_dev;
    folder.inode = info.st_ino;
    // `closedir` closes the descriptor it was given, so the listing gets a duplicate. The
    // duplicate shares its read position with `fd`, hence the rewind.
    int listing = ::dup(fd);
    if (listing < 0) throw os_error(errno);
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        int saved = errno;
        ::close(listing);
        throw os_error(saved);
    }
    ::rewinddir(entries);
    for (;;) {
        // `readdir` returns null both at the end and on failure; only an errno zeroed before the
        // call tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder_entry = entry->d_type == DT_DIR;
        // Some file systems do not report the type. The lookup does not follow links, so a link to
        // a folder is not counted as one.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat child {};
            if (::fstatat(fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
                int saved = errno;
                ::closedir(entries);
                throw os_error(saved);
            }
            folder_entry = S_ISDIR(child.st_mode);
        }
        if (folder_entry) folder.folders.emplace_back(name);
    }
    int saved = errno;
    ::closedir(entries);
    if (saved != 0) throw os_error(saved);
    return folder;
}

}  // namespace

void sync_tree(const fs::path& root) {
    // Depth-first, one folder open at a time: a child is opened from its
    // parent by name and the parent found again through "..", so neither the
    // depth of the tree nor the length of its paths is limited by the
    // system's path or descriptor limits. A folder is flushed once all of
    // its folders are.
    int fd = open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    // Refers to `fd` itself, so whichever folder is open at the time is closed on every exit,
    // exceptions included.
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    std::vector<TreeFolder> stack;
    stack.push_back(read_tree_folder(fd));
    while (!stack.empty()) {
        TreeFolder& top = stack.back();
        if (!top.folders.empty()) {
            // Moved out before `pop_back` destroys it. `top` must not be used after the
            // `push_back` below, which may relocate the stack's elements.
            std::string name = std::move(top.folders.back());
            top.folders.pop_back();
            // O_NOFOLLOW refuses a name that became a link after the listing, so the walk does not
            // leave the tree.
            int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) throw os_error(errno);
            ::close(fd);
            fd = child;
            stack.push_back(read_tree_folder(fd));
            continue;
        }
        // Reached when no child is left: for root/a/b the order is b, a, root.
        if (platform::full_sync(fd) != 0) throw os_error(errno);
        stack.pop_back();
        // The root's own entry in the folder above is not flushed here; that takes a `sync_dir` of
        // that folder.
        if (stack.empty()) break;
        int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) throw os_error(errno);
        ::close(fd);
        fd = parent;
        struct stat info {};
        if (::fstat(fd, &info) != 0) throw os_error(errno);
        // A folder moved away during the walk: its parent is another one now.
        if (info.st_dev != stack.back().device || info.st_ino != stack.back().inode) throw os_error(ENOENT);
    }
}

// --- Private folders -----------------------------------------------------------

void private_dir(const fs::path& path) {
    std::error_code code;
    fs::create_directories(path, code);
    if (code) throw from_error_code(code);

    struct stat info {};
    // `lstat` is needed because `create_directories` accepts an existing link to a folder.
    if (::lstat(path.c_str(), &info) != 0) throw os_error(errno);
    if (!S_ISDIR(info.st_mode)) throw symlink_refused();

    // Set the mode through a descriptor opened without following a link, so a
    // link swapped in after the first look cannot redirect the change.
    int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int saved = errno;
        if (saved == ELOOP || saved == ENOTDIR) throw symlink_refused();
        throw os_error(saved);
    }
    int rc = ::fstat(fd, &info);
    if (rc == 0 && !S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw symlink_refused();
    }
    if (rc == 0) rc = ::fchmod(fd, 0700);
    int saved = errno;
    ::close(fd);
    if (rc != 0) throw os_error(saved);
}

// --- Workspace and temporary folders --------------------------------------------

Workspace::~Workspace() { WORKSPACE = std::move(previous_); }

// The folder is neither created nor checked here; a missing one shows up when `temp_dir` fails.
Workspace workspace(fs::path folder) {
    std::optional<fs::path> previous = std::exchange(WORKSPACE, std::move(folder));
    return Workspace(std::move(previous));
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, fs::path());
    }
    return *this;
}

// An empty path means nothing is owned. Deletion errors are dropped, since this also runs in the
// destructor, so remains may stay on disk.
void TempDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
}

std::string random_suffix() {
    static const int ready = sodium_init();
    (void)ready;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One draw for the six characters: a name is made for every small file
    // written, and each draw is a system call. The remainder's bias over 2^32
    // is far below anything a name collision could notice.
    std::uint32_t draws[6];
    randombytes_buf(draws, sizeof draws);
    std::string suffix(6, '\0');
    // The alphabet has 62 characters, so a draw of 64 gives index 2, `C`. Six places allow about
    // 57 billion names.
    for (std::size_t i = 0; i < suffix.size(); ++i) suffix[i] = alphabet[draws[i] % alphabet.size()];
    return suffix;
}

TempDir temp_dir(std::string_view prefix) {
    fs::path parent;
    if (WORKSPACE) {
        parent = *WORKSPACE;
    } else {
        std::error_code code;
        parent = fs::temp_directory_path(code);
        if (code) throw from_error_code(code);
    }
    // A taken name is replaced by another random one; the bound only keeps a
    // broken file system from spinning forever.
    for (int attempt = 0;; ++attempt) {
        fs::path path = parent / (std::string(prefix) + random_suffix());
        // `mkdir` tests and claims the name in one step, so an existing folder is never taken
        // over.
        if (::mkdir(path.c_str(), 0700) == 0) return TempDir(std::move(path));
        // Any error but a taken name ends the search at once; taken names end it after 65,537
        // tries.
        if (errno != EEXIST || attempt == 1 << 16) throw os_error(errno);
    }
}

// --- User text -------------------------------------------------------------------

std::string explain(const Error& error) {
    for (const auto& cause : error.causes()) {
        auto* io = dynamic_cast<const IoError*>(cause.get());
        if (io != nullptr && io->os_error() != 0 && platform::is_disk_full(io->os_error()))
            return std::string(i18n::text(
                "Диск заполнен или превышена дисковая квота. Освободите место и повторите задание; предыдущие "
                "архивы сохранены.",
                "The disk is full or its quota was exceeded. Free up space and run the job again. Earlier "
                "archives are still available."));
    }
    return error.full();
}

ReplacingFile::ReplacingFile(fs::path target) : target_(std::move(target)) {
    // The temporary file must share the target's folder, since linking and renaming work only
    // within one file system.
    folder_ = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    // An unnamed file disappears when its descriptor closes, so an abandoned write leaves nothing
    // behind.
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    // These three are how a file system or kernel without O_TMPFILE answers; anything else is a
    // real failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw os_error(errno, folder_.string());
    // No unnamed files here: a named one, removed on every failure.
    for (int attempt = 0;; ++attempt) {
        fs::path temporary = folder_ / (".tmp" + random_suffix());
        fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // Set only after the exclusive open succeeded, so the destructor cannot delete a file
            // that another writer made.
            named_ = std::move(temporary);
            return;
        }
        if (errno != EEXIST || attempt == 1 << 16) throw os_error(errno, temporary.string());
    }
}

ReplacingFile::~ReplacingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (named_) ::unlink(named_->c_str());
}

void ReplacingFile::publish() {
    // Flushed before the name appears, so that after a crash the target does not name content that
    // was never stored.
    if (::fdatasync(fd_) != 0) throw os_error(errno, target_.string());
    if (!named_) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        // Following the `/proc` link gives the unnamed file a name. Linking does not replace an
        // existing file, hence the branch for EEXIST.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno != EEXIST) throw os_error(errno, target_.string());
            // A file is there already: linked under a temporary name first,
            // then renamed over it in one step.
            for (int attempt = 0;; ++attempt) {
                fs::path temporary = folder_ / (".tmp" + random_suffix());
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    // From here on the destructor removes the temporary name if the rename fails.
                    named_ = std::move(temporary);
                    break;
                }
                if (errno != EEXIST || attempt == 1 << 16) throw os_error(errno, temporary.string());
            }
        }
    }
    if (named_) {
        if (::rename(named_->c_str(), target_.c_str()) != 0) throw os_error(errno, target_.string());
        named_.reset();
    }
    ::close(std::exchange(fd_, -1));
    // The new file is already in place when this throws; only the durability of its name is then
    // unsettled.
    sync_dir(folder_);
}

}  // namespace wick_core::storage
