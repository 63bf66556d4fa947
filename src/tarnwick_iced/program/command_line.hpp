// The program's command line: what the arguments after the program path ask
// for. Matching is exact, case-sensitive and on the whole argument; a value
// joined to its option with "=" is not recognised. Usage errors come out in
// the calling thread's language, which at program entry is Russian.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick_iced/system/usage.hpp"

namespace tarnwick_iced::command_line {

struct Help {};
struct Version {};
struct SelfCheck {};
// Open the window on this data directory (used exactly as given).
struct Run {
    std::filesystem::path data_dir;
};
// No data directory given: `catalog::default_dir` decides.
struct RunDefault {};

using Request = std::variant<Help, Version, SelfCheck, Run, RunDefault>;

// Throws a wick_core::Error with the usage message, "Specify a path after
// --data-dir" or "Too many arguments".
Request parse(std::span<const std::string> arguments);

// "Пелко 0.2.7"
std::string version_line();
// {"update_channel_ready":...,"version":"0.2.7"}: compact, keys in
// alphabetical order; ready when the built-in update manifest address and
// signing key are both configured.
std::string self_check_line();

}  // namespace tarnwick_iced::command_line
