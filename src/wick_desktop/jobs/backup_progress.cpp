/*
 * Turns engine notices into progress records, log lines and warnings for the user interface. The
 * factories in `backup_run` return callbacks that word a notice and pass it to the
 * `ProgressStream`, which updates the state's slot and calls the sink. A log line goes through the
 * journal first, and the sink gets the entry the journal returned. `report` also remembers its
 * record, and `uncounted` reuses it for transfers without numbers. The callbacks hold the stream
 * by reference but their own copy of the journal, which shares the same writer.
 */
#include "wick_desktop/jobs/backup_progress.hpp"

#include <chrono>
#include <utility>

#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_desktop/catalog/catalog.hpp"

namespace wick_desktop {

using wick_core::i18n::text;

ProgressStream::ProgressStream(std::string job_id, std::shared_ptr<AppState> app, EventSink sink)
    : job_id_(std::move(job_id)), app_(std::move(app)), sink_(std::move(sink)) {}

void ProgressStream::send(const BackupProgress& progress) const {
    // Without a state only the sink is served. The slot access ends before the sink is called, so
    // the sink itself may read the current progress.
    if (app_) {
        try {
            app_->progress.with([&](std::optional<BackupProgress>& slot) { slot = progress; });
        } catch (const wick_core::Error&) {
            // A poisoned slot keeps what it has; the sink still hears the record.
        }
    }
    if (sink_) sink_(BackupEvent{BackupEvent::Progress{progress}});
}

void ProgressStream::report(std::uint64_t done, std::uint64_t total, std::string_view phase, std::string_view unit,
                            bool limit) const {
    BackupProgress record{job_id_, std::string(phase), std::string(unit), done, total, limit, std::nullopt};
    {
        // Stored before sending, and the lock ends with this block so the sink never runs under
        // it. Two threads reporting at once may therefore reach the sink in a different order than
        // they were stored.
        std::lock_guard lock(reported_->mutex);
        reported_->record = record;
    }
    send(record);
}

void ProgressStream::uncounted(const wick_core::transfer::Event& event) const {
    std::optional<BackupProgress> record;
    {
        std::lock_guard lock(reported_->mutex);
        record = reported_->record;
    }
    if (!record) record = BackupProgress{job_id_, event.phase, files_unit(), 0, 0, false, std::nullopt};
    // Only the local copy gets the event; the remembered record stays free of it, so the next
    // uncounted transfer starts from the plain count again.
    record->event = event;
    send(*record);
}

void ProgressStream::log(const std::pair<backup_log::Entry, std::optional<std::string>>& written) const {
    if (sink_) sink_(BackupEvent{BackupEvent::Log{job_id_, written.first, written.second}});
}

void ProgressStream::warn(std::string warning) const {
    if (sink_) sink_(BackupEvent{BackupEvent::Warning{std::move(warning)}});
}

void clear_progress(AppState& state) {
    try {
        state.progress.with([](std::optional<BackupProgress>& slot) { slot.reset(); });
    } catch (const wick_core::Error&) {
    }
}

std::optional<BackupProgress> current_progress(AppState& state) {
    try {
        // The lambda returns by value, so the record is copied while the slot is held and no
        // reference to it escapes.
        return state.progress.with([](std::optional<BackupProgress>& slot) { return slot; });
    } catch (const wick_core::Error&) {
        return std::nullopt;
    }
}

std::string files_unit() { return std::string(text("файлов", "files")); }

std::string file_count(std::uint64_t count) {
    // The Russian categories follow the last digits, not the size: 21 takes "one" and 11 takes
    // "many". "other" is there for fractions, which an integer count does not reach.
    return wick_core::i18n::plural("{0, plural, one{# файл} few{# файла} many{# файлов} other{# файла}}",
                                   "{0, plural, one{# file} other{# files}}", count);
}

namespace backup_run {

void log_line(const ProgressStream& stream, const backup_log::Journal& journal, std::string_view status,
              std::string_view message) {
    stream.log(journal.status(status, message));
}

wick_core::transfer::Observer transfer_observer(const ProgressStream& stream, const backup_log::Journal& journal) {
    return [&stream, journal](const wick_core::transfer::Event& event) {
        if (event.status != "progress") stream.log(journal.append(event));
        // A crawl's requests are counted by the crawl, not one by one.
        if (event.count == 0 && event.index == 0) return stream.uncounted(event);
        // The index counts from 1. For file 3 of 10, "completed" gives 3 done, while any other
        // status gives 2, as that file is not finished. The test for 0 keeps the unsigned
        // subtraction from wrapping to a huge number.
        std::uint64_t done = event.status == "completed" ? event.index : (event.index > 0 ? event.index - 1 : 0);
        stream.send(BackupProgress{stream.job_id(), event.phase, files_unit(), done, event.count, false, event});
    };
}

std::function<void(std::string_view, unsigned)> retry_observer(const ProgressStream& stream,
                                                               const backup_log::Journal& journal) {
    return [&stream, journal](std::string_view label, unsigned attempt) {
        std::string message = wick_core::i18n::format("{}: повторная попытка {}/{}", "{} · retry {}/{}", label,
                                                      attempt, wick_core::retry::MAX_ATTEMPTS);
        stream.log(journal.status("retry", message));
        // Going through `report` makes the retry text the remembered record too, so uncounted
        // transfers that follow show it as their phase until the next report.
        stream.report(0, 0, message, "", false);
    };
}

std::function<void(const wick_core::snapshot::ArchiveProgress&)> archive_progress(const ProgressStream& stream,
                                                                                  const backup_log::Journal& journal,
                                                                                  bool sftp) {
    using Clock = std::chrono::steady_clock;
    using wick_core::snapshot::ArchiveProgress;
    struct Moments {
        Clock::time_point report;
        Clock::time_point log;
    };
    auto start = Clock::now();
    // Shared because the callback may be copied and the copies must keep one timing. There is no
    // lock around it, so calls must not overlap. Both moments start at creation, so a scan shorter
    // than 5 seconds writes no log line.
    auto moments = std::make_shared<Moments>(Moments{start, start});
    return [&stream, journal, sftp, moments](const ArchiveProgress& notice) {
        const auto now = Clock::now();
        if (auto* scanning = std::get_if<ArchiveProgress::Scanning>(&notice.value)) {
            // A count of 0 passes at once so that the phase appears without delay. After a report,
            // a notice 90 ms later is dropped and one at 210 ms is sent; dropped counts are not
            // lost, since each notice carries the running total.
            if (scanning->found == 0 || now - moments->report >= std::chrono::milliseconds(200)) {
                // The total is 0 because the number of files is unknown until the scan ends.
                stream.report(scanning->found, 0, text("Обход папок, найдено файлов", "Scanning folders, files found"),
                              files_unit(), false);
                moments->report = now;
            }
            if (now - moments->log >= std::chrono::seconds(5)) {
                log_line(stream, journal, "progress",
                         wick_core::i18n::format("Обход папок. Найдено файлов: {}", "Scanning folders. Files found: {}",
                                                 scanning->found));
                moments->log = now;
            }
        } else if (auto* copying = std::get_if<ArchiveProgress::Copying>(&notice.value)) {
            // An SFTP walk copies files as it finds them, so here the total names files already
            // copied. Other sources have a finished list first, announced once by the notice with
            // nothing done yet.
            if (sftp) {
                log_line(stream, journal, "progress",
                         wick_core::i18n::format("Обход SFTP завершён. Скопировано файлов: {}",
                                                 "SFTP walk finished. Files copied: {}", copying->total));
            } else if (copying->done == 0) {
                log_line(stream, journal, "progress",
                         wick_core::i18n::format("Список готов. Файлов для копирования: {}",
                                                 "File list ready. Files to copy: {}", copying->total));
            }
            // When all files are copied, what remains is checking and saving, so the phase changes
            // at the last file. An empty list (0 of 0) shows that phase straight away.
            std::string_view phase = copying->done == copying->total
                                         ? text("Проверка и сохранение архива", "Verifying and saving the archive")
                                         : text("Копирование файлов", "Copying files");
            stream.report(copying->done, copying->total, phase, files_unit(), false);
        } else if (auto* walking = std::get_if<ArchiveProgress::Streaming>(&notice.value)) {
            std::string_view phase = text("Обход SFTP, скопировано файлов", "Walking SFTP folders, files copied");
            // Only the notice with nothing copied yet is logged; later ones update just the
            // progress.
            if (walking->done == 0) log_line(stream, journal, "progress", phase);
            stream.report(walking->done, 0, phase, files_unit(), false);
        }
    };
}

std::function<void(std::uint64_t)> dump_progress(const ProgressStream& stream, std::string phase,
                                                 std::uint64_t max_megabytes) {
    return [&stream, phase = std::move(phase), max_megabytes](std::uint64_t bytes) {
        // The shift divides by 1048576 and rounds down: 5767168 bytes (5.5 MiB) show as 5. The
        // flag is true because the maximum is a ceiling, not an expected size, so a dump may
        // finish well below it.
        stream.report(bytes >> 20, max_megabytes, phase, text("МиБ", "MiB"), true);
    };
}

}  // namespace backup_run
}  // namespace wick_desktop
