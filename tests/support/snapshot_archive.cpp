/*
 * Builds snapshot archives in memory by appending TAR pieces to a string, and writes them to disk
 * when a path is wanted. The small builders combine upwards: records make a manifest, members and
 * manifest text make the body, and the closing blocks complete it. Nothing compares the stored
 * files with the manifest, so a test can make the two disagree. The chain builder uses this to
 * store one file while the manifest lists three.
 */
#include "support/snapshot_archive.hpp"

#include <algorithm>

#include "support/support.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/uuid.hpp"

namespace tarnwick_test::snapshot_archive {

namespace fs = std::filesystem;
namespace snapshot = wick_core::snapshot;
namespace tar = wick_core::tar;

// Size and hash are computed from the data, so the record agrees with the bytes unless a test
// alters it afterwards.
snapshot::FileRecord record(const File& file) {
    return snapshot::FileRecord{file.path, file.data.size(), wick_core::sha256_hex(file.data), file.modified};
}

snapshot::Manifest manifest(const std::string& id, const std::string& profile_id, const std::string& source_kind,
                            const std::vector<File>& files) {
    snapshot::Manifest out;
    out.id = id;
    out.profile_id = profile_id;
    out.created_at = 1'700'000'100;
    out.source_kind = source_kind;
    out.consistency = "This file snapshot excludes the database and was taken while the site was running";
    for (const auto& file : files) out.files.push_back(record(file));
    return out;
}

void member(std::string& out, std::string_view name, std::string_view data, std::uint64_t mtime) {
    tar::StringSink sink(out);
    tar::Writer writer(sink);
    writer.append(name, tar::as_bytes(data), mtime);
}

// The checksum is set after the name because it covers the name's bytes. The size field is left as
// the caller set it and may differ from `data`. With 512-byte blocks, 700 bytes of data are
// followed by 324 zeros.
void raw(std::string& out, tar::Header header, std::string_view name, std::string_view data) {
    header.set_name(name);
    header.set_checksum();
    out.append(reinterpret_cast<const char*>(header.bytes().data()), tar::block_size);
    out.append(data);
    out.append(static_cast<std::size_t>(tar::padding(data.size())), '\0');
}

void long_name_entry(std::string& out, std::string_view data) {
    tar::Header header = tar::Header::gnu_long_name(data.size() - 1);
    // Replaces the size set by the factory with the exact length of `data`, so the entry is stored
    // as given, with or without a closing NUL.
    header.set_size(data.size());
    raw(out, header, tar::long_link_name, data);
}

void end(std::string& out) { out.append(2 * tar::block_size, '\0'); }

// The manifest comes after the files, and no end blocks are added, so a caller can still append
// members.
std::string members(const std::vector<File>& stored, std::string_view manifest_text) {
    std::string out;
    for (const auto& file : stored) member(out, "files/" + file.path, file.data, file.modified);
    member(out, "manifest.json", manifest_text, 0);
    return out;
}

std::string archive(const std::vector<File>& stored, const snapshot::Manifest& manifest) {
    std::string out = members(stored, manifest.compact());
    end(out);
    return out;
}

fs::path write_archive(const fs::path& folder, const std::vector<File>& stored, const snapshot::Manifest& manifest) {
    fs::path path = folder / (manifest.id + ".tar");
    write_file(path, archive(stored, manifest));
    return path;
}

// With `layers` at 0 the result is just the full archive. The identifiers are new on each call, so
// archive names differ between runs.
Chain chain(const fs::path& folder, std::size_t layers, const std::string& profile_id) {
    Chain out;
    out.files = {{"one", "first file"}, {"two/deep.txt", pattern(3000, 7)}, {"three", pattern(70'000, 9)}};
    snapshot::Manifest m = manifest(wick_core::uuid::new_v4(), profile_id, "sftp", out.files);
    out.paths.push_back(write_archive(folder, out.files, m));
    for (std::size_t i = 1; i <= layers; ++i) {
        out.files[0].data = "first file, version " + std::to_string(i);
        // The steps add up: the time is 1, 3 and then 6 seconds past the start after layers 1, 2
        // and 3.
        out.files[1].modified += i;  // a new time alone does not store the file again
        snapshot::Manifest layer = manifest(wick_core::uuid::new_v4(), profile_id, "sftp", out.files);
        // Each layer names the one directly before it, not the full archive, which is why `m`
        // moves on at the end of the round.
        layer.base_id = m.id;
        layer.inherited = {"two/deep.txt", "three"};
        out.paths.push_back(write_archive(folder, {out.files[0]}, layer));
        m = layer;
    }
    return out;
}

// The same size and seed give the same bytes, and a shorter text is the beginning of a longer one
// with that seed. The arithmetic wraps at 32 bits on purpose.
std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 12345;
    for (auto& c : s) {
        x = x * 1103515245 + 12345;
        // Takes the top byte, as the low bits of such a generator repeat after short periods. Any
        // byte value can occur, NUL and newline included.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::vector<std::pair<std::string, std::string>> tree(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Empty folders leave no trace in the result.
        if (entry.is_regular_file()) out.emplace_back(fs::relative(entry.path(), root).string(), read_file(entry.path()));
    }
    // Directory iteration has no fixed order, so two trees can be compared only after sorting.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarnwick_test::snapshot_archive
