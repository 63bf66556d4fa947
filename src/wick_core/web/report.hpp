// Records of one site crawl: the report with its resources and issues, the
// frontier entry and the resume checkpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wick_core/json.hpp"
#include "wick_core/url.hpp"
#include "wick_core/web/page_requests.hpp"
#include "wick_core/source/http_options.hpp"
#include "wick_core/web/request_key.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

// At most this many issues and omissions are kept in a report.
inline constexpr std::size_t kMaxReportEntries = 500;

struct Issue {
    std::string url;
    std::string reason;  // already in the language of the recording thread

    json::Ordered to_json() const;
    std::string compact() const;
    std::string pretty() const;
    static Issue from_json(const json::Value& value);
    static Issue parse(std::string_view text);

    friend bool operator==(const Issue&, const Issue&) = default;
};

// One recorded response.
struct Resource {
    std::string url;
    std::string final_url;
    std::vector<std::string> aliases;
    std::string original_path;
    std::string offline_path;
    std::uint16_t status = 0;
    std::string content_type;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    bool reused = false;
    bool rendered = false;
    std::vector<std::pair<std::string, std::string>> browser_headers;
    browser::RequestHeaders request_headers;

    json::Ordered to_json() const;
    std::string compact() const;
    std::string pretty() const;
    static Resource from_json(const json::Value& value);
    static Resource parse(std::string_view text);

    friend bool operator==(const Resource&, const Resource&) = default;
};

struct Report {
    std::uint32_t format = 1;
    std::string kind = "http_archive";
    std::string start_url;
    std::string canonical_url;
    std::uint64_t created_at = 0;
    HttpOptions limits;
    std::vector<Resource> resources;
    std::vector<Issue> issues;
    std::vector<Issue> omissions;
    std::uint64_t omitted_count = 0;
    std::uint64_t skipped_external = 0;
    std::uint64_t depth_limited = 0;
    bool partial = false;
    std::string entrypoint;
    std::optional<std::string> previous_archive;
    std::uint64_t reused_count = 0;
    std::optional<std::string> auth_version;  // hyphenated lower-case UUID

    json::Ordered to_json() const;
    std::string compact() const;
    // The form of "http-report.json".
    std::string pretty() const;
    static Report from_json(const json::Value& value);
    static Report parse(std::string_view text);

    friend bool operator==(const Report&, const Report&) = default;
};

// One frontier entry.
struct Job {
    url::Url url;
    std::uint64_t depth = 0;
    scope::Role role = scope::Role::Page;
    browser::RequestHeaders headers;

    json::Ordered to_json() const;
    std::string compact() const;
    static Job from_json(const json::Value& value);
    static Job parse(std::string_view text);

    friend bool operator==(const Job&, const Job&) = default;
};

// The resume record of a crawl ("crawl.json" of the crawl store).
struct Checkpoint {
    Report report;
    std::vector<Job> queue;                              // front first
    std::unordered_set<persistence::RequestKey> seen;    // every key ever queued
    std::uint64_t attempted = 0;
    bool finished = false;

    json::Ordered to_json() const;
    std::string compact() const;
    static Checkpoint from_json(const json::Value& value);
    static Checkpoint parse(std::string_view text);

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Records a problem that makes the capture incomplete: marks the report
// partial and keeps the issue while fewer than 500 are kept.
void issue(Report& report, const url::Url& url, std::string reason);
// Records a URL a crawl rule kept from being fetched: always counted, kept
// while fewer than 500 omissions are kept. Leaves `partial` alone.
void omit(Report& report, const Job& job, std::string reason);

// A member of an earlier archive as its member table lists it.
struct ArchiveMember {
    std::uint64_t size = 0;
    std::string sha256;
};
// Looks a member path up in an earlier archive; null when there is none.
using MemberLookup = std::function<const ArchiveMember*(std::string_view path)>;

// The resources of an earlier report that may serve conditional requests:
// with a validator, a body under "original/" that the archive holds with the
// same size and SHA-256, and a parsable URL. Keyed by request key; a later
// resource with the same key replaces an earlier one.
std::unordered_map<persistence::RequestKey, Resource> conditional_resources(const Report& report,
                                                                            const MemberLookup& member);

}  // namespace wick_core::web
