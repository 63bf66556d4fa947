/*
 * Describes the requests a page makes in a browser: the two kept headers, the kind of resource,
 * and their JSON and DevTools protocol forms. Data from the protocol is read leniently, with
 * unusable parts becoming unset or Other, while an unknown destination in stored JSON throws.
 * has_script() parses a page to tell whether it would run code. The last part collects the
 * response headers that a browser applies to cross-origin use and content policy.
 */
#include "wick_core/web/page_requests.hpp"

#include <array>
#include <functional>

#include "wick_core/web/headers.hpp"

#include <fmt/format.h>

#include "wick_core/json_record.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/document/html.hpp"

namespace wick_core::web::browser {

namespace {

// Counted in bytes; a value of exactly this length still passes.
constexpr std::size_t kMaxHeaderValue = 8192;

std::optional<std::string> cdp_header(const json::Value& headers, std::string_view name) {
    if (!headers.is_object()) return std::nullopt;
    // The members are held sorted by their names' bytes; only the first
    // member with a matching name is looked at.
    for (const auto& [key, value] : headers.items()) {
        // Header names ignore case, so "Accept" matches "accept". A match whose value is not a
        // string or not valid ends the search with none instead of trying a later member.
        if (!http::ascii_iequal(key, name)) continue;
        if (!value.is_string()) return std::nullopt;
        const auto& text = value.get_ref<const std::string&>();
        if (!valid_header_value(text)) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

// Both values are written, null when unset; missing or null reads unset.
constexpr auto REQUEST_HEADERS =
    json::record<RequestHeaders>("struct RequestHeaders",
                                 json::field("accept", &RequestHeaders::accept),
                                 json::field("accept_language", &RequestHeaders::accept_language));

}  // namespace

// Allows tab, printable ASCII and bytes from 0x80 up. Carriage return and line feed are refused,
// since they could end the header and start another, and so is 0x7F. An empty value passes.
bool valid_header_value(std::string_view value) {
    if (value.size() > kMaxHeaderValue) return false;
    for (char c : value) {
        // char may be signed, and a byte such as 0xC3 would then be negative and fail the
        // comparison with 0x80.
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\t' || (byte >= 0x20 && byte <= 0x7E) || byte >= 0x80) continue;
        return false;
    }
    return true;
}

RequestHeaders RequestHeaders::from_cdp(const json::Value& headers) {
    return RequestHeaders{cdp_header(headers, "accept"), cdp_header(headers, "accept-language")};
}

// Works on its own copy of the request and appends: a header of the same name already in the
// request is not replaced. An unset value adds nothing.
http::Request RequestHeaders::apply(http::Request request) const {
    if (accept) request.headers.push_back({"accept", SecretString(*accept), false});
    if (accept_language) request.headers.push_back({"accept-language", SecretString(*accept_language), false});
    return request;
}

json::Ordered RequestHeaders::to_json() const { return REQUEST_HEADERS.write(*this); }

std::string RequestHeaders::compact() const { return REQUEST_HEADERS.compact(*this); }
std::string RequestHeaders::pretty() const { return REQUEST_HEADERS.pretty(*this); }

RequestHeaders RequestHeaders::from_json(const json::Value& value) { return REQUEST_HEADERS.read(value); }

RequestHeaders RequestHeaders::parse(std::string_view text) { return from_json(json::parse(text)); }

namespace {

// One row per destination, with its name in stored JSON and its name in the protocol. They differ
// for Style, which the protocol calls "Stylesheet".
struct DestinationName {
    Destination destination;
    std::string_view json;
    std::string_view cdp;
};

// Other has no protocol name. The lookup skips that empty name, and an unlisted type such as
// "Script" reaches Other through the fallback.
constexpr DestinationName kDestinations[] = {
    {Destination::Image, "Image", "Image"},
    {Destination::Style, "Style", "Stylesheet"},
    {Destination::Font, "Font", "Font"},
    {Destination::Media, "Media", "Media"},
    {Destination::Other, "Other", ""},
};

}  // namespace

Destination destination_from_cdp(const json::Value& resource_type) {
    if (!resource_type.is_string()) return Destination::Other;
    const auto& text = resource_type.get_ref<const std::string&>();
    for (const auto& row : kDestinations)
        if (!row.cdp.empty() && row.cdp == text) return row.destination;
    return Destination::Other;
}

std::string_view destination_name(Destination destination) {
    for (const auto& row : kDestinations)
        if (row.destination == destination) return row.json;
    return "Other";
}

// Strict, unlike destination_from_cdp: names are matched with their case, so "image" throws.
Destination destination_from_json(const json::Value& value) {
    if (!value.is_string()) throw json::invalid_type(value, "variant identifier");
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& row : kDestinations)
        if (row.json == text) return row.destination;
    throw Error(fmt::format("unknown variant `{}`, expected one of `Image`, `Style`, `Font`, `Media`, `Other`", text));
}

json::Ordered destination_to_json(Destination destination) { return std::string(destination_name(destination)); }

namespace {

constexpr auto BROWSER_REQUEST = json::record<BrowserRequest>(
    "struct BrowserRequest",
    json::field("url", &BrowserRequest::url).with(url_from_json, url_to_json),
    json::field("headers", &BrowserRequest::headers),
    json::field("destination", &BrowserRequest::destination).with(destination_from_json, destination_to_json));

}  // namespace

json::Ordered BrowserRequest::to_json() const { return BROWSER_REQUEST.write(*this); }
BrowserRequest BrowserRequest::from_json(const json::Value& value) { return BROWSER_REQUEST.read(value); }

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The script type up to its first semicolon, without surrounding white space.
bool script_type_runs(std::string_view type) {
    // Without a semicolon find gives npos and the whole text is kept. "Text/JavaScript;
    // charset=utf-8" is compared as "text/javascript".
    type = type.substr(0, type.find(';'));
    while (!type.empty() && is_html_space(type.front())) type.remove_prefix(1);
    while (!type.empty() && is_html_space(type.back())) type.remove_suffix(1);
    // A script with no type, or an empty one, is JavaScript in HTML.
    if (type.empty()) return true;
    std::string lower(type);
    for (char& c : lower) c = ascii_lower(c);
    // "module" has to match whole, while the others may be part of a longer type such as
    // "application/x-javascript". "application/ld+json" matches none and counts as data.
    return lower == "module" || lower.find("javascript") != std::string::npos ||
           lower.find("ecmascript") != std::string::npos;
}

}  // namespace

// True if an element has an attribute that starts with "on", or is a script whose type runs. It
// errs towards true: the attribute does not have to be a real event.
bool has_script(std::string_view text) {
    // A document too deeply nested to parse whole is judged by the part that
    // can be parsed; the rest would not be rewritten either.
    const std::string_view affordable = text.substr(0, html::affordable_prefix(text));
    html::Document document(affordable);
    bool runs = false;
    html::for_each_element(document.document(), [&](const GumboNode& node) {
        // Once the answer is known, a further visit returns at once.
        if (runs) return false;
        const GumboElement& element = node.v.element;
        std::optional<std::string_view> type;
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            const std::string_view name = attribute->name;
            if (name.size() >= 2 && name.starts_with("on")) {
                runs = true;
                return false;
            }
            // The first type attribute counts. The view points into the parsed document, which
            // lives until the function returns.
            if (name == "type" && !type) type = attribute->value;
        }
        // Tested after the loop because the type may stand anywhere among the attributes.
        if (element.tag == GUMBO_TAG_SCRIPT &&
            script_type_runs(type.value_or(""))) {
            runs = true;
            return false;
        }
        return true;
    });
    return runs;
}

}  // namespace wick_core::web::browser

// Mixes the first hash into the second by shifts, so swapping the two values normally changes the
// result. Both fields take part; a field added to the equality of RequestHeaders should be added
// here too.
std::size_t std::hash<wick_core::web::browser::RequestHeaders>::operator()(
    const wick_core::web::browser::RequestHeaders& headers) const noexcept {
    std::hash<std::optional<std::string>> part;
    std::size_t seed = part(headers.accept);
    return seed ^ (part(headers.accept_language) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

namespace wick_core::web {

namespace {

// In lower case, and stored in that form, so the exact comparison in update_browser_headers finds
// earlier entries.
constexpr std::array<std::string_view, 4> BROWSER_HEADER_NAMES{
    "content-security-policy", "access-control-allow-origin", "access-control-allow-credentials",
    "cross-origin-resource-policy"};

}  // namespace

// Merges a later response into the list. A header that the response lacks keeps its earlier
// values; one that it has replaces them all.
void update_browser_headers(BrowserHeaders& list, const http::ResponseHeaders& response) {
    for (std::string_view name : BROWSER_HEADER_NAMES) {
        const auto values = response.all(name);
        if (values.empty()) continue;
        // Old values go before new ones are added, so repeated headers in one response all stay as
        // separate entries. If none of the new values is visible ASCII, the name ends up with no
        // entry.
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

}  // namespace wick_core::web
