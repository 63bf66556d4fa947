// What the archive and age fuzz targets share with their seed generator.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/kubernetes/export.hpp"
#include "wick_core/s3/index.hpp"
#include "wick_core/snapshot/member_check.hpp"
#include "wick_core/tar.hpp"

namespace wick_core::fuzz {

// The member checks of the S3 and Kubernetes archives, as the desktop services
// pass them to the reader, so that the snapshot inputs reach those checks too.
inline std::span<const snapshot::MemberCheck> member_checks() {
    static const std::vector<snapshot::MemberCheck> checks{s3::index::member_check(), kubernetes::member_check()};
    return checks;
}

// Identifiers of the archives of one snapshot input: the first names the
// archive under test, the others the bases a manifest may refer to.
inline const std::array<std::string, 4> archive_ids = {
    "0b8e6c1a-3f2d-4e5b-9a7c-1d2e3f4a5b60", "1c9f7d2b-4a3e-4f6c-8b8d-2e3f4a5b6c71",
    "2daf8e3c-5b4f-4a7d-9c9e-3f4a5b6c7d82", "3eb09f4d-6c5a-4b8e-8dae-4a5b6c7d8e93"};

// Between the archives of one snapshot input.
inline constexpr std::string_view separator = "\n==TARNWICK-FUZZ-NEXT-ARCHIVE==\n";

// The age target opens files with this passphrase, and runs scrypt only up
// to this work factor (larger ones are refused before any work).
inline constexpr std::string_view age_passphrase = "fuzzing passphrase";
inline constexpr int age_work_factor = 4;

// `input` with the checksum of every header it walks to set right, so that
// mutated header fields reach the code behind the checksum check. The walk
// follows the sizes and stops at a zero block or a size it cannot use.
inline std::string with_checksums(std::string_view input) {
    std::string out(input);
    std::size_t at = 0;
    while (at + tar::block_size <= out.size()) {
        tar::Header::Block block;
        std::copy_n(out.data() + at, tar::block_size, reinterpret_cast<char*>(block.data()));
        tar::Header header(block);
        if (header.is_zero()) break;
        header.set_checksum();
        std::copy_n(reinterpret_cast<const char*>(header.bytes().data()), tar::block_size, out.data() + at);
        std::uint64_t size = 0;
        try {
            size = header.size();
        } catch (const Error&) {
            break;
        }
        if (size > out.size()) break;
        at += tar::block_size + static_cast<std::size_t>(size + tar::padding(size));
    }
    return out;
}

// The one object of the S3 seeds: its key and its body.
inline constexpr std::string_view s3_key = "docs/a.txt";
inline constexpr std::string_view s3_object = "object body";

// A private temporary archive folder, removed with its content at the end.
class ArchiveFolder {
public:
    ArchiveFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~ArchiveFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ArchiveFolder(const ArchiveFolder&) = delete;
    ArchiveFolder& operator=(const ArchiveFolder&) = delete;

    // Splits `input` at the separators into the archives "<id>.tar" (at most
    // one per identifier, the rest joined into the last), removes those of an
    // earlier input, and returns the first archive's path.
    std::filesystem::path write(std::string_view input) {
        for (const auto& id : archive_ids) std::filesystem::remove(path_ / (id + ".tar"));
        for (std::size_t i = 0; i < archive_ids.size(); ++i) {
            std::size_t cut = i + 1 < archive_ids.size() ? input.find(separator) : std::string_view::npos;
            std::ofstream(path_ / (archive_ids[i] + ".tar"), std::ios::binary)
                << input.substr(0, cut);
            if (cut == std::string_view::npos) break;
            input.remove_prefix(cut + separator.size());
        }
        return path_ / (archive_ids[0] + ".tar");
    }

private:
    std::filesystem::path path_;
};

}  // namespace wick_core::fuzz
