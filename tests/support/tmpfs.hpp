// Small disks for tests that need a real full disk: a size-limited tmpfs in a
// mount namespace private to the test program, so that no mount outlives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick_test {

// Gives the test program its own mount namespace. Register it before any
// test runs (the process must still have a single thread):
//   const auto* mounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);
class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override;
    // Why a private namespace is not available (empty when it is).
    static const std::string& refusal();
};

// A tmpfs of `bytes` bytes on a fresh folder, unmounted when dropped.
// `refusal()` tells why it could not be mounted (tests then skip).
class Tmpfs {
public:
    explicit Tmpfs(std::uint64_t bytes);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    const std::filesystem::path& path() const { return folder_.path(); }
    const std::string& refusal() const { return refusal_; }

private:
    TempDir folder_;
    std::string refusal_;
    bool mounted_ = false;
};

}  // namespace tarnwick_test
