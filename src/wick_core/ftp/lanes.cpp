#include "wick_core/ftp/lanes.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "wick_core/ftp/download.hpp"
#include "wick_core/ftp/listing.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::ftp {

namespace fs = std::filesystem;

namespace {

// A new file in `folder`, already unlinked, so that nothing is left behind
// whatever ends the process.
int unlinked_file(const fs::path& folder) {
    std::string name = (folder / ".tarnwick-ftp-spool-XXXXXX").string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    ::unlink(name.c_str());
    return fd;
}

}  // namespace

// The bytes of one file that the lane has read and the writer has not taken
// yet, first in, first out. The file is made on the first byte the lane
// spools and emptied whenever everything was handed on; the lane keeps it
// for its later files.
class Spool {
public:
    explicit Spool(const std::optional<fs::path>& folder) : folder_(folder) {}

    bool empty() const { return head_ == tail_; }

    // Empty and willing again, for the lane's next file. A spool that
    // refused, or that a failed download left bytes in, starts a new file.
    void reset() {
        if (refused_ || tail_ > 0) file_.reset();
        refused_ = false;
        head_ = tail_ = 0;
    }

    // Takes `bytes` after what it holds; false, holding what it held, when it
    // may not grow (its bound, the space kept free, a failed write). A spool
    // that refused once takes nothing more.
    bool append(std::span<const std::uint8_t> bytes) {
        if (refused_ || tail_ - head_ + bytes.size() > MAX_SPOOL_BYTES) return false;
        try {
            if (!file_) {
                std::error_code code;
                fs::path folder = folder_ ? *folder_ : fs::temp_directory_path(code);
                if (code) throw os_error(code.value());
                file_.emplace(unlinked_file(folder), folder, [](const fs::path& where, std::uint64_t size) {
                    storage::check(where, size + SPOOL_FREE_BYTES);
                });
            }
            file_->write_all(bytes.data(), bytes.size());
        } catch (const Error&) {
            // Waiting for the writer, as without a spool, is still correct.
            refused_ = true;
            if (file_) rewind(tail_);
            return false;
        }
        tail_ += bytes.size();
        return true;
    }

    // Hands what it holds to `pipe` in order: while the pipe has room, or
    // with `wait` everything.
    void drain(parallel::Pipe& pipe, bool wait) {
        while (head_ < tail_) {
            if (!wait && !pipe.has_room()) return;
            // Read straight into the frame's own buffer: the spool's copy is
            // the one the pipe would otherwise make.
            std::vector<std::uint8_t> chunk(
                static_cast<std::size_t>(std::min<std::uint64_t>(parallel::MAX_CHUNK, tail_ - head_)));
            for (std::size_t done = 0; done < chunk.size();) {
                ssize_t n = ::pread(file_->fd(), chunk.data() + done, chunk.size() - done,
                                    static_cast<off_t>(head_ + done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw os_error(errno);
                if (n == 0) throw io_error(IoKind::unexpected_eof, "The FTP spool file ended early");
                done += static_cast<std::size_t>(n);
            }
            const std::size_t size = chunk.size();
            pipe.send(parallel::Frame{parallel::Frame::Data{std::move(chunk)}});
            head_ += size;
        }
        if (file_ && tail_ > 0) {
            head_ = tail_ = 0;
            rewind(0);
        }
    }

private:
    void rewind(std::uint64_t size) {
        if (::ftruncate(file_->fd(), static_cast<off_t>(size)) != 0 ||
            ::lseek(file_->fd(), static_cast<off_t>(size), SEEK_SET) < 0)
            throw os_error(errno);
    }

    std::optional<fs::path> folder_;
    std::optional<storage::GuardedFile> file_;
    bool refused_ = false;
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
};

Lane::Lane(source::SourceConfig config, SecretString secret, std::string root,
           std::optional<FtpConnection> connection, Clock::time_point deadline, Addresses addresses,
           std::optional<fs::path> spool_folder)
    : config_(std::move(config)), secret_(std::move(secret)), root_(std::move(root)),
      connection_(std::move(connection)), deadline_(deadline), addresses_(std::move(addresses)),
      spool_folder_(std::move(spool_folder)) {}
Lane::Lane(Lane&&) noexcept = default;
Lane& Lane::operator=(Lane&&) noexcept = default;
Lane::~Lane() = default;

std::string Lane::download(const source::Item& item, std::string_view archive_path, std::uint64_t index,
                           std::uint64_t count, parallel::Pipe& pipe, const Placement* placement) {
    // Past the lanes' deadline every download fails alike; no new session
    // is worth signing in for then.
    if (Clock::now() >= deadline_) throw command_timed_out(transfer_timeout_label());
    // A server that ended an idle session said so (421) and closed it; a
    // connection with a failed command is out of step. Either is replaced
    // before anything is sent on it.
    if (connection_ && !connection_->client().idle()) connection_.reset();
    if (!connection_) connection_.emplace(pinned_root(config_, secret_.view(), root_, addresses_));
    // One watchdog for all of the lane's downloads: they share its deadline.
    connection_->hold_deadline(deadline_);
    const std::string path = file_path(root_, item.path);
    return connection_->with_deadline(deadline_, transfer_timeout_label(), [&](FtpConnection& c) {
        auto transfer = transfer::Transfer::start(std::string(i18n::text("Загрузка FTP/FTPS", "Downloading over FTP/FTPS")),
                                                  std::string(archive_path), item.size, index, count);
        FileDownload download = FileDownload::open(c, path, item.size);
        std::uint64_t modified;
        if (download.modified() && *download.modified() >= 0) {
            modified = static_cast<std::uint64_t>(*download.modified());
        } else {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
            if (seconds < 0) throw Error("The system clock is set before 1970");
            modified = static_cast<std::uint64_t>(seconds);
        }
        pipe.send(parallel::Frame{parallel::Frame::Metadata{modified}});
        Sha256 hash;
        std::vector<std::uint8_t> buffer(parallel::MAX_CHUNK);
        // Data the writer cannot take at once goes into its place, when it
        // has one, or else to the spool; either follows in order. Bytes put
        // in place are announced as one count each time the writer's channel
        // has room, so that its frames stay few.
        std::uint64_t received = 0, unannounced = 0;
        Spool* spool = nullptr;
        if (!placement) {
            if (!spool_) spool_ = std::make_unique<Spool>(spool_folder_);
            spool = spool_.get();
            spool->reset();
        }
        for (;;) {
            std::size_t n = download.read(buffer);
            if (n == 0) break;
            const std::span<const std::uint8_t> chunk(buffer.data(), n);
            hash.update(buffer.data(), n);
            transfer.advance(download.received());
            if (placement) {
                if (unannounced == 0 && pipe.has_room()) {
                    pipe.write_all(chunk);
                } else {
                    if (unannounced == 0) placement->file.seek(placement->offset + received);
                    placement->file.write_all(chunk.data(), chunk.size());
                    unannounced += n;
                    if (pipe.has_room())
                        pipe.send(parallel::Frame{parallel::Frame::Placed{std::exchange(unannounced, 0)}});
                }
            } else {
                spool->drain(pipe, false);
                if (spool->empty() && pipe.has_room()) {
                    pipe.write_all(chunk);
                } else if (!spool->append(chunk)) {
                    spool->drain(pipe, true);
                    pipe.write_all(chunk);
                }
            }
            received += n;
        }
        download.finish(c);
        transfer.complete();
        if (spool) spool->drain(pipe, true);
        if (unannounced > 0) pipe.send(parallel::Frame{parallel::Frame::Placed{unannounced}});
        return to_hex(hash.finish());
    });
}

void Lane::close() {
    std::optional<FtpConnection> connection = std::exchange(connection_, std::nullopt);
    // A session the server ended while the lane had no more files (421 and a
    // close, or a TLS alert) is closed already; QUIT would only fail on it.
    if (!connection || !connection->client().idle()) return;
    connection->with_deadline(deadline_, transfer_timeout_label(), [](FtpConnection& c) {
        try {
            c.client().quit();
        } catch (const Error& error) {
            const ClientError* cause = client_error(error);
            if (!cause) throw;
            if (cause->kind() == ClientError::Kind::reply && cause->status() == 421) return;
            if (cause->kind() == ClientError::Kind::io) {
                switch (cause->io_kind()) {
                    case IoKind::connection_reset:
                    case IoKind::connection_aborted:
                    case IoKind::not_connected:
                    case IoKind::broken_pipe:
                    case IoKind::unexpected_eof:
                        return;
                    default:
                        break;
                }
            }
            throw;
        }
    });
}

source::Lanes lane_group(std::vector<Lane> lanes) {
    source::Lanes group;
    group.lanes.reserve(lanes.size());
    for (Lane& lane : lanes) group.lanes.push_back(std::make_unique<Lane>(std::move(lane)));
    group.files_per_lane = FILES_PER_LANE;
    group.lone_files = true;
    group.places = true;
    return group;
}

// --- folder browser ------------------------------------------------------------------

DirectorySession::DirectorySession(std::string home, FtpConnection connection)
    : home_(std::move(home)), connection_(std::move(connection)) {}
DirectorySession::DirectorySession(DirectorySession&&) noexcept = default;
DirectorySession& DirectorySession::operator=(DirectorySession&&) noexcept = default;
DirectorySession::~DirectorySession() = default;

DirectorySession DirectorySession::open(const source::SourceConfig& config, std::string_view password) {
    FtpConnection connection = login(config, password);
    std::string home = connection.with_deadline(Clock::now() + COMMAND_TIME, response_timeout_label(),
                                                [](FtpConnection& c) { return c.client().pwd(); });
    validate_root(home);
    return DirectorySession(std::move(home), std::move(connection));
}

std::pair<std::string, std::vector<std::string>> DirectorySession::list(const std::optional<std::string>& folder) {
    const auto deadline = Clock::now() + COMMAND_TIME;
    source::ListingBudget budget(COMMAND_TIME);
    budget.deadline = deadline;
    const std::string& target = folder ? *folder : home_;
    validate_root(target);
    auto [canonical, lines] = connection_.with_deadline(
        deadline, i18n::text("Истекло время чтения списка папки", "Remote directory listing timed out"),
        [&](FtpConnection& c) {
            with_context(folder_unavailable(), [&] { c.client().cwd(target); });
            std::string pwd = c.client().pwd();
            std::vector<std::string> listed = with_context(
                i18n::text("Не удалось прочитать папку FTP", "Could not read the FTP folder"),
                [&] { return c.list_files(budget); });
            return std::pair(std::move(pwd), std::move(listed));
        });
    validate_root(canonical);
    std::vector<std::string> names;
    for (const auto& line : lines) {
        auto entry = line.starts_with("total ") ? std::nullopt : [&]() -> std::optional<ListEntry> {
            if (special_name(line)) return std::nullopt;
            try {
                return parse_unix_line(line);
            } catch (const Error&) {
                try {
                    return parse_dos_line(line);
                } catch (Error& error) {
                    throw std::move(error.context(
                        std::string(i18n::text("Неподдерживаемый формат FTP LIST", "Unsupported FTP LIST format"))));
                }
            }
        }();
        if (entry && entry->kind == ListEntry::Kind::folder) names.push_back(entry->name);
    }
    return {std::move(canonical), std::move(names)};
}

}  // namespace wick_core::ftp
