/*
 * Turns an open SFTP session into a live source; both functions consume the session and differ
 * only in how its root is described.
 */
#include "wick_core/live/sftp_source.hpp"

#include <utility>

namespace wick_core::source {

Source into_backup_source(SftpSession session, std::string_view root) {
    return Source(Source::Sftp{std::move(session).into_remote(root)});
}

Source into_configured_backup_source(SftpSession session, const SourceConfig& config) {
    return Source(Source::Sftp{std::move(session).into_configured_remote(config)});
}

}  // namespace wick_core::source
