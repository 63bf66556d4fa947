#include "wick_core/platform.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <fcntl.h>
#include <unistd.h>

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

bool is_disk_full(int error_number) noexcept { return error_number == ENOSPC || error_number == EDQUOT; }

int rename_exclusive(const char* from, const char* to) noexcept {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // File systems without the exclusive rename: a hard link refuses an
    // existing name too.
    if (::link(from, to) != 0) return errno;
    ::unlink(from);
    return 0;
}

}  // namespace wick_core::platform
