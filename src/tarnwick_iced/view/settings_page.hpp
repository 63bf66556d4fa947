// The Settings page (about, interface language, updates, the way to the
// version history, the archive folder, access to archive files) and the
// version history page. Pure functions of the App.
#pragma once

#include <span>
#include <string_view>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/node.hpp"

namespace tarnwick_iced::view {

inline constexpr const char* CHECK_UPDATES = "check-updates";
inline constexpr const char* INSTALL_UPDATE = "install-update";
// The widget id of the line that says what the last update check found.
inline constexpr const char* UPDATE_STATUS = "update-status";
inline constexpr const char* WEBSITE_LINK = "website-link";
inline constexpr const char* LANGUAGE_RUSSIAN = "language-russian";
inline constexpr const char* LANGUAGE_ENGLISH = "language-english";
inline constexpr const char* CHOOSE_ARCHIVE_FOLDER = "choose-archive-folder";
inline constexpr const char* DEFAULT_ARCHIVE_FOLDER = "default-archive-folder";

// One released version and its notes, Russian and English line by line.
struct Release {
    std::string_view version;
    std::span<const std::string_view> russian;
    std::span<const std::string_view> english;
};
// Every released version, newest first.
std::span<const Release> releases();

Node settings(const app::App& app);
Node version_history(wick_core::i18n::Language language);

}  // namespace tarnwick_iced::view
