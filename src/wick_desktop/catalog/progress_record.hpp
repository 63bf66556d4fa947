// The live progress record of a running backup: a plain value, kept here
// below catalog.hpp, whose state holds the slot for the overview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wick_core/transfer.hpp"

namespace wick_desktop {

// One progress record; copied whenever it is stored or sent.
struct BackupProgress {
    std::string job_id;
    std::string phase;  // ready to show, in the run's language
    std::string unit;   // "files", "MiB", "URL", "pages" or empty
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0: unknown
    bool limit = false;       // `total` is a limit, not an expected total
    std::optional<wick_core::transfer::Event> event;

    friend bool operator==(const BackupProgress&, const BackupProgress&) = default;
};

}  // namespace wick_desktop
