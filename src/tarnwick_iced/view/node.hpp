// The value tree a view returns: columns, rows, containers, texts, buttons,
// inputs, checkboxes, scrollables, progress bars and images.
//
// A control that may not act now is a node without its callback, never a
// missing node, so a view's decisions can be read from the tree alone. The
// widget layer turns the tree into the toolkit's widgets.
//
// Every node is plain data. Besides its kind, children and callbacks it
// carries how it is drawn: layout (spacing between children, padding, width,
// height, alignment of children across the main axis), text (size, font,
// colour; 0 and none mean the window defaults), container surface
// (background and border colours, drawn with radius 4 and width 1), and for
// buttons a look whose colours per state come from the palette
// (styles.hpp, `view::button_colours`).
//
// Kinds:
// - Column, Row: children top to bottom / left to right, `spacing` apart.
// - Flow: a row that wraps its children onto further lines, `spacing` apart.
// - Container: one child inside `padding`, on `background` with `border`;
//   `clip` cuts the child at the bounds.
// - Stack: children drawn over each other, the first at the bottom.
// - Text: `text` in `size`, `font`, `colour`; never rich text.
// - Button: label `text`, `look`; `on_press` absent = drawn disabled. A
//   button with children (a tab with its dot) shows them instead of `text`.
//   `elide` cuts a label too long for its room with "…".
// Any node may carry `tip`, the text shown while the pointer rests on it.
// - Input: value `text`, `placeholder`, `secure` hides the characters and
//   keeps the value in `secret` (a wiped buffer) with `text` left empty,
//   and hands typed text to `on_secret`, never through a plain string;
//   `on_input` (`on_secret`) absent = read-only; `on_submit` is what Enter
//   sends.
// - Checkbox: label `text`, `checked`; `on_toggle` absent = does not toggle.
// - Scrollable: one child scrolled vertically; `id` lets the runtime scroll.
// - Progress: `value` from 0 to 1 on `background` (track) in `colour` (fill).
// - Image: the embedded picture named `text` ("logo").
// - Space: empty room that stretches along its parent row or column.
// - Divider: a horizontal rule 1 high in `border`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_iced/app/message.hpp"
#include "wick_core/secret.hpp"

namespace tarnwick_iced::view {

using app::Message;

enum class Kind : std::uint8_t {
    Column,
    Row,
    Container,
    Text,
    Button,
    Input,
    Checkbox,
    Scrollable,
    Progress,
    Image,
    Space,
    Divider,
    Flow,
    Stack,
};

// An opaque colour, 0xRRGGBB.
using Colour = std::uint32_t;

enum class Font : std::uint8_t { Regular, Bold, Mono };

// How a button is drawn; its colours per state are `view::button_colours`.
enum class Look : std::uint8_t {
    Plain,
    Accent,     // coloured: #195DD8, hovered #114CBA
    Danger,     // coloured: #A52B40, hovered #872334
    Tab,        // navigation tab, not active
    ActiveTab,  // navigation tab of the page shown
    NameLink,   // a project name in the list: no background, dark text
    WebLink,    // the program's web address: no background, accent text
};

// A width or height: as small as the content, a share of the free room
// (Fill is one share), or fixed logical pixels.
struct Length {
    enum class Mode : std::uint8_t { Shrink, Fill, Portion, Fixed };
    Mode mode = Mode::Shrink;
    float value = 0;  // the shares of Portion, the pixels of Fixed
    static Length shrink() { return {}; }
    static Length fill() { return {Mode::Fill, 1}; }
    static Length portion(float shares) { return {Mode::Portion, shares}; }
    static Length fixed(float pixels) { return {Mode::Fixed, pixels}; }
    friend bool operator==(const Length&, const Length&) = default;
};

struct Padding {
    float top = 0, right = 0, bottom = 0, left = 0;
    static Padding all(float p) { return {p, p, p, p}; }
    static Padding pair(float vertical, float horizontal) { return {vertical, horizontal, vertical, horizontal}; }
    friend bool operator==(const Padding&, const Padding&) = default;
};

// Where children sit across a row's or column's main axis.
enum class Align : std::uint8_t { Start, Center, End };

struct Node {
    Kind kind = Kind::Container;
    std::string id;     // widget id, for focus and scrolling; may be empty
    std::string text;   // the label, the shown text, the input's value, the image's name
    bool secure = false;  // an input whose text is hidden
    bool checked = false;
    double value = 0;  // progress, 0 to 1
    std::string placeholder;  // input
    wick_core::SecretString secret;  // the value of a secure input
    std::vector<Node> children;
    std::optional<Message> on_press;                        // button
    std::function<Message(std::string)> on_input;           // input
    std::function<Message(wick_core::SecretString)> on_secret;  // secure input
    std::function<Message(bool)> on_toggle;                 // checkbox
    std::optional<Message> on_submit;                       // input: Enter

    // Layout.
    float spacing = 0;
    Padding padding;
    Length width;
    Length height;
    float max_width = 0;  // 0: no limit
    Align align = Align::Start;
    bool clip = false;
    // Text.
    float size = 0;  // 0: the window default
    Font font = Font::Regular;
    std::optional<Colour> colour;
    // Surface of a container (and track of a progress bar).
    std::optional<Colour> background;
    std::optional<Colour> border;
    // Button.
    Look look = Look::Plain;
    // A label longer than the room it gets is cut with "…" there instead of
    // widening the button.
    bool elide = false;
    // What the pointer resting on the node shows; empty = nothing.
    std::string tip;

    // Setters for building trees in one expression.
    Node sized(float v) && { size = v; return std::move(*this); }
    Node bold() && { font = Font::Bold; return std::move(*this); }
    Node mono() && { font = Font::Mono; return std::move(*this); }
    Node tinted(Colour c) && { colour = c; return std::move(*this); }
    Node spaced(float v) && { spacing = v; return std::move(*this); }
    Node padded(Padding p) && { padding = p; return std::move(*this); }
    Node wide(Length l) && { width = l; return std::move(*this); }
    Node high(Length l) && { height = l; return std::move(*this); }
    Node aligned(Align a) && { align = a; return std::move(*this); }
    Node surface(std::optional<Colour> back, std::optional<Colour> edge) && {
        background = back;
        border = edge;
        return std::move(*this);
    }
    Node looks(Look l) && { look = l; return std::move(*this); }
    Node elided() && { elide = true; return std::move(*this); }
    Node tipped(std::string text) && { tip = std::move(text); return std::move(*this); }
    Node keyed(std::string key) && { id = std::move(key); return std::move(*this); }
    Node hint(std::string text) && { placeholder = std::move(text); return std::move(*this); }
    Node submits(std::optional<Message> message) && { on_submit = std::move(message); return std::move(*this); }

    // Whether the control can act now.
    bool enabled() const { return on_press.has_value() || bool(on_input) || bool(on_secret) || bool(on_toggle); }
    // The first node, depth first, with `id`, or with `text` as a label.
    const Node* find(std::string_view key) const;
    // Every node, depth first, for which `pick` holds.
    std::vector<const Node*> all(const std::function<bool(const Node&)>& pick) const;
    // The texts of every Text node, depth first.
    std::vector<std::string> texts() const;
};

Node column(std::vector<Node> children);
Node row(std::vector<Node> children);
Node container(Node child);
Node text(std::string content);
// A button; without a message it is drawn disabled.
Node button(std::string label, std::optional<Message> on_press, std::string id = {});
Node input(std::string id, std::string value, std::function<Message(std::string)> on_input);
// A secure input whose value, shown and typed, never leaves a wiped buffer.
Node secret_input(std::string id, const wick_core::SecretString& value,
                  std::function<Message(wick_core::SecretString)> on_secret);
Node checkbox(std::string label, bool checked, std::function<Message(bool)> on_toggle);
Node scrollable(std::string id, Node child);
Node progress(double value);
Node image(std::string name);
// Room that takes the free width of a row (or height of a column).
Node space();
// A horizontal rule.
Node divider(Colour colour);
Node flow(std::vector<Node> children);
Node stack(std::vector<Node> layers);

}  // namespace tarnwick_iced::view
