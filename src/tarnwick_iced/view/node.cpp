/*
 * Creates the nodes of a view tree and searches it. Each factory starts from `make`, fills in what
 * its kind uses and leaves the rest at the defaults, so styling is added afterwards through the
 * setters. An empty callback is passed on as it is, which is how a control becomes disabled. The
 * searches visit a node before its children and the children in order.
 */
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

const Node* Node::find(std::string_view key) const {
    // A button can be found by its label as well as its id; the text of other kinds is not
    // compared. An outer node wins over those inside it. An empty key matches the first node
    // without an id, so callers should pass a real one.
    if (id == key || (kind == Kind::Button && text == key)) return this;
    for (const auto& child : children)
        if (auto* found = child.find(key)) return found;
    return nullptr;
}

std::vector<const Node*> Node::all(const std::function<bool(const Node&)>& pick) const {
    // The pointers lead into this tree and are valid only while it lives and its child lists stay
    // unchanged.
    std::vector<const Node*> found;
    // A std::function, because the lambda has to call itself by name, which `auto` would not allow
    // here.
    std::function<void(const Node&)> walk = [&](const Node& node) {
        if (pick(node)) found.push_back(&node);
        for (const auto& child : node.children) walk(child);
    };
    walk(*this);
    return found;
}

std::vector<std::string> Node::texts() const {
    std::vector<std::string> found;
    // The strings are copied, so the result may outlive the tree. Button labels and input values
    // are not included.
    for (const Node* node : all([](const Node& n) { return n.kind == Kind::Text; })) found.push_back(node->text);
    return found;
}

namespace {
Node make(Kind kind, std::string content = {}) {
    Node node;
    node.kind = kind;
    node.text = std::move(content);
    return node;
}
}  // namespace

Node column(std::vector<Node> children) {
    Node node = make(Kind::Column);
    node.children = std::move(children);
    return node;
}

Node row(std::vector<Node> children) {
    Node node = make(Kind::Row);
    node.children = std::move(children);
    return node;
}

Node container(Node child) {
    Node node = make(Kind::Container);
    node.children.push_back(std::move(child));
    return node;
}

Node text(std::string content) { return make(Kind::Text, std::move(content)); }

Node button(std::string label, std::optional<Message> on_press, std::string id) {
    Node node = make(Kind::Button, std::move(label));
    node.on_press = std::move(on_press);
    node.id = std::move(id);
    return node;
}

Node input(std::string id, std::string value, std::function<Message(std::string)> on_input) {
    Node node = make(Kind::Input);
    node.text = std::move(value);
    node.id = std::move(id);
    node.on_input = std::move(on_input);
    return node;
}

Node secret_input(std::string id, const wick_core::SecretString& value,
                  std::function<Message(wick_core::SecretString)> on_secret) {
    Node node = make(Kind::Input);
    node.id = std::move(id);
    node.secret = value;
    node.secure = true;
    node.on_secret = std::move(on_secret);
    return node;
}

Node checkbox(std::string label, bool checked, std::function<Message(bool)> on_toggle) {
    Node node = make(Kind::Checkbox, std::move(label));
    node.checked = checked;
    node.on_toggle = std::move(on_toggle);
    return node;
}

Node scrollable(std::string id, Node child) {
    Node node = make(Kind::Scrollable);
    node.id = std::move(id);
    node.children.push_back(std::move(child));
    return node;
}

Node progress(double value) {
    Node node = make(Kind::Progress);
    // The value is not clamped here, so the caller must keep it between 0 and 1.
    node.value = value;
    return node;
}

Node image(std::string name) { return make(Kind::Image, std::move(name)); }

Node space() {
    Node node = make(Kind::Space);
    // The default width shrinks to the content, and a space has none, so without this it would
    // push nothing aside.
    node.width = Length::fill();
    return node;
}

Node divider(Colour colour) {
    Node node = make(Kind::Divider);
    node.border = colour;
    node.width = Length::fill();
    return node;
}

Node flow(std::vector<Node> children) {
    Node node = make(Kind::Flow);
    node.children = std::move(children);
    return node;
}

Node stack(std::vector<Node> layers) {
    Node node = make(Kind::Stack);
    node.children = std::move(layers);
    return node;
}

}  // namespace tarnwick_iced::view
