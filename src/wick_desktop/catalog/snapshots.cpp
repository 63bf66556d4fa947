/*
 * Stores snapshot records as JSON and reads a profile's history back in pages. The SNAPSHOT table
 * maps keys to struct members, and the conversions run through it, so reading and writing share
 * one list of keys. read_snapshot_page binds a cached statement, lets read_snapshots parse its
 * rows and trims the result to one page. A page's `next` value, passed back as the cursor,
 * continues the listing where that page stopped.
 */
#include "wick_desktop/catalog/snapshots.hpp"

#include "wick_core/json_record.hpp"

namespace wick_desktop {

namespace json = wick_core::json;

namespace {

// `web`, `database` and `base_id` may be missing or null, a missing `pinned`
// is false; every other key is required.
constexpr auto SNAPSHOT = json::record<Snapshot>("struct Snapshot",
                                                 json::field("id", &Snapshot::id),
                                                 json::field("profile_id", &Snapshot::profile_id),
                                                 json::field("created_at", &Snapshot::created_at),
                                                 json::field("bytes", &Snapshot::bytes),
                                                 json::field("file_count", &Snapshot::file_count),
                                                 json::field("excluded", &Snapshot::excluded),
                                                 json::field("web", &Snapshot::web),
                                                 json::field("database", &Snapshot::database),
                                                 json::field("path", &Snapshot::path),
                                                 json::field("pinned", &Snapshot::pinned).defaulted(),
                                                 json::field("base_id", &Snapshot::base_id));

}  // namespace

json::Ordered Snapshot::to_json() const { return SNAPSHOT.write(*this); }

std::string Snapshot::compact() const { return SNAPSHOT.compact(*this); }

Snapshot Snapshot::from_json(const json::Value& value) { return SNAPSHOT.read(value); }

Snapshot Snapshot::parse(std::string_view text) { return SNAPSHOT.parse(text); }

// Starts from the statement's current position, so the caller binds its parameters first. A result
// without rows gives an empty list.
std::vector<Snapshot> read_snapshots(sqlite::Statement& statement) {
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
        // The limit of 51 is HISTORY_PAGE plus one: the extra row shows whether another page
        // exists. Change the literal in both queries together with the constant.
        auto& statement = connection.cached(
            "SELECT json FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 "
            "ORDER BY created_at DESC, id DESC LIMIT 51");
        statement.bind_all(profile_id);
        rows = read_snapshots(statement);
    } else {
        // The id comparison breaks ties within one second. After the cursor (1000, "b") come the
        // rows of second 1000 with ids below "b", then older ones; comparing `created_at` alone
        // would skip the rest of that second.
        auto& statement = connection.cached(
            "SELECT json FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 "
            "AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) "
            "ORDER BY created_at DESC, id DESC LIMIT 51");
        statement.bind_all(profile_id, cursor->first, cursor->second);
        rows = read_snapshots(statement);
    }
    SnapshotPage page;
    // With 51 rows the last is dropped and the cursor is taken from the 50th, so the dropped row
    // opens the next page. Exactly 50 rows leave `next` absent.
    if (rows.size() > HISTORY_PAGE) {
        rows.resize(HISTORY_PAGE);
        page.next = SnapshotCursor(rows.back().created_at, rows.back().id);
    }
    page.snapshots = std::move(rows);
    return page;
}

Result<SnapshotPage> snapshot_page(AppState& state, std::string_view profile_id,
                                   const std::optional<SnapshotCursor>& cursor) {
    // The page is returned by value, so nothing in it refers to the connection once `with` has
    // returned.
    return answer([&] {
        return state.catalog.with(
            [&](sqlite::Connection& connection) { return read_snapshot_page(connection, profile_id, cursor); });
    });
}

// The `id` and `created_at` columns repeat values inside the JSON, so the update sets the column
// and the JSON together to keep sorting and content in step. In the SQL, `excluded` is SQLite's
// name for the row that met the conflict, not the Snapshot field.
void insert_snapshot(sqlite::Connection& connection, const Snapshot& snapshot, bool replace) {
    if (replace)
        connection.run("INSERT INTO snapshots(id,created_at,json) VALUES(?1,?2,?3) "
                       "ON CONFLICT(id) DO UPDATE SET created_at=excluded.created_at, json=excluded.json",
                       snapshot.id, snapshot.created_at, snapshot.compact());
    else
        connection.run("INSERT INTO snapshots(id,created_at,json) VALUES(?1,?2,?3)", snapshot.id,
                       snapshot.created_at, snapshot.compact());
}

}  // namespace wick_desktop
