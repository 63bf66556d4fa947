// A finished database dump handed to the backup run.
#pragma once

#include "wick_core/database/summary.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::database {

// The summary and the temporary folder holding the dump file, "metadata.json"
// and "RESTORE.txt"; the folder goes away with the capture.
struct DumpCapture {
    DatabaseSummary summary;
    storage::TempDir folder;
};

}  // namespace wick_core::database
