// References of pages and style sheets: listed for the crawl, and rewritten
// for the offline copy so that they name the copy's own files. The rewriting
// also removes everything that could run code, load from the network or
// leave the copy, and gives every page a fixed content security policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wick_core/url.hpp"
#include "wick_core/web/page_requests.hpp"
#include "wick_core/web/offline/paths.hpp"

namespace wick_core::web {

// The content security policy of every offline page, first in its head.
inline constexpr std::string_view OFFLINE_HEAD =
    "<meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; media-src 'self'; "
    "script-src 'none'; frame-src 'none'; connect-src 'none'; form-action 'none'; base-uri 'none'\">";

struct References {
    url::Url base;
    // Each reference as written, and whether it is a link to a page.
    std::vector<std::pair<std::string, bool>> items;
};

// The base URL and the references of an HTML page or a style sheet; other
// content types have none. A page too deeply nested to parse has none.
References references(std::string_view text, const url::Url& document_url, std::string_view content_type);

// The base URL of `references` alone. A page without a "<base" tag has the
// document URL as its base, which is answered without parsing it.
url::Url base_url(std::string_view text, const url::Url& document_url, std::string_view content_type);

// The references of a style sheet's url(...) and @import rules, trimmed.
std::vector<std::string> css_references(std::string_view text);

using PageRequests = std::vector<browser::BrowserRequest>;

// What a reference becomes in the offline copy: a relative reference to the
// local file that answers it, the absolute cleaned URL for a page without
// one, "#" for a page link that cannot be followed; none drops an asset.
std::optional<std::string> localized(const url::Url& base, const url::Url& page_local_url, std::string_view reference,
                                     const PageRequests& page_requests, const offline::Links& links,
                                     offline::LinkKind kind);

// The page rewritten for the offline copy. Throws when the page is nested
// too deeply to be parsed.
std::string rewrite_html(std::string_view text, const url::Url& base, const url::Url& page_local_url,
                         const offline::Links& links, const PageRequests& page_requests);

// The same with the base URL that the page itself names (`base_url`),
// from the one parse.
std::string rewrite_page(std::string_view text, const url::Url& document_url, const url::Url& page_local_url,
                         const offline::Links& links, const PageRequests& page_requests);

// A page read once for both the crawl and the offline copy: its references,
// and for an HTML page a draft of its offline rewriting, which `fill_page`
// completes once the copy's files are known. Some pages get no draft; they
// are rewritten with `rewrite_page`; none is made without `draft_too`.
struct PageReading {
    References references;
    std::optional<std::string> draft;
};
PageReading read_page(std::string_view text, const url::Url& document_url, std::string_view content_type,
                      bool draft_too = true);

// What `rewrite_page` makes of the page whose draft this is.
std::string fill_page(std::string_view draft, const url::Url& page_local_url, const offline::Links& links,
                      const PageRequests& page_requests);

// Whether the page is nested too deeply for the parser to read it whole;
// `rewrite_html` refuses such a page with `nested_too_deeply`.
bool too_deep_for_offline(std::string_view text);
std::string nested_too_deeply();
// A page that cannot be rewritten, shown as its own source text: the fixed
// head markup and the text escaped in a "pre", so nothing of it runs or loads.
std::string source_page(std::string_view text);

// The style sheet with every url(...) and @import naming the copy's files.
// The text is UTF-8 whatever the sheet was sent in, so an opening @charset
// rule names UTF-8.
std::string rewrite_css(std::string_view text, const url::Url& base, const url::Url& page_local_url,
                        const offline::Links& links, const PageRequests& page_requests);

}  // namespace wick_core::web
