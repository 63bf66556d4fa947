// AWS Signature Version 4 for S3 requests with static credentials: the
// canonical URI and query exactly as S3 wants them (every byte but the
// unreserved ones percent-encoded, the path's "/" kept, no normalisation of
// "." or ".." segments) and the Authorization header built over them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wick_core::s3::signing {

// SHA-256 of no bytes, the payload hash of every request without a body.
inline constexpr std::string_view EMPTY_PAYLOAD = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes every byte except A-Z, a-z, 0-9, "-", ".", "_" and "~"
// (and "/" when `keep_slash`), with upper-case hexadecimal digits.
std::string uri_encode(std::string_view bytes, bool keep_slash);

// The canonical query of raw parameters: names and values encoded, sorted by
// encoded name then value, joined with "&"; a parameter with an empty value
// reads "name=". The same text is sent on the wire.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> parameters);

// One request to sign. `path` and `query` are the encoded texts sent on the
// wire; `headers` are the signed headers, names in lower case.
struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;
    std::string payload_hash{EMPTY_PAYLOAD};
};

struct Credentials {
    std::string_view access_key_id;
    std::string_view secret_access_key;
    std::string_view region;
};

// The canonical request text of `request`.
std::string canonical_request(const Request& request);

// The value of the Authorization header for `request` signed at `amz_date`
// ("YYYYMMDDTHHMMSSZ"). The derived keys are wiped afterwards.
std::string authorization(const Request& request, const Credentials& credentials, std::string_view amz_date);

// The current time as "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date_now();

}  // namespace wick_core::s3::signing
