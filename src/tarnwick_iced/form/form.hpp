// The project form: the editable state behind the window that creates or
// changes a project, and its conversion into what the desktop services take.
//
// The form holds the project being edited, every typed text (secrets too, in
// wiped buffers), and stashes of what was typed for other connection kinds
// and other database set-ups, so switching away and back restores the input.
// It does no input or output; it lives in the App state and is touched only
// by the dispatch and the views on the main thread. The conversion reads the
// form and returns new values; it never changes the form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wick_core/database/config.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_desktop/projects/profiles.hpp"

namespace wick_core::web {
// The crawl preview's result; the form only keeps and drops it.
struct Preview;
}  // namespace wick_core::web

namespace tarnwick_iced::form {

// One typed text. The same id serves several kinds under kind-specific labels.
enum class Field : std::uint8_t {
    Name = 0,
    Url,
    Host,
    Port,
    Username,
    Folder,
    Secret,
    Region,
    Endpoint,
    PrivateKey,
    CaCertificate,
    MaxPages,
    MaxDepth,
    MaxMegabytes,
    ParallelDownloads,
    AdditionalUrls,
    IncludePaths,
    ExcludePaths,
    ResourceTypes,
    CdnOrigins,
    Cookies,
    DatabaseHost,
    DatabasePort,
    DatabaseUser,
    DatabaseName,
    DatabasePassword,
    ClientPath,
    DatabaseCaCertificate,
    DumpMegabytes,
    DumpTimeout,
    SshHost,
    SshPort,
    SshUser,
    SshSecret,
    SshPrivateKey,
};
inline constexpr std::size_t FIELD_COUNT = 35;

// One switch.
enum class Flag : std::uint8_t {
    TrustHostKey = 0,
    TrustDatabaseHostKey,
    AllowInsecure,
    RespectRobots,
    RestrictToSection,
    UseSitemap,
    BasicAuth,
    UseCookies,
    BrowserRender,
    IncludeVersions,
    Database,
    UseSourceSsh,
    IncludeRoutines,
    IncludeEvents,
};

// One choice among texts.
enum class Choice : std::uint8_t {
    Kind = 0,
    SshMethod,
    Engine,
    Transport,
    TlsMode,
    DatabaseSshMethod,
};

// Typed texts by field; every text sits in a buffer wiped when it goes away.
using Texts = std::map<Field, wick_core::SecretString>;
// (engine, transport)
using DatabaseSetup = std::pair<std::string, std::string>;

// One stashed database set-up of the current kind.
struct DatabaseDraft {
    wick_core::database::DatabaseConfig database;
    Texts values;  // the texts of the database fields (DatabaseHost and later)
    bool trust_database_host_key = false;
};

// One stashed connection kind.
struct SourceDraft {
    wick_core::source::SourceConfig source;
    std::optional<wick_core::database::DatabaseConfig> database;
    Texts values;  // every text but the name
    std::map<DatabaseSetup, DatabaseDraft> database_drafts;
    bool trust_host_key = false;
    bool trust_database_host_key = false;
};

// A project ready to store or test; an absent secret keeps the stored one.
struct PreparedProject {
    wick_desktop::Profile profile;
    std::optional<wick_core::SecretString> source_secret;
    std::optional<wick_core::SecretString> database_password;
    std::optional<wick_core::SecretString> database_ssh_secret;
};

// The source settings of a fresh kind (also used by the prototype catalog's
// migration): port 21 for FTP and FTPS, else 22; region "us-east-1" for S3.
wick_core::source::SourceConfig blank_source(std::string_view kind);
// The database settings of a fresh database: the defaults, transport "direct".
wick_core::database::DatabaseConfig blank_database();

// Labels for number messages.
std::string_view label(Field field);

struct Form {
    wick_desktop::Profile profile;
    std::optional<wick_desktop::Profile> saved;  // as opened, for a stored project; never changes
    Texts values;
    std::shared_ptr<const wick_core::web::Preview> preview;  // null = none
    std::uint64_t preview_offset = 0;
    std::map<std::string, SourceDraft> source_drafts;
    std::map<DatabaseSetup, DatabaseDraft> database_drafts;
    bool trust_host_key = false;
    bool trust_database_host_key = false;
    std::optional<std::string> folder_session;  // version-4 UUID of the folder session
    bool edited = false;  // the user changed an input, a choice or a flag

    // The form of a new web project.
    Form();
    // The form of an existing project.
    static Form from_profile(wick_desktop::Profile profile);

    // The field's text; empty when it has none.
    std::string_view text(Field field) const;

    // Model operations (the messages FieldChanged, FlagToggled, OptionChosen
    // and FingerprintRead).
    void put(Field field, std::string_view text);
    void change(Field field, std::string_view text);
    void flag(Flag flag, bool value);
    void choose(Choice choice, std::string_view value);
    void set_pin(bool database, std::string_view fingerprint);
    void reset_source_fields();
    void reset_database_fields();

    // Conversion. Failures throw a wick_core::Error with one message in the
    // calling thread's language; the form is left as it was.
    std::uint16_t number16(Field field, std::string_view label) const;
    std::uint64_t number64(Field field, std::string_view label) const;
    std::size_t number_size(Field field, std::string_view label) const;
    std::string ssh_key_path(Field field) const;
    wick_core::source::SourceConfig source() const;
    PreparedProject prepare() const;
    // The host and a port 1..=65535 whose SSH fingerprint is to be read.
    std::pair<std::string, std::uint16_t> host_for_pin(bool database) const;
    bool same_database() const;
    std::optional<wick_core::SecretString> source_password() const;
    std::optional<wick_core::SecretString> http_secret_draft() const;
    std::optional<std::string> source_secret_hint() const;

private:
    Form(wick_desktop::Profile opened, int);
    void drop_preview() { preview.reset(); }
    Texts take_database_texts();
    void switch_database(DatabaseSetup next);
};

}  // namespace tarnwick_iced::form
