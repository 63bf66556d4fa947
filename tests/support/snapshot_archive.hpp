// Small builders of snapshot archives for tests: TAR members through the TAR
// writer, records and manifests of in-memory files, and raw headers for
// archives that break the rules on purpose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/messages.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/snapshot/manifest.hpp"
#include "wick_core/tar.hpp"

namespace tarnwick_test::snapshot_archive {

// The project identifier the test archives name.
inline const std::string profile = "5b0c4f0e-6f7a-4b43-9d7e-2f1d8a6c3b11";

using tarnwick_test::error_of;

struct File {
    std::string path;  // archive path below "files/"
    std::string data;
    std::uint64_t modified = 1'700'000'000;
};

// The manifest's record of `file`.
wick_core::snapshot::FileRecord record(const File& file);

// A full manifest (format 2) listing `files` in order.
wick_core::snapshot::Manifest manifest(const std::string& id, const std::string& profile_id,
                                       const std::string& source_kind, const std::vector<File>& files);

// Appends one member (a long-name entry first when the name needs one).
void member(std::string& out, std::string_view name, std::string_view data, std::uint64_t mtime = 0);
// Appends a raw header (its name field set to `name`, cut at 100 bytes) and
// `data` padded to whole blocks; nothing is checked.
void raw(std::string& out, wick_core::tar::Header header, std::string_view name, std::string_view data);
// Appends a GNU long-name entry whose data is exactly `data`.
void long_name_entry(std::string& out, std::string_view data);
// Appends the two closing zero blocks.
void end(std::string& out);

// Members "files/<path>" for `stored`, then "manifest.json" with `text`.
std::string members(const std::vector<File>& stored, std::string_view manifest_text);
// `members` followed by the end: a complete archive.
std::string archive(const std::vector<File>& stored, const wick_core::snapshot::Manifest& manifest);

// Writes an archive named "<manifest id>.tar" into `folder`; returns its path.
std::filesystem::path write_archive(const std::filesystem::path& folder, const std::vector<File>& stored,
                                    const wick_core::snapshot::Manifest& manifest);

// An incremental chain of "sftp" archives in `folder`: a full archive of
// "one", "two/deep.txt" and "three", then `layers` layers, each storing a new
// version of "one" and inheriting the other two ("two/deep.txt" with a new
// modification time each time).
struct Chain {
    std::vector<std::filesystem::path> paths;  // oldest first
    std::vector<File> files;                    // the newest snapshot's files
};
Chain chain(const std::filesystem::path& folder, std::size_t layers, const std::string& profile_id = profile);

// While it lives, publication (of archives and of restored folders) takes the
// way of file systems without an exclusive rename when `on`.
class RenameFallback {
public:
    explicit RenameFallback(bool on) { wick_core::platform::force_rename_fallback(on); }
    ~RenameFallback() { wick_core::platform::force_rename_fallback(false); }
    RenameFallback(const RenameFallback&) = delete;
    RenameFallback& operator=(const RenameFallback&) = delete;
};

// A text of `size` bytes of varied content.
std::string pattern(std::size_t size, std::uint32_t seed = 1);

// Every regular file below `root` by relative path with its contents.
std::vector<std::pair<std::string, std::string>> tree(const std::filesystem::path& root);

}  // namespace tarnwick_test::snapshot_archive
