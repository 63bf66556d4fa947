/*
 * Makes random UUIDs from libsodium's generator and checks the spelling of existing ones; the two
 * functions share no state.
 */
#include "wick_core/uuid.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "wick_core/error.hpp"
#include "wick_core/sha256.hpp"

namespace wick_core::uuid {

std::string new_v4() {
    if (sodium_init() < 0) throw Error("The random number generator is not available");
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // The high half of byte 6 becomes version 4 (0xA7 turns into 0x47), and the top two bits of
    // byte 8 become the variant 10 (0xFF turns into 0xBF).
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// The version and variant digits are not looked at, so UUIDs of other versions pass too.
bool is_canonical(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace wick_core::uuid
