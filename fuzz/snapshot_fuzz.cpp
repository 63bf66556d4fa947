// libFuzzer target for the snapshot reader and verifier over archive files
// in a temporary folder: TAR members, long names, the manifest, incremental
// references and the S3 and Kubernetes content rules. An input is one to
// four archives joined by the separator of fuzz_common.hpp; the first is
// verified, the others are the bases its manifest may name. Any input must
// verify or fail with an Error, never crash, hang or allocate without bound.
// The header checksums of each archive are set right first (fuzz_common.hpp),
// so that mutated fields get past the TAR layer. A legacy encrypted archive is opened without a password (the age target
// covers the decryption).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "wick_core/error.hpp"
#include "wick_core/snapshot/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace snapshot = wick_core::snapshot;
    static wick_core::fuzz::ArchiveFolder folder;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string archives;
    for (std::size_t start = 0;;) {
        std::size_t cut = input.find(wick_core::fuzz::separator, start);
        archives += wick_core::fuzz::with_checksums(input.substr(start, cut - start));
        if (cut == std::string_view::npos) break;
        archives += wick_core::fuzz::separator;
        start = cut + wick_core::fuzz::separator.size();
    }
    const auto path = folder.write(archives);
    try {
        snapshot::requires_password(path);
    } catch (const wick_core::Error&) {
    }
    try {
        snapshot::Layer layer =
            snapshot::inspect_layer(path, std::nullopt, std::nullopt, "", 0, wick_core::fuzz::member_checks());
        // What verified can be opened where it lies.
        for (const auto& [name, location] : layer.entries) location.open();
    } catch (const wick_core::Error&) {
    }
    return 0;
}
