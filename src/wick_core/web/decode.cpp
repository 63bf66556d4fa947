#include "wick_core/web/decode.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "wick_core/web/document/encoding.hpp"
#include "wick_core/web/headers.hpp"
#include "wick_core/web/media.hpp"
#include "wick_core/web/url_rules.hpp"

namespace wick_core::web {

namespace {

// The charset parameter's label: the first parameter named "charset", its
// value trimmed of white space and then of quotes.
std::optional<std::string_view> charset_label(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_type.substr(semicolon + 1);
    for (;;) {
        auto next = rest.find(';');
        std::string_view parameter = rest.substr(0, next);
        auto equals = parameter.find('=');
        if (equals != std::string_view::npos && http::ascii_iequal(trim_white_space(parameter.substr(0, equals)), "charset")) {
            std::string_view value = trim_white_space(parameter.substr(equals + 1));
            while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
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
        for (std::size_t i = at; i + 7 <= content.size(); ++i)
            if (http::ascii_iequal(content.substr(i, 7), "charset")) {
                found = i;
                break;
            }
        if (found == std::string_view::npos) return std::nullopt;
        at = found + 7;
        while (at < content.size() && space(content[at])) ++at;
        if (at < content.size() && content[at] == '=') break;
    }
    ++at;
    while (at < content.size() && space(content[at])) ++at;
    if (at == content.size()) return std::nullopt;
    if (content[at] == '"' || content[at] == '\'') {
        const std::size_t end = content.find(content[at], at + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return content.substr(at + 1, end - at - 1);
    }
    std::size_t end = at;
    while (end < content.size() && !space(content[end]) && content[end] != ';') ++end;
    return content.substr(at, end - at);
}

bool prescan_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char ascii_lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One attribute of a tag, read as the encoding standard's prescan reads it
// (names and values lowercased); none at the tag's end or the input's.
std::optional<std::pair<std::string, std::string>> prescan_attribute(std::string_view bytes, std::size_t& at) {
    while (at < bytes.size() && (prescan_space(bytes[at]) || bytes[at] == '/')) ++at;
    if (at >= bytes.size() || bytes[at] == '>') return std::nullopt;
    std::pair<std::string, std::string> attribute;
    auto& [name, value] = attribute;
    for (;; ++at) {
        if (at >= bytes.size()) return std::nullopt;
        const char c = bytes[at];
        if (c == '=' && !name.empty()) break;
        if (prescan_space(c)) {
            while (at < bytes.size() && prescan_space(bytes[at])) ++at;
            if (at >= bytes.size()) return std::nullopt;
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
    const std::string_view bytes = body.substr(0, 1024);
    auto starts = [&](std::size_t at, std::string_view word) {
        return bytes.size() - at >= word.size() && http::ascii_iequal(bytes.substr(at, word.size()), word);
    };
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (starts(at, "<!--")) {
            const std::size_t end = bytes.find("-->", at + 2);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        if (starts(at, "<meta") && at + 5 < bytes.size() && (prescan_space(bytes[at + 5]) || bytes[at + 5] == '/')) {
            at += 6;
            std::vector<std::string> names;
            bool got_pragma = false;
            std::optional<bool> need_pragma;
            std::optional<std::string_view> charset;
            while (auto attribute = prescan_attribute(bytes, at)) {
                const auto& [name, value] = *attribute;
                if (std::find(names.begin(), names.end(), name) != names.end()) continue;
                names.push_back(name);
                if (name == "http-equiv") {
                    got_pragma = got_pragma || value == "content-type";
                } else if (name == "content" && !charset) {
                    if (auto label = content_charset(value)) {
                        charset = encoding::for_label(*label);
                        need_pragma = true;
                    }
                } else if (name == "charset") {
                    charset = encoding::for_label(value);
                    need_pragma = false;
                }
            }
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
            while (prescan_attribute(bytes, at)) {
            }
            ++at;
            continue;
        }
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
    if (end == std::string_view::npos || end + 2 > 1024 || body.substr(end, 2) != "\";") return std::nullopt;
    auto found = encoding::for_label(body.substr(OPENING.size(), end - OPENING.size()));
    if (found == "UTF-16LE" || found == "UTF-16BE") return "UTF-8";
    return found;
}

}  // namespace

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

}  // namespace wick_core::web
