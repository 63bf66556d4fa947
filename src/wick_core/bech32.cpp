/*
 * Turns bytes into checksummed base-32 text and back. Both directions build the same 5-bit
 * sequence, the expanded prefix followed by the data symbols, and run it through one checksum
 * routine: encoding appends six symbols that bring the result to 1, and decoding accepts a text
 * only when the result is 1. Regrouping between 8-bit and 5-bit units is the first step of
 * encoding and the last of decoding.
 */
#include "wick_core/bech32.hpp"

#include <array>

namespace wick_core::bech32 {

namespace {

constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    constexpr std::array<std::uint32_t, 5> generator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t check = 1;
    for (std::uint8_t value : values) {
        std::uint32_t top = check >> 25;
        // Masking to 25 bits before the shift keeps the remainder within 30 bits; the five bits
        // pushed out pick the generators to mix in.
        check = ((check & 0x1ffffff) << 5) ^ value;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) check ^= generator[static_cast<std::size_t>(i)];
    }
    return check;
}

// High bits, a zero, then low bits: "a" (97) becomes 3, 0, 1.
std::vector<std::uint8_t> expand(std::string_view hrp) {
    std::vector<std::uint8_t> out;
    out.reserve(hrp.size() * 2 + 1);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
    return out;
}

// Regroups bits; `pad` adds a last partial group, otherwise leftover bits
// must be fewer than `from` and all zero.
std::optional<std::vector<std::uint8_t>> regroup(std::span<const std::uint8_t> in, int from, int to, bool pad) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    const std::uint32_t mask = (1u << to) - 1;
    for (std::uint8_t value : in) {
        if ((value >> from) != 0) return std::nullopt;
        // Old bits may run off the top, since only the lowest `bits` are still read.
        acc = (acc << from) | value;
        bits += from;
        while (bits >= to) {
            bits -= to;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & mask));
        }
    }
    if (pad) {
        // A lone byte 255 gives 31, then its last three bits shifted left by two: 28.
        if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & mask));
    } else if (bits >= from || ((acc << (to - bits)) & mask) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::string encode(std::string_view hrp, std::span<const std::uint8_t> data) {
    // Cannot be empty: a byte has no bits above the eighth, and padding accepts leftovers.
    std::vector<std::uint8_t> values = *regroup(data, 8, 5, true);
    std::vector<std::uint8_t> check = expand(hrp);
    check.insert(check.end(), values.begin(), values.end());
    // Six zeros hold the checksum's place while it is computed.
    check.insert(check.end(), 6, 0);
    const std::uint32_t mod = polymod(check) ^ 1;
    for (int i = 0; i < 6; ++i) values.push_back(static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31));
    std::string out(hrp);
    out += '1';
    for (std::uint8_t value : values) out += CHARSET[value];
    return out;
}

std::optional<Decoded> decode(std::string_view text) {
    bool lower = false, upper = false;
    for (char c : text) {
        if (c < 33 || c > 126) return std::nullopt;
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
    }
    if (lower && upper) return std::nullopt;
    // The last '1' separates, because the prefix may contain '1' but CHARSET does not.
    const std::size_t separator = text.rfind('1');
    // Demands six symbols after the separator, so removing the checksum below cannot underflow.
    if (separator == std::string_view::npos || separator == 0 || separator + 7 > text.size()) return std::nullopt;
    Decoded decoded;
    for (char c : text.substr(0, separator)) decoded.hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    std::vector<std::uint8_t> values;
    for (char c : text.substr(separator + 1)) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        const std::size_t at = CHARSET.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        values.push_back(static_cast<std::uint8_t>(at));
    }
    std::vector<std::uint8_t> check = expand(decoded.hrp);
    check.insert(check.end(), values.begin(), values.end());
    if (polymod(check) != 1) return std::nullopt;
    values.resize(values.size() - 6);
    auto data = regroup(values, 5, 8, false);
    if (!data) return std::nullopt;
    decoded.data = std::move(*data);
    return decoded;
}

}  // namespace wick_core::bech32
