/*
 * Verifies a snapshot archive layer by layer and can restore it in the same pass. verify_layer
 * opens the file through LayerStream, lets MemberWalk gather the manifest and a Location for each
 * stored file, then calls verify_base, which calls verify_layer again for the archive below.
 * match_records then pairs the manifest's records with those Locations, and the source kind's
 * check and the end of a restore come last. Digests come from the stream as it passes or from
 * MemberHashes, whose results are filled in only when the walk has ended.
 */
#include "wick_core/snapshot/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "wick_core/age.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/member_check.hpp"
#include "wick_core/snapshot/member_hashes.hpp"
#include "wick_core/snapshot/restore.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/uuid.hpp"

namespace wick_core::snapshot {

namespace fs = std::filesystem;

namespace {

// Size of the buffer each member is read through, and so the amount of data between two
// cancellation checks in read_member.
constexpr std::size_t CHUNK = 65'536;
constexpr std::size_t MIN_PASSWORD = 12;
// Carries the "files/" prefix because requires_password compares it with the raw header name, not
// with an archive path.
constexpr std::string_view KUBERNETES_INDEX_MEMBER = "files/00-kubernetes-config.age";

Error regular_file_required() {
    return Error(std::string(i18n::text("Выберите обычный файл архива", "Choose a regular archive file")));
}

Error password_required() {
    return Error(std::string(
        i18n::text("Для старого зашифрованного архива нужен пароль", "This legacy encrypted archive requires a password")));
}

// Unicode scalar values of a UTF-8 text: every byte that does not continue a
// sequence starts one.
std::size_t characters(std::string_view text) {
    // UTF-8 continuation bytes are 10xxxxxx, so masking with 0xC0 leaves 0x80 for them alone.
    // Twelve Cyrillic letters take 24 bytes and count as 12; counting bytes would let six of them
    // pass a minimum of 12.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Adds a declared size to a running total. The first test compares without adding, so a huge size
// from a header or manifest cannot wrap the total round to a small number that passes the limit.
void add_size(std::uint64_t& total, std::uint64_t size) {
    if (total > UINT64_MAX - size) throw Error("Size overflow");
    total += size;
    if (total > MAX_DATA) throw Error("Archive exceeds 100 GiB");
}

// The length is tested first, so a file shorter than the version line counts as not encrypted and
// goes on to be read as a plain TAR.
bool is_age_header(io::Bytes head) { return head.size() >= age::version_line.size() && age::is_age(head); }

// Reads the current member's data to its end, `each` seeing every chunk;
// returns the count. A stream that ends inside the data is "Truncated archive
// file: {}".
template <class F>
std::uint64_t read_member(tar::Reader& reader, std::vector<std::uint8_t>& chunk, std::string_view path, F&& each) {
    // The count is returned rather than checked here; callers compare it with the size in the
    // header. `chunk` must not be empty, since a read of 0 bytes is taken as the end of the
    // member.
    std::uint64_t count = 0;
    for (;;) {
        cancel::check();
        std::size_t n = 0;
        try {
            n = reader.read(chunk);
        } catch (const Error& error) {
            // Only the truncation error is replaced, because the member's path is known here;
            // other errors pass through unchanged.
            if (error.has<tar::TruncatedMember>()) throw truncated_member(path);
            throw;
        }
        if (n == 0) break;
        each(io::Bytes(chunk.data(), n));
        count += n;
    }
    return count;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---------------------------------------------------------------- files

ArchiveFile::ArchiveFile(int fd) : fd_(fd), buffer_(BUFFER_SIZE) {
    // When fstat fails or the file is empty, length_ stays 0, and discard then reads its way
    // forward instead of seeking.
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_size > 0) length_ = static_cast<std::uint64_t>(info.st_size);
}

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in the source so that its destructor does not close the descriptor now held here.
ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      length_(other.length_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      eof_(other.eof_) {}

// One read, repeated only when a signal interrupts it. It may return fewer bytes than asked for; 0
// means the end of the file.
static std::size_t read_fd(int fd, std::uint8_t* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw os_error(errno);
    }
}

io::Bytes ArchiveFile::fill() {
    // Unread bytes move to the front so that the whole buffer is available to fill. They keep
    // their order and stay unread, so a later read still starts at the same position in the
    // archive.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A single read may come back short, so this repeats until the buffer is full or the file
    // ends. Callers can therefore take a short result as a short file. The returned view points
    // into the buffer and holds only until the next call that changes it.
    while (!eof_ && end_ < buffer_.size()) {
        std::size_t n = read_fd(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n == 0) eof_ = true;
        end_ += n;
    }
    return {buffer_.data(), end_};
}

std::size_t ArchiveFile::read(std::span<std::uint8_t> out) {
    // A request for nothing returns before any other step, so it neither refills the buffer nor
    // touches the file.
    if (out.empty()) return 0;
    // The file is read only once the buffer is drained; reading past buffered bytes would hand out
    // data in the wrong order. eof_ is set by fill alone, so after a fill that met the end no
    // further read is tried.
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (eof_) return 0;
        // Large reads bypass the buffer.
        if (out.size() >= buffer_.size()) return read_fd(fd_, out.data(), out.size());
        end_ = read_fd(fd_, buffer_.data(), buffer_.size());
        if (end_ == 0) return 0;
    }
    std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
}

std::uint64_t ArchiveFile::discard(std::uint64_t count) {
    // Buffered bytes go first, because the descriptor already stands behind them. With a
    // 20,000-byte file, 8192 bytes buffered and 512 of them consumed, discard(10,000) takes 7680
    // here, then seeks 2320 on from 8192 to 10,512, which is 512 + 10,000.
    std::uint64_t done = std::min<std::uint64_t>(count, end_ - begin_);
    begin_ += static_cast<std::size_t>(done);
    if (done == count || eof_) return done;
    begin_ = end_ = 0;
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    // A descriptor that cannot seek falls back to the base class for the rest.
    if (here < 0) return done + io::Source::discard(count - done);
    auto position = static_cast<std::uint64_t>(here);
    // The step stops at the known length because seeking beyond the end of a file succeeds, and a
    // cut member would then look as if it had been skipped in full.
    std::uint64_t step = std::min(count - done, length_ > position ? length_ - position : 0);
    if (step > 0 && ::lseek(fd_, static_cast<off_t>(position + step), SEEK_SET) < 0) throw os_error(errno);
    done += step;
    // Past the length seen at opening only what can still be read counts.
    if (done < count) done += io::Source::discard(count - done);
    return done;
}

ArchiveFile open_archive(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw os_error(errno, path.string());
    // Tested before opening, since opening something like a FIFO for reading can block until a
    // writer appears.
    if (!S_ISREG(info.st_mode)) throw regular_file_required();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno, path.string());
    // The descriptor gets its owner before the next checks, so it is closed when one of them
    // throws. The type is tested again on the open file because the path may have come to name
    // something else since the first test.
    ArchiveFile file(fd);
    if (::fstat(fd, &info) != 0) throw os_error(errno, path.string());
    if (!S_ISREG(info.st_mode)) throw regular_file_required();
    return file;
}

bool is_encrypted(const fs::path& path) {
    ArchiveFile file = open_archive(path);
    return is_age_header(file.fill());
}

bool requires_password(const fs::path& path) {
    ArchiveFile file = open_archive(path);
    io::Bytes head = file.fill();
    if (is_age_header(head)) return true;
    // Too short for even one header block, so there is no first member to look at.
    if (head.size() < tar::block_size) return false;
    tar::Header::Block block;
    std::copy_n(head.begin(), tar::block_size, block.begin());
    tar::Header header(block);
    if (header.is_zero()) return false;
    return header.kind() == tar::Kind::regular && header.name() == KUBERNETES_INDEX_MEMBER;
}

// ---------------------------------------------------------------- identifiers

std::string parse_uuid(std::string_view text) {
    std::string_view body = text;
    // Nine characters make up "urn:uuid:", and 38 is the 36 of the hyphenated form plus two
    // braces. Braces are therefore taken off the hyphenated form only, while the prefix may stand
    // before 32 bare digits too.
    if (body.starts_with("urn:uuid:")) body.remove_prefix(9);
    else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
    std::string hex;
    if (body.size() == 36) {
        for (std::size_t i = 0; i < body.size(); ++i) {
            // The hyphens of the 8-4-4-4-12 grouping. Each must stand exactly here and every other
            // position must be a hex digit, so 36 characters always leave 32 digits in `hex`.
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? body[i] != '-' : !is_hex(body[i])) throw Error(fmt::format("Invalid UUID: {}", escape_controls(text)));
            if (!dash) hex.push_back(body[i]);
        }
    } else if (body.size() == 32) {
        if (!std::all_of(body.begin(), body.end(), is_hex)) throw Error(fmt::format("Invalid UUID: {}", escape_controls(text)));
        hex = body;
    } else {
        throw Error(fmt::format("Invalid UUID: {}", escape_controls(text)));
    }
    for (char& c : hex)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

fs::path base_path(const fs::path& folder, std::string_view base_id) {
    // Comparing with the canonical text also turns away valid identifiers written in upper case,
    // in braces or without hyphens. What passes holds only lower-case hex digits and hyphens, so
    // it cannot add a directory to the path.
    if (parse_uuid(base_id) != base_id) throw Error("Invalid archive dependency");
    return folder / (std::string(base_id) + ".tar");
}

// ---------------------------------------------------------------- verification

Inspected inspect(const fs::path& path, std::optional<std::string_view> password,
                  const std::optional<fs::path>& restore_folder, std::span<const MemberCheck> checks) {
    return inspect_with_job(path, password, restore_folder, uuid::new_v4(), checks);
}

Inspected inspect_with_job(const fs::path& path, std::optional<std::string_view> password,
                           const std::optional<fs::path>& restore_folder, std::string_view job,
                           std::span<const MemberCheck> checks) {
    // Called only to throw on a malformed identifier before any file is opened; the canonical text
    // is dropped and `job` goes on as it was given.
    parse_uuid(job);
    Layer layer = inspect_layer(path, password, restore_folder, job, 0, checks);
    return Inspected{std::move(layer.manifest), std::move(layer.restored)};
}

namespace {

// The file of one layer and the stream of its TAR bytes: the file itself or,
// for a legacy archive, the decryption of the age file around it. The
// decryptor reads the file in place, so the value never moves.
class LayerStream {
public:
    LayerStream(const fs::path& path, std::optional<std::string_view> password,
                const std::optional<fs::path>& restore_folder);
    LayerStream(const LayerStream&) = delete;
    LayerStream& operator=(const LayerStream&) = delete;

    ArchiveFile& file() { return file_; }
    tar::Source& stream() {
        // The choice is fixed once the constructor ends, so callers need not know whether the TAR
        // bytes come straight from the file or out of the decryptor.
        if (decryptor_) return *decryptor_;
        return file_;
    }
    bool encrypted() const { return encrypted_; }

private:
    // Declared before the decryptor, which refers to it: members are destroyed in reverse order,
    // so the decryptor goes first.
    ArchiveFile file_;
    std::unique_ptr<age::PassphraseDecryptor> decryptor_;
    bool encrypted_ = false;
};

LayerStream::LayerStream(const fs::path& path, std::optional<std::string_view> password,
                         const std::optional<fs::path>& restore_folder)
    : file_(open_archive(path)) {
    // Runs before the header and the password are looked at, so a storage failure is reported
    // ahead of a missing or short password.
    if (restore_folder) storage::check(*restore_folder, file_.length());
    // A legacy archive is one age file around the whole TAR stream. The
    // decryptor authenticates the header before the first byte and reports
    // the end only after the final chunk, so a cut file is an error here.
    encrypted_ = is_age_header(file_.fill());
    if (!encrypted_) return;
    if (!password) throw password_required();
    if (characters(*password) < MIN_PASSWORD)
        throw Error(std::string(i18n::text("Пароль архива должен содержать не менее 12 символов",
                                           "The archive password must contain at least 12 characters")));
    // fill consumed nothing, so the decryptor still reads the age header from the first byte.
    decryptor_ = std::make_unique<age::PassphraseDecryptor>(file_, *password);
}

// What one pass over a layer's members gathers: the manifest and every
// stored file by archive path with its digest and place.
struct Members {
    std::optional<Manifest> manifest;
    std::map<std::string, Location> stored;
};

// One pass over the members of a layer, failing at the first one that breaks
// a rule of the format. Stored files are hashed as they stream past (and
// restored into the target, when there is one); a plain archive that is only
// verified has them hashed on worker threads instead, each reading its member
// where it lies while the walk passes over the data. Members the writer has
// had read back already are taken from there when the walk finds them where
// they were read, in the same file.
class MemberWalk {
public:
    MemberWalk(LayerStream& layer, const fs::path& path, RestoreTarget* target, MemberHashes* early);
    MemberWalk(const MemberWalk&) = delete;
    MemberWalk& operator=(const MemberWalk&) = delete;

    // Walks to the end of the stream; the manifest is always there.
    Members run();

private:
    void member(tar::RawEntry& raw);
    void manifest_member(const tar::RawEntry& raw, const std::string& name);
    void hashed_member(const tar::RawEntry& raw, std::string archive_path);
    void streamed_member(const tar::RawEntry& raw, std::string archive_path);

    ArchiveFile& file_;
    // One copy of the archive's path, shared by the Locations of all its stored files.
    std::shared_ptr<const fs::path> archive_;
    RestoreTarget* target_;
    tar::Reader reader_;
    std::vector<std::uint8_t> chunk_;
    // A name from a long-name entry, waiting for the regular member that must follow it.
    std::optional<std::string> long_name_;
    std::uint64_t total_ = 0;
    Members members_;
    std::optional<MemberHashes> own_hashes_;
    // Null when members are streamed; otherwise points to own_hashes_ or to the writer's object,
    // which must outlive the walk.
    MemberHashes* hashes_ = nullptr;
    // The pointers lead into members_.stored. A std::map does not move its elements on insertion,
    // so they hold while the walk adds more files.
    std::vector<std::pair<Location*, std::size_t>> hashed_;  // with their member numbers
    // How many members queued by the writer may still be claimed; 0 when there are none or once
    // one did not fit.
    std::size_t early_members_ = 0;
};

MemberWalk::MemberWalk(LayerStream& layer, const fs::path& path, RestoreTarget* target, MemberHashes* early)
    : file_(layer.file()),
      archive_(std::make_shared<const fs::path>(path)),
      target_(target),
      reader_(layer.stream()),
      chunk_(CHUNK) {
    // Worker threads read at file offsets. An encrypted layer's offsets count decrypted bytes
    // instead, and a restore needs the data in this pass anyway, so both are streamed.
    if (layer.encrypted() || target_) return;
    // The path could name another file than the one the writer read back; its digests would then
    // say nothing about this one.
    if (early && early->same_file(file_.fd())) {
        hashes_ = early;
        early_members_ = early->size();
    } else {
        hashes_ = &own_hashes_.emplace(file_.fd());
    }
}

Members MemberWalk::run() {
    try {
        for (;;) {
            cancel::check();
            std::optional<tar::RawEntry> raw = reader_.next_header();
            if (!raw) break;
            member(*raw);
        }
    } catch (...) {
        // The walk runs ahead of the workers, so a member before the failing place may turn out
        // bad only now. Its failure replaces the current one; when there is none, the call returns
        // and the original is thrown.
        if (hashes_) hashes_->rethrow_earlier();
        throw;
    }
    if (hashes_) {
        // Comes before the two checks below, so a damaged member is reported ahead of a dangling
        // long name or a missing manifest. Until this point the Locations of hashed members have
        // an empty digest.
        std::vector<std::string> digests = hashes_->finish();
        for (auto& [location, number] : hashed_) location->sha256 = std::move(digests[number]);
    }
    if (long_name_) throw Error("Missing file after long archive filename");
    if (!members_.manifest) throw Error("Missing manifest");
    return std::move(members_);
}

void MemberWalk::member(tar::RawEntry& raw) {
    // Tested for each header, so anything after the manifest fails, even a second manifest.
    if (members_.manifest) throw Error("Manifest must be the final archive entry");
    if (raw.kind == tar::Kind::long_name) {
        // A name still pending here means two long-name entries in a row. The size is checked
        // before the name's data is read.
        if (long_name_ || raw.size < tar::min_long_name_data || raw.size > tar::max_long_name_data)
            throw Error("Invalid long archive filename");
        long_name_ = reader_.read_long_name();
        return;
    }
    if (raw.kind != tar::Kind::regular) throw Error("Only regular files are accepted");

    std::string name = long_name_ ? std::move(*long_name_) : std::move(raw.header_name);
    // A moved-from optional still holds a value, so without the reset the next member would take
    // this emptied name for a pending one.
    long_name_.reset();
    tar::check_utf8_name(name);
    source::validate_archive_path(name);
    if (name == MANIFEST_NAME) return manifest_member(raw, name);

    if (!name.starts_with(FILES_PREFIX)) throw Error("Unexpected archive entry");
    std::string archive_path = name.substr(FILES_PREFIX.size());
    if (members_.stored.contains(archive_path) || members_.stored.size() >= MAX_FILES)
        throw Error("Duplicate filename or file count limit");
    // Counts the declared size before any data is read, so an archive over the limit fails at the
    // header. This also bounds raw.size for the sum in hashed_member.
    add_size(total_, raw.size);
    if (hashes_)
        hashed_member(raw, std::move(archive_path));
    else
        streamed_member(raw, std::move(archive_path));
}

void MemberWalk::manifest_member(const tar::RawEntry& raw, const std::string& name) {
    // Checked before the reserve below, which would otherwise allocate whatever the header claims.
    if (raw.size > MAX_MANIFEST) throw Error("Invalid or oversized manifest");
    std::string text;
    text.reserve(static_cast<std::size_t>(raw.size));
    std::uint64_t got = read_member(reader_, chunk_, name, [&](io::Bytes bytes) {
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (got != raw.size) throw truncated_member(name);
    members_.manifest = Manifest::parse(text);
}

void MemberWalk::hashed_member(const tar::RawEntry& raw, std::string archive_path) {
    // The walk does not read this data, so a cut file shows only by comparing the member's end
    // with the length seen at opening.
    if (raw.data_offset + raw.size > file_.length()) throw truncated_member(archive_path);
    // Members are numbered from 0 in the order queued, so the walk's n-th stored file should be
    // the writer's number n.
    std::size_t number = hashed_.size();
    if (number >= early_members_ || !hashes_->claim(number, raw.data_offset, raw.size, archive_path)) {
        // One mismatch ends all claiming. With five members queued early and number 2 not fitting,
        // that file is added as number 5 and the next as 6; early members 2 to 4 never count, and
        // their digests go unused.
        early_members_ = 0;  // from here on the walk reads the data itself
        number = hashes_->add(raw.data_offset, raw.size, archive_path);
    }
    auto at = members_.stored.emplace(std::move(archive_path), Location{"", archive_, raw.data_offset, raw.size}).first;
    hashed_.emplace_back(&at->second, number);
}

void MemberWalk::streamed_member(const tar::RawEntry& raw, std::string archive_path) {
    std::optional<storage::GuardedFile> out;
    // The output is opened before the data is read, so each chunk is hashed and written in the
    // same step. Without a target, as for an encrypted archive that is only verified, the data is
    // just hashed.
    if (target_) out.emplace(output_file(*target_, archive_path));
    Sha256 hash;
    std::uint64_t got = read_member(reader_, chunk_, archive_path, [&](io::Bytes bytes) {
        hash.update(bytes);
        if (out) out->write_all(bytes.data(), bytes.size());
    });
    if (got != raw.size) throw truncated_member(archive_path);
    // Reached only when the member is complete; the file is synced and released before its
    // Location is recorded.
    if (out) {
        out->sync_all();
        out.reset();
    }
    Location location{hash.finish_hex(), archive_, raw.data_offset, got};
    members_.stored.emplace(std::move(archive_path), std::move(location));
}

// Declared ahead because verify_base and verify_layer call each other.
Layer verify_layer(const fs::path& path, std::optional<std::string_view> password,
                   const std::optional<fs::path>& restore_folder, std::string_view job, std::size_t depth,
                   MemberHashes* early, std::span<const MemberCheck> checks);

// Verifies the base an incremental layer names, beside it, and returns the
// base's files by archive path; a full layer has none. Counts the base's
// layers into `layer`.
std::map<std::string, Location> verify_base(const fs::path& path, const Manifest& manifest, Layer& layer,
                                            std::size_t depth, std::span<const MemberCheck> checks) {
    // A base and inherited files must come together: either one without the other is refused.
    if (!manifest.base_id) {
        if (!manifest.inherited.empty()) throw Error("Missing archive dependency");
        return {};
    }
    if (manifest.inherited.empty() || layer.encrypted) throw Error("Invalid incremental archive");
    fs::path folder = path.parent_path();
    if (folder.empty()) throw Error("Missing archive directory");
    fs::path base = base_path(folder, *manifest.base_id);
    struct stat info {};
    // lstat does not follow links, so a base that is a symbolic link is refused here, although
    // open_archive would accept one.
    if (::lstat(base.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw Error(fmt::format("Missing incremental archive dependency: {}", *manifest.base_id));
    // The base is only verified: it gets no restore folder, and without a password an encrypted
    // base fails. Its files that are needed are restored later by match_records.
    Layer below = verify_layer(base, std::nullopt, std::nullopt, "", depth + 1, nullptr, checks);
    // The file name alone proves nothing, so the base's own manifest must carry the expected
    // identifier, profile and source kind.
    if (below.manifest.id != *manifest.base_id || below.manifest.profile_id != manifest.profile_id ||
        below.manifest.source_kind != manifest.source_kind)
        throw Error("Incremental archive dependency does not match");
    // A full archive has 0, the increment on it 1 and the next one 2.
    layer.layers = below.layers + 1;
    return std::move(below.entries);
}

// Matches every record of the manifest with a file stored in this layer or,
// when the manifest says it is inherited, in its base, and gathers them into
// the layer's entries; inherited files are restored as they are matched.
// Every stored file must be claimed by one record.
void match_records(const Manifest& manifest, std::map<std::string, Location>& stored,
                   std::map<std::string, Location>& base_entries, RestoreTarget* target, Layer& layer) {
    // Covers stored and inherited files together, so the size limit holds for the whole snapshot
    // and not just for what this layer stores.
    std::uint64_t snapshot_total = 0;
    for (const FileRecord& record : manifest.files) {
        cancel::check();
        source::validate_archive_path(record.path);
        add_size(snapshot_total, record.size);
        bool inherited = manifest.inherited.contains(record.path);
        auto& from = inherited ? base_entries : stored;
        auto found = from.find(record.path);
        if (found == from.end()) throw Error("Missing or duplicate file");
        Location location = std::move(found->second);
        // Erasing makes each Location usable once: a second record with the same path finds
        // nothing and fails.
        from.erase(found);
        if (!location.matches(record)) throw Error(fmt::format("Integrity failure: {}", record.path));
        // Restored only after its Location has matched the record; stored files were already
        // written during the walk.
        if (inherited && target) restore_inherited(*target, record.path, location);
        layer.entries.emplace(record.path, std::move(location));
    }
    // Only this layer's leftovers are an error. Entries left in the base are files this snapshot
    // no longer contains.
    if (!stored.empty()) throw Error("Unexpected files");
}

Layer verify_layer(const fs::path& path, std::optional<std::string_view> password,
                   const std::optional<fs::path>& restore_folder, std::string_view job, std::size_t depth,
                   MemberHashes* early, std::span<const MemberCheck> checks) {
    // Tested before the file is opened. Archives that name each other as base would recurse
    // without end; each level adds 1, so the limit stops them.
    if (depth >= MAX_CHAIN) throw Error("Archive dependency chain is too long or contains a cycle");

    LayerStream stream(path, password, restore_folder);
    Layer layer;
    layer.encrypted = stream.encrypted();
    std::optional<RestoreTarget> target;
    if (restore_folder) target.emplace(*restore_folder, std::string(job));
    RestoreTarget* restoring = target ? &*target : nullptr;

    // The walk is a temporary, so hashing threads of its own have stopped by the end of this
    // statement, while `stream` still holds the descriptor they read.
    Members members = MemberWalk(stream, path, restoring, early).run();
    Manifest& manifest = *members.manifest;
    std::uint32_t expected_format = layer.encrypted ? LEGACY_FORMAT : FORMAT;
    // With 3 stored and 7 inherited files the manifest must list exactly 10.
    if (manifest.format != expected_format || manifest.files.empty() || manifest.files.size() > MAX_FILES ||
        manifest.files.size() != members.stored.size() + manifest.inherited.size())
        throw Error("Unsupported or incomplete snapshot");

    std::map<std::string, Location> base_entries = verify_base(path, manifest, layer, depth, checks);
    match_records(manifest, members.stored, base_entries, restoring, layer);

    const MemberCheck* check = find_check(checks, manifest.source_kind);
    // Runs once for each layer, the bases first, since verify_base has already returned; it sees
    // only entries that matched their records.
    if (check && check->verify) check->verify(manifest, MemberLookup(manifest, layer.entries, layer.encrypted));

    // The restore is finished only when the whole chain, the records and the check have passed.
    // The manifest is moved out after this because the steps above still refer to it.
    if (target) layer.restored = target->finish(password, check);
    layer.manifest = std::move(manifest);
    return layer;
}

}  // namespace

Layer inspect_layer(const fs::path& path, std::optional<std::string_view> password,
                    const std::optional<fs::path>& restore_folder, std::string_view job, std::size_t depth,
                    std::span<const MemberCheck> checks) {
    return verify_layer(path, password, restore_folder, job, depth, nullptr, checks);
}

Manifest inspect_written(const fs::path& path, MemberHashes& early, std::span<const MemberCheck> checks) {
    // No password is given, so an encrypted file fails. The early digests serve the newest layer
    // alone; bases are hashed by their own walks.
    return verify_layer(path, std::nullopt, std::nullopt, "", 0, &early, checks).manifest;
}

}  // namespace wick_core::snapshot
