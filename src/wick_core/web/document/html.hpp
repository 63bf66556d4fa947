// HTML documents as the capture reads and writes them: parsed with gumbo
// (error list off, so memory stays linear in the nesting), walked without
// recursion, and written back by the standard's fragment serialisation, with
// hooks that let one pass rewrite elements, attributes and raw text.
#pragma once

#include <gumbo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wick_core::web::html {

// The parser's cost grows with the nesting of each tag it reads; documents
// whose estimated cost passes this many steps are not parsed whole.
inline constexpr std::uint64_t PARSE_BUDGET = 50'000'000;

// The length of the longest prefix of `text` whose estimated parse cost (the
// sum, over its start tags, of the elements then open) stays within
// `budget`: the whole length when the document fits.
std::size_t affordable_prefix(std::string_view text, std::uint64_t budget = PARSE_BUDGET);

// A parsed document; the text must outlive it.
class Document {
public:
    explicit Document(std::string_view text);
    ~Document();
    Document(Document&&) noexcept;
    const GumboNode* document() const { return output_->document; }
    const GumboNode* root() const { return output_->root; }
    bool quirks() const;

private:
    struct Arena;
    std::unique_ptr<Arena> arena_;  // declared first: the tree lies in it
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output_;
};

// The element's local name as the serialiser writes it: lower case for HTML,
// the standard's mixed case for SVG.
std::string tag_name(const GumboElement& element);
// The attribute's name with its namespace prefix ("xlink:href", "xml:lang").
std::string attribute_name(const GumboAttribute& attribute);

// Calls `visit` for every element below `node` in document order; it returns
// false to skip the element's descendants.
void for_each_element(const GumboNode* node, const std::function<bool(const GumboNode&)>& visit);
// The text content of an element: its text descendants joined.
std::string text_content(const GumboNode& node);

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Changes the serialiser makes on its way through the tree.
struct Hooks {
    virtual ~Hooks() = default;
    // Leaves the element and its content out.
    virtual bool drop(const GumboElement&, std::string_view) { return false; }
    // The attributes to write, in place of the element's own.
    virtual std::optional<Attributes> attributes(const GumboElement&, std::string_view) { return std::nullopt; }
    // Appends the markup of all attributes (each with its leading space) to
    // `out` in place of `attributes`, or answers false and leaves it.
    virtual bool attribute_markup(const GumboElement&, std::string_view, std::string& /*out*/) { return false; }
    // Markup written first inside the element.
    virtual std::string_view prologue(const GumboElement&, std::string_view) { return {}; }
    // The raw text content of a "style" element, written as given.
    virtual std::optional<std::string> style_text(std::string_view) { return std::nullopt; }
    // Text the serialiser writes as it stands, without escaping: the content
    // of the other raw-text elements and the text of comments. Written as given.
    virtual std::optional<std::string> verbatim(std::string_view) { return std::nullopt; }
};

// Appends `text` escaped as the serialisation writes text (`attribute`
// false) or an attribute value.
void append_escaped(std::string& out, std::string_view text, bool attribute);

// The outer HTML of `node` (an element) by the fragment serialisation
// algorithm, with the hooks' changes.
std::string serialize(const GumboNode& node, Hooks* hooks = nullptr);
// The same appended to `out`.
void serialize_into(std::string& out, const GumboNode& node, Hooks* hooks = nullptr);

}  // namespace wick_core::web::html
