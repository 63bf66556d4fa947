// The value tree a view returns: columns, rows, containers, texts, buttons,
// inputs, checkboxes, scrollables, progress bars and images.
//
// A control that may not act now is a node without its callback, never a
// missing node, so a view's decisions can be read from the tree alone. The
// widget layer turns the tree into the toolkit's widgets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_iced/message.hpp"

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
};

struct Node {
    Kind kind = Kind::Container;
    std::string id;     // widget id, for focus and scrolling; may be empty
    std::string text;   // the label, the shown text, the input's value, the image's name
    bool secure = false;  // an input whose text is hidden
    bool checked = false;
    double value = 0;  // progress, 0 to 1
    std::vector<Node> children;
    std::optional<Message> on_press;                        // button
    std::function<Message(std::string)> on_input;           // input
    std::function<Message(bool)> on_toggle;                 // checkbox

    // Whether the control can act now.
    bool enabled() const { return on_press.has_value() || bool(on_input) || bool(on_toggle); }
    // The first node, depth first, with `id`, or with `text` as a label.
    const Node* find(std::string_view key) const;
};

Node column(std::vector<Node> children);
Node row(std::vector<Node> children);
Node container(Node child);
Node text(std::string content);
// A button; without a message it is drawn disabled.
Node button(std::string label, std::optional<Message> on_press, std::string id = {});
Node input(std::string id, std::string value, std::function<Message(std::string)> on_input, bool secure = false);
Node checkbox(std::string label, bool checked, std::function<Message(bool)> on_toggle);
Node scrollable(std::string id, Node child);
Node progress(double value);
Node image(std::string name);

}  // namespace tarnwick_iced::view
