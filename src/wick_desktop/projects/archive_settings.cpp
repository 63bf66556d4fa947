/*
 * Keeps the archive folder setting in the catalog's `settings` table and decides whether a new
 * choice is usable. A change enters through `set_archive_directory`, which takes the operation
 * lock, gathers the local projects' source folders and calls `set_directory` inside the catalog
 * access. That function resolves the path, compares it with the forbidden folders, writes a test
 * file, checks the free space and only then touches the table. Refusals travel as `Error`
 * exceptions and become a failed `Result` in the outer function.
 */
#include "wick_desktop/projects/archive_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace wick_desktop::archive_settings {

namespace fs = std::filesystem;
using wick_core::Error;
using wick_core::i18n::text;

namespace {

constexpr std::string_view WRITE_CHECK_PREFIX = ".tarnwick-write-check-";

// Whether `path` is `folder` or lies below it, by whole components.
bool within(const fs::path& path, const fs::path& folder) {
    // The walk stops at the first differing component, so using up `folder` means all of it
    // matched. `/data/work/a` and `/data/work` itself are within `/data/work`, but `/data/work2`
    // is not. Components are compared as written, so links and `..` must be resolved beforehand.
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end();
}

Error refusal(std::string_view russian, std::string_view english) { return Error(std::string(text(russian, english))); }

// A choice on a drive without the free-space reserve, in a setting's words.
Error too_full() {
    return refusal("На диске с этой папкой мало места: приложению нужно не менее 32 МиБ свободного места. Выберите "
                   "папку на другом диске или освободите место.",
                   "The drive of this folder is too full: Пелко needs at least 32 MiB of free space there. Choose a "
                   "folder on another drive or free up space.");
}

// Creates, fills, flushes and removes a test file in `folder`.
void write_check(const fs::path& folder) {
    fs::path probe;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        probe = folder / (std::string(WRITE_CHECK_PREFIX) + wick_core::storage::random_suffix());
        // `O_EXCL` makes the open fail when the name is taken, so a file already in the folder is
        // never overwritten or later removed by this check.
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        // Only a name collision is retried, with a new suffix and at most 101 tries (attempts 0 to
        // 100). Every other error ends the check at once.
        if (errno != EEXIST || attempt == 100)
            throw wick_core::os_error(errno).context(
                std::string(text("Нет доступа для записи в папку архивов", "Cannot write to the archive folder")));
    }
    // Holds the first error instead of throwing it, so the descriptor is closed and the test file
    // removed before the failure is reported.
    int failed = 0;
    constexpr std::string_view CONTENT = "Tarnwick";
    // A short write counts as a failure too. The flush matters because a file system may accept
    // data into its cache and report a full drive only when the data is forced out.
    if (::write(fd, CONTENT.data(), CONTENT.size()) != static_cast<ssize_t>(CONTENT.size()))
        failed = errno ? errno : EIO;
    else if (::fdatasync(fd) != 0)
        failed = errno;
    if (::close(fd) != 0 && failed == 0) failed = errno;
    const bool removed = ::unlink(probe.c_str()) == 0;
    if (failed != 0) throw wick_core::os_error(failed);
    // `errno` still belongs to `unlink` here, since no other call has run in between.
    if (!removed) throw wick_core::os_error(errno);
}

}  // namespace

void init(sqlite::Connection& connection) {
    connection.execute("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

fs::path directory(sqlite::Connection& connection, const fs::path& data_root) {
    sqlite::Statement& query = connection.cached("SELECT value FROM settings WHERE key='archive_dir'");
    std::optional<std::string> stored;
    if (query.step()) stored = query.text(0);
    // The statement is cached and shared between calls, so it must be reset or it would keep its
    // read open on the catalog.
    query.reset();
    if (stored) return fs::path(*stored);
    return data_root / "archives";
}

fs::path set_directory(sqlite::Connection& connection, const fs::path& data_root,
                       const std::optional<fs::path>& chosen, const std::vector<fs::path>& stay_out) {
    const fs::path candidate = chosen ? *chosen : data_root / "archives";
    std::error_code code;
    // `canonical` fails on a missing path, which makes it the existence check as well. It also
    // resolves links, so a link that leads into a forbidden folder is caught by the comparisons
    // below.
    const fs::path folder = fs::canonical(candidate, code);
    if (code)
        throw wick_core::os_error(code.value())
            .context(std::string(text("Папка архивов недоступна: выберите существующую папку",
                                      "The archive folder is unavailable. Choose an existing folder.")));
    if (!fs::is_directory(folder, code)) throw refusal("Выберите папку для архивов", "Choose an archive folder");

    // The root is resolved like the choice. If it were reached through a link, the two spellings
    // would differ and `within` would miss a match.
    const fs::path root = fs::canonical(data_root, code);
    if (code) throw wick_core::os_error(code.value());
    // Only `work` is barred, not the whole root, because the default `archives` folder lies in the
    // root and passes through the same checks.
    if (within(folder, root / "work"))
        throw refusal("Папка архивов должна находиться вне временных данных приложения",
                      "Choose an archive folder outside the app's temporary files");
    for (const fs::path& source : stay_out) {
        const fs::path resolved = fs::canonical(source, code);
        // A source folder on an unplugged drive, for example, must not block the change.
        if (code) continue;
        if (within(folder, resolved))
            throw refusal("Папка архивов должна находиться вне исходной папки сайта",
                          "Choose an archive folder outside the site's source folder");
    }
    // Writing first: a read-only folder is refused as one, whatever room
    // its drive reports.
    try {
        write_check(folder);
    } catch (const Error& error) {
        // `io_cause` finds the system error beneath any context added on the way, so a full drive
        // is recognised whether the open, the write or the flush reported it.
        const wick_core::IoError* io = wick_core::io_cause(error);
        if (io && wick_core::platform::is_disk_full(io->os_error())) throw too_full();
        throw;
    }
    try {
        wick_core::storage::check(folder, 0);
    } catch (const Error& error) {
        // Only the shortfall comes without a system error.
        if (!wick_core::io_cause(error)) throw too_full();
        throw;
    }

    // The resolved folder is stored, not the path as chosen. Going back to the default deletes the
    // row instead of storing a path, so `directory` goes on deriving it from the current data
    // root.
    if (chosen)
        connection.run(
            "INSERT INTO settings(key,value) VALUES('archive_dir',?1) "
            "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
            wick_core::transfer::utf8_lossy(folder.native()));
    else
        connection.run("DELETE FROM settings WHERE key='archive_dir'");
    return folder;
}

}  // namespace wick_desktop::archive_settings

namespace wick_desktop {

Result<Done> set_archive_directory(AppState& state, const std::optional<std::filesystem::path>& folder) {
    // The permit is held to the end of the function, so no other operation can start while the
    // folder is being changed. `try_acquire` answers at once instead of waiting.
    auto permit = state.operation_lock.try_acquire();
    if (!permit)
        return Result<Done>::failure(std::string(wick_core::i18n::text("Папку архивов можно изменить после завершения текущей операции",
                                                      "You can change the archive folder when the current operation finishes")));
    Result<std::vector<Profile>> projects = load_profiles(state);
    if (!projects) return Result<Done>::failure(projects.error());
    std::vector<std::filesystem::path> sources;
    // For other kinds `root` does not name a folder on this computer, so it has no place in the
    // comparison.
    for (const Profile& project : *projects)
        if (project.source.kind == "local") sources.emplace_back(project.source.root);
    try {
        state.catalog.with([&](sqlite::Connection& connection) {
            archive_settings::set_directory(connection, state.root, folder, sources);
        });
    } catch (const wick_core::Error& error) {
        return Result<Done>::failure(error.full());
    }
    return Done{};
}

}  // namespace wick_desktop
