/*
 * Reads one member's bytes straight out of an archive file. `Location::open` opens the file and
 * gives the descriptor to a `FileReader`, which keeps its own offset and remaining count and
 * closes the descriptor at the end.
 */
#include "wick_core/snapshot/location.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "wick_core/error.hpp"

namespace wick_core::snapshot {

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

// The moved-from reader keeps descriptor -1 and nothing left, so it closes nothing and its reads
// give 0.
FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), left_(std::exchange(other.left_, 0)) {}

std::size_t FileReader::read(std::span<std::uint8_t> buffer) {
    if (left_ == 0 || buffer.empty()) return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    for (;;) {
        ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset_));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        if (n == 0) {
            // The file ended early; with nothing left, later calls return 0 without another pread.
            left_ = 0;
            return 0;
        }
        offset_ += static_cast<std::uint64_t>(n);
        left_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

FileReader Location::open() const {
    if (!archive) throw Error("Location without archive");
    int fd = ::open(archive->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno, archive->string());
    return FileReader(fd, offset, size);
}

}  // namespace wick_core::snapshot
