// Showing a file in the desktop's file manager: the platform's way of
// opening a folder with one file selected, for the backups a user reveals.
#pragma once

#include <filesystem>
#include <string>

namespace wick_desktop::file_manager {

// Asks the desktop to show `file` (canonical, a regular file) in its file
// manager. Linux: org.freedesktop.FileManager1.ShowItems on the session bus;
// when no file manager answers there, `xdg-open` on the file's folder,
// waited for. A helper that cannot be started fails with the system's error,
// one that exits unsuccessfully with "Could not show the archive in the file
// manager".
void show(const std::filesystem::path& file);

// The file URI of an absolute path: every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace wick_desktop::file_manager
