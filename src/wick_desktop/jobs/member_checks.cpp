/*
 * Builds the list of S3 and Kubernetes archive checks on first use and returns a view of that
 * static vector, which stays valid afterwards.
 */
#include "wick_desktop/jobs/member_checks.hpp"

#include <vector>

#include "wick_core/kubernetes/export.hpp"
#include "wick_core/s3/index.hpp"

namespace wick_desktop {

std::span<const wick_core::snapshot::MemberCheck> member_checks() {
    static const std::vector<wick_core::snapshot::MemberCheck> checks{wick_core::s3::index::member_check(),
                                                                      wick_core::kubernetes::member_check()};
    return checks;
}

}  // namespace wick_desktop
