// The attachment folders of imported projects and the catalog's record of
// them.
//
// An imported project's key and certificate files live in a folder of its
// own under the data root's `project-files`. The catalog remembers which
// project refers to which of those folders (`project_attachments`), so that
// a folder goes only with the last project that uses it and files the user
// keeps elsewhere are never touched.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wick_desktop/catalog/sqlite.hpp"

namespace wick_desktop {
struct Profile;
}

namespace wick_desktop::project_file {

// The attached files, in their fixed order (the order of the `attachments`
// member of a project file).
enum class Attachment { source_key, database_key, ftp_ca, database_ca };

struct AttachmentKind {
    Attachment kind;
    std::string_view json_name;  // member name in `attachments`
    std::string_view file_name;  // name inside a project folder
    bool key;                    // a key file is required when carried
};

inline constexpr std::array<AttachmentKind, 4> ATTACHMENTS{{
    {Attachment::source_key, "source_key", "site-ssh.key", true},
    {Attachment::database_key, "database_key", "database-ssh.key", true},
    {Attachment::ftp_ca, "ftp_ca", "ftps-ca.pem", false},
    {Attachment::database_ca, "database_ca", "database-ca.pem", false},
}};

// Whether the project's settings use the kind's file: an SFTP source signing
// in by key; a database reaching its own SSH server by key; an FTPS source or
// a database reached "direct" or "ssh-tunnel" with a CA path set. A key kind
// counts even when its path is empty (a missing key is an error).
bool carries(const Profile& profile, Attachment kind);

// The path field of the kind in the project, or null when the project has no
// database for a database kind.
std::string* path_field(Profile& profile, Attachment kind);
const std::string* path_field(const Profile& profile, Attachment kind);

// Creates `project_attachments`; inserts the marker
// `project_attachments_migrated` = "1" when missing and, only then, records
// the folders of every stored project. The first error is thrown (the
// caller's schema transaction then rolls the marker back too).
void init_attachments(sqlite::Connection& connection, const std::filesystem::path& data_root);

// Records (insert or ignore) every `project-files/project-<letters and
// digits>/<kind's file name>` folder that the project's carried key and
// certificate paths name; other paths are skipped without error. Runs inside
// the caller's transaction.
void remember_attachments(sqlite::Connection& connection, const std::filesystem::path& data_root,
                          const Profile& profile);

// Whether `path` is a real folder at its canonical place: false when it does
// not exist; "The project files folder is unavailable" when it is a file, a
// symbolic link, or reached through a link or "..". Other I/O errors thrown.
bool is_owned_directory(const std::filesystem::path& path);

// Removes the four known files of a project folder, then the folder when it
// is empty (files the user put there stay). I/O errors are thrown.
void remove_folder(const std::filesystem::path& folder);

// The folders of `project-files` that no project owns: neither registered
// nor named by any project's key or certificate path. An import cut short
// between making its folder and storing its project leaves one, holding the
// imported private key. The caller holds the catalog mutex.
std::vector<std::filesystem::path> unclaimed_folders(sqlite::Connection& connection,
                                                     const std::filesystem::path& data_root);

// Removes the folders only this project uses (their four known files, then
// the folder when it is empty) and then every row of the project. A failure
// leaves every row, so the deletion can be repeated. The caller holds the
// catalog mutex; run before the project row goes.
void delete_attachments(sqlite::Connection& connection, const std::filesystem::path& data_root,
                        std::string_view project_id);

}  // namespace wick_desktop::project_file
