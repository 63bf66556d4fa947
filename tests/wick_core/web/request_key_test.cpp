/*
 * Pins down the identity of a saved request, which is its URL plus two optional headers. The owned
 * key, the borrowing BodyKey and the free hash function must agree on one digest, equality must
 * separate an unset header from an empty one, and the JSON form must survive a round trip. The
 * JSON cases also fix which shorter forms are read and which error text a bad key gives.
 */
#include "wick_core/web/persistence/store.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace wick_core::web::persistence {
namespace {

using browser::RequestHeaders;

url::Url parse_url(std::string_view text) { return url::Url::parse_or_throw(text); }

// Returns the full text of the error, or "no error" when parsing succeeds, so an unexpected
// success shows up as a mismatch in the comparison.
std::string error_of(std::string_view text) {
    try {
        RequestKey::parse(text);
    } catch (const Error& e) {
        return e.full();
    }
    return "no error";
}

TEST(RequestKey, HashCoversUrlAndHeaders) {
    // Digests of the hashed byte strings, computed with sha256sum.
    struct Case {
        RequestHeaders headers;
        const char* digest;
    };
    // A set header is hashed with a leading "=", an unset one as nothing, and both unset leave the
    // URL alone. So {"", unset} gives "\n=\n", which cannot collide with {unset, ""} giving
    // "\n\n=".
    const Case cases[] = {
        {{}, "bcd1a81bb05e11f30e010f8fa2a9e653624ad62c262293cda497738034cc8c1a"},              // "https://a.test/x"
        {{"", std::nullopt}, "e417fb0964f77e0b4eaa62a93c17b007331232456a7f95b53888ad2447457645"},  // "...x\n=\n"
        {{"text/html", std::nullopt},
         "8e4d5d5756cef196bbc35c697d75f9d76190be564996e0e846e5250e541a6fba"},  // "...x\n=text/html\n"
        {{std::nullopt, "text/html"},
         "3d900d20369c4770b8e64f27d20b8a3d0c278500f964c3ca4e52e8a68af393ae"},  // "...x\n\n=text/html"
        {{std::nullopt, ""}, "215bcb5120bad0d4179b2f9cf8b310f476957249e5057c0975d28416c69e199a"},  // "...x\n\n="
        {{"text/css", "ru, en;q=0.8"},
         "394053ba3cb3f343fbeedcf9a75424feea51e063f99fad8f153cb51c6392ba4d"},  // "...x\n=text/css\n=ru, en;q=0.8"
    };
    // The URL is hashed in its serialised form.
    url::Url url = parse_url("HTTPS://A.test/x");
    for (const auto& c : cases) {
        EXPECT_EQ(BodyKey(url, c.headers).hash(), c.digest);
        EXPECT_EQ((RequestKey{url, c.headers}.hash()), c.digest);
        EXPECT_EQ(key_hash(url, c.headers), c.digest);
    }
}

TEST(RequestKey, EqualityAndSetMembership) {
    RequestKey plain{parse_url("https://a.test/x"), {}};
    RequestKey empty_accept{parse_url("https://a.test/x"), {"", std::nullopt}};
    // The bare "?" is an empty query, which the URL keeps, so this is a different key from the one
    // without it.
    RequestKey other_url{parse_url("https://a.test/x?"), {}};
    // Host case and the default port 443 vanish in parsing, so both spellings are one key.
    EXPECT_EQ(plain, (RequestKey{parse_url("https://A.TEST:443/x"), {}}));
    EXPECT_NE(plain, empty_accept);
    EXPECT_NE(plain, other_url);
    // Four items go in and three remain, because the second copy of plain hashes and compares
    // equal to the first.
    std::unordered_set<RequestKey> set{plain, empty_accept, other_url, plain};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(BodyKey(plain.url, plain.headers).owned(), plain);
}

TEST(RequestKey, JsonForms) {
    RequestKey key{parse_url("https://a.test/p?q=1"), {"text/css", std::nullopt}};
    const std::string text = R"({"url":"https://a.test/p?q=1","headers":{"accept":"text/css","accept_language":null}})";
    EXPECT_EQ(key.compact(), text);
    EXPECT_EQ(RequestKey::parse(text), key);
    // No headers are still written; missing headers read as unset.
    RequestKey bare{parse_url("https://a.test/"), {}};
    EXPECT_EQ(bare.compact(), R"({"url":"https://a.test/","headers":{"accept":null,"accept_language":null}})");
    EXPECT_EQ(RequestKey::parse(R"({"url":"https://a.test/"})"), bare);
    // A bare string and a [url, headers] pair are accepted besides the object.
    EXPECT_EQ(RequestKey::parse(R"("https://a.test/")"), bare);
    EXPECT_EQ(RequestKey::parse(R"(["https://a.test/",{"accept":"text/css"}])").headers.accept, "text/css");

    const std::string untagged = "data did not match any variant of untagged enum SavedRequestKey";
    for (std::string_view bad : {"5", "null", "true", R"("not a url")", R"({"headers":{}})", R"({"url":5})",
                                 R"({"url":"/relative"})", R"({"url":"https://a.test/","headers":null})",
                                 R"({"url":"https://a.test/","headers":{"accept":5}})"})
        EXPECT_EQ(error_of(bad), untagged) << bad;
    // A repeated field keeps its own message instead of the general one, so it stands outside the
    // loop.
    EXPECT_EQ(error_of(R"({"url":"https://a.test/","url":"https://b.test/"})"), "duplicate field `url`");
}

}  // namespace
}  // namespace wick_core::web::persistence
