// Project records: one `Profile` per project, kept as JSON in `profiles`.
//
// A project holds a name, a domain, one source description and optional
// database settings; its secrets live in the credential store, never in the
// record. This file has the record and its JSON form, the catalog readers
// (`profiles::all`, `find`), the connection-type lock, the validation a
// project passes before it is stored and the reuse rule of stored secrets;
// the save itself, which also hands over attachments, secrets and the form's
// folder session, is in project_save.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/database/config.hpp"
#include "wick_core/json.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/secret.hpp"
#include "wick_desktop/catalog/catalog.hpp"

namespace wick_desktop {

struct Profile {
    std::string id;  // version-4 UUID; empty before the first save
    std::string name;
    std::string domain;
    wick_core::source::SourceConfig source;
    std::optional<wick_core::database::DatabaseConfig> database;
    bool connection_locked = false;

    friend bool operator==(const Profile&, const Profile&) = default;

    // The six keys in declaration order, `database` null when absent.
    wick_core::json::Ordered to_json() const;
    std::string compact() const;
    // `id`, `name`, `domain`, `source` required; `database` missing or null =
    // none; `connection_locked` missing = false; unknown keys skipped; a key
    // twice refused.
    static Profile from_json(const wick_core::json::Value& value);
    static Profile parse(std::string_view text);

    // The confirmed SSH fingerprints needed before connecting: the SFTP
    // source's and the database SSH server's (unless it reuses the source's).
    void check_ssh_fingerprints() const;
};

namespace profiles {

// Every project in row order, each normalised by `decode` with whether a
// snapshot refers to it; the first unreadable row fails the whole list.
std::vector<Profile> all(sqlite::Connection& connection);
std::optional<Profile> find(sqlite::Connection& connection, std::string_view id);
// Parses a stored record and normalises it: unless the kind is "local", a web
// project loses its database and a project with copies counts as locked.
Profile decode(std::string_view json, bool has_copies);
// Whether the stored project's lock stays in force for the candidate; a
// locked project (not "local") refuses a different source kind.
bool check_kind(const std::optional<Profile>& stored, const Profile& candidate);
// Sets `connection_locked` in the stored JSON when the stored kind is `kind`.
void mark_connected(sqlite::Connection& connection, std::string_view id, std::string_view kind);

}  // namespace profiles

// The rules a project passes before it is stored; may change the record (a
// web project loses its database, its start address is normalised and an
// empty domain takes the address's host).
void validate_connection_config(Profile& profile, bool allow_local_sources);

// The secrets typed with a save; an absent one keeps what the credential
// store holds. Wiped when they go away.
struct ProfileSecrets {
    std::optional<wick_core::SecretString> source;
    std::optional<wick_core::SecretString> database;
    std::optional<wick_core::SecretString> database_ssh;
};

// The reuse rule of stored secrets: a secret that is not typed again may
// serve `edited` only while the peer it was stored for (`stored`'s kind,
// host, port and user; the database's engine, host, port and user; its SSH
// server's host, port and user) stays the same. Fails with the message that
// asks for that secret again. Used by the save, the connection test and the
// folder browser alike.
void check_secret_reuse(const std::optional<Profile>& stored, const Profile& edited, const ProfileSecrets& typed);

// Whether the database reaches its SSH server with a sign-in of its own.
bool own_database_ssh(const Profile& profile);
// The credential-store service of the database SSH server's secret.
std::string database_ssh_service(const Profile& profile);

// Every project in row order under the catalog mutex.
Result<std::vector<Profile>> load_profiles(AppState& state);

// The credential-store service of the source's secret.
std::string source_secret_service(const wick_core::source::SourceConfig& source);

}  // namespace wick_desktop
