// The few operating-system specifics of the engine. Linux versions live in
// platform_linux.cpp; a macOS port supplies its own file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace wick_core::platform {

// Names the calling thread; names longer than the platform allows are cut
// (15 bytes on Linux). A failure to name a thread is ignored.
void name_thread(std::string_view name) noexcept;

// Ignores SIGPIPE for the whole process, so that writes to closed sockets and
// pipes fail with EPIPE instead of ending the program.
void ignore_sigpipe() noexcept;

// Flushes a file's data and metadata to the storage device.
int full_sync(int fd) noexcept;

// Flushes the data and metadata of every file and folder of the file system
// that holds the open file `fd` to the storage device, and reports a failed
// write-back of any of them since `fd` was opened. Returns 0, or -1 with
// errno set; ENOSYS where the system has no such call, so that the caller
// flushes its files one by one instead.
int sync_file_system(int fd) noexcept;

// Asks the system to start writing a range of a file's data to the storage
// device without waiting for it, so that a later flush has less left to do.
// Only a hint: failures are ignored, and systems without such a call do
// nothing.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// Whether an errno value means the disk is full or a quota was exceeded.
bool is_disk_full(int error_number) noexcept;

// Renames `from` (a file or a folder) to `to` only when `to` does not exist;
// an existing entry is never replaced. Returns 0, or the errno value of the
// failure (EEXIST when the target exists). Where the file system has no
// exclusive rename, a file is hard-linked to the new name and unlinked from
// the old one, and a folder is moved onto an empty placeholder that an
// exclusive mkdir made under the new name.
int rename_exclusive(const char* from, const char* to) noexcept;

// For tests only: while on, `rename_exclusive` takes the way it takes on file
// systems without an exclusive rename. Safe to call from any thread.
void force_rename_fallback(bool on) noexcept;

// Whether the peer of an accepted loopback TCP connection belongs to the
// effective user of this process. False when the owner cannot be learned.
bool loopback_peer_is_own(int fd) noexcept;

// The standard places of the kubectl program, probed in order when a
// Kubernetes project names none (a bare "kubectl" on PATH comes after them).
std::span<const std::string_view> kubectl_places() noexcept;

// Asks for a pipe buffer of at least `bytes`, so that large messages pass in
// fewer writes. Only a hint: failures are ignored.
void grow_pipe(int fd, std::size_t bytes) noexcept;

// Whether a process other than a zombie still belongs to the process group
// `group`. False when the system cannot tell.
bool process_group_alive(pid_t group) noexcept;

// Whether a process other than a zombie has the id `pid`: a process that
// has ended but is not yet reaped by its parent counts as gone.
bool process_alive(pid_t pid) noexcept;

// The processes of this user, other than zombies, whose command line or
// environment holds `text`. Empty when the system cannot tell.
std::vector<pid_t> processes_naming(std::string_view text);

}  // namespace wick_core::platform
