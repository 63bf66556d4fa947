// The offline copy's file names and links: every captured resource gets a
// unique, portable relative path under "offline/" (cleaned, cut components,
// no reserved device names, collisions found without regard to case, deep or
// long folders flattened); the link table turns the URLs that pages and style
// sheets name into the local files that answer them; and the generated page
// list "offline/index.html".
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wick_core/url.hpp"
#include "wick_core/web/page_requests.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::web::offline {

// What a reference expects to find.
enum class LinkKind { Page, Image, Stylesheet, Media, CssAsset, Other };

// One raw URL path segment as a portable file-name component: decoded, NFKC,
// at most 64 bytes, letters, digits, space, "-", "." and "_" only, no
// leading or trailing space or dot, never empty nor a reserved device name.
std::string portable_component(std::string_view raw);

// The text two paths share when they collide: Unicode case folded by lower
// then upper case mapping, then NFKC.
std::string path_key(std::string_view path);

// The local URL of a path: a fixed base that never resolves followed by the
// path's components. Only used to compute relative references.
url::Url local_url(std::string_view path);

// The reference from the page at `from` to `to` (both local URLs): ".."
// steps and the remaining segments; empty when both are the same file.
std::string relative_reference(const url::Url& from, const url::Url& to);

// The table of assigned paths of one crawl.
class Paths {
public:
    // Keeps "offline/index.html" free for a generated page list.
    void reserve_index();
    // The path of one recorded resource. `entry`: the start page, when it is
    // HTML and no page list is reserved.
    std::string assign(const url::Url& request_url, const url::Url& final_url, std::string_view extension,
                       bool entry);
    // "{directory}/{stem}{suffix}" when free and not `hashed`, else a name
    // carrying 12 hex digits of the SHA-256 of `key`, numbered when needed.
    std::string reserve(std::string_view directory, std::string_view stem, std::string_view suffix,
                        std::string_view key, bool hashed);

private:
    std::map<std::pair<std::string, std::string>, std::string> dirs_;
    std::set<std::string> keys_;
};

// The link table of one offline copy, built from the report's resources.
class Links {
public:
    explicit Links(const std::vector<Resource>& resources);

    // The local URL of the resource that answers `url` for a reference of
    // `kind`; `page_requests` are the rendering's requests of the page being
    // rewritten, or empty.
    std::optional<url::Url> resolve(std::string_view url, LinkKind kind,
                                    const std::vector<browser::BrowserRequest>& page_requests) const;

private:
    struct Candidate {
        std::size_t index;  // into resources_
        url::Url local;
    };
    std::vector<Resource> resources_;
    std::unordered_map<std::string, std::vector<Candidate>> table_;
};

// Writes the page list "offline/index.html" into the capture folder: the
// first resource, then every further HTML resource, in report order.
void write_index(const std::filesystem::path& capture_folder, const std::vector<Resource>& resources);

}  // namespace wick_core::web::offline
