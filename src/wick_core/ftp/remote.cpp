#include "wick_core/ftp/remote.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "wick_core/ftp/lanes.hpp"
#include "wick_core/ftp/listing.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::ftp {

namespace {

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

}  // namespace

Error retry_aborted_transfer(Error error) {
    const ClientError* cause = client_error(error);
    if (cause && cause->kind() == ClientError::Kind::reply && cause->status() == 426)
        return retry::transport(std::move(error));
    return error;
}

// --- one transfer --------------------------------------------------------------------

FileDownload FileDownload::open(FtpConnection& connection, std::string path, std::uint64_t expected_size) {
    FileDownload download;
    try {
        download.modified_ = modification_time(connection, path);
    } catch (const Error& error) {
        // A server without MDTM still lets the size checks guard the copy. A
        // failed connection does not: after a reply time-out the late MDTM
        // answer would be taken for the SIZE answer.
        if (cancel::is_cancelled(error) || !connection.client().usable()) throw;
    }
    const std::uint64_t size = connection.client().size(path);
    if (size != expected_size)
        throw Error(i18n::format("Размер файла на FTP изменился: {}", "The size of FTP file {} changed", path));
    download.control_socket_ = cancel::duplicate_socket(connection.fd());
    try {
        download.stream_.emplace(connection.client().start_data("RETR " + path));
    } catch (Error& error) {
        (void)connection.take_data_guards();
        throw retry_aborted_transfer(std::move(error));
    }
    download.data_guards_ = connection.take_data_guards();
    download.path_ = std::move(path);
    download.expected_size_ = expected_size;
    return download;
}

FileDownload::FileDownload(FileDownload&& other) noexcept
    : modified_(other.modified_), data_guards_(std::move(other.data_guards_)), path_(std::move(other.path_)),
      expected_size_(other.expected_size_), received_(other.received_),
      control_socket_(std::exchange(other.control_socket_, -1)), stream_(std::move(other.stream_)) {
    other.stream_.reset();
}

FileDownload::~FileDownload() {
    if (stream_ && control_socket_ >= 0) ::shutdown(control_socket_, SHUT_RDWR);
    stream_.reset();
    if (control_socket_ >= 0) ::close(control_socket_);
    data_guards_.reset();
}

std::size_t FileDownload::read(io::MutableBytes buffer) {
    if (cancel::stop_requested()) throw cancel::cancelled_io();
    if (!stream_) return 0;
    std::size_t n = stream_->read(buffer);
    received_ += n;
    if (received_ > expected_size_)
        throw io_error(IoKind::other,
                       std::string(i18n::text("Файл на FTP вырос во время копирования", "The FTP file grew during the backup")));
    return n;
}

void FileDownload::finish(FtpConnection& connection) {
    data_guards_.reset();
    if (stream_) stream_->channel().close();
    stream_.reset();
    try {
        connection.client().finish_data();
    } catch (Error& error) {
        throw retry_aborted_transfer(std::move(error.context(std::string(
            i18n::text("FTP-сервер не подтвердил завершение передачи", "The FTP server did not confirm the transfer")))));
    }
    if (received_ < expected_size_)
        throw io_error(IoKind::unexpected_eof, std::string(i18n::text("FTP: неполная передача", "Incomplete FTP transfer")));
    if (connection.client().size(path_) == expected_size_) {
        if (!modified_) return;
        if (modification_time(connection, path_) == *modified_) return;
        throw message("FTP-файл изменился во время копирования", "The FTP file changed during the backup");
    }
    throw Error(i18n::format("FTP-файл изменился или загрузился не полностью: {}",
                             "FTP file {} changed or did not download completely", path_));
}

std::size_t OwnedReader::read(io::MutableBytes buffer) {
    if (buffer.empty() || finished_) return 0;
    std::size_t n = download_.read(buffer);
    if (n > 0) return n;
    finished_ = true;
    try {
        download_.finish(connection_);
    } catch (Error& error) {
        if (io_cause(error)) throw;
        throw io_error(IoKind::other, std::move(error));
    }
    return 0;
}

// --- the source ----------------------------------------------------------------------

RemoteSource::RemoteSource(source::SourceConfig config, SecretString secret, std::string root,
                           FtpConnection listing)
    : config_(std::move(config)), secret_(std::move(secret)), root_(std::move(root)), listing_(std::move(listing)) {}

RemoteSource::~RemoteSource() = default;

std::unique_ptr<RemoteSource> RemoteSource::open(const source::SourceConfig& config, std::string_view secret) {
    FtpConnection connection = connect(config, secret);
    std::string root = connection.with_deadline(Clock::now() + COMMAND_TIME, response_timeout_label(),
                                                [](FtpConnection& c) { return c.client().pwd(); });
    validate_root(root);
    return std::unique_ptr<RemoteSource>(
        new RemoteSource(config, SecretString(secret), std::move(root), std::move(connection)));
}

source::Listing RemoteSource::list() {
    if (borrowed_) throw Error("The FTP listing connection is already in use");
    borrowed_ = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{borrowed_};
    std::optional<FtpConnection> connection = std::exchange(listing_, std::nullopt);
    if (!connection) connection.emplace(pinned_root(config_, secret_.view(), root_));
    source::ListingBudget budget;
    source::Listing listing;
    connection->with_deadline(budget.deadline,
                              i18n::text("Истекло время чтения списка папки", "Remote directory listing timed out"),
                              [&](FtpConnection& c) { ftp::list(c, root_, {}, 0, budget, listing.items, listing.skipped); });
    listing_ = std::move(connection);
    if (listing.items.empty())
        throw message("В FTP-каталоге нет обычных файлов", "The FTP folder contains no regular files");
    check_case_conflicts(listing.items);
    std::uint64_t total = 0;
    for (const auto& item : listing.items) {
        if (item.size > UINT64_MAX - total) throw message("Размер FTP-копии слишком большой", "The FTP backup is too large");
        total += item.size;
    }
    if (total > source::MAX_SNAPSHOT_BYTES) throw message("Лимит копии: 100 ГиБ", "Backup size limit is 100 GiB");
    return listing;
}

bool RemoteSource::unchanged(const source::Item& item) {
    FtpConnection connection = pinned_root(config_, secret_.view(), root_);
    const std::string path = file_path(root_, item.path);
    return connection.with_deadline(Clock::now() + COMMAND_TIME, response_timeout_label(), [&](FtpConnection& c) {
        const std::uint64_t size = c.client().size(path);
        if (item.modified == 0) return size == item.size;
        const std::int64_t modified = modification_time(c, path);
        return modified >= 0 && static_cast<std::uint64_t>(modified) == item.modified && size == item.size;
    });
}

std::unique_ptr<io::Source> RemoteSource::read(const source::Item& item) {
    FtpConnection connection = pinned_root(config_, secret_.view(), root_);
    std::string path = file_path(root_, item.path);
    FileDownload download =
        connection.with_deadline(Clock::now() + TRANSFER_TIME, transfer_timeout_label(),
                                 [&](FtpConnection& c) { return FileDownload::open(c, path, item.size); });
    return std::make_unique<OwnedReader>(std::move(connection), std::move(download));
}

std::vector<Lane> RemoteSource::lanes() {
    if (!listing_) throw Error("Missing FTP listing connection");
    FtpConnection first = std::move(*listing_);
    listing_.reset();
    const auto deadline = Clock::now() + TRANSFER_TIME;
    Addresses addresses = first.addresses();
    std::vector<Lane> lanes;
    const std::uint64_t count = std::clamp<std::uint64_t>(config_.parallel_downloads, 1, 16);
    lanes.reserve(count);
    // Lane threads do not inherit the workspace; spool files go where this
    // job keeps its temporary files.
    const std::optional<std::filesystem::path> spool_folder = storage::WORKSPACE;
    lanes.emplace_back(config_, secret_, root_, std::move(first), deadline, addresses, spool_folder);
    for (std::uint64_t i = 1; i < count; ++i)
        lanes.emplace_back(config_, secret_, root_, std::nullopt, deadline, addresses, spool_folder);
    return lanes;
}

}  // namespace wick_core::ftp
