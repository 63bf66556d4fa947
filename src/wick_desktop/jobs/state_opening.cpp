/*
 * Turns a data folder into a ready AppState: the folder is resolved and locked, its catalog opened
 * and brought to the current schema, and the working folder prepared. open_app_state is the way in
 * for callers; it runs open_state and rewords failures about disk space, read-only media or
 * permissions on the way out. The order inside open_state matters, because the lock must be held
 * before the catalog is opened and migrated. The schema steps run again at each opening, so they
 * have to tolerate a catalog that already has their tables.
 */
#include "wick_desktop/jobs/state_opening.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <sqlite3.h>

#include "wick_core/i18n.hpp"
#include "wick_core/storage.hpp"
#include "wick_desktop/projects/archive_settings.hpp"
#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/project_attachments.hpp"
#include "wick_desktop/jobs/recovery.hpp"

namespace wick_desktop {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using wick_core::Error;

namespace {

// A new database reports version 0 and passes. A negative version gets the same refusal as one
// above CATALOG_VERSION.
void refuse_newer(sqlite::Connection& connection) {
    std::int64_t version = connection.pragma_integer("user_version");
    if (version < 0 || version > CATALOG_VERSION)
        throw Error(std::string(i18n::text("Каталог создан более новой версией приложения «Пелко»; понижение версии запрещено",
                                           "A newer version of Пелко created this catalog. Open it with that version or later.")));
}

void schema_steps(sqlite::Connection& connection, const fs::path& data_root) {
    // One transaction covers the tables and the version number, so a catalog never carries the new
    // version with only part of its schema.
    sqlite::Transaction transaction(connection);
    // SQLite uses an expression index only when a query repeats the expression, so history queries
    // must spell json_extract(json,'$.profile_id') the same way.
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
    // CATALOG_VERSION must be at least this number, or refuse_newer would turn the catalog away at
    // its next opening.
    connection.execute("PRAGMA user_version=3;");
    transaction.commit();
}

}  // namespace

void migrate(sqlite::Connection& connection, const fs::path& data_root) {
    // Comes before the first write, since even the switch to WAL changes the database file.
    refuse_newer(connection);
    // SQLite cannot change into WAL mode inside a transaction, so this stays outside schema_steps.
    // The journal mode persists in the file, while synchronous has to be set again on each
    // connection.
    connection.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    schema_steps(connection, data_root);
}

namespace {

// What the data folder's own disk lacks, read from a failure to open it.
enum class Lack { nothing, space, writing, permission };

// Walks the error's chain of causes and lets the first recognised one decide; an unrecognised code
// moves on to the next cause.
Lack lack_of(const Error& error) {
    for (const auto& cause : error.chain()) {
        if (const auto* io = dynamic_cast<const wick_core::IoError*>(cause.get())) {
            switch (io->os_error()) {
                case ENOSPC:
                // A used-up quota counts as lack of space, even if the disk itself has room.
                case EDQUOT: return Lack::space;
                case EROFS: return Lack::writing;
                case EACCES:
                case EPERM: return Lack::permission;
                default: break;
            }
        }
        if (const auto* sql = dynamic_cast<const sqlite::SqliteError*>(cause.get())) {
            if (sql->primary() == SQLITE_FULL) return Lack::space;
            if (sql->primary() == SQLITE_READONLY) return Lack::writing;
        }
    }
    return Lack::nothing;
}

// The failure in words the user can act on: which folder, which disk, what
// it needs. The system's and SQLite's own words stay in the detail for the
// log. Other failures pass unchanged.
Error explained_opening(Error error, const fs::path& folder) {
    const Lack lack = lack_of(error);
    if (lack == Lack::nothing) return error;
    constexpr std::uint64_t MIB = 1024 * 1024;
    std::string text;
    if (lack == Lack::space) {
        // Space that cannot be measured is shown as 0. The divisions below round down, so 5.5 MiB
        // free reads as 5.
        const std::uint64_t available = wick_core::storage::available(folder).value_or(0);
        text = i18n::format(
            "Диск с папкой данных {} заполнен: приложению нужно не менее {} МиБ свободного места, чтобы открыть "
            "каталог, а свободно {} МиБ. Освободите место на этом диске или запустите приложение с другой папкой "
            "данных (--data-dir).",
            "The disk holding the data folder {} is full: Пелко needs at least {} MiB of free space there to open its "
            "catalog, and {} MiB are free. Free up space on that disk or start Пелко with another data folder "
            "(--data-dir).",
            folder.string(), wick_core::storage::RESERVE / MIB, available / MIB);
    } else if (lack == Lack::writing) {
        text = i18n::format(
            "Папка данных {} находится на диске, доступном только для чтения, а приложению нужно записывать в неё "
            "каталог. Подключите диск с правом записи или запустите приложение с другой папкой данных (--data-dir).",
            "The data folder {} is on a read-only disk, and Пелко must write its catalog there. Mount the disk "
            "writable again or start Пелко with another data folder (--data-dir).",
            folder.string());
    } else {
        text = i18n::format(
            "Нет прав на запись в папку данных {}. Дайте своей учётной записи право записи в неё или запустите "
            "приложение с другой папкой данных (--data-dir).",
            "Пелко may not write to the data folder {}. Give your user write access to it or start Пелко with another "
            "data folder (--data-dir).",
            folder.string());
    }
    // Keeps the kind and system error number for callers that test them. A failure known only from
    // SQLite, such as SQLITE_FULL, has no IoError to copy from and gets kind other and number 0.
    const wick_core::IoError* io = wick_core::io_cause(error);
    return Error::make<wick_core::IoError>(io ? io->kind() : wick_core::IoKind::other, io ? io->os_error() : 0,
                                           std::move(text), error.logged());
}

std::shared_ptr<AppState> open_state(const fs::path& data_root, std::shared_ptr<credentials::Store> store) {
    wick_core::storage::private_dir(data_root);
    std::error_code code;
    // canonical fails on a path that does not exist, so the folder must be in place by now. Links
    // are resolved here, so different spellings of one folder give the same root for the lock.
    fs::path root = fs::canonical(data_root, code);
    if (code) throw wick_core::os_error(code.value(), data_root.string());
    LockFile lock = lock_catalog(root);
    // A folder that already exists is no error here and leaves the code clear.
    fs::create_directories(root / "archives", code);
    if (code) throw wick_core::os_error(code.value(), (root / "archives").string());
    sqlite::Connection connection = open_catalog(root, sqlite::Mode::read_write_create);
    migrate(connection, root);
    // Start-up recovery ends its run when this folder is not private.
    wick_core::storage::private_dir(root / "work");
    // A null store selects the system's; a caller can pass its own instead.
    if (!store) store = credentials::system_store();
    // The lock moves into the state along with the connection, so it stays held after this
    // function returns.
    return std::make_shared<AppState>(std::move(root), std::move(connection), std::move(lock), std::move(store));
}

}  // namespace

std::shared_ptr<AppState> open_app_state(const fs::path& data_root, std::shared_ptr<credentials::Store> store) {
    try {
        return open_state(data_root, std::move(store));
    } catch (Error& error) {
        // Names the folder as the caller gave it, since the failure may have come before the
        // canonical path was known.
        throw explained_opening(std::move(error), data_root);
    }
}

}  // namespace wick_desktop
