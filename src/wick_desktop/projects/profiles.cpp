/*
 * Turns catalog rows into `Profile` values and holds the rules an edited project has to meet.
 * Reading joins the stored JSON with whether snapshots name the project, so callers see a lock
 * that the JSON alone may not carry. The checks compare the edited project with its own settings
 * or with the stored one, and report a refusal by throwing an `Error` with a Russian or English
 * text. Validation also edits the record it is given, so it belongs before the write, and what is
 * stored should be the record it leaves behind.
 */
#include "wick_desktop/projects/profiles.hpp"

#include <sys/stat.h>

#include "wick_core/ftp/connection.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/kubernetes/cluster.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/source/s3_options.hpp"
#include "wick_core/url.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/scope.hpp"
#include "wick_desktop/projects/credentials.hpp"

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
    // An empty fingerprint passes, so a project can be stored before its server's key is
    // confirmed; `check_ssh_fingerprints` asks for it before a connection.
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

// Both readers append their own ORDER BY or WHERE to this text and rely on its column order: 0 is
// the record, 1 tells whether at least one snapshot carries the project's id in its JSON.
const char* const PROFILE_SELECT =
    "SELECT json, EXISTS(SELECT 1 FROM snapshots WHERE json_extract(snapshots.json,'$.profile_id')=profiles.id) "
    "FROM profiles";

}  // namespace

json::Ordered Profile::to_json() const { return PROFILE.write(*this); }

std::string Profile::compact() const { return PROFILE.compact(*this); }

Profile Profile::from_json(const json::Value& value) { return PROFILE.read(value); }

Profile Profile::parse(std::string_view text) { return PROFILE.parse(text); }

// A database that reuses the source's SSH connection needs no check of its own: validation allows
// that only with an SFTP source, whose fingerprint the first test covers.
void Profile::check_ssh_fingerprints() const {
    if (source.kind == "sftp" && !confirmed_fingerprint(source.host_key))
        fail("Сверьте и подтвердите отпечаток SSH-сервера", "Verify and confirm the SSH server fingerprint");
    if (database && database->uses_ssh() && !database->use_source_ssh && !confirmed_fingerprint(database->ssh.host_key))
        fail("Сверьте и подтвердите отпечаток SSH-сервера БД", "Verify and confirm the database SSH server fingerprint");
}

namespace profiles {

// The lock is the stored flag or the existence of copies. For example, an `sftp` record with the
// flag false and one snapshot comes back locked, though the stored JSON stays as it was.
Profile decode(std::string_view text, bool has_copies) {
    Profile profile = Profile::parse(text);
    // Must come before the two steps below: a local project keeps its database and its stored
    // flag, even when it has copies.
    if (profile.source.kind == "local") return profile;
    if (profile.source.kind == "http") profile.database.reset();
    profile.connection_locked = profile.connection_locked || has_copies;
    return profile;
}

std::vector<Profile> all(sqlite::Connection& connection) {
    auto& statement = connection.cached(std::string(PROFILE_SELECT) + " ORDER BY rowid");
    // The cached statement may still stand in the middle of an earlier run, for example after
    // `decode` threw on a row; without the reset the list could start from there.
    statement.reset();
    std::vector<Profile> out;
    while (statement.step()) out.push_back(decode(statement.text(0), statement.boolean(1)));
    return out;
}

// None means that no row has this id. A row that exists but can't be parsed throws instead, so
// damage is not mistaken for a missing project.
std::optional<Profile> find(sqlite::Connection& connection, std::string_view id) {
    auto& statement = connection.cached(std::string(PROFILE_SELECT) + " WHERE id=?1");
    sqlite::Reset reset(statement);
    statement.bind_all(id);
    if (!statement.step()) return std::nullopt;
    return decode(statement.text(0), statement.boolean(1));
}

// `stored` should come from `find` or `all`, because only `decode` counts existing copies as a
// lock. With a locked `ftp` project, a candidate of kind `ftp` gives true and one of kind `ftps`
// throws; a new or unlocked project gives false and may change its kind.
bool check_kind(const std::optional<Profile>& stored, const Profile& candidate) {
    if (!stored || !stored->connection_locked || stored->source.kind == "local") return false;
    if (stored->source.kind == candidate.source.kind) return true;
    fail("Тип подключения закреплён после первого успешного подключения",
         "The connection type is locked after the first successful connection");
}

// Changes one key inside the stored JSON, so edits saved meanwhile to the other fields survive. If
// the project was saved with a different kind while the connection was being made, the WHERE
// matches no row and the new kind stays unlocked. `json('true')` is needed to store a JSON
// boolean; a plain 'true' would become a string.
void mark_connected(sqlite::Connection& connection, std::string_view id, std::string_view kind) {
    connection.run(
        "UPDATE profiles SET json=json_set(json,'$.connection_locked',json('true')) "
        "WHERE id=?1 AND json_extract(json,'$.source.kind')=?2",
        id, kind);
}

}  // namespace profiles

void validate_connection_config(Profile& profile, bool allow_local_sources) {
    auto& source = profile.source;
    // Done first, so the database checks at the end are skipped for a web project instead of
    // refusing settings that are dropped anyway.
    if (source.kind == "http") profile.database.reset();
    if (source.root.size() > 4096) fail("Путь подключения слишком длинный", "The connection path is too long");
    const std::string& kind = source.kind;
    bool unsupported = false;
    if (kind == "s3" && !profile.database) {
        wick_core::s3::validate(source);
    } else if (kind == "ftp" || kind == "ftps") {
        wick_core::ftp::validate(source);
    } else if (kind == "http") {
        wick_core::url::Url address = wick_core::web::validate_url(source.root);
        // The normalised address replaces the typed one before the scope check, so the start rules
        // are tested against the same text that gets stored. A domain the user entered is kept.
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
        // `stat` follows symbolic links, so a link that leads to a folder is accepted; a missing
        // path and a plain file are both refused.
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
    // With a reused connection the database's own SSH fields are not looked at, so leftovers in
    // them can't block a save. The reuse needs an SFTP source, since no other kind here has an SSH
    // connection to share.
    if (database.use_source_ssh) {
        if (kind != "sftp")
            fail("Повторное использование SSH возможно только для источника SFTP",
                 "You can reuse an SSH connection only with an SFTP source");
        return;
    }
    database.ssh.auth.validate();
    check_ssh_peer(database.ssh.host, database.ssh.port, database.ssh.username, database.ssh.host_key);
}

// The whole list is built inside the callback, while the catalog is held, and only finished
// `Profile` values leave it.
Result<std::vector<Profile>> load_profiles(AppState& state) {
    return answer([&] { return state.catalog.with([](sqlite::Connection& connection) { return profiles::all(connection); }); });
}

std::string source_secret_service(const wick_core::source::SourceConfig& source) {
    return std::string(credentials::source_service(source));
}

// Whether the database reaches its SSH server with a sign-in of its own.
bool own_database_ssh(const Profile& profile) {
    return profile.database && profile.database->uses_ssh() && !profile.database->use_source_ssh;
}

// Call it only when the profile has a database, as the pointer is not tested; `own_database_ssh`
// being true is enough. Methods other than "key" share one service, so callers have to rule out
// "agent" themselves, which has no secret to look up.
std::string database_ssh_service(const Profile& profile) {
    return std::string(profile.database->ssh.auth.method == "key" ? credentials::DATABASE_SSH_KEY
                                                                  : credentials::DATABASE_SSH);
}

namespace {

// The engine is part of the peer, so switching it on an unchanged host, port and user still makes
// a different peer.
credentials::Peer database_peer(const wick_core::database::DatabaseConfig& database) {
    return {database.engine, database.host, database.port, database.username};
}

credentials::Peer database_ssh_peer(const wick_core::database::DatabaseConfig& database) {
    return {"ssh", database.ssh.host, database.ssh.port, database.ssh.username};
}

}  // namespace

// Takes the secrets in the order source, database, database SSH, and the first refusal ends the
// check. A typed secret skips its own test only. For example, when a stored `ftp` project on port
// 21 is edited to port 2121 and just the database password is typed, the source peers differ and
// the source secret is asked for.
void check_secret_reuse(const std::optional<Profile>& stored, const Profile& profile, const ProfileSecrets& secrets) {
    const auto& source = profile.source;
    // A stored secret serves only the peer it was given for.
    bool source_needs_secret = source.kind == "ftp" || source.kind == "ftps" ||
                               (source.kind == "sftp" && source.auth.method != "agent");
    if (!secrets.source && source_needs_secret) {
        // Stays empty for a project that was never stored, which tells `require_reusable` that
        // there is no earlier peer to match.
        std::optional<credentials::Peer> before;
        if (stored) before = credentials::source_peer(stored->source);
        credentials::require_reusable(credentials::source_service(source), before, credentials::source_peer(source));
    }
    if (profile.database && !secrets.database) {
        std::optional<credentials::Peer> before;
        if (stored && stored->database) before = database_peer(*stored->database);
        credentials::require_reusable(credentials::DATABASE, before, database_peer(*profile.database));
    }
    // Sign-in through an agent uses no stored secret, and a reused source connection is already
    // covered by the source test above.
    if (own_database_ssh(profile) && profile.database->ssh.auth.method != "agent" && !secrets.database_ssh) {
        std::optional<credentials::Peer> before;
        if (stored && stored->database) before = database_ssh_peer(*stored->database);
        credentials::require_reusable(database_ssh_service(profile), before, database_ssh_peer(*profile.database));
    }
}

}  // namespace wick_desktop
