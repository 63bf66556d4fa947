/*
 * Chooses, for each secret of a backup run, between a newly given value and the stored one.
 * `read_backup_credentials` gets the source secret first, through `profile_source_secret`, which
 * branches on the source kind and leaves the special rules of s3 and http to `require_s3_secret`
 * and `http_secret`. The database password follows, then the secret of the database's own SSH
 * connection if it has one. `database_ssh` makes the matching choice for the connection settings.
 */
#include "wick_desktop/backup_secrets.hpp"

#include <utility>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_desktop/profiles.hpp"

namespace wick_desktop {

using wick_core::Error;
using wick_core::i18n::text;

namespace {

// The range 33 to 126 shuts out the space as well as control bytes. Bytes of non-ASCII UTF-8
// characters fail whether `char` is signed or not, being either negative or above 127.
bool printable_ascii(std::string_view secret) {
    if (secret.empty() || secret.size() > 1024) return false;
    for (char c : secret)
        if (c < 33 || c > 126) return false;
    return true;
}

// Characters of a UTF-8 text, counted as Unicode scalar values.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so "пароль" takes 12 bytes but
    // counts as 6.
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return count;
}

}  // namespace

void require_s3_secret(const std::optional<Profile>& stored, const wick_core::source::SourceConfig& source,
                       const std::optional<Secret>& new_secret) {
    // A new secret is judged alone: a malformed one fails even when the stored project matches.
    // Without one, a changed endpoint or username fails, so the stored key is not used for a
    // connection it was not entered for.
    bool ok = new_secret ? printable_ascii(new_secret->view())
                         : stored && stored->source.kind == "s3" && stored->source.s3.endpoint == source.s3.endpoint &&
                               stored->source.username == source.username;
    if (!ok)
        throw Error(std::string(
            text("Введите секретный ключ для этого подключения S3", "Enter the secret access key for this S3 connection")));
}

Secret http_secret(credentials::Store& store, sqlite::Connection& connection, std::string_view project_id,
                   const wick_core::source::SourceConfig& source, const std::optional<Secret>& draft) {
    namespace auth = wick_core::web::auth;
    // Returns before the credential store is touched, and any draft is ignored.
    if (!source.http.basic_auth && !source.http.use_cookies) return Secret();
    Secret stored_text;
    // A project without an id has nothing to look up, so decoding starts from an empty text.
    if (!project_id.empty()) stored_text = credentials::read(store, connection, credentials::HTTP, project_id, false);
    auth::HttpSecrets stored = auth::HttpSecrets::decode(stored_text.view());
    // Drops the encoded text as soon as it is decoded instead of holding it until the return.
    stored_text = Secret();
    auth::HttpSecrets fresh = auth::HttpSecrets::decode(draft ? draft->view() : std::string_view());
    return auth::HttpSecrets::bind(std::move(stored), source.root, source.username, source.http, std::move(fresh))
        .encode();
}

Secret profile_source_secret(credentials::Store& store, sqlite::Connection& connection, std::string_view project_id,
                             const wick_core::source::SourceConfig& source, const std::optional<Secret>& new_secret,
                             bool allow_older_ftp) {
    const std::string& kind = source.kind;
    // Runs before the new secret is returned below, so both new and stored S3 secrets pass the
    // check. An id that finds no project counts as no stored project.
    if (kind == "s3") {
        std::optional<Profile> stored;
        if (!project_id.empty()) stored = profiles::find(connection, project_id);
        require_s3_secret(stored, source, new_secret);
    }
    // Must come before the general branch for new secrets: here the new text is a draft bound over
    // the stored record, not a full replacement.
    if (kind == "http") return http_secret(store, connection, project_id, source, new_secret);
    if (new_secret) {
        if (kind == "kubernetes" && characters(new_secret->view()) < 12)
            throw Error(std::string(text("Пароль архива должен содержать не менее 12 символов",
                                         "The archive password must contain at least 12 characters")));
        return *new_secret;
    }
    // Even kinds that require a secret give an empty one here. S3 does not get this far, since
    // without a stored project the check above has already failed.
    if (project_id.empty()) return Secret();
    bool required = false;
    if (kind == "s3" || kind == "ftp" || kind == "ftps" || kind == "kubernetes") {
        required = true;
    } else if (kind == "sftp") {
        if (source.auth.method == "agent") return Secret();
        // With any other method, such as a key, a missing item is not an error.
        required = source.auth.method == "password";
    } else {
        return Secret();
    }
    std::optional<std::string_view> older;
    if (kind == "ftps" && allow_older_ftp) older = credentials::FTP;
    return credentials::read(store, connection, credentials::source_service(source), project_id, required, older);
}

BackupCredentials read_backup_credentials(credentials::Store& store, sqlite::Connection& connection,
                                          const Profile& profile, const std::optional<Secret>& new_source,
                                          const std::optional<Secret>& new_database,
                                          const std::optional<Secret>& new_database_ssh, bool allow_older_ftp) {
    // Each member is a wiped buffer: a failure part-way wipes what was read.
    BackupCredentials out;
    out.source = profile_source_secret(store, connection, profile.id, profile.source, new_source, allow_older_ftp);
    if (!profile.database) return out;
    const auto& database = *profile.database;
    out.database = new_database ? *new_database
                                : credentials::read(store, connection, credentials::DATABASE, profile.id, true);
    // When the database reuses the source's SSH settings, `database_ssh` stays empty and the
    // source secret serves both.
    if (database.uses_ssh() && !database.use_source_ssh) {
        const std::string& method = database.ssh.auth.method;
        // A new secret wins before the method is looked at, even for "agent", which otherwise
        // reads nothing.
        if (new_database_ssh) {
            out.database_ssh = *new_database_ssh;
        } else if (method == "key") {
            out.database_ssh = credentials::read(store, connection, credentials::DATABASE_SSH_KEY, profile.id, false);
        } else if (method != "agent") {
            out.database_ssh =
                credentials::read(store, connection, credentials::DATABASE_SSH, profile.id, method == "password");
        }
    }
    return out;
}

wick_core::database::SshConfig database_ssh(const wick_core::database::DatabaseConfig& database,
                                            const wick_core::source::SourceConfig& source) {
    // The source's settings replace the database's own SSH block as a whole; the two are not mixed
    // field by field.
    if (!database.use_source_ssh) return database.ssh;
    wick_core::database::SshConfig ssh;
    ssh.host = source.host;
    ssh.port = source.port;
    ssh.username = source.username;
    ssh.host_key = source.host_key;
    ssh.auth = source.auth;
    return ssh;
}

}  // namespace wick_desktop
