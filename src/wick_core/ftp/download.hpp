// One RETR with its change checks: size and time before and after the
// transfer, so that a file that changes while it is copied is never archived
// silently. Used by the source's own reader and by the download lanes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wick_core/ftp/connection.hpp"
#include "wick_core/io.hpp"

namespace wick_core::ftp {

// A 426 reply (transfer aborted) becomes transient; any other error is
// returned unchanged.
Error retry_aborted_transfer(Error error);

// One RETR in progress. Dropping it before `finish` shuts the control
// connection down: the connection is unusable afterwards.
class FileDownload {
public:
    // MDTM (a failure leaves the time absent), SIZE (must equal
    // `expected_size`), then RETR. A reply refusing either names the file.
    static FileDownload open(FtpConnection& connection, std::string path, std::uint64_t expected_size);
    FileDownload(FileDownload&&) noexcept;
    FileDownload& operator=(FileDownload&&) = delete;
    ~FileDownload();

    // Bytes into `buffer`, 0 at the end; more than the expected size fails
    // with "The FTP file grew during the backup".
    std::size_t read(io::MutableBytes buffer);
    // After the end: the final reply, the byte count, SIZE and MDTM again.
    void finish(FtpConnection& connection);

    std::optional<std::int64_t> modified() const { return modified_; }
    std::uint64_t received() const { return received_; }

private:
    static FileDownload open_unnamed(FtpConnection& connection, std::string path, std::uint64_t expected_size);
    FileDownload() = default;
    std::optional<std::int64_t> modified_;
    std::optional<DataGuards> data_guards_;
    std::string path_;
    std::uint64_t expected_size_ = 0;
    std::uint64_t received_ = 0;
    int control_socket_ = -1;
    std::optional<DataStream> stream_;
};

// A download with the connection it runs on: the reader `read` hands out.
class OwnedReader final : public io::Source {
public:
    OwnedReader(FtpConnection connection, FileDownload download)
        : connection_(std::move(connection)), download_(std::move(download)) {}
    std::size_t read(io::MutableBytes buffer) override;

private:
    FtpConnection connection_;
    FileDownload download_;
    bool finished_ = false;
};

}  // namespace wick_core::ftp
