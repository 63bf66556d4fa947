#include "wick_core/web/content.hpp"

#include <gumbo.h>

#include <memory>
#include <optional>
#include <vector>

#include "wick_core/web.hpp"
#include "wick_core/web/http.hpp"
#include "wick_core/web/encoding.hpp"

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

// The "charset" attribute of the document's first meta element that has one.
std::optional<std::string> meta_charset(std::string_view body) {
    std::string text = encoding::decode_as("UTF-8", body);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // without a bound the error list grows with the nesting
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
        gumbo_parse_with_options(&options, text.data(), text.size()),
        [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
    if (!output) return std::nullopt;
    // Document order, walked with an explicit stack.
    std::vector<const GumboNode*> stack{output->document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& element = node->v.element;
            if (element.tag == GUMBO_TAG_META)
                if (const GumboAttribute* charset = gumbo_get_attribute(&element.attributes, "charset"))
                    return std::string(charset->value);
            children = &element.children;
        }
        if (!children) continue;
        for (unsigned i = children->length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
    return std::nullopt;
}

}  // namespace

std::string_view media_type(std::string_view content_type) {
    return trim_white_space(content_type.substr(0, content_type.find(';')));
}

bool html_type(std::string_view content_type) {
    std::string_view type = media_type(content_type);
    return http::ascii_iequal(type, "text/html") || http::ascii_iequal(type, "application/xhtml+xml");
}

bool css_type(std::string_view content_type) { return http::ascii_iequal(media_type(content_type), "text/css"); }

std::string decode(std::string_view body, std::string_view content_type) {
    std::string_view encoding = "UTF-8";
    if (auto label = charset_label(content_type)) {
        if (auto found = encoding::for_label(*label)) encoding = *found;
    } else if (html_type(content_type)) {
        if (auto label = meta_charset(body))
            if (auto found = encoding::for_label(*label)) encoding = *found;
    }
    return encoding::decode_with_bom(encoding, body);
}

}  // namespace wick_core::web
