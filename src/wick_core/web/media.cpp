#include "wick_core/web/media.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "wick_core/i18n.hpp"
#include "wick_core/web/headers.hpp"
#include "wick_core/web/url_rules.hpp"

namespace wick_core::web {

std::string_view media_type(std::string_view content_type) {
    return trim_white_space(content_type.substr(0, content_type.find(';')));
}

bool html_type(std::string_view content_type) {
    std::string_view type = media_type(content_type);
    return http::ascii_iequal(type, "text/html") || http::ascii_iequal(type, "application/xhtml+xml");
}

bool css_type(std::string_view content_type) { return http::ascii_iequal(media_type(content_type), "text/css"); }

std::uint64_t response_limit(std::uint64_t limit, std::string_view content_type) {
    if (html_type(content_type) || css_type(content_type)) return std::min(limit, MARKUP_LIMIT);
    return limit;
}

std::string page_limit_reason() {
    return std::string(i18n::text("Достигнут лимит страниц", "The crawl reached the page limit"));
}

std::optional<std::string> filter_response(std::string_view content_type, const scope::Scope& scope,
                                           scope::Role role, const url::Url& url, const url::Url& final_url,
                                           bool pages_remain) {
    using scope::Role;
    if (html_type(content_type)) {
        if ((role == Role::Asset || role == Role::Runtime) &&
            !(same_origin(url, scope.start()) && same_origin(final_url, scope.start())))
            return std::string(i18n::text("HTML на CDN не входит в обход", "HTML on a CDN is outside the crawl"));
        if (!pages_remain) return page_limit_reason();
        if (role == Role::Asset) return scope.blocked(final_url, Role::Page);
        return std::nullopt;
    }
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
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return std::nullopt;
    for (char c : ext)
        if (!ascii_alphanumeric(c)) return std::nullopt;
    return ext;
}

struct TypeExtension {
    std::string_view media_type;
    std::string_view extension;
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

bool inert(std::string_view extension) {
    return std::find(std::begin(INERT_EXTENSIONS), std::end(INERT_EXTENSIONS), extension) != std::end(INERT_EXTENSIONS);
}

}  // namespace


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
    if (varies || !from_path) {
        for (const auto& entry : TYPE_EXTENSIONS)
            if (entry.media_type == type && (varies || !entry.only_when_varies)) {
                chosen = std::string(entry.extension);
                break;
            }
    }
    if (!chosen) return "bin";
    if (allowed(*chosen)) return *chosen;
    if (typed && allowed(*typed)) return *typed;
    const bool text = type.empty() || type.starts_with("text/") || type.ends_with("xml") || type.ends_with("json");
    return text ? "txt" : "bin";
}


}  // namespace wick_core::web
