/*
 * Keeps interval schedules in the catalog and hands out the backup job when one comes due.
 * Settings become a row through `save`, `list` reads rows back into values, and `claim` trades a
 * due row for a new job while moving the row's date on. Rows hold times and dates as text, and
 * both `save` and `claim` compare that text inside SQL, so the formatting functions must give one
 * fixed spelling for each value. Errors thrown below the public calls come back as results through
 * `answer`.
 */
#include "wick_desktop/jobs/backup_schedule.hpp"

#include <cstdio>
#include <ctime>

#include "wick_core/i18n.hpp"

namespace wick_desktop::backup_schedule {

namespace chrono = std::chrono;
using wick_core::Error;

namespace {

// A fifth year digit would break the ten-character form that `parse_date` insists on, so dates
// stop here.
constexpr Date LAST_DATE{chrono::year(9999), chrono::December, chrono::day(31)};

[[noreturn]] void out_of_range() {
    throw Error(std::string(wick_core::i18n::text("Дата следующего запуска вне поддерживаемого диапазона",
                                                  "The next run date is out of range")));
}

// Reads exactly `width` decimal digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t width) {
    // A field reaching past the end gives none, so callers may pass short text without measuring
    // it first.
    if (at + width > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

}  // namespace

TimeOfDay TimeOfDay::from(unsigned hours, unsigned minutes, unsigned seconds, std::uint32_t nanos) {
    if (hours > 23 || minutes > 59 || seconds > 59 || nanos > 999'999'999)
        throw Error("invalid time of day");
    return TimeOfDay{hours * 3600 + minutes * 60 + seconds, nanos};
}

std::string TimeOfDay::text() const {
    char out[32];
    // For 3661 seconds this prints 01:01:01: 3661 / 3600 is 1, 61 % 60 is 1 and 3661 % 60 is 1.
    std::snprintf(out, sizeof out, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
    std::string result = out;
    if (nanos == 0) return result;
    // The shortest exact group of digits is chosen: 250000000 ns gives ".250", 250000 ns gives
    // ".000250" and 1500 ns gives ".000001500".
    if (nanos % 1'000'000 == 0) std::snprintf(out, sizeof out, ".%03u", nanos / 1'000'000);
    else if (nanos % 1000 == 0) std::snprintf(out, sizeof out, ".%06u", nanos / 1000);
    else std::snprintf(out, sizeof out, ".%09u", nanos);
    return result + out;
}

TimeOfDay TimeOfDay::parse(std::string_view text) {
    auto hours = digits(text, 0, 2), minutes = digits(text, 3, 2), seconds = digits(text, 6, 2);
    // The separators are read last: once the seconds were found the text has at least 8
    // characters, so indexes 2 and 5 exist.
    if (!hours || !minutes || !seconds || text[2] != ':' || text[5] != ':')
        throw Error("invalid time of day: " + std::string(text));
    std::uint32_t nanos = 0;
    if (text.size() > 8) {
        std::size_t width = text.size() - 9;
        auto fraction = text[8] == '.' && width >= 1 && width <= 9 ? digits(text, 9, width) : std::nullopt;
        if (!fraction) throw Error("invalid time of day: " + std::string(text));
        nanos = *fraction;
        // Scales the digits up to nanoseconds: ".25" has width 2, so 25 is multiplied by ten seven
        // times to 250000000.
        for (std::size_t i = width; i < 9; ++i) nanos *= 10;
    }
    try {
        return from(*hours, *minutes, *seconds, nanos);
    } catch (const Error&) {
        throw Error("invalid time of day: " + std::string(text));
    }
}

std::string date_text(Date date) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return out;
}

Date parse_date(std::string_view text) {
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    if (text.size() != 10 || !year || !month || !day || text[4] != '-' || text[7] != '-')
        throw Error("invalid date: " + std::string(text));
    Date date{chrono::year(static_cast<int>(*year)), chrono::month(*month), chrono::day(*day)};
    // `ok` refuses days such as 2023-02-29 but accepts year 0, which therefore needs its own test.
    if (!date.ok() || *year == 0) throw Error("invalid date: " + std::string(text));
    return date;
}

Date add_days(Date date, std::uint32_t days) {
    auto last = chrono::sys_days(LAST_DATE);
    auto from = chrono::sys_days(date);
    // The room left is compared before adding, so the sum cannot pass the limit: from 9999-12-30
    // one day is left, so adding 1 works and adding 2 fails.
    if (from > last || (last - from).count() < static_cast<std::int64_t>(days)) out_of_range();
    return Date(from + chrono::days(days));
}

LocalDateTime local_time(chrono::system_clock::time_point instant) {
    // Rounding down keeps the remainder non-negative before 1970 too: half a second before the
    // epoch becomes second -1 plus 500000000 ns.
    auto seconds = chrono::floor<chrono::seconds>(instant);
    std::time_t t = chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    if (!::localtime_r(&t, &local)) throw Error("the local time is out of range");
    // A leap second reads as the last second of its minute.
    unsigned second = static_cast<unsigned>(local.tm_sec > 59 ? 59 : local.tm_sec);
    auto nanos = static_cast<std::uint32_t>(chrono::duration_cast<chrono::nanoseconds>(instant - seconds).count());
    return LocalDateTime{
        Date{chrono::year(local.tm_year + 1900), chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
             chrono::day(static_cast<unsigned>(local.tm_mday))},
        TimeOfDay::from(static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min), second, nanos)};
}

LocalDateTime local_now() { return local_time(chrono::system_clock::now()); }

void init(sqlite::Connection& connection) {
    connection.execute(
        "CREATE TABLE IF NOT EXISTS backup_schedules(profile_id TEXT PRIMARY KEY, "
        "every_days INTEGER NOT NULL CHECK(every_days BETWEEN 1 AND 65535), run_at TEXT NOT NULL, "
        "next_date TEXT NOT NULL);");
}

std::map<std::string, Schedule> list(sqlite::Connection& connection) {
    sqlite::Statement& query = connection.cached(
        "SELECT s.profile_id, s.every_days, s.run_at, s.next_date FROM backup_schedules s "
        "JOIN profiles p ON p.id = s.profile_id");
    query.reset();
    std::map<std::string, Schedule> out;
    try {
        while (query.step()) {
            std::int64_t every = query.integer(1);
            // Checked before the narrowing cast, which would turn 65536 into 0.
            if (every < 1 || every > 65535) throw Error("invalid schedule interval: " + std::to_string(every));
            out[query.text(0)] = Schedule{static_cast<std::uint16_t>(every), TimeOfDay::parse(query.text(2)),
                                          parse_date(query.text(3))};
        }
    } catch (...) {
        // The cached statement is used again by later calls, so it must not stay in the middle of
        // its rows when a conversion throws.
        query.reset();
        throw;
    }
    query.reset();
    return out;
}

Result<Done> save(AppState& state, std::string_view project_id, const Settings& settings, const LocalDateTime& now) {
    return answer([&] {
        state.catalog.with([&](sqlite::Connection& connection) {
            sqlite::Statement& exists = connection.cached("SELECT EXISTS(SELECT 1 FROM profiles WHERE id=?1)");
            exists.bind_all(project_id);
            bool found = exists.step() && exists.boolean(0);
            exists.reset();
            if (!found) throw Error(std::string(wick_core::i18n::text("Проект не найден", "Project not found")));
            if (settings.every_days == 0) {
                connection.run("DELETE FROM backup_schedules WHERE profile_id=?1", project_id);
                return;
            }
            // With `run_at` 03:00:00, a save at exactly 03:00:00 on the 10th starts on the 10th,
            // and one at 03:00:01 starts on the 11th.
            Date first = now.time <= settings.run_at ? now.date : add_days(now.date, 1);
            // The stored next date survives a save that changes neither the
            // interval nor the time.
            connection.run(
                "INSERT INTO backup_schedules(profile_id,every_days,run_at,next_date) VALUES(?1,?2,?3,?4) "
                "ON CONFLICT(profile_id) DO UPDATE SET every_days=excluded.every_days, run_at=excluded.run_at, "
                "next_date=excluded.next_date "
                "WHERE backup_schedules.every_days<>excluded.every_days OR backup_schedules.run_at<>excluded.run_at",
                project_id, static_cast<std::int64_t>(settings.every_days), settings.run_at.text(), date_text(first));
        });
        return Done{};
    });
}

Result<Done> save(AppState& state, std::string_view project_id, const Settings& settings) {
    return save(state, project_id, settings, local_now());
}

Result<std::optional<recovery::Job>> claim(AppState& state, std::string_view project_id, const Schedule& seen,
                                           const LocalDateTime& now) {
    return answer([&]() -> std::optional<recovery::Job> {
        // The date is compared before the time because the members are declared in that order; an
        // exact match counts as due.
        if (now < LocalDateTime{seen.next_date, seen.run_at}) return std::nullopt;
        // Counted from today, not from the missed date: a weekly run due on 1 March and claimed on
        // 20 March moves to 27 March. An out-of-range date fails here, before the row is touched.
        Date next = add_days(now.date, seen.every_days);
        return state.catalog.with([&](sqlite::Connection& connection) -> std::optional<recovery::Job> {
            sqlite::Transaction transaction(connection);
            // Every field of `seen` takes part in the match, so a row edited or claimed since it
            // was read updates nothing and no job is made.
            std::int64_t moved = connection.run(
                "UPDATE backup_schedules SET next_date=?5 WHERE profile_id=?1 AND every_days=?2 AND run_at=?3 "
                "AND next_date=?4",
                project_id, static_cast<std::int64_t>(seen.every_days), seen.run_at.text(),
                date_text(seen.next_date), date_text(next));
            if (moved == 0) return std::nullopt;
            recovery::Job job = recovery::new_job("backup", std::string(project_id), std::nullopt, std::nullopt);
            // Saved before the commit, so an error here keeps the date from moving without a job.
            recovery::save(connection, job);
            transaction.commit();
            return job;
        });
    });
}

}  // namespace wick_desktop::backup_schedule
