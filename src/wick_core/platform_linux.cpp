#include "wick_core/platform.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace wick_core::platform {

void name_thread(std::string_view name) noexcept {
    char buffer[16];
    std::size_t length = name.size() < 15 ? name.size() : 15;
    std::memcpy(buffer, name.data(), length);
    buffer[length] = '\0';
    (void)pthread_setname_np(pthread_self(), buffer);
}

void ignore_sigpipe() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGPIPE, &action, nullptr);
}

int full_sync(int fd) noexcept {
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool is_disk_full(int error_number) noexcept { return error_number == ENOSPC || error_number == EDQUOT; }

namespace {

std::atomic<bool> rename_fallback_forced{false};

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A folder cannot be hard-linked. The new name is claimed by an exclusive
// mkdir, which fails when anything stands there; the folder is then moved
// onto that empty placeholder. rename replaces a folder only while it is
// empty, so whatever someone puts into the placeholder meanwhile is never
// replaced: the move then fails and the entries stay.
int rename_folder_exclusive(const char* from, const char* to) noexcept {
    if (::mkdir(to, 0700) != 0) return errno;
    struct stat placeholder {};
    if (::lstat(to, &placeholder) != 0) return errno;
    if (::rename(from, to) == 0) return 0;
    int error = errno;
    if (error == ENOTEMPTY) error = EEXIST;
    // Only our own placeholder goes, and rmdir removes it only while empty.
    struct stat now {};
    if (::lstat(to, &now) == 0 && same_entry(now, placeholder)) ::rmdir(to);
    return error;
}

}  // namespace

int rename_exclusive(const char* from, const char* to) noexcept {
    if (!rename_fallback_forced.load()) {
        if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    }
    // File systems without the exclusive rename.
    struct stat source {};
    if (::lstat(from, &source) != 0) return errno;
    if (S_ISDIR(source.st_mode)) return rename_folder_exclusive(from, to);
    // A hard link refuses an existing name too.
    if (::link(from, to) != 0) return errno;
    ::unlink(from);
    return 0;
}

void force_rename_fallback(bool on) noexcept { rename_fallback_forced.store(on); }

}  // namespace wick_core::platform
