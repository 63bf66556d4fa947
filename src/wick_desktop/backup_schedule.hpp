// Backup schedules: the catalog table of every project's interval, local time
// and next run date.
#pragma once

#include "wick_desktop/sqlite.hpp"

namespace wick_desktop::backup_schedule {

// Creates `backup_schedules` (one step of the catalog's schema transaction).
void init(sqlite::Connection& connection);

}  // namespace wick_desktop::backup_schedule
