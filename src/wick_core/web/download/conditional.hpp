// Conditional and ranged requests and the crawl's download budget: reading
// validators from answers, sending the previous snapshot's validators,
// accepting a resumed answer, and each download's share of the byte budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wick_core/error.hpp"
#include "wick_core/web/headers.hpp"
#include "wick_core/web/persistence/store.hpp"

namespace wick_core::web {
struct Resource;
}

namespace wick_core::web::download {

// The first ETag when it is a valid entity tag: an optional "W/", then a
// quoted text without quotation marks or ASCII white space. Given as sent.
std::optional<std::string> etag(const http::ResponseHeaders& headers);
// The tag when it is strong (no "W/").
std::optional<std::string> strong_tag(const std::optional<std::string>& tag);
// The first value of `name` when it is visible ASCII or tab text.
std::optional<std::string> header_string(const http::ResponseHeaders& headers, std::string_view name);
// Adds If-None-Match and If-Modified-Since from the earlier resource's
// validators. A validator that is not visible ASCII or tab text is left out:
// a line break in it would start a header line of its own.
http::Request conditional(http::Request request, const Resource& previous);
// Whether a Vary header lists "*".
bool uncacheable(const http::ResponseHeaders& headers);
// Whether the answer continues exactly the recorded download from `offset`.
bool range_matches(const http::Response& response, const persistence::Partial& record, std::uint64_t offset);

// The crawl reached its total download limit. The text is chosen when the
// error is displayed, in the displaying thread's language.
class DownloadQuotaExceeded final : public Cause {
public:
    explicit DownloadQuotaExceeded(std::uint64_t available) : available_(available) {}
    std::string message() const override;
    // "DownloadQuotaExceeded { available: N }"
    std::string debug() const;
    std::uint64_t available() const { return available_; }

private:
    std::uint64_t available_;
};

// The crawl's shared counter of bytes still allowed: the limit less what the
// store already holds complete, never below 0.
std::uint64_t initial_budget(std::uint64_t max_megabytes, std::uint64_t completed_bytes);

// One download's share of the crawl's counter. Dropping a quota that was not
// committed gives its bytes back.
class Quota {
public:
    // Not limited.
    Quota() = default;
    explicit Quota(std::uint64_t& budget) : budget_(&budget) {}
    Quota(Quota&& other) noexcept;
    Quota& operator=(Quota&& other) noexcept;
    Quota(const Quota&) = delete;
    Quota& operator=(const Quota&) = delete;
    ~Quota();

    // Takes what `total` needs beyond what is reserved; throws an Error whose
    // cause is DownloadQuotaExceeded and changes nothing when the counter
    // holds less.
    void reserve(std::uint64_t total);
    // Keeps the reserved bytes spent.
    void commit() &&;
    std::uint64_t reserved() const { return reserved_; }

private:
    void release() noexcept;

    std::uint64_t* budget_ = nullptr;
    std::uint64_t reserved_ = 0;
};

}  // namespace wick_core::web::download
