// FTP download lanes and the remote folder browser. Lanes of one archive
// share one 4-hour deadline and the address list of the listing connection,
// so no lane resolves the server name again; the first lane downloads on the
// listing connection itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wick_core/ftp/connection.hpp"
#include "wick_core/parallel.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/secret.hpp"

namespace wick_core::ftp {

// One download lane, used by one thread at a time.
class Lane {
public:
    Lane(source::SourceConfig config, SecretString secret, std::string root,
         std::optional<FtpConnection> connection, Clock::time_point deadline, Addresses addresses);
    Lane(Lane&&) noexcept;
    Lane& operator=(Lane&&) noexcept;
    ~Lane();

    // Streams the item as a metadata frame and data frames through `pipe`
    // and returns the SHA-256 of its bytes (lower-case hexadecimal). A lane
    // without a connection opens one to the pinned addresses first.
    std::string download(const source::Item& item, std::string_view archive_path, std::uint64_t index,
                         std::uint64_t count, parallel::Pipe& pipe);
    // QUIT on the lane's connection; a connection the server already closed
    // (or a 421 answer) counts as closed.
    void close();

private:
    source::SourceConfig config_;
    SecretString secret_;
    std::string root_;
    std::optional<FtpConnection> connection_;
    Clock::time_point deadline_;
    Addresses addresses_;
};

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
