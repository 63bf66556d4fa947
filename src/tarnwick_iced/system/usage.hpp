// The program's version and its usage message: what the command line answers
// with, and what the update helper's restart answers a bad command line with.
#pragma once

#include <string_view>

#include "wick_desktop/jobs/overview.hpp"

namespace tarnwick_iced::command_line {

// The program's own version, a semantic version.
inline constexpr std::string_view VERSION = wick_desktop::PROGRAM_VERSION;
// Not translated.
inline constexpr std::string_view HELP_LINE = "tarnwick-iced [--data-dir PATH | --version | --self-check]";

// Throws the usage message.
[[noreturn]] void usage();

}  // namespace tarnwick_iced::command_line
