// The S3 listing: current objects (ListObjectsV2) or every object version and
// delete marker (ListObjectVersions) under the prefix, page after page, held
// against the listing budget and checked strictly. A page that lacks a field
// the capture relies on, contradicts itself or would make the loop run
// forever ends the listing with the invalid-listing error; nothing is
// repaired or skipped. Also the one place that turns a failed S3 request
// into a readable message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "wick_core/error.hpp"
#include "wick_core/s3/client.hpp"
#include "wick_core/source/config.hpp"

namespace wick_core::s3 {

// "S3 returned an incomplete or invalid listing" in the thread's language.
Error invalid_listing();

// A key from a listing: refused when missing or empty; with `decode` ("+"
// becomes a space, then %XX the byte XX; any other "%" stays) it must be
// UTF-8 afterwards.
std::string key(const std::optional<std::string>& text, bool decode);
// The (ETag, size) of a listed object: the size present and not negative,
// the ETag present and not empty (quotes kept).
std::pair<std::string, std::int64_t> object(std::optional<std::int64_t> size, const std::optional<std::string>& etag);
// A required text of a listing: refused when missing or empty.
std::string required(const std::optional<std::string>& text);

// One listed object, object version or delete marker.
struct Entry {
    std::string key;
    std::string last_modified;  // RFC 3339 in UTC ("...Z"), a fraction only when there is one
    std::optional<std::string> version_id;  // none for current objects
    std::optional<std::string> etag;        // none exactly for a delete marker
    std::int64_t size = 0;
    std::optional<bool> is_latest;  // none for current objects

    bool operator==(const Entry&) const = default;
};

// Where the next page starts.
struct Cursor {
    struct Start {
        bool operator==(const Start&) const = default;
    };
    struct Token {
        std::string token;
        bool operator==(const Token&) const = default;
    };
    struct Markers {
        std::string key_marker;
        std::string version_id_marker;
        bool operator==(const Markers&) const = default;
    };
    std::variant<Start, Token, Markers> value;
    bool operator==(const Cursor&) const = default;
};

struct Page {
    std::vector<Entry> entries;
    std::optional<Cursor> next;  // none: the listing is complete
};

// One ListObjectsV2 page (encoding-type url, the prefix when set, the token
// when given). Awaited against the job's stop signal.
boost::asio::awaitable<Page> current_page(const ClientHandle& client, const source::SourceConfig& config,
                                          std::optional<std::string> token);
// One ListObjectVersions page (encoding-type url, the prefix when set, the
// markers when given).
boost::asio::awaitable<Page> versions_page(const ClientHandle& client, const source::SourceConfig& config,
                                           std::optional<std::pair<std::string, std::string>> markers);

// Every entry in listing order within a fresh listing budget; with
// `first_only`, at most the first entry that has an ETag. `progress` gets the
// number of entries gathered after every page.
boost::asio::awaitable<std::vector<Entry>> list(const ClientHandle& client, const source::SourceConfig& config,
                                                bool first_only, std::function<void(std::uint64_t)> progress);

// The one message of a failed S3 request: `context`, ": ", and a detail
// chosen by the service's error code, the status, or the lack of an answer.
Error response_error(std::string_view context, const Error& error);

// The listing page's modification time as RFC 3339 text; none when it is not
// an ISO 8601 UTC time.
std::optional<std::string> rfc3339(std::string_view listed);

}  // namespace wick_core::s3
