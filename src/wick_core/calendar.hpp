// Calendar dates read from peers' texts (listings, manifests) as days since
// 1970-01-01 in the proleptic Gregorian calendar, the day of a Unix time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace wick_core::calendar {

// The days since 1970-01-01 of `year`-`month`-`day`; none for a date the
// calendar does not have (month 13, 30 February, 29 February of a common year).
inline std::optional<std::int64_t> days_since_epoch(int year, unsigned month, unsigned day) {
    if (month > 12 || day > 31) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace wick_core::calendar
