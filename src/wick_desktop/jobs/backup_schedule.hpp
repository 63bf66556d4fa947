// Backup schedules: every N days at a local time of day, one row per project
// in the catalog table `backup_schedules`.
//
// Dates and times here are local and carry no time zone: "today" is the
// local calendar date of the machine's clock at the moment of the call, and a
// run is due once the local date and time reach `next_date` at `run_at`. A
// due schedule is claimed: in one catalog transaction its next date moves to
// the claim's own date plus the interval (so runs missed while the program
// was closed are not repeated) and the backup job is created. The move is a
// compare-and-set on the row as the caller read it, so of two claims of one
// due date only one gets a job, even across processes and restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/jobs/recovery.hpp"

namespace wick_desktop::backup_schedule {

// A local time of day: seconds since midnight (0 to 86399) and a fraction in
// nanoseconds.
struct TimeOfDay {
    std::uint32_t seconds = 0;
    std::uint32_t nanos = 0;
    friend auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;

    // Fails unless hours < 24, minutes and seconds < 60, nanos < 10^9.
    static TimeOfDay from(unsigned hours, unsigned minutes, unsigned seconds, std::uint32_t nanos = 0);
    // "HH:MM:SS", then "." and 3, 6 or 9 digits only when there is a fraction.
    std::string text() const;
    // The `text` form, with a fraction of 1 to 9 digits; anything else fails.
    static TimeOfDay parse(std::string_view text);
};

using Date = std::chrono::year_month_day;

// "YYYY-MM-DD" of a date between years 1 and 9999.
std::string date_text(Date date);
// The `date_text` form of a valid date; anything else fails.
Date parse_date(std::string_view text);
// `date` plus `days`; past 9999-12-31 fails with "The next run date is out
// of range".
Date add_days(Date date, std::uint32_t days);

// A local date and time of day, as the machine's clock shows it.
struct LocalDateTime {
    Date date;
    TimeOfDay time;
    friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// The local date and time of `instant` in the process's time zone (TZ).
LocalDateTime local_time(std::chrono::system_clock::time_point instant);
LocalDateTime local_now();

struct Schedule {
    std::uint16_t every_days = 1;  // never 0
    TimeOfDay run_at;
    Date next_date;
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

// What the Schedule tab saves; `every_days` 0 = no schedule.
struct Settings {
    TimeOfDay run_at;
    std::uint16_t every_days = 0;
};

// Creates `backup_schedules` (one step of the catalog's schema transaction).
void init(sqlite::Connection& connection);

// The schedules of existing projects by project id. A row that does not
// convert (interval 0 or out of range, a time or date that does not parse)
// fails the whole list. Caller holds the catalog mutex.
std::map<std::string, Schedule> list(sqlite::Connection& connection);

// Stores a project's schedule under the catalog mutex: "Project not found"
// for an unknown project; interval 0 deletes the schedule; otherwise the
// first date is today when `now`'s time is not later than `run_at`, else
// tomorrow, and a stored schedule keeps its next date unless the interval or
// the time changed. Errors as their text.
Result<Done> save(AppState& state, std::string_view project_id, const Settings& settings, const LocalDateTime& now);
Result<Done> save(AppState& state, std::string_view project_id, const Settings& settings);

// Claims the run of `seen` (the schedule as the caller last read it) at the
// local date and time `now`: none when it is not due yet (the catalog is not
// touched) or when the row no longer equals `seen` (another claim won, or the
// schedule changed); otherwise the new "running" backup job, created in the
// same transaction that moved the next date. On failure nothing changed.
Result<std::optional<recovery::Job>> claim(AppState& state, std::string_view project_id, const Schedule& seen,
                                           const LocalDateTime& now);

}  // namespace wick_desktop::backup_schedule
