// The answer of one fetch, what a fetch may download, and the answer made
// from a body already in the crawl store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wick_core/url.hpp"
#include "wick_core/web/page_requests.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

// What a fetch may download, passed by value to every fetch.
struct DownloadContext {
    std::uint64_t limit = 0;  // largest body in bytes
    // Bytes that downloads may still reserve; none means no budget.
    std::shared_ptr<std::uint64_t> remaining;
    // False once the crawl has recorded its page limit.
    bool pages_remain = true;
};

// The answer of one fetch.
struct Fetched {
    url::Url url;  // final URL after redirects
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;  // only fetches without a crawl store fill it
    std::uint64_t size = 0;
    BrowserHeaders browser_headers;
    std::optional<persistence::StoredBody> stored;
    std::optional<std::string> skipped;  // the response filter's reason

    // The completed body of the answer, read from the store into memory.
    std::string read_stored(const persistence::Store& store, const persistence::RequestKey& key) const;
};

// The answer for a request whose completed body is already in the store.
Fetched cached_response(const persistence::StoredBody& record, const url::Url& url, const scope::Scope& scope,
                        scope::Role role, const DownloadContext& context);

}  // namespace wick_core::web
