// Showing a file in the desktop's file manager on Linux. File managers that
// implement the freedesktop.org FileManager1 interface (on the session bus)
// open the folder with the file selected; elsewhere the folder itself is
// handed to `xdg-open`. The file is never handed to `xdg-open`: that would
// start whatever program opens archives.
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/process.hpp"
#include "wick_desktop/system/bus_linux.hpp"
#include "wick_desktop/system/file_manager.hpp"

namespace wick_desktop::file_manager {

namespace {

namespace fs = std::filesystem;

constexpr const char* SERVICE = "org.freedesktop.FileManager1";
constexpr const char* OBJECT = "/org/freedesktop/FileManager1";
constexpr const char* INTERFACE = "org.freedesktop.FileManager1";
// A file manager may be started by the bus for the call; it gets this long.
constexpr std::uint64_t CALL_TIMEOUT_USEC = 10'000'000;

// Whether a file manager on the session bus took the request.
bool show_over_bus(const fs::path& file) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return false;
    bus::Bus bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), CALL_TIMEOUT_USEC);
    const std::string uri = file_uri(file);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), SERVICE, OBJECT, INTERFACE, "ShowItems", &error, nullptr, "ass", 1,
                                     uri.c_str(), "");
    sd_bus_error_free(&error);
    return r >= 0;
}

bool executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `xdg-open` from the absolute folders of PATH, else its usual place (whose
// absence is then the error of starting it).
fs::path xdg_open() {
    if (const char* value = std::getenv("PATH")) {
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string_view folder = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (folder.empty() || folder.front() != '/') continue;
            fs::path candidate = fs::path(std::string(folder)) / "xdg-open";
            if (executable_file(candidate)) return candidate;
        }
    }
    return "/usr/bin/xdg-open";
}

}  // namespace

std::string file_uri(const fs::path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const unsigned char c : path.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

void show(const fs::path& file) {
    if (show_over_bus(file)) return;
    wick_core::process::Command command = wick_core::process::Command::inherit(xdg_open());
    command.arguments = {file.parent_path().string()};
    auto child = wick_core::process::Child::spawn(command, {});
    if (!child.wait().success())
        throw wick_core::Error(std::string(wick_core::i18n::text("Не удалось показать архив в файловом менеджере",
                                                                 "Could not show the archive in the file manager")));
}

}  // namespace wick_desktop::file_manager
