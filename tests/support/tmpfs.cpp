/*
 * Moves the test program into its own mount namespace and mounts size-limited tmpfs folders there.
 * SetUp() leaves its result in one shared text, empty only on success, and Tmpfs mounts nothing
 * while that text holds a reason, so SetUp() has to run first.
 */
#include "support/tmpfs.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace tarnwick_test {

namespace {
std::string& refusal_text() {
    static std::string text = "the test program did not register PrivateMounts";
    return text;
}
}  // namespace

void PrivateMounts::SetUp() {
    // Test files compiled into one program may each register one: the first
    // takes the namespace, the others find it taken.
    static bool taken = false;
    if (taken) return;
    taken = true;
    std::string& text = refusal_text();
    // A new namespace inherits the propagation of its mounts, so shared ones would still pass new
    // mounts to the outside until the whole tree is made private.
    if (::unshare(CLONE_NEWNS) != 0)
        text = std::string("unshare: ") + std::strerror(errno);
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        text = std::string("private propagation: ") + std::strerror(errno);
    else
        text.clear();
}

const std::string& PrivateMounts::refusal() { return refusal_text(); }

Tmpfs::Tmpfs(std::uint64_t bytes) : folder_("tarnwick-tmpfs-") {
    if (!PrivateMounts::refusal().empty()) {
        refusal_ = "mount namespace refused (" + PrivateMounts::refusal() + ")";
        return;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
        refusal_ = std::string("tmpfs mount refused: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

Tmpfs::~Tmpfs() {
    // The lazy detach works even while files are open, and it runs before folder_ removes the
    // directory.
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
}

}  // namespace tarnwick_test
