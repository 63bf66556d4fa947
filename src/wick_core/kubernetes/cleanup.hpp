// Clean-up of one listed object before it is stored: objects that exist only
// because a controller or the kubelet made them are left out, and the fields
// the API server manages (identifiers, versions, timestamps, status) are
// removed, so that what is stored can be applied to a cluster again. A pure
// transformation: no I/O, no state between calls.
#pragma once

#include <optional>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/kubernetes/resources.hpp"

namespace wick_core::kubernetes {

// The cleaned object, or none when it is left out (not an error). Throws
// "Invalid Kubernetes object" for a value that is not an object, "Missing
// Kubernetes object metadata" and "Missing Kubernetes object identity" (no
// name, or no namespace for a namespaced resource; checked before the rules
// that leave objects out).
std::optional<json::Value> cleanup(std::string_view group, const Resource& resource, json::Value object);

}  // namespace wick_core::kubernetes
