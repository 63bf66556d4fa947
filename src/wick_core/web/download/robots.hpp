// robots.txt rules for one crawler (RFC 9309): the groups naming its product
// token, merged (else the merged "*" groups), decide by their longest
// matching rule in octets, an allow rule winning a tie.
#pragma once

#include <string>
#include <string_view>

#include "wick_core/url.hpp"

namespace wick_core::web::robots {

// The product token of this crawler.
inline constexpr std::string_view kAgent = "Tarnwick";

// Whether `rules` let `agent` fetch `url`. "/robots.txt" is always allowed;
// empty rules allow everything.
bool allowed(std::string_view rules, std::string_view agent, const url::Url& url);

// The same for a path with its query ("/a/b?c").
bool allowed_path(std::string_view rules, std::string_view agent, std::string_view path);

// A path or pattern with its percent-encoding normalised: octets outside
// ASCII encoded, encoded unreserved characters decoded, hex digits in
// capitals.
std::string normalise(std::string_view path);

}  // namespace wick_core::web::robots
