// The S3 settings record of a source description. Its check against the
// whole description (`validate`) lives with the capture (capture.hpp), above
// the source description that embeds this record.
//
// Bucket, key prefix and access key ID live in the source description's
// `host`, `root` and `username`; region, endpoint and the version switch are
// this record, the description's key "s3". The secret access key is never
// part of either.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"

namespace wick_core::s3 {

struct Options {
    // Region sent with every request (such as us-east-1); required by
    // `validate` although empty is the stored default.
    std::string region;
    // HTTPS base URL of an S3-compatible service; empty = Amazon S3.
    std::string endpoint;
    // false: the current objects; true: every version and delete marker.
    bool include_versions = false;

    // Region and endpoint empty and no versions: the source description then
    // leaves the key "s3" out.
    bool is_default() const { return region.empty() && endpoint.empty() && !include_versions; }

    friend bool operator==(const Options&, const Options&) = default;

    // Every key optional (also as a sequence of up to three values), unknown
    // keys skipped, a key twice refused.
    static Options from_json(const json::Value& value);
    static Options parse(std::string_view text);
    static Options parse(std::span<const std::uint8_t> bytes);
    // Compact, all three keys always: {"region":..,"endpoint":..,"include_versions":..}
    json::Ordered to_json() const;
    std::string compact() const;
};

}  // namespace wick_core::s3
