/*
 * Holds the URL rules the crawl shares: checking entered addresses, comparing sites, cleaning
 * references and rebuilding URLs. `validate_url` throws a localised error, whereas `clean_url`
 * returns nothing for a reference it cannot use. `same_origin` is the strict comparison and
 * `canonical_redirect` the lenient, one-way one. Changed URLs are assembled as text and parsed
 * again, so the result is always a parsed record.
 */
#include "wick_core/web/url_rules.hpp"

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::web {

namespace {

// The serialisation of `url` up to where its path begins.
std::string_view before_path(const url::Url& url, const std::string& href) {
    std::size_t tail = url.pathname().size();
    if (auto query = url.query()) tail += 1 + query->size();
    if (auto fragment = url.fragment()) tail += 1 + fragment->size();
    return std::string_view(href).substr(0, href.size() - tail);
}

url::Url reparse(const std::string& text) {
    auto url = url::Url::parse(text);
    if (!url) throw Error("Invalid URL: \"" + text + "\"");
    return std::move(*url);
}


char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view site_host(const url::Url& url) {
    std::string_view host = url.hostname();
    while (host.starts_with("www.")) host.remove_prefix(4);
    return host;
}

// URLs of other schemes, such as "data:", have no origin to compare, so `same_origin` is false
// even for two identical ones.
bool tuple_origin(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool http_like(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The name of the first form-urlencoded pair of one query piece, decoded.
std::optional<std::string> pair_name(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    std::string name(piece.substr(0, piece.find('=')));
    // Must come before percent-decoding, so that an encoded "%2B" still ends up as a plus sign.
    for (char& c : name)
        if (c == '+') c = ' ';
    return url::percent_decode(name);
}

bool tracking_parameter(std::string_view piece) {
    auto name = pair_name(piece);
    if (!name) return false;
    // The name is compared after decoding, so "utm%5Fsource=x" counts as well. The match is
    // case-sensitive.
    return name->starts_with("utm_") || *name == "gclid" || *name == "fbclid";
}

}  // namespace

std::string complete_url_message() {
    return i18n::format("Укажите полный URL: {}", "Enter a complete URL such as {}", kExampleUrl);
}

url::Url without_fragment(const url::Url& url) { return url.without_fragment(); }

// The query goes in as it stands and must already be encoded. No value removes the "?", an empty
// one keeps it. The fragment survives.
url::Url with_query(const url::Url& url, std::optional<std::string_view> query) {
    std::string href = url.href();
    std::string text(before_path(url, href));
    text += url.pathname();
    if (query) {
        text += '?';
        text += *query;
    }
    if (auto fragment = url.fragment()) {
        text += '#';
        text += *fragment;
    }
    return reparse(text);
}

// Unlike `with_query`, this drops the fragment and returns nothing when the assembled text does
// not parse.
std::optional<url::Url> with_path_and_query(const url::Url& url, std::string_view path,
                                            std::optional<std::string_view> query) {
    std::string href = url.href();
    std::string text(before_path(url, href));
    text += path;
    if (query) {
        text += '?';
        text += *query;
    }
    return url::Url::parse(text);
}

url::Url validate_url(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    std::optional<url::Url> parsed;
    try {
        parsed = url::Url::parse_or_throw(trimmed);
    } catch (Error& error) {
        // The parser's error is kept and gains the localised hint with an example URL.
        throw std::move(error).context(complete_url_message());
    }
    if (!http_like(parsed->scheme()) || !parsed->has_host())
        throw Error(std::string(i18n::text("Поддерживаются только HTTP и HTTPS", "Use an HTTP or HTTPS URL")));
    if (parsed->has_credentials())
        throw Error(std::string(i18n::text("URL с логином или паролем не поддерживается",
                                           "Enter a URL without a username or password")));
    return without_fragment(*parsed);
}

bool http_url_allowed(const url::Url& url) {
    return http_like(url.scheme()) && url.has_host() && !url.has_credentials();
}

bool same_origin(const url::Url& a, const url::Url& b) {
    // Compared part by part: this runs for every request of a crawl.
    if (!tuple_origin(a.scheme()) || a.scheme() != b.scheme()) return false;
    return a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

bool canonical_redirect(const url::Url& from, const url::Url& to) {
    if (!ascii_iequal(site_host(from), site_host(to))) return false;
    if (from.scheme() == "https" && to.scheme() == "http") return false;
    if (from.port_or_default() == to.port_or_default()) return true;
    return from.scheme() == "http" && from.port_or_default() == 80 && to.scheme() == "https" &&
           to.port_or_default() == 443;
}

std::optional<url::Url> clean_url(const url::Url& base, std::string_view reference) {
    reference = trim_white_space(reference);
    // An empty reference or a bare fragment points back at the base page itself, so it yields no
    // new URL.
    if (reference.empty() || reference.front() == '#') return std::nullopt;
    auto resolved = url::Url::parse(reference, &base);
    if (!resolved) return std::nullopt;
    return clean_resolved(std::move(*resolved));
}

std::optional<url::Url> clean_resolved(url::Url resolved) {
    if (!http_like(resolved.scheme()) || resolved.has_credentials()) return std::nullopt;
    url::Url url = std::move(resolved).without_fragment();
    auto query = url.query();
    if (!query) return url;
    std::string kept;
    // A flag is used because `kept` can still be empty after a kept empty piece: "&a=1" must come
    // out unchanged, with its leading "&".
    bool first = true;
    std::string_view rest = *query;
    while (true) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        // "a=1&utm_source=x&b=2" becomes "a=1&b=2"; the remaining pieces keep their order and
        // exact spelling.
        if (!tracking_parameter(piece)) {
            if (!first) kept += '&';
            kept += piece;
            first = false;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    // Tested before the empty case, so a URL ending in a bare "?" keeps it, while "?utm_source=x"
    // loses the "?" along with the parameter.
    if (kept == *query) return url;
    if (kept.empty()) return with_query(url, std::nullopt);
    return with_query(url, kept);
}

url::Url cdn_origin(std::string_view entry) {
    url::Url url = validate_url(entry);
    // The "#" is looked for in the raw entry because `validate_url` has already dropped the
    // fragment. A missing path parses as "/", so a closing slash makes no difference.
    if (url.pathname() != "/" || url.query() || entry.find('#') != std::string_view::npos)
        throw Error(std::string(
            i18n::text("Для CDN укажите схему и хост с необязательным портом, без пути и параметров",
                       "Enter a CDN scheme and host, with an optional port and no path or query")));
    return url;
}

// Uses the plain parser, so the scheme and credential rules of `validate_url` are not applied to
// stored URLs.
url::Url url_from_json(const json::Value& value) { return url::Url::parse_or_throw(json::as<std::string>(value)); }

json::Ordered url_to_json(const url::Url& url) { return url.href(); }

}  // namespace wick_core::web
