/*
 * Builds and parses tar streams block by block, writing to a sink and reading from a source. A
 * member is written as begin, then write or pass until its declared size is used up, then end;
 * finish closes the stream once no member is open. A failure after bytes may have gone out marks
 * the writer broken, and check_usable then refuses further output. On the reading side, next
 * finishes the previous member, joins a long-name entry to the file behind it and returns an entry
 * whose data read delivers. Both sides count position_ themselves, so offsets never depend on
 * asking the sink or source.
 */
#include "wick_core/tar.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "wick_core/text.hpp"

namespace wick_core::tar {

namespace {

// Field offsets and widths of the header block.
constexpr std::size_t name_offset = 0;
constexpr std::size_t mode_offset = 100, mode_width = 8;
constexpr std::size_t size_offset = 124, size_width = 12;
constexpr std::size_t mtime_offset = 136, mtime_width = 12;
constexpr std::size_t checksum_offset = 148, checksum_width = 8;
constexpr std::size_t magic_offset = 257;
constexpr std::size_t prefix_offset = 345, prefix_width = 155;

// Magic and version are compared together as eight bytes. The two forms must be told apart because
// only the POSIX one has a path prefix at prefix_offset.
constexpr std::uint8_t gnu_magic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};
constexpr std::uint8_t posix_magic[8] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};

constexpr std::size_t chunk_size = 65'536;
// Member data is copied in pieces of up to 1 MiB: few system calls per file.
constexpr std::size_t copy_chunk_size = 1 << 20;

// Length of the longest prefix of `text` of at most `limit` bytes that ends on
// a UTF-8 character boundary.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    // Past this return the text is longer than the limit, so text[limit] below is a valid index.
    if (text.size() <= limit) return text.size();
    // With a limit of 100 and a two-byte character at bytes 99 and 100, text[100] is a
    // continuation byte, so the cut moves back to 99 and the whole character is dropped.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// A value that fills its field has no closing NUL, so the width has to end the scan as well.
std::string field_text(const std::uint8_t* field, std::size_t width) {
    std::size_t len = 0;
    while (len < width && field[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(field), len);
}

}  // namespace

// Reader::next applies this to the name a member ends up with. A header name cut inside a
// character therefore does no harm when a long name replaces it.
void check_utf8_name(std::string_view text) {
    std::size_t at = text::invalid_utf8_at(text);
    if (at != std::string_view::npos) throw Error(fmt::format("Invalid filename: invalid UTF-8 at byte {}", at));
}

// ---------------------------------------------------------------- adapters

void FdSink::write(Bytes data) {
    // The system may take fewer bytes than offered, so the loop goes on with the rest. Empty data
    // makes no system call.
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are offered again.
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        // Without this, a descriptor that keeps accepting nothing would hold the loop forever.
        if (n == 0) throw io_error(IoKind::write_zero, "failed to write whole buffer");
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

// May return fewer bytes than asked for; 0 means the end of the input. Callers that need a whole
// block go through read_full.
std::size_t FdSource::read(MutableBytes buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw os_error(errno);
    }
}

// ---------------------------------------------------------------- header

Header Header::gnu(std::uint64_t size, std::uint64_t mtime, std::uint32_t mode) {
    Header header;
    std::memcpy(header.bytes_.data() + magic_offset, gnu_magic, sizeof gnu_magic);
    // The fields are set without refreshing the checksum, which is then computed once over the
    // complete block. The type flag is left at zero, which kind() reads as a regular file.
    header.set_number(mode_offset, mode_width, mode, false);
    header.set_number(size_offset, size_width, size, false);
    header.set_number(mtime_offset, mtime_width, mtime, false);
    header.set_checksum();
    return header;
}

// The length is given without the closing NUL, but the entry's size includes it: a 120-byte name
// makes an entry of 121 bytes.
Header Header::gnu_long_name(std::size_t name_length) {
    // Owner and group stay zero bytes, like every field the format does not
    // name for this entry.
    Header header = gnu(static_cast<std::uint64_t>(name_length) + 1, 0, 0644);
    std::memcpy(header.bytes_.data(), long_link_name.data(), long_link_name.size());
    header.set_type('L');
    // The checksum from gnu() was taken before the name and type flag were set, so it has to be
    // computed again.
    header.set_checksum();
    return header;
}

void Header::set_name(std::string_view name) {
    std::size_t len = utf8_cut(name, name_field_size);
    // Clearing the whole field first keeps the tail of a longer earlier name from showing behind a
    // shorter one.
    std::fill_n(bytes_.data() + name_offset, name_field_size, 0);
    std::memcpy(bytes_.data() + name_offset, name.data(), len);
    set_checksum();
}

void Header::set_size(std::uint64_t size) { set_number(size_offset, size_width, size); }
void Header::set_mtime(std::uint64_t mtime) { set_number(mtime_offset, mtime_width, mtime); }
void Header::set_mode(std::uint32_t mode) { set_number(mode_offset, mode_width, mode); }

// Writes a number in the form number() reads back. Passing false for `refresh` leaves the checksum
// stale, so the caller must call set_checksum before the block is used.
void Header::set_number(std::size_t offset, std::size_t width, std::uint64_t value, bool refresh) {
    std::uint8_t* field = bytes_.data() + offset;
    // Octal with width - 1 digits and a closing NUL while the value fits.
    std::size_t digits = width - 1;
    // Each octal digit holds 3 bits: a 12-byte field has 11 digits and takes values below 2^33, so
    // a size of 8 GiB is the first to need base-256. The first test avoids a shift by 64 or more,
    // which is undefined.
    bool fits = digits * 3 >= 64 || value < (std::uint64_t{1} << (digits * 3));
    if (fits) {
        std::uint64_t v = value;
        // Digits are filled from the right and padded with zeros: mode 0644 in 8 bytes becomes
        // "0000644" and a NUL.
        for (std::size_t i = digits; i-- > 0;) {
            field[i] = static_cast<std::uint8_t>('0' + (v & 7));
            v >>= 3;
        }
        field[digits] = 0;
    } else {
        // GNU base-256: high bit of the first byte set, big-endian binary.
        std::uint64_t v = value;
        // In a 12-byte field 11 bytes remain for the value, enough for all 64 bits. In the 8-byte
        // mode field 7 remain, enough for its 32-bit value.
        for (std::size_t i = width; i-- > 1;) {
            field[i] = static_cast<std::uint8_t>(v & 0xFF);
            v >>= 8;
        }
        field[0] = 0x80;
    }
    if (refresh) set_checksum();
}

// Reads octal or base-256, chosen by the high bit of the first byte. A value that does not fit 64
// bits is refused instead of wrapping.
std::uint64_t Header::number(std::size_t offset, std::size_t width, std::string_view field_name) const {
    const std::uint8_t* field = bytes_.data() + offset;
    auto bad = [&] { return Error(fmt::format("Invalid TAR header: malformed {} field", field_name)); };
    if (field[0] & 0x80) {
        // Base-256; negative values (0xFF lead) are refused.
        if (field[0] != 0x80) throw bad();
        std::uint64_t value = 0;
        for (std::size_t i = 1; i < width; ++i) {
            // The next shift would push out the top byte, so it must still be zero.
            if (value >> 56) throw bad();
            value = (value << 8) | field[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    std::size_t start = i;
    std::uint64_t value = 0;
    while (i < width && field[i] >= '0' && field[i] <= '7') {
        // The same guard for octal: the top three bits must be free before another digit is
        // shifted in.
        if (value >> 61) throw bad();
        value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
        ++i;
    }
    // A field without a digit, such as one of only spaces or NULs, is malformed and does not count
    // as zero.
    if (i == start) throw bad();
    for (; i < width; ++i)
        if (field[i] != 0 && field[i] != ' ') throw bad();
    return value;
}

void Header::set_checksum() {
    // The sum is defined with its own field read as eight spaces, so these must be in place before
    // adding up. A block that is zero elsewhere gives 8 * 32 = 256, stored as "000400".
    std::fill_n(bytes_.data() + checksum_offset, checksum_width, ' ');
    std::uint32_t sum = 0;
    for (std::uint8_t b : bytes_) sum += b;
    // Six octal digits, NUL, space: the form GNU tar writes.
    std::uint8_t* field = bytes_.data() + checksum_offset;
    for (std::size_t i = 6; i-- > 0;) {
        field[i] = static_cast<std::uint8_t>('0' + (sum & 7));
        sum >>= 3;
    }
    field[6] = 0;
    field[7] = ' ';
}

bool Header::checksum_ok() const {
    std::uint64_t stored;
    // An unreadable checksum field counts as a mismatch, so next_header reports it with the same
    // error as a wrong sum.
    try {
        stored = number(checksum_offset, checksum_width, "checksum");
    } catch (const Error&) {
        return false;
    }
    std::int64_t signed_sum = 0;
    std::uint64_t unsigned_sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) {
        std::uint8_t b = (i >= checksum_offset && i < checksum_offset + checksum_width) ? ' ' : bytes_[i];
        unsigned_sum += b;
        // Some old tar programs summed signed bytes, so either sum is accepted. They differ from
        // 0x80 upwards: 0xC3 adds 195 to one and -61 to the other.
        signed_sum += static_cast<std::int8_t>(b);
    }
    return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

bool Header::is_zero() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

bool Header::known_magic() const {
    return std::memcmp(bytes_.data() + magic_offset, gnu_magic, 8) == 0 || is_posix();
}

bool Header::is_posix() const { return std::memcmp(bytes_.data() + magic_offset, posix_magic, 8) == 0; }

std::string Header::name() const {
    std::string name = field_text(bytes_.data() + name_offset, name_field_size);
    // GNU headers use these bytes for other data, so joining them there would corrupt the name. In
    // a POSIX header, prefix "a/b" and name "c" give "a/b/c".
    if (is_posix()) {
        std::string prefix = field_text(bytes_.data() + prefix_offset, prefix_width);
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    return name;
}

// Old archives mark regular files with a zero byte, newer ones with '0'. Folders, links and POSIX
// extended headers fall under `other`, which Reader::next refuses.
Kind Header::kind() const {
    char flag = type_flag();
    if (flag == 0 || flag == '0') return Kind::regular;
    if (flag == 'L') return Kind::long_name;
    return Kind::other;
}

std::uint64_t Header::size() const { return number(size_offset, size_width, "size"); }
std::uint64_t Header::mtime() const { return number(mtime_offset, mtime_width, "mtime"); }
std::uint32_t Header::mode() const {
    // The mask keeps seven octal digits, so a larger base-256 value loses its high bits here.
    return static_cast<std::uint32_t>(number(mode_offset, mode_width, "mode") & 07777777);
}

// ---------------------------------------------------------------- writer

void Writer::check_usable() const {
    if (broken_) throw Error("TAR writer is unusable after a failed write");
    if (finished_) throw Error("TAR stream is already finished");
}

void Writer::put(Bytes data) {
    try {
        sink_.write(data);
    } catch (...) {
        // The sink may have taken part of the data before throwing, so the stream's real position
        // is unknown and nothing may be added to it.
        broken_ = true;
        throw;
    }
    position_ += data.size();
}

void Writer::begin(Header header, std::string_view name) {
    check_usable();
    if (open_) throw Error("TAR member is still open");
    if (name.empty()) throw Error("Empty archive member name");
    if (name.find('\0') != std::string_view::npos) throw Error("Archive member name contains NUL");
    if (name.size() + 1 > max_long_name_data) throw Error("Archive member name is too long");
    // Read before any output, so a malformed size throws while the stream is still intact and the
    // writer usable.
    std::uint64_t size = header.size();
    // A name that exactly fills the field needs no long-name entry. A longer one is sent ahead in
    // full, as its own header and data blocks.
    if (name.size() > name_field_size) {
        Header long_header = Header::gnu_long_name(name.size());
        put(long_header.bytes());
        put(as_bytes(name));
        static constexpr std::uint8_t zeros[block_size] = {};
        std::uint64_t pad = padding(name.size() + 1);
        // For a 120-byte name the data is 121 bytes and the padding 391, so 392 zeros complete the
        // 512-byte block. The sum never exceeds one block.
        put(Bytes(zeros, 1 + pad));  // the NUL and the padding
    }
    // A long name is cut to what fits here; readers that know long-name entries take the full one
    // sent before.
    header.set_name(name);
    put(header.bytes());
    open_ = true;
    member_size_ = size;
    remaining_ = size;
}

void Writer::write(Bytes data) {
    check_usable();
    if (!open_) throw Error("No TAR member is open");
    // Nothing of the excess reaches the sink, but the member can no longer be trusted to match its
    // header, so the writer is given up.
    if (data.size() > remaining_) {
        broken_ = true;
        throw Error("TAR member data exceeds its size");
    }
    put(data);
    remaining_ -= data.size();
}

// Counts data as written without handing it over: the sink only moves on by `count` bytes. The
// size limit is the same as for write, and both may be mixed within a member.
void Writer::pass(std::uint64_t count) {
    check_usable();
    if (!open_) throw Error("No TAR member is open");
    if (count > remaining_) {
        broken_ = true;
        throw Error("TAR member data exceeds its size");
    }
    bool passed = false;
    try {
        passed = sink_.pass(count);
    } catch (...) {
        broken_ = true;
        throw;
    }
    if (!passed) {
        broken_ = true;
        throw Error("The TAR sink cannot pass over data");
    }
    position_ += count;
    remaining_ -= count;
}

void Writer::end() {
    check_usable();
    if (!open_) throw Error("No TAR member is open");
    if (remaining_ != 0) {
        broken_ = true;
        throw Error(fmt::format("TAR member data is {} bytes short", remaining_));
    }
    static constexpr std::uint8_t zeros[block_size] = {};
    // A 700-byte member gets 324 zeros to reach 1024; a size that is a multiple of the block gets
    // none.
    std::uint64_t pad = padding(member_size_);
    if (pad) put(Bytes(zeros, pad));
    open_ = false;
}

void Writer::append(std::string_view name, Bytes data, std::uint64_t mtime, std::uint32_t mode) {
    begin(Header::gnu(data.size(), mtime, mode), name);
    write(data);
    end();
}

// Returns the bytes copied. The header's size decides how much is taken, so anything the source
// holds beyond it stays unread.
std::uint64_t Writer::append_from(Header header, std::string_view name, Source& source) {
    begin(header, name);
    // Left uninitialised: a source that lends its own buffers never touches it.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk_size, remaining_));
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size ? size : 1]);
    std::uint64_t copied = 0;
    while (remaining_ > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
        Bytes data = source.read_view(MutableBytes(buffer.get(), want));
        // A source that ends early leaves the member open, and the short count tells the caller.
        // The missing bytes must still be written and end called before another begin or finish is
        // accepted.
        if (data.empty()) return copied;
        write(data);
        copied += data.size();
    }
    end();
    return copied;
}

void Writer::finish() {
    check_usable();
    if (open_) throw Error("TAR member is still open");
    static constexpr std::uint8_t zeros[2 * block_size] = {};
    // Two zero blocks mark the end of a tar stream. finished_ is set only once they are out.
    put(Bytes(zeros, sizeof zeros));
    finished_ = true;
}

// ---------------------------------------------------------------- reader

std::string TruncatedMember::message() const {
    return fmt::format("Truncated archive member: {} ({} of {} bytes)", escape_controls(name_), got_, expected_);
}

// Returns 0 at the end of the member's data. A source that ends before that throws, so a short
// file cannot pass for a complete one.
std::size_t Reader::read(MutableBytes buffer) {
    if (!in_entry_ || remaining_ == 0 || buffer.empty()) return 0;
    // The limit keeps the source from running into the padding and the next header.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
    std::size_t n = source_.read(buffer.first(want));
    if (n == 0) throw Error::make<TruncatedMember>(current_name_, size_, size_ - remaining_);
    remaining_ -= n;
    position_ += n;
    return n;
}

void Reader::skip() {
    if (!in_entry_ || remaining_ == 0) return;
    // A source that can seek passes over the data without reading it.
    std::uint64_t n = source_.discard(remaining_);
    // The count is taken off before the check, so the error names how many bytes of the member
    // were present.
    remaining_ -= n;
    position_ += n;
    if (remaining_ != 0) throw Error::make<TruncatedMember>(current_name_, size_, size_ - remaining_);
}

void Reader::finish_entry() {
    if (!in_entry_) return;
    skip();
    if (pad_) {
        std::uint8_t pad[block_size];
        std::size_t n = read_full(source_, MutableBytes(pad, static_cast<std::size_t>(pad_)));
        position_ += n;
        // The data itself was complete and only padding is missing, so the error gives the full
        // size as received.
        if (n != pad_) throw Error::make<TruncatedMember>(current_name_, size_, size_);
    }
    in_entry_ = false;
    pad_ = 0;
}

void Reader::check_end() {
    // The first zero block has been read. Only zero bytes may follow: at least
    // one more block, whole blocks, at most 1 MiB in all.
    std::vector<std::uint8_t> buffer(chunk_size);
    std::uint64_t total = 0;
    for (;;) {
        // Reads on to the end of the source, so nothing else may follow the archive there. Reads
        // may be short, hence the sizes are judged on the total.
        std::size_t n = source_.read(buffer);
        if (n == 0) break;
        position_ += n;
        total += n;
        if (total > max_trailing_zeros ||
            std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
                        [](std::uint8_t b) { return b != 0; }))
            throw Error("Invalid data after TAR end marker");
    }
    // The first zero block is not in the total: 512 further bytes are enough, while 700 are
    // refused as a broken block.
    if (total < block_size || total % block_size != 0) throw Error("Missing TAR end marker");
}

std::optional<RawEntry> Reader::next_header() {
    if (ended_) return std::nullopt;
    // Must come before the offset is taken, as it moves position_ over unread data and padding.
    finish_entry();
    Header::Block block;
    std::uint64_t header_offset = position_;
    std::size_t n = read_full(source_, block);
    position_ += n;
    // Looks only at the bytes that arrived. With none at all the result is true, so a source
    // ending exactly at a header boundary is handled as a missing end marker.
    bool zeros = std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n),
                             [](std::uint8_t b) { return b == 0; });
    if (n < block_size) {
        // A stream that stops at a header boundary, or inside zero bytes, has
        // lost its end; anything else was cut inside a header.
        if (end_ == End::first_zero_block && zeros) {
            ended_ = true;
            return std::nullopt;
        }
        if (zeros) throw Error("Missing TAR end marker");
        throw Error("Truncated TAR header");
    }
    Header header(block);
    if (zeros) {
        // A long name left over at the end is named before the end itself is
        // judged.
        if (long_name_pending_) throw Error("Missing file after long archive filename");
        if (end_ == End::verified) check_end();
        ended_ = true;
        return std::nullopt;
    }
    long_name_pending_ = false;
    if (!header.checksum_ok()) throw Error("Invalid TAR header checksum");
    if (!header.known_magic()) throw Error("Unsupported TAR header format");

    RawEntry entry;
    entry.header = header;
    entry.kind = header.kind();
    entry.header_name = header.name();
    entry.size = header.size();
    entry.mtime = header.mtime();
    entry.mode = header.mode();
    entry.header_offset = header_offset;
    entry.data_offset = position_;

    // The state for read and skip is set only after all fields have been parsed. A malformed field
    // thus throws with no entry open.
    current_kind_ = entry.kind;
    current_name_ = entry.header_name;
    size_ = entry.size;
    remaining_ = entry.size;
    pad_ = padding(entry.size);
    in_entry_ = true;
    return entry;
}

std::string Reader::read_long_name() {
    if (!in_entry_ || current_kind_ != Kind::long_name) throw Error("No long-name entry to read");
    // The size comes from the archive, so it is bounded before memory is allocated for it. An
    // entry already partly read is refused, since its start would be lost.
    if (size_ < min_long_name_data || size_ > max_long_name_data || remaining_ != size_)
        throw Error("Invalid long archive filename");
    std::string data(static_cast<std::size_t>(size_), '\0');
    std::size_t got = 0;
    // Cannot spin on empty reads: while bytes are due, read either delivers some or throws.
    while (got < data.size()) {
        got += read(MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()) + got, data.size() - got));
    }
    if (data.back() != '\0') throw Error("Missing archive filename terminator");
    data.pop_back();
    // A long name gets the decoder's message alone; "Invalid filename" is for
    // the name a member ends up with.
    std::size_t at = text::invalid_utf8_at(data);
    if (at != std::string_view::npos) throw Error(fmt::format("invalid UTF-8 at byte {}", at));
    // Lets next_header refuse an end marker that follows directly, also for callers that do not go
    // through next.
    long_name_pending_ = true;
    return data;
}

// Makes at most two rounds: one for a long name, one for the file it belongs to.
std::optional<Entry> Reader::next() {
    std::optional<std::string> long_name;
    for (;;) {
        std::optional<RawEntry> raw = next_header();
        if (!raw) {
            // Reached when the stream stops without a zero block and End::first_zero_block accepts
            // that; next_header itself catches the case with a zero block.
            if (long_name) throw Error("Missing file after long archive filename");
            return std::nullopt;
        }
        if (raw->kind == Kind::long_name) {
            if (long_name) throw Error("Invalid long archive filename");
            long_name = read_long_name();
            continue;
        }
        if (raw->kind != Kind::regular) throw Error("Only regular files are accepted");
        Entry entry;
        entry.header = raw->header;
        entry.long_name = long_name.has_value();
        entry.name = long_name ? std::move(*long_name) : std::move(raw->header_name);
        check_utf8_name(entry.name);
        entry.size = raw->size;
        entry.mtime = raw->mtime;
        entry.mode = raw->mode;
        entry.header_offset = raw->header_offset;
        entry.data_offset = raw->data_offset;
        // Later truncation errors then show the full name instead of the shortened one from the
        // header.
        current_name_ = entry.name;
        return entry;
    }
}

}  // namespace wick_core::tar
