// The project page: the way back, the four tabs and "Create backup", the host
// key warning, and the selected tab's content (copy history, the project form,
// the schedule panel or the retention panel); with the "Create backup" button
// and the one-line copy summary that other pages reuse. Pure functions of the
// App.
#pragma once

#include <optional>
#include <string>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

inline constexpr const char* BACK_TO_PROJECTS = "back-to-projects";
inline constexpr const char* SCHEDULE_DAYS = "schedule-days";
inline constexpr const char* SCHEDULE_TIME = "schedule-time";
inline constexpr const char* KEEP_LATEST = "keep-latest";
inline constexpr const char* FINGERPRINT_WARNING = "fingerprint-warning";

Node project(const app::App& app, const std::string& project_id);
// The widget ids of the project's "Create backup" ("backup-<id>") and of a
// copy's panel in the history ("copy-<id>").
std::string start_button_id(const std::string& project_id);
std::string copy_panel_id(const std::string& copy_id);
// The project's "Create backup"; it asks for a backup while one may start.
Node start_button(const app::App& app, const wick_desktop::Profile& project);
std::string snapshot_summary(const wick_desktop::Snapshot& copy);
// The outermost message of the project's missing host-key confirmation.
std::optional<std::string> fingerprint_problem(const wick_desktop::Profile& project);

}  // namespace tarnwick_iced::view
