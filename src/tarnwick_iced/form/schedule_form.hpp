// The project page's schedule and retention tabs: what the user types, filled
// from the stored schedule and retention policy, and read back on saving.
// Main thread only, like the rest of the App state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"

namespace tarnwick_iced::form {

struct ScheduleForm {
    std::string days;  // interval in days as typed
    std::string time;  // local start time as typed, "HH:MM"
    bool enabled = false;

    // With a stored schedule its interval and time, switched on; without one
    // "1", "03:00" and switched off.
    static ScheduleForm from(const std::optional<wick_desktop::backup_schedule::Schedule>& stored);
    // None when switched off (the project is to have no schedule; the texts
    // are not looked at); else the interval (1..=65535) and the time to the
    // minute, or a wick_core::Error with the message for the first bad text
    // (days first) in the calling thread's language.
    std::optional<wick_desktop::backup_schedule::Settings> settings() const;
};

struct PolicyForm {
    std::string keep_latest;  // empty = no limit
    bool incremental = false;

    static PolicyForm from(const wick_desktop::backup_management::Policy& policy);
};

}  // namespace tarnwick_iced::form
