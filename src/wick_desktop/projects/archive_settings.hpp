// The archive folder setting: where published snapshot archives are written.
// The default is the data root's `archives` folder; a folder the user chose
// is kept, canonical, under the settings key `archive_dir` of the catalog.
// Callers hold the catalog mutex around every call (and the single-operation
// lock around `set_directory`).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "wick_desktop/catalog/catalog.hpp"

namespace wick_desktop::archive_settings {

// Creates the table `settings` (key TEXT PRIMARY KEY, value TEXT NOT NULL)
// if it does not exist; one step of the catalog schema transaction.
void init(sqlite::Connection& connection);

// The folder in force: the stored `archive_dir`, unchecked, or the data
// root's `archives` folder when none is stored. SQL errors are returned.
std::filesystem::path directory(sqlite::Connection& connection, const std::filesystem::path& data_root);

// Checks and stores a new choice; none goes back to the default folder (the
// setting is deleted, the checks still run on the default folder). The
// folder must exist and be a directory, lie outside the data root's `work`
// folder and outside every folder of `stay_out` (the source folders of local
// projects; one that cannot be resolved is ignored), have the free-space
// reserve and take a test file (".tarnwick-write-check-" and 6 random
// characters, written, flushed and removed). Every check runs before anything
// is stored; a refused choice leaves the setting as it was. A folder that
// cannot be written is refused as such before its free space is looked at; a
// drive without the reserve (or full at the test file) is refused with the
// setting's own text. Returns the canonical folder now in force.
std::filesystem::path set_directory(sqlite::Connection& connection, const std::filesystem::path& data_root,
                                    const std::optional<std::filesystem::path>& chosen,
                                    const std::vector<std::filesystem::path>& stay_out);

}  // namespace wick_desktop::archive_settings

namespace wick_desktop {

// The settings page's change of the archive folder (none: back to the
// default). Refused at once with "You can change the archive folder when the
// current operation finishes" while another operation holds the
// single-operation lock; the folder must stay out of the source folders of
// the local projects. Answers `set_directory`'s refusal as text.
Result<Done> set_archive_directory(AppState& state, const std::optional<std::filesystem::path>& folder);

}  // namespace wick_desktop
