// Tasks: what an update asks the runtime to do, as data.
//
// A task is an ordered list of effects (background operations, scroll and
// focus requests, clipboard writes, window actions, native dialogs, exit).
// Nothing runs while a task is only held: the runtime carries the effects out
// in order, and a task dropped before that starts nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick_iced/app/message.hpp"

namespace tarnwick_iced::app {

// Hands a message back to the runtime's queue. Safe to call from any thread,
// also after the runtime is gone (the message is then dropped).
using Post = std::function<void(Message)>;

namespace effect {
// A background operation: `start` is called once by the runtime and answers
// exactly one message through the given post, possibly from another thread.
struct Operation {
    std::function<void(Post)> start;
};
struct ScrollToTop {
    std::string id;  // the scrollable, snapped to the relative offset (0, 0)
};
struct Focus {
    std::string id;
};
struct FocusNext {};
struct FocusPrevious {};
struct WriteClipboard {
    std::string text;
};
enum class WindowMode : std::uint8_t { Hidden, Windowed };
struct SetWindowMode {
    WindowId window;
    WindowMode mode;
};
struct Unminimize {
    WindowId window;
};
struct GainFocus {
    WindowId window;
};
// A native dialog, without title; the runtime answers
// `FilePicked` with the choice (none when cancelled).
struct ShowDialog {
    enum class Kind : std::uint8_t { PickFile, PickFolder, SaveFile };
    Dialog dialog;
    Kind kind = Kind::PickFile;
    std::string filter_name;  // empty = no filter
    std::vector<std::string> extensions;
    std::string default_name;  // save dialogs only
    std::string start_folder;  // where the dialog opens; empty = the toolkit's choice
};
// Installs the quit hook that asks the quit rule; nothing when installed.
struct InstallQuitHook {};
struct Exit {};
}  // namespace effect

using Effect = std::variant<effect::Operation, effect::ScrollToTop, effect::Focus, effect::FocusNext,
                            effect::FocusPrevious, effect::WriteClipboard, effect::SetWindowMode, effect::Unminimize,
                            effect::GainFocus, effect::ShowDialog, effect::InstallQuitHook, effect::Exit>;

// The scrollable of the page body.
inline constexpr const char* WORKSPACE = "workspace-content";
// The status note's box.
inline constexpr const char* NOTE_BOX = "note-banner";
inline constexpr const char* PROJECT_NAME = "project-name";

struct Task {
    std::vector<Effect> effects;

    Task() = default;
    Task(Effect effect) { effects.push_back(std::move(effect)); }

    bool empty() const { return effects.empty(); }
    // This task followed by `next` (a batch and a chain are both in order).
    Task& then(Task next) {
        for (auto& effect : next.effects) effects.push_back(std::move(effect));
        return *this;
    }
    static Task scroll_to_top() { return Task(effect::ScrollToTop{WORKSPACE}); }
    static Task exit() { return Task(effect::Exit{}); }
};

inline Task batch(Task first, Task second) { return std::move(first.then(std::move(second))); }

}  // namespace tarnwick_iced::app
