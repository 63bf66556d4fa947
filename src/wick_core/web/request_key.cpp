/*
 * Gives a request, its URL and two headers, the identities a crawl stores and looks it up by: a
 * SHA-256 text, a JSON record and an in-memory hash. `BodyKey` and `RequestKey` both hash through
 * `key_hash`, so borrowed and owned keys of the same parts agree. Reading accepts two JSON forms,
 * while writing produces only the object form.
 */
#include "wick_core/web/request_key.hpp"

#include "wick_core/json_record.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/web/url_rules.hpp"

namespace wick_core::web::persistence {

namespace {

[[noreturn]] void no_variant() { throw Error("data did not match any variant of untagged enum SavedRequestKey"); }

// The object form of a key; the bare URL text is the other.
constexpr auto REQUEST =
    json::record<RequestKey>("struct variant SavedRequestKey::Request",
                             json::field("url", &RequestKey::url).with(url_from_json, url_to_json),
                             json::field("headers", &RequestKey::headers).defaulted());

}  // namespace

std::string key_hash(const url::Url& url, const browser::RequestHeaders& headers) {
    Sha256 digest;
    digest.update(url.href());
    if (!headers.is_empty()) {
        digest.update("\n");
        // The "=" marks a header that is set, so a header set to empty text and one left out give
        // different digests.
        if (headers.accept) {
            digest.update("=");
            digest.update(*headers.accept);
        }
        digest.update("\n");
        if (headers.accept_language) {
            digest.update("=");
            digest.update(*headers.accept_language);
        }
    }
    return digest.finish_hex();
}

std::string BodyKey::hash() const { return key_hash(url, headers); }

RequestKey BodyKey::owned() const { return RequestKey{url, headers}; }

json::Ordered RequestKey::to_json() const { return REQUEST.write(*this); }

std::string RequestKey::compact() const { return REQUEST.compact(*this); }

RequestKey RequestKey::from_json(const json::Value& value) {
    // The two stored forms are tried in turn; a failure of both is reported
    // as one error, whatever went wrong inside either form.
    if (value.is_string()) {
        // A string that does not parse as a URL skips the object branch and ends in the final
        // `no_variant`.
        auto url = url::Url::parse(value.get_ref<const std::string&>());
        if (url) return RequestKey{std::move(*url), {}};
    }
    if (value.is_object() || value.is_array()) {
        try {
            return REQUEST.read(value);
        } catch (const Error&) {
            no_variant();
        }
    }
    no_variant();
}

RequestKey RequestKey::parse(std::string_view text) { return from_json(json::parse(text)); }

}  // namespace wick_core::web::persistence

std::size_t std::hash<wick_core::web::persistence::RequestKey>::operator()(
    const wick_core::web::persistence::RequestKey& key) const noexcept {
    // Equality accepts differing URL records with the same href, so the seed must follow the href
    // text; otherwise equal keys could land in different buckets.
    std::size_t seed = key.url.href_hash();
    std::size_t headers = std::hash<wick_core::web::browser::RequestHeaders>{}(key.headers);
    return seed ^ (headers + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
