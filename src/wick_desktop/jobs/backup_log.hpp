// The job log: one file of JSON lines per job in the data root's `logs`
// folder, written by the backup run and its engine callbacks, read back by
// the user interface (the last lines) and exported on request.
//
// A line is {"sequence":n,"time":unix seconds,"event":{transfer event}},
// compact, ended by one line feed. Only final job lines ("completed",
// "failed", "stopped") are flushed to disk, so that the many transfer lines
// do not slow a run down. A write failure never stops the run: it becomes
// the journal's sticky error text, returned with every later line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wick_core/json.hpp"
#include "wick_core/transfer.hpp"

namespace wick_desktop::backup_log {

// Entries kept by `tail`, and the bytes it reads from the end of a log.
inline constexpr std::size_t TAIL_ENTRIES = 200;
inline constexpr std::uint64_t TAIL_BYTES = 512 * 1024;

// One log line.
struct Entry {
    std::uint64_t sequence = 0;  // 1 for the first line of a journal
    std::uint64_t time = 0;      // Unix seconds; 0 before 1970
    wick_core::transfer::Event event;

    friend bool operator==(const Entry&, const Entry&) = default;

    // Keys in the order sequence, time, event.
    wick_core::json::Ordered to_json() const;
    // All three keys required, other keys skipped.
    static Entry from_json(const wick_core::json::Value& value);
    static Entry parse(std::string_view text);
};

// The end of a log as the user interface shows it.
struct Tail {
    std::string path;            // the log file's path (invalid UTF-8 replaced)
    std::vector<Entry> entries;  // oldest first, at most TAIL_ENTRIES
    friend bool operator==(const Tail&, const Tail&) = default;
};

// The log file of a job: `logs/<job id>.jsonl` in the data root. The id must
// be a canonical UUID (lower-case, hyphenated) before it is joined into a
// path; anything else fails with "Invalid job id".
std::filesystem::path path(const std::filesystem::path& data_root, std::string_view job_id);

// A job line's phase: "Job" / "Задание" in the calling thread's language.
std::string job_phase();

// Whether an event is a final job line: its phase is the job phase in either
// language (as the table of known pairs shows it now) and its status is
// exactly "completed", "failed" or "stopped". Such lines are flushed to disk.
bool is_final_line(const wick_core::transfer::Event& event);

// The shared writer of one job's log. Copies share the same file, sequence
// and sticky error; every method is safe to call from any thread, and a
// line's sequence number and its write are one step, so lines never
// interleave and appear in sequence order.
class Journal {
public:
    // Creates the job's log file new (0600; an existing file is refused) in
    // the private `logs` folder, which is made when missing. Fails with the
    // system's error, or "Invalid job id"; the caller adds "Could not create
    // the backup log ({})".
    static Journal create(const std::filesystem::path& data_root, std::string_view job_id);

    // Appends a transfer event as it is. Never fails: the entry is returned
    // also when writing it failed, with the sticky error text when one is set
    // ("Could not save the log ({})", kept for the journal's life).
    std::pair<Entry, std::optional<std::string>> append(const wick_core::transfer::Event& event) const;

    // Appends a job line (phase `job_phase()`, empty path, `status`, the
    // message as reason, counts 0, no total), as `append`. After a final
    // line ("completed", "failed", "stopped") the file is flushed to disk.
    std::pair<Entry, std::optional<std::string>> status(std::string_view status, std::string_view message) const;

    // The sticky error text, if a write failed.
    std::optional<std::string> error() const;
    const std::filesystem::path& file() const;

private:
    struct Writer;
    explicit Journal(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
    std::shared_ptr<Writer> writer_;
};

// The last TAIL_ENTRIES entries of a job's log, read from its last TAIL_BYTES
// bytes (a partial first line is dropped, damaged lines are skipped); a log
// that does not exist gives its path and no entries. Fails only on the id
// check and on opening or reading errors. May run while the job still writes:
// it reads up to the length it saw when it started.
Tail tail(const std::filesystem::path& data_root, std::string_view job_id);

// Copies a job's log to `target`, an absolute path, through a temporary file
// in the target's folder (flushed, renamed over an existing file, folder
// flushed). Refuses a relative target ("Choose an absolute path for the
// log"), the log itself, also through a link ("This is the original log"),
// and a target without a folder ("Choose a folder for the log"). On failure
// the temporary file is removed.
void export_log(const std::filesystem::path& data_root, std::string_view job_id,
                const std::filesystem::path& target);

}  // namespace wick_desktop::backup_log
