#include "wick_core/web/sitemap.hpp"

#include "wick_core/error.hpp"
#include "wick_core/web.hpp"

namespace wick_core::web::sitemap {

namespace {

std::string_view text_of(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// An element with that local name whose namespace is the root's: a child in
// a namespace matches only a root in the same one, a child without one only
// a root without one.
bool element_named(const xmlNode& node, std::string_view name, std::optional<std::string_view> root_namespace) {
    if (node.type != XML_ELEMENT_NODE || text_of(node.name) != name) return false;
    if (!node.ns || !node.ns->href) return !root_namespace;
    return root_namespace && text_of(node.ns->href) == *root_namespace;
}

const xmlNode* first_child(const xmlNode& parent, std::string_view name,
                           std::optional<std::string_view> root_namespace) {
    for (const xmlNode* child = parent.children; child; child = child->next)
        if (element_named(*child, name, root_namespace)) return child;
    return nullptr;
}

}  // namespace

std::vector<url::Url> parse(const xmlNode& root, std::string_view entry_name,
                            std::optional<std::string_view> root_namespace) {
    std::vector<url::Url> urls;
    for (const xmlNode* entry = root.children; entry; entry = entry->next) {
        if (!element_named(*entry, entry_name, root_namespace)) continue;
        const xmlNode* loc = first_child(*entry, "loc", root_namespace);
        if (!loc || !loc->children) continue;
        const xmlNode* text = loc->children;
        if (text->type != XML_TEXT_NODE && text->type != XML_CDATA_SECTION_NODE) continue;
        try {
            urls.push_back(validate_url(text_of(text->content)));
        } catch (const Error&) {
            // An entry that is no acceptable URL is left out without a word.
        }
    }
    return urls;
}

}  // namespace wick_core::web::sitemap
