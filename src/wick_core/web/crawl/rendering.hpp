// The crawl's side of a rendering: the page handler that answers every
// request of the rendering browser through the crawl's own fetcher, scope and
// store, within the rendering's limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "wick_core/web/page_requests.hpp"
#include "wick_core/web/download/answer.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

class Fetcher;

// Requests served per rendering, and the largest answer served.
inline constexpr std::uint64_t MAX_SERVED = 96;
inline constexpr std::uint64_t MAX_ANSWER = 8 * 1024 * 1024;

// Lives for one rendering; its answers in progress share it, on the crawl's
// thread only.
struct BrowserPage {
    Fetcher& fetcher;
    const scope::Scope& scope;
    persistence::Store& store;
    DownloadContext context;       // the crawl's budget; the answer limit is MAX_ANSWER
    std::uint64_t permits = 4;     // fetches at the same time
    std::uint64_t served = 0;      // requests let through so far
    std::uint64_t fetching = 0;    // permits taken
    std::uint64_t active = 0;      // answers not yet unwound
    bool quota_reached = false;    // a fetch met the crawl's download budget
    // Measured only while renderings are observed: the requests sent to the
    // server and their fetch times, summed.
    std::uint64_t sent = 0;
    std::chrono::steady_clock::duration sending{};
    std::vector<browser::BrowserRequest> requests;  // distinct, in order of first answer
    std::unordered_set<std::string> recorded;       // their written forms

    // Answers one request of the browser: none refuses it (the 97th and
    // later, blocked by the scope, failed, filtered or too large). Errors:
    // the stop error, and a stored body that cannot be read back.
    boost::asio::awaitable<std::optional<browser::Response>> request(browser::BrowserRequest request);
};

}  // namespace wick_core::web
