#include "wick_core/platform.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <signal.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

int sync_file_system(int fd) noexcept {
    int rc;
    do {
        rc = ::syncfs(fd);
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

// Linux lists every IPv4 TCP socket with its owner in /proc/net/tcp; the
// peer's socket is the one whose local address is our peer address and whose
// remote address is our local address.
namespace wick_core::platform {

bool loopback_peer_is_own(int fd) noexcept {
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) return false;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return false;
    FILE* table = std::fopen("/proc/net/tcp", "re");
    if (!table) return false;
    char line[512];
    bool own = false;
    (void)std::fgets(line, sizeof line, table);  // header
    while (std::fgets(line, sizeof line, table)) {
        unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
        unsigned long uid = 0;
        if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %*8X:%*8X %*2X:%*8X %*8X %lu", &local_address, &local_port,
                        &remote_address, &remote_port, &state, &uid) != 6)
            continue;
        if (local_address == peer.sin_addr.s_addr && local_port == ntohs(peer.sin_port) &&
            remote_address == local.sin_addr.s_addr && remote_port == ntohs(local.sin_port)) {
            own = uid == static_cast<unsigned long>(::geteuid());
            break;
        }
    }
    std::fclose(table);
    return own;
}

std::span<const std::string_view> kubectl_places() noexcept {
    // Packages install kubectl in /usr/bin, which PATH finds; a hand-installed
    // one goes to /usr/local/bin.
    static constexpr std::string_view places[] = {"/usr/local/bin/kubectl"};
    return places;
}

void grow_pipe(int fd, std::size_t bytes) noexcept { (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)); }

namespace {

// The state letter and the process group of one process from
// /proc/<pid>/stat; false when the process is gone or the line unreadable.
bool read_stat(const char* pid, char& state, long& group) noexcept {
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    char line[512];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read) return false;
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and
    // parentheses, so the fields are counted from its last ')'.
    const char* close = std::strrchr(line, ')');
    if (!close || close[1] != ' ' || close[2] == '\0') return false;
    state = close[2];
    char* rest = nullptr;
    (void)std::strtol(close + 3, &rest, 10);  // ppid
    group = std::strtol(rest, nullptr, 10);
    return true;
}

bool ended(char state) noexcept { return state == 'Z' || state == 'X'; }

}  // namespace

bool process_group_alive(pid_t group) noexcept {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool alive = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char state = 0;
        long pgrp = 0;
        if (read_stat(entry->d_name, state, pgrp) && pgrp == group && !ended(state)) {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

bool process_alive(pid_t pid) noexcept {
    if (pid <= 0) return false;
    char name[32];
    std::snprintf(name, sizeof name, "%ld", static_cast<long>(pid));
    char state = 0;
    long group = 0;
    if (read_stat(name, state, group)) return !ended(state);
    // Without its /proc entry the signal test tells (a zombie counts then).
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<pid_t> processes_naming(std::string_view text) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    std::string content;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid == self) continue;
        content.clear();
        for (const char* file : {"cmdline", "environ"}) {
            char path[300];
            std::snprintf(path, sizeof path, "/proc/%s/%s", entry->d_name, file);
            // Plain reads: a process that ends meanwhile fails them with ESRCH.
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buffer[4096];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
                content.append(buffer, static_cast<std::size_t>(got));
            ::close(fd);
            content.push_back('\0');
        }
        if (content.find(text) != std::string::npos) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace wick_core::platform
