// The Projects page: every project of the overview with its address,
// connection type, newest copy and "Create backup", as a table when the
// window is wide and as cards when it is narrow; the new-project form while
// it is open. Pure functions of the App.
#pragma once

#include <string>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

Node projects(const app::App& app, bool compact);
// The widget id of the project's name link: "project-<id>".
std::string project_link_id(const std::string& project_id);
// The project's name as a link to its page.
Node project_link(const app::App& app, const wick_desktop::Profile& project);
// The project's newest copy, or "No backups yet".
Node latest(const app::App& app, const std::string& project_id);

}  // namespace tarnwick_iced::view
