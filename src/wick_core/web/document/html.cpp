#include "wick_core/web/document/html.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "wick_core/error.hpp"

namespace wick_core::web::html {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool void_element(std::string_view name) {
    return one_of(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                         "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements whose end tag may be left out: a new one closes the open one, so
// they do not deepen the document however many there are.
bool closes_itself(std::string_view name) {
    return one_of(name, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "tbody", "thead", "tfoot",
                         "rb", "rt", "rp", "rtc", "colgroup", "caption"});
}

bool raw_text_element(std::string_view name) {
    return one_of(name, {"script", "style", "textarea", "title", "xmp", "noembed", "noframes", "iframe"});
}

// Whether the element of the HTML namespace with the parser's `tag` and
// the name `name` has the property `of` names: answered by a table of the
// parser's known tags, and by the name for the others.
template <bool (*of)(std::string_view)>
bool tag_is(GumboTag tag, std::string_view name) {
    static const auto table = [] {
        std::array<bool, GUMBO_TAG_UNKNOWN> known{};
        for (int each = 0; each < GUMBO_TAG_UNKNOWN; ++each)
            known[static_cast<std::size_t>(each)] = of(gumbo_normalized_tagname(static_cast<GumboTag>(each)));
        return known;
    }();
    if (tag >= 0 && tag < GUMBO_TAG_UNKNOWN) return table[static_cast<std::size_t>(tag)];
    return of(name);
}

}  // namespace

std::size_t affordable_prefix(std::string_view text, std::uint64_t budget) {
    std::uint64_t depth = 0, cost = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const std::size_t open = text.find('<', i);
        if (open == std::string_view::npos) break;
        i = open + 1;
        if (text.substr(open, 4) == "<!--") {
            const std::size_t end = text.find("-->", open + 4);
            i = end == std::string_view::npos ? n : end + 3;
            continue;
        }
        if (i < n && text[i] == '/') {
            if (depth > 0) --depth;
            continue;
        }
        if (i >= n || !letter(text[i])) continue;
        std::array<char, 16> letters;
        std::size_t length = 0;
        while (i < n && text[i] != '>' && text[i] != '/' && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
               text[i] != '\r' && text[i] != '\f' && length < letters.size())
            letters[length++] = lower(text[i++]);
        const std::string_view name(letters.data(), length);
        const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
        const std::size_t close = text.find('>', i);
        const bool self_closing = close != std::string_view::npos && close > i && text[close - 1] == '/';
        const bool deepens = !tag_is<void_element>(tag, name) && !tag_is<closes_itself>(tag, name) && !self_closing;
        if (deepens) ++depth;
        cost += depth + 1;
        if (cost > budget) return open;
        if (tag_is<raw_text_element>(tag, name) && close != std::string_view::npos) {
            // Skip to the element's end tag: its text is not markup.
            std::size_t at = close + 1;
            for (;;) {
                at = text.find("</", at);
                if (at == std::string_view::npos) break;
                std::size_t k = 0;
                while (k < name.size() && at + 2 + k < n && lower(text[at + 2 + k]) == name[k]) ++k;
                if (k == name.size()) break;
                at += 2;
            }
            i = at == std::string_view::npos ? n : at;
        }
    }
    return n;
}

// The parser's allocations for one page, taken from large blocks and given
// back all at once with the tree: freeing every node and string one by one
// costs a tenth of the parse. Nothing is given back before, so the blocks
// hold about 13 times the page; a page larger than ARENA_LIMIT is parsed
// with the parser's own allocation instead.
//
// The blocks of a finished page are kept for the thread's next one, up to
// SPARE_LIMIT bytes: memory the C library hands back to the system and
// maps again has to be faulted in page by page, which cost as much as a
// third of the parse.
struct Document::Arena {
    static constexpr std::size_t ARENA_LIMIT = 1 << 20;
    static constexpr std::size_t SPARE_LIMIT = 8 << 20;

    struct Block {
        void* data;
        std::size_t size;
    };

    // The blocks kept from finished pages, with their total size.
    struct Spare {
        std::vector<Block> blocks;
        std::size_t bytes = 0;
        ~Spare() {
            for (const Block& block : blocks) std::free(block.data);
        }
    };
    static Spare& spare() {
        static thread_local Spare kept;
        return kept;
    }

    ~Arena() {
        Spare& kept = spare();
        for (const Block& block : blocks) {
            bool keep = kept.bytes + block.size <= SPARE_LIMIT;
            if (keep) try {
                    kept.blocks.push_back(block);
                    kept.bytes += block.size;
                } catch (const std::bad_alloc&) {
                    keep = false;
                }
            if (!keep) std::free(block.data);
        }
    }

    static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
    static void release(void*, void*) {}

    void* take(std::size_t size) {
        size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (size > left) {
            const std::size_t wanted = std::max(size, next_block);
            next_block = std::min<std::size_t>(next_block * 2, 4 << 20);
            std::optional<Block> block = reused(wanted);
            if (!block) {
                void* data = std::malloc(wanted);
                if (!data) return nullptr;
                block = Block{data, wanted};
            }
            blocks.push_back(*block);
            at = static_cast<char*>(block->data);
            left = block->size;
        }
        void* taken = at;
        at += size;
        left -= size;
        return taken;
    }

    // The smallest kept block of at least `size` bytes.
    static std::optional<Block> reused(std::size_t size) {
        Spare& kept = spare();
        auto best = kept.blocks.end();
        for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it)
            if (it->size >= size && (best == kept.blocks.end() || it->size < best->size)) best = it;
        if (best == kept.blocks.end()) return std::nullopt;
        const Block block = *best;
        kept.bytes -= block.size;
        kept.blocks.erase(best);
        return block;
    }

    std::vector<Block> blocks;
    char* at = nullptr;
    std::size_t left = 0;
    std::size_t next_block = 64 << 10;
};

Document::Document(std::string_view text) : output_(nullptr, [](GumboOutput*) {}) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // without a bound the error list grows with the nesting
    if (text.size() <= Arena::ARENA_LIMIT) {
        arena_ = std::make_unique<Arena>();
        options.allocator = &Arena::allocate;
        options.deallocator = &Arena::release;
        options.userdata = arena_.get();
    } else {
        output_ = decltype(output_)(nullptr, [](GumboOutput* output) {
            if (output) gumbo_destroy_output(&kGumboDefaultOptions, output);
        });
    }
    output_.reset(gumbo_parse_with_options(&options, text.data(), text.size()));
    if (!output_) throw Error("The HTML parser ran out of memory");
}

Document::~Document() = default;
Document::Document(Document&&) noexcept = default;

bool Document::quirks() const { return document()->v.document.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS; }

std::string tag_name(const GumboElement& element) {
    std::string name;
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        name = gumbo_normalized_tagname(element.tag);
    } else {
        GumboStringPiece piece = element.original_tag;
        gumbo_tag_from_original_text(&piece);
        name.assign(piece.data, piece.length);
        std::transform(name.begin(), name.end(), name.begin(), lower);
    }
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
        GumboStringPiece piece{name.data(), name.size()};
        if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) name = adjusted;
    }
    return name;
}

std::string attribute_name(const GumboAttribute& attribute) {
    switch (attribute.attr_namespace) {
        case GUMBO_ATTR_NAMESPACE_XLINK: return std::string("xlink:") + attribute.name;
        case GUMBO_ATTR_NAMESPACE_XML: return std::string("xml:") + attribute.name;
        case GUMBO_ATTR_NAMESPACE_XMLNS:
            if (std::string_view(attribute.name) == "xmlns") return "xmlns";
            return std::string("xmlns:") + attribute.name;
        case GUMBO_ATTR_NAMESPACE_NONE: break;
    }
    return attribute.name;
}

namespace {

const GumboVector* children_of(const GumboNode& node) {
    switch (node.type) {
        case GUMBO_NODE_DOCUMENT: return &node.v.document.children;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: return &node.v.element.children;
        default: return nullptr;
    }
}

bool is_element(const GumboNode& node) { return node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE; }

}  // namespace

void for_each_element(const GumboNode* node, const std::function<bool(const GumboNode&)>& visit) {
    std::vector<const GumboNode*> stack;
    auto push_children = [&](const GumboNode& parent) {
        if (const GumboVector* children = children_of(parent))
            for (unsigned i = children->length; i > 0; --i)
                stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    };
    push_children(*node);
    while (!stack.empty()) {
        const GumboNode* current = stack.back();
        stack.pop_back();
        if (!is_element(*current)) continue;
        if (visit(*current)) push_children(*current);
    }
}

std::string text_content(const GumboNode& node) {
    std::string out;
    std::vector<const GumboNode*> stack{&node};
    while (!stack.empty()) {
        const GumboNode* current = stack.back();
        stack.pop_back();
        switch (current->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE: out += current->v.text.text; break;
            default:
                if (const GumboVector* children = children_of(*current))
                    for (unsigned i = children->length; i > 0; --i)
                        stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
        }
    }
    return out;
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
    // The bytes that may need a reference; the runs between them are
    // copied whole.
    static constexpr auto SPECIAL = [] {
        std::array<std::uint8_t, 256> table{};
        for (unsigned char c : {'&', '<', '>', '\xC2'}) table[c] = 1;
        table[static_cast<unsigned char>('"')] = 2;
        return table;
    }();
    const std::uint8_t mask = attribute ? 3 : 1;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!(SPECIAL[static_cast<unsigned char>(c)] & mask)) continue;
        std::string_view reference;
        std::size_t length = 1;
        if (c == '&') {
            reference = "&amp;";
        } else if (c == '\xC2') {
            if (i + 1 >= text.size() || text[i + 1] != '\xA0') continue;
            reference = "&nbsp;";
            length = 2;
        } else if (c == '"') {
            reference = "&quot;";
        } else if (c == '<') {
            // Also in attributes: a value that a browser's parser, disagreeing
            // on the tree, reads as raw text must not end its element.
            reference = "&lt;";
        } else {
            reference = "&gt;";
        }
        out.append(text.data() + run, i - run);
        out += reference;
        i += length - 1;
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

namespace {

// The parser read these elements' text as it stands, so it is written back
// the same way. "noscript" is not among them: the tree was parsed with
// scripting off, so its text was decoded like any other.
bool raw_text_name(std::string_view name) {
    return one_of(name, {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

bool raw_text_parent(const GumboElement& element, std::string_view name) {
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    return tag_is<raw_text_name>(element.tag, name);
}

bool noscript(const GumboElement& element, std::string_view name) {
    return element.tag_namespace == GUMBO_NAMESPACE_HTML && name == "noscript";
}

// Whether `text` holds "</noscript" in any ASCII case.
bool ends_noscript(std::string_view text) {
    static constexpr std::string_view END = "</noscript";
    for (std::size_t at = text.find("</"); at != std::string_view::npos; at = text.find("</", at + 2)) {
        if (text.size() - at < END.size()) return false;
        bool same = true;
        for (std::size_t i = 2; i < END.size() && same; ++i) same = lower(text[at + i]) == END[i];
        if (same) return true;
    }
    return false;
}

struct Frame {
    const GumboNode* node;
    std::string name;  // set for elements, written in the end tag
    unsigned next = 0;
    bool raw = false;
    std::size_t content = 0;  // where the element's content starts in the output
};

}  // namespace

std::string serialize(const GumboNode& node, Hooks* hooks) {
    std::string out;
    serialize_into(out, node, hooks);
    return out;
}

void serialize_into(std::string& out, const GumboNode& node, Hooks* hooks) {
    if (!is_element(node)) throw Error("internal error: only elements are serialised");
    std::vector<Frame> stack;

    // Writes the start tag and returns whether the element's content follows.
    auto open = [&](const GumboNode& element_node) {
        const GumboElement& element = element_node.v.element;
        std::string name = tag_name(element);
        if (hooks && hooks->drop(element, name)) return;
        out.push_back('<');
        out += name;
        const bool markup = hooks && hooks->attribute_markup(element, name, out);
        std::optional<Attributes> replaced = hooks && !markup ? hooks->attributes(element, name) : std::nullopt;
        auto write_attribute = [&](std::string_view attribute, std::string_view value) {
            out.push_back(' ');
            out += attribute;
            out += "=\"";
            append_escaped(out, value, true);
            out.push_back('"');
        };
        if (replaced) {
            for (const auto& [attribute, value] : *replaced) write_attribute(attribute, value);
        } else if (!markup) {
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                write_attribute(attribute_name(*attribute), attribute->value);
            }
        }
        out.push_back('>');
        if (element.tag_namespace == GUMBO_NAMESPACE_HTML && tag_is<void_element>(element.tag, name)) return;
        if (hooks) out += hooks->prologue(element, name);
        const bool raw = raw_text_parent(element, name);
        if (raw && name == "style" && hooks && element.tag_namespace == GUMBO_NAMESPACE_HTML) {
            if (auto text = hooks->style_text(text_content(element_node))) {
                out += *text;
                out += "</style>";
                return;
            }
        }
        stack.push_back(Frame{&element_node, std::move(name), 0, raw, out.size()});
    };

    open(node);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector& children = frame.node->v.element.children;
        if (frame.next >= children.length) {
            // A browser with scripting on reads "noscript" as raw text up to
            // the first "</noscript", wherever in the content it stands (in an
            // attribute, a comment, a style sheet): what follows it would be
            // live markup there. Such content is left out; that browser never shows it.
            if (noscript(frame.node->v.element, frame.name) &&
                ends_noscript(std::string_view(out).substr(frame.content)))
                out.resize(frame.content);
            out += "</";
            out += frame.name;
            out.push_back('>');
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
        switch (child->type) {
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: open(*child); break;
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                if (!frame.raw)
                    append_escaped(out, child->v.text.text, false);
                else if (auto text = hooks ? hooks->verbatim(child->v.text.text) : std::nullopt)
                    out += *text;
                else
                    out += child->v.text.text;
                break;
            case GUMBO_NODE_COMMENT:
                out += "<!--";
                if (auto text = hooks ? hooks->verbatim(child->v.text.text) : std::nullopt)
                    out += *text;
                else
                    out += child->v.text.text;
                out += "-->";
                break;
            case GUMBO_NODE_DOCUMENT: break;
        }
    }
}

}  // namespace wick_core::web::html
