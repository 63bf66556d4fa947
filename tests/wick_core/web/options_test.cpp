/*
 * Pins the JSON form, the limits and the start URL checks of the HTTP options. Text goes in
 * through HttpOptions::parse, and the result is compared as a value or written back with compact()
 * or pretty(), so reader and writer are checked against each other. Rejections are compared as
 * whole English sentences through error_of, which yields "no error" when nothing is thrown. Some
 * cases break several rules at once, because the order of the checks decides which message comes
 * out.
 */
#include "wick_core/web/options.hpp"

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {
constexpr auto* error_of = &tarnwick_test::error_in_english;

namespace {

// Comparisons use the whole string, so key order and the absence of spaces count as well as the
// values. parallel_downloads is missing because it holds its default of 4.
const std::string kDefaults =
    R"({"max_pages":200,"max_depth":3,"max_megabytes":250,"respect_robots":true,"restrict_to_section":false,)"
    R"("use_sitemap":false,"additional_urls":[],"include_paths":[],"exclude_paths":[],"resource_types":[],)"
    R"("cdn_origins":[],"basic_auth":false,"use_cookies":false,"browser_render":false})";

TEST(HttpOptions, DefaultsAndCompactForm) {
    auto options = HttpOptions::parse("{}");
    EXPECT_EQ(options, HttpOptions{});
    EXPECT_EQ(options.compact(), kDefaults);
    EXPECT_EQ(HttpOptions::parse(kDefaults).compact(), kDefaults);

    // parallel_downloads appears only when it is not 4.
    options.parallel_downloads = 4;
    // An explicit 4 is dropped on writing, so after a rewrite it can't be told from a missing key.
    EXPECT_EQ(HttpOptions::parse(R"({"parallel_downloads":4})").compact(), kDefaults);
    options.parallel_downloads = 5;
    std::string five = options.compact();
    // The optional key has a fixed place between its neighbours; it is not appended at the end.
    EXPECT_NE(five.find(R"("max_megabytes":250,"parallel_downloads":5,"respect_robots")"), std::string::npos);
    EXPECT_EQ(HttpOptions::parse(five), options);

    // Unknown keys are skipped and gone after the next write.
    EXPECT_EQ(HttpOptions::parse(R"({"future":{"x":[1]},"max_pages":7})").compact().find("future"), std::string::npos);

    // The array has no terminating zero, so the end of the text can come only from the length of
    // the span.
    const std::uint8_t bytes[] = {'{', '"', 'u', 's', 'e', '_', 'c', 'o', 'o', 'k', 'i', 'e', 's', '"', ':',
                                  't', 'r', 'u', 'e', '}'};
    EXPECT_TRUE(HttpOptions::parse(std::span<const std::uint8_t>(bytes)).use_cookies);
}

TEST(HttpOptions, PrettyAndSequenceForms) {
    HttpOptions options;
    options.additional_urls = {"https://a.test/x"};
    std::string pretty = options.pretty();
    // The 40 characters are 2 for the opening line, 20 for max_pages and 18 for max_depth, line
    // breaks included. A default with more digits shifts this count.
    EXPECT_EQ(pretty.substr(0, 40), "{\n  \"max_pages\": 200,\n  \"max_depth\": 3,\n");
    // A filled list takes one line per item, while an empty one stays as [] on the line of its
    // key.
    EXPECT_NE(pretty.find("\"additional_urls\": [\n    \"https://a.test/x\"\n  ],\n  \"include_paths\": [],"),
              std::string::npos);
    EXPECT_EQ(HttpOptions::parse(pretty), options);

    // An array is read by position: the third value lands in max_megabytes. Fields past the end of
    // the array keep their defaults.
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
    // In the last case the object has 15 fields, the 14 of kDefaults plus parallel_downloads. Its
    // 16 integers also sit where booleans and lists belong, yet the length is what gets reported,
    // ahead of any type mismatch.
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
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { HttpOptions::parse(c.text); }), c.error) << c.text;
}

TEST(HttpOptions, ValidateChecksRangesThenLists) {
    // Each case starts from valid defaults and applies one change, so the message can come only
    // from what the lambda sets.
    auto with = [](auto change) {
        HttpOptions options;
        change(options);
        return error_of([&] { options.validate(); });
    };
    EXPECT_EQ(with([](HttpOptions&) {}), "no error");
    // Zero is a valid depth, unlike zero pages, megabytes or downloads below. The other cases sit
    // one step outside a limit, such as 0 and 1001 for a range of 1 to 1000.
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
                  // Three settings are invalid here but one message comes back: validation stops
                  // at the first failure and does not collect them.
                  o.parallel_downloads = 0;
                  o.max_pages = 0;
                  o.include_paths = {"x"};
              }),
              "Set an HTTP page limit between 1 and 1000");
    EXPECT_EQ(with([](HttpOptions& o) { o.include_paths = {"x"}; }),
              "Enter paths starting with /, without spaces, query strings, or fragments");
    // The message follows the language in force around the call. error_of is for English text, so
    // this case catches the error itself.
    i18n::with_language(i18n::Language::Russian, [] {
        HttpOptions options;
        options.max_pages = 0;
        try {
            options.validate();
            // Without this line a validate() that returned normally would let the test pass with
            // nothing compared.
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), "HTTP: от 1 до 1000 страниц");
        }
    });
}

TEST(HttpOptions, ValidateStart) {
    // Same pattern as above, but validate_start takes the URL too and also applies the range
    // checks of the options.
    auto start = [](auto change, std::string_view url) {
        HttpOptions options;
        change(options);
        return error_of([&] { scope::validate_start(options, url); });
    };
    auto none = [](HttpOptions&) {};
    // Spaces around the URL are tolerated.
    EXPECT_EQ(start(none, " https://a.test/ "), "no error");
    EXPECT_EQ(start(none, "http://a.test/"), "no error");
    // Plain HTTP passed above with no credentials in play; cookies or Basic each make HTTPS
    // compulsory.
    EXPECT_EQ(start([](HttpOptions& o) { o.use_cookies = true; }, "http://a.test/"),
              "Use an HTTPS start URL for HTTP Basic and cookies");
    EXPECT_EQ(start([](HttpOptions& o) { o.basic_auth = true; }, "http://a.test/"),
              "Use an HTTPS start URL for HTTP Basic and cookies");
    EXPECT_EQ(start([](HttpOptions& o) { o.basic_auth = true; }, "https://a.test/"), "no error");
    // The range comes before the URL, the URL before HTTPS, HTTPS before the scope.
    EXPECT_EQ(start([](HttpOptions& o) { o.max_depth = 11; }, "nonsense"), "Set an HTTP link depth between 0 and 10");
    EXPECT_EQ(start([](HttpOptions& o) { o.use_cookies = true; }, "ftp://a.test/"), "Use an HTTP or HTTPS URL");
    EXPECT_EQ(start([](HttpOptions& o) { o.additional_urls = {"https://other.test/"}; }, "https://a.test/"),
              "An additional start URL must belong to the same site as the primary URL");
    // The start URL itself is subject to the exclude list.
    EXPECT_EQ(start([](HttpOptions& o) { o.exclude_paths = {"/private"}; }, "https://a.test/private/x"),
              "The URL is excluded by the path filter");
    // The include list does not bind the start URL: / lies outside /docs and is still accepted.
    EXPECT_EQ(start([](HttpOptions& o) { o.include_paths = {"/docs"}; }, "https://a.test/"), "no error");
}

}  // namespace
}  // namespace wick_core::web
