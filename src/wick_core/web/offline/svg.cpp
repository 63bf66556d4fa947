/*
 * Parses an SVG with libxml2 and builds a new document from the tree, so a construct that no
 * branch here writes cannot reach the output. offline_svg checks the size, the document type and
 * the root, then hands the root to Writer, which walks the tree depth first and appends to one
 * string. Element and attribute names are looked up in fixed sets, while values go through
 * inert_value, inert_declarations, inert_sheet or reference. A refusal has two strengths: most
 * drop just the element, attribute or rule, but a false from Writer discards the whole image. Text
 * is escaped at the moment it is written.
 */
#include "wick_core/web/offline/svg.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

#include <re2/re2.h>

namespace wick_core::web {

namespace {

// Compared byte for byte with the URIs in the tree. The first two are also declared on the root
// that Writer writes, so the output uses the same URIs as the check.
constexpr std::string_view SVG_NS = "http://www.w3.org/2000/svg";
constexpr std::string_view XLINK_NS = "http://www.w3.org/1999/xlink";
constexpr std::string_view XML_NS = "http://www.w3.org/XML/1998/namespace";

// The view borrows the tree's memory and ends at the first null byte, so it must not outlive the
// document. A null pointer reads as empty text.
std::string_view text_of(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Elements that only draw, group, define paint or filter pixels. Left out
// are scripts, links, foreign objects, animation (it can set any attribute,
// a link's among them), "feImage" and every element of another namespace.
const std::unordered_set<std::string_view>& drawing_elements() {
    // Lookup is case-sensitive, as XML names are: "lineargradient" is not found. The link element
    // "a" is missing because Writer::element renames it before it looks here.
    static const std::unordered_set<std::string_view> names{
        "svg", "g", "defs", "symbol", "use", "switch", "title", "desc", "metadata", "path", "rect", "circle",
        "ellipse", "line", "polyline", "polygon", "text", "tspan", "textPath", "linearGradient", "radialGradient",
        "stop", "pattern", "clipPath", "mask", "marker", "filter", "feBlend", "feColorMatrix", "feComponentTransfer",
        "feFuncR", "feFuncG", "feFuncB", "feFuncA", "feComposite", "feConvolveMatrix", "feDiffuseLighting",
        "feDisplacementMap", "feDistantLight", "feDropShadow", "feFlood", "feGaussianBlur", "feMerge", "feMergeNode",
        "feMorphology", "feOffset", "fePointLight", "feSpecularLighting", "feSpotLight", "feTile", "feTurbulence",
        "image", "style"};
    return names;
}

// Properties that a presentation attribute or a style declaration may set.
const std::unordered_set<std::string_view>& drawing_properties() {
    // Spelled in lower case. Style declarations are lowered before the lookup but attribute names
    // are not, so "Fill:red" in a style is kept while an attribute named "Fill" is dropped.
    static const std::unordered_set<std::string_view> names{
        "fill", "fill-opacity", "fill-rule", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin",
        "stroke-miterlimit", "stroke-dasharray", "stroke-dashoffset", "stroke-opacity", "opacity", "color",
        "display", "visibility", "clip-path", "clip-rule", "mask", "filter", "marker", "marker-start", "marker-mid",
        "marker-end", "stop-color", "stop-opacity", "flood-color", "flood-opacity", "lighting-color",
        "color-interpolation", "color-interpolation-filters", "font", "font-family", "font-size", "font-weight",
        "font-style", "font-variant", "font-stretch", "text-anchor", "text-decoration", "dominant-baseline",
        "alignment-baseline", "baseline-shift", "letter-spacing", "word-spacing", "writing-mode", "direction",
        "unicode-bidi", "overflow", "mix-blend-mode", "isolation", "vector-effect", "paint-order", "shape-rendering",
        "text-rendering", "image-rendering", "transform", "transform-origin", "white-space", "enable-background"};
    return names;
}

// Geometry and structure attributes, besides the properties above.
const std::unordered_set<std::string_view>& drawing_attributes() {
    // "href", "id", "class" and "style" are left out on purpose: Writer::attributes handles them
    // in branches of their own, and adding one here would have no effect.
    static const std::unordered_set<std::string_view> names{
        "x", "y", "width", "height", "viewBox", "preserveAspectRatio", "version", "baseProfile", "d", "points",
        "pathLength", "cx", "cy", "r", "rx", "ry", "x1", "y1", "x2", "y2", "fx", "fy", "fr", "dx", "dy", "rotate",
        "textLength", "lengthAdjust", "startOffset", "method", "spacing", "side", "offset", "gradientUnits",
        "gradientTransform", "spreadMethod", "patternUnits", "patternContentUnits", "patternTransform",
        "clipPathUnits", "maskUnits", "maskContentUnits", "markerUnits", "markerWidth", "markerHeight", "refX",
        "refY", "orient", "filterUnits", "primitiveUnits", "in", "in2", "result", "stdDeviation", "mode", "operator",
        "k1", "k2", "k3", "k4", "type", "values", "tableValues", "slope", "intercept", "amplitude", "exponent",
        "order", "kernelMatrix", "divisor", "bias", "targetX", "targetY", "edgeMode", "kernelUnitLength",
        "preserveAlpha", "surfaceScale", "diffuseConstant", "specularConstant", "specularExponent", "scale",
        "xChannelSelector", "yChannelSelector", "radius", "azimuth", "elevation", "z", "pointsAtX", "pointsAtY",
        "pointsAtZ", "limitingConeAngle", "baseFrequency", "numOctaves", "seed", "stitchTiles", "systemLanguage"};
    return names;
}

// Elements whose reference may name another element of the same image.
const std::unordered_set<std::string_view>& referring_elements() {
    // "image" is not listed, since Writer::reference accepts an embedded picture for it and no
    // fragment.
    static const std::unordered_set<std::string_view> names{"use", "textPath", "linearGradient", "radialGradient",
                                                           "pattern", "filter"};
    return names;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Digits and "-" count, so a number such as "-10" is read as one name. Bytes outside ASCII do not,
// which makes inert_value refuse a value that holds them.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A reference to an element of this image: "#" and an id.
bool fragment(std::string_view text) {
    // The match covers the whole text, so "#a" passes while a bare "#", "other.svg#a" and "#a)"
    // fail.
    static const RE2 pattern(R"re(#[A-Za-z0-9_.:-]+)re");
    return RE2::FullMatch(text, pattern);
}

// A value as CSS reads it, where nothing can name anything outside the
// image: no escapes, comments, at-rules, blocks or slashes; functions only
// of colours, transforms and arithmetic, and "url" only with a reference
// inside the image. Read as tokens, not searched for words.
bool inert_value(std::string_view value) {
    static const std::unordered_set<std::string_view> functions{
        "rgb", "rgba", "hsl", "hsla", "matrix", "translate", "translatex", "translatey", "scale", "scalex", "scaley",
        "rotate", "skewx", "skewy", "calc"};
    // Everything before i has been accepted already. Each branch either refuses the value or moves
    // i past what it checked.
    std::size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        if (name_char(c)) {
            std::size_t end = i;
            while (end < value.size() && name_char(value[end])) ++end;
            // Only a parenthesis directly after the name makes a function, as in CSS. In "rotate
            // (45)" the word and the parenthesis pass separately, and what follows is still
            // checked piece by piece.
            if (end < value.size() && value[end] == '(') {
                std::string name(value.substr(i, end - i));
                for (char& letter : name)
                    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
                if (name == "url") {
                    // Takes everything up to the first ")" as the reference. For url("#a") the
                    // inside is "#a" with its quotes, which are then removed if both ends match;
                    // the length test stops a single quote mark from counting as both ends.
                    const auto close = value.find(')', end);
                    if (close == std::string_view::npos) return false;
                    std::string_view inside = trimmed(value.substr(end + 1, close - end - 1));
                    if (inside.size() >= 2 && (inside.front() == '"' || inside.front() == '\'') &&
                        inside.back() == inside.front())
                        inside = inside.substr(1, inside.size() - 2);
                    if (!fragment(inside)) return false;
                    // Reading goes on after the parenthesis, so a fallback as in "url(#a) red" is
                    // checked too.
                    i = close + 1;
                    continue;
                }
                // Only the name is judged here. The arguments go through the same loop, so a "url"
                // nested in "calc" meets the same test as one outside it.
                if (!functions.count(name)) return false;
            }
            i = end;
            continue;
        }
        if (c == '"' || c == '\'') {  // a font's name
            // The string must close with the quote mark that opened it. Inside, letters, digits,
            // "-", "_", spaces, dots and commas are allowed, so a backslash or a colon refuses the
            // value.
            const auto close = value.find(c, i + 1);
            if (close == std::string_view::npos) return false;
            for (char inner : value.substr(i + 1, close - i - 1))
                if (!(name_char(inner) || inner == ' ' || inner == '.' || inner == ',')) return false;
            i = close + 1;
            continue;
        }
        // ":", ";", "/", "\", "@" and braces are missing from this list. Without ";" and "}" a
        // value cannot end its declaration or its rule and begin another. The cost is that a
        // shorthand such as "12px/1.5" is refused.
        if (!(space(c) || c == '#' || c == '%' || c == '.' || c == ',' || c == '+' || c == '(' || c == ')' ||
              c == '!' || c == '*'))
            return false;
        ++i;
    }
    return true;
}

// A style declaration list kept declaration by declaration: only drawing
// properties with inert values; none when nothing is kept.
std::optional<std::string> inert_declarations(std::string_view text) {
    std::string out;
    for (;;) {
        // The split ignores quotes. A quoted name with a semicolon in it is cut there, and its
        // first half is refused for want of a closing quote.
        const auto semicolon = text.find(';');
        const std::string_view declaration = trimmed(text.substr(0, semicolon));
        if (!declaration.empty()) {
            const auto colon = declaration.find(':');
            if (colon != std::string_view::npos) {
                std::string property(trimmed(declaration.substr(0, colon)));
                for (char& letter : property)
                    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
                const std::string_view value = trimmed(declaration.substr(colon + 1));
                if (drawing_properties().count(property) && inert_value(value)) {
                    out += property;
                    out.push_back(':');
                    out += value;
                    out.push_back(';');
                }
            }
        }
        // Must come before the removal below: npos + 1 wraps to 0, so nothing would be removed and
        // the last declaration would be read forever.
        if (semicolon == std::string_view::npos) break;
        text.remove_prefix(semicolon + 1);
    }
    // None rather than an empty string lets the callers leave out the style attribute or the rule
    // altogether.
    if (out.empty()) return std::nullopt;
    return out;
}

// A style sheet kept as plain rules of simple selectors; comments go, and a
// sheet with an at-rule, an escape or a nested block is left out whole.
std::optional<std::string> inert_sheet(std::string_view sheet) {
    // Comments are removed in a pass of their own, so the brace search below cannot stop at a
    // brace inside one.
    std::string text;
    for (std::size_t i = 0; i < sheet.size(); ++i) {
        if (sheet.substr(i, 2) == "/*") {
            const auto end = sheet.find("*/", i + 2);
            // An unclosed comment runs to the end of the sheet, as in CSS; what came before it is
            // still read.
            if (end == std::string_view::npos) break;
            text.push_back(' ');
            // Leaves i on the closing "/", which the loop's own increment then steps over.
            i = end + 1;
        } else {
            text.push_back(sheet[i]);
        }
    }
    // Without "@", backslash, brackets, quotes or parentheses, so "@media", "[x]" and ":not(p)"
    // fail to match, and each of them costs the whole sheet. An empty selector fails too.
    static const RE2 selector(R"re([A-Za-z0-9_\-\s.#,>+~*:]+)re");
    std::string out;
    std::string_view rest = text;
    for (;;) {
        const auto open = rest.find('{');
        if (open == std::string_view::npos) {
            // Text after the last rule, such as an "@import" with no block, refuses the sheet;
            // white space alone is a normal end.
            if (!trimmed(rest).empty()) return std::nullopt;
            break;
        }
        const auto close = rest.find('}', open);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view prelude = trimmed(rest.substr(0, open));
        const std::string_view body = rest.substr(open + 1, close - open - 1);
        // The body ends at the first "}", so in "@media x{a{fill:red}}" it is "a{fill:red", and
        // the brace left inside shows the nesting.
        if (body.find('{') != std::string_view::npos || !RE2::FullMatch(prelude, selector)) return std::nullopt;
        // A rule with no declaration left is skipped and the sheet goes on, unlike a bad selector
        // above.
        if (auto declarations = inert_declarations(body)) {
            out += prelude;
            out.push_back('{');
            out += *declarations;
            out.push_back('}');
        }
        rest.remove_prefix(close + 1);
    }
    return out;
}

// Tabs and line feeds in an attribute become character references because an XML parser turns the
// raw characters into spaces. A carriage return needs one in text as well, where it would be read
// back as a line feed. Escaping ">" keeps "]]>" out of the text.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += attribute ? "&quot;" : "\""; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\r': out += "&#13;"; break;
            default: out.push_back(c);
        }
    }
}

// The value of an attribute, when it is only text (no entity reference).
std::optional<std::string> attribute_text(const xmlAttr& attribute) {
    // An attribute without children gives an empty string, which differs from none: the caller
    // drops the attribute only for none.
    std::string out;
    for (const xmlNode* child = attribute.children; child; child = child->next) {
        if (child->type != XML_TEXT_NODE) return std::nullopt;
        out += text_of(child->content);
    }
    return out;
}

// Compares the URI and not the prefix, so "s:path" counts as SVG when "s" is bound to that
// namespace. A node without a namespace is not in any.
bool in_namespace(const xmlNs* ns, std::string_view name) { return ns && ns->href && text_of(ns->href) == name; }

// Holds the output while the tree is walked. Call write first and take only if it returned true;
// after false the string is a cut-off document.
class Writer {
  public:
    // False when the image holds something the tree cannot be trusted for.
    bool write(const xmlNode& root) {
        // The root tag is made from constants, and the source's own namespace declarations are not
        // copied. The "xlink" prefix has to be declared here because attributes() writes it.
        out_ = "<svg xmlns=\"";
        out_ += SVG_NS;
        out_ += "\" xmlns:xlink=\"";
        out_ += XLINK_NS;
        out_.push_back('"');
        attributes(root, "svg");
        out_.push_back('>');
        if (!children(root)) return false;
        out_ += "</svg>";
        return true;
    }

    std::string take() { return std::move(out_); }

  private:
    // Recurses through element(). The parser is run without its option for huge documents, so its
    // own nesting limit bounds the depth. False passes up through each level and ends the walk.
    bool children(const xmlNode& parent) {
        for (const xmlNode* child = parent.children; child; child = child->next) {
            switch (child->type) {
                case XML_ELEMENT_NODE:
                    if (!element(*child)) return false;
                    break;
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE:
                    // A CDATA section is written as ordinary escaped text, which reads back as the
                    // same characters.
                    append_escaped(out_, text_of(child->content), false);
                    break;
                case XML_COMMENT_NODE:
                case XML_PI_NODE:
                    break;
                default:  // an entity reference, among others
                    return false;
            }
        }
        return true;
    }

    // True means that the walk may go on, also when nothing was written. A skipped element takes
    // its whole subtree with it, since its children are not visited.
    bool element(const xmlNode& node) {
        if (!in_namespace(node.ns, SVG_NS)) return true;
        std::string_view name = text_of(node.name);
        // Renamed before attributes() runs, so the link's "href" is judged as one on "g", which
        // may not refer to anything, and is dropped.
        if (name == "a") {  // drawn as a group, without its link
            name = "g";
        } else if (!drawing_elements().count(name)) {
            return true;
        }
        // Branches off before the tag is written: the style element gets a bare tag without its
        // attributes, and none at all if its sheet is refused.
        if (name == "style") return style(node);
        out_.push_back('<');
        out_ += name;
        attributes(node, name);
        out_.push_back('>');
        // "metadata" keeps its tag and attributes but loses its content.
        if (name != "metadata" && !children(node)) return false;
        out_ += "</";
        out_ += name;
        out_.push_back('>');
        return true;
    }

    // A style element: its text read as one sheet, whatever it was split
    // into (sections, comments), and written only as what was kept.
    bool style(const xmlNode& node) {
        std::string sheet;
        for (const xmlNode* child = node.children; child; child = child->next) {
            // The two odd cases differ: an element inside the sheet returns true and loses only
            // the sheet, while an entity reference returns false and loses the image.
            if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
                sheet += text_of(child->content);
            else if (child->type != XML_COMMENT_NODE && child->type != XML_PI_NODE)
                return child->type == XML_ELEMENT_NODE;  // markup in a sheet: the sheet is left out
        }
        if (auto kept = inert_sheet(sheet)) {
            out_ += "<style>";
            // A selector such as "a>b" is written with "&gt;", which an XML parser turns back
            // before the sheet is read.
            append_escaped(out_, *kept, false);
            out_ += "</style>";
        }
        return true;
    }

    // The element name is the one being written, and it decides which references are allowed. An
    // attribute that matches no branch, "onload" for example, leaves kept empty and is not
    // written.
    void attributes(const xmlNode& node, std::string_view element) {
        for (const xmlAttr* attribute = node.properties; attribute; attribute = attribute->next) {
            auto value = attribute_text(*attribute);
            if (!value) continue;
            const std::string_view name = text_of(attribute->name);
            std::optional<std::string> kept;
            std::string_view written = name;
            if (!attribute->ns) {
                if (name == "href") {
                    kept = reference(element, *value);
                    written = "xlink:href";
                } else if (name == "id" || name == "class") {
                    kept = *value;
                } else if (name == "style") {
                    kept = inert_declarations(*value);
                } else if ((drawing_properties().count(name) || drawing_attributes().count(name)) &&
                           inert_value(*value)) {
                    kept = *value;
                }
            } else if (in_namespace(attribute->ns, XLINK_NS) && name == "href") {
                kept = reference(element, *value);
                written = "xlink:href";
            } else if (in_namespace(attribute->ns, XML_NS) && (name == "space" || name == "lang")) {
                // "xml:base" is not accepted, because it would change what a "#id" reference
                // resolves against.
                kept = *value;
                written = name == "space" ? "xml:space" : "xml:lang";
            }
            if (!kept) continue;
            out_.push_back(' ');
            out_ += written;
            out_ += "=\"";
            append_escaped(out_, *kept, true);
            out_.push_back('"');
        }
    }

    // A reference kept: within the image, or an embedded raster picture.
    static std::optional<std::string> reference(std::string_view element, std::string_view value) {
        // On "use", " #a " is kept as "#a"; on "image" the same value is refused. The picture
        // types name raster formats only, so an SVG nested in a "data:" URL is refused.
        value = trimmed(value);
        if (referring_elements().count(element) && fragment(value)) return std::string(value);
        static const RE2 picture(R"re(data:image/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\s]*)re");
        if (element == "image" && RE2::FullMatch(value, picture)) return std::string(value);
        return std::nullopt;
    }

    std::string out_;
};

}  // namespace

std::string offline_svg(std::string_view bytes) {
    // The parser takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::string(EMPTY_SVG);
    // No network, no external subset, no entity substitution: an entity
    // stays a reference in the tree, and a tree with one is not kept.
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "image.svg", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    // The option to recover from errors is not set, so input that is not well-formed gives no
    // tree.
    if (!document) return std::string(EMPTY_SVG);
    // A plain DOCTYPE line has an internal subset without children and passes. One declaration
    // inside it, of an entity or anything else, refuses the image.
    if ((document->intSubset && document->intSubset->children) || document->extSubset) return std::string(EMPTY_SVG);
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root || !in_namespace(root->ns, SVG_NS) || text_of(root->name) != "svg") return std::string(EMPTY_SVG);
    Writer writer;
    // The partial output is thrown away with the writer.
    if (!writer.write(*root)) return std::string(EMPTY_SVG);
    return writer.take();
}

}  // namespace wick_core::web
