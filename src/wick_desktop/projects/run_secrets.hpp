// The secrets one run needs, read for a backup, a connection test or a folder
// session: which credential-store service holds which secret, which of them
// must exist, the HTTP credentials record bound to the project's start
// address, and the SSH settings a database reaches its server with.
//
// Every reader here fetches from the credential store, which may wait for an
// unlock prompt: callers pass a catalog connection of their own (a read-only
// one beside the shared catalog), never the shared connection under its
// mutex. Secrets travel only in wiped buffers.
#pragma once

#include <optional>
#include <string_view>

#include "wick_core/database/config.hpp"
#include "wick_core/source/config.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/profiles.hpp"

namespace wick_desktop {

// Fails with "The archive password must contain at least 12 characters"
// below 12 characters (Unicode scalar values).
void check_archive_password(std::string_view password);

// The S3 secret rule: a typed secret must be a valid secret access key (1 to
// 1024 printable ASCII characters); without one the stored project must be
// an S3 project of the same endpoint and access key ID. Fails with "Enter
// the secret access key for this S3 connection".
void require_s3_secret(const std::optional<Profile>& stored, const wick_core::source::SourceConfig& source,
                       const std::optional<Secret>& typed);

// The HTTP credentials record to use: the draft (its JSON text; none or
// empty = no draft) bound to the start address and user of `source` over the
// `stored` record's text; empty when neither Basic authentication nor
// cookies are on. Decoding and binding errors are thrown.
Secret bind_http_secret(std::string_view stored, const wick_core::source::SourceConfig& source,
                        const std::optional<Secret>& draft);

// `bind_http_secret` over the project's stored record (none for an empty id).
Secret http_secret(credentials::Store& store, sqlite::Connection& connection, std::string_view project_id,
                   const wick_core::source::SourceConfig& source, const std::optional<Secret>& draft);

// The source's secret: the typed one (an archive password checked by
// `check_archive_password`), else the stored item of the source's service,
// required for "s3", "ftp", "ftps", "kubernetes" and SFTP passwords, optional
// for SFTP keys, nothing for the agent and the other kinds; "http" gives
// `http_secret`. With `older_ftp`, a missing FTPS item is looked for under
// the FTP service. A missing required item or a store failure carries "Could
// not read the connection password from the system credential store".
Secret profile_source_secret(credentials::Store& store, sqlite::Connection& connection, std::string_view project_id,
                             const wick_core::source::SourceConfig& source, const std::optional<Secret>& typed,
                             bool older_ftp);

// How `read_backup_credentials` treats a database password that is neither
// typed nor stored: a backup needs it; a connection test then skips the
// database (`database` is none).
enum class DatabasePassword { required, optional };

// The secrets of one run of `profile`: the source's secret, the database
// password (typed, else stored) and the database SSH server's secret (typed,
// else stored by its sign-in method: password required, key optional, agent
// nothing) when the database has an SSH server of its own. Whatever was read
// is wiped on failure.
BackupCredentials read_backup_credentials(credentials::Store& store, sqlite::Connection& connection,
                                          const Profile& profile, const ProfileSecrets& typed, bool older_ftp,
                                          DatabasePassword database = DatabasePassword::required);

// The SSH server the database is reached through: the SFTP source's when
// `use_source_ssh` is set, else the database's own.
wick_core::database::SshConfig database_ssh(const wick_core::database::DatabaseConfig& database,
                                            const wick_core::source::SourceConfig& source);

}  // namespace wick_desktop
