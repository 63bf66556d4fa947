// Opening a web page in the user's default browser.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnwick_iced::browser {

// The program's web site, opened from the Settings page.
inline constexpr std::string_view PROGRAM_WEBSITE = "https://pelko.app";

// Runs the system's opener with the URL as its only argument (no shell) and
// waits for it. Fails with "Could not open the website in your browser",
// above the system error when the opener cannot be started, alone when it
// ends with a non-zero status. Blocks: call from a background operation.
void open(std::string_view url);

// `open` with a given opener program (for tests).
void open_with(const std::filesystem::path& opener, std::string_view url);

}  // namespace tarnwick_iced::browser
