// Decoding of web documents after the WHATWG Encoding Standard: the label
// table, byte-order-mark sniffing and decoders that never fail, replacing
// malformed input by U+FFFD. The labels and the single-byte indexes are the
// standard's own (generated into encoding_tables.inc); ICU converters decode
// the multi-byte CJK encodings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wick_core::web::encoding {

// The encoding a label names (white space around it and ASCII case do not
// matter), as the standard's name such as "windows-1252"; none for an unknown
// label.
std::optional<std::string_view> for_label(std::string_view label);

// The bytes decoded by `encoding` (a name `for_label` gives) into UTF-8.
std::string decode_as(std::string_view encoding, std::string_view bytes);

// A byte-order mark at the start overrides `encoding` and is removed (EF BB
// BF: UTF-8; FF FE: UTF-16LE; FE FF: UTF-16BE); then `decode_as`.
std::string decode_with_bom(std::string_view encoding, std::string_view bytes);

}  // namespace wick_core::web::encoding
