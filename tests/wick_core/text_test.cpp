#include "wick_core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace
