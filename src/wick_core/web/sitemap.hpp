// Sitemap documents: which entries of a parsed sitemap are taken.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "wick_core/url.hpp"

namespace wick_core::web::sitemap {

// The namespace of the Sitemaps protocol 0.9.
inline constexpr std::string_view kNamespace = "http://www.sitemaps.org/schemas/sitemap/0.9";

// The entry URLs of a parsed sitemap document, in document order: the
// element children of `root` named `entry_name` ("url" or "sitemap") in the
// root's namespace (none when the root has none), each giving the text of its
// first "loc" child in that namespace through `validate_url`. An entry
// without such a child, without text, or whose text is no acceptable URL is
// skipped silently; duplicates stay.
std::vector<url::Url> parse(const xmlNode& root, std::string_view entry_name,
                            std::optional<std::string_view> root_namespace);

}  // namespace wick_core::web::sitemap
