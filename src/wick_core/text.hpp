// General text helpers of the engine: checks on UTF-8 that every layer uses
// on names, paths and messages it did not write itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wick_core::text {

// The bytes as text, without copying or checking them.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Decodes one UTF-8 sequence at `i` (which must be below `text.size()`),
// advancing it. Returns -1 for anything that is not well-formed (stray
// continuation bytes, truncation, overlong forms, surrogates, values above
// U+10FFFF), leaving `i` where it was.
long next_code_point(std::string_view text, std::size_t& i) noexcept;

// The position of the first byte that does not begin a well-formed
// sequence, or `std::string_view::npos` when `text` is well-formed UTF-8.
std::size_t invalid_utf8_at(std::string_view text) noexcept;

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text) noexcept;

// Whether `text` holds a Unicode white-space character; malformed bytes are
// not white space.
bool has_white_space(std::string_view text) noexcept;

// The text with Unicode White_Space removed at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;

// `bytes` read as UTF-8, each maximal ill-formed subpart replaced by U+FFFD
// (the substitution the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace wick_core::text
