// A finished database dump handed to the backup run, and the checks and side
// files that turn a streamed dump file into one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "wick_core/database/config.hpp"
#include "wick_core/snapshot/database_summary.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::database {

// The summary and the temporary folder holding the dump file, "metadata.json"
// and "RESTORE.txt"; the folder goes away with the capture.
struct DumpCapture {
    DatabaseSummary summary;
    storage::TempDir folder;
};

// What one streamed run of a dump utility produced.
struct StreamResult {
    std::string sha256;  // lower-case hex of the bytes written
    std::string stderr_text;  // redacted diagnostics
    std::uint64_t bytes = 0;
};

// The dump file name by engine.
std::string dump_file_name(const DatabaseConfig& config);

// Checks the dump file, writes "metadata.json" and "RESTORE.txt" beside it
// and hands the folder over. On failure the folder is removed.
DumpCapture finish_capture(const DatabaseConfig& config, storage::TempDir folder, const std::string& file_name,
                           const std::string& tool_version, std::uint64_t started_at, const StreamResult& stream);

// The text of "RESTORE.txt" in the thread's language.
std::string restore_instructions(const DatabaseConfig& config, const std::string& file_name);

// Whole Unix seconds; 0 before 1970.
std::uint64_t now();

}  // namespace wick_core::database
