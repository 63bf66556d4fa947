/*
 * Records which folders under `project-files` belong to which project, and removes them from disk
 * once no other project claims them. A folder is registered when a project in use of an attachment
 * points at the expected file name inside it; projects that were in the catalog before the table
 * are registered once at start-up. Deletion works from these rows rather than from the project's
 * paths, and checks names and directories again before touching the disk. Files go before rows, so
 * a deletion that failed halfway can be repeated.
 */
#include "wick_desktop/projects/project_attachments.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/text.hpp"
#include "wick_desktop/projects/profiles.hpp"

namespace wick_desktop::project_file {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using wick_core::Error;

namespace {

[[noreturn]] void unavailable() {
    throw Error(std::string(i18n::text("Папка файлов проекта недоступна", "The project files folder is unavailable")));
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "project-" followed by one or more ASCII letters or digits.
bool project_folder_name(std::string_view name) {
    // 8 is the length of "project-", so the bare prefix is refused. Since only letters and digits
    // may follow, the name can't hold a slash or dots and stays a single component: "project-a1"
    // passes, "project-a/b" does not.
    if (!name.starts_with("project-") || name.size() == 8) return false;
    for (std::size_t i = 8; i < name.size(); ++i)
        if (!ascii_alnum(name[i])) return false;
    return true;
}

// The folder name when `path` is project-files/<project-…>/<file_name> under
// the root, compared component by component as text.
std::optional<std::string> registrable(const fs::path& data_root, const std::string& path, std::string_view file_name) {
    if (path.empty()) return std::nullopt;
    fs::path base = data_root / "project-files";
    fs::path given(path);
    auto b = base.begin();
    auto g = given.begin();
    for (; b != base.end(); ++b, ++g)
        if (g == given.end() || *g != *b) return std::nullopt;
    std::vector<std::string> rest;
    for (; g != given.end(); ++g) rest.push_back(g->native());
    if (rest.size() != 2 || rest[1] != file_name) return std::nullopt;
    if (!wick_core::text::is_utf8(rest[0]) || !project_folder_name(rest[0])) return std::nullopt;
    return rest[0];
}

}  // namespace

// Tells whether the settings make use of the attachment, not whether a path is filled in. A true
// answer for a database kind implies that `database` is set, which lets callers dereference
// `path_field`.
bool carries(const Profile& profile, Attachment kind) {
    const auto& source = profile.source;
    const auto& database = profile.database;
    switch (kind) {
        case Attachment::source_key: return source.kind == "sftp" && source.auth.method == "key";
        case Attachment::database_key:
            return database && database->uses_ssh() && !database->use_source_ssh && database->ssh.auth.method == "key";
        case Attachment::ftp_ca: return source.kind == "ftps" && !source.ftp.ca_certificate.empty();
        case Attachment::database_ca:
            return database && (database->transport == "direct" || database->transport == "ssh-tunnel") &&
                   !database->ca_certificate.empty();
    }
    return false;
}

// Gives the field even when the current settings ignore it; null means the project has no
// database.
const std::string* path_field(const Profile& profile, Attachment kind) {
    switch (kind) {
        case Attachment::source_key: return &profile.source.auth.private_key;
        case Attachment::ftp_ca: return &profile.source.ftp.ca_certificate;
        case Attachment::database_key: return profile.database ? &profile.database->ssh.auth.private_key : nullptr;
        case Attachment::database_ca: return profile.database ? &profile.database->ca_certificate : nullptr;
    }
    return nullptr;
}

std::string* path_field(Profile& profile, Attachment kind) {
    // Casting const away is sound because the caller's profile is not const.
    return const_cast<std::string*>(path_field(static_cast<const Profile&>(profile), kind));
}

// Only adds rows: two attachments in one folder give one row, and folders registered earlier stay
// registered. A file elsewhere on the disk gets no row, so deleting the project leaves it alone.
void remember_attachments(sqlite::Connection& connection, const fs::path& data_root, const Profile& profile) {
    for (const AttachmentKind& kind : ATTACHMENTS) {
        if (!carries(profile, kind.kind)) continue;
        if (auto folder = registrable(data_root, *path_field(profile, kind.kind), kind.file_name))
            connection.run("INSERT OR IGNORE INTO project_attachments(profile_id,folder) VALUES(?1,?2)", profile.id,
                           *folder);
    }
}

void init_attachments(sqlite::Connection& connection, const fs::path& data_root) {
    connection.execute(
        "CREATE TABLE IF NOT EXISTS project_attachments(profile_id TEXT NOT NULL, folder TEXT NOT NULL, "
        "PRIMARY KEY(profile_id, folder));");
    std::int64_t inserted = connection.run(
        "INSERT OR IGNORE INTO settings(key,value) VALUES('project_attachments_migrated','1')");
    // No inserted row means the marker was already there and the existing projects were registered
    // before.
    if (inserted == 0) return;
    for (const Profile& profile : profiles::all(connection)) remember_attachments(connection, data_root, profile);
}

// False means only that nothing is there, which callers treat as nothing to do; other failures
// throw. `lstat` refuses a link at the path itself, and the comparison with the canonical path
// refuses one in a parent folder, so deletion can't be led elsewhere. The data root must therefore
// be given in canonical form.
bool is_owned_directory(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        throw wick_core::os_error(errno, path.string());
    }
    if (!S_ISDIR(info.st_mode)) unavailable();
    std::error_code code;
    fs::path canonical = fs::canonical(path, code);
    if (code) throw wick_core::os_error(code.value(), path.string());
    if (canonical != path) unavailable();
    return true;
}

void remove_folder(const fs::path& folder) {
    // Deletes just the known file names. Missing ones are accepted, so a second run can finish an
    // interrupted removal.
    for (const AttachmentKind& kind : ATTACHMENTS) {
        fs::path file = folder / kind.file_name;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw wick_core::os_error(errno, file.string());
    }
    // A folder in which the user put files of their own stays.
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
        throw wick_core::os_error(errno, folder.string());
}

std::vector<fs::path> unclaimed_folders(sqlite::Connection& connection, const fs::path& data_root) {
    const fs::path files = data_root / "project-files";
    std::vector<fs::path> unclaimed;
    if (!is_owned_directory(files)) return unclaimed;
    // A folder some project's path points into is kept, registered or not.
    std::vector<std::string> named;
    // Uses `path_field` without `carries`, so a path left in settings that are switched off still
    // protects its folder.
    for (const Profile& profile : profiles::all(connection))
        for (const AttachmentKind& kind : ATTACHMENTS)
            if (const std::string* field = path_field(profile, kind.kind); field && !field->empty()) named.push_back(*field);
    auto& registered = connection.cached("SELECT EXISTS(SELECT 1 FROM project_attachments WHERE folder=?1)");
    std::error_code code;
    for (fs::directory_iterator entries(files, code); !code && entries != fs::directory_iterator(); entries.increment(code)) {
        const std::string name = entries->path().filename().native();
        if (!wick_core::text::is_utf8(name) || !project_folder_name(name)) continue;
        registered.bind_all(name);
        const bool known = registered.step() && registered.boolean(0);
        // The same statement serves the next name, so its answer is read before it is reset.
        registered.reset();
        if (known) continue;
        // The closing slash keeps a path in `project-a12` from protecting `project-a1`.
        const std::string prefix = (files / name).native() + "/";
        if (std::any_of(named.begin(), named.end(), [&](const std::string& path) { return path.starts_with(prefix); }))
            continue;
        unclaimed.push_back(files / name);
    }
    // A read error ends the loop early; throwing here keeps a partial list from passing as
    // complete.
    if (code) throw wick_core::os_error(code.value(), files.string());
    return unclaimed;
}

void delete_attachments(sqlite::Connection& connection, const fs::path& data_root, std::string_view project_id) {
    // Leaves out folders that another project registered too. If one project has folders
    // `project-a1` and `project-b2` and another has `project-b2`, deleting the first selects only
    // `project-a1`.
    auto& select = connection.cached(
        "SELECT folder FROM project_attachments AS mine WHERE profile_id=?1 AND NOT EXISTS("
        "SELECT 1 FROM project_attachments AS other WHERE other.folder=mine.folder AND other.profile_id<>mine.profile_id)");
    select.bind_all(project_id);
    std::vector<std::string> folders;
    while (select.step()) folders.push_back(select.text(0));
    // The names are copied out and the query is finished before the slower disk work and the
    // DELETE on the same table.
    select.reset();

    fs::path files = data_root / "project-files";
    if (!folders.empty() && is_owned_directory(files)) {
        for (const std::string& name : folders) {
            // The name comes from the catalog and is about to become a path to delete, so it must
            // pass the same test as at registration.
            if (!project_folder_name(name)) unavailable();
            fs::path folder = files / name;
            if (is_owned_directory(folder)) remove_folder(folder);
        }
        wick_core::storage::sync_dir(files);
    }
    // Also drops this project's rows for shared folders, whose files stay for the others. An
    // exception above skips this line, so the rows remain for another attempt.
    connection.run("DELETE FROM project_attachments WHERE profile_id=?1", project_id);
}

}  // namespace wick_desktop::project_file
