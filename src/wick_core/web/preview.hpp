// The crawl preview of a web project: what a crawl of the start address
// would capture (pages, issues, omissions), without writing an archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/web/auth.hpp"
#include "wick_core/web/options.hpp"

namespace wick_core::web {

struct Preview {
    std::vector<std::string> pages;
    std::vector<std::string> issues;
    std::vector<std::string> omissions;
    std::uint64_t omitted = 0;  // omissions beyond those listed
    bool partial = false;       // a limit ended the preview early
};

// Previews a crawl of `start` with `options` and `auth`. Until the crawler
// is part of this build it answers "HTTP/HTTPS: this kind of source is not
// available in this build" without any network access.
Preview preview_profile(std::string_view start, const HttpOptions& options, const auth::HttpAuth& auth);

}  // namespace wick_core::web
