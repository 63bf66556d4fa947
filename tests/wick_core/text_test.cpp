#include "wick_core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

using namespace wick_core;

namespace {

// The sequences a name from a server or a file system may hold: each
// malformed form is refused on its own and inside other text.
TEST(Text, IsUtf8AcceptsWellFormedTextOnly) {
    struct Case {
        std::string text;
        bool utf8;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xd1\x85", true},                  // "х"
        {"\xf0\x9f\x98\x80", true},          // U+1F600
        {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
        {std::string("a\0b", 3), true},      // NUL is a code point
        {"a\xff" "b", false},
        {"\x85", false},                     // a lone continuation byte
        {"\xd1", false},                     // truncated "х"
        {"\xc0\xaf", false},                 // overlong "/"
        {"\xe0\x80\xae", false},             // overlong "."
        {"\xed\xa0\x80", false},             // a surrogate
        {"\xf4\x90\x80\x80", false},         // above U+10FFFF
        {"ok \xf0\x9f\x98", false},          // truncated at the end
    };
    for (const Case& c : cases) EXPECT_EQ(text::is_utf8(c.text), c.utf8) << testing::PrintToString(c.text);
}

TEST(Text, NextCodePointAdvancesOnlyOverWellFormedSequences) {
    const std::string_view text = "a\xd1\x85\xff";
    std::size_t i = 0;
    EXPECT_EQ(text::next_code_point(text, i), 'a');
    EXPECT_EQ(i, 1u);
    EXPECT_EQ(text::next_code_point(text, i), 0x445);
    EXPECT_EQ(i, 3u);
    EXPECT_EQ(text::next_code_point(text, i), -1);
    EXPECT_EQ(i, 3u);
}

TEST(Text, HasWhiteSpaceFindsUnicodeSpacesNotMalformedBytes) {
    EXPECT_FALSE(text::has_white_space("/a/b"));
    EXPECT_TRUE(text::has_white_space("/a b"));
    EXPECT_TRUE(text::has_white_space("/a\tb"));
    EXPECT_TRUE(text::has_white_space("/a\xc2\xa0" "b"));      // no-break space
    EXPECT_TRUE(text::has_white_space("/a\xe3\x80\x80" "b"));  // ideographic space
    EXPECT_FALSE(text::has_white_space("/a\xff" "b"));
}

// Names and paths are shown with each maximal ill-formed part replaced by
// one U+FFFD: a truncated sequence is one, every byte that cannot begin or
// go on a sequence is one of its own.
TEST(Text, Utf8LossyReplacesEachMaximalIllFormedPart) {
    const std::string r = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain \xd1\x85", "plain \xd1\x85"},
        {"a\xff" "b", "a" + r + "b"},
        {"\xe2\x82", r},                // truncated euro sign
        {"\xe2\x82" "a", r + "a"},
        {"\xf0\x9f\x98", r},            // truncated U+1F600
        {"\xc0\xaf", r + r},             // overlong "/"
        {"\xed\xa0\x80", r + r + r},     // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& [bytes, shown] : cases) EXPECT_EQ(text::utf8_lossy(bytes), shown) << testing::PrintToString(bytes);
}

TEST(Text, TrimWhiteSpaceRemovesUnicodeSpacesAtBothEnds) {
    EXPECT_EQ(text::trim_white_space(" \t\xe3\x80\x80" "a b\xc2\xa0\n"), "a b");
    EXPECT_EQ(text::trim_white_space("\xc2\xa0"), "");
    EXPECT_EQ(text::trim_white_space("a\xc2"), "a\xc2");  // a truncated no-break space stays
    EXPECT_EQ(text::trim_white_space("\x80\xc2\xa0"), "\x80");
}

}  // namespace
