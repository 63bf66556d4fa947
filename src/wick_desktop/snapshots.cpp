/*
 * Converts snapshots to JSON and back, and stores and pages through them in the catalog. The
 * `json` column holds the full record, while `id` and `created_at` are repeated as columns for the
 * key and the sort order. `insert_snapshot` writes a row from `compact`; `snapshot_page` runs
 * `read_snapshot_page` on the shared catalog connection, and its rows come back through `parse`. A
 * page that has more behind it carries a cursor, which the caller passes in to get the next one.
 */
#include "wick_desktop/snapshots.hpp"

namespace wick_desktop {

namespace json = wick_core::json;

json::Ordered Snapshot::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["id"] = id;
    out["profile_id"] = profile_id;
    out["created_at"] = created_at;
    out["bytes"] = bytes;
    out["file_count"] = file_count;
    out["excluded"] = excluded;
    out["web"] = web ? web->to_json() : json::Ordered(nullptr);
    out["database"] = database ? database->to_json() : json::Ordered(nullptr);
    out["path"] = path;
    out["pinned"] = pinned;
    out["base_id"] = base_id ? json::Ordered(*base_id) : json::Ordered(nullptr);
    return out;
}

std::string Snapshot::compact() const { return json::compact(to_json()); }

Snapshot Snapshot::from_json(const json::Value& value) {
    json::Object object(value, "struct Snapshot");
    Snapshot s;
    s.id = object.need<std::string>("id");
    s.profile_id = object.need<std::string>("profile_id");
    s.created_at = object.need<std::uint64_t>("created_at");
    s.bytes = object.need<std::uint64_t>("bytes");
    s.file_count = object.need<std::uint64_t>("file_count");
    s.excluded = object.need<std::uint64_t>("excluded");
    // A missing key and a null both mean that there is no summary; `to_json` writes the null.
    if (const json::Value* web = object.find("web"); web && !web->is_null())
        s.web = wick_core::web::WebSummary::from_json(*web);
    if (const json::Value* database = object.find("database"); database && !database->is_null())
        s.database = wick_core::database::DatabaseSummary::from_json(*database);
    s.path = object.need<std::string>("path");
    // A record without this key reads as not pinned instead of failing.
    s.pinned = object.defaulted<bool>("pinned", false);
    s.base_id = object.optional<std::string>("base_id");
    object.finish();
    return s;
}

Snapshot Snapshot::parse(std::string_view text) { return from_json(json::parse(text)); }

std::vector<Snapshot> read_snapshots(sqlite::Statement& statement) {
    // The query must select the JSON as its first column. A record that fails to parse throws, so
    // no partial list is returned.
    std::vector<Snapshot> out;
    while (statement.step()) out.push_back(Snapshot::parse(statement.text(0)));
    return out;
}

SnapshotPage read_snapshot_page(sqlite::Connection& connection, std::string_view profile_id,
                                const std::optional<SnapshotCursor>& cursor) {
    // The WHERE expression repeats the index expression of `snapshots_history`
    // exactly, so SQLite walks the index in page order.
    std::vector<Snapshot> rows;
    if (!cursor) {
        // The limit has to stay above `HISTORY_PAGE`: the surplus row is what tells that another
        // page exists.
        auto& statement = connection.cached(
            "SELECT json FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 "
            "ORDER BY created_at DESC, id DESC LIMIT 51");
        statement.bind_all(profile_id);
        rows = read_snapshots(statement);
    } else {
        // Continues strictly after the cursor in the sort order. For a cursor of (100, "b"), the
        // rows (100, "a") and (99, "z") qualify, while (100, "b") and (100, "c") do not. The
        // comparison by id keeps snapshots with equal times from being skipped or repeated between
        // pages.
        auto& statement = connection.cached(
            "SELECT json FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 "
            "AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) "
            "ORDER BY created_at DESC, id DESC LIMIT 51");
        statement.bind_all(profile_id, cursor->first, cursor->second);
        rows = read_snapshots(statement);
    }
    SnapshotPage page;
    if (rows.size() > HISTORY_PAGE) {
        rows.resize(HISTORY_PAGE);
        // The cursor is the last row kept, not the one cut off: the next query excludes the
        // cursor's own row, so the cut one would otherwise be lost.
        page.next = SnapshotCursor(rows.back().created_at, rows.back().id);
    }
    page.snapshots = std::move(rows);
    return page;
}

Result<SnapshotPage> snapshot_page(AppState& state, std::string_view profile_id,
                                   const std::optional<SnapshotCursor>& cursor) {
    return answer([&] {
        return state.catalog.with(
            [&](sqlite::Connection& connection) { return read_snapshot_page(connection, profile_id, cursor); });
    });
}

void insert_snapshot(sqlite::Connection& connection, const Snapshot& snapshot, bool replace) {
    // With `replace` an existing row is updated in place; without it a duplicate id fails on the
    // primary key. In the SQL, `excluded` is SQLite's name for the incoming row, not the
    // snapshot's field.
    if (replace)
        connection.run("INSERT INTO snapshots(id,created_at,json) VALUES(?1,?2,?3) "
                       "ON CONFLICT(id) DO UPDATE SET created_at=excluded.created_at, json=excluded.json",
                       snapshot.id, snapshot.created_at, snapshot.compact());
    else
        connection.run("INSERT INTO snapshots(id,created_at,json) VALUES(?1,?2,?3)", snapshot.id,
                       snapshot.created_at, snapshot.compact());
}

}  // namespace wick_desktop
