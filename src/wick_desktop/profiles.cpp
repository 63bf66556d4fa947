/*
 * Reads, checks and saves projects, each kept as one JSON text in the `profiles` table. A save
 * first settles and validates the settings, then compares them with the stored project: the
 * connection type may be locked, and a stored secret may be reused only for the peer it was given
 * for. New secrets go to the credential store before the catalog transaction starts; inside it the
 * stored row is read and compared again, and the project row, the record of the new secrets and
 * the attachment folders are committed together. Only after that commit are the pending secrets
 * confirmed, queued deletions retried and the folder session handed on.
 */
#include "wick_desktop/profiles.hpp"

#include <sys/stat.h>

#include "wick_core/ftp/connection.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/kubernetes/cluster.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/s3/options.hpp"
#include "wick_core/url.hpp"
#include "wick_core/uuid.hpp"
#include "wick_core/web.hpp"
#include "wick_core/web/scope.hpp"
#include "wick_desktop/credentials.hpp"
#include "wick_desktop/folder_sessions.hpp"
#include "wick_desktop/project_files.hpp"
#include "wick_desktop/run_secrets.hpp"

namespace wick_desktop {

namespace json = wick_core::json;
namespace i18n = wick_core::i18n;
using wick_core::Error;

namespace {

[[noreturn]] void fail(std::string_view russian, std::string_view english) {
    throw Error(std::string(i18n::text(russian, english)));
}

bool confirmed_fingerprint(const std::string& host_key) {
    return host_key.size() > 6 && host_key.starts_with("SHA256:");
}

// Host, port and user set, and the fingerprint empty or confirmed-looking.
void check_ssh_peer(const std::string& host, std::uint16_t port, const std::string& username,
                    const std::string& host_key) {
    if (host.empty() || port == 0 || username.empty() || !(host_key.empty() || confirmed_fingerprint(host_key)))
        fail("Проверьте адрес и порт SSH-сервера, имя пользователя и отпечаток, если он указан",
             "Check the SSH server address, port, username, and any supplied fingerprint");
}

// `database` missing or null: none; `connection_locked` missing: false.
const auto PROFILE = json::record<Profile>("struct Profile",
                                           json::field("id", &Profile::id),
                                           json::field("name", &Profile::name),
                                           json::field("domain", &Profile::domain),
                                           json::field("source", &Profile::source),
                                           json::field("database", &Profile::database),
                                           json::field("connection_locked", &Profile::connection_locked).defaulted());

// Left without WHERE or ORDER BY so that `all` and `find` can append their own. The second column
// is true when at least one snapshot names the project in its JSON, and `decode` takes it as
// `has_copies`.
const char* const PROFILE_SELECT =
    "SELECT json, EXISTS(SELECT 1 FROM snapshots WHERE json_extract(snapshots.json,'$.profile_id')=profiles.id) "
    "FROM profiles";

}  // namespace

json::Ordered Profile::to_json() const { return PROFILE.write(*this); }

std::string Profile::compact() const { return PROFILE.compact(*this); }

Profile Profile::from_json(const json::Value& value) { return PROFILE.read(value); }

Profile Profile::parse(std::string_view text) { return PROFILE.parse(text); }

// Stricter than `check_ssh_peer`, which lets an empty fingerprint through so that a project can be
// saved before its server has been confirmed. A database that reuses the source's SSH connection
// has no fingerprint of its own to check.
void Profile::check_ssh_fingerprints() const {
    if (source.kind == "sftp" && !confirmed_fingerprint(source.host_key))
        fail("Сверьте и подтвердите отпечаток SSH-сервера", "Verify and confirm the SSH server fingerprint");
    if (database && database->uses_ssh() && !database->use_source_ssh && !confirmed_fingerprint(database->ssh.host_key))
        fail("Сверьте и подтвердите отпечаток SSH-сервера БД", "Verify and confirm the database SSH server fingerprint");
}

namespace profiles {

// The lock is the stored flag or the existence of a copy: a project saved with `connection_locked`
// false but having one snapshot comes out locked. Local projects are returned exactly as stored,
// so copies do not lock them.
Profile decode(std::string_view text, bool has_copies) {
    Profile profile = Profile::parse(text);
    if (profile.source.kind == "local") return profile;
    if (profile.source.kind == "http") profile.database.reset();
    profile.connection_locked = profile.connection_locked || has_copies;
    return profile;
}

std::vector<Profile> all(sqlite::Connection& connection) {
    auto& statement = connection.cached(std::string(PROFILE_SELECT) + " ORDER BY rowid");
    // The statement is cached and shared between calls. If `decode` threw halfway through an
    // earlier listing, the statement was left in the middle of its rows; the reset makes this
    // listing start from the first one.
    statement.reset();
    std::vector<Profile> out;
    while (statement.step()) out.push_back(decode(statement.text(0), statement.boolean(1)));
    return out;
}

std::optional<Profile> find(sqlite::Connection& connection, std::string_view id) {
    auto& statement = connection.cached(std::string(PROFILE_SELECT) + " WHERE id=?1");
    // At most one row is read, so the statement is not run to its end; the guard covers both
    // returns and a throwing `decode`, leaving the cached statement ready for the next call.
    sqlite::Reset reset(statement);
    statement.bind_all(id);
    if (!statement.step()) return std::nullopt;
    return decode(statement.text(0), statement.boolean(1));
}

// Answers whether a stored lock applies to the candidate. With a locked "sftp" project stored, an
// "sftp" candidate gives true and an "ftp" one throws; a new, unlocked or local project gives
// false and may take any type.
bool check_kind(const std::optional<Profile>& stored, const Profile& candidate) {
    if (!stored || !stored->connection_locked || stored->source.kind == "local") return false;
    if (stored->source.kind == candidate.source.kind) return true;
    fail("Тип подключения закреплён после первого успешного подключения",
         "The connection type is locked after the first successful connection");
}

void mark_connected(sqlite::Connection& connection, std::string_view id, std::string_view kind) {
    // The condition on the kind keeps a late result from locking the wrong type: if the project
    // was switched from "ftp" to "sftp" while the "ftp" connection was being tried, no row matches
    // and nothing is locked. `json('true')` stores a JSON boolean, where a plain 'true' would
    // become a string.
    connection.run(
        "UPDATE profiles SET json=json_set(json,'$.connection_locked',json('true')) "
        "WHERE id=?1 AND json_extract(json,'$.source.kind')=?2",
        id, kind);
}

}  // namespace profiles

// Changes the profile as well as checking it: an HTTP project loses its database, its address is
// replaced by the normalised form and an empty domain is filled from the host name. Callers must
// therefore store the profile they passed in, not an earlier copy.
void validate_connection_config(Profile& profile, bool allow_local_sources) {
    auto& source = profile.source;
    if (source.kind == "http") profile.database.reset();
    if (source.root.size() > 4096) fail("Путь подключения слишком длинный", "The connection path is too long");
    const std::string& kind = source.kind;
    bool unsupported = false;
    // S3 and Kubernetes are accepted only without a database. With one attached they match no
    // branch and end in the final `else`, where they are refused like an unknown kind.
    if (kind == "s3" && !profile.database) {
        wick_core::s3::validate(source);
    } else if (kind == "ftp" || kind == "ftps") {
        wick_core::ftp::validate(source);
    } else if (kind == "http") {
        wick_core::url::Url address = wick_core::web::validate_url(source.root);
        // The root is replaced before the scope check, so the start address is compared with the
        // same normalised text that will be stored.
        source.root = address.href();
        if (profile.domain.empty()) profile.domain = std::string(address.hostname());
        wick_core::web::scope::validate_start(source.http, source.root);
    } else if (kind == "sftp") {
        wick_core::source::validate_remote_path(source.root);
        source.validate_parallel_downloads();
        source.auth.validate();
        check_ssh_peer(source.host, source.port, source.username, source.host_key);
    } else if (kind == "kubernetes" && !profile.database) {
        wick_core::kubernetes::validate(source);
    } else if (kind == "database") {
        if (!profile.database)
            fail("Для режима «Только БД» настройте базу данных", "Configure a database to use database-only mode");
    } else if (kind == "local" && allow_local_sources) {
        struct stat info {};
        if (::stat(source.root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            fail("Выберите существующую папку", "Choose an existing folder");
    } else {
        unsupported = true;
    }
    if (unsupported)
        fail("Подключение «Папка» больше не поддерживается", "Local folder connections are no longer supported");
    if (!profile.database) return;
    const auto& database = *profile.database;
    database.validate();
    if (!database.uses_ssh()) return;
    // Reuse needs an SFTP source, whose address, sign-in and fingerprint were already checked in
    // the branch above, so the database's own SSH fields are left unchecked.
    if (database.use_source_ssh) {
        if (kind != "sftp")
            fail("Повторное использование SSH возможно только для источника SFTP",
                 "You can reuse an SSH connection only with an SFTP source");
        return;
    }
    database.ssh.auth.validate();
    check_ssh_peer(database.ssh.host, database.ssh.port, database.ssh.username, database.ssh.host_key);
}

Result<std::vector<Profile>> load_profiles(AppState& state) {
    return answer([&] { return state.catalog.with([](sqlite::Connection& connection) { return profiles::all(connection); }); });
}

std::string source_secret_service(const wick_core::source::SourceConfig& source) {
    return std::string(credentials::source_service(source));
}

namespace {

using wick_core::SecretString;

// Unicode scalar values of a UTF-8 text (continuation bytes not counted).
std::size_t scalar_count(std::string_view text) {
    // Each character has exactly one byte that is not of the form 10xxxxxx, so counting those
    // bytes counts characters: six Cyrillic letters take 12 bytes and give 6.
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
    return count;
}

std::string_view trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

bool uses_http_secrets(const Profile& profile) {
    return profile.source.kind == "http" && (profile.source.http.basic_auth || profile.source.http.use_cookies);
}

// Whether the database reaches its SSH server with a sign-in of its own.
bool own_database_ssh(const Profile& profile) {
    return profile.database && profile.database->uses_ssh() && !profile.database->use_source_ssh;
}

// Requires `profile.database` to be set. A key sign-in and the other methods keep their secrets
// under different services, so changing the method also changes which stored item is looked up.
std::string database_ssh_service(const Profile& profile) {
    return std::string(profile.database->ssh.auth.method == "key" ? credentials::DATABASE_SSH_KEY
                                                                  : credentials::DATABASE_SSH);
}

credentials::Peer database_peer(const wick_core::database::DatabaseConfig& database) {
    return {database.engine, database.host, database.port, database.username};
}

credentials::Peer database_ssh_peer(const wick_core::database::DatabaseConfig& database) {
    return {"ssh", database.ssh.host, database.ssh.port, database.ssh.username};
}

// The checks that depend on the stored project, run once before the secrets
// are written and again inside the transaction against the row read there,
// so a save that raced with another sees the state it commits over. Answers
// whether the stored lock stays in force.
bool check_against_stored(const std::optional<Profile>& stored, const Profile& profile, const ProfileSecrets& secrets) {
    bool locked = profiles::check_kind(stored, profile);
    if (profile.source.kind == "s3") require_s3_secret(stored, profile.source, secrets.source);
    check_secret_reuse(stored, profile, secrets);
    return locked;
}

std::optional<Profile> read_stored(AppState& state, const std::string& id) {
    return state.catalog.with([&](sqlite::Connection& connection) { return profiles::find(connection, id); });
}

}  // namespace

// Looks only at secrets that were not given anew, since a new one replaces whatever is stored. For
// each it passes the stored peer, or none when there is no stored project or database, and the
// peer now configured to `require_reusable`, which throws when the stored secret may not serve. S3
// has its own check in `check_against_stored`, and the Kubernetes password is fetched and checked
// in `store_profile`.
void check_secret_reuse(const std::optional<Profile>& stored, const Profile& profile, const ProfileSecrets& secrets) {
    const auto& source = profile.source;
    // A stored secret serves only the peer it was given for.
    bool source_needs_secret = source.kind == "ftp" || source.kind == "ftps" ||
                               (source.kind == "sftp" && source.auth.method != "agent");
    if (!secrets.source && source_needs_secret) {
        std::optional<credentials::Peer> before;
        if (stored) before = credentials::source_peer(stored->source);
        credentials::require_reusable(credentials::source_service(source), before, credentials::source_peer(source));
    }
    if (profile.database && !secrets.database) {
        std::optional<credentials::Peer> before;
        if (stored && stored->database) before = database_peer(*stored->database);
        credentials::require_reusable(credentials::DATABASE, before, database_peer(*profile.database));
    }
    if (own_database_ssh(profile) && profile.database->ssh.auth.method != "agent" && !secrets.database_ssh) {
        std::optional<credentials::Peer> before;
        if (stored && stored->database) before = database_ssh_peer(*stored->database);
        credentials::require_reusable(database_ssh_service(profile), before, database_ssh_peer(*profile.database));
    }
}

std::string store_profile(AppState& state, Profile profile, const ProfileSecrets& secrets,
                          const std::optional<std::string>& folder_session) {
    if (trimmed(profile.name).empty() || scalar_count(profile.name) > 200)
        fail("Укажите название проекта (до 200 символов)", "Enter a project name of up to 200 characters");
    if (profile.domain.size() > 500) fail("Поле домена слишком длинное", "The domain field is too long");
    validate_connection_config(profile, state.allow_local_sources);
    // Kept before an id is generated, because the folder session is handed over under the id the
    // caller knew, which is empty for a new project.
    const std::string id_as_given = profile.id;
    if (profile.id.empty()) profile.id = wick_core::uuid::new_v4();
    else if (!wick_core::uuid::is_canonical(profile.id)) throw Error("Invalid UUID: " + profile.id);

    // Everything that may wait on the credential store happens here, before
    // the catalog mutex is taken: the stored record is read in one short
    // step, the Kubernetes password fetched, the new items written.
    std::optional<Profile> stored = read_stored(state, profile.id);
    check_against_stored(stored, profile, secrets);
    const auto& source = profile.source;
    if (source.kind == "kubernetes") {
        SecretString password;
        if (secrets.source) {
            password = *secrets.source;
        } else {
            // Only the lookup of the item's place needs the catalog; the fetch itself runs after
            // the mutex is released, since the credential store may make it wait. The password is
            // checked on every save, even when none was entered.
            auto location = state.catalog.with([&](sqlite::Connection& connection) {
                return credentials::locate(connection, credentials::KUBERNETES, profile.id);
            });
            password = credentials::fetch(*state.credentials, location, true);
        }
        check_archive_password(password.view());
    }

    credentials::Pending pending(state.credentials);
    bool stored_http = stored && uses_http_secrets(*stored);
    // Also taken when the project stays HTTP but both the sign-in and the cookies were switched
    // off, so that the stored secret is worked out again for the new settings. `bind_http_secret`
    // combines the stored secret, the new source and any newly given one.
    if (uses_http_secrets(profile) || (stored_http && source.kind == "http")) {
        auto location = state.catalog.with([&](sqlite::Connection& connection) {
            return credentials::locate(connection, credentials::HTTP, profile.id);
        });
        Secret before = credentials::fetch(*state.credentials, location, false);
        pending.write(credentials::HTTP, profile.id, bind_http_secret(before.view(), source, secrets.source).view());
    } else if (stored_http) {
        // Reached only when the project has moved from HTTP to another type, which `check_kind`
        // allows only while it is not locked.
        pending.write(credentials::HTTP, profile.id, "");
    }
    // HTTP is absent because its secret was dealt with above. A secret given for a kind outside
    // this list, such as SFTP with the agent, is not written.
    bool source_secret_kind = source.kind == "s3" || source.kind == "ftp" || source.kind == "ftps" ||
                              source.kind == "kubernetes" || (source.kind == "sftp" && source.auth.method != "agent");
    if (secrets.source && source_secret_kind)
        pending.write(credentials::source_service(source), profile.id, secrets.source->view());
    if (profile.database && secrets.database)
        pending.write(credentials::DATABASE, profile.id, secrets.database->view());
    if (own_database_ssh(profile) && profile.database->ssh.auth.method != "agent" && secrets.database_ssh)
        pending.write(database_ssh_service(profile), profile.id, secrets.database_ssh->view());

    state.catalog.with([&](sqlite::Connection& connection) {
        sqlite::Transaction transaction(connection);
        // Read again because the mutex was free while the credential store was at work. Another
        // save or `mark_connected` may have changed the row since `stored` was read, and the type
        // and the secrets must fit the row being overwritten.
        std::optional<Profile> current = profiles::find(connection, profile.id);
        // A stored lock wins over the flag the caller sent: an editor opened before the first
        // successful connection still carries false, and saving it must not unlock the project.
        if (check_against_stored(current, profile, secrets)) profile.connection_locked = true;
        pending.record(connection);
        // The update keeps the existing row and its rowid, and so the project's place in the list,
        // which `all` sorts by rowid. Replacing the row would move an edited project to the end.
        connection.run("INSERT INTO profiles(id,json) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET json=excluded.json",
                       profile.id, profile.compact());
        project_file::remember_attachments(connection, state.root, profile);
        transaction.commit();
    });
    // Must follow the transaction's commit: if anything above throws, this is not reached and the
    // new secrets are not confirmed for a project row that was never stored.
    pending.commit();
    // The store answered: secrets of deleted projects it refused before go now.
    try {
        // An error here is dropped because the project is already saved; reporting it would make a
        // finished save look failed.
        credentials::delete_queued(state);
    } catch (const Error&) {
    }
    hand_off_folder_session(state, folder_session, id_as_given, profile, secrets.source);
    return profile.id;
}

Result<std::string> save_profile(AppState& state, Profile profile, ProfileSecrets secrets,
                                 const std::optional<std::string>& folder_session) {
    // An empty source or database SSH secret counts as not entered, so the stored one is kept if
    // its peer still matches. An empty database password is passed on as given and replaces the
    // stored one.
    if (secrets.source && secrets.source->view().empty()) secrets.source.reset();
    if (secrets.database_ssh && secrets.database_ssh->view().empty()) secrets.database_ssh.reset();
    return answer([&] { return store_profile(state, std::move(profile), secrets, folder_session); });
}

}  // namespace wick_desktop
