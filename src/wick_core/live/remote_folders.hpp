// The remote folder browser of the project form, over SFTP or over FTP/FTPS:
// one kind's folder listing chosen by the description, with the names it
// offers filtered the same way for both.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/sftp/sftp.hpp"

namespace wick_core::ftp {
class DirectorySession;
}

namespace wick_core::source {

// One folder listing of the remote folder browser.
struct RemoteDirectory {
    // The canonical path of the listed folder.
    std::string path;
    // Its subfolders' names, sorted by bytes, without duplicates.
    std::vector<std::string> directories;
};

// The remote folder browser of the project form, over SFTP or over FTP/FTPS.
class RemoteDirectorySession {
public:
    static RemoteDirectorySession open(const SourceConfig& config, const SecretString& secret);
    RemoteDirectorySession(RemoteDirectorySession&&) noexcept;
    RemoteDirectorySession& operator=(RemoteDirectorySession&&) noexcept;
    ~RemoteDirectorySession();

    // Lists the subfolders of `path` within 30 s (none: the start folder over SFTP, the
    // login folder over FTP); symbolic links are not offered.
    RemoteDirectory list(const std::optional<std::string>& path);
    // Gives up the SFTP channel and hands back the session (none over FTP).
    std::optional<SftpSession> into_sftp() &&;
    // The SFTP session behind the browser, to compare with a project's
    // description and secret; null over FTP.
    const SftpSession* sftp() const noexcept;

private:
    explicit RemoteDirectorySession(std::unique_ptr<SftpConnection> sftp);
    explicit RemoteDirectorySession(std::unique_ptr<ftp::DirectorySession> ftp);
    std::unique_ptr<SftpConnection> sftp_;
    std::unique_ptr<ftp::DirectorySession> ftp_;
};

}  // namespace wick_core::source
