// The checks of every source kind that adds its own to the verification and
// the restore of its archives, which the desktop services hand to the
// archive reader.
#pragma once

#include <span>

#include "wick_core/snapshot/member_check.hpp"

namespace wick_desktop {

// The checks of the S3 and the Kubernetes snapshots; made once, safe to call
// from any thread.
std::span<const wick_core::snapshot::MemberCheck> member_checks();

}  // namespace wick_desktop
