/*
 * Opens the data folder and its catalog and builds the application state from them.
 * `open_app_state` takes the catalog lock before it opens the database, so `migrate` runs with the
 * lock held. `migrate` checks the stored version, sets the journal modes and then applies the
 * schema in one transaction; the open connection, the lock and the credential store end up in
 * `AppState`.
 */
#include "wick_desktop/state_opening.hpp"

#include <system_error>

#include "wick_core/i18n.hpp"
#include "wick_core/storage.hpp"
#include "wick_desktop/archive_settings.hpp"
#include "wick_desktop/backup_management.hpp"
#include "wick_desktop/backup_schedule.hpp"
#include "wick_desktop/credentials.hpp"
#include "wick_desktop/project_attachments.hpp"
#include "wick_desktop/recovery.hpp"

namespace wick_desktop {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using wick_core::Error;

namespace {

void refuse_newer(sqlite::Connection& connection) {
    std::int64_t version = connection.pragma_integer("user_version");
    // A new SQLite database reports version 0 and passes, as does `CATALOG_VERSION` itself.
    if (version < 0 || version > CATALOG_VERSION)
        throw Error(std::string(i18n::text("Каталог создан более новой версией приложения «Пелко»; понижение версии запрещено",
                                           "A newer version of Пелко created this catalog. Open it with that version or later.")));
}

void schema_steps(sqlite::Connection& connection, const fs::path& data_root) {
    // The steps and the version number commit together, so a failure in one leaves the earlier
    // schema in place. They run at each opening and must therefore accept a catalog that already
    // has them.
    sqlite::Transaction transaction(connection);
    connection.execute(
        "CREATE TABLE IF NOT EXISTS profiles(id TEXT PRIMARY KEY, json TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS snapshots(id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, json TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS snapshots_history ON snapshots(json_extract(json,'$.profile_id'), "
        "created_at DESC, id DESC);"
        "DROP INDEX IF EXISTS snapshots_by_profile;");
    recovery::init(connection);
    archive_settings::init(connection);
    backup_schedule::init(connection);
    backup_management::init(connection);
    credentials::init(connection);
    project_file::init_attachments(connection, data_root);
    // This number must not exceed `CATALOG_VERSION`, or `refuse_newer` would reject the catalog at
    // its next opening.
    connection.execute("PRAGMA user_version=3;");
    transaction.commit();
}

}  // namespace

void migrate(sqlite::Connection& connection, const fs::path& data_root) {
    refuse_newer(connection);
    // Comes after the version check because WAL mode persists in the database file, and before the
    // transaction because SQLite cannot switch to WAL inside one.
    connection.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    schema_steps(connection, data_root);
}

std::shared_ptr<AppState> open_app_state(const fs::path& data_root, std::shared_ptr<credentials::Store> store) {
    wick_core::storage::private_dir(data_root);
    std::error_code code;
    // `canonical` fails on a path that does not exist, so the folder has to be there by now.
    fs::path root = fs::canonical(data_root, code);
    if (code) throw wick_core::os_error(code.value(), data_root.string());
    LockFile lock = lock_catalog(root);
    fs::create_directories(root / "archives", code);
    if (code) throw wick_core::os_error(code.value(), (root / "archives").string());
    sqlite::Connection connection = open_catalog(root, sqlite::Mode::read_write_create);
    migrate(connection, root);
    wick_core::storage::private_dir(root / "work");
    if (!store) store = credentials::system_store();
    return std::make_shared<AppState>(std::move(root), std::move(connection), std::move(lock), std::move(store));
}

}  // namespace wick_desktop
