/*
 * Copies one remote file over a data connection and refuses the copy when the file's size or time
 * differs before and after. A download is opened, read until it gives 0, and then finished on the
 * same connection; only finish takes the server's final reply and repeats the checks. OwnedReader
 * folds that last step into the read that meets the end, so its caller sees a failed check as a
 * read error. The download keeps a duplicate of the control socket, with which its destructor cuts
 * the session when a transfer is left half done.
 */
#include "wick_core/ftp/download.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "wick_core/ftp/listing.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::ftp {

Error retry_aborted_transfer(Error error) {
    const ClientError* cause = client_error(error);
    if (cause && cause->kind() == ClientError::Kind::reply && cause->status() == 426)
        return retry::transport(std::move(error));
    return error;
}

// --- one transfer --------------------------------------------------------------------

namespace {

// A refusal of the server (a permanent, 5xx reply) names the file it
// refused; the server's own line goes to the job log.
Error naming_the_file(Error error, std::string_view path) {
    const ClientError* cause = client_error(error);
    // 530 means "not logged in", which says nothing about the file, so it passes unchanged like
    // the replies below 500; a 550 gets the file's name.
    if (!cause || cause->kind() != ClientError::Kind::reply || cause->status() < 500 || cause->status() == 530)
        return error;
    return Error::make<ClientError>(ClientError::Kind::reply,
                                    i18n::format("FTP-сервер отказал в копировании файла {}",
                                                 "The FTP server refused to copy the file {}", escape_controls(path)),
                                    cause->status(), cause->io_kind(), cause->message());
}

}  // namespace

FileDownload FileDownload::open(FtpConnection& connection, std::string path, std::uint64_t expected_size) {
    try {
        // The path is copied, not moved, because the handler below still needs it.
        return open_unnamed(connection, path, expected_size);
    } catch (Error& error) {
        throw naming_the_file(std::move(error), path);
    }
}

FileDownload FileDownload::open_unnamed(FtpConnection& connection, std::string path, std::uint64_t expected_size) {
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
    // Compared before RETR, so a file that already changed costs no data connection.
    if (size != expected_size)
        throw Error(i18n::format("Размер файла на FTP изменился: {}", "The size of FTP file {} changed", path));
    // A duplicate shares the socket with the connection's own descriptor, so a shutdown through it
    // ends the session for both, while closing it only drops the duplicate.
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
    // A moved-from optional still holds a value, and a held stream stands for a running transfer.
    other.stream_.reset();
}

FileDownload::~FileDownload() {
    // A stream still held here means that finish did not get to release it. The session is cut
    // before the stream is destroyed; after finish only the duplicate is closed.
    if (stream_ && control_socket_ >= 0) ::shutdown(control_socket_, SHUT_RDWR);
    stream_.reset();
    if (control_socket_ >= 0) ::close(control_socket_);
    data_guards_.reset();
}

std::size_t FileDownload::read(io::MutableBytes buffer) {
    if (cancel::stop_requested()) throw cancel::cancelled_io();
    if (!stream_) return 0;
    std::optional<Clock::time_point> deadline;
    if (data_guards_) deadline = data_guards_->deadline;
    if (deadline) bound_by_deadline(stream_->channel().fd(), *deadline, transfer_timeout_label());
    std::size_t n;
    try {
        n = stream_->read(buffer);
    } catch (const Error&) {
        // A read that fails once the deadline has passed is reported as a time-out, whatever error
        // the socket gave.
        if (deadline && Clock::now() >= *deadline) throw command_timed_out(transfer_timeout_label());
        throw;
    }
    received_ += n;
    // With 100 bytes expected and 90 received, a read of 20 makes 110 and fails at once.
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
    // read already refuses more than the expected size, so past this test the counts are equal.
    if (received_ < expected_size_)
        throw io_error(IoKind::unexpected_eof, std::string(i18n::text("FTP: неполная передача", "Incomplete FTP transfer")));
    if (connection.client().size(path_) == expected_size_) {
        // Without a time from the start, the second SIZE alone decides.
        if (!modified_) return;
        if (modification_time(connection, path_) == *modified_) return;
        throw Error(std::string(
            i18n::text("FTP-файл изменился во время копирования", "The FTP file changed during the backup")));
    }
    throw Error(i18n::format("FTP-файл изменился или загрузился не полностью: {}",
                             "FTP file {} changed or did not download completely", path_));
}

std::size_t OwnedReader::read(io::MutableBytes buffer) {
    // An empty buffer also yields 0 bytes, which must not be taken for the end and start finish
    // early.
    if (buffer.empty() || finished_) return 0;
    std::size_t n = download_.read(buffer);
    if (n > 0) return n;
    // Set before finish runs, so that it is called at most once even if it throws.
    finished_ = true;
    try {
        download_.finish(connection_);
    } catch (Error& error) {
        if (io_cause(error)) throw;
        throw io_error(IoKind::other, std::move(error));
    }
    return 0;
}

}  // namespace wick_core::ftp
