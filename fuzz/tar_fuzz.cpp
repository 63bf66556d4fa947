// libFuzzer target for the strict streaming TAR reader: headers, checksums,
// octal and base-256 numbers, GNU long names and the end marker. Any input
// (and the same with its header checksums set right) must read or fail with an Error, never crash, hang or allocate without
// bound; a number the reader parses must write back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "wick_core/tar.hpp"

namespace {

namespace tar = wick_core::tar;

// Every member with its data, as the archive reader takes them.
void read_members(std::string_view input, tar::Reader::End end) {
    tar::MemorySource source(input);
    tar::Reader reader(source, end);
    std::vector<std::uint8_t> chunk(4096);
    try {
        while (auto entry = reader.next()) {
            std::uint64_t got = 0;
            while (std::size_t n = reader.read(chunk)) got += n;
            if (got != entry->size) {
                std::fprintf(stderr, "member read %llu of %llu bytes without an error\n",
                             static_cast<unsigned long long>(got), static_cast<unsigned long long>(entry->size));
                std::abort();
            }
        }
    } catch (const wick_core::Error&) {
    }
}

// Raw headers, long names read where they stand, other data skipped.
void read_headers(std::string_view input) {
    tar::MemorySource source(input);
    tar::Reader reader(source, tar::Reader::End::first_zero_block);
    try {
        while (auto raw = reader.next_header()) {
            if (raw->kind == tar::Kind::long_name) reader.read_long_name();
        }
    } catch (const wick_core::Error&) {
    }
}

// A parsed size, time or mode written into a fresh header reads back equal.
void round_trip(const tar::Header& header) {
    try {
        std::uint64_t size = header.size(), mtime = header.mtime();
        std::uint32_t mode = header.mode();
        tar::Header copy = tar::Header::gnu(size, mtime, mode);
        if (copy.size() != size || copy.mtime() != mtime || copy.mode() != mode || !copy.checksum_ok()) {
            std::fprintf(stderr, "header numbers do not write back\n");
            std::abort();
        }
    } catch (const wick_core::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    read_members(input, tar::Reader::End::verified);
    read_headers(input);
    // Again with the checksums set right: the fields behind them.
    const std::string fixed = wick_core::fuzz::with_checksums(input);
    read_members(fixed, tar::Reader::End::verified);
    read_members(fixed, tar::Reader::End::first_zero_block);
    read_headers(fixed);
    if (size >= tar::block_size) {
        tar::Header::Block block;
        std::memcpy(block.data(), data, tar::block_size);
        round_trip(tar::Header(block));
    }
    return 0;
}
