// Records of the snapshot manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"

namespace wick_core::snapshot {

// One file of a snapshot: its archive path below "files/", size, SHA-256 and
// modification time in Unix seconds.
struct FileRecord {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t modified = 0;

    bool operator==(const FileRecord&) const = default;

    json::Ordered to_json() const;
    // All four keys are required.
    static FileRecord from_json(const json::Value& value);
};

}  // namespace wick_core::snapshot
