/*
 * Gathers the secrets a run uses, with a typed value taking the place of the stored one.
 * `read_backup_credentials` starts with `profile_source_secret`, which branches on the kind of
 * source and sends web sources through `http_secret` to `bind_http_secret`; it then adds the
 * database password and the secret of the database's own SSH server where the profile calls for
 * them. Stored items are looked up with the credential store and catalog connection the caller
 * passes in, and failures leave as exceptions.
 */
#include "wick_desktop/projects/run_secrets.hpp"

#include "wick_core/s3/capture.hpp"

#include "wick_core/i18n.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_core/source/http_options.hpp"

namespace wick_desktop {

using wick_core::Error;
using wick_core::i18n::text;
using wick_core::source::SourceConfig;
namespace auth = wick_core::web::auth;

void check_archive_password(std::string_view password) {
    std::size_t scalars = 0;
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so a character counts
    // once whatever its length: twelve Cyrillic letters take 24 bytes and pass, while six take 12
    // bytes and fail.
    for (char c : password)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++scalars;
    if (scalars < 12)
        throw Error(std::string(text("Пароль архива должен содержать не менее 12 символов",
                                     "The archive password must contain at least 12 characters")));
}

void require_s3_secret(const std::optional<Profile>& stored, const SourceConfig& source,
                       const std::optional<Secret>& typed) {
    bool ok;
    if (typed) {
        // A typed secret is judged on its own; an invalid one fails even when the stored secret
        // would have been accepted.
        ok = wick_core::s3::valid_secret(typed->view());
    } else {
        // The stored secret counts only while kind, endpoint and username are all unchanged, so a
        // secret saved for one endpoint is not reused with another.
        ok = stored && stored->source.kind == "s3" && stored->source.s3.endpoint == source.s3.endpoint &&
             stored->source.username == source.username;
    }
    if (!ok)
        throw Error(std::string(text("Введите секретный ключ для этого подключения S3",
                                     "Enter the secret access key for this S3 connection")));
}

Secret bind_http_secret(std::string_view stored, const SourceConfig& source, const std::optional<Secret>& draft) {
    // Returns before anything is decoded, so a malformed record cannot fail a source that uses no
    // credentials.
    if (!source.http.basic_auth && !source.http.use_cookies) return Secret();
    auth::HttpSecrets before = auth::HttpSecrets::decode(stored);
    auth::HttpSecrets typed = auth::HttpSecrets::decode(draft ? draft->view() : std::string_view());
    return auth::HttpSecrets::bind(std::move(before), source.root, source.username, source.http, std::move(typed))
        .encode();
}

Secret http_secret(credentials::Store& store, sqlite::Connection& connection, std::string_view project_id,
                   const SourceConfig& source, const std::optional<Secret>& draft) {
    // The same test as in `bind_http_secret`, made here first to spare a credential-store read
    // that could wait for an unlock prompt.
    if (!source.http.basic_auth && !source.http.use_cookies) return Secret();
    Secret stored;
    if (!project_id.empty()) stored = credentials::read(store, connection, credentials::HTTP, project_id, false);
    return bind_http_secret(stored.view(), source, draft);
}

Secret profile_source_secret(credentials::Store& store, sqlite::Connection& connection, std::string_view project_id,
                             const SourceConfig& source, const std::optional<Secret>& typed, bool older_ftp) {
    const std::string& kind = source.kind;
    if (kind == "s3") require_s3_secret(profiles::find(connection, project_id), source, typed);
    // This comes before the general typed branch because a typed web secret is a draft that still
    // has to be bound, not a value to return as it is.
    if (kind == "http") return http_secret(store, connection, project_id, source, typed);
    if (typed) {
        if (kind == "kubernetes") check_archive_password(typed->view());
        return *typed;
    }
    // A project without an id has no stored item to look for, so a kind such as "ftp" gives an
    // empty secret here instead of the error for a missing one.
    if (project_id.empty()) return Secret();
    bool required;
    if (kind == "s3" || kind == "ftp" || kind == "ftps" || kind == "kubernetes")
        required = true;
    else if (kind == "sftp" && source.auth.method == "agent")
        return Secret();
    else if (kind == "sftp")
        required = source.auth.method == "password";
    else
        return Secret();
    std::optional<std::string_view> older;
    if (kind == "ftps" && older_ftp) older = credentials::FTP;
    return credentials::read(store, connection, credentials::source_service(source), project_id, required, older);
}

BackupCredentials read_backup_credentials(credentials::Store& store, sqlite::Connection& connection,
                                          const Profile& profile, const ProfileSecrets& typed, bool older_ftp,
                                          DatabasePassword database) {
    // Every secret read so far lives in `out`, whose buffers are wiped when
    // it goes away on a failure.
    BackupCredentials out;
    out.source = profile_source_secret(store, connection, profile.id, profile.source, typed.source, older_ftp);
    if (!profile.database) return out;
    if (typed.database) {
        out.database = *typed.database;
    } else if (database == DatabasePassword::required) {
        out.database = credentials::read(store, connection, credentials::DATABASE, profile.id, true);
    } else if (!profile.id.empty()) {
        out.database = credentials::find(store, credentials::locate(connection, credentials::DATABASE, profile.id));
    }
    const auto& settings = *profile.database;
    // With `use_source_ssh` the server is the source's, whose secret is already in `out.source`.
    if (!settings.uses_ssh() || settings.use_source_ssh) return out;
    if (typed.database_ssh) {
        out.database_ssh = *typed.database_ssh;
        return out;
    }
    const std::string& method = settings.ssh.auth.method;
    if (method == "agent" || profile.id.empty()) return out;
    // Keys and passwords sit under separate services, so a change of sign-in method does not pick
    // up the other one's item. Only "password" makes a missing item an error.
    std::string_view service = method == "key" ? credentials::DATABASE_SSH_KEY : credentials::DATABASE_SSH;
    out.database_ssh = credentials::read(store, connection, service, profile.id, method == "password");
    return out;
}

wick_core::database::SshConfig database_ssh(const wick_core::database::DatabaseConfig& database,
                                            const SourceConfig& source) {
    if (!database.use_source_ssh) return database.ssh;
    // Copies the source's whole SSH identity, host key included, so that address and key stay
    // together. The source's kind is not looked at here: the caller must set `use_source_ssh` only
    // for a source that has SSH settings.
    wick_core::database::SshConfig ssh;
    ssh.host = source.host;
    ssh.port = source.port;
    ssh.username = source.username;
    ssh.host_key = source.host_key;
    ssh.auth = source.auth;
    return ssh;
}

}  // namespace wick_desktop
