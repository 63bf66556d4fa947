// Stand-ins for desktop-service records that the application core carries
// but whose services are still being built beside it: the overview, the
// schedule record, a running backup's events, an inspection result, a crawl
// preview and an update release. Each is the least the core reads; when the
// service's own record lands, the alias below is pointed at it and the
// stand-in goes away.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wick_core/snapshot/manifest.hpp"
#include "wick_core/transfer.hpp"
#include "wick_desktop/backup_management.hpp"
#include "wick_desktop/profiles.hpp"
#include "wick_desktop/recovery.hpp"
#include "wick_desktop/snapshots.hpp"

namespace tarnwick_iced::pending {

// A local calendar date.
struct LocalDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    friend auto operator<=>(const LocalDate&, const LocalDate&) = default;
};

// A local date and time of day; compared by date, then seconds of the day
// (with their fraction).
struct LocalDateTime {
    LocalDate date;
    double seconds = 0;  // since local midnight, [0, 86400)
    friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// One project's schedule as the overview shows it.
struct Schedule {
    std::uint16_t every_days = 1;
    double run_at = 0;  // local time of day in seconds
    std::optional<LocalDate> next_date;
    friend bool operator==(const Schedule&, const Schedule&) = default;
    // The due moment: the next date at its time of day; none without a date.
    std::optional<LocalDateTime> due() const {
        if (!next_date) return std::nullopt;
        return LocalDateTime{*next_date, run_at};
    }
};

// Validated settings of the Schedule tab; interval 0 = no schedule.
struct ScheduleSettings {
    std::uint16_t every_days = 0;
    double run_at = 0;
    friend bool operator==(const ScheduleSettings&, const ScheduleSettings&) = default;
};

// What a running backup reports.
struct BackupProgress {
    std::string phase;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    std::string unit;
    bool limit = false;  // `total` is a limit, not an expected total
    std::optional<wick_core::transfer::Event> event;
    friend bool operator==(const BackupProgress&, const BackupProgress&) = default;
};

struct BackupEvent {
    struct Progress {
        BackupProgress progress;
    };
    struct Warning {
        std::string text;
    };
    struct Log {
        std::optional<std::string> write_error;  // the log's sticky write-error text
    };
    std::variant<Progress, Warning, Log> event;
};

// An admitted backup, consumed by the run.
struct PreparedBackup {
    wick_desktop::recovery::Job job;
};

// The result of verifying or restoring an archive.
struct Inspection {
    std::string archive;
    std::optional<std::string> restored_to;
    std::uint64_t files = 0;
    // What the views read, named as the service's record names them.
    wick_core::snapshot::Manifest manifest;
    std::optional<std::string> restored;
    friend bool operator==(const Inspection&, const Inspection&) = default;
};

// A crawl preview of a web project.
struct Preview {
    std::vector<std::string> pages;
    friend bool operator==(const Preview&, const Preview&) = default;
};

// Typed HTTP secrets of the form.
struct HttpSecrets {
    std::optional<wick_core::SecretString> password;
    std::optional<wick_core::SecretString> token;
};

// A newer release offered to this computer.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    friend bool operator==(const Release&, const Release&) = default;
};

// Everything the main window shows, read in one pass.
struct Overview {
    std::vector<wick_desktop::Profile> profiles;
    std::map<std::string, Schedule> schedules;
    std::map<std::string, wick_desktop::backup_management::Policy> policies;
    std::vector<wick_desktop::Snapshot> snapshots;
    std::string archive_dir;
    std::vector<wick_desktop::recovery::Job> jobs;
    std::optional<BackupProgress> progress;
    std::string version;
    std::uint64_t snapshot_count = 0;
    std::uint64_t total_bytes = 0;
    bool archive_dir_is_default = true;
};

}  // namespace tarnwick_iced::pending
