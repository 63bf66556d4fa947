// libFuzzer target for the age reader: the header (version line, stanzas,
// base64 bodies, the MAC line), the passphrase stanza with its work factor
// and the payload chunks. scrypt runs only up to a tiny work factor, so the
// seeds (make_seeds) use one the target accepts and a file sealed with the
// target's passphrase reaches the payload. Any input must decrypt or fail
// with an Error, never crash, hang or allocate without bound; base64 that
// decodes must encode back to the same text.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "wick_core/age.hpp"
#include "wick_core/io.hpp"

namespace {

namespace age = wick_core::age;

void check_base64(std::string_view text) {
    std::vector<std::uint8_t> decoded;
    try {
        decoded = age::base64_decode(text);
    } catch (const wick_core::Error&) {
        return;
    }
    if (age::base64_encode(decoded) != text) {
        std::fprintf(stderr, "base64 decodes but does not encode back\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const age::ScryptIdentity identity(wick_core::fuzz::age_passphrase, wick_core::fuzz::age_work_factor);
    try {
        wick_core::io::MemorySource source(input);
        age::Decryptor decryptor(source, identity);
        std::vector<std::uint8_t> plain(8192);
        while (decryptor.read(plain) > 0) {
        }
    } catch (const wick_core::Error&) {
    }
    // The stanza bodies and the MAC are base64; the first line stands in for one.
    check_base64(input.substr(0, std::min(input.find('\n'), std::size_t{256})));
    return 0;
}
