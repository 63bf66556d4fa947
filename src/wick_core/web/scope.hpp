// The crawl scope: which URLs one crawl may fetch, in which role, and why not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/json.hpp"
#include "wick_core/url.hpp"
#include "wick_core/source/http_options.hpp"

namespace wick_core::web::scope {

// The role of a frontier entry and of a fetch, in declaration order.
enum class Role : std::uint8_t { Start, Seed, Page, Asset, Runtime, Sitemap, Robots };

std::string_view name(Role role);
// The variant name as a JSON string.
json::Ordered to_json(Role role);
// The exact variant name, or an object {"Name": null}; anything else fails
// with the reader's unknown-variant or type error.
Role role_from_json(const json::Value& value);

// Whether `rule` covers `path`: both percent-decoded, then equal, or the rule
// a prefix of the path that ends with "/" or is followed by "/" in the path.
bool path_prefix(std::string_view rule, std::string_view path);

// `HttpOptions::validate`, the start URL, HTTPS when credentials are sent,
// and the scope built from the start URL must not block the start itself.
void validate_start(const HttpOptions& options, std::string_view start_url);

class Scope {
public:
    // Takes the parsed start URL and the options. Each additional URL must be
    // valid and on the start URL's site (repeats dropped), each CDN entry a
    // scheme and host with an optional port. Throws the first error.
    Scope(url::Url start, const HttpOptions& options);

    // The reason, in the thread's language, why `url` may not be fetched in
    // `role`; none when it may.
    std::optional<std::string> blocked(const url::Url& url, Role role) const;
    // Whether a non-HTML answer of this Content-Type passes `resource_types`.
    bool resource_allowed(std::string_view content_type) const;
    // Whether a robots.txt request may follow a redirect to `target`.
    bool allows_robots_redirect(const url::Url& robots, const url::Url& target) const;
    // Makes the start page's final URL the start URL from now on.
    void set_canonical(url::Url canonical);
    // The seed moved onto the canonical URL's scheme, host and port, keeping
    // its path and query.
    url::Url canonical_seed(const url::Url& seed) const;

    const url::Url& start() const { return start_; }
    const std::vector<url::Url>& seeds() const { return seeds_; }
    const std::vector<url::Url>& cdn_origins() const { return cdn_; }
    const HttpOptions& options() const { return options_; }
    bool canonical_known() const { return canonical_known_; }

private:
    bool on_cdn(const url::Url& url) const;

    url::Url start_;
    std::vector<url::Url> seeds_;
    std::vector<url::Url> cdn_;
    HttpOptions options_;
    bool canonical_known_ = false;
};

}  // namespace wick_core::web::scope
