/*
 * Checks how request headers are read from browser protocol JSON and how they convert to and from
 * their own JSON text. The protocol path goes through from_cdp, which drops values it can't use
 * and doesn't throw in the cases here, while parse reports bad input as an Error. Both produce two
 * optional strings, so absence and an empty string stay distinct throughout.
 */
#include "wick_core/web/browser.hpp"

#include <gtest/gtest.h>

#include "wick_core/json.hpp"

namespace wick_core::web::browser {
namespace {

RequestHeaders cdp(std::string_view text) { return RequestHeaders::from_cdp(json::parse(text)); }

TEST(RequestHeaders, FromCdpLooksNamesUpWithoutCase) {
    auto headers = cdp(R"({"ACCEPT-Language":"ru","Accept":"text/html","x":"y"})");
    EXPECT_EQ(headers.accept, "text/html");
    EXPECT_EQ(headers.accept_language, "ru");

    // "Accept" sorts before "accept" and is the only one looked at.
    EXPECT_EQ(cdp(R"({"accept":"b","Accept":"a"})").accept, "a");
    // The name that sorts first decides even when its value is unusable: the number 7 leaves
    // accept unset, and the valid "b" isn't used as a fallback.
    EXPECT_FALSE(cdp(R"({"accept":"b","Accept":7})").accept);
    EXPECT_FALSE(cdp(R"({"Accept":"a\nb","accept":"b"})").accept);
}

TEST(RequestHeaders, FromCdpTakesOnlyValidValues) {
    struct Case {
        std::string value;
        bool kept;
    };
    // The length limit is inclusive: 8192 bytes are kept, 8193 are dropped. A tab and bytes above
    // 0x7f pass, while line breaks and DEL reject the whole value.
    const Case cases[] = {
        {"text/html,\t*/*", true},
        {std::string(8192, 'a'), true},
        {std::string(8193, 'a'), false},
        {"a\nb", false},
        {"a\rb", false},
        {"a\x7f", false},
        {"\xc3\xa9t\xc3\xa9", true},
        {"", true},
    };
    for (const auto& c : cases) {
        json::Value headers = json::Value::object();
        headers["Accept-Language"] = c.value;
        auto got = RequestHeaders::from_cdp(headers);
        // Print the length on failure, because a value may hold thousands of bytes or control
        // characters.
        EXPECT_EQ(got.accept_language.has_value(), c.kept) << c.value.size();
        if (c.kept) {
            EXPECT_EQ(*got.accept_language, c.value);
        }
    }
    // Input that isn't an object yields empty headers, not an error.
    EXPECT_TRUE(RequestHeaders::from_cdp(json::parse("[]")).is_empty());
    EXPECT_TRUE(RequestHeaders::from_cdp(json::parse("null")).is_empty());
}

TEST(RequestHeaders, JsonForms) {
    RequestHeaders none;
    EXPECT_TRUE(none.is_empty());
    EXPECT_EQ(none.compact(), R"({"accept":null,"accept_language":null})");
    RequestHeaders language{std::nullopt, "ru"};
    EXPECT_EQ(language.compact(), R"({"accept":null,"accept_language":"ru"})");
    EXPECT_EQ(language.pretty(), "{\n  \"accept\": null,\n  \"accept_language\": \"ru\"\n}");

    EXPECT_EQ(RequestHeaders::parse(R"({"accept_language":"ru","other":1})"), language);
    // The array form is positional, accept first, then accept_language.
    EXPECT_EQ(RequestHeaders::parse(R"([null,"ru"])"), language);
    EXPECT_EQ(RequestHeaders::parse("{}"), none);
    RequestHeaders empty_accept{"", std::nullopt};
    EXPECT_EQ(RequestHeaders::parse(R"({"accept":""})"), empty_accept);
    EXPECT_NE(empty_accept, none);

    // Returns the full error text, or "no error" if parsing succeeds, so an unexpected success
    // fails the comparison too.
    auto error = [](std::string_view text) {
        try {
            RequestHeaders::parse(text);
        } catch (const Error& e) {
            return e.full();
        }
        return std::string("no error");
    };
    EXPECT_EQ(error(R"({"accept":"a","accept":"b"})"), "duplicate field `accept`");
    EXPECT_EQ(error("5"), "invalid type: integer `5`, expected struct RequestHeaders");
    EXPECT_EQ(error(R"({"accept":1})"), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace wick_core::web::browser
