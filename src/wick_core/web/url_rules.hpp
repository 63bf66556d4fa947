// URL rules of the web capture: accepting typed or found URLs, origins, the
// forms of one site, cleaning page references and CDN origin entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wick_core/error.hpp"
#include "wick_core/json.hpp"
#include "wick_core/text.hpp"
#include "wick_core/url.hpp"

namespace wick_core::web {

// The example address the complete-URL hint shows.
inline constexpr std::string_view kExampleUrl = "https://example.com/";

// "Enter a complete URL such as https://example.com/" in the thread's language.
std::string complete_url_message();

// Accepts a URL typed by the user or found in data: trimmed of Unicode white
// space, absolute, http or https with a host, no user name or password; the
// fragment is removed. Errors are message pairs in the thread's language.
url::Url validate_url(std::string_view text);
// Whether an already parsed URL passes the checks of `validate_url`: HTTP or
// HTTPS, a host, no username or password.
bool http_url_allowed(const url::Url& url);

// The two URLs have the same (scheme, host, port) origin; URLs of schemes
// other than http, https, ws, wss and ftp never do, not even with themselves.
bool same_origin(const url::Url& a, const url::Url& b);

// `to` is the same site as `from`: equal hosts once every leading "www." is
// removed, no step from https to http, and equal effective ports or the step
// from http on port 80 to https on port 443.
bool canonical_redirect(const url::Url& from, const url::Url& to);

// Resolves a reference found in a page against `base` and cleans it: http or
// https only, no credentials, no fragment, tracking parameters (utm_*, gclid,
// fbclid) removed from the query. None means the reference is dropped.
std::optional<url::Url> clean_url(const url::Url& base, std::string_view reference);
// The same for a reference already trimmed, not empty, not starting with
// "#", and resolved.
std::optional<url::Url> clean_resolved(url::Url resolved);

// Checks one `cdn_origins` entry: a valid URL with the root path, no query
// and no "#" in the entry text. Gives the parsed URL.
url::Url cdn_origin(std::string_view entry);

// The text with Unicode White_Space removed at both ends (the foundations'
// helper, named here for the web code and its callers).
using text::trim_white_space;

// Edits of a parsed URL. Each serialises the changed URL and parses it again,
// so the result is normalised as the parser does it.
url::Url without_fragment(const url::Url& url);
// `query` none removes the query with its "?"; a text (even empty) sets it.
url::Url with_query(const url::Url& url, std::optional<std::string_view> query);
// Keeps scheme, credentials, host and port of `url` and takes the given path
// and query; the fragment goes. None when the result does not parse.
std::optional<url::Url> with_path_and_query(const url::Url& url, std::string_view path,
                                            std::optional<std::string_view> query);

// A URL stored as its text: read with the reader's type error for a
// non-string and "Invalid URL: ..." for a text that does not parse.
url::Url url_from_json(const json::Value& value);
json::Ordered url_to_json(const url::Url& url);

}  // namespace wick_core::web
