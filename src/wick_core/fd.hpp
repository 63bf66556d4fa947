// The one owner of a POSIX file descriptor: it closes the descriptor once,
// moves but never copies, so no two owners can close the same number.
#pragma once

#include <unistd.h>

#include <utility>

namespace wick_core {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    // The descriptor, or -1 when none is held.
    int get() const noexcept { return fd_; }
    // Hands the descriptor over to the caller, who closes it from now on.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor, if any, and holds `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace wick_core
