/*
 * Checks, trims and repairs text in memory, with two decoders behind it. The hand-written
 * next_code_point stops at the first fault and carries the validity checks. The ICU-based
 * code_point_at also steps over ill-formed parts, so the white-space and repair functions can walk
 * on through damaged input. No state is kept between calls, and trimming returns a view into the
 * caller's bytes.
 */
#include "wick_core/text.hpp"

#include <cstdint>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace wick_core::text {

long next_code_point(std::string_view text, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    long value;
    long minimum;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - i < length) return -1;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return -1;
        value = (value << 6) | (next & 0x3F);
    }
    // E0 80 80 has the right shape but gives 0, below the three-byte minimum 0x800, so it is
    // refused as overlong. The offset moves only after this last check.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    i += length;
    return value;
}

std::size_t invalid_utf8_at(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();)
        if (next_code_point(text, i) < 0) return i;
    return std::string_view::npos;
}

bool is_utf8(std::string_view text) noexcept { return invalid_utf8_at(text) == std::string_view::npos; }

namespace {

// Decodes the sequence at `at` (which must be below `text.size()`), setting
// `next` to the offset after it, ill-formed or not: the code point, or a
// negative value for an ill-formed part.
UChar32 code_point_at(std::string_view text, std::size_t at, std::size_t& next) noexcept {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    auto offset = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    next = static_cast<std::size_t>(offset);
    return c;
}

bool white_space_at(std::string_view text, std::size_t at, std::size_t& next) noexcept {
    const UChar32 c = code_point_at(text, at, next);
    return c >= 0 && u_isUWhiteSpace(c);
}

// The length of `text` without trailing white space.
std::size_t trimmed_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        // Goes back over at most three continuation bytes to where the last character may start.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t next = 0;
        // The decoded character must end exactly at the end of the text. For a space followed by a
        // stray 0x80 the step back lands on the space, whose end is one byte short, so trimming
        // stops.
        if (!white_space_at(text, start, next) || next != end) break;
        end = start;
    }
    return end;
}

}  // namespace

bool has_white_space(std::string_view text) noexcept {
    for (std::size_t at = 0, next = 0; at < text.size(); at = next)
        if (white_space_at(text, at, next)) return true;
    return false;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = 0;
        if (!white_space_at(text, start, next)) break;
        start = next;
    }
    // The front goes first, so text that is all white space reaches trimmed_end empty and gives an
    // empty view.
    text.remove_prefix(start);
    return text.substr(0, trimmed_end(text));
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Well-formed runs are copied whole, up to each ill-formed part.
    std::size_t copied = 0;
    for (std::size_t at = 0, next = 0; at < bytes.size(); at = next) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            next = at + 1;
            continue;
        }
        if (code_point_at(bytes, at, next) >= 0) continue;
        // For the bytes "a", FF, "b" this flushes "a", the replacement follows, and the final
        // append after the loop brings "b".
        out.append(bytes.substr(copied, at - copied));
        out += "\xEF\xBF\xBD";
        copied = next;
    }
    out.append(bytes.substr(copied));
    return out;
}

}  // namespace wick_core::text
