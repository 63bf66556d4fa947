// The crawl preview of a web project: what a backup's crawl of the start
// address would capture (pages, issues, omissions), crawled into a
// throw-away store and kept nowhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/web/auth.hpp"
#include "wick_core/source/http_options.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::web {

struct Preview {
    // Each resource's URL and then its aliases, each text once.
    std::vector<std::string> pages;
    std::vector<Issue> issues;
    std::vector<Issue> omissions;
    std::uint64_t omitted_count = 0;
    bool partial = false;

    friend bool operator==(const Preview&, const Preview&) = default;
};

// The preview of a report.
Preview preview_of(const Report& report);

// Crawls `start` in preview mode into a temporary store removed afterwards.
Preview preview_profile(std::string_view start, const HttpOptions& options, const auth::HttpAuth& auth);

}  // namespace wick_core::web
