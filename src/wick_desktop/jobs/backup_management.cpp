/*
 * Stores each project's retention policy and applies it to the snapshot catalog: pinning, picking
 * an incremental copy's base and deleting old copies. Calls made for the user interface (`save`,
 * `set_pinned`) hold the operation lock and turn a thrown error into an answer; the run's own
 * calls (`predecessor`, `prune`) throw and do their catalog work in one `with` call. Statements
 * stepped here come from the connection's cache and are shared between calls, so each is reset
 * after success and after a failed step.
 */
#include "wick_desktop/jobs/backup_management.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "wick_core/i18n.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/catalog/snapshots.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace wick_desktop::backup_management {

using wick_core::Error;

namespace {

// Columns keep_latest (0) and incremental (1) of one row.
Policy read_row(const sqlite::Statement& row, int first) {
    // `first` is the column of keep_latest, with incremental right after it: `policies` passes 1
    // because its column 0 is the project id, `for_run` passes 0.
    Policy policy;
    if (auto keep = row.optional_integer(first)) {
        // Checked before the narrowing cast, which would turn a stored 4294967297 into a limit of
        // 1. The range that `validate` enforces is not checked here, so a stored 0 or 10000 loads
        // as it is.
        if (*keep < 0 || *keep > std::numeric_limits<std::uint32_t>::max())
            throw Error("keep_latest out of range: " + std::to_string(*keep));
        policy.keep_latest = static_cast<std::uint32_t>(*keep);
    }
    policy.incremental = row.boolean(first + 1);
    return policy;
}

}  // namespace

// An existing table is left untouched, so editing the column list here does not change a catalog
// that already has the table.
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
        // A bad row can throw in the middle of the result. Without the reset the cached statement
        // would stay active and could hold its read transaction open.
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
        // profile_id is the primary key, so a single step sees the only possible row.
        if (query.step()) policy = read_row(query, 0);
    } catch (...) {
        query.reset();
        throw;
    }
    query.reset();
    return policy;
}

void validate(const Policy& policy) {
    // An unset limit passes. Both texts spell the bounds out as digits, so they must change
    // together with KEEP_MIN and KEEP_MAX.
    if (policy.keep_latest && (*policy.keep_latest < KEEP_MIN || *policy.keep_latest > KEEP_MAX))
        throw Error(std::string(wick_core::i18n::text(
            "Введите количество копий от 1 до 9999 или оставьте поле пустым.",
            "Enter a backup count from 1 to 9999 or leave this field empty.")));
}

Result<Done> save(AppState& state, std::string_view project_id, const Policy& policy) {
    return answer([&] {
        validate(policy);
        // The permit lives until the lambda ends and so covers the project check and the write.
        // Validation comes first, so a bad limit is reported even while another operation runs.
        auto permit = state.operation_lock.try_acquire();
        if (!permit)
            throw Error(std::string(wick_core::i18n::text("Дождитесь завершения текущей операции",
                                                          "Wait for the current operation to finish")));
        state.catalog.with([&](sqlite::Connection& connection) {
            // The table has no foreign key; without this check the upsert would create a row for a
            // project that does not exist.
            if (!profiles::find(connection, project_id))
                throw Error(std::string(wick_core::i18n::text("Проект не найден", "Project not found")));
            store(connection, project_id, policy);
        });
        return Done{};
    });
}

void store(sqlite::Connection& connection, std::string_view project_id, const Policy& policy) {
    // A conflict replaces both columns, so the caller must pass the whole policy, not just the
    // changed field.
    connection.run(
        "INSERT INTO backup_policies(profile_id,keep_latest,incremental) VALUES(?1,?2,?3) "
        "ON CONFLICT(profile_id) DO UPDATE SET keep_latest=excluded.keep_latest, incremental=excluded.incremental",
        project_id, policy.keep_latest, policy.incremental);
}

}  // namespace wick_desktop::backup_management

namespace wick_desktop::backup_management {

namespace {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;

}  // namespace

Result<Done> set_pinned(AppState& state, std::string_view snapshot_id, bool pinned) {
    return answer([&] {
        auto permit = state.operation_lock.try_acquire();
        if (!permit)
            throw Error(std::string(i18n::text("Дождитесь завершения текущей операции",
                                               "Wait for the current operation to finish")));
        if (!state.recovery_planned.load(std::memory_order_acquire))
            throw Error(std::string(i18n::text("Идёт проверка незавершённых заданий; дождитесь её окончания",
                                               "Wait for Пелко to finish checking incomplete jobs")));
        std::int64_t changed = state.catalog.with([&](sqlite::Connection& connection) {
            // json(?2) makes the bound text a JSON boolean; bound directly, json_set would store
            // the string "true" instead.
            return connection.run("UPDATE snapshots SET json=json_set(json,'$.pinned',json(?2)) WHERE id=?1",
                                  snapshot_id, pinned ? "true" : "false");
        });
        // The UPDATE counts matched rows, not changed values, so pinning an already pinned copy
        // still succeeds; 0 means the id is unknown.
        if (changed != 1)
            throw Error(std::string(i18n::text("Архив не найден в истории копий", "Archive not found in the backups")));
        return Done{};
    });
}

std::optional<std::string> predecessor(AppState& state, std::string_view project_id, const fs::path& archive_folder,
                                       std::string_view job_id) {
    return state.catalog.with([&](sqlite::Connection& connection) -> std::optional<std::string> {
        // rowid settles equal creation times in favour of the later insert. `prune` sorts the same
        // way, so both agree on which copy is newest.
        sqlite::Statement& newest = connection.cached(
            "SELECT id, json_extract(json,'$.path') FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 "
            "ORDER BY created_at DESC, rowid DESC LIMIT 1");
        newest.bind_all(project_id);
        std::optional<std::pair<std::string, std::optional<std::string>>> row;
        try {
            if (newest.step()) row.emplace(newest.text(0), newest.optional_text(1));
        } catch (...) {
            newest.reset();
            throw;
        }
        newest.reset();
        // Only the newest copy is tried: if it has no path or fails a check below, the run makes a
        // full copy instead of falling back to an older base.
        if (!row || !row->second) return std::nullopt;
        const std::string& id = row->first;
        fs::path recorded(*row->second);
        // Component by component: "a//b" and "a/b" are the same place.
        if (!std::ranges::equal(recorded, archive_folder / (id + ".tar"))) return std::nullopt;
        std::error_code code;
        // With the error code, a missing or unreachable file gives false instead of throwing, and
        // so leads to a full copy.
        if (!fs::is_regular_file(recorded, code) || !wick_core::uuid::is_canonical(id)) return std::nullopt;
        connection.run("UPDATE jobs SET json=json_set(json,'$.incremental_base',?2) WHERE id=?1", job_id, id);
        return id;
    });
}

// Marks what must stay, then deletes the rest. Example, newest first: D (base C), C (base B), B
// and A full, none pinned, D new, keep 1. D is marked by position, its chain marks C and B, and
// only A is deleted.
std::size_t prune(AppState& state, std::string_view project_id, std::string_view new_id, std::uint32_t keep) {
    if (!state.startup_recovery_complete()) return 0;
    return state.catalog.with([&](sqlite::Connection& connection) -> std::size_t {
        sqlite::Statement& query = connection.cached(
            "SELECT json FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 ORDER BY created_at DESC, rowid DESC");
        query.bind_all(project_id);
        std::vector<Snapshot> copies;
        try {
            copies = read_snapshots(query);
        } catch (...) {
            query.reset();
            throw;
        }
        query.reset();
        std::map<std::string, const Snapshot*> by_id;
        // The map points into `copies`, which must not grow or be reordered from here on.
        for (const Snapshot& copy : copies) by_id.emplace(copy.id, &copy);

        auto found = by_id.find(std::string(new_id));
        if (found == by_id.end())
            throw Error(std::string(i18n::text("Архив не найден в истории копий", "Archive not found in the backups")));
        // A copy of an incomplete crawl never pushes older copies out.
        if (found->second->web && found->second->web->partial) return 0;

        std::set<std::string> kept;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            const Snapshot* copy = &copies[i];
            // The position counts pinned copies too: with keep 2 and one pinned copy at index 5,
            // indexes 0, 1 and 5 stay. The new copy stays even if its position is past the limit.
            if (!(i < keep || copy->pinned || copy->id == new_id)) continue;
            // Follows base links until a full copy or one already marked. Stopping there loses
            // nothing, since that copy's chain was walked when it was marked, and it also ends the
            // walk if links form a loop.
            while (copy && kept.insert(copy->id).second && copy->base_id) {
                auto base = by_id.find(*copy->base_id);
                // Marking is finished for all copies before the first deletion, so this error
                // leaves the catalog as it was.
                if (base == by_id.end())
                    throw Error(std::string(i18n::text("Не найдена база инкрементальной копии.",
                                                       "The base of an incremental backup is missing.")));
                copy = base->second;
            }
        }
        std::vector<std::string> candidates;
        for (const Snapshot& copy : copies)
            if (!kept.contains(copy.id)) candidates.push_back(copy.id);

        std::size_t deleted = 0;
        while (!candidates.empty()) {
            std::vector<std::string> next;
            for (const std::string& id : candidates) {
                // A base cannot go before the copies built on it, so it waits for the next pass.
                // Newest first usually removes the dependent copy earlier in the same pass.
                if (deletion::has_dependents(connection, id)) {
                    next.push_back(id);
                } else {
                    deletion::delete_copy(connection, id);
                    ++deleted;
                }
            }
            // Equal sizes mean this pass deleted nothing, so another could not free anything
            // either; without the break the loop would never end.
            if (next.size() == candidates.size()) break;
            candidates = std::move(next);
        }
        return deleted;
    });
}

}  // namespace wick_desktop::backup_management
