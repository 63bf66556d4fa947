// robots.txt for one agent: groups, merging, longest match, wildcards,
// percent-encoding, byte-order mark and line endings.
#include <gtest/gtest.h>

#include "wick_core/web/download/robots.hpp"

namespace robots = wick_core::web::robots;

namespace {

// Each row is a complete robots.txt text, one path to ask about and the verdict expected. The name
// takes no part in the check and is printed when the row fails.
struct Case {
    const char* name;
    // Line ends are spelled out in the text because the rows cover LF, CR and CRLF files.
    const char* rules;
    // May carry a query or percent-escapes, since both take part in matching.
    const char* path;
    // True both when an allow rule wins and when no rule applies at all.
    bool allowed;
};

// Drawn from RFC 9309's examples and its edge cases.
const Case CASES[] = {
    {"empty rules allow", "", "/a", true},
    {"wildcard group applies", "User-agent: *\nDisallow: /private\n", "/private/x", false},
    {"other agent's group ignored", "User-agent: other\nDisallow: /\n", "/a", true},
    {"own group wins over the wildcard", "User-agent: *\nDisallow: /\n\nUser-agent: Tarnwick\nAllow: /\n", "/a", true},
    {"agent case-insensitive", "User-agent: tarnWICK\nDisallow: /x\n", "/x", false},
    {"agent with version", "User-agent: Tarnwick/1.0\nDisallow: /x\n", "/x", false},
    {"own groups merge", "User-agent: Tarnwick\nDisallow: /a\n\nUser-agent: Tarnwick\nDisallow: /b\n", "/b", false},
    {"consecutive agents share a group", "User-agent: foo\nUser-agent: Tarnwick\nDisallow: /a\n", "/a", false},
    {"rules before any agent ignored", "Disallow: /\nUser-agent: *\nAllow: /\n", "/a", true},
    {"longest match wins", "User-agent: *\nAllow: /folder/page\nDisallow: /folder/\n", "/folder/page", true},
    {"longer disallow wins", "User-agent: *\nAllow: /folder\nDisallow: /folder/page\n", "/folder/page", false},
    {"allow wins a tie", "User-agent: *\nAllow: /page\nDisallow: /page\n", "/page", true},
    {"star matches any", "User-agent: *\nDisallow: /*.gif$\n", "/a/b.gif", false},
    {"dollar anchors", "User-agent: *\nDisallow: /*.gif$\n", "/a/b.gif?x", true},
    {"star in the middle", "User-agent: *\nDisallow: /a*z\n", "/abcz/d", false},
    {"prefix match", "User-agent: *\nDisallow: /fish\n", "/fish.html", false},
    {"case-sensitive path", "User-agent: *\nDisallow: /fish\n", "/Fish", true},
    {"query is part of the path", "User-agent: *\nDisallow: /*?id=\n", "/page?id=3", false},
    {"empty disallow allows", "User-agent: *\nDisallow:\n", "/a", true},
    {"robots.txt always allowed", "User-agent: *\nDisallow: /\n", "/robots.txt", true},
    {"encoded unreserved decoded", "User-agent: *\nDisallow: /%7Efoo\n", "/~foo", false},
    {"encoded reserved kept", "User-agent: *\nDisallow: /a%2Fb\n", "/a/b", true},
    {"raw UTF-8 in rules", "User-agent: *\nDisallow: /\xD1\x84\n", "/%D1%84", false},
    {"hex case normalised", "User-agent: *\nDisallow: /%d1%84\n", "/%D1%84", false},
    {"byte-order mark", "\xEF\xBB\xBFUser-agent: *\nDisallow: /a\n", "/a", false},
    {"CR line endings", "User-agent: *\rDisallow: /a\r", "/a", false},
    {"CRLF line endings", "User-agent: *\r\nDisallow: /a\r\n", "/a", false},
    {"comments", "User-agent: * # all\nDisallow: /a # no\n", "/a", false},
    {"spaces around the colon", "user-agent :  *\ndisallow :  /a\n", "/a", false},
    {"sitemap line does not end the group", "User-agent: *\nSitemap: http://x/s.xml\nDisallow: /a\n", "/a", false},
    {"disallow everything", "User-agent: *\nDisallow: /\n", "/", false},
};

// The longest matching rule decides, whatever the order of the lines: for "/folder/page", an allow
// of 12 characters beats the disallow "/folder/" of 8, while a disallow of 12 beats the allow
// "/folder" of 7. Equal lengths go to allow.
TEST(Robots, Table) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure.
    for (const Case& c : CASES)
        EXPECT_EQ(robots::allowed_path(c.rules, robots::kAgent, c.path), c.allowed) << c.name;
}

// "%7e" and "%41" stand for unreserved characters, so they are decoded to "~" and "A". "%2f" stays
// escaped because a bare slash would change the path's structure, and gets upper-case digits. The
// raw bytes C3 A9 are escaped, so both spellings of a path compare equal.
TEST(Robots, Normalise) {
    EXPECT_EQ(robots::normalise("/%7e%41%2f\xC3\xA9"), "/~A%2F%C3%A9");
}

}  // namespace
