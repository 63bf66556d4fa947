// FTP download lanes and the remote folder browser. Lanes of one archive
// share one 4-hour deadline and the address list of the listing connection,
// so no lane resolves the server name again; the first lane downloads on the
// listing connection itself.
//
// The writer takes the files of a batch in order, so a lane may have to wait
// for earlier files long after its transfer began. Servers drop transfers
// that stall and sessions that sit idle (vsftpd after 300 s each), so a lane
// keeps reading while the writer is busy, into the file's place in the
// archive when the writer gives one (else into a bounded spool file), and a
// lane whose connection the server closed while it waited signs in again
// before its next file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wick_core/ftp/connection.hpp"
#include "wick_core/parallel.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/source/item_source.hpp"
#include "wick_core/secret.hpp"

namespace wick_core::ftp {

// Bytes one lane may hold in its spool file.
inline constexpr std::uint64_t MAX_SPOOL_BYTES = 4ull << 30;
// Space a spool leaves free on its file system, beyond the free-space
// checks' own reserve, for the archive it feeds.
inline constexpr std::uint64_t SPOOL_FREE_BYTES = 1ull << 30;

// Files one lane is given in a batch: a lane moves on to the next file when
// done with its own, so that none waits for the slowest of a batch; the
// batch only bounds how long the files' records and read-back wait.
inline constexpr std::size_t FILES_PER_LANE = 16;

class Spool;

using Placement = source::Placement;

// One download lane, used by one thread at a time.
class Lane final : public source::Lane {
public:
    // `spool_folder`: where read-ahead spool files go (none: the system's
    // temporary folder); they are unlinked as soon as they are created.
    Lane(source::SourceConfig config, SecretString secret, std::string root,
         std::optional<FtpConnection> connection, Clock::time_point deadline, Addresses addresses,
         std::optional<std::filesystem::path> spool_folder = std::nullopt);
    Lane(Lane&&) noexcept;
    Lane& operator=(Lane&&) noexcept;
    ~Lane() override;

    // Streams the item as a metadata frame and data frames through `pipe`
    // and returns the SHA-256 of its bytes (lower-case hexadecimal). A lane
    // without a connection, or whose connection is no longer idle and open
    // (the server closed it, or an earlier command failed on it), opens one
    // to the pinned addresses first. Data the pipe cannot take at once goes
    // to the spool (up to MAX_SPOOL_BYTES) and follows in order; the
    // transfer is checked and finished before the spool is emptied. With a
    // `placement`, such data is written into its place there instead, and
    // `Placed` frames tell the writer so in order.
    std::string download(const source::Item& item, std::string_view archive_path, std::uint64_t index,
                         std::uint64_t count, parallel::Pipe& pipe, const Placement* placement = nullptr) override;
    // QUIT on the lane's connection; a connection the server already closed
    // (or a 421 answer) counts as closed.
    void close() override;

private:
    source::SourceConfig config_;
    SecretString secret_;
    std::string root_;
    std::optional<FtpConnection> connection_;
    Clock::time_point deadline_;
    Addresses addresses_;
    std::optional<std::filesystem::path> spool_folder_;
    // Kept from file to file, so that a file is made only once per lane.
    std::unique_ptr<Spool> spool_;
};

// The lanes of one archive as the writer takes them: FILES_PER_LANE files
// per lane in a batch, a lone file on a lane too (the first lane holds the
// listing connection), and data the writer is not ready for placed.
source::Lanes lane_group(std::vector<Lane> lanes);

// The remote folder browser: signed in once, lists the subfolders of any
// absolute folder on request. Used by one thread at a time.
class DirectorySession {
public:
    static DirectorySession open(const source::SourceConfig& config, std::string_view password);
    DirectorySession(DirectorySession&&) noexcept;
    DirectorySession& operator=(DirectorySession&&) noexcept;
    ~DirectorySession();

    // The canonical folder and the names of its subfolders in listing order
    // (`home` when no folder is given), within 30 s.
    std::pair<std::string, std::vector<std::string>> list(const std::optional<std::string>& folder);
    const std::string& home() const { return home_; }

private:
    DirectorySession(std::string home, FtpConnection connection);
    std::string home_;
    FtpConnection connection_;
};

}  // namespace wick_core::ftp
