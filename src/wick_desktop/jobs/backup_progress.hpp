// What a running backup reports: the live progress record, kept in the
// state's progress slot for the overview and handed with every log line and
// warning to the event sink of the user interface; and the callbacks the run
// gives the engine, which turn its notices into job-log lines and progress.
//
// The record (progress_record.hpp, below catalog.hpp, whose state holds the
// slot) and the event types are plain values. The stream and the
// callbacks are called from the run's worker thread and from engine threads:
// everything here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wick_core/transfer.hpp"
#include "wick_desktop/jobs/backup_log.hpp"
#include "wick_desktop/catalog/progress_record.hpp"

namespace wick_core::snapshot {
struct ArchiveProgress;
}

namespace wick_desktop {

struct AppState;

// What the event sink receives.
struct BackupEvent {
    struct Progress {
        BackupProgress progress;
    };
    struct Warning {
        std::string text;
    };
    struct Log {
        std::string job_id;
        backup_log::Entry entry;
        std::optional<std::string> error;  // the log's sticky write-error text
    };
    std::variant<Progress, Warning, Log> value;
};

// The user interface's sink: shared and called from any thread, outside every
// lock of the services.
using EventSink = std::function<void(const BackupEvent&)>;

// The reporting channel of one run. Holds the state for its progress slot;
// the sink may be empty (nothing is sent then).
class ProgressStream {
public:
    ProgressStream(std::string job_id, std::shared_ptr<AppState> app, EventSink sink);

    // Replaces the state's progress record with a copy (a poisoned slot is
    // left as it is), then sends it to the sink.
    void send(const BackupProgress& progress) const;
    // A record of this job without a transfer event, sent. It is also the
    // count that later transfers without a count of their own are shown with.
    void report(std::uint64_t done, std::uint64_t total, std::string_view phase, std::string_view unit,
                bool limit) const;
    // A transfer that carries no count (a page or resource of a crawl): the
    // last reported count with this transfer, sent; with no count reported
    // yet, a record of the transfer alone.
    void uncounted(const wick_core::transfer::Event& event) const;
    // Sends a written log line with the log's sticky error text.
    void log(const std::pair<backup_log::Entry, std::optional<std::string>>& written) const;
    // Sends a warning text.
    void warn(std::string text) const;

    const std::string& job_id() const { return job_id_; }

private:
    std::string job_id_;
    std::shared_ptr<AppState> app_;
    EventSink sink_;
    struct Reported {
        std::mutex mutex;
        std::optional<BackupProgress> record;
    };
    std::shared_ptr<Reported> reported_ = std::make_shared<Reported>();
};

// Clears the state's progress slot (a poisoned slot is left as it is).
void clear_progress(AppState& state);
// A copy of the state's progress record; none when there is none or the slot
// is poisoned.
std::optional<BackupProgress> current_progress(AppState& state);

// The unit text of file counts: "files" / "файлов".
std::string files_unit();
// A file count in words, by the language's plural rules: "1 файл", "3 файла",
// "5 файлов" / "1 file", "5 files".
std::string file_count(std::uint64_t count);

namespace backup_run {

// The per-thread transfer observer of a run: every event that is not
// "progress" goes to the log (and the sink as a log event); every event
// becomes the progress record (done = index, minus one unless "completed",
// never below 0; total = count; unit files), except an event without index
// and count, which is shown with the last reported count (`uncounted`). The
// stream and the journal must outlive the observer.
wick_core::transfer::Observer transfer_observer(const ProgressStream& stream, const backup_log::Journal& journal);

// The per-thread retry observer: a "retry" log line "{} · retry {}/{}" (label,
// attempt, 3), sent as a log event and reported as the phase.
std::function<void(std::string_view, unsigned)> retry_observer(const ProgressStream& stream,
                                                               const backup_log::Journal& journal);

// The archive writer's progress callback for one run: scanning reports at
// most every 200 ms (and its first notice) and log lines at most every 5 s;
// the copy phase and, for a streamed SFTP walk, the walk lines. `sftp` is
// whether the project's source kind is exactly "sftp". Called on the run's
// worker thread.
std::function<void(const wick_core::snapshot::ArchiveProgress&)> archive_progress(const ProgressStream& stream,
                                                                                  const backup_log::Journal& journal,
                                                                                  bool sftp);

// The dump's progress callback: whole MiB dumped out of the database's
// `max_megabytes`, reported as a limit under the dump's phase.
std::function<void(std::uint64_t bytes)> dump_progress(const ProgressStream& stream, std::string phase,
                                                       std::uint64_t max_megabytes);

// Appends a job line and sends it as a log event.
void log_line(const ProgressStream& stream, const backup_log::Journal& journal, std::string_view status,
              std::string_view message);

}  // namespace backup_run
}  // namespace wick_desktop
