// The page area of the main window: the header (title, page actions,
// divider), the banners (status note, busy line, start-up recovery, close
// prompt, quit-when-done line), and one main element: the pending panel with
// the highest priority, else the current page. Pure functions of the App.
#pragma once

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"
#include "tarnwick_iced/view/note_view.hpp"

namespace tarnwick_iced::view {

// Widget ids of the banners' controls.
inline constexpr const char* PAGE_TITLE = "page-title";
inline constexpr const char* ADD_PROJECT = "add-project";
// Widget ids of the lines the top of the page shows in the note's room: the
// running command's, the quit's that waits for the job, the start-up
// checks'; and of the close question.
inline constexpr const char* BUSY_LINE = "busy-line";
inline constexpr const char* QUIT_LINE = "quit-line";
inline constexpr const char* RECOVERY_LINE = "recovery-line";
inline constexpr const char* CLOSE_PROMPT = "close-prompt";

// Whether the window draws its compact layout.
bool compact(const app::App& app);

Node workspace_body(const app::App& app);
// What to do about quitting while a backup runs.
Node close_prompt(const app::App& app);

}  // namespace tarnwick_iced::view
