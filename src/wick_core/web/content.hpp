// Interpreting one response body: whether its content type is HTML or CSS,
// and its text decoded by the declared or the document's own character set.
#pragma once

#include <string>
#include <string_view>

namespace wick_core::web {

// The media type before any parameter, trimmed of white space.
std::string_view media_type(std::string_view content_type);
// "text/html" or "application/xhtml+xml", ASCII case ignored.
bool html_type(std::string_view content_type);
// "text/css", ASCII case ignored.
bool css_type(std::string_view content_type);

// The body as UTF-8 text: decoded by the content type's charset, else (for
// HTML) by the first meta charset of the document, else as UTF-8; a
// byte-order mark overrides both. Malformed input becomes U+FFFD; never fails.
std::string decode(std::string_view body, std::string_view content_type);

}  // namespace wick_core::web
