/*
 * Turns a request and a set of credentials into the value of its Authorization header. The caller
 * encodes path and query first, with uri_encode and canonical_query, and stores the results in a
 * Request. authorization then hashes the text from canonical_request, derives a key through a
 * chain of HMACs and signs with it. The calls share no state, so the amz_date given to
 * authorization must be the same one the request itself sends.
 */
#include "wick_core/s3/signing.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "wick_core/error.hpp"
#include "wick_core/sha256.hpp"

namespace wick_core::s3::signing {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

using Key = std::array<unsigned char, 32>;

Key hmac(const void* key, std::size_t key_size, std::string_view data) {
    Key out{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key, static_cast<int>(key_size), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out.data(), &length))
        throw Error("Could not sign the S3 request");
    return out;
}

std::string hex(const Key& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

}  // namespace

std::string uri_encode(std::string_view bytes, bool keep_slash) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Where char is signed, a byte such as 0xC3 would be negative and the shift below would
        // index before the table. As unsigned it gives digits 12 and 3, so "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        }
    }
    return out;
}

std::string canonical_query(std::vector<std::pair<std::string, std::string>> parameters) {
    for (auto& [name, value] : parameters) {
        name = uri_encode(name, false);
        value = uri_encode(value, false);
    }
    // Sorting has to follow the encoding, because it can change the order: raw "a-" comes before
    // "a/", but encoded "a%2F" comes before "a-".
    std::sort(parameters.begin(), parameters.end());
    std::string out;
    for (const auto& [name, value] : parameters) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string canonical_request(const Request& request) {
    std::string headers;
    std::string names;
    // The map yields the names in sorted order, as the signature needs. Each header line ends in a
    // newline, so the one in the format below adds the blank line before the name list.
    for (const auto& [name, value] : request.headers) {
        headers += name + ":" + value + "\n";
        if (!names.empty()) names += ';';
        names += name;
    }
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path, request.query, headers, names,
                       request.payload_hash);
}

std::string authorization(const Request& request, const Credentials& credentials, std::string_view amz_date) {
    std::string_view day = amz_date.substr(0, 8);
    std::string scope = fmt::format("{}/{}/s3/aws4_request", day, credentials.region);
    Sha256 digest;
    digest.update(canonical_request(request));
    std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, digest.finish_hex());

    std::string seed = "AWS4";
    seed += credentials.secret_access_key;
    // Each HMAC result becomes the key of the next step, which binds the signature to day, region
    // and service in that order.
    Key key = hmac(seed.data(), seed.size(), day);
    OPENSSL_cleanse(seed.data(), seed.size());
    key = hmac(key.data(), key.size(), credentials.region);
    key = hmac(key.data(), key.size(), "s3");
    key = hmac(key.data(), key.size(), "aws4_request");
    Key signature = hmac(key.data(), key.size(), to_sign);
    OPENSSL_cleanse(key.data(), key.size());

    // This list has to equal the one inside the signed text; walking the same map in the same way
    // ensures it.
    std::string names;
    for (const auto& [name, value] : request.headers) {
        if (!names.empty()) names += ';';
        names += name;
    }
    return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", credentials.access_key_id,
                       scope, names, hex(signature));
}

std::string amz_date_now() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace wick_core::s3::signing
