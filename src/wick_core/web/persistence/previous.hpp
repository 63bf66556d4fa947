// The index of the previous snapshot's web archive: the report entries whose
// bodies the archive holds and which carry a validator, so that a 304 answer
// can be served by copying the body out of the archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wick_core/snapshot/earlier.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::web::persistence {

// The previous snapshot: its id, its project id and its archive file.
struct PreviousSnapshot {
    std::string snapshot_id;
    std::string profile_id;
    std::filesystem::path archive;
};

// The largest report read back from an earlier archive.
inline constexpr std::uint64_t kMaxReportBytes = 32ull * 1024 * 1024;

struct Previous {
    snapshot::HttpArchive archive;
    // Where the capture's members lie in the archive: "" for a web project,
    // "site/" for a web project with a database.
    std::string prefix;
    std::unordered_map<RequestKey, Resource> reusable;

    // Verifies the archive, reads its report ("Missing HTTP report", "HTTP
    // report is too large", "HTTP report changed") and requires the same start
    // URL, kind and credentials version ("HTTP archive has a different start
    // URL").
    static Previous open(const PreviousSnapshot& snapshot, std::string_view start_url,
                         const std::optional<std::string>& auth_version);

    // Copies the entry's body into the new file `destination`, hashed while
    // it is copied; "HTTP archive resource changed" when the bytes differ
    // from the entry. A failed copy leaves the destination for the caller.
    void read_body(const Resource& resource, const std::filesystem::path& destination) const;
};

}  // namespace wick_core::web::persistence
