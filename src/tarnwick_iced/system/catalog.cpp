/*
 * Picks the data directory, opens the shared service state on it under two file locks, and keeps
 * the interface language in the catalog's settings table. `open` depends on its order: the
 * running-program check and the folder come first, then the update lock, the catalog lock, the
 * state and last the prototype copy. The state and the catalog lock leave together in `Opened`,
 * while the update lock ends with the call. The language functions need a state that is already
 * open.
 */
#include "tarnwick_iced/system/catalog.hpp"

#include <system_error>

#include "tarnwick_iced/form/form.hpp"
#include "wick_core/error.hpp"
#include "wick_core/storage.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace tarnwick_iced::catalog {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using wick_core::Error;
using wick_desktop::sqlite::Connection;

namespace {

// For a missing path `fs::exists` answers false and leaves `code` clear. Other failures are
// thrown, so a folder that cannot be examined is not taken for an absent one.
bool present(const fs::path& path) {
    std::error_code code;
    bool found = fs::exists(path, code);
    if (code) throw wick_core::os_error(code.value(), path.string());
    return found;
}

// The earlier desktop program's folder may be opened only while it is closed.
void refuse_running_desktop(const fs::path& data_dir) {
    if (!present(data_dir)) return;
    std::error_code code;
    // Resolves links and dots first, so the folder's real name is compared however the path was
    // written. This fails on a missing path, hence the test above.
    fs::path canonical = fs::canonical(data_dir, code);
    if (code) throw wick_core::os_error(code.value(), data_dir.string());
    const std::string name = canonical.filename().string();
    if ((name == DESKTOP_FOLDER || name == DESKTOP_DEV_FOLDER) && platform::application_running(name))
        throw Error(std::string(i18n::text("Закройте прежнюю версию «Пелко», чтобы открыть её каталог",
                                           "Quit the previous version of Пелко to open its catalog")));
}

// Writes through the caller's connection, so the caller's transaction covers both loops. A row
// that conflicts with one already in the catalog is skipped and the stored one stays.
void copy_prototype(Connection& catalog, const fs::path& root, const fs::path& proto) {
    Connection old = Connection::open(proto, wick_desktop::sqlite::Mode::read_only);
    auto projects = old.prepare("SELECT id,name,url FROM projects ORDER BY rowid");
    while (projects.step()) {
        wick_core::source::SourceConfig source = form::blank_source("http");
        source.root = projects.text(2);
        wick_desktop::Profile profile{projects.text(0), projects.text(1), "", std::move(source), std::nullopt, false};
        catalog.run("INSERT OR IGNORE INTO profiles(id,json) VALUES(?1,?2)", profile.id, profile.compact());
    }
    auto jobs = old.prepare("SELECT id,project_id,started,status,error FROM jobs ORDER BY rowid");
    while (jobs.step()) {
        std::string status = jobs.text(3);
        // A copy the prototype called complete is checked again by start-up
        // recovery like any job still running.
        if (status == "completed") status = "running";
        wick_desktop::recovery::Job job{jobs.text(0),
                                        "backup",
                                        jobs.text(1),
                                        std::nullopt,
                                        std::move(status),
                                        jobs.unsigned_integer(2),
                                        std::nullopt,
                                        jobs.optional_text(4),
                                        root / "archives",
                                        std::nullopt};
        catalog.run("INSERT OR IGNORE INTO jobs(id,json) VALUES(?1,?2)", job.id, job.compact());
    }
}

}  // namespace

fs::path default_dir() {
    std::optional<fs::path> home = platform::data_home();
    if (!home) throw Error(std::string(i18n::text("Не найден локальный каталог данных", "Local data directory not found")));
    fs::path fresh = *home / std::string(PRODUCTION_FOLDER);
    // Either file marks this program's folder as in use. One that holds only the prototype file is
    // therefore still preferred to the earlier program's folder, and `open` then migrates it.
    if (present(fresh / "catalog.sqlite") || present(fresh / "iced-catalog.sqlite")) return fresh;
    fs::path old = *home / std::string(DESKTOP_FOLDER);
    if (present(old / "catalog.sqlite")) return old;
    return fresh;
}

wick_desktop::LockFile lock_update(const fs::path& data_dir, bool exclusive) {
    try {
        return wick_desktop::lock_file(data_dir / "update.lock", exclusive);
    } catch (const Error& error) {
        // Held exclusively by another process, this lock means an update is
        // being installed.
        const wick_core::IoError* held = wick_core::io_cause(error);
        // Only a shared request that would block gets the message about an update. An exclusive
        // request, or a failure of another kind, passes on unchanged.
        if (exclusive || !held || held->kind() != wick_core::IoKind::would_block) throw;
        // Built anew from the parts of the I/O error, so the message below does not sit on top of
        // the context `error` already carries.
        Error busy = Error::make<wick_core::IoError>(held->kind(), held->os_error(), std::string(), held->detail());
        throw std::move(busy).context(std::string(
            i18n::text("Устанавливается обновление приложения «Пелко». Запустите приложение, когда установка закончится",
                       "An update of Пелко is being installed. Start Пелко again when the installation has finished")));
    }
}

wick_desktop::LockFile lock_iced(const fs::path& data_dir) {
    return wick_desktop::lock_file(data_dir / "iced-catalog.lock", true);
}

void migrate_prototype(wick_desktop::AppState& state) {
    const fs::path proto = state.root / "iced-catalog.sqlite";
    if (!present(proto)) return;
    state.catalog.with([&](Connection& catalog) {
        wick_desktop::sqlite::Transaction transaction(catalog);
        // The insert is both the test and the mark: a count of 0 means the marker row already
        // existed.
        if (catalog.run("INSERT OR IGNORE INTO settings(key,value) VALUES('iced_prototype_migrated','1')") == 0)
            return;  // already copied; the transaction rolls back
        copy_prototype(catalog, state.root, proto);
        transaction.commit();
    });
}

Opened open(const fs::path& data_dir, bool started_for_update, std::shared_ptr<wick_desktop::credentials::Store> store) {
    refuse_running_desktop(data_dir);
    wick_core::storage::private_dir(data_dir);
    std::optional<wick_desktop::LockFile> update;
    // Shared, so programs starting side by side do not refuse each other here, while an exclusive
    // holder stops them. A start made for an update skips it.
    if (!started_for_update) update.emplace(lock_update(data_dir, false));
    // Taken before the state is opened, so a second process fails here and reaches neither the
    // services nor the migration.
    wick_desktop::LockFile iced = lock_iced(data_dir);
    std::shared_ptr<wick_desktop::AppState> state = wick_desktop::open_app_state(data_dir, std::move(store));
    migrate_prototype(*state);
    return Opened{std::move(state), std::move(iced)};
}

wick_desktop::Result<i18n::Language> language(wick_desktop::AppState& state) {
    return wick_desktop::answer([&] {
        return state.catalog.with([](Connection& catalog) {
            auto& select = catalog.cached("SELECT value FROM settings WHERE key='ui_language'");
            // A missing row or a null value gives Russian, as does any text but "en".
            bool english = select.step() && !select.is_null(0) && select.text(0) == "en";
            // The cached statement outlives this call; without the reset it would stay in the
            // middle of its read.
            select.reset();
            return english ? i18n::Language::English : i18n::Language::Russian;
        });
    });
}

wick_desktop::Result<wick_desktop::Done> set_language(wick_desktop::AppState& state, i18n::Language language) {
    return wick_desktop::answer([&] {
        state.catalog.with([&](Connection& catalog) {
            catalog.run(
                "INSERT INTO settings(key,value) VALUES('ui_language',?1) "
                "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                i18n::is_russian(language) ? "ru" : "en");
        });
        return wick_desktop::Done{};
    });
}

}  // namespace tarnwick_iced::catalog
