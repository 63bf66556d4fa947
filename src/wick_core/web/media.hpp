// Media types of the crawl's responses: whether a content type is HTML or
// CSS, its size cap, whether the crawl uses an answer or skips it (and why),
// and the extension of its copy in a capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/url.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

// Largest HTML or CSS body: 32 MiB.
inline constexpr std::uint64_t MARKUP_LIMIT = 33554432;

// The media type before any parameter, trimmed of white space.
std::string_view media_type(std::string_view content_type);
// "text/html" or "application/xhtml+xml", ASCII case ignored.
bool html_type(std::string_view content_type);
// "text/css", ASCII case ignored.
bool css_type(std::string_view content_type);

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

// The extension (without the dot) of a body's copy in a capture. `varies`:
// the request carried its own Accept or Accept-Language value.
std::string extension(const url::Url& final_url, std::string_view content_type, bool varies);

}  // namespace wick_core::web
