// The main window: the navigation (a sidebar, or a top bar in the compact
// layout), the scrollable page area, on Settings its note strip, and the
// status bar. A pure function of
// the App record, rebuilt on the main thread after every message with the
// interface language set.
#pragma once

#include <string>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

// The widget id of the page area, scrolled back to the top by the App.
inline constexpr const char* WORKSPACE_CONTENT = app::WORKSPACE;
// Widget ids of the navigation tabs and the status bar's state label.
inline constexpr const char* TAB_PROJECTS = "tab-projects";
inline constexpr const char* TAB_TASKS = "tab-tasks";
inline constexpr const char* TAB_SETTINGS = "tab-settings";
inline constexpr const char* STATE_LABEL = "state-label";
// The widget id of the strip that holds the Settings page's notes.
inline constexpr const char* SETTINGS_NOTES = "settings-notes";

// The whole window: a stack of one layer.
Node render(const app::App& app);
// The sidebar (compact false) or the top bar (compact true).
Node navigation(const app::App& app, bool compact);
// The Settings page's notes, in a strip outside the scrolled page just above
// the status bar: in view whichever panel's button raised them, in room kept
// while there is none.
Node settings_notes(const app::App& app);
// One navigation tab; it sends Navigate while the App is interactive.
Node tab(std::string label, const app::Page& target, const app::App& app, const char* id);

}  // namespace tarnwick_iced::view
