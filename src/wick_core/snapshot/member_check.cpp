/*
 * Gives a kind's check the location of a member, and finds the check for a source kind; the first
 * match wins.
 */
#include "wick_core/snapshot/member_check.hpp"

namespace wick_core::snapshot {

std::optional<Location> MemberLookup::stored(std::string_view archive_path) const {
    if (encrypted_) return std::nullopt;
    const std::string path(archive_path);
    // `entries_` can hold inherited paths too, whose data lies in a base archive, so they are
    // ruled out before the lookup.
    if (manifest_.inherited.contains(path)) return std::nullopt;
    auto found = entries_.find(path);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

const MemberCheck* find_check(std::span<const MemberCheck> checks, std::string_view source_kind) {
    for (const MemberCheck& check : checks)
        if (check.source_kind == source_kind) return &check;
    return nullptr;
}

}  // namespace wick_core::snapshot
