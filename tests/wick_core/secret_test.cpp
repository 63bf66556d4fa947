#include "wick_core/secret.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

using wick_core::SecretString;

namespace {

// Whether `bytes` points into the storage of the value `secret` itself.
bool inside(const SecretString& secret, const char* bytes) {
    const auto at = reinterpret_cast<std::uintptr_t>(bytes);
    const auto self = reinterpret_cast<std::uintptr_t>(&secret);
    return at >= self && at < self + sizeof secret;
}

}  // namespace

// A move that copied bytes out of small inline storage would leave an
// unwiped copy in the moved-from value; the text must therefore always live
// in the wiped buffer, and moves must hand that buffer over.
TEST(SecretString, ShortAndLongSecretsMoveWithoutLeavingCopies) {
    for (std::string_view text : {std::string_view("pw"), std::string_view("a passphrase longer than inline storage")}) {
        SecretString secret(text);
        const char* bytes = secret.view().data();
        EXPECT_FALSE(inside(secret, bytes)) << text;

        SecretString moved(std::move(secret));
        EXPECT_EQ(moved.view().data(), bytes) << text;
        EXPECT_TRUE(secret.view().empty()) << text;
        SecretString assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.view().data(), bytes) << text;
        EXPECT_TRUE(moved.view().empty()) << text;

        // A copy is a buffer of its own, NUL-terminated for C interfaces.
        const SecretString copy(assigned);
        EXPECT_NE(copy.view().data(), bytes) << text;
        EXPECT_EQ(copy.view(), text);
        EXPECT_EQ(copy.c_str()[text.size()], '\0') << text;
    }
    const SecretString none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(std::string_view(none.c_str()), "");
    EXPECT_TRUE(SecretString(std::string_view()).empty());
}
