// The key of one request to the crawl store: its URL and the two request
// headers by which stored answers are told apart, and the hash that names the
// key's files. Below the store and the crawl records, which both hold keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/url.hpp"
#include "wick_core/web/page_requests.hpp"

namespace wick_core::web::persistence {

struct RequestKey;

// A request key made of borrowed parts.
struct BodyKey {
    const url::Url& url;
    const browser::RequestHeaders& headers;

    // The 64-digit lower-case hex SHA-256 naming the key's store files and
    // its "original/" member. It covers the URL text alone when no header is
    // set, else the URL text, "\n", ["=" accept], "\n", ["=" accept-language].
    std::string hash() const;
    RequestKey owned() const;
};

// The key of one request: its URL and the two headers that change the answer.
// Keys are equal when the URL texts are equal byte for byte and both header
// values are equal.
struct RequestKey {
    url::Url url;
    browser::RequestHeaders headers;

    BodyKey borrow() const { return BodyKey{url, headers}; }
    std::string hash() const { return borrow().hash(); }

    // Always the object {"url": URL text, "headers": {...}}.
    json::Ordered to_json() const;
    std::string compact() const;
    // A bare URL text (no headers) or an object with "url" and an optional
    // "headers"; anything else fails with "data did not match any variant of
    // untagged enum SavedRequestKey".
    static RequestKey from_json(const json::Value& value);
    static RequestKey parse(std::string_view text);

    friend bool operator==(const RequestKey& a, const RequestKey& b) {
        // URL records alike serialise alike; only records that differ need
        // their texts compared.
        return a.headers == b.headers && (a.url == b.url || a.url.href() == b.url.href());
    }
};

// The key hash of a URL and its headers (the same as `BodyKey::hash`).
std::string key_hash(const url::Url& url, const browser::RequestHeaders& headers);

}  // namespace wick_core::web::persistence

template <>
struct std::hash<wick_core::web::persistence::RequestKey> {
    std::size_t operator()(const wick_core::web::persistence::RequestKey& key) const noexcept;
};
