/*
 * Checks the S3 options value in both directions, rendering through compact() and parsing from
 * JSON. Each row of the first table goes through both parse overloads, and the rendered form of
 * its expected value must parse back to the same value. The second table matches fragments of the
 * messages that refused input produces.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/source/s3_options.hpp"

using namespace wick_core;
using tarnwick_test::error_of;

TEST(S3Options, DefaultsAndJsonForms) {
    EXPECT_TRUE(s3::Options{}.is_default());
    EXPECT_FALSE((s3::Options{"r", "", false}).is_default());
    EXPECT_FALSE((s3::Options{"", "https://e", false}).is_default());
    EXPECT_FALSE((s3::Options{"", "", true}).is_default());
    EXPECT_EQ(s3::Options{}.compact(), R"({"region":"","endpoint":"","include_versions":false})");
    EXPECT_EQ((s3::Options{"eu-west-1", "https://s3.example:8443/p", true}).compact(),
              R"({"region":"eu-west-1","endpoint":"https://s3.example:8443/p","include_versions":true})");

    struct Case {
        std::string text;
        s3::Options expected;
    };
    // Missing fields keep their defaults, the unknown key storage_class is ignored, and an array
    // fills the fields by position, so a lone "r" sets the region.
    const Case read[] = {
        {"{}", {}},
        {R"({"region":"eu-north-1","storage_class":"GLACIER"})", {"eu-north-1", "", false}},
        {R"({"include_versions":true})", {"", "", true}},
        {R"(["r","https://e",true])", {"r", "https://e", true}},
        {R"(["r"])", {"r", "", false}},
    };
    for (const auto& c : read) {
        EXPECT_EQ(s3::Options::parse(c.text), c.expected) << c.text;
        const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(s3::Options::parse(std::span<const std::uint8_t>(bytes)), c.expected) << c.text;
        EXPECT_EQ(s3::Options::parse(c.expected.compact()), c.expected);
    }
    // A repeated key, a wrong type or a fourth array element is refused instead of being converted
    // or dropped.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"region":"a","region":"b"})", "duplicate field `region`"},
        {R"({"include_versions":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"endpoint":1})", "invalid type: integer `1`, expected a string"},
        {R"(["r","e",false,1])", "expected struct Options with 3 elements"},
        {R"("us-east-1")", "invalid type: string \"us-east-1\", expected struct Options"},
    };
    for (const auto& [text, error] : refused) {
        const std::string got = error_of([&] { s3::Options::parse(text); });
        // A fragment is searched for, so text added around the reason does not matter.
        EXPECT_NE(got.find(error), std::string::npos) << text << " → " << got;
    }
}
