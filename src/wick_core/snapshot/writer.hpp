// The archive writer: an item source becomes one verified snapshot archive,
// written under a temporary name in the archive folder, optionally re-packed
// as an incremental layer, and published under its snapshot identifier
// without replacing anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wick_core/io.hpp"
#include "wick_core/parallel.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/archive_source.hpp"
#include "wick_core/snapshot/manifest.hpp"
#include "wick_core/snapshot/member_check.hpp"
#include "wick_core/source/item_source.hpp"
#include "wick_core/tar.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::snapshot {

// What the writer tells its caller while it works.
struct ArchiveProgress {
    struct Scanning {
        std::size_t found = 0;
    };
    struct Copying {
        std::size_t done = 0;
        std::size_t total = 0;
    };
    struct Streaming {
        std::size_t done = 0;
    };
    // Sent once, when the archive is complete, if files were left out
    // because a restore could not create them (they are also excluded).
    struct LeftOut {
        std::vector<std::string> paths;
    };
    // A note for the job log.
    struct Notice {
        std::string text;
    };
    std::variant<Scanning, Copying, Streaming, LeftOut, Notice> value;
};

using Progress = std::function<void(const ArchiveProgress&)>;

// The warning that ends a backup which left files out (`ArchiveProgress::LeftOut`):
// why, and the first ten paths.
std::string left_out_warning(std::span<const std::string> paths);

// A temporary archive in the archive folder; removed when dropped unless it
// was published.
class TempArchive {
public:
    TempArchive() = default;
    explicit TempArchive(std::filesystem::path path) : path_(std::move(path)) {}
    TempArchive(TempArchive&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempArchive& operator=(TempArchive&& other) noexcept;
    ~TempArchive();
    const std::filesystem::path& path() const { return path_; }
    // Moves the file to `final_path`, failing when that name exists; the file
    // is no longer owned afterwards. On failure the temporary file is removed.
    void publish(const std::filesystem::path& final_path);

private:
    std::filesystem::path path_;
};

// Creates ".tarnwick-backup-<id>-<6 random>.tmp" (owner-only) in `folder`;
// returns the file and a second descriptor open for writing.
std::pair<TempArchive, int> create_temp_archive(const std::filesystem::path& folder, std::string_view id);

struct Written {
    TempArchive file;
    Manifest manifest;
};

// The names of members already used in one archive.
using NameSet = std::set<std::string>;

// The source's lanes for the items of a listing (the items on lanes are
// counted; none are known for a walk); `notice` hears the job-log note of a
// server that refused some of them.
source::Lanes lanes_for(source::ItemSource& source, std::span<const source::Item> items = {},
                        const std::function<void(std::string)>& notice = {});

// The digests of small files' data, computed on worker threads while the
// writer goes on with the next files. Digests come out in the order the data
// was handed in. Data goes to the workers in groups of many small files. At
// most `MAX_PENDING` bytes wait for them at any time (a hand-over beyond that
// waits for the workers) beside the group being gathered, so memory stays
// bounded whatever the number of files. Called from one thread only; the workers stop with the
// object.
class SmallHashes {
public:
    static constexpr std::uint64_t MAX_PENDING = 16 << 20;
    static constexpr unsigned MAX_WORKERS = 2;

    SmallHashes();
    ~SmallHashes();
    SmallHashes(const SmallHashes&) = delete;
    SmallHashes& operator=(const SmallHashes&) = delete;

    void add(std::vector<std::uint8_t> data);
    // Waits for the workers; the digests (lower-case hexadecimal) of all data
    // handed in since the last call, in order. A digest that could not be
    // computed fails here.
    std::vector<std::string> take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One file's data on its way into the archive: hashed, counted and tracked.
// Read through `read_view` (as the TAR writer does), a file of at least
// PIPELINE_MIN listed bytes is hashed on a helper thread while the caller
// writes the same bytes; everything else is hashed as it is read.
class HashReader final : public io::Source {
public:
    static constexpr std::uint64_t PIPELINE_MIN = 1 << 20;
    static constexpr std::size_t PIPELINE_SLOTS = 4;
    static constexpr std::size_t PIPELINE_SLOT_SIZE = 1 << 20;

    HashReader(transfer::Transfer transfer, std::unique_ptr<io::Source> inner, std::uint64_t listed_size = 0);
    std::size_t read(std::span<std::uint8_t> buffer) override;
    io::Bytes read_view(io::MutableBytes scratch) override;
    std::uint64_t bytes() const { return bytes_; }
    // The digest of everything read so far; the hash starts over.
    std::array<std::uint8_t, 32> finish_hash();
    transfer::Transfer& transfer() { return transfer_; }
    // Keeps the data instead of hashing it, for hashing elsewhere; only
    // before the first read.
    void keep_data() { keeping_ = true; }
    bool keeps_data() const { return keeping_; }
    // The data kept so far; the reader keeps none afterwards.
    std::vector<std::uint8_t> take_data() { return std::move(kept_); }
    // Passes the data on unhashed: its digest (lower-case hexadecimal) was
    // taken where the data was made, and the archive's verification reads
    // the written member back against it. Only before the first read.
    void trust_digest(std::string digest) { trusted_ = std::move(digest); }
    const std::optional<std::string>& trusted_digest() const { return trusted_; }

private:
    transfer::Transfer transfer_;
    std::unique_ptr<io::Source> inner_;
    Sha256 hash_;
    std::unique_ptr<Sha256Pipeline> pipeline_;  // takes over from `hash_` once used
    std::uint64_t listed_size_ = 0;
    std::uint64_t bytes_ = 0;
    bool keeping_ = false;
    std::vector<std::uint8_t> kept_;
    std::optional<std::string> trusted_;
};

// Told where a member's data will lie (offset in the archive, size, archive
// path) just before the data is copied.
using Following = std::function<void(std::uint64_t offset, std::uint64_t size, const std::string& path)>;

// The archive file a batch goes into, for download lanes to write the data
// the writer is not ready for straight into its place.
struct Destination {
    std::filesystem::path file;
    std::filesystem::path folder;  // the one whose free space is watched
};

tar::Header file_header(std::uint64_t size, std::uint64_t modified, std::string_view archive_path, NameSet& names);
HashReader file_reader(source::ItemSource& source, const source::Item& item, std::string_view archive_path,
                       std::uint64_t index, std::uint64_t total);
// The record of a file read to its end, after the checks that it did not
// change. When the reader kept its data, the data goes to `later` (which must
// be given) and the record's digest is left empty until `SmallHashes::take`
// gives it.
FileRecord finish_file(source::ItemSource& source, const source::Item& item, std::string_view archive_path,
                       HashReader& reader, SmallHashes* later = nullptr);
// With `later`, a small file whose change check needs no digest (see
// `source::ItemSource::reads_digest`) is hashed there. A file with a
// recorded digest takes that digest.
FileRecord append_file(tar::Writer& writer, source::ItemSource& source, const source::Item& item, NameSet& names,
                       std::uint64_t index, std::uint64_t total, SmallHashes* later = nullptr,
                       const Following* follow = nullptr);
// Data the lane placed itself (`parallel::Frame::Placed`) is passed over in
// the archive. With `data_offset`, the member's data must begin there.
FileRecord append_remote_file(tar::Writer& writer, const source::Item& item, std::string_view archive_path,
                              NameSet& names, parallel::FileStream& stream,
                              std::optional<std::uint64_t> data_offset = std::nullopt);
// A batch of files on lanes goes through `lanes` when there are any (a lone
// file only when the lanes take lone files). With a `destination`, lanes
// that place data write what the writer is not ready for into its place in
// the archive; `writer` must then write into that file, from its start.
std::vector<FileRecord> append_batch(tar::Writer& writer, source::ItemSource& source, NameSet& names,
                                     source::Lanes& lanes,
                                     std::span<const source::Item> batch, std::uint64_t first_index,
                                     std::uint64_t total, SmallHashes* later = nullptr,
                                     const Following* follow = nullptr, const Destination* destination = nullptr);
// Appends "manifest.json" (compact JSON, at most 16 MiB: "Manifest too large").
void append_manifest(tar::Writer& writer, const Manifest& manifest);

// The consistency sentence of a capture, in the thread's language.
std::string consistency_text(const ArchiveSource& source, std::string_view source_kind);

// The space a listing write asks the archive folder for before it starts:
// 16,384 bytes and, per item, its path's length, its size raised to whole
// 512-byte blocks and 1,024. A sum beyond 64 bits fails with "Переполнение
// размера архива" / "The archive size exceeds the supported range".
std::uint64_t size_estimate(std::span<const source::Item> items);

// Lists (or walks) the source and writes and verifies a full temporary archive;
// the read-back runs the source kind's own check among `checks`.
Written write_archive(ArchiveSource& source, std::string_view profile_id, std::string_view source_kind,
                      const std::filesystem::path& folder, std::string_view snapshot_id, bool streaming,
                      const Progress& progress, std::span<const MemberCheck> checks = {});

// The full temporary archive of one backup (one `write_archive`); the unit a
// retry of a whole write repeats.
Written create_named_inner(ArchiveSource& source, std::string_view profile_id, std::string_view source_kind,
                           const std::filesystem::path& folder, std::string_view snapshot_id, bool streaming,
                           const Progress& progress, std::span<const MemberCheck> checks = {});

// Re-packs a full archive as a layer over `base_id`, or returns it unchanged;
// the base is verified with its kind's own check among `checks`.
Written make_incremental(const std::filesystem::path& folder, Written full, std::string_view base_id,
                         std::span<const MemberCheck> checks = {});

// The backup run's entry point: the published archive's path and manifest.
// `checks` are the member checks of the source kinds (the desktop services'
// list), run when the written archive and its base are read back.
std::pair<std::filesystem::path, Manifest> create_incremental_with_progress(
    ArchiveSource& source, std::string_view profile_id, std::string_view source_kind,
    const std::filesystem::path& folder, std::string_view snapshot_id, const std::optional<std::string>& base_id,
    const Progress& progress, std::span<const MemberCheck> checks = {});

}  // namespace wick_core::snapshot
