#include "wick_desktop/projects/project_save.hpp"

#include "wick_core/i18n.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/folder_sessions.hpp"
#include "wick_desktop/projects/project_attachments.hpp"
#include "wick_desktop/projects/run_secrets.hpp"

namespace wick_desktop {

namespace i18n = wick_core::i18n;
using wick_core::Error;

namespace {

using wick_core::SecretString;

[[noreturn]] void fail(std::string_view russian, std::string_view english) {
    throw Error(std::string(i18n::text(russian, english)));
}

// Unicode scalar values of a UTF-8 text (continuation bytes not counted).
std::size_t scalar_count(std::string_view text) {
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

std::string store_profile(AppState& state, Profile profile, const ProfileSecrets& secrets,
                          const std::optional<std::string>& folder_session) {
    if (trimmed(profile.name).empty() || scalar_count(profile.name) > 200)
        fail("Укажите название проекта (до 200 символов)", "Enter a project name of up to 200 characters");
    if (profile.domain.size() > 500) fail("Поле домена слишком длинное", "The domain field is too long");
    validate_connection_config(profile, state.allow_local_sources);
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
            auto location = state.catalog.with([&](sqlite::Connection& connection) {
                return credentials::locate(connection, credentials::KUBERNETES, profile.id);
            });
            password = credentials::fetch(*state.credentials, location, true);
        }
        check_archive_password(password.view());
    }

    // What the store refuses to delete stays queued, as a deleted project's
    // items do, until it answers again.
    credentials::Pending pending(
        state.credentials,
        [&state](const std::vector<credentials::Entry>& refused) {
            state.catalog.with(
                [&](sqlite::Connection& connection) { credentials::queue_deletions(connection, refused); });
        },
        profile.name);
    bool stored_http = stored && uses_http_secrets(*stored);
    if (uses_http_secrets(profile) || (stored_http && source.kind == "http")) {
        auto location = state.catalog.with([&](sqlite::Connection& connection) {
            return credentials::locate(connection, credentials::HTTP, profile.id);
        });
        Secret before = credentials::fetch(*state.credentials, location, false);
        pending.write(credentials::HTTP, profile.id, bind_http_secret(before.view(), source, secrets.source).view());
    } else if (stored_http) {
        pending.write(credentials::HTTP, profile.id, "");
    }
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
        std::optional<Profile> current = profiles::find(connection, profile.id);
        if (check_against_stored(current, profile, secrets)) profile.connection_locked = true;
        pending.record(connection);
        connection.run("INSERT INTO profiles(id,json) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET json=excluded.json",
                       profile.id, profile.compact());
        project_file::remember_attachments(connection, state.root, profile);
        transaction.commit();
    });
    pending.commit();
    // Items this save did not rewrite still carry the old name.
    if (stored && stored->name != profile.name) credentials::relabel_project(state, profile.id, profile.name);
    // The store answered: secrets of deleted projects it refused before go now.
    credentials::drain_queue(state);
    hand_off_folder_session(state, folder_session, id_as_given, profile, secrets.source);
    return profile.id;
}

Result<std::string> save_profile(AppState& state, Profile profile, ProfileSecrets secrets,
                                 const std::optional<std::string>& folder_session) {
    if (secrets.source && secrets.source->view().empty()) secrets.source.reset();
    if (secrets.database_ssh && secrets.database_ssh->view().empty()) secrets.database_ssh.reset();
    return answer([&] { return store_profile(state, std::move(profile), secrets, folder_session); });
}

}  // namespace wick_desktop
