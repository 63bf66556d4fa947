// The data folder and the running-application check on Linux.
#include <cstdlib>
#include <optional>

#include "tarnwick_iced/system/catalog.hpp"

namespace tarnwick_iced::catalog::platform {

namespace {

// The XDG base directory rules: an unset, empty or relative value is ignored.
std::optional<std::filesystem::path> absolute(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> data_home() {
    if (auto xdg = absolute("XDG_DATA_HOME")) return xdg;
    if (auto home = absolute("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

// The earlier desktop program never ran on Linux; its folder is still guarded
// by its own lock file.
bool application_running(std::string_view) { return false; }

}  // namespace tarnwick_iced::catalog::platform
