// Request signing and the checks that turn listing fields into trusted
// values, without a peer.
#include <gtest/gtest.h>

#include "wick_core/i18n.hpp"
#include "wick_core/s3/listing.hpp"
#include "wick_core/s3/signing.hpp"

namespace {

using namespace wick_core::s3;

// The example of the S3 documentation: GET /test.txt with a Range header on
// examplebucket, 24 May 2013.
TEST(Signing, PublishedGetObjectExample) {
    signing::Request request;
    request.method = "GET";
    request.path = "/test.txt";
    request.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                       {"range", "bytes=0-9"},
                       {"x-amz-content-sha256", std::string(signing::EMPTY_PAYLOAD)},
                       {"x-amz-date", "20130524T000000Z"}};
    EXPECT_EQ(signing::authorization(request,
                                     {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"},
                                     "20130524T000000Z"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(Signing, EncodesEverythingButUnreservedBytes) {
    EXPECT_EQ(signing::uri_encode("a b+c=d&e~f*g/h", true), "a%20b%2Bc%3Dd%26e~f%2Ag/h");
    EXPECT_EQ(signing::uri_encode("a/../b//c", true), "a/../b//c");
    EXPECT_EQ(signing::uri_encode("a/b", false), "a%2Fb");
    EXPECT_EQ(signing::uri_encode("\xc3\xa9", true), "%C3%A9");
    EXPECT_EQ(signing::canonical_query({{"versions", ""}, {"prefix", "a b"}, {"encoding-type", "url"}}),
              "encoding-type=url&prefix=a%20b&versions=");
}

TEST(ListingChecks, KeysDecodeOnlyWhenTheAnswerSaysSo) {
    wick_core::i18n::detail::set_language(wick_core::i18n::Language::English);
    EXPECT_EQ(key(std::string("a+b%2Fc%"), true), "a b/c%");
    EXPECT_EQ(key(std::string("a+b%2Fc"), false), "a+b%2Fc");
    EXPECT_EQ(key(std::string("%C3%A9%zz"), true), "\xc3\xa9%zz");
    EXPECT_THROW(key(std::string("%FF"), true), wick_core::Error);
    EXPECT_EQ(key(std::string("%FF"), false), "%FF");
    for (const auto& missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
        try {
            key(missing, false);
            ADD_FAILURE();
        } catch (const wick_core::Error& error) {
            EXPECT_EQ(error.full(), "S3 returned an incomplete or invalid listing");
        }
    }
}

TEST(ListingChecks, ObjectsNeedASizeAndAnEtag) {
    wick_core::i18n::with_language(wick_core::i18n::Language::English, [] {
        EXPECT_EQ(object(0, std::string("\"e\"")), std::make_pair(std::string("\"e\""), std::int64_t{0}));
        EXPECT_THROW(object(-1, std::string("\"e\"")), wick_core::Error);
        EXPECT_THROW(object(1, std::string("")), wick_core::Error);
        EXPECT_THROW(object(std::nullopt, std::string("\"e\"")), wick_core::Error);
        EXPECT_EQ(required(std::string("v")), "v");
        EXPECT_THROW(required(std::string()), wick_core::Error);
    });
}

TEST(ListingChecks, ModificationTimesBecomeRfc3339) {
    EXPECT_EQ(rfc3339("2009-10-12T17:50:30.000Z"), "2009-10-12T17:50:30Z");
    EXPECT_EQ(rfc3339("2009-10-12T17:50:30.120Z"), "2009-10-12T17:50:30.12Z");
    EXPECT_EQ(rfc3339("2009-10-12T17:50:30Z"), "2009-10-12T17:50:30Z");
    EXPECT_EQ(rfc3339("2009-13-12T17:50:30Z"), std::nullopt);
    EXPECT_EQ(rfc3339("2009-10-12 17:50:30Z"), std::nullopt);
    EXPECT_EQ(rfc3339("2009-10-12T17:50:30.Z"), std::nullopt);
}

}  // namespace
