// Interpreting one response: whether its content type is HTML or CSS, its
// size cap, whether the crawl uses it or skips it (and why), the answer made
// from a body already in the crawl store, the extension of its copy in a
// capture, its text decoded by the declared or the document's own character
// set, and the response headers kept for the rendering browser.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wick_core/url.hpp"
#include "wick_core/web/headers.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

// Largest HTML or CSS body: 32 MiB.
inline constexpr std::uint64_t MARKUP_LIMIT = 33554432;

// Response header pairs kept for a browser served from the store, in order.
using BrowserHeaders = std::vector<std::pair<std::string, std::string>>;

// What a fetch may download, passed by value to every fetch.
struct DownloadContext {
    std::uint64_t limit = 0;  // largest body in bytes
    // Bytes that downloads may still reserve; none means no budget.
    std::shared_ptr<std::uint64_t> remaining;
    // False once the crawl has recorded its page limit.
    bool pages_remain = true;
};

// The answer of one fetch.
struct Fetched {
    url::Url url;  // final URL after redirects
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;  // only fetches without a crawl store fill it
    std::uint64_t size = 0;
    BrowserHeaders browser_headers;
    std::optional<persistence::StoredBody> stored;
    std::optional<std::string> skipped;  // the response filter's reason

    // The completed body of the answer, read from the store into memory.
    std::string read_stored(const persistence::Store& store, const persistence::RequestKey& key) const;
};

// The media type before any parameter, trimmed of white space.
std::string_view media_type(std::string_view content_type);
// "text/html" or "application/xhtml+xml", ASCII case ignored.
bool html_type(std::string_view content_type);
// "text/css", ASCII case ignored.
bool css_type(std::string_view content_type);

// The body as UTF-8 text: decoded by the content type's charset, else by the
// document's own declaration (for HTML its first meta element naming a known
// encoding, as a charset or as an http-equiv Content-Type; for CSS its
// opening @charset rule), else as UTF-8; a byte-order mark overrides them
// all. Malformed input becomes U+FFFD; never fails.
std::string decode(std::string_view body, std::string_view content_type);

// The limit, capped at 32 MiB for HTML and CSS.
std::uint64_t response_limit(std::uint64_t limit, std::string_view content_type);

// Why an answer of this content type is not used for a request of `role`;
// none lets it through. `url` is the requested URL, `final_url` the one
// answered after redirects. Reasons are texts in the thread's language.
std::optional<std::string> filter_response(std::string_view content_type, const scope::Scope& scope,
                                           scope::Role role, const url::Url& url, const url::Url& final_url,
                                           bool pages_remain);
// The page-limit reason in the thread's language.
std::string page_limit_reason();

// The answer for a request whose completed body is already in the store.
Fetched cached_response(const persistence::StoredBody& record, const url::Url& url, const scope::Scope& scope,
                        scope::Role role, const DownloadContext& context);

// The extension (without the dot) of a body's copy in a capture. `varies`:
// the request carried its own Accept or Accept-Language value.
std::string extension(const url::Url& final_url, std::string_view content_type, bool varies);

// Replaces the kept pairs of each browser-relevant header the response
// carries; headers the response lacks keep their earlier values.
void update_browser_headers(BrowserHeaders& list, const http::ResponseHeaders& response);
BrowserHeaders browser_headers(const http::ResponseHeaders& response);

}  // namespace wick_core::web
