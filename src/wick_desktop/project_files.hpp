// Ownership of the attachment folders in the data root's `project-files`:
// which project refers to which folder of imported key and certificate
// files, so that a folder goes only with the last project that uses it.
#pragma once

#include <filesystem>

#include "wick_desktop/sqlite.hpp"

namespace wick_desktop {
struct Profile;
}

namespace wick_desktop::project_file {

// Creates `project_attachments`; inserts the marker
// `project_attachments_migrated` = "1" when missing and, only then, records
// the folders of every stored project. The first error is thrown (the
// caller's schema transaction then rolls the marker back too).
void init_attachments(sqlite::Connection& connection, const std::filesystem::path& data_root);

// Records (insert or ignore) every `project-files/project-<letters and
// digits>/<kind's file name>` folder that the project's key and certificate
// paths name; other paths are skipped without error.
void remember_attachments(sqlite::Connection& connection, const std::filesystem::path& data_root,
                          const Profile& profile);

}  // namespace wick_desktop::project_file
