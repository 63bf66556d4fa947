/*
 * Takes HTTP options from their JSON text to their limits. The first three tests send text through
 * HttpOptions::parse and compare the object, the text written back by compact() or pretty(), or
 * the error. The last two start from default options, change them and expect validate() or
 * validate_rules() to accept them or throw one exact message. Messages are compared in English
 * except where i18n::with_language switches to Russian, so rewording one breaks these tests.
 */
#include "wick_core/source/http_options.hpp"

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::web {
// A callable that throws nothing gives "no error", the text the accepting cases compare with.
constexpr auto* english_error_of = &tarnwick_test::error_in_english;

namespace {

// Compared character by character, so key order and the absence of parallel_downloads are part of
// the expected result.
const std::string kDefaults =
    R"({"max_pages":200,"max_depth":3,"max_megabytes":250,"respect_robots":true,"restrict_to_section":false,)"
    R"("use_sitemap":false,"additional_urls":[],"include_paths":[],"exclude_paths":[],"resource_types":[],)"
    R"("cdn_origins":[],"basic_auth":false,"use_cookies":false,"browser_render":false})";
const std::string kLists = "Each HTTP list can contain up to 32 entries of at most 4096 bytes each";
const std::string kPaths = "Enter paths starting with /, without spaces, query strings, or fragments";
const std::string kTypes = "Enter MIME types such as text/css or image/*";

TEST(HttpOptions, DefaultsAndCompactForm) {
    auto options = HttpOptions::parse("{}");
    EXPECT_EQ(options, HttpOptions{});
    EXPECT_EQ(options.compact(), kDefaults);
    EXPECT_EQ(HttpOptions::parse(kDefaults).compact(), kDefaults);

    // parallel_downloads appears only when it is not 4.
    options.parallel_downloads = 4;
    EXPECT_EQ(HttpOptions::parse(R"({"parallel_downloads":4})").compact(), kDefaults);
    options.parallel_downloads = 5;
    std::string five = options.compact();
    // The optional key has a fixed place between max_megabytes and respect_robots, not at the end.
    EXPECT_NE(five.find(R"("max_megabytes":250,"parallel_downloads":5,"respect_robots")"), std::string::npos);
    EXPECT_EQ(HttpOptions::parse(five), options);

    // Unknown keys are skipped and gone after the next write.
    EXPECT_EQ(HttpOptions::parse(R"({"future":{"x":[1]},"max_pages":7})").compact().find("future"), std::string::npos);

    // Listed byte by byte so that the span ends at the closing brace, with no terminating zero for
    // the parser to meet.
    const std::uint8_t bytes[] = {'{', '"', 'u', 's', 'e', '_', 'c', 'o', 'o', 'k', 'i', 'e', 's', '"', ':',
                                  't', 'r', 'u', 'e', '}'};
    EXPECT_TRUE(HttpOptions::parse(std::span<const std::uint8_t>(bytes)).use_cookies);
}

TEST(HttpOptions, PrettyAndSequenceForms) {
    HttpOptions options;
    options.additional_urls = {"https://a.test/x"};
    std::string pretty = options.pretty();
    // The 40 characters are 2 for the brace line, 20 for max_pages and 18 for max_depth, line
    // breaks included.
    EXPECT_EQ(pretty.substr(0, 40), "{\n  \"max_pages\": 200,\n  \"max_depth\": 3,\n");
    EXPECT_NE(pretty.find("\"additional_urls\": [\n    \"https://a.test/x\"\n  ],\n  \"include_paths\": [],"),
              std::string::npos);
    EXPECT_EQ(HttpOptions::parse(pretty), options);

    // Array elements fill the fields by position, here max_pages, max_depth and max_megabytes; the
    // fields after them keep their defaults.
    auto sequence = HttpOptions::parse(R"([10, 2, 30])");
    EXPECT_EQ(sequence.max_pages, 10u);
    EXPECT_EQ(sequence.max_megabytes, 30u);
    EXPECT_EQ(sequence.parallel_downloads, 4u);
    EXPECT_TRUE(sequence.respect_robots);
}

TEST(HttpOptions, ReaderErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A negative integer is an invalid value, while a fraction is already an invalid type. In the
    // 16-element array the numbers would also clash with the boolean fields, yet the length is
    // what gets reported, so the count is tested before the element types.
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct HttpOptions"},
        {R"("x")", R"(invalid type: string "x", expected struct HttpOptions)"},
        {R"({"max_pages":1,"max_pages":2})", "duplicate field `max_pages`"},
        {R"({"max_pages":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"max_pages":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"max_pages":null})", "invalid type: null, expected u64"},
        {R"({"use_sitemap":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"include_paths":"/a"})", R"(invalid type: string "/a", expected a sequence)"},
        {R"({"include_paths":[1]})", "invalid type: integer `1`, expected a string"},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]", "invalid length 16, expected struct HttpOptions with 15 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(english_error_of([&] { HttpOptions::parse(c.text); }), c.error) << c.text;
}

TEST(HttpOptions, ValidateChecksRangesThenLists) {
    // Each case starts from fresh defaults, which pass on their own, so an error can only come
    // from the change made.
    auto with = [](auto change) {
        HttpOptions options;
        change(options);
        return english_error_of([&] { options.validate(); });
    };
    EXPECT_EQ(with([](HttpOptions&) {}), "no error");
    // Zero is a legal depth, unlike the other three limits, which start at 1.
    EXPECT_EQ(with([](HttpOptions& o) { o.max_depth = 0; }), "no error");
    EXPECT_EQ(with([](HttpOptions& o) { o.max_pages = 0; }), "Set an HTTP page limit between 1 and 1000");
    EXPECT_EQ(with([](HttpOptions& o) { o.max_pages = 1001; }), "Set an HTTP page limit between 1 and 1000");
    EXPECT_EQ(with([](HttpOptions& o) { o.max_depth = 11; }), "Set an HTTP link depth between 0 and 10");
    EXPECT_EQ(with([](HttpOptions& o) { o.max_megabytes = 0; }), "Set an HTTP download limit between 1 and 2048 MiB");
    EXPECT_EQ(with([](HttpOptions& o) { o.max_megabytes = 2049; }),
              "Set an HTTP download limit between 1 and 2048 MiB");
    EXPECT_EQ(with([](HttpOptions& o) { o.parallel_downloads = 0; }), "Set between 1 and 16 parallel HTTP downloads");
    EXPECT_EQ(with([](HttpOptions& o) { o.parallel_downloads = 17; }), "Set between 1 and 16 parallel HTTP downloads");
    // Pages are checked before the lists, the lists after every range.
    EXPECT_EQ(with([](HttpOptions& o) {
                  // Three faults at once show which check runs first: only the page message may
                  // come out.
                  o.parallel_downloads = 0;
                  o.max_pages = 0;
                  o.include_paths = {"x"};
              }),
              "Set an HTTP page limit between 1 and 1000");
    EXPECT_EQ(with([](HttpOptions& o) { o.include_paths = {"x"}; }),
              "Enter paths starting with /, without spaces, query strings, or fragments");
    i18n::with_language(i18n::Language::Russian, [] {
        HttpOptions options;
        options.max_pages = 0;
        try {
            options.validate();
            // Without this, a validate() that throws nothing would let the test pass.
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), "HTTP: от 1 до 1000 страниц");
        }
    });
}

TEST(ValidateRules, SizesThenPathsThenTypes) {
    auto check = [](auto change) {
        HttpOptions options;
        change(options);
        return english_error_of([&] { validate_rules(options); });
    };
    EXPECT_EQ(check([](HttpOptions&) {}), "no error");
    // Both limits are inclusive: 32 entries and 4096 bytes still pass. The long entries are not
    // URLs, so validate_rules does not check the syntax of additional_urls.
    EXPECT_EQ(check([](HttpOptions& o) {
                  o.include_paths.assign(32, "/a");
                  o.additional_urls.assign(32, std::string(4096, 'x'));
              }),
              "no error");
    EXPECT_EQ(check([](HttpOptions& o) { o.cdn_origins.assign(33, "https://cdn.test"); }), kLists);
    EXPECT_EQ(check([](HttpOptions& o) { o.resource_types = {std::string(4097, 'a')}; }), kLists);
    // An empty entry is refused with the same message as one that is too long.
    EXPECT_EQ(check([](HttpOptions& o) { o.exclude_paths = {""}; }), kLists);
    // The list sizes come before any syntax check, in every list.
    EXPECT_EQ(check([](HttpOptions& o) {
                  // The path fault sits in an earlier list than the oversized one, so checking
                  // each list completely in turn would report kPaths here.
                  o.include_paths = {"no-slash"};
                  o.resource_types.assign(33, "text/css");
              }),
              kLists);

    // Unicode spaces count as spaces too: U+00A0, U+2000, U+3000 and the control U+0085, written
    // as UTF-8 bytes. The literals are split before "b" because a hex escape would otherwise take
    // that letter as another digit.
    for (std::string_view bad : {"docs", "/a?b", "/a#b", "/a b", "/a\\b", "/a\tb", "/a\xc2\xa0" "b", "/a\xe2\x80\x80" "b",
                                 "/a\xe3\x80\x80", "/a\xc2\x85"}) {
        EXPECT_EQ(check([&](HttpOptions& o) { o.exclude_paths = {std::string(bad)}; }), kPaths) << bad;
    }
    // Non-ASCII letters pass, and so does %20, since only a literal space is refused.
    EXPECT_EQ(check([](HttpOptions& o) { o.include_paths = {"/caf\xc3\xa9/%20x"}; }), "no error");

    for (std::string_view good : {"text/css", "image/*", "application/vnd.api+json", "x-a!#$&^_/y.z-1"})
        EXPECT_EQ(check([&](HttpOptions& o) { o.resource_types = {std::string(good)}; }), "no error") << good;
    for (std::string_view bad : {"text", "*/*", "text/", "/css", "image/x*", "image/*x", "text/css;q=1", "text/ css",
                                 "te xt/css", "text/css/x"})
        EXPECT_EQ(check([&](HttpOptions& o) { o.resource_types = {std::string(bad)}; }), kTypes) << bad;
    // Paths are checked before media types.
    EXPECT_EQ(check([](HttpOptions& o) {
                  o.resource_types = {"bad"};
                  o.exclude_paths = {"bad"};
              }),
              kPaths);
    i18n::with_language(i18n::Language::Russian, [] {
        HttpOptions options;
        options.resource_types = {"bad"};
        try {
            validate_rules(options);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), "Укажите MIME-типы, например text/css или image/*");
        }
    });
}

}  // namespace
}  // namespace wick_core::web
