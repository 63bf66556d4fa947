// The S3 object index "s3-index.jsonl": one header line, then one line per
// listed object version or delete marker, each a compact JSON object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wick_core/io.hpp"
#include "wick_core/snapshot/manifest.hpp"
#include "wick_core/snapshot/member_check.hpp"

namespace wick_core::s3::index {

inline constexpr std::string_view INDEX_FILE = "s3-index.jsonl";
// The longest line, line feed included.
inline constexpr std::size_t MAX_LINE = 131072;
inline constexpr std::size_t MAX_ENTRIES = 100000;
inline constexpr std::size_t MAX_KEY = 1024;

struct IndexHeader {
    std::uint32_t format = 1;
    std::string bucket;
    std::string prefix;
    std::string region;
    bool includes_versions = false;
};

struct IndexBody {
    std::string file;
    std::uint64_t size = 0;
    std::string etag;
    std::string sha256;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> metadata;
};

struct IndexEntry {
    std::string key;
    std::optional<std::string> version_id;
    std::optional<bool> is_latest;
    std::string last_modified;
    bool delete_marker = false;
    std::optional<IndexBody> body;
};

// The message of every index mismatch, in the thread's language.
std::string invalid_message();

// Writes one record as one line. A JSON text of MAX_LINE bytes or more is
// refused and nothing is written.
void write_record(io::Sink& writer, const IndexHeader& header);
void write_record(io::Sink& writer, const IndexEntry& entry);

// The archive path of an object body: "objects/" + SHA-256 of the compact
// JSON array [key, version-or-null].
std::string file_name(std::string_view key, const std::optional<std::string>& version);

// Checks an archived index against the layer's file records; `reader`
// yields exactly the bytes of the index member.
void verify_index(io::Source& reader, std::span<const snapshot::FileRecord> files);

// The check of an S3 snapshot's layers: each stores its index in plain and
// the index matches the layer's file records (`invalid_message` otherwise).
snapshot::MemberCheck member_check();

}  // namespace wick_core::s3::index
