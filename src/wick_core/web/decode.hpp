// A response body's text: decoded by the character set its content type
// declares or, failing that, the one the document itself declares.
#pragma once

#include <string>
#include <string_view>

namespace wick_core::web {

// The body as UTF-8 text: decoded by the content type's charset, else by the
// document's own declaration (for HTML its first meta element naming a known
// encoding, as a charset or as an http-equiv Content-Type; for CSS its
// opening @charset rule), else as UTF-8; a byte-order mark overrides them
// all. Malformed input becomes U+FFFD; never fails.
std::string decode(std::string_view body, std::string_view content_type);

}  // namespace wick_core::web
