// libFuzzer target for the S3 object index check of an archive: the input is
// the text of "s3-index.jsonl", checked against the records of the index
// itself (its size and digest taken from the input, as a verified archive
// would give them) and of the one object that make_seeds writes. Through the
// archive verifier a mutated index fails its digest first; this target
// reaches the line reader and the record rules behind it. Any input must
// pass or fail with an Error, never crash, hang or allocate without bound.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "wick_core/io.hpp"
#include "wick_core/s3/index.hpp"
#include "wick_core/sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace index = wick_core::s3::index;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const std::string object(wick_core::fuzz::s3_object);
    std::vector<wick_core::snapshot::FileRecord> files = {
        {std::string(index::INDEX_FILE), size, wick_core::sha256_hex(input), 0},
        {index::file_name(wick_core::fuzz::s3_key, std::nullopt), object.size(), wick_core::sha256_hex(object), 0}};
    try {
        wick_core::io::MemorySource source(input);
        index::verify_index(source, files);
    } catch (const wick_core::Error&) {
    }
    return 0;
}
