// What a database dump produced: kept in the snapshot manifest under
// "database" and in the catalog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/json.hpp"

namespace wick_core::database {

struct DatabaseSummary {
    std::string engine;
    std::string name;
    std::string format;
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string tool_version;
    std::uint64_t started_at = 0;
    std::uint64_t completed_at = 0;
    std::vector<std::string> warnings;

    bool operator==(const DatabaseSummary&) const = default;

    // The ten keys in their order.
    json::Ordered to_json() const;
    // All ten keys are required; unknown keys are skipped.
    static DatabaseSummary from_json(const json::Value& value);
    static DatabaseSummary parse(std::string_view text);
};

}  // namespace wick_core::database
