/*
 * Fetches S3 listings page by page and turns their XML into checked entries. `list` drives the
 * work: a cursor says where the next page starts and which kind of request continues the listing,
 * and each page function sends the request, parses the answer and returns entries with the next
 * cursor. Small helpers convert the XML texts and throw the invalid-listing error as soon as one
 * does not fit. Failed requests and unreadable answers go through `response_error`, while
 * cancellation passes unchanged.
 */
#include "wick_core/s3/listing.hpp"

#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/text.hpp"

namespace wick_core::s3 {

namespace asio = boost::asio;

namespace {

constexpr std::size_t MAX_NAME = 1024;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A missing text stays none for the caller to judge, but a present one must be a number to its
// last character: "12" gives 12, while "", "12x" and a value beyond 64 bits are refused. "-5"
// parses here and is turned down by `object`.
std::optional<std::int64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    auto [at, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || at != end || text->empty()) throw invalid_listing();
    return value;
}

// Only the exact lowercase words count, so "True" or an empty text is refused. A missing text
// gives none, which the page functions reject for the fields they need.
std::optional<bool> flag(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (*text == "true") return true;
    if (*text == "false") return false;
    throw invalid_listing();
}

// Makes an empty element equal to a missing one, so an empty NextContinuationToken counts as no
// token.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::string modified(const XmlNode& node) {
    auto listed = node.field("LastModified");
    if (!listed) throw invalid_listing();
    auto text = rfc3339(*listed);
    if (!text) throw invalid_listing();
    return *text;
}

// A well-formed answer of the expected kind, else the request failed with an
// unreadable answer.
XmlNode answer(std::string_view body, std::string_view root_name) {
    auto root = parse_xml(body);
    if (!root || root->name != root_name) throw answer_failure(200, std::nullopt);
    return std::move(*root);
}

// The request is taken by value, so the coroutine frame owns it for as long as the fetch is
// pending.
asio::awaitable<std::string> request_listing(const ClientHandle& client, S3Request request, std::string_view context) {
    std::string body;
    try {
        body = co_await cancel::wait(client->fetch(request));
    } catch (const Error& error) {
        // A cancellation has to stay recognisable to the callers; `response_error` would turn it
        // into an ordinary failed request.
        if (cancel::is_cancelled(error)) throw;
        throw response_error(context, error);
    }
    // A stop that arrives while the fetch is finishing takes effect here, before the body is
    // parsed.
    cancel::check();
    co_return body;
}

std::string_view list_context() {
    return i18n::text("Не удалось получить список объектов S3", "Could not list S3 objects");
}
std::string_view versions_context() {
    return i18n::text("Не удалось получить историю версий S3", "Could not list S3 object versions");
}

}  // namespace

Error invalid_listing() {
    return Error(std::string(
        i18n::text("Хранилище S3 вернуло неполный или некорректный список", "S3 returned an incomplete or invalid listing")));
}

std::string key(const std::optional<std::string>& text, bool decode) {
    if (!text || text->empty()) throw invalid_listing();
    if (!decode) return *text;
    std::string out;
    out.reserve(text->size());
    for (std::size_t i = 0; i < text->size(); ++i) {
        char c = (*text)[i];
        // A real plus sign arrives as %2B, so "a%2Bb+c" becomes "a+b c".
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text->size() && hex_digit((*text)[i + 1]) >= 0 &&
                   hex_digit((*text)[i + 2]) >= 0) {
            // Each escape gives one byte: %41 is 4 * 16 + 1 = 65, the letter A. An escape cut
            // short, such as a final "%4", fails the length test and is kept as text.
            out += static_cast<char>(hex_digit((*text)[i + 1]) * 16 + hex_digit((*text)[i + 2]));
            // Steps over both digits, so decoded output is not decoded again: "%252B" ends as
            // "%2B".
            i += 2;
        } else {
            out += c;
        }
    }
    // Tested on the finished text, since one character may be spread over several escapes.
    if (!text::is_utf8(out)) throw Error("invalid utf-8 sequence in a URL-encoded key");
    return out;
}

std::pair<std::string, std::int64_t> object(std::optional<std::int64_t> size, const std::optional<std::string>& etag) {
    if (!size || *size < 0 || !etag || etag->empty()) throw invalid_listing();
    return {*etag, *size};
}

std::string required(const std::optional<std::string>& text) {
    if (!text || text->empty()) throw invalid_listing();
    return *text;
}

std::optional<std::string> rfc3339(std::string_view listed) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    if (listed.size() < 20 || listed.back() != 'Z') return std::nullopt;
    // Here "d" stands for any digit and every other character for itself. The shape has 19
    // characters, which with the final Z makes the minimum of 20 tested above.
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd";
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        char c = listed[i];
        if (SHAPE[i] == 'd' ? (c < '0' || c > '9') : c != SHAPE[i]) return std::nullopt;
    }
    // Reads two digits as a number; the shape test has already proved that they are digits.
    auto two = [&](std::size_t at) { return (listed[at] - '0') * 10 + (listed[at + 1] - '0'); };
    // Month, day, hour, minute and second in turn. Second 60 is let through for leap seconds.
    if (two(5) < 1 || two(5) > 12 || two(8) < 1 || two(8) > 31 || two(11) > 23 || two(14) > 59 || two(17) > 60)
        return std::nullopt;
    // What lies between the seconds and the Z, either nothing or a point with digits. For
    // "2024-05-01T10:20:30.500Z" it is ".500", the trailing zeros go and the result ends in
    // "30.5Z"; ".000" vanishes together with its point. Times that differ only in such zeros thus
    // get the same text.
    std::string_view rest = listed.substr(SHAPE.size(), listed.size() - SHAPE.size() - 1);
    std::string fraction;
    if (!rest.empty()) {
        if (rest.front() != '.' || rest.size() < 2) return std::nullopt;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9') return std::nullopt;
        fraction = std::string(rest.substr(1));
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    }
    std::string out(listed.substr(0, SHAPE.size()));
    if (!fraction.empty()) out += "." + fraction;
    out += "Z";
    return out;
}

// GCC 12 takes the frame's sized delete for a mismatch with its aligned new,
// both Boost.Asio's own for coroutine frames: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Page> current_page(const ClientHandle& client, const source::SourceConfig& config,
                                   std::optional<std::string> token) {
    S3Request request;
    request.bucket = config.host;
    request.query.emplace_back("list-type", "2");
    // Keys may hold characters that XML cannot carry, so the service is asked to URL-encode them.
    request.query.emplace_back("encoding-type", "url");
    if (!config.root.empty()) request.query.emplace_back("prefix", config.root);
    if (token) request.query.emplace_back("continuation-token", *token);
    const std::string body = co_await request_listing(client, std::move(request), list_context());
    XmlNode root;
    // The request is awaited outside this block because its errors are already converted. A second
    // pass through `response_error` would no longer find the request failure and would replace the
    // detail with the network hint.
    try {
        root = answer(body, "ListBucketResult");
    } catch (const Error& error) {
        throw response_error(list_context(), error);
    }
    // Decided by what the answer declares, not by what was asked. A store that ignores the
    // parameter sends plain keys, and decoding those would spoil every "+" and some "%" in them.
    const bool decode = root.field("EncodingType") == std::optional<std::string>("url");
    Page page;
    for (const XmlNode& node : root.children) {
        if (node.name != "Contents") continue;
        Entry entry;
        entry.key = key(node.field("Key"), decode);
        entry.last_modified = modified(node);
        // An empty ETag is first made missing, and `object` then refuses the page, so current
        // entries always have a size and an ETag.
        auto [etag, size] = object(number(node.field("Size")), non_empty(node.field("ETag")));
        entry.etag = std::move(etag);
        entry.size = size;
        page.entries.push_back(std::move(entry));
    }
    auto truncated = flag(root.field("IsTruncated"));
    auto next = non_empty(root.field("NextContinuationToken"));
    if (!truncated) throw invalid_listing();
    // The two must agree: a truncated page without a token could not be continued, and a token on
    // the last page contradicts it.
    if (*truncated != next.has_value()) throw invalid_listing();
    if (next) page.next = Cursor{Cursor::Token{std::move(*next)}};
    co_return page;
}
#pragma GCC diagnostic pop

// GCC 12 takes the frame's sized delete for a mismatch with its aligned new,
// both Boost.Asio's own for coroutine frames: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Page> versions_page(const ClientHandle& client, const source::SourceConfig& config,
                                    std::optional<std::pair<std::string, std::string>> markers) {
    S3Request request;
    request.bucket = config.host;
    request.query.emplace_back("versions", "");
    request.query.emplace_back("encoding-type", "url");
    if (!config.root.empty()) request.query.emplace_back("prefix", config.root);
    if (markers) {
        request.query.emplace_back("key-marker", markers->first);
        request.query.emplace_back("version-id-marker", markers->second);
    }
    const std::string body = co_await request_listing(client, std::move(request), versions_context());
    XmlNode root;
    try {
        root = answer(body, "ListVersionsResult");
    } catch (const Error& error) {
        throw response_error(versions_context(), error);
    }
    const bool decode = root.field("EncodingType") == std::optional<std::string>("url");
    Page page;
    // The part shared by versions and delete markers. It leaves the ETag none and the size 0,
    // which is how a delete marker stays; the loop over versions fills both in.
    auto common = [&](const XmlNode& node) {
        Entry entry;
        entry.key = key(node.field("Key"), decode);
        entry.version_id = required(node.field("VersionId"));
        entry.is_latest = flag(node.field("IsLatest"));
        if (!entry.is_latest) throw invalid_listing();
        entry.last_modified = modified(node);
        return entry;
    };
    for (const XmlNode& node : root.children) {
        if (node.name != "Version") continue;
        Entry entry = common(node);
        auto [etag, size] = object(number(node.field("Size")), non_empty(node.field("ETag")));
        entry.etag = std::move(etag);
        entry.size = size;
        page.entries.push_back(std::move(entry));
    }
    // A second pass, so within a page the delete markers follow all versions, wherever they stood
    // in the answer.
    for (const XmlNode& node : root.children)
        if (node.name == "DeleteMarker") page.entries.push_back(common(node));

    auto truncated = flag(root.field("IsTruncated"));
    auto key_marker = non_empty(root.field("NextKeyMarker"));
    auto version_marker = non_empty(root.field("NextVersionIdMarker"));
    if (!truncated) throw invalid_listing();
    if (!*truncated) {
        if (key_marker || version_marker) throw invalid_listing();
    } else {
        if (!key_marker || !version_marker) throw invalid_listing();
        // The key marker is encoded like the keys and must be decoded before it is sent back as a
        // parameter. The version marker is used as it came.
        page.next = Cursor{Cursor::Markers{key(key_marker, decode), std::move(*version_marker)}};
    }
    co_return page;
}
#pragma GCC diagnostic pop

namespace {

// Agrees with the cursor's equality, as the set in `list` requires. The factor and offset set
// tokens apart from marker pairs, and the shift makes swapped markers hash differently.
struct CursorHash {
    std::size_t operator()(const Cursor& cursor) const {
        std::hash<std::string> text;
        if (auto* token = std::get_if<Cursor::Token>(&cursor.value)) return text(token->token) * 3 + 1;
        if (auto* markers = std::get_if<Cursor::Markers>(&cursor.value))
            return (text(markers->key_marker) ^ (text(markers->version_id_marker) << 1)) * 3 + 2;
        return 0;
    }
};

}  // namespace

asio::awaitable<std::vector<Entry>> list(const ClientHandle& client, const source::SourceConfig& config,
                                         bool first_only, std::function<void(std::uint64_t)> progress) {
    source::ListingBudget budget;
    // Every continuation cursor met so far, used to notice a listing that runs in circles.
    std::unordered_set<Cursor, CursorHash> seen;
    std::vector<Entry> entries;
    Cursor cursor{Cursor::Start{}};
    for (;;) {
        (void)budget.remaining(source::ListingBudget::Clock::time_point::max());
        Page page;
        // The cursor left by the last page selects the request, so a listing continues with the
        // kind it began with; the configuration decides only for the first page.
        if (auto* token = std::get_if<Cursor::Token>(&cursor.value)) {
            page = co_await current_page(client, config, token->token);
        } else if (auto* markers = std::get_if<Cursor::Markers>(&cursor.value)) {
            page = co_await versions_page(client, config, std::make_pair(markers->key_marker, markers->version_id_marker));
        } else if (config.s3.include_versions) {
            page = co_await versions_page(client, config, std::nullopt);
        } else {
            page = co_await current_page(client, config, std::nullopt);
        }
        // An empty page that promises more brings the listing no further, so it is refused.
        if (page.entries.empty() && page.next) throw invalid_listing();
        for (Entry& entry : page.entries) {
            if (entry.key.size() > MAX_NAME || !entry.key.starts_with(config.root)) throw invalid_listing();
            std::uint64_t length = entry.key.size();
            if (entry.version_id) {
                if (entry.version_id->size() > MAX_NAME) throw invalid_listing();
                length += entry.version_id->size();
            }
            // Charges the bytes of the key and the version id: "a/b" with version "v1" costs 3 + 2
            // = 5.
            budget.consume(length);
            if (first_only) {
                // Delete markers have no ETag and are passed over, though they are still checked
                // and charged. The return skips `progress` for this page.
                if (entry.etag) co_return std::vector<Entry>{std::move(entry)};
            } else {
                entries.push_back(std::move(entry));
            }
        }
        // Called without a test, so `progress` must hold a callable. With `first_only` nothing is
        // gathered and it gets 0.
        progress(entries.size());
        if (!page.next) break;
        // The set takes a copy, because the cursor is moved on below. If the tokens go A, B, A,
        // the second A ends the listing with an error instead of an endless loop.
        if (!seen.insert(*page.next).second) throw invalid_listing();
        cursor = std::move(*page.next);
    }
    co_return entries;
}

Error response_error(std::string_view context, const Error& error) {
    std::string detail;
    // Searches the error for the request failure. If there is none, or no answer came, there is no
    // code or status to report, so the detail points at the connection.
    const RequestFailure* failure = error.find<RequestFailure>();
    if (!failure || failure->kind() == RequestFailure::Kind::NoAnswer) {
        detail = i18n::text("Проверьте адрес хранилища, сертификат и сеть", "Check the storage endpoint, certificate, and network");
    } else {
        // A missing code becomes empty, matches none of the names below and ends at the plain
        // status, such as "HTTP 503".
        const std::string code = failure->code().value_or("");
        if (code == "NoSuchKey" || code == "NoSuchVersion" || code == "PreconditionFailed")
            detail = i18n::text("Объект S3 изменился или загружен не полностью",
                                "The S3 object changed or its download is incomplete");
        else if (code == "AccessDenied" || code == "InvalidToken" || code == "SignatureDoesNotMatch" ||
                 code == "InvalidAccessKeyId")
            detail = i18n::text("Доступ отклонён. Проверьте ключ и разрешения S3",
                                "Access denied. Check the S3 key and permissions");
        else if (code == "NoSuchBucket")
            detail = i18n::text("Бакет S3 не найден", "The S3 bucket was not found");
        else if (code == "PermanentRedirect" || code == "AuthorizationHeaderMalformed")
            detail = i18n::text("Проверьте регион бакета S3", "Check the S3 bucket region");
        else
            detail = fmt::format("HTTP {}", failure->status());
    }
    // A new error holding only the text; the request failure cannot be found in it afterwards, so
    // convert an error once.
    return Error(fmt::format("{}: {}", context, detail));
}

}  // namespace wick_core::s3
