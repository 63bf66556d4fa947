/*
 * Converts the crawl options to and from JSON with one field table and checks them in two stages.
 * `validate` tests the number ranges and then hands over to `validate_rules`, which looks only at
 * the lists and can also be called alone. Reading does not check ranges, so a caller must run
 * `validate` before relying on the limits.
 */
#include "wick_core/source/http_options.hpp"

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/text.hpp"

namespace wick_core::web {

namespace {

// Every key is optional; `parallel_downloads` is written only when it is
// not the default 4.
using H = HttpOptions;
// The compact text is hashed into the crawl store's identity, so renaming or moving a key, or
// adding one that is written at its default, changes the hash of otherwise equal options.
// `omit_default` keeps the lane count out of that text while it is 4.
constexpr auto HTTP_OPTIONS =
    json::record<H>("struct HttpOptions",
                    json::field("max_pages", &H::max_pages).defaulted(),
                    json::field("max_depth", &H::max_depth).defaulted(),
                    json::field("max_megabytes", &H::max_megabytes).defaulted(),
                    json::field("parallel_downloads", &H::parallel_downloads).defaulted().omit_default(),
                    json::field("respect_robots", &H::respect_robots).defaulted(),
                    json::field("restrict_to_section", &H::restrict_to_section).defaulted(),
                    json::field("use_sitemap", &H::use_sitemap).defaulted(),
                    json::field("additional_urls", &H::additional_urls).defaulted(),
                    json::field("include_paths", &H::include_paths).defaulted(),
                    json::field("exclude_paths", &H::exclude_paths).defaulted(),
                    json::field("resource_types", &H::resource_types).defaulted(),
                    json::field("cdn_origins", &H::cdn_origins).defaulted(),
                    json::field("basic_auth", &H::basic_auth).defaulted(),
                    json::field("use_cookies", &H::use_cookies).defaulted(),
                    json::field("browser_render", &H::browser_render).defaulted());

// Applies to each of the five lists on its own, so together they may hold up to 160 entries.
constexpr std::size_t kMaxListEntries = 32;
constexpr std::size_t kMaxEntryBytes = 4096;

// "/docs/" passes; "docs" fails on the missing slash, "/a?x=1" on the question mark and "/a b" on
// the space. An empty rule already fails the first test.
bool valid_path_rule(std::string_view rule) {
    if (!rule.starts_with('/')) return false;
    if (rule.find_first_of("#?\\") != std::string_view::npos) return false;
    return !text::has_white_space(rule);
}

// A restricted name of RFC 6838: letters, digits and ! # $ & + - . ^ _
bool valid_type_name(std::string_view name) {
    // The loop below would accept an empty name, so this line is what refuses "/css" and "text/".
    if (name.empty()) return false;
    for (char c : name) {
        // Written as explicit ranges, the test does not depend on the locale, and the bytes of
        // non-ASCII characters are refused.
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$&+-.^_").find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool valid_media_type(std::string_view entry) {
    std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view subtype = entry.substr(slash + 1);
    return valid_type_name(entry.substr(0, slash)) && (subtype == "*" || valid_type_name(subtype));
}

}  // namespace

json::Ordered HttpOptions::to_json() const { return HTTP_OPTIONS.write(*this); }

std::string HttpOptions::compact() const { return HTTP_OPTIONS.compact(*this); }
std::string HttpOptions::pretty() const { return HTTP_OPTIONS.pretty(*this); }

HttpOptions HttpOptions::from_json(const json::Value& value) { return HTTP_OPTIONS.read(value); }

// Builds the JSON value first and then shares `from_json`, so text and ready values go through the
// same field rules.
HttpOptions HttpOptions::parse(std::string_view text) { return from_json(json::parse(text)); }

HttpOptions HttpOptions::parse(std::span<const std::uint8_t> bytes) {
    return parse(text::as_text(bytes));
}

void HttpOptions::validate() const {
    if (max_pages < 1 || max_pages > 1000)
        throw Error(std::string(i18n::text("HTTP: от 1 до 1000 страниц", "Set an HTTP page limit between 1 and 1000")));
    // No lower test is needed: the field is unsigned and depth 0 is permitted.
    if (max_depth > 10)
        throw Error(std::string(i18n::text("HTTP: глубина от 0 до 10", "Set an HTTP link depth between 0 and 10")));
    if (max_megabytes < 1 || max_megabytes > 2048)
        throw Error(std::string(
            i18n::text("HTTP: от 1 до 2048 МиБ", "Set an HTTP download limit between 1 and 2048 MiB")));
    if (parallel_downloads < 1 || parallel_downloads > 16)
        throw Error(std::string(i18n::text("Число параллельных загрузок HTTP должно быть от 1 до 16",
                                           "Set between 1 and 16 parallel HTTP downloads")));
    validate_rules(*this);
}

// The size check covers all five lists before any syntax is judged, so an overlong include path
// gets the size message. `additional_urls` and `cdn_origins` are tested here for size only.
void validate_rules(const HttpOptions& options) {
    for (const auto* list : {&options.additional_urls, &options.cdn_origins, &options.include_paths,
                             &options.exclude_paths, &options.resource_types}) {
        // An empty list fits, an empty entry does not. One flag serves both limits because they
        // share one message.
        bool fits = list->size() <= kMaxListEntries;
        for (const auto& entry : *list)
            if (entry.empty() || entry.size() > kMaxEntryBytes) fits = false;
        if (!fits)
            throw Error(std::string(i18n::text("В каждом списке HTTP допускается до 32 значений длиной до 4096 байт",
                                               "Each HTTP list can contain up to 32 entries of at most 4096 bytes each")));
    }
    for (const auto* list : {&options.include_paths, &options.exclude_paths})
        for (const auto& entry : *list)
            if (!valid_path_rule(entry))
                throw Error(std::string(i18n::text("Укажите пути с начальным / без пробелов, параметров и фрагментов",
                                                   "Enter paths starting with /, without spaces, query strings, or fragments")));
    for (const auto& entry : options.resource_types)
        if (!valid_media_type(entry))
            throw Error(std::string(
                i18n::text("Укажите MIME-типы, например text/css или image/*", "Enter MIME types such as text/css or image/*")));
}

}  // namespace wick_core::web
