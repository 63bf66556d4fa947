// Snapshot records: one catalog row per archived copy, and the history pages
// through which the project page lists a project's copies, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wick_core/snapshot/database_summary.hpp"
#include "wick_core/json.hpp"
#include "wick_core/snapshot/web_summary.hpp"
#include "wick_core/web/report.hpp"
#include "wick_desktop/catalog/catalog.hpp"

namespace wick_desktop {

// One archived copy, stored as JSON in the `json` column of `snapshots`.
struct Snapshot {
    std::string id;  // a UUID; the archive file's stem (for a backup, the job id)
    std::string profile_id;
    std::uint64_t created_at = 0;  // Unix seconds (the manifest's creation time)
    std::uint64_t bytes = 0;       // size of the archive file
    std::uint64_t file_count = 0;
    std::uint64_t excluded = 0;
    std::optional<wick_core::web::WebSummary> web;
    std::optional<wick_core::database::DatabaseSummary> database;
    std::string path;  // absolute path of the archive file
    bool pinned = false;
    std::optional<std::string> base_id;  // absent for a full copy

    friend bool operator==(const Snapshot&, const Snapshot&) = default;

    // All eleven keys in declaration order; absent optionals as null.
    wick_core::json::Ordered to_json() const;
    std::string compact() const;
    // Any key order, unknown keys skipped, a key twice refused; `web`,
    // `database`, `base_id` may be missing or null, `pinned` missing = false,
    // the other keys required; unsigned fields refuse negative and fractional
    // numbers.
    static Snapshot from_json(const wick_core::json::Value& value);
    static Snapshot parse(std::string_view text);
};

// The (created_at, id) of the last copy of a page.
using SnapshotCursor = std::pair<std::uint64_t, std::string>;

// One page of a project's history: at most 50 copies, newest first (by
// `created_at`, then `id`, both descending); `next` is absent on the last page.
struct SnapshotPage {
    std::vector<Snapshot> snapshots;
    std::optional<SnapshotCursor> next;

    friend bool operator==(const SnapshotPage&, const SnapshotPage&) = default;
};

inline constexpr std::size_t HISTORY_PAGE = 50;

// The page of `profile_id` after `cursor` (the first page without one), read
// on `connection`; a row that cannot be read fails the page. The caller holds
// the catalog mutex.
SnapshotPage read_snapshot_page(sqlite::Connection& connection, std::string_view profile_id,
                                const std::optional<SnapshotCursor>& cursor);

// `read_snapshot_page` under the state's catalog mutex; errors as their text.
Result<SnapshotPage> snapshot_page(AppState& state, std::string_view profile_id,
                                   const std::optional<SnapshotCursor>& cursor);

// Reads every row of `statement` (column 0 the record's JSON) as a Snapshot;
// the first failure fails the whole list.
std::vector<Snapshot> read_snapshots(sqlite::Statement& statement);

// Inserts the snapshot row; with `replace`, a conflicting id gets the new
// `created_at` and `json`, else the conflict is an error.
void insert_snapshot(sqlite::Connection& connection, const Snapshot& snapshot, bool replace);

}  // namespace wick_desktop
