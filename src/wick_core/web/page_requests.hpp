// Records of the requests the rendering browser makes while a page loads,
// the answers the crawler gives it, the response headers kept for it, and
// the test by which the crawl tells whether a page runs scripts. The browser
// itself lives in browser/renderer.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/url.hpp"

namespace wick_core::web::http {
struct Request;
struct ResponseHeaders;
}

namespace wick_core::web::browser {

// The two request headers by which stored answers of one URL are told apart.
// An unset value differs from every text, the empty one included.
struct RequestHeaders {
    std::optional<std::string> accept;
    std::optional<std::string> accept_language;

    bool is_empty() const { return !accept && !accept_language; }

    // Adds "accept" and then "accept-language" to `request`, each when set,
    // not marked sensitive; nothing else changes.
    http::Request apply(http::Request request) const;

    // Takes the "accept" and "accept-language" members of a paused request's
    // header object (names compared without regard to ASCII case, the first
    // in byte order of the names wins). A value counts only when it is a
    // string of at most 8192 bytes without control characters other than
    // tab. Never fails.
    static RequestHeaders from_cdp(const json::Value& headers);

    // {"accept": text or null, "accept_language": text or null}
    json::Ordered to_json() const;
    std::string compact() const;
    std::string pretty() const;
    // An object (missing or null keys are unset, unknown keys skipped) or a
    // two-element array (accept, accept_language).
    static RequestHeaders from_json(const json::Value& value);
    static RequestHeaders parse(std::string_view text);

    friend bool operator==(const RequestHeaders&, const RequestHeaders&) = default;
};

// The kind of resource a rendered page asked for.
enum class Destination { Image, Style, Font, Media, Other };

// The DevTools "resourceType" of a paused request: "Image", "Stylesheet",
// "Font" and "Media" name their kinds; anything else is Other.
Destination destination_from_cdp(const json::Value& resource_type);
std::string_view destination_name(Destination destination);
// One of the five names; any other value fails with the unknown-variant error.
Destination destination_from_json(const json::Value& value);
json::Ordered destination_to_json(Destination destination);

// One sub-request a page made while it was rendered.
struct BrowserRequest {
    url::Url url;
    RequestHeaders headers;
    Destination destination = Destination::Other;

    // {"url": ..., "headers": {...}, "destination": ...}; all three required.
    json::Ordered to_json() const;
    static BrowserRequest from_json(const json::Value& value);

    friend bool operator==(const BrowserRequest& a, const BrowserRequest& b) {
        return a.url.href() == b.url.href() && a.headers == b.headers && a.destination == b.destination;
    }
};

// The answer handed to the browser for one paused request.
struct Response {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, duplicates kept
    std::string body;
};

// Whether an HTML document runs scripts: a "script" element without a type,
// of a JavaScript or ECMAScript media type or of type "module", or any
// element with an attribute whose name starts with "on". The crawl waits
// longer for such pages to settle.
bool has_script(std::string_view html);

// Whether `value` may be sent as a header value: at most 8192 bytes, each a
// tab, 0x20-0x7E or 0x80 and above.
bool valid_header_value(std::string_view value);

}  // namespace wick_core::web::browser

namespace wick_core::web {

// Response header pairs kept for a browser served from the store, in order.
using BrowserHeaders = std::vector<std::pair<std::string, std::string>>;

// Replaces the kept pairs of each browser-relevant header the response
// carries; headers the response lacks keep their earlier values.
void update_browser_headers(BrowserHeaders& list, const http::ResponseHeaders& response);
BrowserHeaders browser_headers(const http::ResponseHeaders& response);

}  // namespace wick_core::web

template <>
struct std::hash<wick_core::web::browser::RequestHeaders> {
    std::size_t operator()(const wick_core::web::browser::RequestHeaders& headers) const noexcept;
};
