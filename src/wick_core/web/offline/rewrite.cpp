/*
 * Finds the URLs that a captured page or style sheet names and rewrites the text so that they
 * point at the files of the offline copy. `localized` decides what a single reference becomes, and
 * both the CSS rewriting and the page rewriting go through it. A page is parsed once and changed
 * while it is serialised, by `OfflineHooks`. With a link table at hand the hooks write the final
 * text; without one, `read_page` has them leave marked holes, which `fill_page` fills once the
 * table exists. Both routes must treat an attribute alike, or the same page would come out in two
 * forms.
 */
#include "wick_core/web/offline/rewrite.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <re2/re2.h>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/media.hpp"
#include "wick_core/web/document/html.hpp"
#include "wick_core/web/headers.hpp"

namespace wick_core::web {

namespace {

using offline::LinkKind;

// url(...) with an optional @import before it, or @import of a quoted text.
// Groups: 1 the @import prefix, 2-4 the double-quoted, single-quoted and
// bare reference of url(...), 5-6 the quoted texts of the import form.
const RE2& css_pattern() {
    // Compiled on the first call and kept for the whole run. The bare form is matched lazily, so
    // white space before the ")" stays outside the group: "url( a.png )" yields "a.png".
    static const RE2 pattern(
        R"re((?i)(@import\s+)?url\(\s*(?:"([^"]*)"|'([^']*)'|([^)]*?))\s*\)|@import\s+(?:"([^"]+)"|'([^']+)'))re");
    return pattern;
}

// One match as views into the scanned text, so that text must outlive it. `rewrite_css` relies on
// this: it gets the offset of a match by subtracting the data pointers.
struct CssMatch {
    std::string_view whole;
    std::string_view reference;
    bool import = false;
};

// Calls `each` for every match, left to right, without overlap.
template <typename F>
void for_each_css_match(std::string_view text, F&& each) {
    // The seven groups are the whole match and the six of the pattern. Each search goes on in the
    // full text from `at`, so the groups keep pointing into it.
    const RE2& pattern = css_pattern();
    re2::StringPiece groups[7];
    std::size_t at = 0;
    while (at <= text.size() &&
           pattern.Match(re2::StringPiece(text.data(), text.size()), at, text.size(), RE2::UNANCHORED, groups, 7)) {
        CssMatch match;
        match.whole = std::string_view(groups[0].data(), groups[0].size());
        // At most one of groups 2 to 6 takes part in a match. A group that took no part has a null
        // data pointer, while the empty text of url("") has a valid one; testing for null
        // therefore keeps an empty reference apart from an absent one.
        for (int i = 2; i <= 6; ++i)
            if (groups[i].data() != nullptr) {
                match.reference = std::string_view(groups[i].data(), groups[i].size());
                break;
            }
        // Group 1 is set for "@import url(...)", group 5 or 6 for "@import" with a quoted text.
        // With none of them set it is a plain url(...).
        match.import = groups[1].data() != nullptr || groups[5].data() != nullptr || groups[6].data() != nullptr;
        each(match);
        const auto end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
        // An empty match would leave `at` where it was, so it moves one byte on to keep the loop
        // going forward.
        at = groups[0].empty() ? end + 1 : end;
    }
}

// Compares the name byte for byte and only within the namespace `space`, so "xlink:href" on an SVG
// element is not found as "href". Returns null when the element lacks the attribute; the result
// belongs to the parsed document.
const GumboAttribute* attribute(const GumboElement& element, std::string_view name,
                                GumboAttributeNamespaceEnum space = GUMBO_ATTR_NAMESPACE_NONE) {
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* found = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (found->attr_namespace == space && name == found->name) return found;
    }
    return nullptr;
}

// The white-space separated words of a text (ASCII white space).
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        // Trailing white space ends the inner loops with an empty range, which is not a word: " a
        // b " gives "a" and "b", and a blank text gives an empty list.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Ignores ASCII case. Also used for the words of a "rel" attribute, not just for element names.
bool element_is(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto candidate : names)
        if (http::ascii_iequal(name, candidate)) return true;
    return false;
}

// A text counts as too deep as soon as `affordable_prefix` stops short of its end. Checked before
// a page is parsed, so that no tree is built from such a text.
bool too_deep(std::string_view text) { return html::affordable_prefix(text) < text.size(); }

// Whether `text` holds `word` (lower case letters) in any ASCII case.
bool holds_word(std::string_view text, std::string_view word) {
    // Setting bit 0x20 turns "N" (0x4e) into "n" (0x6e). Other bytes are changed too, but only the
    // two cases of a letter fold to that lower case letter, so a word of letters is matched
    // exactly. The hash must use the same folding as the comparison, or the searcher would skip
    // over matches.
    const auto folded = [](char c) { return static_cast<char>(c | 0x20); };
    const std::boyer_moore_horspool_searcher searcher(
        word.begin(), word.end(), [&](char c) { return std::hash<char>{}(folded(c)); },
        [&](char a, char b) { return folded(a) == folded(b); });
    return std::search(text.begin(), text.end(), searcher) != text.end();
}

// How many times `marker` occurs in `text`; markers are rare, so each is
// found by a scan of the library's.
std::size_t occurrences(std::string_view text, char marker) {
    std::size_t count = 0;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++count;
    return count;
}

}  // namespace

// The references stand in text order, trimmed but not resolved; duplicates and empty ones are
// kept.
std::vector<std::string> css_references(std::string_view text) {
    std::vector<std::string> out;
    for_each_css_match(text, [&](const CssMatch& match) { out.emplace_back(trim_white_space(match.reference)); });
    return out;
}

namespace {

// Collects the references as written, in document order, next to the base they are to be resolved
// against. The flag of an item is true only for the "href" of an "a" element, that is for a link
// to another page rather than a file the page needs.
References references_of(const html::Document& document, const url::Url& document_url) {
    References result{document_url, {}};
    bool base_seen = false;
    html::for_each_element(document.document(), [&](const GumboNode& node) {
        const GumboElement& element = node.v.element;
        const std::string name = html::tag_name(element);
        auto add = [&](std::string_view value, bool link) { result.items.emplace_back(std::string(value), link); };
        if (!base_seen && name == "base")
            if (const auto* href = attribute(element, "href")) {
                // Set before the URL is checked: the first "base" with an "href" counts even if
                // its URL is refused, and then the document URL stays the base. `base_of` follows
                // the same rule, and the two must agree for references to be answered as they were
                // collected.
                base_seen = true;
                if (auto cleaned = clean_url(document_url, href->value)) result.base = *cleaned;
            }
        const auto* href = attribute(element, "href");
        const auto* src = attribute(element, "src");
        const auto* srcset = attribute(element, "srcset");
        const auto* poster = attribute(element, "poster");
        const auto* style = attribute(element, "style");
        // The test picks elements, not attributes. Once any condition holds, the code below takes
        // "src", "poster", "srcset" and "style" without asking for the element's name again.
        const bool selected = (href && (name == "a" || name == "link")) ||
                              (src && (name == "script" || name == "img" || name == "source" || name == "video" ||
                                       name == "audio" || name == "input")) ||
                              (srcset && (name == "img" || name == "source")) || (poster && name == "video") ||
                              style || name == "style";
        if (!selected) return true;
        if (name == "link" && href) {
            // A missing "rel" counts as empty and adds nothing. The first fitting word ends the
            // loop, so rel="icon preload" adds the address once.
            for (auto token : words(attribute(element, "rel") ? attribute(element, "rel")->value : ""))
                if (token == "icon" || token == "preload" || token == "stylesheet" || token == "apple-touch-icon") {
                    add(href->value, false);
                    break;
                }
        }
        if (name == "a" && href) add(href->value, true);
        if (src) add(src->value, false);
        if (poster) add(poster->value, false);
        // A data URL contains commas of its own, so splitting at commas would cut it into false
        // addresses; such a set is skipped as a whole.
        if (srcset && std::string_view(srcset->value).find("data:") == std::string_view::npos) {
            std::string_view rest = srcset->value;
            // The first word of each comma-separated piece is the address, the rest its
            // descriptor: "a.png 1x, b.png 2x" adds "a.png" and "b.png". The last piece has no
            // comma after it, so the loop ends only after handling it; empty pieces add nothing.
            for (;;) {
                const auto comma = rest.find(',');
                const auto piece = words(rest.substr(0, comma));
                if (!piece.empty()) add(piece.front(), false);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        if (style)
            for (auto& reference : css_references(style->value)) add(reference, false);
        if (name == "style")
            for (auto& reference : css_references(html::text_content(node))) add(reference, false);
        return true;
    });
    return result;
}

}  // namespace

// A style sheet has no "base", so its own URL is the base. For other types than CSS and HTML, and
// for a page nested too deeply, the list stays empty and the base is the document URL.
References references(std::string_view text, const url::Url& document_url, std::string_view content_type) {
    References result{document_url, {}};
    if (css_type(content_type)) {
        for (auto& reference : css_references(text)) result.items.emplace_back(std::move(reference), false);
        return result;
    }
    if (!html_type(content_type) || too_deep(text)) return result;
    return references_of(html::Document(text), document_url);
}

namespace {

// The href of the first "base" element that has one, against the document
// URL; the document URL without one.
url::Url base_of(const html::Document& document, const url::Url& document_url) {
    // Starts from the document URL, which remains the answer when there is no "base" with an
    // "href" or when its URL is refused.
    url::Url base = document_url;
    bool found = false;
    html::for_each_element(document.document(), [&](const GumboNode& node) {
        if (found) return false;
        if (html::tag_name(node.v.element) != "base") return true;
        const auto* href = attribute(node.v.element, "href");
        if (!href) return true;
        // Set even when the URL is refused, so that a later "base" is not used in its place.
        found = true;
        if (auto cleaned = clean_url(document_url, href->value)) base = *cleaned;
        return false;
    });
    return base;
}

}  // namespace

url::Url base_url(std::string_view text, const url::Url& document_url, std::string_view content_type) {
    if (!html_type(content_type)) return document_url;
    // A cheap scan for "<base" in any case spares most pages the parse. It may say yes too often,
    // as for "<basefont" or a tag inside a comment; `base_of` then decides on the parsed tree.
    bool tag = false;
    for (std::size_t at = text.find('<'); at != std::string_view::npos && !tag; at = text.find('<', at + 1))
        tag = at + 5 <= text.size() && http::ascii_iequal(text.substr(at + 1, 4), "base");
    if (!tag || too_deep(text)) return document_url;
    return base_of(html::Document(text), document_url);
}

// Returns the text to write in place of `reference`, or nothing when the caller has to leave it
// out. Only a link of kind Page gets a text in every case: "#" when its URL is refused, the web
// address when the copy does not hold the target. For the other kinds a missing file means no
// reference at all, so the copy does not load from the web.
std::optional<std::string> localized(const url::Url& base, const url::Url& page_local_url, std::string_view reference,
                                     const PageRequests& page_requests, const offline::Links& links, LinkKind kind) {
    const std::string_view trimmed = trim_white_space(reference);
    // Fragments of the same page and data URLs need no file and are returned untouched, before any
    // parsing.
    if (trimmed.starts_with("#") || reference.starts_with("data:")) return std::string(reference);
    // The reference is parsed once: as written, and, when trimming leaves
    // it as it stands, also for its cleaned form.
    auto parsed = url::Url::parse(reference, &base);
    std::optional<std::string> fragment;
    // Copied into a string of its own, because `parsed` is moved from further down and the
    // fragment is needed after that.
    if (parsed)
        if (auto part = parsed->fragment()) fragment = std::string(*part);
    const std::optional<url::Url> cleaned = trimmed.size() == reference.size() && !trimmed.empty()
                                                ? (parsed ? clean_resolved(*parsed) : std::nullopt)
                                                : clean_url(base, reference);
    if (!cleaned) {
        if (kind == LinkKind::Page) return std::string("#");
        return std::nullopt;
    }
    const std::string cleaned_href = cleaned->href();
    std::optional<url::Url> target;
    // The URL as written, without its fragment but with all of its query,
    // answers first when the copy holds it.
    if (parsed && http_url_allowed(*parsed)) {
        // Uses up `parsed`; nothing below may read it. If both forms are equal, the lookup is left
        // to the next step and not done twice.
        const std::string valid_href = std::move(*parsed).without_fragment().href();
        if (valid_href != cleaned_href) target = links.resolve(valid_href, kind, page_requests);
    }
    if (!target) target = links.resolve(cleaned_href, kind, page_requests);
    const auto with_fragment = [&](std::string text) {
        if (fragment) {
            text.push_back('#');
            text += *fragment;
        }
        return text;
    };
    if (target) {
        std::string relative = offline::relative_reference(page_local_url, *target);
        // An empty result means that the target is the page itself. With a fragment it becomes
        // "#part"; without one the file's own name is written, so a page "a.html" linking to
        // itself gets "a.html" and not an empty reference.
        if (relative.empty() && !fragment) {
            const auto segments = target->path_segments();
            relative = segments.empty() ? std::string() : std::string(segments.back());
        }
        return with_fragment(std::move(relative));
    }
    // The page is not in the copy, so the link leads to the web address in its cleaned form, with
    // the fragment put back.
    if (kind == LinkKind::Page) return with_fragment(cleaned_href);
    return std::nullopt;
}

std::string rewrite_css(std::string_view text, const url::Url& base, const url::Url& page_local_url,
                        const offline::Links& links, const PageRequests& page_requests) {
    std::string out;
    // Everything before `copied` has been dealt with, either copied to `out` or replaced. Each
    // match first appends the untouched text since then and moves the mark past itself; the rest
    // follows after the last match.
    std::size_t copied = 0;
    // A browser takes a sheet's encoding from its opening @charset rule; the
    // sheet was decoded, so a rule naming its old encoding would garble it.
    static constexpr std::string_view CHARSET = "@charset \"";
    if (text.starts_with(CHARSET))
        if (const auto end = text.find("\";", CHARSET.size()); end != std::string_view::npos) {
            // For a sheet opening with '@charset "koi8-r";' the closing quote is at 16, so
            // `copied` becomes 18 and the old rule is skipped.
            out = "@charset \"utf-8\";";
            copied = end + 2;
        }
    for_each_css_match(text, [&](const CssMatch& match) {
        const auto start = static_cast<std::size_t>(match.whole.data() - text.data());
        if (start < copied) return;  // inside the @charset rule
        out.append(text.substr(copied, start - copied));
        copied = start + match.whole.size();
        // An imported sheet and an asset such as a font or picture are looked up as different
        // kinds. Neither is a Page, so a file the copy lacks gives no answer and becomes "data:,",
        // an empty resource that needs no request.
        const LinkKind kind = match.import ? LinkKind::Stylesheet : LinkKind::CssAsset;
        std::string local =
            localized(base, page_local_url, match.reference, page_requests, links, kind).value_or("data:,");
        // The result is written between double quotes whatever quotes the source used. A double
        // quote inside, as in a single-quoted data URL with SVG attributes, would end the string
        // early and is written as "%22".
        std::string quoted;
        for (char c : local) {
            if (c == '"')
                quoted += "%22";
            else
                quoted.push_back(c);
        }
        // Both import forms are written as a quoted import. Media conditions and the semicolon lie
        // outside the match and are copied with the text after it.
        if (match.import)
            out += "@import \"" + quoted + "\"";
        else
            out += "url(\"" + quoted + "\")";
    });
    // Empty only when there was neither an opening @charset rule to replace nor a match, so the
    // sheet is returned as it is.
    if (out.empty()) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

namespace {

// The one pass of the offline rewriting over a parsed page.
class OfflineHooks final : public html::Hooks {
public:
    // The hooks keep references and pointers to all four arguments, which must outlive them.
    OfflineHooks(const url::Url& base, const url::Url& page, const offline::Links& links,
                 const PageRequests& requests)
        : base_(base), page_(page), links_(&links), requests_(&requests) {}
    // Hooks that write a draft: what depends on the copy's files is left
    // in holes for `fill` (see `draft_page`).
    explicit OfflineHooks(const url::Url& base) : base_(base), page_(base) {}

    // "base" goes because the new references are relative to the local file; a kept one would turn
    // them elsewhere. A "meta" goes only if it has "http-equiv" or "charset", which could redirect
    // the page or name the encoding it had before decoding; others, such as a description, stay.
    bool drop(const GumboElement& element, std::string_view name) override {
        if (element_is(name, {"script", "base", "iframe", "object", "embed"})) return true;
        return element_is(name, {"meta"}) && (attribute(element, "http-equiv") || attribute(element, "charset"));
    }

    std::string_view prologue(const GumboElement&, std::string_view name) override {
        return element_is(name, {"head"}) ? OFFLINE_HEAD : std::string_view();
    }

    // In a draft the style text goes into a hole without a name. Otherwise the URLs are replaced
    // first and the "<" removed last, so that one brought in by a rewritten reference is caught as
    // well.
    std::optional<std::string> style_text(std::string_view text) override {
        if (!links_) {
            std::string out;
            hole(out, HOLE_STYLE_TEXT, {}, text);
            return out;
        }
        return style_without_markup(rewrite_css(text, base_, page_, *links_, *requests_));
    }

    // Comments and the content of "xmp", "noembed", "noframes" and
    // "plaintext" are shown, if at all, as text: their angle brackets are
    // written as references, which no parser reads as markup.
    std::optional<std::string> verbatim(std::string_view text) override {
        if (text.find_first_of("<>") == std::string_view::npos) return std::nullopt;
        std::string out;
        out.reserve(text.size() + 16);
        for (char c : text) {
            if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else
                out.push_back(c);
        }
        return out;
    }

    // Builds the whole attribute list anew, so an attribute that is not added here disappears from
    // the page. Link attributes are tested first, then the sets, the ignored names and "style";
    // what is left is copied. `attribute_markup` must keep to the same order and cases.
    std::optional<html::Attributes> attributes(const GumboElement& element, std::string_view name) override {
        html::Attributes out;
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            std::string attribute_name = html::attribute_name(*attribute);
            std::string_view value = attribute->value;
            if (const auto kind = link_kind(element, name, attribute_name)) {
                // No answer drops the attribute: an image the copy lacks loses its "src".
                if (auto local = localized(*kind, value))
                    out.emplace_back(std::move(attribute_name), std::move(*local));
            } else if (attribute_name == "srcset" || attribute_name == "imagesrcset") {
                if (auto set = rewrite_srcset(value)) out.emplace_back(std::move(attribute_name), std::move(*set));
            } else if (ignored(attribute_name)) {
                continue;
            } else if (attribute_name == "style") {
                out.emplace_back(std::move(attribute_name), rewrite_style(value));
            } else {
                out.emplace_back(std::move(attribute_name), std::string(value));
            }
        }
        return out;
    }

    // A draft writes the attributes that name the copy's files as holes,
    // and the others as the serialisation writes them.
    bool attribute_markup(const GumboElement& element, std::string_view name, std::string& out) override {
        // With a link table nothing is written here and false is returned; the values then come
        // from `attributes`.
        if (links_) return false;
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            std::string attribute_name = html::attribute_name(*attribute);
            std::string_view value = attribute->value;
            if (const auto kind = link_kind(element, name, attribute_name)) {
                // The kind is stored as a letter counted from 'a': Page is 'a', Image 'b',
                // Stylesheet 'c'. `fill` subtracts 'a' again, so a draft can only be filled by
                // code with the same order of LinkKind. The letters of the other holes are upper
                // case and cannot clash with these.
                hole(out, static_cast<char>(HOLE_LINK + static_cast<int>(*kind)), attribute_name, value);
            } else if (attribute_name == "srcset" || attribute_name == "imagesrcset") {
                hole(out, HOLE_SRCSET, attribute_name, value);
            } else if (ignored(attribute_name)) {
                continue;
            } else if (attribute_name == "style") {
                hole(out, HOLE_STYLE, attribute_name, value);
            } else {
                write_attribute(out, attribute_name, value);
            }
        }
        return true;
    }

    // Appends what the hole `kind` of attribute `name` (or of style text)
    // with `value` becomes.
    void fill(std::string& out, char kind, std::string_view name, std::string_view value) const {
        if (kind == HOLE_STYLE_TEXT) {
            out += style_without_markup(rewrite_css(value, base_, page_, *links_, *requests_));
        } else if (kind == HOLE_STYLE) {
            write_attribute(out, name, rewrite_style(value));
        } else if (kind == HOLE_SRCSET) {
            if (auto set = rewrite_srcset(value)) write_attribute(out, name, *set);
        } else if (auto local = localized(static_cast<LinkKind>(kind - HOLE_LINK), value)) {
            write_attribute(out, name, *local);
        }
    }

    // A hole in a draft: its start, kind, the attribute's name, a separator,
    // the value as parsed, its end. Drafts are made only of pages without
    // these bytes.
    static constexpr char HOLE_START = '\x01', HOLE_NAME_END = '\x03', HOLE_END = '\x02';
    static constexpr char HOLE_STYLE_TEXT = 'T', HOLE_STYLE = 'C', HOLE_SRCSET = 'S', HOLE_LINK = 'a';
    std::size_t holes() const { return holes_; }

private:
    // Appends the hole to `out`.
    void hole(std::string& out, char kind, std::string_view name, std::string_view value) {
        // `read_page` compares this count with the markers found in the draft, so each hole must
        // write each of the three markers once.
        ++holes_;
        out.push_back(HOLE_START);
        out.push_back(kind);
        out += name;
        out.push_back(HOLE_NAME_END);
        out += value;
        out.push_back(HOLE_END);
    }

    static void write_attribute(std::string& out, std::string_view name, std::string_view value) {
        // The space in front belongs to the attribute, so that a hole left unfilled leaves no gap
        // in the tag.
        out.push_back(' ');
        out += name;
        out += "=\"";
        html::append_escaped(out, value, true);
        out.push_back('"');
    }

    // These attributes name addresses that a browser would send to or load from, and they have no
    // counterpart in the copy.
    static bool ignored(std::string_view attribute) {
        return attribute == "ping" || attribute == "action" || attribute == "formaction" || attribute == "manifest";
    }

    // A page names the same files many times over (its menus, its table of
    // contents), each answered once.
    std::optional<std::string> localized(LinkKind kind, std::string_view value) const {
        // The kind is part of the key because the same address may be answered by another file, or
        // dropped instead of kept, depending on what refers to it.
        std::string key(1, static_cast<char>(kind));
        key += value;
        // A new entry starts without an answer and is filled at once. "No answer" is remembered
        // too, since `added` and not the value decides whether to look. The cache is written from
        // const methods, so one hooks object must not be used by several threads at a time.
        auto [answer, added] = localized_.try_emplace(std::move(key));
        if (added) answer->second = web::localized(base_, page_, value, *requests_, *links_, kind);
        return answer->second;
    }

    std::string rewrite_style(std::string_view value) const {
        return rewrite_css(value, base_, page_, *links_, *requests_);
    }

    // True when "rel" holds at least one of the words, in any ASCII case and at any place in the
    // list.
    static bool rel_has(const GumboElement& element, std::initializer_list<std::string_view> tokens) {
        const auto* rel = attribute(element, "rel");
        if (!rel) return false;
        for (auto word : words(rel->value))
            if (element_is(word, tokens)) return true;
        return false;
    }

    static bool as_is(const GumboElement& element, std::string_view value) {
        const auto* as = attribute(element, "as");
        return as && std::string_view(as->value) == value;
    }

    // The kind of a URL-carrying attribute; none for other attributes.
    static std::optional<LinkKind> link_kind(const GumboElement& element, std::string_view name,
                                             std::string_view attribute) {
        // These two count as pictures on any element.
        if (attribute == "background" || attribute == "poster") return LinkKind::Image;
        if (attribute == "href") {
            if (element_is(name, {"a", "area"})) return LinkKind::Page;
            if (element_is(name, {"img", "image"})) return LinkKind::Image;
            if (element_is(name, {"link"})) {
                // Style sheets are tested before pictures, so rel="stylesheet icon" is a
                // Stylesheet. A "link" that fits neither test falls through to Other.
                if (rel_has(element, {"stylesheet"}) || as_is(element, "style")) return LinkKind::Stylesheet;
                if (rel_has(element, {"icon", "apple-touch-icon"}) || as_is(element, "image")) return LinkKind::Image;
            }
            return LinkKind::Other;
        }
        // Not a Page even on an SVG "a" element: without a local file the attribute is dropped,
        // not turned into a web address.
        if (attribute == "xlink:href") return element_is(name, {"img", "image"}) ? LinkKind::Image : LinkKind::Other;
        if (attribute == "src") {
            if (element_is(name, {"img", "image"})) return LinkKind::Image;
            if (element_is(name, {"audio", "video", "track", "source"})) return LinkKind::Media;
            return LinkKind::Other;
        }
        // Not an attribute with a single URL; the caller goes on with its other cases.
        return std::nullopt;
    }

    // Candidates without a local file are left out and the others keep their descriptors. If the
    // copy holds only the second of "a.png 1x, b.png 2x", the result is that file's reference and
    // "2x". With none left, or with a data URL in the set, the attribute is dropped.
    std::optional<std::string> rewrite_srcset(std::string_view value) const {
        if (value.find("data:") != std::string_view::npos) return std::nullopt;
        std::string out;
        for (;;) {
            const auto comma = value.find(',');
            const auto piece = words(value.substr(0, comma));
            if (!piece.empty())
                if (auto local = localized(LinkKind::Image, piece.front())) {
                    if (!out.empty()) out += ", ";
                    out += *local;
                    for (std::size_t i = 1; i < piece.size(); ++i) {
                        out.push_back(' ');
                        out += piece[i];
                    }
                }
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    // No text that the rewrite did not read as markup may hold a "<": a
    // browser whose parser builds another tree than ours (a "style" in SVG
    // or MathML, or the other way round) would read markup in it. In style
    // text "<" becomes the CSS escape "\3c ", which means the same to CSS,
    // and the "<!--" that old pages open their sheets with, which CSS
    // ignores, is left out.
    static std::string style_without_markup(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '<') {
                out.push_back(text[i]);
            } else if (text.substr(i, 4) == "<!--") {
                // Three here and one from the loop skip the four characters of "<!--".
                i += 3;
            } else {
                // The space ends the escape. "a<b" becomes "a\3c b"; without the space the "b"
                // would be read as another hex digit.
                out += "\\3c ";
            }
        }
        return out;
    }

    // References, not copies. In a draft `page_` is the base as well and is not used, since no
    // relative reference is computed there.
    const url::Url& base_;
    const url::Url& page_;
    // Null in a draft; `style_text` and `attribute_markup` test this to choose between holes and
    // final text.
    const offline::Links* links_ = nullptr;
    const PageRequests* requests_ = nullptr;
    mutable std::unordered_map<std::string, std::optional<std::string>> localized_;
    std::size_t holes_ = 0;
};

}  // namespace

// Lets a caller test a page beforehand, by the same measure that makes `rewrite_html` and
// `rewrite_page` throw.
bool too_deep_for_offline(std::string_view text) { return too_deep(text); }

std::string nested_too_deeply() {
    return std::string(i18n::text("Страница вложена слишком глубоко для офлайн-копии",
                                  "The page is nested too deeply for the offline copy"));
}

// Shows a text as preformatted source in a small page of its own. Inside "pre" only "&" and "<"
// can start markup, so escaping these two is enough.
std::string source_page(std::string_view text) {
    std::string out = "<!DOCTYPE html><html><head>" + std::string(OFFLINE_HEAD) + "</head><body><pre>";
    out.reserve(out.size() + text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else
            out.push_back(c);
    }
    out += "</pre></body></html>";
    return out;
}

namespace {

// The output is reserved at a quarter more than the page's `size`.
std::string rewrite_document(const html::Document& document, std::size_t size, const url::Url& base,
                             const url::Url& page_local_url, const offline::Links& links,
                             const PageRequests& page_requests) {
    OfflineHooks hooks(base, page_local_url, links, page_requests);
    std::string out;
    out.reserve(size + size / 4);
    // A page in quirks mode gets no doctype: with one, a browser would lay it out by the standard
    // rules and it would look different. `read_page` does the same for drafts.
    if (!document.quirks()) out += "<!DOCTYPE html>";
    html::serialize_into(out, *document.root(), &hooks);
    return out;
}

}  // namespace

// For a caller that already knows the base. `rewrite_page` instead takes the base from the tree it
// rewrites, so that the page is parsed only once.
std::string rewrite_html(std::string_view text, const url::Url& base, const url::Url& page_local_url,
                         const offline::Links& links, const PageRequests& page_requests) {
    if (too_deep(text)) throw Error(nested_too_deeply());
    return rewrite_document(html::Document(text), text.size(), base, page_local_url, links, page_requests);
}

std::string rewrite_page(std::string_view text, const url::Url& document_url, const url::Url& page_local_url,
                         const offline::Links& links, const PageRequests& page_requests) {
    if (too_deep(text)) throw Error(nested_too_deeply());
    const html::Document document(text);
    // The base is a temporary that lives until this call returns; the hooks that refer to it are
    // gone by then.
    return rewrite_document(document, text.size(), base_of(document, document_url), page_local_url, links, page_requests);
}

// Reads the references and, if asked, a draft from a single parse. Whenever a draft is not
// possible, the references are returned alone and `draft` keeps its initial state.
PageReading read_page(std::string_view text, const url::Url& document_url, std::string_view content_type,
                      bool draft_too) {
    if (!html_type(content_type) || too_deep(text))
        return PageReading{references(text, document_url, content_type), {}};
    const html::Document document(text);
    PageReading reading{references_of(document, document_url), {}};
    // The holes' bytes must not occur in the page, nor a "noscript", whose
    // content the serialisation checks as written.
    const bool marked = text.find('\x01') != std::string_view::npos || text.find('\x02') != std::string_view::npos ||
                        text.find('\x03') != std::string_view::npos;
    if (!draft_too || marked || holds_word(text, "noscript"))
        return reading;
    // Refers to the base inside `reading`, which must therefore stay in place until the
    // serialisation is done.
    OfflineHooks hooks(reading.references.base);
    // The first line of a draft is the base URL, up to the first line break; `fill_page` reads it
    // back. A serialised URL holds no line break, so the first one found is the separator.
    std::string draft = reading.references.base.href();
    draft.reserve(draft.size() + text.size() + text.size() / 4);
    draft.push_back('\n');
    if (!document.quirks()) draft += "<!DOCTYPE html>";
    html::serialize_into(draft, *document.root(), &hooks);
    // A character reference can also put the holes' bytes into the tree.
    for (char marker : {OfflineHooks::HOLE_START, OfflineHooks::HOLE_NAME_END, OfflineHooks::HOLE_END})
        if (occurrences(draft, marker) != hooks.holes()) return reading;
    reading.draft = std::move(draft);
    return reading;
}

// Copies the text between the holes unchanged and lets the hooks answer each hole, so the page is
// not parsed again. Expects a draft made by `read_page`; one without its first line or with a
// broken hole throws.
std::string fill_page(std::string_view draft, const url::Url& page_local_url, const offline::Links& links,
                      const PageRequests& page_requests) {
    const auto line = draft.find('\n');
    if (line == std::string_view::npos) throw Error("internal error: a page draft without its base URL");
    const url::Url base = url::Url::parse_or_throw(draft.substr(0, line));
    draft.remove_prefix(line + 1);
    const OfflineHooks hooks(base, page_local_url, links, page_requests);
    std::string out;
    out.reserve(draft.size() + draft.size() / 8);
    for (;;) {
        const auto start = draft.find(OfflineHooks::HOLE_START);
        // When no hole is left, `start` is npos and this appends all the remaining text before the
        // loop ends.
        out.append(draft.substr(0, start));
        if (start == std::string_view::npos) break;
        const auto name_end = draft.find(OfflineHooks::HOLE_NAME_END, start);
        const auto end = draft.find(OfflineHooks::HOLE_END, start);
        // Checked before any of the positions is used, since the slices below would otherwise run
        // past the draft or get a wrapped length.
        if (start + 1 >= draft.size() || name_end == std::string_view::npos || end == std::string_view::npos ||
            name_end > end)
            throw Error("internal error: a damaged page draft");
        // With a hole at 10 for "href" and "b.html", the kind is at 11, the name at 12 to 15, its
        // end mark at 16, the value at 17 to 22 and the end at 23. The lengths are 16-10-2 = 4 and
        // 23-16-1 = 6, and the next round starts at 24.
        hooks.fill(out, draft[start + 1], draft.substr(start + 2, name_end - start - 2),
                   draft.substr(name_end + 1, end - name_end - 1));
        draft.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace wick_core::web
