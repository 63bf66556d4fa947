// HTTP credentials of a web project: the stored record (Basic password and
// Cookie value, bound to the start origin and user name, with a version), its
// draft from the project form, binding a draft to a project, and the request
// credentials of one crawl. Credentials go only to an HTTPS start origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/url.hpp"
#include "wick_core/web/headers.hpp"

namespace wick_core::web {
struct HttpOptions;
}

namespace wick_core::web::auth {

struct HttpSecrets {
    std::optional<SecretString> password;
    std::optional<SecretString> cookies;
    std::string origin;    // ASCII origin of the start URL; empty in a draft
    std::string username;  // the bound Basic user name; empty in a draft
    std::optional<std::string> version;  // lower-case hyphenated UUID

    // The form's input: a non-empty password as typed, the cookies trimmed
    // (absent when nothing is left); unbound and without a version.
    static HttpSecrets draft(std::string_view password, std::string_view cookies);
    // An empty text is the empty record; otherwise the compact JSON form.
    static HttpSecrets decode(std::string_view text);
    // The record to store for a project: the draft's values, else the stored
    // ones for the same account (password) or origin (cookies); the version is
    // kept only when nothing changed. Checked with HttpAuth::from_profile.
    static HttpSecrets bind(HttpSecrets stored, std::string_view start_url, std::string_view username,
                            const HttpOptions& options, HttpSecrets draft);

    // {"password","cookies","origin","username","version"}. The text holds
    // the secrets: callers keep it in a wiped buffer.
    SecretString encode() const;
};

// The credentials of one crawl.
class HttpAuth {
public:
    // No credentials when neither option is on; otherwise an HTTPS start URL,
    // a record bound to its origin (and for Basic to `username`) with valid
    // values and a version.
    static HttpAuth from_profile(std::string_view start_url, std::string_view username, const HttpOptions& options,
                                 const HttpSecrets& secrets);

    // Adds "authorization" and "cookie" to a request for the start origin.
    http::Request apply(http::Request request, const url::Url& request_url) const;

    bool empty() const { return !start_; }
    const std::optional<std::string>& version() const { return version_; }
    const std::optional<SecretString>& authorization() const { return authorization_; }
    const std::optional<SecretString>& cookie() const { return cookie_; }

private:
    std::optional<url::Url> start_;
    std::optional<SecretString> authorization_;
    std::optional<SecretString> cookie_;
    std::optional<std::string> version_;
};

// A header value marked sensitive: every byte a tab, 0x20-0x7E or 0x80 and
// above, else "Could not read the HTTP profile credentials".
SecretString sensitive(std::string_view value);
// One part of the cookies text: a token name, "=", and cookie octets
// (optionally in double quotes).
bool valid_cookie(std::string_view part);

}  // namespace wick_core::web::auth
