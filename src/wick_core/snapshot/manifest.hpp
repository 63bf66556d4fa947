// Records of the snapshot manifest: one file's record, the manifest itself and
// the partial view the identity check reads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/snapshot/database_summary.hpp"
#include "wick_core/snapshot/web_summary.hpp"
#include "wick_core/error.hpp"
#include "wick_core/io.hpp"
#include "wick_core/json.hpp"

namespace wick_core::snapshot {

// The only format number written: a plain TAR archive.
inline constexpr std::uint32_t FORMAT = 2;
// The format number of a legacy archive encrypted whole.
inline constexpr std::uint32_t LEGACY_FORMAT = 1;
// Name of the last member of every archive.
inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
// Prefix of every other member's name.
inline constexpr std::string_view FILES_PREFIX = "files/";
// Largest manifest text, in bytes.
inline constexpr std::uint64_t MAX_MANIFEST = 16'777'216;
// Files of one snapshot (1 to this many) and file members of one layer.
inline constexpr std::size_t MAX_FILES = 100'000;
// Data of one layer, and of one snapshot: 100 GiB.
inline constexpr std::uint64_t MAX_DATA = 107'374'182'400;
// Archives of one incremental chain, the newest layer included.
inline constexpr std::size_t MAX_CHAIN = 8;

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

// The data of "manifest.json".
struct Manifest {
    std::uint32_t format = FORMAT;
    std::string id;          // the snapshot identifier, the file name's stem
    std::string profile_id;  // the project that made the snapshot
    std::uint64_t created_at = 0;
    std::string source_kind;
    std::string consistency;  // stored as written, never translated
    // Every file of the snapshot, stored here or inherited, in append order.
    std::vector<FileRecord> files;
    // Paths the listing left out, in the listing's order.
    std::vector<std::string> excluded;
    std::optional<web::WebSummary> web;
    std::optional<database::DatabaseSummary> database;
    // The base archive of an incremental layer.
    std::optional<std::string> base_id;
    // Paths of `files` whose data lies in the base chain.
    std::set<std::string> inherited;

    bool operator==(const Manifest&) const = default;

    // Keys in their fixed order; `web`, `database` and `base_id` are left out
    // when absent, `inherited` when empty.
    json::Ordered to_json() const;
    // The compact text as it is stored in the archive.
    std::string compact() const;

    // The eight keys from `format` to `excluded` are required; `web`,
    // `database` and `base_id` may be absent or null; an absent `inherited`
    // is empty and its duplicates collapse. Unknown keys are ignored, a key
    // twice is an error.
    static Manifest from_json(const json::Value& value);
    static Manifest parse(std::string_view text);
};

// The cause of an identity check that read a manifest naming another copy or
// project (or another format): the archive is readable, it is not this one.
class IdentityMismatch final : public Cause {
public:
    std::string message() const override { return "Archive identity does not match the catalog"; }
};

// The identity check run before an archive is deleted. It reads the TAR
// stream only as far as "manifest.json", which must be the last member, and
// succeeds when the manifest has format 2 and names the expected snapshot and
// project. Member data is skipped, not hashed: it proves identity, not
// integrity. It is used like a function,
//     check_archive_identity(archive, snapshot_id, profile_id);
// and is a class only so that the manifest view it reads lives under its name.
// The check is implemented with the restore code (restore.cpp).
class check_archive_identity {
public:
    // The three manifest keys the check reads; all required, others ignored.
    struct Identity {
        std::uint32_t format = 0;
        std::string id;
        std::string profile_id;

        static Identity from_json(const json::Value& value);
        static Identity parse(std::string_view text);
    };

    // `archive` gives the archive file's bytes from the start (the reader of
    // `open_archive` does, through its 8 KiB buffer). Errors: "Missing
    // manifest", "Invalid long archive filename", "Unexpected archive entry
    // type", "Invalid or oversized manifest", "Manifest must be the final
    // archive entry", "Archive identity does not match the catalog", and the
    // TAR and JSON readers' own.
    check_archive_identity(io::Source& archive, std::string_view snapshot_id, std::string_view profile_id);
};

}  // namespace wick_core::snapshot
