// The checks of the source kinds that add their own to the verification and
// the restore of archives, for tests that call the archive reader directly:
// the same list the desktop services pass.
#pragma once

#include <span>

#include "wick_core/snapshot/member_check.hpp"
#include "wick_desktop/jobs/member_checks.hpp"

namespace tarnwick_test {

inline std::span<const wick_core::snapshot::MemberCheck> member_checks() { return wick_desktop::member_checks(); }

}  // namespace tarnwick_test
