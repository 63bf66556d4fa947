// Where a web project's resumable crawl store lives, the previous web copy a
// crawl compares against, and the removal of the store once a backup of the
// project completed or the project is deleted.
//
// Every project has its own folder below `http-progress` in the data root,
// named by the SHA-256 of its id, so two projects never share one and the
// name does not reveal the id. The backup run creates `http-progress` as a
// private folder before the crawl starts; nothing here creates anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace wick_desktop {

// data_root/"http-progress"/<lowercase hex SHA-256 of the id's bytes>. Pure
// computation, no disk access.
std::string http_checkpoint_path(const std::filesystem::path& data_root, std::string_view project_id);

// The project's newest copy that carries a web summary (of equal creation
// times, the one inserted last), or none. Runs under the catalog mutex; a
// poisoned mutex, an SQL error or an unreadable record give their text.
Result<std::optional<Snapshot>> latest_http_snapshot(AppState& state, std::string_view project_id);

// Removes the checkpoint folder without following links: a missing
// `http-progress` or checkpoint is success; a symbolic link (or any other
// non-folder) in place of `http-progress` is refused with "Choose a working
// folder that is not a symbolic link" and nothing behind it is touched; a
// link at the checkpoint path is removed itself. Flushes the parent folder
// afterwards. Throws the error.
void clear_http_checkpoint(const std::filesystem::path& checkpoint);

}  // namespace wick_desktop
