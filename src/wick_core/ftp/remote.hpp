// The connected FTP backup source: opened once with its canonical root,
// listed recursively within a budget, asked whether a file still has its
// size, and read file by file. Every RETR goes through `FileDownload`, which
// checks size and time before and after the transfer, so that a file that
// changes while it is copied is never archived silently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wick_core/ftp/connection.hpp"
#include "wick_core/io.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/secret.hpp"

namespace wick_core::ftp {

class Lane;

// A 426 reply (transfer aborted) becomes transient; any other error is
// returned unchanged.
Error retry_aborted_transfer(Error error);

// One RETR in progress. Dropping it before `finish` shuts the control
// connection down: the connection is unusable afterwards.
class FileDownload {
public:
    // MDTM (a failure leaves the time absent), SIZE (must equal
    // `expected_size`), then RETR.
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

class RemoteSource {
public:
    // `connect` by name, PWD (30 s): the canonical root.
    static std::unique_ptr<RemoteSource> open(const source::SourceConfig& config, std::string_view secret);
    ~RemoteSource();

    const std::string& root() const { return root_; }
    const source::SourceConfig& config() const { return config_; }

    // The whole tree (items with time 0, then the skipped paths) within a
    // fresh budget and 600 s; uses the listing connection, or a new one.
    source::Listing list();
    // SIZE (and MDTM for an item with a time) on a connection of its own.
    bool unchanged(const source::Item& item);
    // A reader owning its own connection; the transfer must end within 4 h.
    std::unique_ptr<io::Source> read(const source::Item& item);
    // One lane per parallel download; the first takes the listing
    // connection ("Missing FTP listing connection" when there is none).
    std::vector<Lane> lanes();

private:
    RemoteSource(source::SourceConfig config, SecretString secret, std::string root, FtpConnection listing);
    source::SourceConfig config_;
    SecretString secret_;
    std::string root_;
    std::optional<FtpConnection> listing_;
    bool borrowed_ = false;
};

}  // namespace wick_core::ftp
