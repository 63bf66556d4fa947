/*
 * Creates the schedule table, in which SQLite itself refuses an interval outside 1 to 65535 days.
 */
#include "wick_desktop/backup_schedule.hpp"

namespace wick_desktop::backup_schedule {

void init(sqlite::Connection& connection) {
    connection.execute(
        "CREATE TABLE IF NOT EXISTS backup_schedules(profile_id TEXT PRIMARY KEY, "
        "every_days INTEGER NOT NULL CHECK(every_days BETWEEN 1 AND 65535), run_at TEXT NOT NULL, "
        "next_date TEXT NOT NULL);");
}

}  // namespace wick_desktop::backup_schedule
