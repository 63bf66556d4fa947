/*
 * Lists remote subfolders for a chooser through one of two connections. open picks the kind and
 * fills one of the two pointers; list uses whichever is set, then filters and sorts the names
 * alike for both. into_sftp empties the SFTP pointer, after which the object can no longer list.
 */
#include "wick_core/live/remote_folders.hpp"

#include <algorithm>
#include <utility>

#include "wick_core/error.hpp"
#include "wick_core/ftp/lanes.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/text.hpp"

namespace wick_core::source {

RemoteDirectorySession::RemoteDirectorySession(std::unique_ptr<SftpConnection> sftp) : sftp_(std::move(sftp)) {}
RemoteDirectorySession::RemoteDirectorySession(std::unique_ptr<ftp::DirectorySession> ftp) : ftp_(std::move(ftp)) {}
// Defaulted here and not in the header, which only forward-declares ftp::DirectorySession:
// destroying or replacing its unique_ptr needs the complete type.
RemoteDirectorySession::RemoteDirectorySession(RemoteDirectorySession&&) noexcept = default;
RemoteDirectorySession& RemoteDirectorySession::operator=(RemoteDirectorySession&&) noexcept = default;
RemoteDirectorySession::~RemoteDirectorySession() = default;

RemoteDirectorySession RemoteDirectorySession::open(const SourceConfig& config, const SecretString& secret) {
    if (config.kind == "sftp")
        return RemoteDirectorySession(std::make_unique<SftpConnection>(SftpConnection::open(config, secret.view())));
    if (config.kind == "ftp" || config.kind == "ftps")
        return RemoteDirectorySession(
            std::make_unique<ftp::DirectorySession>(ftp::DirectorySession::open(config, secret.view())));
    throw Error(std::string(
        i18n::text("Выбор папки доступен для SFTP, FTP и FTPS", "You can browse folders over SFTP, FTP and FTPS")));
}

namespace {

// The names a browser offers: plain folder names, sorted by bytes, once each.
void keep_offered(std::vector<std::string>& names) {
    // The length 5 is given because the character set starts with a NUL byte, which would
    // otherwise end it at once.
    std::erase_if(names, [](const std::string& name) {
        return name.empty() || name == "." || name == ".." || !text::is_utf8(name) ||
               name.find_first_of(std::string_view("\0\n\r/\\", 5)) != std::string::npos;
    });
    std::sort(names.begin(), names.end());
    // unique removes only neighbouring duplicates, so it relies on the sort above: b, a, b becomes
    // a, b, b and then a, b.
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

RemoteDirectory RemoteDirectorySession::list(const std::optional<std::string>& path) {
    if (ftp_) {
        auto [canonical, names] = ftp_->list(path);
        RemoteDirectory out{std::move(canonical), std::move(names)};
        keep_offered(out.directories);
        return out;
    }
    if (path) check_folder(*path);
    if (!sftp_) throw Error("The folder browser was handed over");
    auto [canonical, names] = list_subfolders(*sftp_, path);
    RemoteDirectory out{std::move(canonical), std::move(names)};
    keep_offered(out.directories);
    return out;
}

std::optional<SftpSession> RemoteDirectorySession::into_sftp() && {
    if (!sftp_) return std::nullopt;
    // Moving the pointer out first leaves sftp_ null, so a later list throws and sftp() returns
    // null instead of reaching the spent connection.
    std::unique_ptr<SftpConnection> connection = std::move(sftp_);
    return std::move(*connection).into_session();
}

const SftpSession* RemoteDirectorySession::sftp() const noexcept { return sftp_ ? &sftp_->session() : nullptr; }

}  // namespace wick_core::source
