/*
 * Turns a completed body record from the crawl store into the same answer a fetch gives, and loads
 * that body into memory on request. The record is first checked against the current scope and size
 * limit, then copied into the answer; reading later depends on that copy.
 */
#include "wick_core/web/download/answer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/process.hpp"
#include "wick_core/web/media.hpp"

namespace wick_core::web {

Fetched cached_response(const persistence::StoredBody& record, const url::Url& url, const scope::Scope& scope,
                        scope::Role role, const DownloadContext& context) {
    auto reason = filter_response(record.content_type, scope, role, url, record.url, context.pages_remain);
    // Applies only to answers the filter lets through: an oversized body with a skip reason is
    // returned as skipped, not thrown. A body exactly at the limit passes.
    if (!reason && record.bytes > response_limit(context.limit, record.content_type))
        throw Error(std::string(i18n::text("Ответ превышает лимит размера ресурса",
                                           "The response exceeds the resource size limit")));
    Fetched answer = record.fetched();
    answer.skipped = std::move(reason);
    return answer;
}

namespace persistence {

Fetched StoredBody::fetched() const {
    Fetched answer;
    answer.url = url;
    answer.status = status;
    answer.content_type = content_type;
    answer.size = bytes;
    answer.browser_headers = browser_headers;
    // `body` stays empty; `read_stored` throws unless this record is set.
    answer.stored = *this;
    return answer;
}

}  // namespace persistence

std::string Fetched::read_stored(const persistence::Store& store, const persistence::RequestKey& key) const {
    if (!stored) throw Error("Missing completed HTTP body");
    auto path = store.matching_body(key.url, key.headers, url, stored->bytes, stored->sha256);
    if (!path) throw Error("Missing completed HTTP body");
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    std::string bytes;
    bytes.reserve(stored->bytes);
    char buffer[65536];
    try {
        for (;;) {
            const std::size_t count = process::read_some(fd, buffer, sizeof buffer);
            // Zero marks the end of the file; the recorded size only sets the reservation, not how
            // much is read.
            if (count == 0) break;
            bytes.append(buffer, count);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return bytes;
}

}  // namespace wick_core::web
