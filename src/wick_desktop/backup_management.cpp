/*
 * Keeps one row per project in `backup_policies` and turns rows into `Policy` values and back.
 * Both readers go through `read_row`, where a null limit means no limit. `save` is the checked way
 * in: it validates, takes the operation permit, then enters the catalog mutex and calls `store`,
 * which checks nothing itself. The readers share cached statements, so they reset them on success
 * and on failure alike.
 */
#include "wick_desktop/backup_management.hpp"

#include <limits>

#include "wick_core/i18n.hpp"
#include "wick_desktop/profiles.hpp"
#include "wick_desktop/sqlite.hpp"

namespace wick_desktop::backup_management {

using wick_core::Error;

namespace {

// Columns keep_latest (0) and incremental (1) of one row.
Policy read_row(const sqlite::Statement& row, int first) {
    Policy policy;
    // The range is tested before the narrowing cast, which would otherwise turn 4294967296 into 0.
    // Values outside 1 to 9999 that fit 32 bits are still read; only `validate` refuses them.
    if (auto keep = row.optional_integer(first)) {
        if (*keep < 0 || *keep > std::numeric_limits<std::uint32_t>::max())
            throw Error("keep_latest out of range: " + std::to_string(*keep));
        policy.keep_latest = static_cast<std::uint32_t>(*keep);
    }
    policy.incremental = row.boolean(first + 1);
    return policy;
}

}  // namespace

void init(sqlite::Connection& connection) {
    connection.execute(
        "CREATE TABLE IF NOT EXISTS backup_policies ("
        "profile_id TEXT PRIMARY KEY, keep_latest INTEGER, incremental INTEGER NOT NULL)");
}

std::map<std::string, Policy> policies(sqlite::Connection& connection) {
    sqlite::Statement& query = connection.cached("SELECT profile_id,keep_latest,incremental FROM backup_policies");
    std::map<std::string, Policy> out;
    try {
        while (query.step()) out[query.text(0)] = read_row(query, 1);
    } catch (...) {
        // The statement stays in the connection's cache after this call; left in the middle of its
        // rows, it could keep a read transaction open.
        query.reset();
        throw;
    }
    query.reset();
    return out;
}

Policy for_run(sqlite::Connection& connection, std::string_view project_id) {
    sqlite::Statement& query =
        connection.cached("SELECT keep_latest,incremental FROM backup_policies WHERE profile_id=?1");
    query.bind_all(project_id);
    Policy policy;
    try {
        // `profile_id` is the primary key, so one step is enough. Without a row, the default
        // policy stands.
        if (query.step()) policy = read_row(query, 0);
    } catch (...) {
        query.reset();
        throw;
    }
    query.reset();
    return policy;
}

void validate(const Policy& policy) {
    if (policy.keep_latest && (*policy.keep_latest < KEEP_MIN || *policy.keep_latest > KEEP_MAX))
        throw Error(std::string(wick_core::i18n::text(
            "Введите количество копий от 1 до 9999 или оставьте поле пустым.",
            "Enter a backup count from 1 to 9999 or leave this field empty.")));
}

Result<Done> save(AppState& state, std::string_view project_id, const Policy& policy) {
    return answer([&] {
        validate(policy);
        // The permit lives until the lambda returns, so it still covers the write below.
        auto permit = state.operation_lock.try_acquire();
        if (!permit)
            throw Error(std::string(wick_core::i18n::text("Дождитесь завершения текущей операции",
                                                          "Wait for the current operation to finish")));
        state.catalog.with([&](sqlite::Connection& connection) {
            // Looked up under the same hold of the mutex as the write, so no other user of the
            // guarded connection can remove the project in between.
            if (!profiles::find(connection, project_id))
                throw Error(std::string(wick_core::i18n::text("Проект не найден", "Project not found")));
            store(connection, project_id, policy);
        });
        return Done{};
    });
}

void store(sqlite::Connection& connection, std::string_view project_id, const Policy& policy) {
    connection.run(
        "INSERT INTO backup_policies(profile_id,keep_latest,incremental) VALUES(?1,?2,?3) "
        "ON CONFLICT(profile_id) DO UPDATE SET keep_latest=excluded.keep_latest, incremental=excluded.incremental",
        project_id, policy.keep_latest, policy.incremental);
}

}  // namespace wick_desktop::backup_management
