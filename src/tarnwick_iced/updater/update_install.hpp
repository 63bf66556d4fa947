// Installing a newer release: check again that it is the one offered,
// download its package into a private work folder next to the installed
// program folder, verify and unpack it, check both program folders, stage the
// new one beside the installed one and start the supervisor that swaps them
// once this process has ended.
//
// The program ships as a relocatable folder named "*.app": the executable at
// `Contents/MacOS/tarnwick-iced` and its metadata, a property list, at
// `Contents/Info.plist`. It installs only where the user may write next to
// that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick_iced/updater/update_check.hpp"
#include "tarnwick_iced/updater/update_package.hpp"
#include "wick_desktop/catalog/catalog.hpp"

namespace tarnwick_iced::updater {

inline constexpr std::string_view TEMP_PREFIX = ".tarnwick-update-";
inline constexpr std::string_view BUNDLE_ID = "app.tarnwick.iced";
inline constexpr std::string_view EXECUTABLE_NAME = "tarnwick-iced";
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 536'870'912;

// Limits of one installation; tests make them smaller.
struct InstallLimits {
    std::uint64_t package = MAX_PACKAGE_BYTES;
    platform::UnpackLimits unpack;
};

// Installs `release` from `channel` and starts the supervisor. On success the
// caller ends the process at once; on failure nothing of the installed
// program has changed and no temporary folder is left.
void install(wick_desktop::AppState& state, const Release& release, const Channel& channel = Channel::built_in(),
             const InstallLimits& limits = {});

namespace platform {

// How the installed program is signed: a requirement for Developer ID, none
// for ad hoc.
struct SigningMode {
    std::optional<std::string> requirement;
    friend bool operator==(const SigningMode&, const SigningMode&) = default;
};

// Reads the signing mode from the report of the code-signing tool (its
// standard-error text), judging its lines from the last to the first; throws
// "Automatic updates support ad hoc and Developer ID signed builds".
SigningMode signing_mode(std::string_view report);

// On Linux a program folder carries no code signature: every installed
// program counts as ad hoc signed, and the minisign signature of the package
// is the trust anchor.
SigningMode installed_signing(const std::filesystem::path& bundle);

// The program folder of the running executable; fails with "Launch Пелко
// from its .app bundle" when the program does not run from one.
std::filesystem::path installed_bundle();
std::filesystem::path installed_bundle(const std::filesystem::path& executable);
std::filesystem::path app_executable(const std::filesystem::path& bundle);

// The executable and the metadata: identifier, executable name and version.
void validate_bundle(const std::filesystem::path& bundle, const Version& expected);

// The Linux form of the ad hoc check: the executable is a regular file with
// its execute bit. A Developer ID requirement cannot be met on Linux.
void verify_codesign(const std::filesystem::path& bundle, const std::optional<std::string>& requirement);

// A temporary folder of the installation, removed with everything in it
// unless it was handed off.
class TempFolder {
public:
    explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }
    void keep() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

// Creates ".tarnwick-update-" and six random letters or digits (and
// `suffix`) in `folder`; fails with "Installing requires write access to the
// application folder" above the system error.
TempFolder create_update_folder(const std::filesystem::path& folder, std::string_view suffix);

// Moves the new program folder to a staged name next to the installed one.
TempFolder stage_for_exchange(const std::filesystem::path& app_folder, const std::filesystem::path& new_bundle);

// Starts the installed (still old) program as supervisor, as a direct child
// that outlives this process, with the standard streams inherited.
void handoff(const std::filesystem::path& installed, const std::filesystem::path& data_dir, TempFolder& work,
             TempFolder& staged);

// The installation after the lock and the second check.
void install(wick_desktop::AppState& state, const Release& release, std::string_view key, const Channel& channel,
             const InstallLimits& limits);

}  // namespace platform

}  // namespace tarnwick_iced::updater
