// The project page's schedule and retention tabs: what the user types, filled
// from the stored schedule and retention policy, and read back on saving.
// Main thread only, like the rest of the App state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wick_desktop/backup_management.hpp"

namespace tarnwick_iced::form {

// A local time of day to the minute, the schedule tab's precision.
struct ClockTime {
    std::uint8_t hour = 0;    // 0..=23
    std::uint8_t minute = 0;  // 0..=59
    friend bool operator==(const ClockTime&, const ClockTime&) = default;
};

// What a schedule stores as far as the tab is concerned: back up every
// `every_days` days (1..=65535) at `run_at` local time.
struct ScheduleSettings {
    std::uint16_t every_days = 1;
    ClockTime run_at;
    friend bool operator==(const ScheduleSettings&, const ScheduleSettings&) = default;
};

struct ScheduleForm {
    std::string days;  // interval in days as typed
    std::string time;  // local start time as typed, "HH:MM"
    bool enabled = false;

    // With a stored schedule its interval and time, switched on; without one
    // "1", "03:00" and switched off.
    static ScheduleForm from(const std::optional<ScheduleSettings>& stored);
    // None when switched off (the project is to have no schedule; the texts
    // are not looked at); else the interval and the time, or a
    // wick_core::Error with the message for the first bad text (days first)
    // in the calling thread's language.
    std::optional<ScheduleSettings> settings() const;
};

struct PolicyForm {
    std::string keep_latest;  // empty = no limit
    bool incremental = false;

    static PolicyForm from(const wick_desktop::backup_management::Policy& policy);
};

}  // namespace tarnwick_iced::form
