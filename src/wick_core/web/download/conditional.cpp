/*
 * Decides when bytes already held may stand for a server's answer and how many more a download may
 * take. Validators read from one answer by etag() and header_string() go out again through
 * conditional(), and range_matches() accepts a partial answer only as an exact continuation. Each
 * limited Quota draws on a shared counter, whose starting value initial_budget() computes, and
 * puts its bytes back unless commit() ends it. The counter is a plain integer behind a pointer: it
 * must outlive its quotas and is not guarded against use from several threads.
 */
#include "wick_core/web/download/conditional.hpp"

#include <utility>

#include <fmt/format.h>

#include "wick_core/i18n.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::web::download {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

void add(http::Request& request, std::string name, const std::optional<std::string>& value) {
    if (!value || !http::visible_ascii(*value)) return;
    request.headers.push_back(http::RequestHeader{std::move(name), SecretString(*value), false});
}

}  // namespace

std::optional<std::string> etag(const http::ResponseHeaders& headers) {
    const std::string* value = headers.first("etag");
    if (!value || !http::visible_ascii(*value)) return std::nullopt;
    std::string_view rest = *value;
    if (rest.substr(0, 2) == "W/") rest.remove_prefix(2);
    // The size test stops a lone quotation mark from passing as both the opening and the closing
    // one. An empty quoted tag is accepted.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
    for (char c : rest.substr(1, rest.size() - 2))
        if (c == '"' || ascii_space(c)) return std::nullopt;
    return *value;
}

std::optional<std::string> strong_tag(const std::optional<std::string>& tag) {
    if (tag && !tag->empty() && tag->front() == '"') return tag;
    return std::nullopt;
}

std::optional<std::string> header_string(const http::ResponseHeaders& headers, std::string_view name) {
    const std::string* value = headers.first(name);
    if (!value || !http::visible_ascii(*value)) return std::nullopt;
    return *value;
}

http::Request conditional(http::Request request, const Resource& previous) {
    add(request, "if-none-match", previous.etag);
    add(request, "if-modified-since", previous.last_modified);
    return request;
}

bool uncacheable(const http::ResponseHeaders& headers) {
    for (std::string_view value : headers.all("vary")) {
        if (!http::visible_ascii(value)) continue;
        // "Accept, *" is cut at the comma: "Accept" does not match, the rest trims to "*" and the
        // answer is true.
        for (;;) {
            auto comma = value.find(',');
            if (trim(value.substr(0, comma)) == "*") return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool range_matches(const http::Response& response, const persistence::Partial& record, std::uint64_t offset) {
    // Keeps the subtractions below from wrapping. An offset equal to the length leaves nothing to
    // ask for.
    if (record.length == 0 || offset >= record.length) return false;
    const std::string* range = response.headers.first("content-range");
    // For 1000 recorded bytes and offset 400 the range must read "bytes 400-999/1000" and the
    // content length must be 600.
    if (!range || *range != fmt::format("bytes {}-{}/{}", offset, record.length - 1, record.length)) return false;
    if (!response.content_length || *response.content_length != record.length - offset) return false;
    const std::string* encoding = response.headers.first("content-encoding");
    if (encoding && *encoding != "identity") return false;
    auto tag = etag(response.headers);
    return tag && *tag == record.etag;
}

std::string DownloadQuotaExceeded::message() const {
    return std::string(i18n::text("Достигнут общий лимит загрузки", "The crawl reached the total download limit"));
}

std::string DownloadQuotaExceeded::debug() const {
    return fmt::format("DownloadQuotaExceeded {{ available: {} }}", available_);
}

std::uint64_t initial_budget(std::uint64_t max_megabytes, std::uint64_t completed_bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // A limit whose product would wrap becomes the largest value instead. A limit of 10 with
    // 4194304 bytes complete leaves 10485760 - 4194304 = 6291456.
    std::uint64_t limit = max_megabytes > UINT64_MAX / kMiB ? UINT64_MAX : max_megabytes * kMiB;
    return limit > completed_bytes ? limit - completed_bytes : 0;
}

Quota::Quota(Quota&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), reserved_(std::exchange(other.reserved_, 0)) {}

Quota& Quota::operator=(Quota&& other) noexcept {
    if (this != &other) {
        // The share held so far goes back first; assigning a new quota is thus a way to drop a
        // reservation.
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        reserved_ = std::exchange(other.reserved_, 0);
    }
    return *this;
}

Quota::~Quota() { release(); }

void Quota::release() noexcept {
    if (budget_) *budget_ += reserved_;
    reserved_ = 0;
}

void Quota::reserve(std::uint64_t total) {
    if (!budget_) return;
    // The argument is the download's running total, not an increment: reserve(100) and then
    // reserve(150) take 100 and 50, and a later reserve(120) takes nothing.
    std::uint64_t need = total > reserved_ ? total - reserved_ : 0;
    if (*budget_ < need) throw Error::make<DownloadQuotaExceeded>(reserved_ + *budget_);
    *budget_ -= need;
    reserved_ += need;
}

void Quota::commit() && {
    // Without the pointer the destructor has nothing to give back. Later calls of reserve() on
    // this object are not limited.
    budget_ = nullptr;
    reserved_ = 0;
}

}  // namespace wick_core::web::download
