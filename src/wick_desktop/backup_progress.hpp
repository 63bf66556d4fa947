// The live progress record of a running backup, kept in the state's
// current-progress slot for the overview.
// NOTE: the least form of the record the backup run's progress stream owns;
// that stream (its sender and its events) is not here yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wick_core/transfer.hpp"

namespace wick_desktop {

struct BackupProgress {
    std::string job_id;
    std::string phase;  // ready-to-show text in the run's language
    std::string unit;   // "files", "MiB", "URL" or empty
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0 = unknown
    bool limit = false;       // `total` is a limit, not an expected total
    std::optional<wick_core::transfer::Event> event;

    friend bool operator==(const BackupProgress&, const BackupProgress&) = default;
};

}  // namespace wick_desktop
