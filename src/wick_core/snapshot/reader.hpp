// The strict reader and verifier of snapshot archives: one pass over the TAR
// stream that hashes every member, reads the manifest, resolves an incremental
// chain by verifying each base in turn and checks every rule of the format,
// failing at the first violation. Optionally restores at the same time
// (restore.hpp). Also the cheap questions of the archive-file dialogs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/io.hpp"
#include "wick_core/snapshot/location.hpp"
#include "wick_core/snapshot/member_check.hpp"
#include "wick_core/snapshot/manifest.hpp"
#include "wick_core/tar.hpp"

namespace wick_core::snapshot {

// A buffered reader (8 KiB) over an archive file it owns.
class ArchiveFile final : public io::Source {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    // Takes ownership of `fd`, open for reading.
    explicit ArchiveFile(int fd);
    ~ArchiveFile() override;
    ArchiveFile(ArchiveFile&& other) noexcept;
    ArchiveFile& operator=(ArchiveFile&&) = delete;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    std::size_t read(std::span<std::uint8_t> buffer) override;
    // Seeks past the bytes, up to the file's length when it was opened.
    std::uint64_t discard(std::uint64_t count) override;
    // Fills the buffer as far as the file allows without consuming anything
    // and returns the buffered bytes (fewer than 8 KiB only at the file's end).
    io::Bytes fill();
    // The file's length when it was opened.
    std::uint64_t length() const { return length_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint64_t length_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
};

// Opens an archive for reading. The path must name a regular file (links are
// followed) and the opened file must be one; otherwise "Выберите обычный файл
// архива" / "Choose a regular archive file". Other failures are I/O errors.
ArchiveFile open_archive(const std::filesystem::path& path);

// Whether the file begins with the 22-byte age v1 header line: a legacy
// archive encrypted whole.
bool is_encrypted(const std::filesystem::path& path);

// True for a legacy encrypted archive, and for a plain archive whose first
// member is "files/00-kubernetes-config.age" (a Kubernetes snapshot, whose
// restore needs the password). False otherwise, also for a stream without
// members.
bool requires_password(const std::filesystem::path& path);

// The result of verifying one archive.
struct Layer {
    Manifest manifest;
    // The restored folder, when a restore was made.
    std::optional<std::filesystem::path> restored;
    // Every file of the snapshot by archive path: stored ones pointing into
    // this archive, inherited ones into the base that holds them. For a legacy
    // encrypted archive the offsets are positions in the decrypted stream, so
    // its Locations cannot be opened (such an archive is never a base).
    std::map<std::string, Location> entries;
    // Bases below this archive (0 for a full archive).
    std::size_t layers = 0;
    bool encrypted = false;
};

// What `inspect` gives: the verified manifest and the restored folder.
struct Inspected {
    Manifest manifest;
    std::optional<std::filesystem::path> restored;
};

// Verifies the archive (its chain included) under a fresh random job
// identifier, restoring it into `restore_folder` when one is given. Each
// layer also passes the check in `checks` of its manifest's source kind, and
// a restore ends with that check's step after a restore; a kind without a
// check there is verified by the format's rules alone.
Inspected inspect(const std::filesystem::path& path, std::optional<std::string_view> password,
                  const std::optional<std::filesystem::path>& restore_folder, std::span<const MemberCheck> checks);

// `inspect` with the job identifier given; it must parse as a UUID and names
// the restore's temporary and final folders.
Inspected inspect_with_job(const std::filesystem::path& path, std::optional<std::string_view> password,
                           const std::optional<std::filesystem::path>& restore_folder, std::string_view job,
                           std::span<const MemberCheck> checks);

// The base archive's path: `folder` / (`base_id` + ".tar"). The identifier
// must parse as a UUID and be written canonically, else "Invalid archive
// dependency".
std::filesystem::path base_path(const std::filesystem::path& folder, std::string_view base_id);

// Verifies one archive at `depth` in a chain (0 for the newest), its bases
// through nested calls. `job` names the restore folders and may be empty when
// nothing is restored.
Layer inspect_layer(const std::filesystem::path& path, std::optional<std::string_view> password,
                    const std::optional<std::filesystem::path>& restore_folder, std::string_view job,
                    std::size_t depth, std::span<const MemberCheck> checks);

class MemberHashes;

// Verifies a plain archive that was just written, as `inspect` does, taking
// the digests of the members `early` has read back from the same file: each
// one is used where the walk finds a member of that name at the place it was
// read from; every other member is read back by the walk itself.
Manifest inspect_written(const std::filesystem::path& path, MemberHashes& early,
                         std::span<const MemberCheck> checks);

// Parses a UUID in any of its usual text forms (hyphenated, 32 digits, in
// braces, or behind "urn:uuid:", either letter case) and returns the canonical
// text. Throws "Invalid UUID: ..." otherwise.
std::string parse_uuid(std::string_view text);

}  // namespace wick_core::snapshot
