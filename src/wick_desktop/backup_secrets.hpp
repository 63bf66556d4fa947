// The secrets of a run: which credential-store item holds which secret of a
// project, which a project needs and which may be missing, and how the HTTP
// credentials are bound to the project's start address. Used by the backup
// preflight (on its own read-only catalog connection), connection tests,
// project storage and folder-session openings.
//
// Every function here may wait on the credential store: call them with a
// catalog connection of the caller's own, never under the catalog mutex.
// Secrets are returned in wiped buffers; on a failure the ones read so far
// are wiped.
#pragma once

#include <optional>
#include <string_view>

#include "wick_core/database/config.hpp"
#include "wick_core/source/config.hpp"
#include "wick_desktop/credentials.hpp"

namespace wick_desktop {

struct Profile;

// The source secret of a project: for "s3" the stored project must allow the
// secret (`require_s3_secret`); "http" gives `http_secret` with the new
// secret as its draft; a new secret is taken as it is (a Kubernetes archive
// password needs 12 characters); without one, the credential-store item of
// the source's service ("s3", "ftp", "ftps", "kubernetes" and SFTP passwords
// required; SFTP keys not; the SSH agent and other kinds read nothing). With
// `allow_older_ftp`, an FTPS project whose item is missing is looked up under
// the older FTP service.
Secret profile_source_secret(credentials::Store& store, sqlite::Connection& connection, std::string_view project_id,
                             const wick_core::source::SourceConfig& source, const std::optional<Secret>& new_secret,
                             bool allow_older_ftp);

// Every secret a run of `profile` needs; new secrets given replace the stored
// ones. The backup preflight passes none and allows the older FTP service.
BackupCredentials read_backup_credentials(credentials::Store& store, sqlite::Connection& connection,
                                          const Profile& profile, const std::optional<Secret>& new_source,
                                          const std::optional<Secret>& new_database,
                                          const std::optional<Secret>& new_database_ssh, bool allow_older_ftp);

// The HTTP credentials of a web project as their JSON text, bound to its
// start address: empty when neither Basic authentication nor cookies are on;
// otherwise the stored record (not required) with the draft (JSON text; none
// or empty = no change) bound over it.
Secret http_secret(credentials::Store& store, sqlite::Connection& connection, std::string_view project_id,
                   const wick_core::source::SourceConfig& source, const std::optional<Secret>& draft);

// A new S3 secret must be 1 to 1024 printable ASCII bytes; without one, the
// stored project must be an S3 project with the same endpoint and access key
// ID. Fails with "Enter the secret access key for this S3 connection".
void require_s3_secret(const std::optional<Profile>& stored, const wick_core::source::SourceConfig& source,
                       const std::optional<Secret>& new_secret);

// The SSH server of a database: the SFTP source's when the database reuses
// it, else the database's own SSH settings.
wick_core::database::SshConfig database_ssh(const wick_core::database::DatabaseConfig& database,
                                            const wick_core::source::SourceConfig& source);

}  // namespace wick_desktop
