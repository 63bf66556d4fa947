// What the snapshot archives ask of the Kubernetes capture.
#pragma once

#include <span>
#include <string_view>

#include "wick_core/snapshot/manifest.hpp"

namespace wick_core::kubernetes {

// The encrypted, password-protected index of a Kubernetes snapshot.
inline constexpr std::string_view INDEX_FILE = "00-kubernetes-config.age";

// Whether `path` is "kubernetes-objects/" + a canonical UUID + ".age".
bool object_path(std::string_view path);

// A Kubernetes snapshot holds the index and at least one object file, and
// nothing else. Throws "Invalid Kubernetes archive contents".
void verify_manifest(std::span<const snapshot::FileRecord> files);

}  // namespace wick_core::kubernetes
