#include "wick_core/ftp/lanes.hpp"

#include <chrono>

#include "wick_core/ftp/listing.hpp"
#include "wick_core/ftp/remote.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::ftp {

Lane::Lane(source::SourceConfig config, SecretString secret, std::string root,
           std::optional<FtpConnection> connection, Clock::time_point deadline, Addresses addresses)
    : config_(std::move(config)), secret_(std::move(secret)), root_(std::move(root)),
      connection_(std::move(connection)), deadline_(deadline), addresses_(std::move(addresses)) {}
Lane::Lane(Lane&&) noexcept = default;
Lane& Lane::operator=(Lane&&) noexcept = default;
Lane::~Lane() = default;

std::string Lane::download(const source::Item& item, std::string_view archive_path, std::uint64_t index,
                           std::uint64_t count, parallel::Pipe& pipe) {
    if (!connection_) connection_.emplace(pinned_root(config_, secret_.view(), root_, addresses_));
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
        for (;;) {
            std::size_t n = download.read(buffer);
            if (n == 0) break;
            pipe.write_all(std::span<const std::uint8_t>(buffer.data(), n));
            hash.update(buffer.data(), n);
            transfer.advance(download.received());
        }
        download.finish(c);
        transfer.complete();
        return to_hex(hash.finish());
    });
}

void Lane::close() {
    std::optional<FtpConnection> connection = std::exchange(connection_, std::nullopt);
    if (!connection) return;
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
