// The crawl options of a web project.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/json.hpp"

namespace wick_core::web {

// Stored as the "http" value of a source description, copied into every
// crawl report as its `limits` and hashed into the crawl store's identity.
// Holds no secret. Copying copies the lists deeply.
struct HttpOptions {
    std::uint64_t max_pages = 200;
    std::uint64_t max_depth = 3;
    std::uint64_t max_megabytes = 250;
    std::uint64_t parallel_downloads = 4;
    bool respect_robots = true;
    bool restrict_to_section = false;
    bool use_sitemap = false;
    std::vector<std::string> additional_urls;
    std::vector<std::string> include_paths;
    std::vector<std::string> exclude_paths;
    std::vector<std::string> resource_types;
    std::vector<std::string> cdn_origins;
    bool basic_auth = false;
    bool use_cookies = false;
    bool browser_render = false;

    // The keys in the order above; `parallel_downloads` only when it is not 4.
    json::Ordered to_json() const;
    // The form embedded in the source description and hashed into the store.
    std::string compact() const;
    std::string pretty() const;

    // An object, or an array of up to 15 values in key order. Every key is
    // optional; unknown keys are skipped; ranges are not checked here.
    static HttpOptions from_json(const json::Value& value);
    static HttpOptions parse(std::string_view text);
    static HttpOptions parse(std::span<const std::uint8_t> bytes);

    // The number ranges, then the option lists (`validate_rules`).
    void validate() const;

    friend bool operator==(const HttpOptions&, const HttpOptions&) = default;
};

// The syntax of the five option lists: sizes first, then the include and
// exclude paths, then the media types. Throws the first error.
void validate_rules(const HttpOptions& options);

}  // namespace wick_core::web
