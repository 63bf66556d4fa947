/*
 * Records which folders under `project-files` a project's key and certificate paths refer to.
 * `remember_attachments` collects the paths the project's current settings use, keeps those of the
 * exact expected shape and inserts one row per folder; a project save calls it in its own
 * transaction. `init_attachments` creates the table and does the same once for the projects
 * already stored.
 */
#include "wick_desktop/project_files.hpp"

#include <optional>
#include <string>
#include <vector>

#include "wick_core/source/item.hpp"
#include "wick_desktop/profiles.hpp"

namespace wick_desktop::project_file {

namespace fs = std::filesystem;

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The folder name when `path` is project-files/<project-…>/<file_name> under
// the root, compared component by component as text.
std::optional<std::string> registrable(const fs::path& data_root, const std::string& path, std::string_view file_name) {
    if (path.empty()) return std::nullopt;
    // Nothing is resolved on disk, so a path containing ".." or leading through a link does not
    // match. With the root `/data`, `/data/project-files/project-Ab12/site-ssh.key` gives
    // `project-Ab12`.
    fs::path base = data_root / "project-files";
    fs::path given(path);
    auto b = base.begin();
    auto g = given.begin();
    for (; b != base.end(); ++b, ++g)
        if (g == given.end() || *g != *b) return std::nullopt;
    std::vector<std::string> rest;
    for (; g != given.end(); ++g) rest.push_back(g->native());
    if (rest.size() != 2 || rest[1] != file_name) return std::nullopt;
    const std::string& folder = rest[0];
    // "project-" is 8 characters long, so a size of 8 means nothing follows the prefix.
    if (!wick_core::source::is_utf8(folder) || !folder.starts_with("project-") || folder.size() == 8) return std::nullopt;
    for (std::size_t i = 8; i < folder.size(); ++i)
        if (!ascii_alnum(folder[i])) return std::nullopt;
    return folder;
}

}  // namespace

void remember_attachments(sqlite::Connection& connection, const fs::path& data_root, const Profile& profile) {
    struct Carried {
        const std::string* path;
        std::string_view file_name;
    };
    // The entries point into `profile` and are valid only during this call. Paths left in fields
    // the settings no longer use are not collected.
    std::vector<Carried> carried;
    const auto& source = profile.source;
    if (source.kind == "sftp" && source.auth.method == "key") carried.push_back({&source.auth.private_key, "site-ssh.key"});
    if (source.kind == "ftps" && !source.ftp.ca_certificate.empty())
        carried.push_back({&source.ftp.ca_certificate, "ftps-ca.pem"});
    if (const auto& database = profile.database) {
        if (database->uses_ssh() && !database->use_source_ssh && database->ssh.auth.method == "key")
            carried.push_back({&database->ssh.auth.private_key, "database-ssh.key"});
        if (!database->ca_certificate.empty()) carried.push_back({&database->ca_certificate, "database-ca.pem"});
    }
    // Rows are only added here: after a path changes, the row of the earlier folder stays.
    for (const Carried& item : carried)
        if (auto folder = registrable(data_root, *item.path, item.file_name))
            connection.run("INSERT OR IGNORE INTO project_attachments(profile_id,folder) VALUES(?1,?2)", profile.id,
                           *folder);
}

void init_attachments(sqlite::Connection& connection, const fs::path& data_root) {
    connection.execute(
        "CREATE TABLE IF NOT EXISTS project_attachments(profile_id TEXT NOT NULL, folder TEXT NOT NULL, "
        "PRIMARY KEY(profile_id, folder));");
    std::int64_t inserted = connection.run(
        "INSERT OR IGNORE INTO settings(key,value) VALUES('project_attachments_migrated','1')");
    // No inserted row means the marker was already there and the stored projects were recorded
    // before. `profiles::all` also reads `snapshots`, so that table, `settings` and `profiles`
    // must exist by now.
    if (inserted == 0) return;
    for (const Profile& profile : profiles::all(connection)) remember_attachments(connection, data_root, profile);
}

}  // namespace wick_desktop::project_file
