// The status note's box, drawn where the note belongs: the project form and
// the settings page draw their own notes by their buttons, every other note
// stands at the top of the page body. Pure functions of the App.
#pragma once

#include <optional>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

// Widget ids of the note's box and its Close button.
inline constexpr const char* NOTE_BANNER = app::NOTE_BOX;
inline constexpr const char* NOTE_CLOSE = "note-close";

// The status note when it speaks of the operation and the project the window
// shows now and is drawn at `place` (`Form`, `Settings`, or `General` for
// the top of the page body).
std::optional<Node> note_banner(const app::App& app, app::NoteTopic place);

}  // namespace tarnwick_iced::view
