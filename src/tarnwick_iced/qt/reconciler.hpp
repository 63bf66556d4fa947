// Turns the view tree of every message into Qt widgets, changing only what
// changed since the last tree.
//
// Children are matched by position, and by their id where they have one, so
// list items keep their widgets when rows are added or removed above them. A
// widget whose node changed kind is replaced. Inputs get new text only when
// their value differs from what they show (else the caret would jump on every
// re-render), checkboxes are set back to the tree's value (so a refused toggle
// snaps back), and controls drawn without a message are disabled or
// read-only. Main thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_iced/view/node.hpp"

class QBoxLayout;
class QLayout;

namespace tarnwick_iced::qt {

using app::Message;

// The callbacks of the node a widget shows now, read when its signal fires.
struct Binding {
    std::optional<Message> on_press;
    std::optional<Message> on_submit;
    std::function<Message(std::string)> on_input;
    std::function<Message(wick_core::SecretString)> on_secret;
    std::function<Message(bool)> on_toggle;
    // Messages this widget sent that the runtime has not processed yet; while
    // any is on its way the widget keeps what the user did.
    int in_flight = 0;
};

// Where widgets hand their messages. Called inside a signal handler, so it
// must only enqueue: the update that follows may delete the sender.
using Emit = std::function<void(Message, std::shared_ptr<Binding>)>;

// A button or checkbox label as Qt shows it: '&' marks a shortcut there, so a
// literal one is doubled.
QString mnemonic_free(std::string_view text);

class Reconciler {
public:
    // Draws into `host`, which gets a layout holding the tree's root.
    Reconciler(QWidget* host, Emit emit);
    ~Reconciler();
    Reconciler(const Reconciler&) = delete;
    Reconciler& operator=(const Reconciler&) = delete;

    // Brings the widgets in line with `tree`.
    void apply(const view::Node& tree);
    // The widget drawn for the node with this id in the last tree, or null.
    QWidget* find(std::string_view id) const;
    // Widgets created and replaced so far (for tests of reuse).
    std::size_t created() const { return created_; }

private:
    struct Mounted;
    std::unique_ptr<Mounted> create(const view::Node& node, QWidget* parent);
    void update(Mounted& mounted, const view::Node& node);
    void update_children(Mounted& mounted, const std::vector<view::Node>& nodes);
    void place(Mounted& mounted, const view::Node& node);
    void lay_out(Mounted& mounted, const view::Node& node);
    void destroy(std::unique_ptr<Mounted> mounted);
    void bind(Mounted& mounted, const view::Node& node);
    void style(Mounted& mounted, const view::Node& node);

    QWidget* host_;
    QBoxLayout* host_layout_;
    std::shared_ptr<Emit> emit_;  // shared with the widgets' signal handlers
    std::unique_ptr<Mounted> root_;
    std::map<std::string, QPointer<QWidget>, std::less<>> ids_;
    std::size_t created_ = 0;
    std::uint64_t serial_ = 0;
};

}  // namespace tarnwick_iced::qt
