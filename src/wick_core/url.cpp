// The basic URL parser works on UTF-8 bytes rather than code points: every
// non-ASCII code point is treated alike by every state (percent-encoded, or
// handed whole to the host parser), so stepping byte by byte gives the same
// result as stepping code point by code point once the input is known to be
// well-formed UTF-8. The hot states (host, path, query, fragment) consume a
// whole run of bytes at a time instead of one byte per step.
#include "wick_core/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "wick_core/error.hpp"

namespace wick_core::url {

namespace {

using Special = Url::Special;

// Upper case, as the URL standard writes its percent escapes.
constexpr char kHex[] = "0123456789ABCDEF";

// ---------------------------------------------------------------------------
// Byte classes

constexpr bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// A byte from 0x80 up stays above "z" after the bit is set, so non-ASCII bytes count as letters
// neither here nor in is_alpha.
constexpr bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Requires a byte that is_hex accepts; for others the result means nothing. "B" becomes "b", and
// 'b' - 'a' + 10 gives 11.
constexpr int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Changes A to Z alone, so the bytes of UTF-8 sequences pass through untouched.
constexpr char to_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); }
// The first character of a scheme must be a letter, which scheme_start_state checks separately.
constexpr bool is_scheme_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// Code points a host may never contain.
constexpr bool is_forbidden_host(unsigned char c) {
    // Brackets and colons are listed although IPv6 literals hold them, because parse_host handles
    // those literals before this test is reached.
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Forbidden host code points plus C0 controls, "%" and DEL.
constexpr bool is_forbidden_domain(unsigned char c) {
    // parse_host decodes escapes before this test, so a "%" that is still there can come from a
    // broken escape or from "%25".
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The characters each percent-encode set adds to the C0 controls and the
// bytes above "~" (which every set holds).
constexpr std::string_view set_chars(EncodeSet set) {
    // "%" is in the component set alone. The other sets leave existing escapes as they are: "%20"
    // in a path stays "%20", while in a component it becomes "%2520".
    switch (set) {
    case EncodeSet::c0_control: return "";
    case EncodeSet::fragment: return " \"<>`";
    case EncodeSet::query: return " \"#<>";
    case EncodeSet::special_query: return " \"#<>'";
    case EncodeSet::path: return " \"#<>?`{}";
    case EncodeSet::userinfo: return " \"#<>?`{}/:;=@[\\]^|";
    case EncodeSet::component: return " \"#<>?`{}/:;=@[\\]^|$%&+,";
    }
    return "";
}

// One bit per encode set for each byte.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
    std::array<std::uint8_t, 256> table{};
    // The numeric value of a set is its bit number, so a byte has room for eight sets. The loop
    // ends at component; a set numbered above it would get no bits.
    for (unsigned set = 0; set <= static_cast<unsigned>(EncodeSet::component); ++set) {
        const auto mask = static_cast<std::uint8_t>(1u << set);
        for (unsigned b = 0; b < 256; ++b)
            if (b < 0x20 || b > 0x7E) table[b] |= mask;
        for (char ch : set_chars(static_cast<EncodeSet>(set))) table[static_cast<unsigned char>(ch)] |= mask;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kEncode = make_encode_table();

constexpr bool encode_has(EncodeSet set, unsigned char c) {
    return (kEncode[c] >> static_cast<unsigned>(set)) & 1u;
}

// Samples of places where related sets differ. An edit of the character lists that flips one of
// them stops the build.
static_assert(!encode_has(EncodeSet::query, '\'') && encode_has(EncodeSet::special_query, '\''));
static_assert(!encode_has(EncodeSet::fragment, '#') && encode_has(EncodeSet::fragment, '`'));
static_assert(!encode_has(EncodeSet::path, '^') && encode_has(EncodeSet::userinfo, '^'));
static_assert(!encode_has(EncodeSet::c0_control, ' ') && encode_has(EncodeSet::c0_control, 0x7F));

// Appends the data with each byte of the set written as "%XX". Bytes that need no escape are
// collected from the start of the run and appended together. Characters need no decoding, because
// every set holds all bytes above "~": "é" (C3 A9) becomes "%C3%A9". The data must not lie inside
// the output string, which may reallocate.
inline void encode_into(const char* data, std::size_t size, EncodeSet set, std::string& out) {
    const auto shift = static_cast<unsigned>(set);
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if ((kEncode[b] >> shift) & 1u) {
            out.append(data + run, i - run);
            const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 15]};
            out.append(escaped, 3);
            run = i + 1;
        }
    }
    out.append(data + run, size - run);
}

// Fills the buffer from its right end, lowest digit first. Ten places hold the largest 32-bit
// value, 4294967295.
void append_decimal(std::uint32_t value, std::string& out) {
    char text[10];
    char* end = text + sizeof text;
    char* begin = end;
    // Runs at least once, so 0 is written as "0" and not as nothing.
    do {
        *--begin = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(begin, end);
}

// ---------------------------------------------------------------------------
// Input clean-up

// Whether any byte is below 0x0E (tab, newline, carriage return among them)
// or not ASCII: the input then needs a closer look.
bool may_need_cleaning(std::string_view s) {
    // Taking 0x0E from all eight bytes at once can borrow from a neighbour, but only when some
    // byte is below 0x0E, and then the answer is true anyway. A tab (0x09) gives 0xFB with its
    // high bit set, while a space (0x20) gives 0x12.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        // The high bit of a byte ends up set when the byte is below 0x0E or is 0x80 or above.
        if (((word - kOnes * 0x0E) | word) & kHigh) return true;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) < 0x0E || static_cast<unsigned char>(s[i]) >= 0x80) return true;
    return false;
}

// Whether all bytes are ASCII.
bool all_ascii(std::string_view s) {
    std::size_t i = 0;
    // Gathers the bits of all bytes and tests the high ones once at the end. The bytes of the tail
    // fall into the lowest byte, which the mask covers too.
    std::uint64_t acc = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        // Copying allows an unaligned start. Since bits are only gathered, byte order plays no
        // part.
        std::memcpy(&word, s.data() + i, 8);
        acc |= word;
    }
    for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
    return (acc & 0x8080808080808080ull) == 0;
}

// The length of the well-formed UTF-8 sequence at `s[i]` (a non-ASCII lead
// byte), or 0 when it is ill-formed; then `bad` is the length of its maximal
// ill-formed subpart, which the Encoding Standard's decoder turns into one
// U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t needed = 0;
    // Bounds for the second byte, narrowed below for four leads: after E0 and F0 the lower one
    // shuts out overlong forms, after ED the upper one shuts out surrogates, and after F4 it shuts
    // out values above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        needed = 2;
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        needed = 3;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t seen = 0;
    while (seen < needed && i + 1 + seen < s.size()) {
        const auto next = static_cast<unsigned char>(s[i + 1 + seen]);
        if (next < lower || next > upper) break;
        // From the third byte on the full continuation range applies again.
        lower = 0x80;
        upper = 0xBF;
        ++seen;
    }
    if (seen == needed) return needed + 1;
    // For E2 82 41 one continuation byte fits, so the ill-formed part is 2 bytes long: E2 82
    // become one U+FFFD and 41 is then read as "A".
    bad = seen + 1;  // the byte that broke the sequence is read anew
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII has to be taken here, because utf8_sequence expects a non-ASCII byte and would
        // call any other ill-formed.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t length = utf8_sequence(s, i, bad);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Appends `s` with each ill-formed UTF-8 sequence replaced by U+FFFD.
void append_utf8_sanitised(std::string_view s, std::string& out) {
    // Each round takes one ASCII byte, one whole sequence or at least one bad byte, so the loop
    // always moves on. A single bad byte grows to three, so the output can be longer than the
    // input.
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
            continue;
        }
        std::size_t bad = 0;
        const std::size_t length = utf8_sequence(s, i, bad);
        if (length > 0) {
            out.append(s, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
}

// ---------------------------------------------------------------------------
// Hosts

// The standard's IPv4 number parser. Values above 2^32 come back as 2^32 + 1
// (too large for any part); nothing for text that is no number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part is no number, which makes "1..2" fail. A bare "0x" is different: its prefix is
    // removed below, no digits are left to read, and it counts as 0.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        // A leading zero means octal: "010" is 8, and "08" fails at its second digit. A lone "0"
        // is too short for this branch and stays decimal.
        radix = 8;
        s.remove_prefix(1);
    }
    constexpr std::uint64_t kTooLarge = (std::uint64_t{1} << 32) + 1;
    std::uint64_t value = 0;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit;
        if (radix == 16 && is_hex(c)) digit = static_cast<unsigned>(hex_value(c));
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * radix + digit;
        // Clamping in every round keeps long digit strings from overflowing: the next round
        // computes at most the limit times 16 plus 15, far within 64 bits. The clamped value still
        // exceeds every bound in parse_ipv4.
        if (value > kTooLarge) value = kTooLarge;
    }
    return value;
}

// Whether the last label of a domain is a number, which makes the whole
// host an IPv4 address (or a failure).
bool ends_in_a_number(std::string_view s) {
    if (s.empty()) return false;
    // One final dot is dropped, as parse_ipv4 does, so "1.2.3.4." still ends in a number. "1.." is
    // left with an empty last label and does not.
    if (s.back() == '.') {
        s.remove_suffix(1);
        // "." alone leaves one empty label, which is no number.
    }
    const auto dot = s.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char ch : last) digits = digits && is_digit(static_cast<unsigned char>(ch));
    // Digits alone are enough, even when they form no valid number. "1.09" is accepted here and
    // then fails in parse_ipv4, where it would otherwise pass as a domain name. The second test
    // catches hexadecimal such as "0x1f".
    return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // one trailing empty part is dropped
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Tested before storing, so a fifth part cannot be written past the end of the array.
        if (count == 4) return std::nullopt;
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t last = numbers[count - 1];
    // The last of count parts covers 5 - count bytes: in "1.2.3" it must be below 2^16, and a
    // single part must be below 2^32. That bound needs the 64-bit type.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

void serialise_ipv4(std::uint32_t address, std::string& out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        append_decimal((address >> shift) & 255, out);
        if (shift != 0) out += '.';
    }
}

// Reads the text between the brackets into eight pieces from the left. The piece index names the
// next slot to fill, and compress remembers the index right after a "::". When the result is false
// the address may be partly filled.
bool parse_ipv6(std::string_view s, std::array<std::uint16_t, 8>& address) {
    address.fill(0);
    const std::size_t n = s.size();
    // Reading past the end gives -1, so the look-ahead below needs no bounds checks.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(s[i]) : -1; };
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    if (at(p) == ':') {
        // A single leading colon is malformed. A leading "::" passes over one slot, which stays
        // zero.
        if (at(p + 1) != ':') return false;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return false;
        if (at(p) == ':') {
            // With a second "::" it would be open how many zeros each one stands for.
            if (compress) return false;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Takes at most four digits. A fifth is neither a colon nor the end and so fails further
        // down.
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return false;
            // The digits were read as hexadecimal, so the position goes back to read them again as
            // decimal.
            p -= length;
            // The IPv4 part needs two slots, so slot 6 is the last it can start in.
            if (piece > 6) return false;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return false;
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return false;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return false;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return false;
                    ++p;
                }
                // Two numbers share one piece: 10 and then 20 give 10 * 0x100 + 20 = 0x0A14. The
                // index moves on after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return false;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the very end, as in "1:", announces a piece that never comes.
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after "::" to the right end. For "1::2" compress is 2 and the
        // piece index 3, so one swap carries the 2 from slot 2 to slot 7 and leaves zeros between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces have to be written out.
        return false;
    }
    return true;
}

void serialise_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    out += '[';
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // The piece before the run has already written its colon, so one more completes the
            // "::". At the very start both are missing. The pieces 1, six zeros and 2 become
            // "[1::2]".
            out += i == 0 ? "::" : ":";
            // Together with the step of the loop this passes the whole run.
            i += best - 1;
            continue;
        }
        char text[8];
        // A piece has at most four hexadecimal digits. The formatter adds no NUL, so the returned
        // end marks the length.
        const auto end = fmt::format_to(text, "{:x}", address[i]);
        out.append(text, end);
        if (i != 7) out += ':';
    }
    out += ']';
}

bool parse_opaque_host(std::string_view s, std::string& out) {
    // The whole host is tested before anything is written. Case is kept and no IDNA mapping takes
    // place; only control bytes and bytes above "~" are escaped. An empty host passes, and
    // parse_host records it as empty.
    for (char ch : s)
        if (is_forbidden_host(static_cast<unsigned char>(ch))) return false;
    encode_into(s.data(), s.size(), EncodeSet::c0_control, out);
    return true;
}

// Whether a label of `s` starts with "xn--" (any case).
bool has_ace_label(std::string_view s) {
    for (std::size_t start = 0; start < s.size();) {
        // The length test comes first, so the four reads stay inside the text. Each label is tried
        // in turn, since an encoded one may follow a plain one.
        if (s.size() - start >= 4 && to_lower(s[start]) == 'x' && to_lower(s[start + 1]) == 'n' &&
            s[start + 2] == '-' && s[start + 3] == '-')
            return true;
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// The first call opens both objects, whichever is asked for, and C++ runs each initialiser once
// even when threads arrive together. If ICU fails, the exception leaves that static uninitialised
// and a later call tries again.
const UIDNA* uts46(bool strict) {
    auto open = [](uint32_t options) -> const UIDNA* {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(options, &status);
        if (U_FAILURE(status)) throw Error(fmt::format("Could not set up IDNA processing: {}", u_errorName(status)));
        return idna;
    };
    // The nontransitional option keeps characters such as "ß" as themselves and does not map them
    // to "ss".
    constexpr uint32_t kOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
    // The objects are immutable and shared by all threads for the process's life.
    static const UIDNA* const relaxed = open(kOptions);
    static const UIDNA* const strict_rules = open(kOptions | UIDNA_USE_STD3_RULES);
    return strict ? strict_rules : relaxed;
}

// UTS #46 ToASCII through ICU. The URL standard turns CheckHyphens off
// (ICU has no option for it, so those errors are ignored) and VerifyDnsLength
// off unless strict.
bool uts46_to_ascii(std::string_view domain, bool strict, std::string& out) {
    // ICU takes 32-bit lengths, so oversized input is refused before the casts below.
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return false;
    std::array<char, 256> stack;
    std::string heap;
    char* dest = stack.data();
    int32_t capacity = static_cast<int32_t>(stack.size());
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(uts46(strict), domain.data(), static_cast<int32_t>(domain.size()),
                                            dest, capacity, &info, &status);
    // Results of up to 256 bytes need no heap. On overflow ICU still reports the length it needs,
    // and a second call gets a buffer of exactly that size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        heap.resize(static_cast<std::size_t>(length));
        dest = heap.data();
        capacity = length;
        info = UIDNA_INFO_INITIALIZER;
        // ICU functions return at once when the status passed in already holds a failure, so it
        // must be cleared before the second call.
        status = U_ZERO_ERROR;
        length = uidna_nameToASCII_UTF8(uts46(strict), domain.data(), static_cast<int32_t>(domain.size()), dest,
                                        capacity, &info, &status);
    }
    // The status covers failures of the call itself. Faults in the domain are reported in the info
    // structure, so both have to be checked.
    if (U_FAILURE(status)) return false;
    uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (!strict) ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if ((info.errors & ~ignored) != 0) return false;
    // The explicit length is needed, as ICU adds no NUL when the result fills the buffer exactly.
    out.append(dest, static_cast<std::size_t>(length));
    return true;
}

// Appends the ASCII form of the domain. Without the strict rules, plain ASCII needs only lower
// case and can bypass ICU. Labels in "xn--" form cannot, because their Punycode has to be checked.
// After a failure the output may hold leftovers, which the callers discard.
bool domain_to_ascii_into(std::string_view domain, bool be_strict, std::string& out) {
    const std::size_t start = out.size();
    if (!be_strict && all_ascii(domain) && !has_ace_label(domain)) {
        out.resize(start + domain.size());
        for (std::size_t i = 0; i < domain.size(); ++i) out[start + i] = to_lower(static_cast<unsigned char>(domain[i]));
    } else {
        if (!is_valid_utf8(domain)) return false;  // U+FFFD is never valid in a domain
        if (!uts46_to_ascii(domain, be_strict, out)) return false;
    }
    // Refuses an empty domain, and also one that the mapping reduced to nothing, such as a lone
    // soft hyphen.
    if (out.size() == start) return false;
    // The result is tested and not the input, because mapping can create forbidden characters: a
    // full-width "%" becomes a plain one.
    for (std::size_t i = start; i < out.size(); ++i)
        if (is_forbidden_domain(static_cast<unsigned char>(out[i]))) return false;
    return true;
}

// The host parser. Writes the serialised host to `out` (cleared first).
bool parse_host(std::string_view input, bool is_opaque, std::string& out, HostKind& kind) {
    out.clear();
    if (!input.empty() && input.front() == '[') {
        // A host such as "[::1]x" fails here too, since the bracket must be its last character.
        if (input.size() < 2 || input.back() != ']') return false;
        std::array<std::uint16_t, 8> address;
        if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
        serialise_ipv6(address, out);
        kind = HostKind::ipv6;
        return true;
    }
    if (is_opaque) {
        if (!parse_opaque_host(input, out)) return false;
        kind = out.empty() ? HostKind::empty : HostKind::opaque;
        return true;
    }
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        // Escapes are decoded before the domain rules apply, so "ex%41mple" becomes "example". The
        // decoded string is declared outside this block because the domain view points into it.
        decoded = percent_decode(input);
        domain = decoded;
    }
    if (!domain_to_ascii_into(domain, false, out)) return false;
    if (ends_in_a_number(out)) {
        const auto address = parse_ipv4(out);
        if (!address) return false;
        out.clear();
        serialise_ipv4(*address, out);
        kind = HostKind::ipv4;
        return true;
    }
    kind = HostKind::domain;
    return true;
}

// ---------------------------------------------------------------------------
// Schemes

Special special_of(std::string_view scheme) {
    // Expects lower case, which scheme_start_state produces; "HTTP" would count as not special.
    // Looking at the length first leaves at most two comparisons.
    switch (scheme.size()) {
    case 2:
        if (scheme == "ws") return Special::ws;
        break;
    case 3:
        if (scheme == "wss") return Special::wss;
        if (scheme == "ftp") return Special::ftp;
        break;
    case 4:
        if (scheme == "http") return Special::http;
        if (scheme == "file") return Special::file;
        break;
    case 5:
        if (scheme == "https") return Special::https;
        break;
    default:
        break;
    }
    return Special::none;
}

// Has no answer for file and for schemes that are not special. The port state uses it to drop a
// redundant port, and port_or_default to supply the port again.
std::optional<std::uint16_t> default_port(Special special) {
    switch (special) {
    case Special::http:
    case Special::ws:
        return 80;
    case Special::https:
    case Special::wss:
        return 443;
    case Special::ftp:
        return 21;
    default:
        return std::nullopt;
    }
}

// "C:" or "C|".
bool is_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// Whether `s` starts with a drive letter followed by its end or a path,
// query or fragment start.
bool starts_with_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char third = s[2];
    // "C:/x" and "C|?q" qualify, while "C:x" is an ordinary segment.
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// A serialised path whose first segment is a normalised drive letter ("/C:").
bool first_segment_is_normalised_drive(std::string_view path) {
    // Looks for ":" alone, because path_state has turned "C|" into "C:" before it stores the
    // segment. The segment must end after the colon, so "/C:x" is no drive.
    return path.size() >= 3 && path[0] == '/' && is_alpha(static_cast<unsigned char>(path[1])) && path[2] == ':' &&
           (path.size() == 3 || path[3] == '/');
}

// The second text must already be in lower case, as only the first is folded.
bool ascii_equal_ci(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
    return true;
}

// An escaped dot counts as a dot in either case, so "%2E" is resolved just like ".".
bool is_single_dot(std::string_view s) { return s == "." || ascii_equal_ci(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    // The length selects the spellings to try: two bytes for plain dots, four with one of them
    // escaped, six with both. Segments of other lengths are dismissed at once.
    switch (s.size()) {
    case 2:
        return s == "..";
    case 4:
        return ascii_equal_ci(s, ".%2e") || ascii_equal_ci(s, "%2e.");
    case 6:
        return ascii_equal_ci(s, "%2e%2e");
    default:
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser

class Parser {
public:
    // The base may be null. Both URLs must outlive the parser, and the target must be freshly
    // made, because the states append to its parts and set only the fields the input calls for.
    Parser(const Url* base, Url& url) : base_(base), url_(url) {}

    bool run(std::string_view raw) {
        // The cleaned text may live in a member of this parser, so the view is good only as long
        // as the parser is.
        const std::string_view input = clean(raw);
        return machine(input);
    }

private:
    enum class State : std::uint8_t {
        scheme_start,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // Trims leading and trailing C0 controls and spaces, drops tabs and
    // newlines, and replaces ill-formed UTF-8. Copies only when needed.
    std::string_view clean(std::string_view s) {
        std::size_t begin = 0, end = s.size();
        while (begin < end && static_cast<unsigned char>(s[begin]) <= 0x20) ++begin;
        while (end > begin && static_cast<unsigned char>(s[end - 1]) <= 0x20) --end;
        s = s.substr(begin, end - begin);
        if (!may_need_cleaning(s)) return s;
        bool tabs = false;
        for (char ch : s)
            if (ch == '\t' || ch == '\n' || ch == '\r') {
                tabs = true;
                break;
            }
        if (tabs) {
            std::string kept;
            kept.reserve(s.size());
            for (char ch : s)
                if (ch != '\t' && ch != '\n' && ch != '\r') kept += ch;
            storage_ = std::move(kept);
            s = storage_;
        }
        if (!all_ascii(s) && !is_valid_utf8(s)) {
            // The text may already be a view of the storage, so the repaired copy is built apart
            // and moved in afterwards. Writing there directly would destroy the bytes still being
            // read.
            std::string fixed;
            fixed.reserve(s.size() + 16);
            append_utf8_sanitised(s, fixed);
            storage_ = std::move(fixed);
            s = storage_;
        }
        return s;
    }

    bool special() const { return url_.special_ != Special::none; }

    // Keeps the scheme text and its classification in step; the states ask for the latter.
    void set_scheme(std::string_view lowered) {
        url_.scheme_.assign(lowered);
        url_.special_ = special_of(url_.scheme_);
    }

    // For references that bring no authority of their own. The states that call it are reached
    // only with a base.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.host_kind_ = base_->host_kind_;
        url_.port_ = base_->port_;
    }

    void copy_query_from_base() {
        url_.query_ = base_->query_;
        url_.has_query_ = base_->has_query_;
    }

    // Drops the query taken from the base once the reference turns out to have a path of its own.
    void clear_query() {
        url_.query_.clear();
        url_.has_query_ = false;
    }

    // The flag is kept apart from the text so that a lone "?" differs from no query at all; the
    // serialiser writes it back.
    void start_query() {
        url_.query_.clear();
        url_.has_query_ = true;
    }

    void start_fragment() {
        url_.fragment_.clear();
        url_.has_fragment_ = true;
    }

    // "?" starts the query and "#" the fragment; returns whether `c` did.
    bool begin_query_or_fragment(int c, State& state) {
        if (c == '?') {
            start_query();
            state = State::query;
            return true;
        }
        if (c == '#') {
            start_fragment();
            state = State::fragment;
            return true;
        }
        return false;
    }

    void set_empty_host() {
        url_.host_.clear();
        url_.host_kind_ = HostKind::empty;
    }

    // Removes the last segment with its slash: "/a/b" becomes "/a", "/a" becomes empty, and an
    // empty path stays empty. A file path that is only a drive, "/C:", is kept, so ".." cannot
    // climb above it.
    void shorten_path() {
        std::string& path = url_.path_;
        if (url_.special_ == Special::file && path.size() == 3 && first_segment_is_normalised_drive(path)) return;
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) path.resize(slash);
    }

    // The character at `i`, or kEof outside the input.
    int at(std::ptrdiff_t i) const { return i >= 0 && i < n_ ? static_cast<unsigned char>(s_[i]) : kEof; }

    // Runs the states over the input, from the scheme start to its end;
    // false when it is no URL.
    bool machine(std::string_view input);
    // One step: the state at hand takes the character at `p_` (kEof past the
    // end). A state may move `p_` to take a run of characters at once, or
    // back to hand a character to the next state.
    bool step(int c);

    // The states, in the order of the URL standard's parsing algorithm; each
    // returns false when the input is no URL.
    bool scheme_start_state(int c);
    bool no_scheme_state(int c);
    bool special_relative_or_authority_state(int c);
    bool path_or_authority_state(int c);
    bool relative_state(int c);
    bool relative_slash_state(int c);
    bool special_authority_slashes_state(int c);
    bool special_authority_ignore_slashes_state(int c);
    bool authority_state(int c);
    bool host_state();
    bool port_state();
    bool file_state(int c);
    bool file_slash_state(int c);
    bool file_host_state();
    bool path_start_state(int c);
    bool path_state(int c);
    bool opaque_path_state(int c);
    bool query_state(int c);
    bool fragment_state(int c);

    // Negative, so it cannot be mistaken for a byte of the input.
    static constexpr int kEof = -1;

    // Null when the input has to be an absolute URL.
    const Url* base_;
    Url& url_;
    std::string storage_;
    // In the authority state this holds the raw bytes since the last "@", in the path state the
    // current segment, already percent-encoded.
    std::string buffer_;
    // The machine's place: the input, the position in it and the state.
    std::string_view input_;
    const char* s_ = nullptr;
    std::ptrdiff_t n_ = 0;
    std::ptrdiff_t p_ = 0;
    State state_ = State::scheme_start;
    bool at_sign_seen_ = false;
    // Set by the first colon of the user info; later colons belong to the password.
    bool password_token_seen_ = false;
};

bool Parser::machine(std::string_view input) {
    input_ = input;
    s_ = input.data();
    n_ = static_cast<std::ptrdiff_t>(input.size());
    state_ = State::scheme_start;
    buffer_.clear();
    at_sign_seen_ = false;
    password_token_seen_ = false;
    // The end of the input is a step of its own, in which a state can close its part. A state that
    // wants a character read again sets the position one lower, since the loop adds one. At the
    // end this also grants another round: after a step back the position is below the length, so
    // the next state still sees the end.
    for (p_ = 0;; ++p_) {
        if (!step(at(p_))) return false;
        if (p_ >= n_) break;
    }
    return true;
}

bool Parser::step(int c) {
    switch (state_) {
    case State::scheme_start: return scheme_start_state(c);
    case State::no_scheme: return no_scheme_state(c);
    case State::special_relative_or_authority: return special_relative_or_authority_state(c);
    case State::path_or_authority: return path_or_authority_state(c);
    case State::relative: return relative_state(c);
    case State::relative_slash: return relative_slash_state(c);
    case State::special_authority_slashes: return special_authority_slashes_state(c);
    case State::special_authority_ignore_slashes: return special_authority_ignore_slashes_state(c);
    case State::authority: return authority_state(c);
    case State::host: return host_state();
    case State::port: return port_state();
    case State::file: return file_state(c);
    case State::file_slash: return file_slash_state(c);
    case State::file_host: return file_host_state();
    case State::path_start: return path_start_state(c);
    case State::path: return path_state(c);
    case State::opaque_path: return opaque_path_state(c);
    case State::query: return query_state(c);
    case State::fragment: return fragment_state(c);
    }
    return true;
}

bool Parser::scheme_start_state(int c) {
    // The scheme start and scheme states at once: the scheme is a run
    // of scheme characters ended by ":".
    if (c != kEof && is_alpha(static_cast<unsigned char>(c))) {
        // Looks ahead for the colon before anything is stored. "foo/bar:x" stops at the slash and
        // is treated as a relative reference.
        std::ptrdiff_t q = p_ + 1;
        while (q < n_ && is_scheme_char(static_cast<unsigned char>(s_[q]))) ++q;
        if (q < n_ && s_[q] == ':') {
            std::string& scheme = url_.scheme_;
            scheme.resize(static_cast<std::size_t>(q - p_));
            for (std::ptrdiff_t i = p_; i < q; ++i) scheme[static_cast<std::size_t>(i - p_)] = to_lower(static_cast<unsigned char>(s_[i]));
            url_.special_ = special_of(scheme);
            // The position stays on the colon, and the loop moves past it.
            p_ = q;
            if (url_.special_ == Special::file) {
                state_ = State::file;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                // With the base's own scheme the rest may still be relative: "https:x" against a
                // base with the path "/a/b" keeps the host and gives "/a/x".
                state_ = State::special_relative_or_authority;
            } else if (special()) {
                // Without such a base the slashes are optional, and "https:h/x" still has the host
                // "h".
                state_ = State::special_authority_slashes;
            } else if (at(p_ + 1) == '/') {
                state_ = State::path_or_authority;
                // Passes the first slash, so the next state decides by the character after it.
                ++p_;
            } else {
                // Text such as "mailto:a" has no slash after the colon. The rest is one opaque
                // path that is not divided into segments.
                url_.opaque_path_ = true;
                url_.path_.clear();
                state_ = State::opaque_path;
            }
            return true;
        }
    }
    state_ = State::no_scheme;
    p_ = -1;  // start over from the first byte
    return true;
}

bool Parser::no_scheme_state(int c) {
    // A relative reference needs a base. A base with an opaque path has no segments to resolve
    // against, so only a fragment can be put on it, and even an empty reference fails.
    if (!base_ || (base_->opaque_path_ && c != '#')) return false;
    if (base_->opaque_path_ && c == '#') {
        set_scheme(base_->scheme_);
        url_.path_ = base_->path_;
        url_.opaque_path_ = true;
        copy_query_from_base();
        start_fragment();
        state_ = State::fragment;
    } else if (base_->special_ != Special::file) {
        state_ = State::relative;
        --p_;
    } else {
        state_ = State::file;
        --p_;
    }
    return true;
}

bool Parser::special_relative_or_authority_state(int c) {
    // Two slashes bring a new authority even though the scheme is the base's. Anything else, a
    // single slash included, is relative to the base.
    if (c == '/' && at(p_ + 1) == '/') {
        state_ = State::special_authority_ignore_slashes;
        ++p_;
    } else {
        state_ = State::relative;
        --p_;
    }
    return true;
}

bool Parser::path_or_authority_state(int c) {
    // Reached after the first slash of a scheme that is not special. A second slash opens an
    // authority. Otherwise the first belonged to the path, and path_state writes it again in front
    // of the segment.
    if (c == '/') {
        state_ = State::authority;
    } else {
        state_ = State::path;
        --p_;
    }
    return true;
}

bool Parser::relative_state(int c) {
    set_scheme(base_->scheme_);
    if (c == '/' || (special() && c == '\\')) {
        state_ = State::relative_slash;
    } else {
        // Starts from everything the base has but its fragment. "?q" then replaces the query, "#f"
        // keeps path and query, and an empty reference changes nothing more.
        copy_authority_from_base();
        url_.path_ = base_->path_;
        copy_query_from_base();
        if (!begin_query_or_fragment(c, state_) && c != kEof) {
            // The reference has its own path, so the base's query goes and its last segment makes
            // room: "c" against "/a/b?x" gives "/a/c".
            clear_query();
            shorten_path();
            state_ = State::path;
            --p_;
        }
    }
    return true;
}

bool Parser::relative_slash_state(int c) {
    // Special schemes treat a backslash as a slash, so two backslashes introduce a host as "//"
    // does.
    if (special() && (c == '/' || c == '\\')) {
        state_ = State::special_authority_ignore_slashes;
    } else if (c == '/') {
        state_ = State::authority;
    } else {
        // A path from the root keeps the base's authority alone. The path is still empty here and
        // is filled from the reference.
        copy_authority_from_base();
        state_ = State::path;
        --p_;
    }
    return true;
}

bool Parser::special_authority_slashes_state(int c) {
    // The next state is the same with or without the slashes. Two are passed here, and anything
    // else is read again there, so one, two or three slashes after "https:" all lead to the same
    // host.
    state_ = State::special_authority_ignore_slashes;
    if (c == '/' && at(p_ + 1) == '/') ++p_;
    else --p_;
    return true;
}

bool Parser::special_authority_ignore_slashes_state(int c) {
    // Further slashes are passed over without effect. When nothing follows them, the host is empty
    // and host_state refuses the URL.
    if (c != '/' && c != '\\') {
        state_ = State::authority;
        --p_;
    }
    return true;
}

bool Parser::authority_state(int c) {
    auto ends_authority = [&](int ch) {
        return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
    };
    // Applies only before anything has been gathered. Once an "@" is known to lie ahead, the
    // characters are collected one by one below.
    if (buffer_.empty() && !at_sign_seen_) {
        // Without an "@" ahead the authority is all host and port.
        std::ptrdiff_t q = p_;
        while (!ends_authority(at(q)) && s_[q] != '@') ++q;
        if (ends_authority(at(q))) {
            state_ = State::host;
            --p_;
            return true;
        }
    }
    if (c == '@') {
        // The earlier "@" was part of the user info after all: "a@b@h" has the user name "a%40b".
        // The userinfo set does not hold "%", so this escape is not escaped a second time.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char ch : buffer_) {
            // Only the first colon separates name and password. In "u:p:q@h" the password is
            // stored as "p%3Aq".
            if (ch == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            encode_into(&ch, 1, EncodeSet::userinfo,
                        password_token_seen_ ? url_.password_ : url_.username_);
        }
        buffer_.clear();
    } else if (ends_authority(c)) {
        if (at_sign_seen_ && buffer_.empty()) return false;
        // Returns to the character after the last "@". The buffer holds raw bytes at this point,
        // so its size is the distance, and the extra one makes up for the step of the loop.
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::host;
    } else {
        buffer_ += static_cast<char>(c);
    }
    return true;
}

bool Parser::host_state() {
    // The host runs to a ":" outside brackets or to the end of the authority.
    std::ptrdiff_t q = p_;
    // Colons inside brackets belong to an IPv6 address, so "[::1]:80" is divided at the last
    // colon.
    bool inside_brackets = false;
    for (; q < n_; ++q) {
        const char ch = s_[q];
        if (ch == ':' && !inside_brackets) break;
        if (ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) break;
        if (ch == '[') inside_brackets = true;
        else if (ch == ']') inside_brackets = false;
    }
    const std::string_view text(s_ + p_, static_cast<std::size_t>(q - p_));
    if (at(q) == ':') {
        // A port without a host is refused for every scheme.
        if (text.empty()) return false;
        HostKind kind;
        // The host may be partly written when this fails. Url::parse then throws the whole object
        // away.
        if (!parse_host(text, !special(), url_.host_, kind)) return false;
        url_.host_kind_ = kind;
        state_ = State::port;
        p_ = q;
    } else {
        if (special() && text.empty()) return false;
        HostKind kind;
        if (!parse_host(text, !special(), url_.host_, kind)) return false;
        url_.host_kind_ = kind;
        state_ = State::path_start;
        // One before the delimiter, so the next state sees the slash, "?" or "#" itself.
        p_ = q - 1;
    }
    return true;
}

bool Parser::port_state() {
    std::ptrdiff_t q = p_;
    std::uint32_t value = 0;
    while (q < n_ && is_digit(static_cast<unsigned char>(s_[q]))) {
        value = value * 10 + static_cast<std::uint32_t>(s_[q] - '0');
        // Checked after every digit, so a long run of digits cannot overflow the value. Leading
        // zeros are accepted: "0080" is 80.
        if (value > 65535) return false;
        ++q;
    }
    const int end = at(q);
    if (!(end == kEof || end == '/' || end == '?' || end == '#' || (special() && end == '\\')))
        return false;
    // A colon without digits leaves the port unset and is no failure.
    if (q > p_) {
        const auto port = static_cast<std::uint16_t>(value);
        if (default_port(url_.special_) == port) url_.port_.reset();
        else url_.port_ = port;
    }
    state_ = State::path_start;
    p_ = q - 1;
    return true;
}

bool Parser::file_state(int c) {
    set_scheme("file");
    // A file URL has a host from the start, which stays empty until a base or "//" with a name
    // supplies one.
    set_empty_host();
    if (c == '/' || c == '\\') {
        state_ = State::file_slash;
    } else if (base_ && base_->special_ == Special::file) {
        url_.host_ = base_->host_;
        url_.host_kind_ = base_->host_kind_;
        url_.path_ = base_->path_;
        copy_query_from_base();
        if (!begin_query_or_fragment(c, state_) && c != kEof) {
            clear_query();
            // A drive letter discards the whole base path, other text just its last segment.
            // Against the path "/C:/x", "file:D:/y" gives "/D:/y" and "file:y" gives "/C:/y".
            if (!starts_with_drive_letter(input_.substr(static_cast<std::size_t>(p_)))) shorten_path();
            else url_.path_.clear();
            state_ = State::path;
            --p_;
        }
    } else {
        state_ = State::path;
        --p_;
    }
    return true;
}

bool Parser::file_slash_state(int c) {
    if (c == '/' || c == '\\') {
        state_ = State::file_host;
    } else {
        if (base_ && base_->special_ == Special::file) {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            // A path from the root stays on the base's drive: "/x" against "/C:/a" first takes
            // over the three characters "/C:" and ends as "/C:/x". A reference with its own drive
            // letter takes nothing over.
            if (!starts_with_drive_letter(input_.substr(static_cast<std::size_t>(std::min(p_, n_)))) &&
                first_segment_is_normalised_drive(base_->path_))
                url_.path_.append(base_->path_, 0, 3);
        }
        state_ = State::path;
        --p_;
    }
    return true;
}

bool Parser::file_host_state() {
    std::ptrdiff_t q = p_;
    while (q < n_ && s_[q] != '/' && s_[q] != '\\' && s_[q] != '?' && s_[q] != '#') ++q;
    const std::string_view text(s_ + p_, static_cast<std::size_t>(q - p_));
    // All three outcomes below go on at the delimiter, so the position is set once for them.
    p_ = q - 1;
    if (is_drive_letter(text)) {
        // "file://C:/x": the drive letter is the first path segment;
        // the path state_ goes on with it in the buffer_.
        buffer_.assign(text);
        state_ = State::path;
    } else if (text.empty()) {
        set_empty_host();
        state_ = State::path_start;
    } else {
        HostKind kind;
        if (!parse_host(text, false, url_.host_, kind)) return false;
        if (url_.host_ == "localhost") {
            url_.host_.clear();
            kind = HostKind::empty;
        }
        url_.host_kind_ = kind;
        state_ = State::path_start;
    }
    return true;
}

bool Parser::path_start_state(int c) {
    if (special()) {
        state_ = State::path;
        // A slash is used up here, because path_state writes the one before each segment itself.
        if (c != '/' && c != '\\') --p_;
    } else if (!begin_query_or_fragment(c, state_) && c != kEof) {
        state_ = State::path;
        if (c != '/') --p_;
    }
    return true;
}

bool Parser::path_state(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
        // The segment is tested in encoded form. The path set leaves ".", "%" and "|" alone, so
        // dots, "%2e" and drive letters can still be recognised.
        if (is_double_dot(buffer_)) {
            shorten_path();
            // As the last segment, ".." leaves a closing slash: "/a/b/.." shrinks to "/a" and ends
            // as "/a/".
            if (!slash) url_.path_ += '/';
        } else if (is_single_dot(buffer_)) {
            // "." adds no segment, but at the end it too leaves the slash: "/a/." gives "/a/".
            if (!slash) url_.path_ += '/';
        } else {
            if (url_.special_ == Special::file && url_.path_.empty() && is_drive_letter(buffer_))
                buffer_[1] = ':';
            // Empty segments are stored as well, so "/a//b" keeps both slashes and a final "/"
            // survives.
            url_.path_ += '/';
            url_.path_ += buffer_;
        }
        buffer_.clear();
        // Does nothing for a slash, and the path state goes on with the next segment.
        begin_query_or_fragment(c, state_);
    } else {
        std::ptrdiff_t q = p_ + 1;
        const bool backslash_ends = special();
        while (q < n_) {
            const char ch = s_[q];
            if (ch == '/' || ch == '?' || ch == '#' || (backslash_ends && ch == '\\')) break;
            ++q;
        }
        encode_into(s_ + p_, static_cast<std::size_t>(q - p_), EncodeSet::path, buffer_);
        // The whole run up to the delimiter was taken, and the next step sees the delimiter or the
        // end and closes the segment.
        p_ = q - 1;
    }
    return true;
}

bool Parser::opaque_path_state(int c) {
    // Only "?" and "#" end an opaque path. Slashes and dots have no meaning in it, and inner
    // spaces stay, since the set used here does not hold them.
    if (!begin_query_or_fragment(c, state_) && c != kEof) {
        std::ptrdiff_t q = p_ + 1;
        while (q < n_ && s_[q] != '?' && s_[q] != '#') ++q;
        encode_into(s_ + p_, static_cast<std::size_t>(q - p_), EncodeSet::c0_control, url_.path_);
        p_ = q - 1;
    }
    return true;
}

bool Parser::query_state(int c) {
    if (c == '#') {
        start_fragment();
        state_ = State::fragment;
    } else if (c != kEof) {
        // Only "#" ends a query; a further "?" is ordinary text. At least one byte is left here,
        // because the end of the input was ruled out above.
        const void* hash = std::memchr(s_ + p_, '#', static_cast<std::size_t>(n_ - p_));
        const std::ptrdiff_t q = hash ? static_cast<const char*>(hash) - s_ : n_;
        encode_into(s_ + p_, static_cast<std::size_t>(q - p_),
                    special() ? EncodeSet::special_query : EncodeSet::query, url_.query_);
        p_ = q - 1;
    }
    return true;
}

bool Parser::fragment_state(int c) {
    if (c != kEof) {
        // Nothing ends a fragment, so the rest is taken in one go, further "#" characters
        // included.
        encode_into(s_ + p_, static_cast<std::size_t>(n_ - p_), EncodeSet::fragment, url_.fragment_);
        p_ = n_ - 1;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Public functions

void percent_encode(std::string_view input, EncodeSet set, std::string& out) {
    // Appends to what is already there, so a longer text can be built in one string. The input
    // must not point into that string.
    encode_into(input.data(), input.size(), set, out);
}

std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    out.reserve(input.size());
    encode_into(input.data(), input.size(), set, out);
    return out;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char ch = input[i];
        // A "%" without two hexadecimal digits after it is copied as it is, so "100%" and "%zz"
        // come back unchanged. Decoded bytes are not looked at again: "%2541" gives "%41". The
        // result can hold any byte, NUL and ill-formed UTF-8 included.
        if (ch == '%' && i + 2 < input.size() && is_hex(static_cast<unsigned char>(input[i + 1])) &&
            is_hex(static_cast<unsigned char>(input[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(input[i + 2])));
            i += 2;
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    std::string out;
    // Covers the domain rules alone. Decoding escapes and recognising IPv4 numbers is left to
    // parse_host.
    if (!domain_to_ascii_into(domain, be_strict, out)) return std::nullopt;
    return out;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
    std::optional<Url> url(std::in_place);
    Parser parser(base, *url);
    // The parser writes straight into the result, so a failed run must clear it, or a half-filled
    // URL would be returned.
    if (!parser.run(input)) url.reset();
    return url;
}

namespace {

// Error texts may reach logs: a user name and password in the authority
// are shown as "***".
std::string without_userinfo(std::string_view text) {
    std::size_t slashes = text.find("//");
    if (slashes == std::string_view::npos) return std::string(text);
    std::size_t start = slashes + 2;
    std::size_t end = text.find_first_of("/?#\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, start)) + "***" + std::string(text.substr(start + at));
}

}  // namespace

Url Url::parse_or_throw(std::string_view input, const Url* base) {
    auto url = parse(input, base);
    if (url) return std::move(*url);
    // Long inputs are cut at a character boundary to keep the message readable.
    constexpr std::size_t kShown = 200;
    // Runs before the text is cut, as the cut could remove the "@" that the search relies on. The
    // string must outlive the view set on the next line.
    const std::string redacted = without_userinfo(input);
    input = redacted;
    std::string shown(input.substr(0, kShown));
    if (input.size() > kShown) {
        while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
        // What remains at the end is ASCII or the lead byte of the last character. The lead goes
        // as well, even if its character was complete, so no character is left cut in half.
        if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
        shown += "...";
    }
    if (base)
        throw Error(fmt::format("Invalid URL: \"{}\" (relative to \"{}\")", shown, without_userinfo(base->href())));
    throw Error(fmt::format("Invalid URL: \"{}\"", shown));
}

bool Url::can_parse(std::string_view input, const Url* base) { return parse(input, base).has_value(); }

// The target only has to accept characters and text through "+=". A string and a running hash both
// do, so href and href_hash work on the same bytes and cannot drift apart.
template <class Sink>
void Url::serialise(Sink& out) const {
    out += scheme_;
    out += ':';
    // Any host brings the "//", an empty one too.
    if (host_kind_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host_;
        if (port_) {
            // append_decimal writes to strings only, so the digits take a detour that suits every
            // target.
            std::string digits;
            append_decimal(*port_, digits);
            out += ':';
            out += digits;
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // "web+demo:/.//not-a-host/": keeps the path from reading as a host.
        out += "/.";
    }
    out += path_;
    if (has_query_) {
        out += '?';
        out += query_;
    }
    if (has_fragment_) {
        out += '#';
        out += fragment_;
    }
}

std::string Url::href() const {
    std::size_t size = scheme_.size() + 1 + path_.size() + 2;
    // An upper bound, so the string does not have to grow while it is written: 2 for the slashes,
    // 2 for the colon and "@" of the user info, and 6 for a colon and five port digits.
    if (host_kind_) size += 2 + username_.size() + password_.size() + 2 + host_.size() + 6;
    if (has_query_) size += 1 + query_.size();
    if (has_fragment_) size += 1 + fragment_.size();
    std::string out;
    out.reserve(size);
    serialise(out);
    return out;
}

namespace {

// FNV-1a over the bytes of a serialisation as they are written.
struct HrefHash {
    // The standard 64-bit starting value; the factor below is the prime that belongs to it.
    std::uint64_t value = 0xcbf29ce484222325ULL;
    HrefHash& operator+=(char c) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits, so the
        // hash does not depend on whether char is signed.
        value = (value ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        return *this;
    }
    // Works byte by byte, so the way the serialiser divides its output into pieces does not affect
    // the hash.
    HrefHash& operator+=(std::string_view text) {
        for (char c : text) *this += c;
        return *this;
    }
};

}  // namespace

std::size_t Url::href_hash() const noexcept {
    // Hashes the text href would return without building it, so URLs with equal text have equal
    // hashes. The cast at the end drops the upper half where size_t has 32 bits.
    HrefHash hash;
    serialise(hash);
    return static_cast<std::size_t>(hash.value);
}

std::string Url::origin() const {
    switch (special_) {
    case Special::http:
    case Special::https:
    case Special::ws:
    case Special::wss:
    case Special::ftp: {
        std::string out;
        out.reserve(scheme_.size() + 3 + host_.size() + 6);
        out += scheme_;
        out += "://";
        out += host_;
        // A default port was stored as none while parsing, so it does not show up in the origin.
        if (port_) {
            out += ':';
            append_decimal(*port_, out);
        }
        return out;
    }
    case Special::file:
        return "null";
    case Special::none:
        break;
    }
    if (scheme_ == "blob") {
        const auto inner = parse(path_);
        if (inner && (inner->special_ == Special::http || inner->special_ == Special::https)) return inner->origin();
    }
    return "null";
}

std::string Url::protocol() const {
    std::string out;
    out.reserve(scheme_.size() + 1);
    out += scheme_;
    out += ':';
    return out;
}

std::string Url::host() const {
    if (!host_kind_) return {};
    // An unset port may also mean the scheme's default, so a URL given with ":443" under https
    // shows the host alone.
    if (!port_) return host_;
    return fmt::format("{}:{}", host_, *port_);
}

// IPv6 addresses keep their brackets. The view points into this URL and must not outlive it.
std::string_view Url::hostname() const { return host_kind_ ? std::string_view(host_) : std::string_view(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// An empty query looks the same as none here; query() tells the two apart.
std::string Url::search() const { return has_query_ && !query_.empty() ? "?" + query_ : std::string(); }

// A lone "#" gives an empty text in the same way, and fragment() still reports it.
std::string Url::hash() const { return has_fragment_ && !fragment_.empty() ? "#" + fragment_ : std::string(); }

// Stays empty when no port was given and the scheme has no default.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(special_); }

std::vector<std::string_view> Url::path_segments() const {
    std::vector<std::string_view> segments;
    // An opaque path has no segments, so the list is empty, as it is for an empty path.
    if (opaque_path_) return segments;
    const std::string_view path(path_);
    std::size_t start = 0;
    // The start stands on the slash before each segment. "/a/" gives "a" and an empty segment, and
    // "/" gives a single empty one. The views point into this URL's path.
    while (start < path.size()) {
        const auto next = path.find('/', start + 1);
        const auto end = next == std::string_view::npos ? path.size() : next;
        segments.push_back(path.substr(start + 1, end - start - 1));
        start = end;
    }
    return segments;
}

std::optional<std::string_view> Url::query() const {
    if (!has_query_) return std::nullopt;
    return std::string_view(query_);
}

std::optional<std::string_view> Url::fragment() const {
    if (!has_fragment_) return std::nullopt;
    return std::string_view(fragment_);
}

// The copy is a temporary, so the call goes to the overload below and this URL keeps its fragment.
Url Url::without_fragment() const& { return Url(*this).without_fragment(); }

Url Url::without_fragment() && {
    fragment_.clear();
    // The flag has to go along with the text, or the serialiser would still write a "#". This
    // overload changes the object itself and moves its strings out without copying them.
    has_fragment_ = false;
    return std::move(*this);
}

}  // namespace wick_core::url
