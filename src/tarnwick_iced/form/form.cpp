// The project form's model: construction, typed edits, switches, choices and
// the stashes that keep what was typed for other kinds and database set-ups.
#include "tarnwick_iced/form/form.hpp"

#include <string>
#include <vector>

#include "wick_core/web/url_rules.hpp"

namespace tarnwick_iced::form {

namespace {

using wick_core::SecretString;
using wick_core::database::DatabaseConfig;
using wick_core::source::SourceConfig;

// Gives a field's position in the enum. The range checks here rely on the declaration order, so a
// field added to or moved within the enum must stay in its group.
std::uint8_t id(Field field) { return static_cast<std::uint8_t>(field); }

// Relies on the database fields, DatabaseHost to SshPrivateKey, being the last block of the enum.
// A non-database field declared after them would be stashed and reset with the database.
bool is_database_field(Field field) { return id(field) >= id(Field::DatabaseHost); }

// Builds the one-line text of a list field. The conversion splits that text at white space again,
// so {"a", "b"} becomes "a b" and comes back as two entries, while an entry containing a space
// would come back as two.
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& entry : list) {
        if (!out.empty()) out += ' ';
        out += entry;
    }
    return out;
}

bool uses_ssh(std::string_view transport) { return transport == "ssh" || transport == "ssh-tunnel"; }

}  // namespace

// Starts from explicit blank options for each kind, so nothing carries over from the kind that was
// open before. For example, "ftps" gets port 21, and "sftp" gets 22.
SourceConfig blank_source(std::string_view kind) {
    SourceConfig source;
    source.kind = std::string(kind);
    source.port = (kind == "ftp" || kind == "ftps") ? 21 : 22;
    source.http = wick_core::web::HttpOptions{};
    source.auth = wick_core::source::SshAuth::defaults();
    source.ftp = wick_core::ftp::FtpOptions{};
    source.s3 = wick_core::s3::Options{};
    if (kind == "s3") source.s3.region = "us-east-1";
    // This count is for the kinds other than "http". A web project reads and writes
    // http.parallel_downloads instead, through the same form field.
    source.parallel_downloads = 4;
    return source;
}

DatabaseConfig blank_database() {
    DatabaseConfig database = DatabaseConfig::defaults();
    // The transport is half of the key under which database drafts are stashed, so a new database
    // starts with a definite one.
    database.transport = "direct";
    return database;
}

// The empty id keeps `saved` empty, so same_database() is false and source_secret_hint() gives no
// hint for a new project.
Form::Form() : Form(wick_desktop::Profile{"", "", "", blank_source("http"), std::nullopt, false}, 0) {}

Form Form::from_profile(wick_desktop::Profile profile) { return Form(std::move(profile), 0); }

// Shared by both ways of opening a form. The unused int only tells this constructor apart. The
// texts are filled last because they are derived from the profile set here.
Form::Form(wick_desktop::Profile opened, int) : profile(std::move(opened)) {
    if (!profile.id.empty()) saved = profile;
    // A fingerprint that came with the profile counts as confirmed. Without this, source() would
    // clear it on the next save of an unchanged sftp project.
    trust_host_key = !profile.source.host_key.empty();
    trust_database_host_key = profile.database && !profile.database->ssh.host_key.empty();
    // The name is set here because reset_source_fields() leaves it alone; it belongs to the
    // project and not to a connection kind.
    put(Field::Name, profile.name);
    reset_source_fields();
    reset_database_fields();
}

// The view points into the stored buffer, so it must not be used after that field is put again,
// erased or moved into a stash.
std::string_view Form::text(Field field) const {
    auto found = values.find(field);
    return found == values.end() ? std::string_view() : found->second.view();
}

void Form::put(Field field, std::string_view text) {
    // Assigning a new buffer wipes the one it replaces.
    values.insert_or_assign(field, SecretString(text));
}

// Rewrites the source texts from profile.source, discarding what was typed in them. The two
// secrets become blank because the settings hold none to show, and a blank secret is later handed
// over as absent.
void Form::reset_source_fields() {
    const SourceConfig& source = profile.source;
    const bool web = source.kind == "http";
    // source.root has two meanings: the start address of a web project and the folder of other
    // kinds. It fills one of Url and Folder and blanks the other, so with kind "ftp" and root
    // "/srv" Url is empty and Folder is "/srv".
    put(Field::Url, web ? source.root : std::string());
    put(Field::Host, source.host);
    put(Field::Port, std::to_string(source.port));
    put(Field::Username, source.username);
    put(Field::Folder, web ? std::string() : source.root);
    put(Field::Secret, "");
    put(Field::Region, source.s3.region);
    put(Field::Endpoint, source.s3.endpoint);
    put(Field::PrivateKey, source.auth.private_key);
    put(Field::CaCertificate, source.ftp.ca_certificate);
    put(Field::MaxPages, std::to_string(source.http.max_pages));
    put(Field::MaxDepth, std::to_string(source.http.max_depth));
    put(Field::MaxMegabytes, std::to_string(source.http.max_megabytes));
    // One field shows two different settings, chosen by kind. source() makes the same choice when
    // it writes the number back.
    put(Field::ParallelDownloads, std::to_string(web ? source.http.parallel_downloads : source.parallel_downloads));
    put(Field::AdditionalUrls, joined(source.http.additional_urls));
    put(Field::IncludePaths, joined(source.http.include_paths));
    put(Field::ExcludePaths, joined(source.http.exclude_paths));
    put(Field::ResourceTypes, joined(source.http.resource_types));
    put(Field::CdnOrigins, joined(source.http.cdn_origins));
    put(Field::Cookies, "");
}

// Without a database the fields get the blank set-up's values, so the database fields still have
// texts to show. Callers must set profile.database first, because this reads it.
void Form::reset_database_fields() {
    const DatabaseConfig database = profile.database ? *profile.database : blank_database();
    put(Field::DatabaseHost, database.host);
    put(Field::DatabasePort, std::to_string(database.port));
    put(Field::DatabaseUser, database.username);
    put(Field::DatabaseName, database.name);
    put(Field::DatabasePassword, "");
    put(Field::ClientPath, database.client_path);
    put(Field::DatabaseCaCertificate, database.ca_certificate);
    put(Field::DumpMegabytes, std::to_string(database.max_megabytes));
    put(Field::DumpTimeout, std::to_string(database.timeout_minutes));
    put(Field::SshHost, database.ssh.host);
    put(Field::SshPort, std::to_string(database.ssh.port));
    put(Field::SshUser, database.ssh.username);
    put(Field::SshSecret, "");
    put(Field::SshPrivateKey, database.ssh.auth.private_key);
}

// Stores a typed text after dropping whatever the edit makes stale: the crawl preview, an S3
// secret or a host fingerprint. The stale parts go first because `current` still points at the old
// text.
void Form::change(Field field, std::string_view text) {
    edited = true;
    const std::string_view current = this->text(field);
    // An unchanged text must stop here; otherwise a repeated message would drop the preview and a
    // confirmed fingerprint for nothing. `edited` is set even so.
    if (current == text) return;
    const std::string& kind = profile.source.kind;
    const auto n = id(field);
    // The range covers the crawl limits and lists, 11 (MaxPages) to 19 (CdnOrigins). Cookies is
    // 20, just outside it, and is handled by the next check.
    if (field == Field::Url || (n >= id(Field::MaxPages) && n <= id(Field::CdnOrigins))) drop_preview();
    // These fields change what a crawl can reach, but only for a web project; other kinds use
    // Username and Secret for their own logins.
    if (kind == "http" && (field == Field::Username || field == Field::Secret || field == Field::Cookies))
        drop_preview();
    // A secret access key belongs to one key ID and one endpoint.
    if (kind == "s3" && (field == Field::Username || field == Field::Endpoint) &&
        wick_core::web::trim_white_space(text) != wick_core::web::trim_white_space(current))
        put(Field::Secret, "");
    // A fingerprint belongs to one host and port. The comparison above is on the raw text, so even
    // an added space clears the pin, and the key must be read and confirmed again.
    if (field == Field::Host || field == Field::Port) {
        profile.source.host_key.clear();
        trust_host_key = false;
    }
    // The same rule for the database's own SSH server. The trust flag falls even when there is no
    // database to hold a fingerprint.
    if (field == Field::SshHost || field == Field::SshPort) {
        if (profile.database) profile.database->ssh.host_key.clear();
        trust_database_host_key = false;
    }
    // This must stay last: it replaces the buffer that `current` views.
    put(field, text);
}

// Applies a switch straight to the profile, since switches have no typed text. Crawl switches also
// drop the preview, even when the value is the same as before. Database switches are ignored while
// there is no database.
void Form::flag(Flag flag, bool value) {
    edited = true;
    auto& http = profile.source.http;
    switch (flag) {
        case Flag::TrustHostKey: trust_host_key = value; return;
        case Flag::TrustDatabaseHostKey: trust_database_host_key = value; return;
        case Flag::AllowInsecure: profile.source.ftp.allow_insecure = value; return;
        case Flag::IncludeVersions: profile.source.s3.include_versions = value; return;
        case Flag::RespectRobots: drop_preview(); http.respect_robots = value; return;
        case Flag::RestrictToSection: drop_preview(); http.restrict_to_section = value; return;
        case Flag::UseSitemap: drop_preview(); http.use_sitemap = value; return;
        case Flag::BasicAuth: drop_preview(); http.basic_auth = value; return;
        case Flag::UseCookies: drop_preview(); http.use_cookies = value; return;
        case Flag::BrowserRender: drop_preview(); http.browser_render = value; return;
        case Flag::UseSourceSsh:
            if (profile.database) profile.database->use_source_ssh = value;
            return;
        case Flag::IncludeRoutines:
            if (profile.database) profile.database->include_routines = value;
            return;
        case Flag::IncludeEvents:
            if (profile.database) profile.database->include_events = value;
            return;
        case Flag::Database:
            // Turning the database on or off forgets the stashed set-ups of this kind, so
            // switching it off and on again starts from a blank one.
            database_drafts.clear();
            if (value) {
                DatabaseConfig database = blank_database();
                // An sftp source already has an SSH connection, so a new database starts out
                // sharing it.
                database.use_source_ssh = profile.source.kind == "sftp";
                profile.database = std::move(database);
            } else {
                profile.database.reset();
            }
            trust_database_host_key = false;
            // Runs after profile.database is set or cleared, because the texts are rebuilt from
            // it.
            reset_database_fields();
            return;
    }
}

// Moves the database texts out of `values` by relinking map nodes, so no secret is copied. Until
// the caller puts texts back, those fields read as empty; switch_database() refills them on both
// of its paths.
Texts Form::take_database_texts() {
    Texts taken;
    for (auto it = values.begin(); it != values.end();) {
        if (is_database_field(it->first)) {
            // The iterator steps on before its node leaves the map; after the extraction it could
            // no longer be used to walk `values`.
            taken.insert(values.extract(it++));
        } else {
            ++it;
        }
    }
    return taken;
}

// Stashes the current engine and transport with their texts, then opens `next` from its draft,
// from a copy of the current input, or blank. It needs a database and a `next` that differs from
// the current pair; choose() checks both.
void Form::switch_database(DatabaseSetup next) {
    DatabaseConfig& database = *profile.database;
    const DatabaseSetup current{database.engine, database.transport};
    Texts taken = take_database_texts();
    std::optional<DatabaseDraft> restore;
    // A draft of the wanted set-up wins over copying the current input. It leaves the stash as it
    // becomes the live one.
    if (auto found = database_drafts.find(next); found != database_drafts.end()) {
        restore = std::move(found->second);
        database_drafts.erase(found);
    } else if (current.first == "postgresql" && next.first == "postgresql" && uses_ssh(current.second) &&
               uses_ssh(next.second)) {
        // Running the dump on the SSH server and tunnelling to it need the
        // same settings: keep everything that was typed.
        DatabaseDraft moved{database, taken, trust_database_host_key};
        // Going from "ssh" to "ssh-tunnel" changes only this word; host, texts and key
        // confirmation carry over. `taken` was copied above because the original is still needed
        // for the stash.
        moved.database.transport = next.second;
        restore = std::move(moved);
    }
    // Must come before profile.database is replaced, because `database` refers to that object and
    // would then describe the new set-up.
    database_drafts.insert_or_assign(current, DatabaseDraft{database, std::move(taken), trust_database_host_key});
    if (restore) {
        profile.database = std::move(restore->database);
        for (auto& [field, text] : restore->values) values.insert_or_assign(field, std::move(text));
        trust_database_host_key = restore->trust_database_host_key;
        return;
    }
    DatabaseConfig fresh = blank_database();
    fresh.engine = next.first;
    fresh.transport = next.second;
    // The usual server ports: 5432 for PostgreSQL, 3306 for the MySQL family.
    fresh.port = next.first == "postgresql" ? 5432 : 3306;
    // A tunnel can share the SSH connection of an sftp source. With other transports or source
    // kinds the sharing starts switched off.
    fresh.use_source_ssh = next.second == "ssh-tunnel" && profile.source.kind == "sftp";
    profile.database = std::move(fresh);
    trust_database_host_key = false;
    reset_database_fields();
}

// Applies a choice and clears or stashes what no longer fits it. `edited` is set even when the
// choice changes nothing or is refused.
void Form::choose(Choice choice, std::string_view value) {
    edited = true;
    switch (choice) {
        case Choice::Kind: {
            // The connection type is fixed after the first successful connection.
            if (profile.connection_locked && profile.source.kind != "local") return;
            // Choosing the current kind again must not go further: the live input would be stashed
            // and then put straight back, losing the preview on the way.
            if (value == profile.source.kind) return;
            drop_preview();
            // The name is taken out before the texts are stashed, so it follows the project to the
            // new kind and an old draft cannot bring back an earlier name.
            SecretString name;
            if (auto found = values.find(Field::Name); found != values.end()) {
                name = std::move(found->second);
                values.erase(found);
            }
            // Copied first, because the exchange below overwrites profile.source and its kind with
            // it.
            std::string old_kind = profile.source.kind;
            // Each exchange moves live state into the stash and leaves a blank in its place. No
            // texts, database or database drafts of the old kind remain for the new one.
            SourceDraft stash{std::exchange(profile.source, blank_source(value)),
                              std::exchange(profile.database, std::nullopt),
                              std::exchange(values, Texts{}),
                              std::exchange(database_drafts, {}),
                              trust_host_key,
                              trust_database_host_key};
            source_drafts.insert_or_assign(std::move(old_kind), std::move(stash));
            // A kind opened earlier returns whole: settings, texts, secrets, database drafts and
            // confirmations. Its draft is erased because it is live again.
            if (auto found = source_drafts.find(std::string(value)); found != source_drafts.end()) {
                SourceDraft restored = std::move(found->second);
                source_drafts.erase(found);
                profile.source = std::move(restored.source);
                profile.database = std::move(restored.database);
                values = std::move(restored.values);
                database_drafts = std::move(restored.database_drafts);
                trust_host_key = restored.trust_host_key;
                trust_database_host_key = restored.trust_database_host_key;
            } else {
                // This kind has no source of its own to back up, so it starts with a database
                // already present; other fresh kinds start without one.
                if (value == "database") profile.database = blank_database();
                trust_host_key = false;
                trust_database_host_key = false;
                reset_source_fields();
                reset_database_fields();
            }
            // The lock stands for a successful connection of the kind just left, so it does not
            // carry over.
            profile.connection_locked = false;
            // Put back last, because restoring a draft replaces the whole map of texts.
            values.insert_or_assign(Field::Name, std::move(name));
            return;
        }
        case Choice::SshMethod:
            // A password and a key passphrase are different secrets.
            if (value != profile.source.auth.method) {
                profile.source.auth.method = std::string(value);
                put(Field::Secret, "");
            }
            return;
        // Both choices build the wanted (engine, transport) pair and share one switch. The pair
        // holds copies, so it stays valid while profile.database is replaced.
        case Choice::Engine:
        case Choice::Transport: {
            if (!profile.database) return;
            const DatabaseConfig& database = *profile.database;
            DatabaseSetup next{database.engine, database.transport};
            if (choice == Choice::Engine) {
                next.first = std::string(value);
                // The tunnel is offered for PostgreSQL only. Going from ("postgresql",
                // "ssh-tunnel") to another engine therefore lands on "direct", not on a pair that
                // has no meaning.
                if (database.transport == "ssh-tunnel" && value != "postgresql") next.second = "direct";
            } else {
                next.second = std::string(value);
            }
            // Without this check, choosing the current value again could stash the live input and
            // show a blank set-up in its place.
            if (next == DatabaseSetup{database.engine, database.transport}) return;
            switch_database(std::move(next));
            return;
        }
        case Choice::TlsMode:
            if (profile.database) profile.database->tls_mode = std::string(value);
            return;
        case Choice::DatabaseSshMethod:
            // Choosing the same method again keeps the typed secret; a real change blanks it, as
            // for the source's SSH method.
            if (profile.database && value != profile.database->ssh.auth.method) {
                profile.database->ssh.auth.method = std::string(value);
                put(Field::SshSecret, "");
            }
            return;
    }
}

// Stores a fingerprint read from a server, for the database's SSH server or for the source. A new
// value is never confirmed by itself: the user has to set the trust flag afterwards.
void Form::set_pin(bool database, std::string_view fingerprint) {
    // An unchanged fingerprint keeps a confirmed key confirmed.
    if (!database) {
        if (fingerprint != profile.source.host_key) {
            profile.source.host_key = std::string(fingerprint);
            trust_host_key = false;
        }
        return;
    }
    // If the database was switched off in the meantime, the fingerprint has nowhere to go and is
    // dropped.
    if (profile.database && fingerprint != profile.database->ssh.host_key) {
        profile.database->ssh.host_key = std::string(fingerprint);
        trust_database_host_key = false;
    }
}

}  // namespace tarnwick_iced::form
