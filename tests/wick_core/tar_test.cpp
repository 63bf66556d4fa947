// Test shards: 2
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/support.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/tar.hpp"

using namespace wick_core;
using namespace wick_core::tar;
namespace fs = std::filesystem;
using tarnwick_test::read_file;
using tarnwick_test::run;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

namespace {

struct Member {
    std::string name;
    std::string data;
    std::uint64_t mtime = 1'700'000'000;
};

// Builds a whole archive in memory. The check on position() ties the writer's own count to the
// bytes that reached the sink, so every test that uses this helper covers it too.
std::string write_archive(const std::vector<Member>& members) {
    std::string out;
    StringSink sink(out);
    Writer writer(sink);
    for (const auto& m : members) writer.append(m.name, as_bytes(m.data), m.mtime);
    writer.finish();
    EXPECT_EQ(writer.position(), out.size());
    return out;
}

struct ReadMember {
    Entry entry;
    std::string data;
};

// Drains each member before asking for the next one, and copies the entry so that it outlives the
// reader's step. Errors are not caught here: the tests of refused streams rely on them coming
// through.
std::vector<ReadMember> read_archive(Source& source) {
    Reader reader(source);
    std::vector<ReadMember> members;
    while (auto entry = reader.next()) {
        ReadMember m{*entry, {}};
        // 1000 is no multiple of 512, so reads start and stop in the middle of blocks. A result of
        // 0 ends the member.
        std::vector<std::uint8_t> buffer(1000);
        while (std::size_t n = reader.read(buffer)) m.data.append(reinterpret_cast<char*>(buffer.data()), n);
        members.push_back(std::move(m));
    }
    return members;
}

std::vector<ReadMember> read_archive(const std::string& bytes) {
    // The source is built over the caller's string, which lives until the reading is done.
    MemorySource source(bytes);
    return read_archive(source);
}

std::string field(const std::string& block, std::size_t offset, std::size_t width) {
    return block.substr(offset, width);
}

std::string block_of(const tar::Header& header) {
    return std::string(reinterpret_cast<const char*>(header.bytes().data()), block_size);
}

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// Fills up to the next block boundary: 5 bytes gain 507 zeros, and a full block gains none.
std::string padded(std::string data) {
    data.append(padding(data.size()), '\0');
    return data;
}

// A raw header block of a regular file.
std::string member_block(std::string_view name, std::uint64_t size, char type = '\0') {
    tar::Header header = tar::Header::gnu(size, 0);
    header.set_name(name);
    header.set_type(type);
    // Comes last because the sum covers the name and the type set before it.
    header.set_checksum();
    return block_of(header);
}

// A long-name entry with arbitrary data and size field.
std::string long_name_entry(const std::string& data, std::uint64_t size_field) {
    tar::Header header = tar::Header::gnu_long_name(0);
    // The size is passed apart from the data so that tests can choose how much of it the entry
    // claims, for example a name without its closing NUL.
    header.set_size(size_field);
    return block_of(header) + padded(data);
}

std::string end_blocks() { return zeros(2 * block_size); }

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes. It is written as a closing quote, an
    // escaped quote and an opening quote, so it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

const std::string cyrillic = "files/Документы/отчёт за год.txt";

// A file "big" of 8 GiB of holes followed by a few bytes: one byte past the
// 11-digit octal range is enough to need base-256, and the bytes at the end
// show that nothing was lost on the way.
const std::string big_file_tail = "tail!";
// That is 2^33 + 5 = 8589934597 bytes, while 11 octal digits reach only 2^33 - 1.
const std::uint64_t big_file_size = (std::uint64_t{8} << 30) + 5;

fs::path sparse_big_file(const fs::path& folder) {
    fs::path path = folder / "big";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Writing at offset 2^33 stretches the empty file. Everything before the five bytes is a hole
    // that reads as zeros and takes no room on disks that support holes.
    ssize_t n = ::pwrite(fd, big_file_tail.data(), big_file_tail.size(),
                         static_cast<off_t>(big_file_size - big_file_tail.size()));
    EXPECT_EQ(n, static_cast<ssize_t>(big_file_tail.size()));
    ::close(fd);
    return path;
}

// Reads standard input to its end and prints the byte count and the last 16
// bytes in hexadecimal: "wc -c" that also looks at the end.
const std::string count_and_tail =
    "import sys\n"
    "n, tail = 0, b''\n"
    "while True:\n"
    "    block = sys.stdin.buffer.read(1 << 20)\n"
    "    if not block: break\n"
    "    n += len(block)\n"
    "    tail = (tail + block[-16:])[-16:]\n"
    "print(n, tail.hex())\n";

// Returns the text in place of the exception. "no error" matches none of the fragments searched
// for, so a call that wrongly succeeds shows up in the comparison.
std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.full();
    }
    return "no error";
}

std::string hex(const std::string& bytes) {
    std::string out;
    // Going through unsigned char keeps bytes from 0x80 up from being formatted as negative
    // numbers.
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// The names and sizes sit on both sides of the format's limits: data of 0, 512 and 513 bytes,
// names of 100 and 101 bytes, and Cyrillic names, whose length counts in bytes and not in letters.
// One time lies past the octal range.
std::vector<Member> sample_members() {
    std::string binary;
    // The i / 256 term shifts the pattern every 256 bytes. With i * 7 alone it would repeat, and a
    // block put in the wrong place could go unnoticed.
    for (int i = 0; i < 70'000; ++i) binary += static_cast<char>((i * 7 + i / 256) & 0xFF);
    return {
        {"files/empty", "", 0},
        {"files/one", "x", 1},
        {"files/block", std::string(512, 'b'), 2},
        {"files/block-and-one", std::string(513, 'c'), 3},
        {"files/" + std::string(94, 'n'), "exactly 100 bytes of name", 4},
        {"files/" + std::string(95, 'm'), "101 bytes of name", 5},
        {"files/" + std::string(200, 'd') + "/deep/" + std::string(250, 'e'), binary, 6},
        {cyrillic, "привет", 7},
        {"files/" + std::string(60, 'a') + "/" + "длинное имя файла на русском языке.txt", "long cyrillic", 8},
        // Far future time: past the 11-digit octal range, stored in base-256.
        {"files/future", "later", (std::uint64_t{1} << 33) + 5},
        {"manifest.json", "{\"format\":2}", 0},
    };
}

}  // namespace

TEST(TarWriter, HeaderBytesFollowTheOldGnuLayout) {
    std::string archive = write_archive({{"files/a.txt", "hello", 1'700'000'000}});
    // One header, one data block and two zero blocks at the end.
    ASSERT_EQ(archive.size(), 4 * block_size);
    std::string h = archive.substr(0, block_size);
    EXPECT_EQ(field(h, 0, 12), std::string("files/a.txt") + '\0');
    EXPECT_EQ(field(h, 100, 8), std::string("0000600") + '\0');
    EXPECT_EQ(field(h, 108, 16), zeros(16));  // owner and group
    EXPECT_EQ(field(h, 124, 12), std::string("00000000005") + '\0');
    // The time 1'700'000'000 written as 11 octal digits.
    EXPECT_EQ(field(h, 136, 12), std::string("14524770400") + '\0');
    // Regular files carry a NUL type flag, not the character '0'. The reader tests check that both
    // are accepted.
    EXPECT_EQ(h[156], '\0');
    EXPECT_EQ(field(h, 257, 8), std::string("ustar  ") + '\0');
    EXPECT_EQ(field(h, 265, 64), zeros(64));  // owner and group names
    // The sum takes the checksum field itself as eight spaces, since its value is not known while
    // adding. It is stored as six octal digits, a NUL and a space.
    unsigned sum = 0;
    for (std::size_t i = 0; i < block_size; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    char expected[9];
    std::snprintf(expected, sizeof expected, "%06o", sum);
    EXPECT_EQ(field(h, 148, 8), std::string(expected) + '\0' + ' ');
    EXPECT_EQ(archive.substr(block_size, 5), "hello");
    // 507 bytes of padding after the five data bytes, then the two end blocks.
    EXPECT_EQ(archive.substr(block_size + 5), zeros(block_size - 5 + 2 * block_size));
}

TEST(TarWriter, LongNamesUseGnuLongNameEntries) {
    // 100 bytes fit the header.
    std::string name100 = "files/" + std::string(94, 'x');
    std::string archive = write_archive({{name100, "", 0}});
    // A header and the two end blocks: an empty member has no data block, and the name needed no
    // extra entry.
    EXPECT_EQ(archive.size(), 3 * block_size);
    // The name fills the field completely, so no NUL follows it there.
    EXPECT_EQ(archive.substr(0, 100), name100);

    // 101 bytes: a long-name entry of size 102 comes first.
    std::string name101 = name100 + "y";
    archive = write_archive({{name101, "", 9}});
    // Long-name header, one block holding the name, the member's own header, and two end blocks.
    ASSERT_EQ(archive.size(), 5 * block_size);
    std::string l = archive.substr(0, block_size);
    EXPECT_EQ(field(l, 0, 14), std::string("././@LongLink") + '\0');
    EXPECT_EQ(field(l, 100, 8), std::string("0000644") + '\0');
    EXPECT_EQ(field(l, 108, 16), zeros(16));  // owner and group
    EXPECT_EQ(field(l, 257, 8), std::string("ustar  ") + '\0');
    EXPECT_EQ(field(l, 265, 512 - 265), zeros(512 - 265));
    // The size counts the closing NUL: 101 + 1 = 102, which is 146 in octal.
    EXPECT_EQ(field(l, 124, 12), std::string("00000000146") + '\0');  // 102
    EXPECT_EQ(field(l, 136, 12), std::string("00000000000") + '\0');
    EXPECT_EQ(l[156], 'L');
    EXPECT_EQ(archive.substr(block_size, 102), name101 + '\0');
    std::string h = archive.substr(2 * block_size, block_size);
    EXPECT_EQ(h.substr(0, 100), name100);
    EXPECT_EQ(h[156], '\0');

    // The header's copy is cut back to a character boundary: 99 ASCII bytes
    // and a two-byte letter leave 99 bytes.
    std::string cut = std::string(99, 'z') + "я";
    archive = write_archive({{cut, "", 0}});
    EXPECT_EQ(archive.substr(2 * block_size, 100), std::string(99, 'z') + zeros(1));

    auto members = read_archive(archive);
    ASSERT_EQ(members.size(), 1u);
    // The full name comes from the long-name entry, so the shortened copy in the header loses
    // nothing.
    EXPECT_EQ(members[0].entry.name, cut);
    EXPECT_TRUE(members[0].entry.long_name);
}

TEST(TarWriter, NumbersBeyondOctalUseBase256) {
    tar::Header header = tar::Header::gnu((std::uint64_t{8} << 30) + 1, std::uint64_t{1} << 40);
    std::string h = block_of(header);
    // 0x80 in the first byte marks the field as binary. The value stands big-endian at its end:
    // 2^33 + 1 is 02 00 00 00 01 in bytes 131 to 135.
    EXPECT_EQ(static_cast<unsigned char>(h[124]), 0x80u);
    EXPECT_EQ(field(h, 125, 6), zeros(6));
    // The length is given because the literal contains NUL bytes and would otherwise end at the
    // first one.
    EXPECT_EQ(field(h, 131, 5), std::string("\x02\x00\x00\x00\x01", 5));
    EXPECT_EQ(header.size(), (std::uint64_t{8} << 30) + 1);
    EXPECT_EQ(header.mtime(), std::uint64_t{1} << 40);
    EXPECT_TRUE(header.checksum_ok());
    // The largest octal size stays octal.
    EXPECT_EQ(field(block_of(tar::Header::gnu((std::uint64_t{8} << 30) - 1, 0)), 124, 12), std::string("77777777777") + '\0');
}

TEST(TarWriter, RefusesMisuse) {
    std::string out;
    StringSink sink(out);
    {
        Writer writer(sink);
        writer.begin("files/a", 3, 0);
        // None of the three announced bytes was written.
        EXPECT_THROW(writer.end(), Error);  // short
    }
    {
        Writer writer(sink);
        writer.begin("files/a", 3, 0);
        // One byte more than announced. Letting it through would shift every header after it.
        EXPECT_THROW(writer.write(as_bytes("four")), Error);
        EXPECT_THROW(writer.finish(), Error);  // unusable after the failure
    }
    {
        Writer writer(sink);
        // The limit matches the reader's: 65'535 bytes plus the closing NUL make an entry of
        // 65'536, the largest that is read back.
        EXPECT_THROW(writer.begin(std::string(65'536, 'a'), 0, 0), Error);
        EXPECT_THROW(writer.begin("", 0, 0), Error);
        // The explicit length keeps the inner NUL. A name holding one would be cut there when read
        // back.
        EXPECT_THROW(writer.begin(std::string("a\0b", 3), 0, 0), Error);
        // The three refused names leave the writer usable, in contrast to the failed write above,
        // because this begin on the same writer succeeds.
        writer.begin(std::string(65'535, 'a'), 0, 0);
        writer.end();
        writer.finish();
    }
    {
        // A source that ends early leaves the member short and open.
        std::string out2;
        StringSink sink2(out2);
        Writer writer(sink2);
        MemorySource source(std::string_view("abc"));
        // Ending early is not an exception here. The caller learns of it from the returned count,
        // 3 of 10, and the member stays open with 7 bytes missing.
        EXPECT_EQ(writer.append_from(tar::Header::gnu(10, 0), "files/short", source), 3u);
        EXPECT_EQ(writer.remaining(), 7u);
        EXPECT_THROW(writer.finish(), Error);
    }
    {
        // Data another writer put in place is passed over only by a sink
        // that can, and never beyond the member.
        Writer writer(sink);
        writer.begin("files/a", 3, 0);
        // One byte lies within the member, so the refusal comes from this sink, which cannot pass
        // over data.
        EXPECT_THROW(writer.pass(1), Error);
        EXPECT_THROW(writer.finish(), Error);  // unusable after the failure
    }
}

// A member whose data was partly written in place by someone else: the
// writer goes past it and the stream is whole.
TEST(TarWriter, PassesOverDataAlreadyInPlace) {
    // Answers pass with the letter P, so the places where data was skipped are visible in the
    // output.
    struct PlacedSink final : io::Sink {
        std::string out;
        void write(io::Bytes data) override { out.append(data.begin(), data.end()); }
        bool pass(std::uint64_t count) override {
            out.append(static_cast<std::size_t>(count), 'P');
            return true;
        }
    } sink;
    Writer writer(sink);
    writer.begin("files/a", 5, 0);
    writer.write(as_bytes("ab"));
    writer.pass(2);
    EXPECT_EQ(writer.remaining(), 1u);
    // Only one byte is left of the five. The failure spoils the writer, so even the single byte
    // that would have fitted is refused next.
    EXPECT_THROW(writer.pass(2), Error);
    EXPECT_THROW(writer.write(as_bytes("c")), Error) << "unusable after passing beyond the member";

    Writer whole(sink);
    // The failed writer left bytes behind. They are dropped because a new writer counts its
    // position from 0 and is compared with the size of the output.
    sink.out.clear();
    whole.begin("files/a", 5, 0);
    whole.write(as_bytes("ab"));
    whole.pass(2);
    whole.write(as_bytes("c"));
    whole.end();
    whole.finish();
    EXPECT_EQ(whole.position(), sink.out.size());
    ASSERT_EQ(sink.out.size(), 4 * block_size);
    EXPECT_EQ(sink.out.substr(block_size, 5), "abPPc");
}

TEST(TarPeers, GnuTarBsdtarAndPythonReadWhatTheWriterWrites) {
    TempDir dir;
    auto members = sample_members();
    std::string archive = write_archive(members);
    fs::path path = dir.path() / "a.tar";
    write_file(path, archive);

    // Our own reader gives everything back.
    auto back = read_archive(archive);
    ASSERT_EQ(back.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(back[i].entry.name, members[i].name);
        EXPECT_EQ(back[i].data, members[i].data);
        EXPECT_EQ(back[i].entry.mtime, members[i].mtime);
        EXPECT_EQ(back[i].entry.mode, 0600u);
        // 100 bytes still fit the header, so the flag is expected from 101 bytes on.
        EXPECT_EQ(back[i].entry.long_name, members[i].name.size() > 100);
    }

    // The extract command ends just where the target folder belongs, so the quoted folder is
    // simply appended.
    struct Tool {
        std::string name;
        std::string list;
        std::string extract;
    };
    std::string p = shell_quote(path.string());
    // Prints the fields of each member with a bar between them. isreg() shows whether the NUL type
    // flag is understood as a regular file.
    std::string py_list =
        "python3 -c \"import tarfile,sys\nfor m in tarfile.open(sys.argv[1]): "
        "print(m.name, m.size, m.mtime, oct(m.mode), m.isreg(), sep='|')\" ";
    std::vector<Tool> tools = {
        {"gnu tar", "tar -tf " + p, "tar -xf " + p + " -C "},
        {"bsdtar", "bsdtar -tf " + p, "bsdtar -xf " + p + " -C "},
        {"python", "python3 -c \"import tarfile,sys\nfor n in tarfile.open(sys.argv[1]).getnames(): print(n)\" " + p,
         "python3 -c \"import tarfile,sys\ntarfile.open(sys.argv[1]).extractall(sys.argv[2])\" " + p + " "},
    };
    std::string expected_list;
    for (const auto& m : members) expected_list += m.name + "\n";
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.name);
        std::string output;
        ASSERT_EQ(run(tool.list, &output), 0) << output;
        EXPECT_EQ(output, expected_list);
        // Each tool gets its own folder, so files left by one tool cannot satisfy the check of the
        // next.
        fs::path out = dir.path() / ("out-" + tool.name);
        fs::create_directories(out);
        ASSERT_EQ(run(tool.extract + shell_quote(out.string()), &output), 0) << output;
        for (const auto& m : members) {
            // The archive holds names as UTF-8 bytes, and u8path states that encoding explicitly.
            fs::path file = out / fs::u8path(m.name);
            ASSERT_TRUE(fs::is_regular_file(file)) << m.name;
            EXPECT_EQ(read_file(file), m.data) << m.name;
        }
    }

    // Python sees sizes, times and modes as written.
    std::string output;
    // Besides plain values this covers the time 2^33 + 5, which Python has to decode from
    // base-256.
    ASSERT_EQ(run(py_list + p, &output), 0) << output;
    std::string expected;
    for (const auto& m : members)
        expected += m.name + "|" + std::to_string(m.data.size()) + "|" + std::to_string(m.mtime) + "|0o600|True\n";
    EXPECT_EQ(output, expected);
}

TEST(TarPeers, EightGibibyteSparseFileStreamsIntoGnuTar) {
    // 8 GiB of holes and five bytes: the size needs base-256. The archive
    // only ever exists in the pipe.
    platform::ignore_sigpipe();
    TempDir dir;
    const std::uint64_t size = big_file_size;
    fs::path big = sparse_big_file(dir.path());
    std::string list = (dir.path() / "list").string(), out = (dir.path() / "out").string();
    // With -O the data goes to standard output and tar's listing to standard error, so the two can
    // be captured apart. TZ=UTC makes the time in the listing the same on each machine. Python
    // counts the bytes and keeps the last 16, so nothing large touches the disk.
    std::string command = "TZ=UTC tar -xvvOf - 2>" + shell_quote(list) + " | python3 -c " +
                          shell_quote(count_and_tail) + " >" + shell_quote(out);
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    {
        int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FdSource file(fd);
        // Writes straight to the descriptor. Nothing passes through the buffer of the FILE object,
        // so no bytes can get out of order.
        FdSink sink(fileno(pipe));
        Writer writer(sink);
        EXPECT_EQ(writer.append_from(tar::Header::gnu(size, 1'700'000'000), "files/huge.bin", file), size);
        ::close(fd);
        writer.append("manifest.json", as_bytes("{}"), 0);
        writer.finish();
        // Header, data and 507 bytes of padding for the large member, then a header and one data
        // block for the manifest, then the two end blocks.
        EXPECT_EQ(writer.position(), 512 + size + padding(size) + 1024 + 1024);
    }
    // Ends tar's input and waits for the shell before the two result files are read. The last 16
    // bytes must then be nine zeros from the hole, the five of the tail and the two of the
    // manifest.
    ASSERT_EQ(pclose(pipe), 0) << read_file(list);
    // Every byte came out, the last ones where they belong.
    EXPECT_EQ(read_file(out), std::to_string(size + 2) + " " + hex(std::string(9, '\0') + big_file_tail + "{}") + "\n");
    std::string listing = read_file(list);
    // The size in decimal shows that GNU tar decoded the base-256 field, and the time is
    // 1'700'000'000 in UTC.
    EXPECT_NE(listing.find(std::to_string(size) + " 2023-11-14 22:13 files/huge.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("manifest.json"), std::string::npos) << listing;
}

TEST(TarPeers, ReadsArchivesMadeByGnuTar) {
    TempDir dir;
    fs::path root = dir.path() / "root";
    // The path files/, 120 letters and /inner.bin come to 136 bytes, enough to make GNU tar write
    // a long-name entry.
    std::string long_dir = std::string(120, 'q');
    fs::create_directories(root / "files" / long_dir);
    fs::create_directories(root / "files" / "Документы");
    std::vector<std::pair<std::string, std::string>> files = {
        {"files/short.txt", "short"},
        {"files/" + long_dir + "/inner.bin", std::string(100'000, 'z')},
        {cyrillic, "данные"},
        {"files/empty", ""},
    };
    // Files are named one by one. Given a folder, tar would add an entry for the folder itself,
    // which the reader refuses.
    std::string names;
    for (const auto& [name, data] : files) {
        write_file(root / fs::u8path(name), data);
        names += " " + shell_quote(name);
    }
    std::string tar_path = (dir.path() / "gnu.tar").string();
    std::string output;
    // The gnu format stores long names in entries of type L. The pax format would use extended
    // headers, and the reader does not accept those.
    ASSERT_EQ(run("tar --format=gnu -cf " + shell_quote(tar_path) + " -C " + shell_quote(root.string()) + names, &output),
              0)
        << output;
    auto back = read_archive(read_file(tar_path));
    ASSERT_EQ(back.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(back[i].entry.name, files[i].first);
        EXPECT_EQ(back[i].data, files[i].second);
    }
    EXPECT_TRUE(back[1].entry.long_name);
}

TEST(TarPeers, ReadsGnuTarsBase256SizeFromAPipe) {
    // GNU tar stores the sparse file's size in base-256; our reader takes the
    // stream from the pipe and finds the five bytes at the very end.
    TempDir dir;
    const std::uint64_t size = big_file_size;
    sparse_big_file(dir.path());
    // No sparse option is given, so tar writes the holes as ordinary zeros and the member has its
    // full size in the stream.
    std::string command = "tar --format=gnu -cf - -C " + shell_quote(dir.path().string()) + " big";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    FdSource source(fileno(pipe));
    Reader reader(source);
    auto entry = reader.next();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "big");
    EXPECT_EQ(entry->size, size);
    EXPECT_EQ(static_cast<unsigned char>(entry->header.bytes()[124]), 0x80u);
    std::vector<std::uint8_t> buffer(1 << 20), zero(1 << 20, 0);
    std::uint64_t total = 0;
    std::string tail;
    bool zeros_before_tail = true;
    while (std::size_t n = reader.read(buffer)) {
        // Splits each read at the end of the hole, offset 2^33. A read of 105 bytes that starts
        // 100 before it gives a body of 100 and leaves 5 for the tail. Once total is past that
        // offset, max makes the difference 0 where a plain subtraction would wrap around.
        std::size_t body = static_cast<std::size_t>(
            std::min<std::uint64_t>(n, std::max<std::uint64_t>(total, size - big_file_tail.size()) - total));
        zeros_before_tail = zeros_before_tail && std::memcmp(buffer.data(), zero.data(), body) == 0;
        tail.append(reinterpret_cast<const char*>(buffer.data()) + body, n - body);
        total += n;
    }
    EXPECT_EQ(total, size);
    EXPECT_TRUE(zeros_before_tail);
    EXPECT_EQ(tail, big_file_tail);
    EXPECT_FALSE(reader.next());  // GNU tar pads to its record size with zeros
    // A status of 0 also shows that tar could deliver its whole output: the reader took the
    // trailing zeros too and did not leave the pipe early.
    EXPECT_EQ(pclose(pipe), 0);
}

TEST(TarReader, RawHeadersShowLongNameEntriesAndOffsets) {
    std::string long_name = "files/" + std::string(150, 'w');
    std::string archive = write_archive({{"files/a", "abc", 1}, {long_name, "data", 2}});
    MemorySource source(archive);
    Reader reader(source);
    // next_header reports each header as it stands in the stream, long-name entries included,
    // where next joins such an entry with the member that follows.
    auto first = reader.next_header();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Kind::regular);
    EXPECT_EQ(first->data_offset, 512u);
    auto second = reader.next_header();  // data of the first one skipped
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, Kind::long_name);
    EXPECT_EQ(second->header_name, "././@LongLink");
    EXPECT_EQ(second->size, long_name.size() + 1);
    // The first member takes a header block and one data block, so the next header starts at 2 ×
    // 512.
    EXPECT_EQ(second->header_offset, 1024u);
    // Must be read while its entry is the current one. The closing NUL counted in the size is not
    // part of the result.
    EXPECT_EQ(reader.read_long_name(), long_name);
    auto third = reader.next_header();
    ASSERT_TRUE(third);
    // The raw header holds only the first 100 of the 156 bytes.
    EXPECT_EQ(third->header_name, long_name.substr(0, 100));
    // From 1024: the long-name header, its one block of data and this member's own header, which
    // gives 2560.
    EXPECT_EQ(third->data_offset, 1024u + 512 + 512 + 512);
    EXPECT_FALSE(reader.next_header());
    // Asking again after the end gives the same answer and does not read on.
    EXPECT_FALSE(reader.next_header());
    EXPECT_EQ(reader.position(), archive.size());
}

TEST(TarReader, RefusesHostileStreams) {
    const std::string good = write_archive({{"files/a", "abc", 1}});
    const std::string body = good.substr(0, 2 * block_size);  // header and data of one member
    // The checksum is left as it was, so the changed byte must be caught by it.
    auto with_header_byte = [&](std::size_t offset, char value) {
        std::string s = good;
        s[offset] = value;
        return s;
    };
    auto retyped = [&](char type) { return member_block("files/x", 0, type) + end_blocks(); };
    std::string long_ok = "files/" + std::string(120, 'l');
    std::string pax = member_block("PaxHeaders/x", 12, 'x') + padded("12 path=ab\n") + body + end_blocks();
    // Patches the first header and computes its checksum anew. Without that each patched stream
    // would be refused for its checksum, and the field under test would not be reached.
    auto rechecked = [](std::string bytes, std::size_t offset, std::string_view patch) {
        std::memcpy(bytes.data() + offset, patch.data(), patch.size());
        tar::Header::Block block;
        std::memcpy(block.data(), bytes.data(), block_size);
        tar::Header header(block);
        header.set_checksum();
        return block_of(header) + bytes.substr(block_size);
    };
    std::string bad_size = rechecked(good, 124, "\xff");  // negative base-256
    std::string foreign_magic = rechecked(good, 257, "xxxxxxxx");

    struct Case {
        std::string label;
        std::string bytes;
        std::string error;
    };
    // Some sizes are exact. The name of 9 bytes is six of files/, two invalid ones and a NUL, so
    // the error points at byte 6. The 1'049'088 zeros after the first zero block are 1 MiB plus
    // one block, just over what is accepted. The zeros around the stray byte, 512 + 7 and 504,
    // place it inside the second end block.
    std::vector<Case> cases = {
        {"bad checksum", with_header_byte(3, 'X'), "Invalid TAR header checksum"},
        {"directory", retyped('5'), "Only regular files are accepted"},
        {"symbolic link", retyped('2'), "Only regular files are accepted"},
        {"hard link", retyped('1'), "Only regular files are accepted"},
        {"pax header", pax, "Only regular files are accepted"},
        {"global pax header", retyped('g'), "Only regular files are accepted"},
        {"gnu long link", retyped('K'), "Only regular files are accepted"},
        {"two long names in a row",
         long_name_entry(long_ok + '\0', long_ok.size() + 1) + long_name_entry(long_ok + '\0', long_ok.size() + 1) +
             body + end_blocks(),
         "Invalid long archive filename"},
        {"long name of size 1", long_name_entry(std::string(1, '\0'), 1) + body + end_blocks(),
         "Invalid long archive filename"},
        {"long name over 65,536 bytes", long_name_entry(std::string(65'537, 'a'), 65'537) + body + end_blocks(),
         "Invalid long archive filename"},
        {"long name without NUL", long_name_entry(long_ok, long_ok.size()) + body + end_blocks(),
         "Missing archive filename terminator"},
        {"long name not UTF-8", long_name_entry("files/\xff\xfe" + std::string(1, '\0'), 9) + body + end_blocks(),
         "invalid UTF-8 at byte 6"},
        {"long name before the end", body + long_name_entry(long_ok + '\0', long_ok.size() + 1) + end_blocks(),
         "Missing file after long archive filename"},
        // A long name left pending is named before the end is judged.
        {"long name before a single zero block",
         body + long_name_entry(long_ok + '\0', long_ok.size() + 1) + zeros(block_size),
         "Missing file after long archive filename"},
        {"long name before data after the end",
         body + long_name_entry(long_ok + '\0', long_ok.size() + 1) + end_blocks() + "x",
         "Missing file after long archive filename"},
        {"header name not UTF-8", member_block("files/\xc3(", 0) + end_blocks(), "Invalid filename"},
        {"no end blocks", body, "Missing TAR end marker"},
        {"single closing zero block", body + zeros(block_size), "Missing TAR end marker"},
        {"end cut inside the first zero block", body + zeros(100), "Missing TAR end marker"},
        {"end cut inside the second block", body + zeros(block_size + 100), "Missing TAR end marker"},
        {"garbage after the end", good + "x", "Invalid data after TAR end marker"},
        {"non-zero byte in the second end block", body + zeros(block_size + 7) + "\x01" + zeros(504),
         "Invalid data after TAR end marker"},
        {"member after the end", good + member_block("files/b", 0), "Invalid data after TAR end marker"},
        {"too many trailing zeros", body + zeros(block_size + 1'049'088), "Invalid data after TAR end marker"},
        {"truncated data", good.substr(0, block_size + 2), "Truncated archive member: files/a (2 of 3 bytes)"},
        {"truncated padding", good.substr(0, block_size + 100), "Truncated archive member: files/a"},
        {"truncated data of a name with a line break", member_block("files/a\nb", 3) + "ab",
         "Truncated archive member: files/a\\nb (2 of 3 bytes)"},
        {"truncated header", good.substr(0, 300), "Truncated TAR header"},
        {"negative size", bad_size, "Invalid TAR header: malformed size field"},
        {"unknown magic", foreign_magic, "Unsupported TAR header format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            read_archive(c.bytes);
            // Does not leave the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_NE(error.full().find(c.error), std::string::npos) << error.full();
        }
    }
    // The truncation is a typed cause the archive code can name itself.
    try {
        read_archive(good.substr(0, block_size + 2));
    } catch (const Error& error) {
        ASSERT_TRUE(error.has<TruncatedMember>());
        // The stream has the header and two of the three data bytes.
        EXPECT_EQ(error.find<TruncatedMember>()->got(), 2u);
    }

    // Up to 1 MiB of zeros after the first zero block is a proper end; type
    // flag '0' is a regular file as well.
    EXPECT_EQ(read_archive(body + zeros(block_size + 1'048'576)).size(), 1u);
    EXPECT_EQ(read_archive(member_block("files/z", 0, '0') + end_blocks()).size(), 1u);
}

TEST(TarReader, CanStopAtTheFirstZeroBlock) {
    // A reader that stops early on purpose takes the first zero block, or the
    // source ending at a header boundary, as the end and reads no further.
    const std::string body = write_archive({{"files/a", "abc", 1}}).substr(0, 2 * block_size);
    // In turn: the source ends at a header boundary, one zero block, garbage after that block, and
    // a first zero block cut at 100 bytes. A reader with the default end refuses all four.
    for (const std::string& bytes : {body, body + zeros(block_size), body + zeros(block_size) + "garbage",
                                     body + zeros(100)}) {
        MemorySource source(bytes);
        Reader reader(source, Reader::End::first_zero_block);
        ASSERT_TRUE(reader.next());
        EXPECT_FALSE(reader.next());
        // The end is remembered: a second call does not go on into the garbage.
        EXPECT_FALSE(reader.next());
    }
    // A header cut short is still an error.
    const std::string cut = body + body.substr(0, 300);
    // Here the 300 bytes are the start of a real header, not zeros, so they cannot count as the
    // end.
    MemorySource source(cut);
    Reader reader(source, Reader::End::first_zero_block);
    ASSERT_TRUE(reader.next());
    EXPECT_NE(error_text([&] { reader.next(); }).find("Truncated TAR header"), std::string::npos);
}
