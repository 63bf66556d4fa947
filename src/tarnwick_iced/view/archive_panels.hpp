// The panels shown in place of the page for one archive or one job: the
// verify/restore prompt, the verification or restore result, and the job log.
// Pure functions of the App.
#pragma once

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

inline constexpr const char* ARCHIVE_PASSWORD = "archive-password";
inline constexpr const char* ARCHIVE_CANCEL = "archive-cancel";
inline constexpr const char* ARCHIVE_START = "archive-start";
inline constexpr const char* INSPECTION_CLOSE = "inspection-close";
inline constexpr const char* LOG_BACK = "log-back";
inline constexpr const char* LOG_EXPORT = "log-export";

// The shortest password of an encrypted archive, in characters.
inline constexpr std::size_t ARCHIVE_PASSWORD_MIN = 12;
// The folder-name prefix of a restore.
inline constexpr std::string_view RESTORE_PREFIX = "Пелко-восстановление-";

Node archive_prompt(const app::App& app);
Node inspection_result(const app::App& app);
Node job_log(const app::App& app);

}  // namespace tarnwick_iced::view
