// The status note's box, drawn where the note belongs: the project form
// draws its own notes by its buttons, the settings page in a strip over the
// status bar, every other note stands at the top of the page body; each in
// room kept for it while there is none, so that nothing moves when one comes
// or goes. Pure functions of the App.
#pragma once

#include <optional>
#include <string>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

// The widget id of the busy line's "Отмена", in the page's banners and under the form's buttons.
inline constexpr const char* BUSY_CANCEL = "busy-cancel";

// Widget ids of the note's box and its Close button.
inline constexpr const char* NOTE_BANNER = app::NOTE_BOX;
inline constexpr const char* NOTE_CLOSE = "note-close";
// The widget id of the note's text, scrolled when it runs longer than its room.
inline constexpr const char* NOTE_TEXT = "note-text";
// The height of a note's line, a little more than its Close button's.
inline constexpr float NOTE_LINE = 40;

// The status note when it speaks of the operation and the project the window
// shows now and is drawn at `place` (`Form`, `Settings`, or `General` for
// the top of the page body).
std::optional<Node> note_banner(const app::App& app, app::NoteTopic place);

// The note drawn at `place`, or the empty room of a one-line note, so that a
// note that comes or goes moves nothing around it.
Node note_place(const app::App& app, app::NoteTopic place);
// The widget id of the room kept at `place`.
std::string note_place_id(app::NoteTopic place);

// `text` as high as a note's line whatever its length, its lines centred
// and scrolled inside when there are more than the room shows.
Node kept_lines(std::string id, Node text);

// `line` in the box of a note, as high as a one-line note, for what is shown
// in a note's place while it runs.
Node in_note_box(Node line);

}  // namespace tarnwick_iced::view
