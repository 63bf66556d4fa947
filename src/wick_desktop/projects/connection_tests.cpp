/*
 * Runs the project form's connection test and its crawl preview. Both first gather secrets, from
 * the form or through a separate read-only catalog connection and the credential store, and only
 * then go to the network. `test_connection` validates the profile, tests the source, then the
 * database, and marks the project connected when neither failed. Each stage returns its own
 * failure at once, so later stages can rely on the earlier ones having passed.
 */
#include "wick_desktop/projects/connection_tests.hpp"

#include "wick_core/database/direct.hpp"
#include "wick_core/database/ssh.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_desktop/projects/run_secrets.hpp"

namespace wick_desktop {

using wick_core::Error;

namespace {

// Runs a network step; its failure becomes the engine message.
template <class F>
std::optional<std::string> engine_step(F&& call) {
    // An empty optional means success. Only `Error` is turned into a message; other exceptions
    // pass through to the caller.
    try {
        call();
        return std::nullopt;
    } catch (const Error& error) {
        return core_err(error);
    }
}

void test_database(const Profile& profile, const BackupCredentials& secrets) {
    namespace database = wick_core::database;
    // The profile's database and its password are dereferenced without a check, so the caller must
    // have made sure that both are present.
    const database::DatabaseConfig& settings = *profile.database;
    std::string_view password = secrets.database->view();
    if (settings.transport == "direct") return database::direct::check_direct_connection(settings, password);
    database::SshConfig ssh = database_ssh(settings, profile.source);
    // A database reached over the source's own SSH server uses the source secret; otherwise the
    // separate database SSH secret applies. `database_ssh` gets the source for the same reason.
    std::string_view ssh_secret = settings.use_source_ssh ? secrets.source.view() : secrets.database_ssh.view();
    if (settings.transport == "ssh-tunnel")
        return database::direct::check_tunneled_connection(settings, ssh, ssh_secret, password);
    // Any transport other than `direct` and `ssh-tunnel` ends up here.
    database::check_ssh_connection(settings, ssh, ssh_secret, password);
}

}  // namespace

Result<Done> test_connection(AppState& state, Profile profile, const ProfileSecrets& typed) {
    // Declared outside the `try` because the network steps below need the secrets after the
    // catalog work has finished.
    std::optional<BackupCredentials> secrets;
    try {
        validate_connection_config(profile, state.allow_local_sources);
        profile.check_ssh_fingerprints();
        // The stored profile is copied out, so the catalog is free again before the credential
        // store is asked. A changed connection kind is checked against the row in the same access.
        std::optional<Profile> stored = state.catalog.with([&](sqlite::Connection& connection) {
            std::optional<Profile> found = profiles::find(connection, profile.id);
            profiles::check_kind(found, profile);
            return found;
        });
        // Must come before the stored secrets are read: it compares the saved profile with the
        // edited one, so that a saved password does not go to a different server.
        check_secret_reuse(stored, profile, typed);
        // The credential store may wait for an unlock prompt: its reads go
        // through a catalog connection of their own.
        sqlite::Connection catalog = open_catalog(state.root, sqlite::Mode::read_only);
        // Taken from the saved profile, not the edited one, because it concerns where the existing
        // secret was put.
        bool stored_ftps = stored && stored->source.kind == "ftps";
        secrets = read_backup_credentials(*state.credentials, catalog, profile, typed, stored_ftps,
                                          DatabasePassword::optional);
    } catch (const Error& error) {
        return Result<Done>::failure(err(error));
    }
    const std::string& kind = profile.source.kind;
    // These two kinds have no remote source to contact. A `database` project is tested by the next
    // step alone.
    if (kind != "database" && kind != "local") {
        if (auto failure = engine_step([&] { wick_core::source::check_connection(profile.source, secrets->source); }))
            return Result<Done>::failure(*failure);
    }
    if (profile.database && secrets->database) {
        if (auto failure = engine_step([&] { test_database(profile, *secrets); }))
            return Result<Done>::failure(*failure);
    }
    // Reached only when no test failed, so a failed attempt leaves the project's connection type
    // open to change.
    return answer([&] {
        state.catalog.with(
            [&](sqlite::Connection& connection) { profiles::mark_connected(connection, profile.id, kind); });
        return Done{};
    });
}

Result<wick_core::web::Preview> preview_http(AppState& state, const std::string& project_id,
                                             const wick_core::source::SourceConfig& source,
                                             std::optional<Secret> typed) {
    using Answer = Result<wick_core::web::Preview>;
    // A path of exactly 4096 bytes is still accepted; the limit counts bytes, not characters.
    if (source.root.size() > 4096)
        return Answer::failure(
            std::string(wick_core::i18n::text("Путь подключения слишком длинный", "The connection path is too long")));
    std::optional<wick_core::web::auth::HttpAuth> auth;
    try {
        Secret secrets;
        // An unsaved project has no stored record to look up, so only the typed secret can be used
        // and the catalog is not opened.
        if (project_id.empty()) {
            secrets = bind_http_secret("", source, typed);
        } else {
            sqlite::Connection catalog = open_catalog(state.root, sqlite::Mode::read_only);
            secrets = http_secret(*state.credentials, catalog, project_id, source, typed);
        }
        // The typed secret is dropped once it has been used, and `secrets` ends with this block,
        // so neither is held during the crawl. Only `auth` lives on.
        typed.reset();
        auth = wick_core::web::auth::HttpAuth::from_profile(source.root, source.username, source.http,
                                                            wick_core::web::auth::HttpSecrets::decode(secrets.view()));
    } catch (const Error& error) {
        return Answer::failure(wick_core::storage::explain(error));
    }
    try {
        return wick_core::web::preview_profile(source.root, source.http, *auth);
    } catch (const Error& error) {
        return Answer::failure(core_err(error));
    }
}

}  // namespace wick_desktop
