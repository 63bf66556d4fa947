// The live source over SFTP: a backup source from an open SFTP link. The
// SFTP kind itself knows nothing of the live source; this is where its
// remote source becomes one.
#pragma once

#include <string_view>

#include "wick_core/live/source.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/sftp/sftp.hpp"

namespace wick_core::source {

// `SftpSession::into_remote` as a live source.
Source into_backup_source(SftpSession session, std::string_view root);
// `SftpSession::into_configured_remote` as a live source.
Source into_configured_backup_source(SftpSession session, const SourceConfig& config);

}  // namespace wick_core::source
