/*
 * Converts bytes in a named character encoding to UTF-8. for_label turns a label into the
 * canonical name that the decoding functions compare against; decode_with_bom lets a byte-order
 * mark decide and otherwise hands over to decode_as, which chooses between the decoders written
 * here, a 128-entry table and an ICU converter. Malformed input never raises an error but becomes
 * U+FFFD, and a name nobody handles is decoded as UTF-8.
 */
#include "wick_core/web/document/encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace wick_core::web::encoding {

namespace {

// The included tables are built from this type and the next, so both must be declared before the
// include. for_label searches the rows by bisection, which needs them sorted by label in byte
// order, with labels in lower case.
struct LabelRow {
    std::string_view label;
    std::string_view name;
};

// Entry 0 stands for byte 0x80 and entry 127 for 0xFF; a zero marks a byte without a character.
struct SingleByteRow {
    std::string_view name;
    std::uint16_t code_points[128];
};

#include "wick_core/web/document/encoding_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;

// Writes one code point as one to four bytes: U+20AC becomes E2 82 AC. It does not check for
// surrogates or values above U+10FFFF, so callers must keep them out.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The standard's UTF-8 decoder: each maximal ill-formed subpart becomes one
// U+FFFD, and the byte that ended it is looked at again.
std::string utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t code_point = 0;
    int needed = 0, seen = 0;
    // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte
    // right after them, and it is widened again once that byte is accepted or rejected.
    unsigned lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size();) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0 && byte < 0x80) {
            // A run of ASCII, which most pages are, is copied at once.
            std::size_t end = i + 1;
            while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        if (needed == 0) {
            ++i;
            if (byte < 0x80) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // After E0 a byte below A0 would be an overlong form, and after ED one above 9F
                // would encode a surrogate.
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code_point = byte & 0xF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                // After F0 a byte below 90 would be overlong, and after F4 one above 8F would pass
                // U+10FFFF.
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = byte & 0x7;
            } else {
                append(out, kReplacement);
            }
            continue;
        }
        // The index is not advanced here. For E2 82 41 the first two bytes give one U+FFFD, and 41
        // is then read afresh as "A".
        if (byte < lower || byte > upper) {
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append(out, kReplacement);
            continue;  // the byte is processed again
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++seen == needed) {
            append(out, code_point);
            code_point = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut off by the end of the input gives a single U+FFFD, however many bytes are
    // lacking.
    if (needed != 0) append(out, kReplacement);
    return out;
}

// Expects the byte-order mark to be gone already. A high surrogate waits in `lead` for the next
// unit: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
std::string utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char32_t> lead;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        char32_t unit = big_endian ? (a << 8 | b) : (b << 8 | a);
        if (lead) {
            char32_t first = *lead;
            lead.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append(out, 0x10000 + ((first - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            append(out, kReplacement);  // then the unit is taken on its own
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            append(out, kReplacement);
        else
            append(out, unit);
    }
    // A waiting high surrogate and a leftover odd byte together give just one U+FFFD.
    if (lead || i < bytes.size()) append(out, kReplacement);
    return out;
}

std::string single_byte(const SingleByteRow& row, std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
            continue;
        }
        char32_t code_point = row.code_points[byte - 0x80];
        append(out, code_point == 0 ? kReplacement : code_point);
    }
    return out;
}

std::string user_defined(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 to 0xFF map to the private-use range U+F780 to U+F7FF, so each original byte
        // can be recovered from the text.
        append(out, byte < 0x80 ? char32_t(byte) : char32_t(0xF780 + byte - 0x80));
    }
    return out;
}

// The ICU converter of each multi-byte encoding.
const char* icu_name(std::string_view encoding) {
    if (encoding == "Big5") return "ibm-1375_P100-2008";  // Big5 with the HKSCS extensions
    if (encoding == "EUC-JP") return "ibm-33722_P12A_P12A-2009_U2";
    if (encoding == "ISO-2022-JP") return "ISO_2022,locale=ja,version=0";
    if (encoding == "Shift_JIS") return "ibm-943_P15A-2003";  // windows-31j
    if (encoding == "EUC-KR") return "windows-949-2000";
    if (encoding == "gb18030" || encoding == "GBK") return "gb18030";
    return nullptr;
}

// Unmapped, illegal and irregular input becomes one U+FFFD (ICU's own
// substitute would be U+001A for some of them).
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                    UErrorCode* error) {
    // Later reasons, such as reset and close, report changes to the converter and carry no input
    // to replace.
    if (reason > UCNV_IRREGULAR) return;
    static const UChar replacement = 0xFFFD;
    *error = U_ZERO_ERROR;
    // The error has to be cleared before this call: ICU functions do nothing when handed a
    // failure, and a remaining one would stop the conversion.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

std::string with_icu(const char* name, std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(name, &status), ucnv_close);
    if (U_FAILURE(status) || !converter) return utf8(bytes);  // no such converter: never fail
    ucnv_setToUCallBack(converter.get(), to_replacement, nullptr, nullptr, nullptr, &status);
    std::vector<UChar> units(bytes.size() * 2 + 16);
    const char* source = bytes.data();
    const char* source_end = bytes.data() + bytes.size();
    std::string out;
    for (;;) {
        UChar* target = units.data();
        status = U_ZERO_ERROR;
        // The flush flag is true on each round because the whole input is already present. ICU
        // advances `source`, so after a buffer overflow the next round continues where this one
        // stopped.
        ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, source_end, nullptr, true,
                       &status);
        // Viewing the UChar units as bytes and reading them as little-endian relies on a
        // little-endian host.
        std::string_view produced(reinterpret_cast<const char*>(units.data()),
                                  static_cast<std::size_t>(target - units.data()) * 2);
        out += utf16(produced, false);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
    }
    return out;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::string_view> for_label(std::string_view label) {
    while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
    std::string lower(label);
    // Only ASCII letters are folded, so the result does not depend on the locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    auto row = std::lower_bound(std::begin(kLabels), std::end(kLabels), lower,
                                [](const LabelRow& r, const std::string& l) { return r.label < l; });
    // lower_bound gives the first row not less than the label, which may be a different one, so
    // equality is tested separately.
    if (row == std::end(kLabels) || row->label != lower) return std::nullopt;
    return row->name;
}

// Names are compared exactly, case included, so pass what for_label returned and not a raw label.
std::string decode_as(std::string_view encoding, std::string_view bytes) {
    if (encoding == "UTF-8") return utf8(bytes);
    if (encoding == "UTF-16LE") return utf16(bytes, false);
    if (encoding == "UTF-16BE") return utf16(bytes, true);
    if (encoding == "x-user-defined") return user_defined(bytes);
    // Content in this encoding is never decoded: any non-empty input yields one U+FFFD, written
    // here as its three UTF-8 bytes.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    for (const auto& row : kSingleByte)
        if (row.name == encoding) return single_byte(row, bytes);
    if (const char* name = icu_name(encoding)) return with_icu(name, bytes);
    return utf8(bytes);
}

// A byte-order mark wins over `encoding` and is left out of the result; decode_as on its own would
// keep it as a character.
std::string decode_with_bom(std::string_view encoding, std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return utf16(bytes.substr(2), true);
    return decode_as(encoding, bytes);
}

}  // namespace wick_core::web::encoding
