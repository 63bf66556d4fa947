// The window program's data directory: which one it uses, the two lock files
// it guards the directory with, opening the desktop services' state on it,
// the one-time copy of the old prototype catalog, and the interface language
// setting.
//
// `open`, `language` and `set_language` run on background operation threads,
// never on the main thread; `default_dir` runs at program entry. Messages are
// built in the calling thread's language.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "wick_core/i18n.hpp"
#include "wick_desktop/catalog/catalog.hpp"

namespace tarnwick_iced::catalog {

// This program's folder and the earlier desktop program's folders (their
// names are also that program's application ids) in the per-user
// application-data folder.
inline constexpr std::string_view PRODUCTION_FOLDER = "app.tarnwick.iced.production";
inline constexpr std::string_view DESKTOP_FOLDER = "app.tarnwick.desktop";
inline constexpr std::string_view DESKTOP_DEV_FOLDER = "app.tarnwick.desktop.dev";

// This program's folder in the per-user application-data folder, unless only
// the earlier desktop program's folder has a catalog. Fails with "Local data
// directory not found" when the system has no such folder, or with the I/O
// error of an existence test.
std::filesystem::path default_dir();

// The opened catalog: the shared service state, and `iced-catalog.lock`,
// which the caller keeps open (and so locked) for the life of the process.
struct Opened {
    std::shared_ptr<wick_desktop::AppState> state;
    wick_desktop::LockFile lock;
};

// Refuses the earlier program's folder while that program runs, creates the
// directory as a private folder, takes `update.lock` shared (unless
// `started_for_update`) and `iced-catalog.lock` exclusive, opens the service
// state, runs the prototype migration and releases `update.lock`. On failure
// every lock taken is released and the state dropped before the error is
// thrown; nothing written survives but committed steps. Secrets go to
// `store`, the system's credential store when none is given.
Opened open(const std::filesystem::path& data_dir, bool started_for_update,
            std::shared_ptr<wick_desktop::credentials::Store> store = nullptr);

// `update.lock` of `data_dir`, shared or exclusive; `iced-catalog.lock`,
// always exclusive. A lock held elsewhere fails with "Another instance of
// Пелко is using this catalog" above the system error.
wick_desktop::LockFile lock_update(const std::filesystem::path& data_dir, bool exclusive);
wick_desktop::LockFile lock_iced(const std::filesystem::path& data_dir);

// Copies the projects and jobs of `iced-catalog.sqlite` in the data root
// into the catalog once, marked by the setting `iced_prototype_migrated`, in
// one transaction: any failure rolls everything back, the marker included,
// so the next start tries again. Part of `open`.
void migrate_prototype(wick_desktop::AppState& state);

// The stored interface language: English only for exactly "en".
wick_desktop::Result<wick_core::i18n::Language> language(wick_desktop::AppState& state);
wick_desktop::Result<wick_desktop::Done> set_language(wick_desktop::AppState& state, wick_core::i18n::Language language);

namespace platform {
// The per-user application-data folder, or none.
std::optional<std::filesystem::path> data_home();
// Whether an application with this id runs now.
bool application_running(std::string_view application_id);
}  // namespace platform

}  // namespace tarnwick_iced::catalog
