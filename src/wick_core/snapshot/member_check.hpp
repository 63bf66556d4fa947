// Checks a source kind adds to the verification and the restore of its
// archives. The reader and the restore look a check up by the manifest's
// source kind and never name the kinds themselves: the rooms of the kinds
// (s3/, kubernetes/) provide theirs and the desktop services pass the list in.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wick_core/snapshot/location.hpp"
#include "wick_core/snapshot/manifest.hpp"

namespace wick_core::snapshot {

// The files of a layer that has passed the format's own checks, for a check
// that reads one of its members. Refers to the layer's values; used on the
// verifying thread while the layer lives.
class MemberLookup {
public:
    MemberLookup(const Manifest& manifest, const std::map<std::string, Location>& entries, bool encrypted)
        : manifest_(manifest), entries_(entries), encrypted_(encrypted) {}

    // Where the file at `archive_path` lies in this layer's own archive
    // (its digest checked against the manifest already); none when the layer
    // has no such file, inherits it from its base, or is a legacy encrypted
    // archive, whose members cannot be opened again.
    std::optional<Location> stored(std::string_view archive_path) const;

private:
    const Manifest& manifest_;
    const std::map<std::string, Location>& entries_;
    bool encrypted_;
};

struct MemberCheck {
    std::string_view source_kind;  // the manifest's source kind: "s3", "kubernetes"
    // Throws an Error with the kind's own message when the layer's members
    // do not make a snapshot of this kind; empty when the kind checks nothing.
    std::function<void(const Manifest&, const MemberLookup&)> verify;
    // Runs after a restore of a snapshot of this kind into the temporary
    // `folder`, before it is published; empty when the kind needs nothing.
    // Throws to fail the restore.
    std::function<void(const std::filesystem::path& folder, std::optional<std::string_view> password)> restored;
};

// The check of `source_kind` in `checks`, or none.
const MemberCheck* find_check(std::span<const MemberCheck> checks, std::string_view source_kind);

}  // namespace wick_core::snapshot
