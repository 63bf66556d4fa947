// Bech32 texts (BIP 173 checksum, without its 90-character length limit), the
// encoding age uses for its X25519 recipients and identities.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wick_core::bech32 {

struct Decoded {
    std::string hrp;                // lower case
    std::vector<std::uint8_t> data;  // the 8-bit payload
};

// The lower-case text of `data` under the human-readable part `hrp` (which
// must be printable ASCII without upper-case letters).
std::string encode(std::string_view hrp, std::span<const std::uint8_t> data);

// Reads a text written wholly in lower or wholly in upper case; none when the
// text is mixed-case, malformed, has a wrong checksum or padding bits that
// are not zero.
std::optional<Decoded> decode(std::string_view text);

}  // namespace wick_core::bech32
