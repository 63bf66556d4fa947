// Sitemap documents: which entries of a parsed sitemap are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

namespace wick_core::web {
class Fetcher;
struct Report;
namespace scope {
class Scope;
}
}  // namespace wick_core::web

namespace wick_core::web::sitemap {

// Sitemap documents fetched per crawl.
inline constexpr std::size_t kDocuments = 16;
// Page URLs one discovery gives.
inline constexpr std::size_t kPages = 2000;
// Largest sitemap document, before and after gzip decompression.
inline constexpr std::uint64_t kDocumentLimit = 2097152;

// The page URLs the site's sitemaps list (the Sitemap lines of its
// robots.txt, else "/sitemap.xml"), filtered by the scope and robots.txt, in
// order. Problems with single documents become issues of the report; only a
// stop request and a failed robots.txt check of a listed URL are thrown.
std::vector<url::Url> discover(Fetcher& fetcher, const scope::Scope& scope, Report& report);

// Parses an XML document with document type declarations refused before any
// of their content is read; no DTD or network is ever loaded.
xmlDocPtr parse_xml(std::string_view text);

// The bytes of a gzip file (every member in turn), at most `limit` bytes:
// "The response exceeds the resource size limit" beyond.
std::string gunzip(std::string_view data, std::uint64_t limit);

}  // namespace wick_core::web::sitemap
