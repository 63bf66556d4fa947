// TAR streams of the snapshot archives, written and read by hand.
//
// The writer produces the old GNU layout: 512-byte headers with the magic
// "ustar " and version " \0", a NUL type flag for regular files, a GNU
// long-name entry ("././@LongLink", type 'L') before every member whose name
// exceeds 100 bytes, data padded to 512 bytes and two zero blocks at the end.
// Numbers that do not fit their octal field (sizes from 8 GiB, far times) are
// stored in the GNU base-256 form.
//
// The reader is strict and streaming: it verifies every header checksum,
// accepts only regular files and long-name entries, and insists on a proper
// end (two zero blocks, then nothing but zero bytes within bounds).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wick_core/error.hpp"
#include "wick_core/io.hpp"

namespace wick_core::tar {

inline constexpr std::size_t block_size = 512;
inline constexpr std::size_t name_field_size = 100;
// Long-name data (the name and its NUL) is 2 to 65,536 bytes.
inline constexpr std::uint64_t min_long_name_data = 2;
inline constexpr std::uint64_t max_long_name_data = 65'536;
// Zero bytes after the first zero block: at least one block, at most 1 MiB.
inline constexpr std::uint64_t max_trailing_zeros = 1'048'576;
inline constexpr std::string_view long_link_name = "././@LongLink";

// The writer puts its bytes into an engine sink, the reader takes them from
// an engine source.
using io::as_bytes;
using io::Bytes;
using io::MemorySource;
using io::MutableBytes;
using io::read_full;
using io::Sink;
using io::Source;
using io::StringSink;

// A sink over an open file descriptor (not owned).
class FdSink final : public Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(Bytes data) override;

private:
    int fd_;
};

// A source over an open file descriptor (not owned).
class FdSource final : public Source {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::size_t read(MutableBytes buffer) override;

private:
    int fd_;
};

enum class Kind {
    regular,    // type flag NUL or '0'
    long_name,  // GNU long-name entry, type flag 'L'
    other,      // anything else: directories, links, PAX headers, ...
};

// One 512-byte header block with typed access to the fields the archives use.
class Header {
public:
    using Block = std::array<std::uint8_t, block_size>;

    // An all-zero block.
    Header() { bytes_.fill(0); }
    explicit Header(const Block& block) : bytes_(block) {}

    // A fresh GNU header of a regular file: magic and version set, type flag
    // NUL, size, mode and time as given, checksum set. Owner, group and their
    // names stay zero bytes; the name is set when the member is written.
    static Header gnu(std::uint64_t size, std::uint64_t mtime, std::uint32_t mode = 0600);
    // The header of a GNU long-name entry for a name of `name_length` bytes.
    static Header gnu_long_name(std::size_t name_length);

    const Block& bytes() const { return bytes_; }

    // Stores the first 100 bytes of `name`, cut back to a UTF-8 character
    // boundary; the rest of the field is zeroed.
    void set_name(std::string_view name);
    void set_size(std::uint64_t size);
    void set_mtime(std::uint64_t mtime);
    void set_mode(std::uint32_t mode);
    void set_type(char flag) { bytes_[156] = static_cast<std::uint8_t>(flag); }
    // Recomputes the checksum; every setter above calls it.
    void set_checksum();

    // The name field up to its first NUL (with the POSIX prefix applied for a
    // POSIX ustar header).
    std::string name() const;
    char type_flag() const { return static_cast<char>(bytes_[156]); }
    Kind kind() const;
    // Parsed numeric fields; a malformed field throws.
    std::uint64_t size() const;
    std::uint64_t mtime() const;
    std::uint32_t mode() const;

    bool is_zero() const;
    // True when the stored checksum matches the block (the unsigned sum, or
    // the signed sum some historic writers used).
    bool checksum_ok() const;
    // True for the GNU magic ("ustar " + " \0") or the POSIX one ("ustar\0" + "00").
    bool known_magic() const;
    bool is_posix() const;

private:
    void set_number(std::size_t offset, std::size_t width, std::uint64_t value, bool refresh = true);
    std::uint64_t number(std::size_t offset, std::size_t width, std::string_view field) const;

    Block bytes_;
};

// The number of zero bytes that pad `size` bytes of data to a whole block.
constexpr std::uint64_t padding(std::uint64_t size) { return (block_size - size % block_size) % block_size; }
// Bytes `Writer::begin` puts before a member's data: for a name over 100
// bytes a long-name entry (its header, then the name with its NUL, padded to
// a whole block), then the member's header.
constexpr std::uint64_t header_bytes(std::uint64_t name_length) {
    const std::uint64_t long_name =
        name_length > name_field_size ? block_size + name_length + 1 + padding(name_length + 1) : 0;
    return long_name + block_size;
}

// Writes a TAR stream into a sink. A failed write leaves the writer unusable:
// every later call throws.
class Writer {
public:
    explicit Writer(Sink& sink) : sink_(sink) {}

    // Starts a member: writes a long-name entry when `name` exceeds 100 bytes,
    // then `header` with its name field set. The member's data (header.size()
    // bytes) must follow through `write`, closed by `end`. Names must be 1 to
    // 65,535 bytes without NUL.
    void begin(Header header, std::string_view name);
    void begin(std::string_view name, std::uint64_t size, std::uint64_t mtime, std::uint32_t mode = 0600) {
        begin(Header::gnu(size, mtime, mode), name);
    }
    // Member data; more than the header's size throws.
    void write(Bytes data);
    // Member data that is already in the sink's place (`Sink::pass`); throws
    // as `write` does, and for a sink that cannot pass over data.
    void pass(std::uint64_t count);
    // Pads the member to a whole block; fewer bytes than its size throws.
    void end();
    // Bytes of the current member still expected.
    std::uint64_t remaining() const { return remaining_; }

    // A whole member from memory.
    void append(std::string_view name, Bytes data, std::uint64_t mtime, std::uint32_t mode = 0600);
    // A member whose data is read from `source`, at most header.size() bytes.
    // Returns the bytes copied; when the source ends early the member stays
    // open and short, and the caller abandons the stream.
    std::uint64_t append_from(Header header, std::string_view name, Source& source);

    // Writes the two closing zero blocks. No member may be open.
    void finish();

    // Bytes written so far.
    std::uint64_t position() const { return position_; }

private:
    void put(Bytes data);
    void check_usable() const;

    Sink& sink_;
    std::uint64_t position_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t member_size_ = 0;
    bool open_ = false;
    bool broken_ = false;
    bool finished_ = false;
};

// One header as it stands in the stream.
struct RawEntry {
    Header header;
    Kind kind = Kind::regular;
    std::string header_name;  // the header's own name field
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::uint32_t mode = 0;
    std::uint64_t header_offset = 0;  // position of the header block in the stream
    std::uint64_t data_offset = 0;    // position of the first data byte
};

// One member with its long name applied.
struct Entry {
    Header header;  // the member's own header block
    std::string name;  // the effective name: the long name when one preceded
    bool long_name = false;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::uint32_t mode = 0;
    std::uint64_t header_offset = 0;
    std::uint64_t data_offset = 0;
};

// The stream ended inside a member's data (or its padding).
class TruncatedMember final : public Cause {
public:
    TruncatedMember(std::string name, std::uint64_t expected, std::uint64_t got)
        : name_(std::move(name)), expected_(expected), got_(got) {}
    std::string message() const override;
    const std::string& name() const { return name_; }
    std::uint64_t expected() const { return expected_; }
    std::uint64_t got() const { return got_; }

private:
    std::string name_;
    std::uint64_t expected_;
    std::uint64_t got_;
};

// Reads a TAR stream strictly, one header at a time. Data of an entry that is
// not read is skipped when the next header is asked for. As a source it
// yields the current entry's data.
class Reader final : public Source {
public:
    // How the stream's end is taken. `verified`: the first zero block must be
    // followed by whole zero blocks only (at least one, at most 1 MiB in all)
    // up to the end of the source. `first_zero_block`: the first zero block,
    // or the source ending at a header boundary or inside zero bytes, ends
    // the stream and nothing after it is read (for readers that stop early
    // on purpose).
    enum class End { verified, first_zero_block };

    explicit Reader(Source& source, End end = End::verified) : source_(source), end_(end) {}

    // The next header, long-name entries and other kinds included (the caller
    // decides about them). Verifies the checksum and the magic. Returns
    // nothing at the end of the stream, taken as `End` says.
    std::optional<RawEntry> next_header();

    // The next member with any long name applied. Refuses other kinds, two
    // long names in a row, a long name without a member and names that are not
    // UTF-8. Returns nothing at the end.
    std::optional<Entry> next();

    // For the current long-name entry from `next_header`: reads, checks and
    // returns the name (2 to 65,536 bytes, NUL-terminated, UTF-8). Until
    // another header follows, the end of the stream fails with "Missing file
    // after long archive filename".
    std::string read_long_name();

    // Data of the current entry: up to buffer.size() bytes, 0 once all of it
    // was read. A stream that ends early throws `TruncatedMember`.
    std::size_t read(MutableBytes buffer) override;
    // Reads and discards what is left of the current entry's data.
    void skip();
    // Data bytes of the current entry not read yet.
    std::uint64_t remaining() const { return remaining_; }

    // Bytes consumed from the source so far.
    std::uint64_t position() const { return position_; }

private:
    void finish_entry();
    void check_end();

    // A long name was read and no header has followed it yet.
    bool long_name_pending_ = false;

    Source& source_;
    End end_;
    std::uint64_t position_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t pad_ = 0;
    std::uint64_t size_ = 0;
    std::string current_name_;
    Kind current_kind_ = Kind::regular;
    bool in_entry_ = false;
    bool ended_ = false;
};

// Checks that `text` is valid UTF-8; throws "Invalid filename: ..." otherwise.
void check_utf8_name(std::string_view text);

}  // namespace wick_core::tar
