// The panels shown in place of the page while a confirmation is pending: the
// project-file dialog (export or import of a password-protected project
// file), the delete confirmation (a project or one archive) and the backup
// confirmation. Pure functions of the App.
#pragma once

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

// Widget ids of the panels' controls.
inline constexpr const char* TRANSFER_PASSWORD = "transfer-password";
inline constexpr const char* TRANSFER_CONFIRM = "transfer-confirm";
inline constexpr const char* TRANSFER_CANCEL = "transfer-cancel";
inline constexpr const char* TRANSFER_SUBMIT = "transfer-submit";
inline constexpr const char* DELETE_CANCEL = "delete-cancel";
inline constexpr const char* DELETE_CONFIRM = "delete-confirm";
inline constexpr const char* DELETE_FORGET = "delete-forget";
inline constexpr const char* DELETE_DISCARD = "delete-discard";
inline constexpr const char* BACKUP_CANCEL = "backup-cancel";
inline constexpr const char* BACKUP_CONFIRM = "backup-confirm";
inline constexpr const char* LEAVE_STAY = "leave-stay";
inline constexpr const char* LEAVE_DISCARD = "leave-discard";

// The shortest project-file password, in characters.
inline constexpr std::size_t PROJECT_PASSWORD_MIN = 12;

Node project_file_dialog(const app::App& app);
Node delete_confirmation(const app::App& app);
Node backup_confirmation(const app::App& app);
// Whether to leave a new project's form and what was entered in it.
Node leave_confirmation(const app::App& app);

}  // namespace tarnwick_iced::view
