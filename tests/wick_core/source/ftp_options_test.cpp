/*
 * Pins down the JSON form of FtpOptions: the exact text compact() writes, the value parse() gives
 * for each accepted input, and the message it refuses others with. Accepted inputs go through both
 * the text and the byte overload of parse(), which must agree.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/source/ftp_options.hpp"

using namespace wick_core;
using tarnwick_test::error_of;

TEST(FtpOptions, JsonForms) {
    EXPECT_EQ(ftp::FtpOptions{}.compact(), R"({"allow_insecure":false,"ca_certificate":""})");
    EXPECT_EQ((ftp::FtpOptions{true, "/ca.pem"}).compact(), R"({"allow_insecure":true,"ca_certificate":"/ca.pem"})");
    struct Case {
        std::string text;
        ftp::FtpOptions expected;
    };
    // Missing keys and missing trailing array elements keep their defaults, and an unknown key
    // such as "tls" is skipped. An array with too many elements is refused below.
    const Case read[] = {
        {"{}", {}},
        {R"({"ca_certificate":"/ca.pem"})", {false, "/ca.pem"}},
        {R"({"allow_insecure":true,"tls":"off"})", {true, ""}},
        {"[]", {}},
        {"[true]", {true, ""}},
        {R"([false,"/x"])", {false, "/x"}},
    };
    for (const auto& c : read) {
        EXPECT_EQ(ftp::FtpOptions::parse(c.text), c.expected) << c.text;
        const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(ftp::FtpOptions::parse(std::span<const std::uint8_t>(bytes)), c.expected) << c.text;
    }
    const std::pair<const char*, const char*> refused[] = {
        {R"({"allow_insecure":true,"allow_insecure":false})", "duplicate field `allow_insecure`"},
        {R"({"allow_insecure":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"ca_certificate":null})", "invalid type: null, expected a string"},
        {R"([true,"",0])", "expected struct FtpOptions with 2 elements"},
        {R"(1)", "invalid type: integer `1`, expected struct FtpOptions"},
    };
    for (const auto& [text, error] : refused) {
        const std::string got = error_of([&] { ftp::FtpOptions::parse(text); });
        // Matches a fragment only, so wording around it may change.
        EXPECT_NE(got.find(error), std::string::npos) << text << " → " << got;
    }
}
