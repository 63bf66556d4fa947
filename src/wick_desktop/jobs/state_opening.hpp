// The opening of a data folder's state: the folder settled, the lock taken,
// the catalog opened and its schema created or upgraded.
//
// This file owns the catalog schema as a whole: every table, the index, the
// pragmas and the `user_version` upgrade steps, whoever writes the rows. It
// sits above every service whose tables it creates, so those services only
// ever include catalog.hpp for the state they share.
#pragma once

#include <filesystem>
#include <memory>

#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace wick_desktop {

// Settles the data root (private folder, canonical path), takes the lock
// file, opens `catalog.sqlite`, creates or upgrades the schema to version 3 in
// one transaction and prepares the folders `archives` and `work`. A catalog
// of a newer version is refused untouched. Throws the error with its chain.
// Secrets go to `store`, the system's credential store when none is given.
std::shared_ptr<AppState> open_app_state(const std::filesystem::path& data_root,
                                         std::shared_ptr<credentials::Store> store = nullptr);

// The schema steps of `open_app_state` on an open connection (exposed for the
// catalog's tests and the benchmark): refuses a newer version untouched, sets
// WAL journalling with synchronous FULL, then runs every step inside one
// transaction and sets `user_version`; a failure rolls every step back.
void migrate(sqlite::Connection& connection, const std::filesystem::path& data_root);

}  // namespace wick_desktop
