// Where one file's data lies inside an archive, and a reader of exactly that
// data. Below the reader that finds the locations, the restore that copies
// from them and the Kubernetes export that reads restored members, so that
// none of these reaches up into the verifier for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "wick_core/io.hpp"
#include "wick_core/snapshot/manifest.hpp"

namespace wick_core::snapshot {

// A reader of exactly one file's data inside an archive file it owns.
class FileReader final : public io::Source {
public:
    FileReader(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}
    ~FileReader() override;
    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&&) = delete;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Reads on from the current position; 0 once `size` bytes were given or
    // the file ends early.
    std::size_t read(std::span<std::uint8_t> buffer) override;
    std::uint64_t left() const { return left_; }

private:
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t left_ = 0;
};

// Where one file's data lies.
struct Location {
    std::string sha256;  // computed while reading, lower-case hexadecimal
    // The archive file that holds the data, shared by all Locations of it.
    std::shared_ptr<const std::filesystem::path> archive;
    std::uint64_t offset = 0;  // position of the data in that file
    std::uint64_t size = 0;

    // The archive file opened anew, positioned at the data, limited to its size.
    FileReader open() const;
    // Whether the record has this size and this digest (as text).
    bool matches(const FileRecord& record) const { return record.size == size && record.sha256 == sha256; }
};

}  // namespace wick_core::snapshot
