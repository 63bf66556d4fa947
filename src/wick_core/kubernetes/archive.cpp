/*
 * Decides by name alone which files may stand in a Kubernetes archive; a wrong name, a missing or
 * repeated index and a list without objects all end in the same error.
 */
#include "wick_core/kubernetes/archive.hpp"

#include "wick_core/error.hpp"
#include "wick_core/uuid.hpp"

namespace wick_core::kubernetes {

bool object_path(std::string_view path) {
    constexpr std::string_view prefix = "kubernetes-objects/";
    constexpr std::string_view suffix = ".age";
    // The length, 19 + 36 + 4 = 59, is settled first, so substr yields exactly 36 characters.
    if (path.size() != prefix.size() + 36 + suffix.size()) return false;
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
    return uuid::is_canonical(path.substr(prefix.size(), 36));
}

void verify_manifest(std::span<const snapshot::FileRecord> files) {
    std::size_t indexes = 0;
    bool valid = files.size() >= 2;
    for (const auto& file : files) {
        if (file.path == INDEX_FILE) ++indexes;
        else if (!object_path(file.path)) valid = false;
    }
    if (!valid || indexes != 1) throw Error("Invalid Kubernetes archive contents");
}

}  // namespace wick_core::kubernetes
