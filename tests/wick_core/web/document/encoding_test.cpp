/*
 * Checks how bytes become UTF-8 text: finding an encoding by its label, decoding with a named
 * encoding, and choosing the encoding of a whole document. The label and single-byte tests take
 * their expectations from tables in the test data; the multi-byte tests use short strings written
 * out here. The last test goes through web::decode, where the content type, the byte-order mark
 * and declarations inside the document compete. Malformed input never fails: it shows up as
 * replacement characters.
 */
#include "wick_core/web/document/encoding.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/support.hpp"
#include "wick_core/json.hpp"
#include "wick_core/web/decode.hpp"
#include "wick_core/web/media.hpp"

namespace wick_core::web::encoding {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// Encodes one code point in one to three bytes, which reaches up to U+FFFF; a larger value would
// lose its upper bits. For U+042F the second branch gives 0xC0 | 0x10 = D0 and 0x80 | 0x2F = AF.
std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(EncodingLabels, EveryLabelOfTheStandardNamesItsEncoding) {
    json::Value groups = json::parse(tarnwick_test::read_testdata("encoding/encodings.json"));
    std::size_t labels = 0;
    for (const auto& group : groups)
        for (const auto& encoding : group["encodings"]) {
            std::string name = encoding["name"];
            for (const auto& label : encoding["labels"]) {
                std::string text = label;
                EXPECT_EQ(for_label(text), name) << text;
                // White space around a label and its letter case must not matter, so each label is
                // tried a second time in capitals between a space, a tab and a newline.
                std::string shouted = " \t" + text + "\n";
                for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                EXPECT_EQ(for_label(shouted), name) << shouted;
                ++labels;
            }
        }
    // Guards the loops above: with an empty or differently shaped table they would pass without
    // checking anything.
    EXPECT_GT(labels, 200u);

    // Where a general-purpose alias table differs from the standard.
    struct Case {
        const char* label;
        // Empty when the label names no encoding.
        std::optional<std::string_view> name;
    };
    // The last label has a no-break space inside, which must not be dropped as white space. Its
    // literal is split because the escape \xA0 would otherwise take the 8 as another hex digit.
    const Case cases[] = {
        {"latin1", "windows-1252"},   {"ascii", "windows-1252"},     {"iso-8859-1", "windows-1252"},
        {"us-ascii", "windows-1252"}, {"iso-2022-kr", "replacement"}, {"x-user-defined", "x-user-defined"},
        {"gb2312", "GBK"},            {"utf-16", "UTF-16LE"},         {"replacement", "replacement"},
        {"utf-7", std::nullopt},      {"", std::nullopt},             {"utf\xC2\xA0" "8", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(for_label(c.label), c.name) << c.label;
}

TEST(SingleByteDecoders, FollowTheStandardsIndexes) {
    json::Value groups = json::parse(tarnwick_test::read_testdata("encoding/encodings.json"));
    for (const auto& group : groups) {
        // Only this group is checked byte by byte; its encodings map each byte by itself, so 256
        // inputs cover them completely.
        if (group["heading"] != "Legacy single-byte encodings") continue;
        for (const auto& encoding : group["encodings"]) {
            std::string name = encoding["name"];
            // ISO-8859-8-I has the same byte table as ISO-8859-8, so it is checked against that
            // file.
            std::string file = name == "ISO-8859-8-I" ? "iso-8859-8" : name;
            for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // One slot for each byte from 0x80 up. A slot that the file leaves unmentioned keeps
            // the replacement character, which is what an unassigned byte must decode to.
            std::vector<std::string> expected(128, kFffd);
            std::istringstream lines(tarnwick_test::read_testdata("encoding/index-" + file + ".txt"));
            for (std::string line; std::getline(lines, line);) {
                // Blank lines and those starting with # carry no mapping.
                if (line.empty() || line[0] == '#') continue;
                std::istringstream fields(line);
                unsigned pointer = 0;
                std::string code;
                // The pointer is read as a decimal number and counts from byte 0x80; the code
                // point is kept as text because it is hexadecimal.
                fields >> pointer >> code;
                expected[pointer] = utf8_of(static_cast<char32_t>(std::stoul(code, nullptr, 16)));
            }
            for (unsigned byte = 0; byte < 256; ++byte) {
                std::string in(1, static_cast<char>(byte));
                // Bytes below 0x80 stand for themselves; byte 0x80 is found at pointer 0 and byte
                // 0xFF at pointer 127.
                std::string want = byte < 0x80 ? in : expected[byte - 0x80];
                // ASSERT, not EXPECT: a wrong table would otherwise report up to 256 failures for
                // each encoding.
                ASSERT_EQ(decode_as(name, in), want) << name << " byte " << byte;
            }
        }
    }
    EXPECT_EQ(decode_as("x-user-defined", "a\x80\xFF"), "a\xEF\x9E\x80\xEF\x9F\xBF");  // U+F780, U+F7FF
    // The replacement encoding turns a whole text into a single replacement character, whatever
    // its length, but an empty text stays empty.
    EXPECT_EQ(decode_as("replacement", "anything"), kFffd);
    EXPECT_EQ(decode_as("replacement", ""), "");
}

TEST(UnicodeDecoders, ReplaceMalformedInputAtTheRightPlaces) {
    struct Case {
        const char* encoding;
        std::string in;
        std::string out;
    };
    // Inputs with zero bytes are built with an explicit length, since a plain literal would end at
    // the first zero. Some literals are split so that a following letter is not read as part of a
    // hex escape. In the UTF-16LE pair, 3D D8 and 00 DE are the units D83D and DE00, which combine
    // to 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    const Case cases[] = {
        {"UTF-8", "a\x80" "b", "a" + kFffd + "b"},
        {"UTF-8", "\xE2\x82", kFffd},                          // truncated: one replacement
        {"UTF-8", "\xE2\x82" "a", kFffd + "a"},                // the byte that ends it is read again
        {"UTF-8", "\xF0\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},  // overlong: each byte
        {"UTF-8", "\xED\xA0\x80", kFffd + kFffd + kFffd},      // a surrogate
        {"UTF-8", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
        {"UTF-8", "\xC0\xAF", kFffd + kFffd},
        {"UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"UTF-16LE", std::string("a\0", 2), "a"},
        {"UTF-16LE", std::string("a\0b", 3), "a" + kFffd},     // odd trailing byte
        {"UTF-16LE", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
        {"UTF-16LE", std::string("\x3D\xD8" "a\0", 4), kFffd + "a"},  // lone lead, then the unit itself
        {"UTF-16LE", std::string("\x00\xDE", 2), kFffd},       // lone trail
        {"UTF-16LE", std::string("\x3D\xD8", 2), kFffd},       // lead at the end
        {"UTF-16BE", std::string("\0a\xD8\x3D\xDE\x00", 6), "a\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_as(c.encoding, c.in), c.out) << c.encoding << " " << c.in;

    // A byte-order mark overrides the encoding and is removed.
    EXPECT_EQ(decode_with_bom("windows-1251", "\xEF\xBB\xBF\xD0\xAF"), "Я");
    // After the mark FF FE the bytes 2F 04 form the unit 042F, low byte first; the next line has
    // the same unit with its high byte first.
    EXPECT_EQ(decode_with_bom("UTF-8", std::string("\xFF\xFE\x2F\x04", 4)), "Я");
    EXPECT_EQ(decode_with_bom("UTF-8", std::string("\xFE\xFF\x04\x2F", 4)), "Я");
    // Without a mark the given encoding is used.
    EXPECT_EQ(decode_with_bom("windows-1251", "\xDF"), "Я");
}

TEST(CjkDecoders, KnownByteStrings) {
    struct Case {
        const char* encoding;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Shift_JIS", "\x93\xFA\x96\x7B", "日本"},
        {"Shift_JIS", "\x87\x40", "①"},  // a Windows extension
        {"EUC-JP", "\xC6\xFC\xCB\xDC", "日本"},
        {"ISO-2022-JP", "\x1B$B" "F|K\\" "\x1B(B" "a", "日本a"},
        {"Big5", "\xA4\xA4\xA4\xE5", "中文"},
        {"EUC-KR", "\xC7\xD1\xB1\xB9", "한국"},
        {"GBK", "\xD6\xD0\xCE\xC4", "中文"},
        {"gb18030", "\xD6\xD0\x81\x30\x81\x30", "中\xC2\x80"},
        {"Shift_JIS", "a\x93", "a" + kFffd},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_as(c.encoding, c.in), c.out) << c.encoding;
}

TEST(Decode, CharsetParameterThenMetaThenUtf8) {
    // These bytes are not valid UTF-8, so a wrong choice of encoding leaves replacement characters
    // in the text.
    const std::string cyrillic = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in windows-1251
    const std::string page = "<html><head><meta charset=\"windows-1251\"></head><body>" + cyrillic + "</body>";
    struct Case {
        std::string body;
        const char* content_type;
        // True when windows-1251 must be chosen, false when the body must be read as UTF-8.
        bool cyrillic;
    };
    // A charset in the content type goes first, even one that names nothing: it still stops the
    // search of the document, as the nonsense row shows. A meta with an unknown label is passed
    // over, while a meta naming utf-16le ends the search and means UTF-8. In the row with 1100
    // spaces the declaration starts past byte 1024 and is not seen.
    const Case cases[] = {
        {cyrillic, "text/plain; charset=windows-1251", true},
        {cyrillic, "text/css; CHARSET = \"'cp1251'\"", true},
        {cyrillic, "text/html; foo; charset=cp1251", true},
        {page, "text/html", true},
        {page, "TEXT/HTML ", true},
        {page, "text/html; charset=nonsense", false},  // the document is not searched then
        {page, "text/css", false},
        // The prescan's two forms; the first meta naming a known encoding wins.
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">" + cyrillic, "text/html", true},
        {"<meta HTTP-EQUIV=content-type content='text/html;charset = \"cp1251\"'>" + cyrillic, "text/html", true},
        {"<meta http-equiv=refresh content=\"charset=windows-1251\">" + cyrillic, "text/html", false},
        {"<meta charset=nonsense><meta charset=windows-1251>" + cyrillic, "text/html", true},
        {"<meta charset=utf-16le><meta charset=windows-1251>" + cyrillic, "text/html", false},  // UTF-8 then
        // The prescan reads bytes, not a parse: comments, other tags' attribute
        // values and anything past the first 1024 bytes hide a declaration.
        {"<!-- <meta charset=windows-1251> --><p>" + cyrillic, "text/html", false},
        {"<p title=\"<meta charset=windows-1251>\">" + cyrillic, "text/html", false},
        {"<p title='x' data-a=b><META  CHARSET = 'cp1251' >" + cyrillic, "text/html", true},
        {"<!---->" + std::string(1100, ' ') + "<meta charset=windows-1251>" + cyrillic, "text/html", false},
        {"<meta/charset=windows-1251>" + cyrillic, "text/html", true},
        {"<meta content=\"text/html; charset=windows-1251\">" + cyrillic, "text/html", false},  // no http-equiv
        {"<meta charset=\"windows-1251" + cyrillic, "text/html", false},  // never closed
        // A style sheet's own @charset rule, exactly at its start.
        {"@charset \"windows-1251\"; a::before { content: \"" + cyrillic + "\" }", "text/css", true},
        {" @charset \"windows-1251\"; " + cyrillic, "text/css", false},
    };
    for (const auto& c : cases) {
        std::string text = web::decode(c.body, c.content_type);
        // The two checks together demand a clear outcome: either the word is readable and nothing
        // was replaced, or the word is missing and replacements are present.
        EXPECT_EQ(text.find("Привет") != std::string::npos, c.cyrillic) << c.content_type;
        EXPECT_EQ(text.find(kFffd) != std::string::npos, !c.cyrillic) << c.content_type;
    }
    // The mark outranks even the charset of the content type. The length is given because of the
    // zero bytes in the UTF-16 text.
    EXPECT_EQ(web::decode(std::string("\xFF\xFEh\0i\0", 6), "text/html; charset=windows-1251"), "hi");
    // "Привет" in KOI8-R, declared only in the http-equiv form.
    EXPECT_EQ(web::decode("<meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\"><p>\xF0\xD2\xC9\xD7\xC5\xD4",
                          "text/html"),
              "<meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\"><p>Привет");
    // The type is compared as a whole up to its parameters, so text/htmlx is not HTML although it
    // begins like it, and an empty type is not CSS.
    EXPECT_TRUE(web::html_type("application/xhtml+xml"));
    EXPECT_FALSE(web::html_type("text/htmlx"));
    EXPECT_TRUE(web::css_type("text/css;x=1"));
    EXPECT_FALSE(web::css_type(""));
}

}  // namespace
}  // namespace wick_core::web::encoding
