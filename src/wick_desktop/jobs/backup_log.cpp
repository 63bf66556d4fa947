/*
 * Keeps one log file per job, with one JSON entry on each line, and reads or copies it back.
 * Journal::create makes the file, and `append` numbers, stamps and writes entries under the
 * writer's mutex. A failure while saving an entry does not reach the caller as an exception: it is
 * kept as a text and returned with that entry and later ones. `tail` and `export_log` open the
 * file by job id on their own, without the mutex, so they work from the length they see at the
 * start.
 */
#include "wick_desktop/jobs/backup_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "wick_core/fd.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/uuid.hpp"

namespace wick_desktop::backup_log {

namespace fs = std::filesystem;
namespace json = wick_core::json;
using wick_core::Error;
using wick_core::Fd;
using wick_core::transfer::Event;

namespace {

// A clock set before 1970 gives 0 rather than a huge unsigned number.
std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// One write may take part of the buffer, so the loop goes on with the rest: if 30 of 80 bytes are
// accepted, the next call offers the remaining 50. A signal before any byte is written just
// repeats the call.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw wick_core::os_error(errno);
        }
        if (n == 0) throw wick_core::io_error(wick_core::IoKind::write_zero, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads exactly `length` bytes from `offset`; a file that got shorter
// meanwhile gives what is there.
std::string read_range(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread takes an explicit offset and leaves the descriptor's position alone, so calls do
        // not depend on each other's order.
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw wick_core::os_error(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::uint64_t file_length(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw wick_core::os_error(errno);
    return static_cast<std::uint64_t>(info.st_size);
}

const auto ENTRY = json::record<Entry>("struct Entry", json::field("sequence", &Entry::sequence),
                                      json::field("time", &Entry::time), json::field("event", &Entry::event));

}  // namespace

json::Ordered Entry::to_json() const { return ENTRY.write(*this); }

Entry Entry::from_json(const json::Value& value) { return ENTRY.read(value); }

Entry Entry::parse(std::string_view text) { return ENTRY.parse(text); }

// A canonical UUID contains no separators or dots, so the check keeps the resulting name a single
// file directly in `logs`.
fs::path path(const fs::path& data_root, std::string_view job_id) {
    if (!wick_core::uuid::is_canonical(job_id))
        throw Error(std::string(wick_core::i18n::text("Некорректный идентификатор задания", "Invalid job id")));
    return data_root / "logs" / (std::string(job_id) + ".jsonl");
}

std::string job_phase() { return std::string(wick_core::i18n::text("Задание", "Job")); }

// Both the phase and the status must match: a "failed" event of another phase does not end the
// job. The answer decides whether `append` forces the file to disk.
bool is_final_line(const Event& event) {
    if (wick_core::i18n::recorded(event.phase) != job_phase()) return false;
    return event.status == "failed" || event.status == "stopped" || event.status == "completed";
}

// The state behind a Journal, held by shared pointer; the descriptor closes when the last holder
// lets go. The mutex guards `last`, `sticky`, `size` and `cut`.
struct Journal::Writer {
    fs::path file;
    std::mutex mutex;
    int fd = -1;
    std::uint64_t last = 0;
    std::optional<std::string> sticky;
    // Bytes of whole lines in the file, and whether a cut line could not be
    // taken back (the next line then starts on a line of its own).
    std::uint64_t size = 0;
    bool cut = false;

    ~Writer() {
        if (fd >= 0) ::close(fd);
    }
};

Journal Journal::create(const fs::path& data_root, std::string_view job_id) {
    fs::path file = path(data_root, job_id);
    if (!file.has_parent_path()) throw Error("Missing log directory");
    wick_core::storage::private_dir(file.parent_path());
    // O_EXCL refuses a log that already exists, so a job id cannot start a second journal over an
    // old one. O_APPEND puts each write at the current end, which matters after a partial line has
    // been truncated away.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
    if (fd < 0) throw wick_core::os_error(errno);
    auto writer = std::make_shared<Writer>();
    writer->file = std::move(file);
    writer->fd = fd;
    return Journal(std::move(writer));
}

std::pair<Entry, std::optional<std::string>> Journal::append(const Event& event) const {
    Writer& writer = *writer_;
    std::lock_guard lock(writer.mutex);
    // Numbering starts at 1. The number is used up even if the write fails, so the file can show a
    // gap.
    Entry entry{++writer.last, now_seconds(), event};
    try {
        // After a partial line that could not be removed, the leading newline ends that fragment,
        // and `tail` then drops it alone instead of losing this entry too.
        std::string line = writer.cut ? "\n" : "";
        line += json::compact(entry.to_json());
        line.push_back('\n');
        try {
            write_all(writer.fd, line);
        } catch (...) {
            // A write cut short (a full disk) would glue the next line to
            // this one's start: take the partial line back.
            writer.cut = ::ftruncate(writer.fd, static_cast<off_t>(writer.size)) != 0;
            throw;
        }
        // Advanced once the whole line is written, so it marks where a failed write is cut back
        // to. With 200 bytes stored and 30 of the next 80 written, the file is truncated to 200
        // again.
        writer.size += line.size();
        writer.cut = false;
        // The sync also covers the earlier lines of the file. If it fails, the line stays in the
        // file and the failure is recorded below.
        if (is_final_line(event) && ::fdatasync(writer.fd) != 0) throw wick_core::os_error(errno);
    } catch (...) {
        const Error error = wick_core::current_error();
        // The text is not cleared by a later successful write, so callers keep learning that the
        // log may be incomplete. A newer failure replaces it.
        writer.sticky = wick_core::i18n::format("Не удалось сохранить журнал: {}", "Could not save the log ({})",
                                                error.full());
    }
    return {std::move(entry), writer.sticky};
}

// Takes no lock here: `append` locks the mutex, and locking it twice on one thread is not allowed.
std::pair<Entry, std::optional<std::string>> Journal::status(std::string_view status, std::string_view message) const {
    Event event;
    event.phase = job_phase();
    event.status = std::string(status);
    event.reason = std::string(message);
    return append(event);
}

std::optional<std::string> Journal::error() const {
    std::lock_guard lock(writer_->mutex);
    return writer_->sticky;
}

// Needs no lock, as the path is set in `create` before the writer is shared and is not changed
// afterwards.
const fs::path& Journal::file() const { return writer_->file; }

Tail tail(const fs::path& data_root, std::string_view job_id) {
    const fs::path file = path(data_root, job_id);
    Tail result{wick_core::transfer::utf8_lossy(file.native()), {}};
    const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        // A job without a log gives its path and an empty list; other failures to open are thrown.
        if (errno == ENOENT) return result;
        throw wick_core::os_error(errno);
    }
    Fd fd(raw);
    const std::uint64_t length = file_length(fd.get());
    // For a file 100 bytes longer than TAIL_BYTES, reading starts at offset 100. A shorter file is
    // read from the start, and its first line is kept.
    const std::uint64_t offset = length > TAIL_BYTES ? length - TAIL_BYTES : 0;
    const std::string bytes = read_range(fd.get(), offset, length - offset);
    std::string_view rest = bytes;
    if (offset > 0) {
        // The first line was cut by the window.
        const auto feed = rest.find('\n');
        // No newline in the window means a single line fills it, so no whole entry can be
        // recovered.
        if (feed == std::string_view::npos) return result;
        rest.remove_prefix(feed + 1);
    }
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        // Without a newline `feed` is npos and substr takes all that remains, which may be a line
        // still being written.
        const std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        if (line.empty()) continue;
        try {
            result.entries.push_back(Entry::parse(line));
        } catch (const std::exception&) {
            // A damaged or partial line is left out.
        }
    }
    // Drops the oldest entries: three above the limit means the first three go.
    if (result.entries.size() > TAIL_ENTRIES)
        result.entries.erase(result.entries.begin(),
                             result.entries.end() - static_cast<std::ptrdiff_t>(TAIL_ENTRIES));
    return result;
}

void export_log(const fs::path& data_root, std::string_view job_id, const fs::path& target) {
    using wick_core::i18n::text;
    const fs::path file = path(data_root, job_id);
    if (!target.is_absolute())
        throw Error(std::string(text("Выберите абсолютный путь журнала", "Choose an absolute path for the log")));

    std::error_code missing;
    // canonical needs existing paths, so the comparison runs only when the target exists. It
    // resolves symbolic links, so a link leading to the log is refused as well.
    if (fs::exists(target, missing)) {
        std::error_code code;
        const fs::path original = fs::canonical(file, code);
        if (code) throw wick_core::os_error(code.value());
        const fs::path chosen = fs::canonical(target, code);
        if (code) throw wick_core::os_error(code.value());
        if (original == chosen) throw Error(std::string(text("Это исходный журнал", "This is the original log")));
    }

    const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) throw wick_core::os_error(errno);
    Fd log(raw);
    // The length is fixed here, so lines appended during the copy are left out and the loop has a
    // definite end.
    const std::uint64_t length = file_length(log.get());

    // A trailing slash is dropped: "/a/b/" becomes the file name "b" in folder "/a". The root "/"
    // still has no file name and is refused.
    fs::path name = target;
    if (!name.has_filename()) name = name.parent_path();
    const fs::path folder = name.parent_path();
    if (!name.has_filename() || folder.empty() || name == folder)
        throw Error(std::string(text("Не указана папка журнала", "Choose a folder for the log")));

    wick_core::storage::ReplacingFile copy(name);
    std::uint64_t done = 0;
    while (done < length) {
        // Pieces of at most 1 MiB bound the memory used; a log of 2.5 MiB takes two full pieces
        // and a half one.
        const std::uint64_t piece = std::min<std::uint64_t>(length - done, 1 << 20);
        const std::string bytes = read_range(log.get(), done, piece);
        // An empty piece means the log shrank below the measured length. Throwing here also
        // prevents an endless loop, as `done` would stop growing.
        if (bytes.empty()) throw wick_core::io_error(wick_core::IoKind::unexpected_eof, "failed to fill whole buffer");
        write_all(copy.fd(), bytes);
        done += bytes.size();
    }
    // Reached after the full length has been copied; an error on the way leaves the copy
    // unpublished.
    copy.publish();
}

}  // namespace wick_desktop::backup_log
