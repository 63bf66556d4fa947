/*
 * Gives captured resources file paths below "offline", resolves links between them to local URLs
 * and writes a page listing the copy. `Paths::assign` builds a path from URL segments cleaned by
 * `portable_component` and claims it through `reserve`; `keys_` holds the folded form of claimed
 * paths, and `dirs_` the directory chosen for a URL segment. Once resources carry their paths,
 * `Links` indexes them by URL and `resolve` picks the copy that suits a link. `relative_reference`
 * expresses one local URL as seen from another.
 */
#include "wick_core/web/offline/paths.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>

#include <fmt/core.h>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"
#include "wick_core/web/headers.hpp"
#include "wick_core/web/media.hpp"

namespace wick_core::web::offline {

namespace {

// A host name reserved never to resolve.
constexpr std::string_view LOCAL_BASE = "https://offline.invalid/";
// Limits the cleaned text before any "_" is put in front, so a finished component can reach 65
// bytes.
constexpr std::size_t COMPONENT_BYTES = 64;
constexpr std::size_t MAX_DIRECTORY_SEGMENTS = 60;
// Counts the whole local directory, "offline" included. Past this or the segment limit, the file
// goes straight into "offline" under a hashed name.
constexpr std::size_t MAX_DIRECTORY_BYTES = 144;

std::string nfkc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) throw Error(fmt::format("Unicode normalisation is unavailable: {}", u_errorName(status)));
    icu::UnicodeString normal = normalizer->normalize(text, status);
    if (U_FAILURE(status)) throw Error(fmt::format("Unicode normalisation failed: {}", u_errorName(status)));
    std::string out;
    normal.toUTF8String(out);
    return out;
}

// Characters refused here, among them "/", ":" and control characters, become "_" in
// `portable_component`.
bool kept(UChar32 c) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = static_cast<UCharCategory>(u_charType(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool reserved_device(std::string_view name) {
    // Windows reserves device names whatever extension follows, so only the part before the first
    // dot counts: "con.txt" is reserved, "console.txt" is not. Of the numbered names, "com1" to
    // "com9" match but "com10" does not.
    std::string_view head = name.substr(0, name.find('.'));
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
    std::string upper(head);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (auto word : plain)
        if (upper == word) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty path gives one empty part.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

std::string join(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

}  // namespace

std::string portable_component(std::string_view raw) {
    // Decoding and normalising must come before the filter, because both can produce a separator:
    // "%2F" and the full-width slash each end up as "/", which the loop then replaces. NFKC also
    // joins "e" and a combining acute into one letter that is kept, where the mark alone would
    // become "_".
    const std::string text = nfkc(icu::UnicodeString::fromUTF8(transfer::utf8_lossy(url::percent_decode(raw))));
    std::string out;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        const std::int32_t start = offset;
        UChar32 c;
        U8_NEXT(data, offset, length, c);
        const auto size = static_cast<std::size_t>(offset - start);
        // Stops at a whole character, so UTF-8 is never cut in the middle: with 63 bytes written,
        // a two-byte letter ends the loop. The size is that of the character read, even if it
        // would become a one-byte "_".
        if (out.size() + size > COMPONENT_BYTES) break;
        if (c >= 0 && kept(c))
            out.append(text, static_cast<std::size_t>(start), size);
        else
            out.push_back('_');
    }
    // Trimming follows the length cut, which may itself leave a space or dot at the end, and
    // Windows drops those from names. A segment of dots alone, such as "..", becomes empty here
    // and then "_", so it cannot climb out of its directory.
    const auto first = out.find_first_not_of(" .");
    out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(" .") - first + 1);
    if (out.empty() || reserved_device(out)) return "_" + out;
    return out;
}

// Two paths with the same key are treated as the same file, as they could be on a file system that
// ignores case or normalises names. Lowering before raising merges letters that one step would
// miss: capital sharp S lowers to "ß", then rises to "SS", the same as "ss". The root locale keeps
// keys independent of the user's language.
std::string path_key(std::string_view path) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<std::int32_t>(path.size())));
    text.toLower(icu::Locale::getRoot());
    text.toUpper(icu::Locale::getRoot());
    return nfkc(text);
}

url::Url local_url(std::string_view path) {
    std::string text(LOCAL_BASE);
    bool first = true;
    for (std::string_view component : split_path(path)) {
        if (!first) text.push_back('/');
        first = false;
        // Components are encoded one at a time so that the slashes between them remain separators:
        // "offline/a b.html" gets the URL path "/offline/a%20b.html".
        url::percent_encode(component, url::EncodeSet::component, text);
    }
    auto parsed = url::Url::parse(text);
    if (!parsed) throw Error(fmt::format("internal error: the offline path {} has no local URL", path));
    return *std::move(parsed);
}

std::string relative_reference(const url::Url& from, const url::Url& to) {
    // An empty reference points to the document itself. Only paths are compared, so both URLs
    // should come from `local_url`.
    if (from.pathname() == to.pathname()) return {};
    const auto base = from.path_segments();
    const auto target = to.path_segments();
    if (base.empty() || target.empty()) throw Error("internal error: offline paths without segments");
    // The last segment of either path is a file name and never counts as common. From
    // "/offline/a/x.html" to "/offline/b/y.html" one segment is shared, one "../" leaves "a", and
    // the result is "../b/y.html".
    std::size_t common = 0;
    while (common + 1 < base.size() && common + 1 < target.size() && base[common] == target[common]) ++common;
    std::string out;
    for (std::size_t i = common; i + 1 < base.size(); ++i) out += "../";
    for (std::size_t i = common; i < target.size(); ++i) {
        if (i > common) out.push_back('/');
        out.append(target[i]);
    }
    return out;
}

void Paths::reserve_index() { keys_.insert(path_key("offline/index.html")); }

// Claims a free path and returns it; `insert` tests and claims in one step. Unless `hashed` is
// set, the plain name is tried first, then one with 12 hex digits of the key's SHA-256, then the
// same with "-2", "-3" and so on: "a.html", "a--<hash>.html", "a--<hash>-2.html". Files and
// directories share `keys_`, so neither can take the other's name.
std::string Paths::reserve(std::string_view directory, std::string_view stem, std::string_view suffix,
                           std::string_view key, bool hashed) {
    if (!hashed) {
        std::string candidate = fmt::format("{}/{}{}", directory, stem, suffix);
        if (keys_.insert(path_key(candidate)).second) return candidate;
    }
    const std::string base = fmt::format("{}/{}--{}", directory, stem, sha256_hex(key).substr(0, 12));
    std::string candidate = join(base, suffix);
    if (keys_.insert(path_key(candidate)).second) return candidate;
    for (std::uint64_t n = 2;; ++n) {
        candidate = fmt::format("{}-{}{}", base, n, suffix);
        if (keys_.insert(path_key(candidate)).second) return candidate;
    }
}

std::string Paths::assign(const url::Url& request_url, const url::Url& final_url, std::string_view extension,
                          bool entry) {
    const auto segments = final_url.path_segments();
    const std::string_view last = segments.empty() ? std::string_view() : segments.back();
    const std::string name = last.empty() ? std::string("index") : portable_component(last);
    std::string stem = name;
    if (const auto dot = name.rfind('.'); dot != std::string::npos) {
        std::string_view after = std::string_view(name).substr(dot + 1);
        // Avoids doubling an extension: "photo.JPG" stored as "jpg" becomes "photo.jpg", while
        // "page.php" stored as "html" becomes "page.php.html".
        if (http::ascii_iequal(after, extension)) stem = name.substr(0, dot);
    }
    const std::string suffix = join(".", extension);
    const bool query = request_url.query().has_value() || final_url.query().has_value();
    const std::size_t directories = segments.empty() ? 0 : segments.size() - 1;
    // The entry page may take "offline/index.html" itself only if it sits at the root, is called
    // "index" and has no query. Otherwise the name is held back for the list page. This cannot
    // recall a path already handed out, so the entry has to be assigned before the other
    // resources.
    if (entry && (stem != "index" || query || directories > 0)) reserve_index();

    const std::string key = request_url.href();
    if (directories > MAX_DIRECTORY_SEGMENTS) return reserve("offline", stem, suffix, key, true);
    std::string current = "offline";
    for (std::size_t i = 0; i < directories; ++i) {
        const std::string segment(segments[i]);
        // Looked up by local parent and raw URL segment, so files of one URL directory stay
        // together. "Docs" and "docs" are different segments with equal path keys, so the second
        // gets a hashed directory of its own.
        auto found = dirs_.find({current, segment});
        if (found != dirs_.end()) {
            current = found->second;
        } else {
            std::string directory = reserve(current, portable_component(segment), "", segment, false);
            dirs_.emplace(std::pair{current, segment}, directory);
            current = std::move(directory);
        }
        if (current.size() > MAX_DIRECTORY_BYTES) return reserve("offline", stem, suffix, key, true);
    }
    // A query forces the hash even when the plain name is free, so "/list?p=1" and "/list?p=2" get
    // names that tell them apart. The hash covers the request URL, though the readable part comes
    // from the final one.
    return reserve(current, stem, suffix, key, query);
}

Links::Links(const std::vector<Resource>& resources) : resources_(resources) {
    for (std::size_t index = 0; index < resources_.size(); ++index) {
        const Resource& resource = resources_[index];
        const url::Url local = local_url(resource.offline_path);
        auto enter = [&](const std::string& text) { table_[text].push_back(Candidate{index, local}); };
        enter(resource.url);
        // A second entry for the same URL would make a lone copy look like two candidates and
        // defeat the single-candidate fallback in `resolve`.
        if (resource.final_url != resource.url) enter(resource.final_url);
        for (const auto& alias : resource.aliases) enter(alias);
    }
}

namespace {

bool fits_destination(LinkKind kind, browser::Destination destination) {
    using browser::Destination;
    switch (kind) {
        case LinkKind::Image: return destination == Destination::Image;
        case LinkKind::Stylesheet: return destination == Destination::Style;
        case LinkKind::Media: return destination == Destination::Media;
        case LinkKind::CssAsset:
            return destination == Destination::Image || destination == Destination::Font ||
                   destination == Destination::Media;
        case LinkKind::Page:
        case LinkKind::Other: return false;
    }
    return false;
}

// Compares in lower case and without parameters, so "Image/PNG; q=1" has the major type "image".
// Page and Other links never fit, as `resolve` settles them before asking.
bool fits_type(LinkKind kind, std::string_view content_type) {
    std::string type(media_type(content_type));
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string major = type.substr(0, type.find('/'));
    switch (kind) {
        case LinkKind::Image: return major == "image";
        case LinkKind::Stylesheet: return type == "text/css";
        case LinkKind::Media: return major == "audio" || major == "video" || type == "text/vtt";
        case LinkKind::CssAsset:
            return major == "font" || major == "image" || major == "audio" || major == "video" ||
                   type.starts_with("application/font-") || type.starts_with("application/x-font-") ||
                   type == "application/vnd.ms-fontobject";
        case LinkKind::Page:
        case LinkKind::Other: return false;
    }
    return false;
}

bool answers(const Resource& resource, std::string_view url) {
    if (resource.url == url || resource.final_url == url) return true;
    for (const auto& alias : resource.aliases)
        if (alias == url) return true;
    return false;
}

}  // namespace

// Returns nothing for a URL that has no copy. One URL can have several copies fetched with
// different request headers, so the choice runs from the strongest evidence to the weakest, and
// earlier resources win among equals.
std::optional<url::Url> Links::resolve(std::string_view url, LinkKind kind,
                                       const std::vector<browser::BrowserRequest>& page_requests) const {
    const auto found = table_.find(std::string(url));
    if (found == table_.end() || found->second.empty()) return std::nullopt;
    const auto& candidates = found->second;
    auto resource = [&](const Candidate& candidate) -> const Resource& { return resources_[candidate.index]; };
    auto plain = [&]() -> std::optional<url::Url> {
        for (const auto& candidate : candidates)
            if (resource(candidate).request_headers.is_empty()) return candidate.local;
        return std::nullopt;
    };
    if (kind == LinkKind::Page || kind == LinkKind::Other) {
        // Navigation prefers the copy fetched without headers of its own, and falls back to the
        // first, so a known URL always resolves for these kinds.
        if (auto hit = plain()) return hit;
        return candidates.front().local;
    }
    // A request the page itself made shows which variant it received: same URL, a destination
    // fitting the link and the same headers. `url` must be spelled as `href()` writes it to match.
    for (const auto& request : page_requests) {
        if (request.url.href() != url || !fits_destination(kind, request.destination)) continue;
        for (const auto& candidate : candidates)
            if (resource(candidate).request_headers == request.headers && answers(resource(candidate), url))
                return candidate.local;
    }
    for (const auto& candidate : candidates)
        if (fits_type(kind, resource(candidate).content_type)) return candidate.local;
    if (auto hit = plain()) return hit;
    if (candidates.size() == 1) return candidates.front().local;
    // Several copies remain and nothing tells them apart, so the link is left unresolved instead
    // of guessed.
    return std::nullopt;
}

namespace {

// Attribute mode covers values in double quotes only; text mode escapes angle brackets and leaves
// quotes alone. "&" is escaped in both, or a URL holding "&lt" could be read as a character
// reference.
void escape_into(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"':
                if (attribute) out += "&quot;";
                else out.push_back(c);
                break;
            case '<':
                if (!attribute) out += "&lt;";
                else out.push_back(c);
                break;
            case '>':
                if (!attribute) out += "&gt;";
                else out.push_back(c);
                break;
            default: out.push_back(c);
        }
    }
}

}  // namespace

void write_index(const std::filesystem::path& capture_folder, const std::vector<Resource>& resources) {
    const std::string title(i18n::text("Страницы офлайн-копии", "Offline pages"));
    std::string page = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
                       "content=\"default-src 'none'; base-uri 'none'\"><title>";
    page += title;
    page += "</title><h1>";
    page += title;
    page += "</h1><ul>";
    // References are taken from the list page's own location, so "offline/a/x.html" is linked as
    // "a/x.html" and the folder can be moved.
    const url::Url index = local_url("offline/index.html");
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& resource = resources[i];
        // The first resource is listed whatever its type; later ones only if they are HTML.
        if (i > 0 && !html_type(resource.content_type)) continue;
        page += "<li><a href=\"";
        escape_into(page, relative_reference(index, local_url(resource.offline_path)), true);
        page += "\">";
        escape_into(page, resource.url, false);
        page += "</a></li>";
    }
    page += "</ul>";
    std::error_code code;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(capture_folder / "offline", code);
    if (code) throw os_error(code.value(), (capture_folder / "offline").string());
    storage::write_file(capture_folder / "offline" / "index.html", page, false);
}

}  // namespace wick_core::web::offline
