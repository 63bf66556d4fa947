// A project with copies for the retention and deletion tests: real archives
// in the data root's archive folder, each with its catalog row, and the check
// that the catalog and the folder agree (every row's archive is there, no
// tombstoned archive is).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace tarnwick_test {

// An SFTP project record as the catalog stores it (not validated).
wick_desktop::Profile sftp_project(const std::string& id);

// Inserts the project's row as it is.
void insert_project(wick_desktop::AppState& state, const wick_desktop::Profile& project);

struct CopySpec {
    std::optional<std::size_t> base;  // index of the copy it builds on
    bool pinned = false;
    bool partial_web = false;
};

// Writes the archive "<id>.tar" of a new copy of `project` into `folder` (its
// manifest names the copy, the project and the base) and inserts its row
// with `created_at`. Returns the record.
wick_desktop::Snapshot add_copy(wick_desktop::AppState& state, const std::string& project, const std::filesystem::path& folder,
                                std::uint64_t created_at, const std::optional<std::string>& base_id = std::nullopt,
                                bool pinned = false, bool partial_web = false);

// Copies after `specs`, oldest first, created one second apart.
std::vector<wick_desktop::Snapshot> add_copies(wick_desktop::AppState& state, const std::string& project,
                                               const std::vector<CopySpec>& specs);

// The ids of the project's rows, oldest first.
std::vector<std::string> rows_of(wick_desktop::AppState& state, const std::string& project);
// Tombstoned copy ids in the order they were added.
std::vector<std::string> tombstones(wick_desktop::AppState& state);

// Empty when every row's archive exists and no tombstoned id has an archive
// in the data root's `archives`; else what disagrees.
std::string disagreements(wick_desktop::AppState& state);

}  // namespace tarnwick_test
