// The live source over SFTP: a backup source from an open SFTP link, the
// streamed walk of a backup and the extra connections of parallel download
// lanes. The SFTP kind itself knows nothing of the live source; this is where
// its remote source becomes one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/live/source.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/sftp/sftp.hpp"

namespace wick_core::source {

// `SftpSession::into_remote` as a live source.
Source into_backup_source(SftpSession session, std::string_view root);
// `SftpSession::into_configured_remote` as a live source.
Source into_configured_backup_source(SftpSession session, const SourceConfig& config);

// The streamed walk of a backup: an SFTP source, or a bundle whose site is
// one (its database files first, the dump file leading, under "database",
// then the site's entries under "site").
void visit_sftp_backup(Source& source, const RemoteVisitor& visitor);

// One extra SFTP connection of a parallel download lane, connected on first
// use. Movable.
class SftpLane {
public:
    SftpLane(SourceConfig config, SecretString secret, std::string root);
    SftpLane(SftpLane&&) noexcept;
    SftpLane& operator=(SftpLane&&) noexcept;
    ~SftpLane();

    // The lane's own connected source. The first call connects it and
    // refuses a root that resolves elsewhere ("The SFTP root changed after
    // reconnecting"); every call ties its socket to the calling thread's
    // cancellation handle.
    Source& source();

private:
    std::unique_ptr<Source> connected_;
    SourceConfig config_;
    SecretString secret_;
    std::string root_;
};

// `count` unconnected lanes with copies of the source's description, secret
// and canonical root.
std::vector<SftpLane> make_lanes(const SftpRemoteSource& source, std::size_t count);

}  // namespace wick_core::source
