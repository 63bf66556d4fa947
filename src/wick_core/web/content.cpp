/*
 * Interprets fetched responses for the crawl: how a body becomes text, whether it is accepted, how
 * large it may be and which extension its file gets. The Content-Type value steers nearly all of
 * this, since the same HTML and CSS tests choose the decoding path, the size limit, the filter
 * branch and the file name. A stored response passes through cached_response, which applies the
 * current filter and limit again before turning the record into a Fetched. That step also fills
 * the `stored` record, without which read_stored cannot load the body from disk later. The
 * functions keep no state between calls.
 */
#include "wick_core/web/content.hpp"


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/process.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/document/encoding.hpp"
#include "wick_core/web/document/html.hpp"
#include "wick_core/web/headers.hpp"

namespace wick_core::web {

namespace {

// The charset parameter's label: the first parameter named "charset", its
// value trimmed of white space and then of quotes.
std::optional<std::string_view> charset_label(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_type.substr(semicolon + 1);
    // Walks the parameters one by one. With `text/html; charset="UTF-8"` the first piece is `
    // charset="UTF-8"`, whose trimmed name matches and whose value becomes UTF-8.
    for (;;) {
        auto next = rest.find(';');
        std::string_view parameter = rest.substr(0, next);
        auto equals = parameter.find('=');
        if (equals != std::string_view::npos && http::ascii_iequal(trim_white_space(parameter.substr(0, equals)), "charset")) {
            std::string_view value = trim_white_space(parameter.substr(equals + 1));
            while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
            // May be an empty view, as for `charset=`; that still counts as a label, unlike the
            // nullopt given when no parameter has the name.
            return value;
        }
        if (next == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(next + 1);
    }
}

// The encoding a meta element declares, after the standard's algorithm for
// extracting one from a content attribute: the first "charset" followed by
// "=", then a quoted value or one up to white space or ";".
std::optional<std::string_view> content_charset(std::string_view content) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::size_t at = 0;
    for (;;) {
        std::size_t found = std::string_view::npos;
        // Comparing `i + 7` with the size, rather than subtracting from it, keeps the test right
        // for content shorter than seven characters.
        for (std::size_t i = at; i + 7 <= content.size(); ++i)
            if (http::ascii_iequal(content.substr(i, 7), "charset")) {
                found = i;
                break;
            }
        if (found == std::string_view::npos) return std::nullopt;
        // Resumes after the word just found, so a "charset" without "=" is passed over: in
        // "charset charset=utf-8" the search starts again at 8 and accepts the second one.
        at = found + 7;
        while (at < content.size() && space(content[at])) ++at;
        if (at < content.size() && content[at] == '=') break;
    }
    ++at;
    while (at < content.size() && space(content[at])) ++at;
    if (at == content.size()) return std::nullopt;
    if (content[at] == '"' || content[at] == '\'') {
        const std::size_t end = content.find(content[at], at + 1);
        // An opening quote without its partner yields no label at all, rather than the rest of the
        // text.
        if (end == std::string_view::npos) return std::nullopt;
        return content.substr(at + 1, end - at - 1);
    }
    // For "text/html; charset=utf-8" the word is found at 11, the "=" at 18, and the value runs
    // from 19 to 24, giving "utf-8".
    std::size_t end = at;
    while (end < content.size() && !space(content[end]) && content[end] != ';') ++end;
    return content.substr(at, end - at);
}

bool prescan_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Changes only A to Z and passes other bytes through, which matters because the document's
// encoding is not yet known while these bytes are read.
char ascii_lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One attribute of a tag, read as the encoding standard's prescan reads it
// (names and values lowercased); none at the tag's end or the input's.
std::optional<std::pair<std::string, std::string>> prescan_attribute(std::string_view bytes, std::size_t& at) {
    while (at < bytes.size() && (prescan_space(bytes[at]) || bytes[at] == '/')) ++at;
    // Leaves `at` on the ">" instead of stepping over it; the callers in meta_encoding rely on
    // that to move on from the tag.
    if (at >= bytes.size() || bytes[at] == '>') return std::nullopt;
    std::pair<std::string, std::string> attribute;
    auto& [name, value] = attribute;
    for (;; ++at) {
        if (at >= bytes.size()) return std::nullopt;
        const char c = bytes[at];
        // An "=" separates name from value only once the name has a character; a leading one joins
        // the name, so `=a=b` reads as name "=a" and value "b".
        if (c == '=' && !name.empty()) break;
        if (prescan_space(c)) {
            while (at < bytes.size() && prescan_space(bytes[at])) ++at;
            if (at >= bytes.size()) return std::nullopt;
            // White space after a name may still lead to an "=", as in `charset = utf-8`. When
            // another character follows, the attribute has an empty value and `at` already rests
            // on the start of the next one.
            if (bytes[at] != '=') return attribute;
            break;
        }
        if (c == '/' || c == '>') return attribute;
        name.push_back(ascii_lowered(c));
    }
    ++at;  // the "="
    while (at < bytes.size() && prescan_space(bytes[at])) ++at;
    if (at >= bytes.size()) return std::nullopt;
    if (bytes[at] == '"' || bytes[at] == '\'') {
        const char quote = bytes[at++];
        // Inside quotes only the matching quote ends the value, so ">" , "/" and white space are
        // kept. If the input ends first the attribute is dropped, and `at` stands at the end,
        // which also ends the caller's scan.
        for (; at < bytes.size(); ++at) {
            if (bytes[at] == quote) {
                ++at;
                return attribute;
            }
            value.push_back(ascii_lowered(bytes[at]));
        }
        return std::nullopt;
    }
    if (bytes[at] == '>') return attribute;
    // An unquoted value keeps "/", unlike a name, so `content=text/html` is read whole.
    for (; at < bytes.size(); ++at) {
        if (prescan_space(bytes[at]) || bytes[at] == '>') return attribute;
        value.push_back(ascii_lowered(bytes[at]));
    }
    return std::nullopt;
}

// The encoding the document declares, found as the encoding standard's
// prescan finds it in the first 1024 bytes, without parsing the page: the
// first meta element naming a known one, by a "charset" attribute or by
// "http-equiv" Content-Type with a charset in "content". A UTF-16
// declaration means UTF-8 (only a byte-order mark makes a document UTF-16)
// and x-user-defined means windows-1252.
std::optional<std::string_view> meta_encoding(std::string_view body) {
    // The positions and searches below work on this slice, so nothing past the first 1024 bytes
    // can influence the result.
    const std::string_view bytes = body.substr(0, 1024);
    auto starts = [&](std::size_t at, std::string_view word) {
        // The subtraction is unsigned and needs `at` to be no greater than the size; the loop
        // condition ensures this at the calls.
        return bytes.size() - at >= word.size() && http::ascii_iequal(bytes.substr(at, word.size()), word);
    };
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (starts(at, "<!--")) {
            // Searching from `at + 2` lets the opening dashes also serve as the closing ones:
            // `<!-->` is a complete comment, found at offset 2 and left at offset 5. This test
            // must come before the general "<!" one, which would stop at the first ">" inside a
            // comment.
            const std::size_t end = bytes.find("-->", at + 2);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        // Requires white space or "/" after the name, so `<metadata>` is not taken for a meta
        // element.
        if (starts(at, "<meta") && at + 5 < bytes.size() && (prescan_space(bytes[at + 5]) || bytes[at + 5] == '/')) {
            at += 6;
            std::vector<std::string> names;
            bool got_pragma = false;
            // Three states: unset means no charset was seen, false means a "charset" attribute
            // gave it and it stands alone, true means it came from "content" and counts only
            // beside http-equiv Content-Type. Attributes come in any order, so the decision waits
            // for the tag's end.
            std::optional<bool> need_pragma;
            std::optional<std::string_view> charset;
            while (auto attribute = prescan_attribute(bytes, at)) {
                const auto& [name, value] = *attribute;
                // The first occurrence of a repeated attribute wins; later ones are ignored.
                if (std::find(names.begin(), names.end(), name) != names.end()) continue;
                names.push_back(name);
                if (name == "http-equiv") {
                    // A plain comparison is enough, since prescan_attribute has already lowercased
                    // the value.
                    got_pragma = got_pragma || value == "content-type";
                } else if (name == "content" && !charset) {
                    // `label` points into this attribute's own string, which ends with this pass
                    // of the loop, so it must be looked up here and not kept.
                    if (auto label = content_charset(value)) {
                        charset = encoding::for_label(*label);
                        need_pragma = true;
                    }
                } else if (name == "charset") {
                    charset = encoding::for_label(value);
                    need_pragma = false;
                }
            }
            // A tag that fails this test, for instance because its label is unknown, does not end
            // the search; a later meta element may still decide.
            if (need_pragma && (!*need_pragma || got_pragma) && charset) {
                if (*charset == "UTF-16LE" || *charset == "UTF-16BE") return "UTF-8";
                if (*charset == "x-user-defined") return "windows-1252";
                return charset;
            }
            continue;
        }
        if (bytes[at] == '<' && at + 1 < bytes.size() &&
            (letter(bytes[at + 1]) || (bytes[at + 1] == '/' && at + 2 < bytes.size() && letter(bytes[at + 2])))) {
            while (at < bytes.size() && !prescan_space(bytes[at]) && bytes[at] != '>') ++at;
            // Reads an ordinary tag's attributes only to get past them, so that a `<meta
            // charset=...>` written inside a quoted value is not mistaken for an element and a
            // quoted ">" does not end the tag early.
            while (prescan_attribute(bytes, at)) {
            }
            ++at;
            continue;
        }
        // Reached for things such as `<!DOCTYPE html>`, processing instructions and "</" without a
        // letter after it, which are skipped to the next ">".
        if (starts(at, "<!") || starts(at, "</") || starts(at, "<?")) {
            const std::size_t end = bytes.find('>', at + 2);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 1;
            continue;
        }
        ++at;
    }
    return std::nullopt;
}

// The encoding a style sheet names in its opening @charset rule, read as the
// CSS standard reads it: the exact bytes '@charset "', the label, '";'
// within the first 1024 bytes.
std::optional<std::string_view> css_charset(std::string_view body) {
    static constexpr std::string_view OPENING = "@charset \"";
    if (!body.starts_with(OPENING)) return std::nullopt;
    const std::size_t end = body.find('"', OPENING.size());
    // Both the closing quote and the semicolon must fit in the limit, so the quote may stand at
    // offset 1022 at the latest. In `@charset "utf-8";` the label starts at 10 and the quote is at
    // 15.
    if (end == std::string_view::npos || end + 2 > 1024 || body.substr(end, 2) != "\";") return std::nullopt;
    auto found = encoding::for_label(body.substr(OPENING.size(), end - OPENING.size()));
    if (found == "UTF-16LE" || found == "UTF-16BE") return "UTF-8";
    return found;
}

}  // namespace

std::string_view media_type(std::string_view content_type) {
    // Without a ";" the search gives npos and substr takes the whole value, so a bare type needs
    // no special case.
    return trim_white_space(content_type.substr(0, content_type.find(';')));
}

bool html_type(std::string_view content_type) {
    std::string_view type = media_type(content_type);
    return http::ascii_iequal(type, "text/html") || http::ascii_iequal(type, "application/xhtml+xml");
}

bool css_type(std::string_view content_type) { return http::ascii_iequal(media_type(content_type), "text/css"); }

// Starts from UTF-8 and replaces it only with an encoding that for_label knows. The body's own
// declaration is consulted only when the header has no charset parameter.
std::string decode(std::string_view body, std::string_view content_type) {
    std::string_view encoding = "UTF-8";
    if (auto label = charset_label(content_type)) {
        if (auto found = encoding::for_label(*label)) encoding = *found;
    } else if (html_type(content_type)) {
        if (auto found = meta_encoding(body)) encoding = *found;
    } else if (css_type(content_type)) {
        if (auto found = css_charset(body)) encoding = *found;
    }
    return encoding::decode_with_bom(encoding, body);
}

// Markup gets the smaller of the caller's limit and MARKUP_LIMIT, so this can tighten the caller's
// limit but never raise it.
std::uint64_t response_limit(std::uint64_t limit, std::string_view content_type) {
    if (html_type(content_type) || css_type(content_type)) return std::min(limit, MARKUP_LIMIT);
    return limit;
}

std::string page_limit_reason() {
    return std::string(i18n::text("Достигнут лимит страниц", "The crawl reached the page limit"));
}

// Returns nullopt to accept the response, or the reason for skipping it. It needs the answer's
// real type, so an address requested as an asset can turn out to be a page here.
std::optional<std::string> filter_response(std::string_view content_type, const scope::Scope& scope,
                                           scope::Role role, const url::Url& url, const url::Url& final_url,
                                           bool pages_remain) {
    using scope::Role;
    if (html_type(content_type)) {
        // Both the requested and the final address must share the start page's origin, so a
        // redirect in either direction across origins is enough to refuse HTML for these roles.
        // This comes before the page limit, so such a response gets this reason even when no pages
        // remain.
        if ((role == Role::Asset || role == Role::Runtime) &&
            !(same_origin(url, scope.start()) && same_origin(final_url, scope.start())))
            return std::string(i18n::text("HTML на CDN не входит в обход", "HTML on a CDN is outside the crawl"));
        if (!pages_remain) return page_limit_reason();
        // HTML that was requested as an asset is judged again under the rules for pages, using the
        // address it ended at.
        if (role == Role::Asset) return scope.blocked(final_url, Role::Page);
        return std::nullopt;
    }
    // These first three roles bypass the asset type filter. The others are listed with a break and
    // go on to it, as would a role that had no case here.
    switch (role) {
        case Role::Runtime:
        case Role::Sitemap:
        case Role::Robots:
            return std::nullopt;
        case Role::Start:
        case Role::Seed:
        case Role::Page:
        case Role::Asset:
            break;
    }
    if (scope.resource_allowed(content_type)) return std::nullopt;
    return std::string(i18n::text("Тип ресурса исключён фильтром", "The asset type is excluded by the filter"));
}

Fetched cached_response(const persistence::StoredBody& record, const url::Url& url, const scope::Scope& scope,
                        scope::Role role, const DownloadContext& context) {
    auto reason = filter_response(record.content_type, scope, role, url, record.url, context.pages_remain);
    // The limit is checked again because the record is judged by the present context. A filtered
    // response is returned as skipped and not measured, so only one that would be used can fail
    // here; a body of exactly the limit passes.
    if (!reason && record.bytes > response_limit(context.limit, record.content_type))
        throw Error(std::string(i18n::text("Ответ превышает лимит размера ресурса",
                                           "The response exceeds the resource size limit")));
    Fetched answer = record.fetched();
    answer.skipped = std::move(reason);
    return answer;
}

namespace {

bool ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The extension of the path's last segment, read like a file name's: a
// trailing "/" is ignored and a name whose only dot leads has none. Usable
// only with 1 to 8 ASCII letters or digits.
std::optional<std::string_view> path_extension(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (name.empty() || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // A dot at position 0 only marks a hidden name, so ".profile" has no extension, while
    // "archive.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return std::nullopt;
    for (char c : ext)
        if (!ascii_alphanumeric(c)) return std::nullopt;
    return ext;
}

// Ties a media type to its file extension. Types are written in lower case and compared exactly,
// so the looked-up type must be lowercased first.
struct TypeExtension {
    std::string_view media_type;
    std::string_view extension;
    // When true, the entry overrides or supplies the name's extension only if the `varies`
    // argument is set; it can still serve as the fallback for a path extension that is not
    // allowed.
    bool only_when_varies;
};

constexpr std::array<TypeExtension, 12> TYPE_EXTENSIONS{{
    {"image/png", "png", false},
    {"image/gif", "gif", false},
    {"font/woff", "woff", false},
    {"image/jpeg", "jpg", false},
    {"image/webp", "webp", false},
    {"image/avif", "avif", true},
    {"image/apng", "apng", true},
    {"font/woff2", "woff2", false},
    {"image/svg+xml", "svg", false},
    {"text/javascript", "js", false},
    {"application/javascript", "js", false},
    {"application/json", "json", true},
}};

// Extensions under which a browser shows a file opened from disk as an image,
// a font, media, text or a download, never as a document that runs scripts
// or loads anything. Any other name may be one it runs: besides HTML, every
// XML type (also those the system's type table names) and web archives.
constexpr std::string_view INERT_EXTENSIONS[] = {
    "png",  "gif",  "jpg",  "jpeg", "jpe", "jfif", "pjpeg", "pjp",  "webp", "avif", "apng", "ico",  "cur",  "bmp",
    "tif",  "tiff", "heic", "heif", "jxl", "woff", "woff2", "ttf",  "otf",  "eot",  "mp3",  "mp4",  "m4a",  "m4v",
    "webm", "ogg",  "oga",  "ogv",  "opus", "wav", "flac",  "aac",  "mov",  "avi",  "mkv",  "mpg",  "mpeg", "3gp",
    "vtt",  "srt",  "js",   "mjs",  "json", "map", "wasm",  "txt",  "csv",  "tsv",  "md",   "log",  "pdf",  "zip",
    "gz",   "tgz",  "tar",  "bz2",  "xz",   "zst", "7z",    "rar",  "doc",  "docx", "xls",  "xlsx", "ppt",  "pptx",
    "odt",  "ods",  "odp",  "rtf",  "epub", "exe", "msi",   "dmg",  "deb",  "rpm",  "apk",  "iso",  "jar",  "bin"};

// Compares exactly against a lower-case table, so callers must pass a lowercased extension.
bool inert(std::string_view extension) {
    return std::find(std::begin(INERT_EXTENSIONS), std::end(INERT_EXTENSIONS), extension) != std::end(INERT_EXTENSIONS);
}

constexpr std::array<std::string_view, 4> BROWSER_HEADER_NAMES{
    "content-security-policy", "access-control-allow-origin", "access-control-allow-credentials",
    "cross-origin-resource-policy"};

}  // namespace

// Chooses in order: HTML and CSS by type, then the path's extension or the type's, then a check
// that the name is harmless to open. For image/png at "/pic.php" without `varies`, "php" is chosen
// first, refused by the check, and replaced by "png".
std::string extension(const url::Url& final_url, std::string_view content_type, bool varies) {
    if (html_type(content_type)) return "html";
    if (css_type(content_type)) return "css";
    const auto from_path = path_extension(final_url.pathname());
    const std::string type = ascii_lower(media_type(content_type));
    std::optional<std::string> typed;
    for (const auto& entry : TYPE_EXTENSIONS)
        if (entry.media_type == type) {
            typed = std::string(entry.extension);
            break;
        }
    // The copy opens from disk without the offline pages' policy, so a body
    // kept as fetched must not be named as a document: an SVG only when it
    // was sent as one (the copy keeps only its inert form, `offline_svg`),
    // else the type's own extension or a neutral one.
    auto allowed = [&](std::string_view ext) { return inert(ext) || (ext == "svg" && type == "image/svg+xml"); };
    std::optional<std::string> chosen;
    if (from_path) chosen = ascii_lower(*from_path);
    // With `varies` set, a known type outranks the path, so text/javascript at "/app.mjs" becomes
    // "js"; otherwise the path's "mjs" is kept.
    if (varies || !from_path) {
        for (const auto& entry : TYPE_EXTENSIONS)
            if (entry.media_type == type && (varies || !entry.only_when_varies)) {
                chosen = std::string(entry.extension);
                break;
            }
    }
    // Reached when neither path nor table gave a name: application/json at "/api/list" ends as
    // "bin" without `varies` and as "json" with it.
    if (!chosen) return "bin";
    if (allowed(*chosen)) return *chosen;
    if (typed && allowed(*typed)) return *typed;
    // Last resort when both candidates were refused. An RSS feed typed application/rss+xml at
    // "/feed.xml" becomes "txt", since "xml" is not an inert extension and the type has no table
    // entry.
    const bool text = type.empty() || type.starts_with("text/") || type.ends_with("xml") || type.ends_with("json");
    return text ? "txt" : "bin";
}

// Merges by header name: one absent from `response` keeps its earlier values, one present replaces
// them all. Repeated values stay separate entries, which matters for Content-Security-Policy,
// where each header is a policy of its own.
void update_browser_headers(BrowserHeaders& list, const http::ResponseHeaders& response) {
    for (std::string_view name : BROWSER_HEADER_NAMES) {
        const auto values = response.all(name);
        if (values.empty()) continue;
        // Old values go before the new ones are tested, so a header whose new values all fail the
        // visible ASCII test disappears from the list. The exact comparison relies on names in the
        // list being lower case.
        std::erase_if(list, [&](const auto& pair) { return pair.first == name; });
        for (std::string_view value : values)
            if (http::visible_ascii(value)) list.emplace_back(std::string(name), std::string(value));
    }
}

BrowserHeaders browser_headers(const http::ResponseHeaders& response) {
    BrowserHeaders list;
    update_browser_headers(list, response);
    return list;
}

namespace persistence {

Fetched StoredBody::fetched() const {
    Fetched answer;
    answer.url = url;
    answer.status = status;
    answer.content_type = content_type;
    answer.size = bytes;
    answer.browser_headers = browser_headers;
    // Keeps a copy of the whole record, whose size and hash read_stored later uses to find the
    // body.
    answer.stored = *this;
    return answer;
}

}  // namespace persistence

std::string Fetched::read_stored(const persistence::Store& store, const persistence::RequestKey& key) const {
    if (!stored) throw Error("Missing completed HTTP body");
    // Looks the body up by the request, the final address, and the recorded size and hash, so a
    // file that no longer matches is reported as missing rather than read.
    auto path = store.matching_body(key.url, key.headers, url, stored->bytes, stored->sha256);
    if (!path) throw Error("Missing completed HTTP body");
    // Close-on-exec keeps the descriptor from being inherited by a child process that starts
    // another program during the read.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    std::string bytes;
    bytes.reserve(stored->bytes);
    char buffer[65536];
    try {
        // A read may return less than the buffer holds, so the loop goes on until a count of 0
        // marks the end of the file.
        for (;;) {
            const std::size_t count = process::read_some(fd, buffer, sizeof buffer);
            if (count == 0) break;
            bytes.append(buffer, count);
        }
    } catch (...) {
        ::close(fd);
        // No object owns the descriptor, so it is closed by hand before the exception goes on to
        // the caller.
        throw;
    }
    ::close(fd);
    return bytes;
}

}  // namespace wick_core::web
