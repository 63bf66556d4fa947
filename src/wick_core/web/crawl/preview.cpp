/*
 * Runs a real crawl in probe mode into a store inside a temporary folder, then copies the page
 * list, issues and omissions out of its report, so the result needs neither store nor folder.
 */
#include "wick_core/web/crawl/preview.hpp"

#include <unordered_set>

#include "wick_core/storage.hpp"
#include "wick_core/web/crawl/capture.hpp"
#include "wick_core/web/crawl/crawl.hpp"
#include "wick_core/web/persistence/store.hpp"

namespace wick_core::web {

Preview preview_of(const Report& report) {
    Preview preview;
    std::unordered_set<std::string> listed;
    for (const Resource& resource : report.resources) {
        // The set only filters repeats while the vector keeps first-seen order: /a with alias /b,
        // then a resource /b, gives /a, /b.
        if (listed.insert(resource.url).second) preview.pages.push_back(resource.url);
        for (const std::string& alias : resource.aliases)
            if (listed.insert(alias).second) preview.pages.push_back(alias);
    }
    preview.issues = report.issues;
    preview.omissions = report.omissions;
    preview.omitted_count = report.omitted_count;
    preview.partial = report.partial;
    return preview;
}

Preview preview_profile(std::string_view start, const HttpOptions& options, const auth::HttpAuth& auth) {
    require_credentials(options, auth);
    // Declared before the store, so destroyed after it, also when the crawl throws.
    storage::TempDir folder = storage::temp_dir("tarnwick-http-preview-");
    persistence::Store store =
        persistence::Store::open(folder.path() / "bodies", start, options, std::nullopt, auth.version());
    Report report = crawl(start, options, &store, std::nullopt, auth, true, [](std::uint64_t, std::uint64_t) {});
    return preview_of(report);
}

}  // namespace wick_core::web
