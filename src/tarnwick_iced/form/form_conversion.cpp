// The project form's conversion: numbers, key-file paths, list fields, the
// engine's validators, and which typed secrets are handed over.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick_iced/form/form.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/kubernetes/cluster.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/source/s3_options.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/text.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_core/web/scope.hpp"

namespace tarnwick_iced::form {

namespace {

namespace i18n = wick_core::i18n;
using wick_core::Error;
using wick_core::SecretString;
using wick_core::web::trim_white_space;

// Picks the language at the moment of the throw, from the calling thread. The text is copied into
// the error, so it does not depend on later language changes.
[[noreturn]] void fail(std::string_view russian, std::string_view english) {
    throw Error(std::string(i18n::text(russian, english)));
}

// Unicode White_Space (the characters trimming also removes).
bool white_space(char32_t c) {
    // 9 to 13 are tab to carriage return. The list includes the no-break space 0xa0, so lists
    // pasted from web pages split there too.
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The length of the UTF-8 sequence at `i` and its scalar; a broken sequence
// counts as one byte that is not white space.
std::size_t decode(std::string_view text, std::size_t i, char32_t& c) {
    // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four. `i`
    // must lie inside the text.
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
    // below from reading past the end.
    if (length == 1 || i + length > text.size()) {
        c = byte < 0x80 ? byte : 0xfffd;
        return 1;
    }
    // The mask keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four. For C2 A0 this gives 2, then (2 << 6) | 0x20 = 0xa0, a no-break space.
    c = byte & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    return length;
}

// The non-empty entries between runs of white space.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> entries;
    std::string entry;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t length = decode(text, i, c);
        if (white_space(c)) {
            if (!entry.empty()) entries.push_back(std::move(entry));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // entry is collected.
            entry.clear();
        } else {
            // The character's bytes are copied as they stand, so an entry keeps its exact
            // encoding.
            entry.append(text.substr(i, length));
        }
        i += length;
    }
    // The last entry has no white space after it and would be lost without this.
    if (!entry.empty()) entries.push_back(std::move(entry));
    return entries;
}

// Returns a trimmed copy; the form keeps the text exactly as typed.
std::string trimmed(const Form& form, Field field) { return std::string(trim_white_space(form.text(field))); }

// Reads a decimal number from 0 to `max`, with surrounding white space and one leading plus sign
// allowed. Empty text, a lone "+", a minus sign, other characters and values above `max` all throw
// an error that names the field by `label`.
std::uint64_t parse(std::string_view raw, std::uint64_t max, std::string_view label) {
    std::string_view text = trim_white_space(raw);
    if (text.starts_with('+')) text.remove_prefix(1);
    bool valid = !text.empty();
    std::uint64_t value = 0;
    for (char c : text) {
        // Tests for overflow before multiplying, so `value` cannot wrap. With max 65535 and value
        // 6553, the digit 5 passes because (65535 - 5) / 10 = 6553, but the digit 6 fails because
        // (65535 - 6) / 10 = 6552.
        if (c < '0' || c > '9' || value > (max - static_cast<std::uint64_t>(c - '0')) / 10) {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!valid) throw Error(i18n::format("Проверьте поле «{}»", "Check the “{}” field", label));
    return value;
}

// Takes HOME when it is set and not empty, otherwise the user database's entry for the current
// user. Empty when neither names a folder.
std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry is not an error code: the call returns 0 and leaves `found` null, so both
    // must be tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    // The entry's strings live in `buffer`, so the path is copied out before the buffer goes away.
    return std::string(found->pw_dir);
}

bool uses_ssh(std::string_view transport) { return transport == "ssh" || transport == "ssh-tunnel"; }

// Turns an empty secret field into "absent", which keeps the stored secret. The text is not
// trimmed: spaces may be part of a password, so a field holding one space counts as given.
std::optional<SecretString> given(const Form& form, Field field) {
    if (form.text(field).empty()) return std::nullopt;
    return SecretString(form.text(field));
}

}  // namespace

// Covers the fields that source() and prepare() read as numbers. Other fields get an empty label,
// so a new number field needs a case here or its error message will name no field.
std::string_view label(Field field) {
    switch (field) {
        case Field::Port: return i18n::text("Порт сервера", "Server port");
        case Field::MaxPages: return i18n::text("Максимум страниц", "Page limit");
        case Field::MaxDepth: return i18n::text("Глубина переходов", "Link depth");
        case Field::MaxMegabytes: return i18n::text("Объём загрузки", "Download size");
        case Field::ParallelDownloads: return i18n::text("Параллельные загрузки", "Parallel downloads");
        case Field::DatabasePort: return i18n::text("Порт БД", "Database port");
        case Field::DumpMegabytes: return i18n::text("Максимальный размер дампа", "Maximum dump size");
        case Field::DumpTimeout: return i18n::text("Тайм-аут дампа", "Dump timeout");
        case Field::SshPort: return i18n::text("Порт SSH для БД", "Database SSH port");
        default: return {};
    }
}

// The limit given to parse() is the type's own maximum, so the cast loses nothing. Zero is
// accepted; callers that need a real port must check for it.
std::uint16_t Form::number16(Field field, std::string_view label) const {
    return static_cast<std::uint16_t>(parse(text(field), std::numeric_limits<std::uint16_t>::max(), label));
}

std::uint64_t Form::number64(Field field, std::string_view label) const {
    return parse(text(field), std::numeric_limits<std::uint64_t>::max(), label);
}

// Limited by this platform's size_t, so the narrowing cast is exact here too.
std::size_t Form::number_size(Field field, std::string_view label) const {
    return static_cast<std::size_t>(parse(text(field), std::numeric_limits<std::size_t>::max(), label));
}

// Expands a leading "~/" because no shell does it for a path typed into the form. Other texts,
// such as "/keys/id" or "~user/id", come back unchanged and untrimmed.
std::string Form::ssh_key_path(Field field) const {
    const std::string_view raw = text(field);
    if (!raw.starts_with("~/")) return std::string(raw);
    // Extra slashes are removed because joining an absolute path would replace the home folder:
    // "~//keys/id" would become "/keys/id" instead of a path below home.
    std::string_view rest = raw.substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::optional<std::string> home = home_folder();
    std::string path;
    if (home) path = (std::filesystem::path(*home) / std::string(rest)).string();
    if (!home || !wick_core::text::is_utf8(path))
        fail("Выберите файл приватного SSH-ключа или укажите абсолютный путь к нему",
             "Choose an SSH private key file or enter its absolute path");
    return path;
}

// Works on a copy of profile.source and overwrites the typed fields of the current kind. Switches,
// the SSH method and the fingerprint come from the copy, since they are edited directly in the
// profile. A kind with no branch, such as "database", is returned as it is. The first bad field
// throws and the form keeps its state.
wick_core::source::SourceConfig Form::source() const {
    wick_core::source::SourceConfig source = profile.source;
    const std::string& kind = source.kind;
    if (kind == "ftp" || kind == "ftps" || kind == "sftp") {
        // Names and addresses are trimmed, since stray spaces come easily with pasting; file paths
        // such as the certificate are kept exactly as typed.
        source.root = trimmed(*this, Field::Folder);
        source.host = trimmed(*this, Field::Host);
        source.port = number16(Field::Port, label(Field::Port));
        source.username = trimmed(*this, Field::Username);
        source.ftp.ca_certificate = std::string(text(Field::CaCertificate));
        source.parallel_downloads = number_size(Field::ParallelDownloads, label(Field::ParallelDownloads));
        source.validate_parallel_downloads();
        // An unconfirmed fingerprint is never saved.
        if (kind == "sftp" && !trust_host_key) source.host_key.clear();
        // The path is expanded only when the key is in use. With another method the text is kept
        // as it is, so an unknown home folder cannot block a password login.
        if (kind == "sftp" && source.auth.method == "key") {
            source.auth.private_key = ssh_key_path(Field::PrivateKey);
        } else {
            source.auth.private_key = std::string(text(Field::PrivateKey));
        }
    } else if (kind == "http") {
        source.root = trimmed(*this, Field::Url);
        source.username = trimmed(*this, Field::Username);
        auto& http = source.http;
        http.max_pages = number_size(Field::MaxPages, label(Field::MaxPages));
        http.max_depth = number_size(Field::MaxDepth, label(Field::MaxDepth));
        http.max_megabytes = number64(Field::MaxMegabytes, label(Field::MaxMegabytes));
        http.parallel_downloads = number_size(Field::ParallelDownloads, label(Field::ParallelDownloads));
        http.additional_urls = split(text(Field::AdditionalUrls));
        http.include_paths = split(text(Field::IncludePaths));
        http.exclude_paths = split(text(Field::ExcludePaths));
        http.resource_types = split(text(Field::ResourceTypes));
        http.cdn_origins = split(text(Field::CdnOrigins));
        // Comes after the limits and lists are filled in, because it checks them together with the
        // start address.
        wick_core::web::scope::validate_start(http, source.root);
    } else if (kind == "s3") {
        source.host = trimmed(*this, Field::Host);
        source.username = trimmed(*this, Field::Username);
        // Not trimmed, unlike the other texts of this kind: spaces are legal characters in S3
        // object keys and so in a key prefix.
        source.root = std::string(text(Field::Folder));
        source.s3.region = trimmed(*this, Field::Region);
        source.s3.endpoint = trimmed(*this, Field::Endpoint);
        wick_core::s3::validate(source);
    } else if (kind == "kubernetes") {
        // Root and host go through the path expansion here, so for this kind both may start with
        // "~/".
        source.root = ssh_key_path(Field::Folder);
        source.username = trimmed(*this, Field::Username);
        source.host = ssh_key_path(Field::Host);
        wick_core::kubernetes::validate(source);
    }
    return source;
}

// Builds the project to store or test from copies. The source is converted first, so when several
// fields are wrong its error is the one reported.
PreparedProject Form::prepare() const {
    PreparedProject prepared{profile, std::nullopt, std::nullopt, std::nullopt};
    wick_desktop::Profile& out = prepared.profile;
    out.name = trimmed(*this, Field::Name);
    out.domain.clear();  // the desktop services own it
    out.source = source();
    const std::string& kind = out.source.kind;
    // These kinds are stored without a database. Dropping it here, before its texts are read,
    // keeps a bad number in a database field from failing them.
    if (kind == "s3" || kind == "kubernetes" || kind == "http") out.database.reset();
    if (out.database) {
        auto& database = *out.database;
        // Sharing needs both an SSH transport and an sftp source. This must precede the SSH part
        // below: with an ftp source and the switch still on, the database's own SSH fields would
        // be skipped.
        if (!(uses_ssh(database.transport) && kind == "sftp")) database.use_source_ssh = false;
        database.host = trimmed(*this, Field::DatabaseHost);
        database.port = number16(Field::DatabasePort, label(Field::DatabasePort));
        database.username = trimmed(*this, Field::DatabaseUser);
        database.name = trimmed(*this, Field::DatabaseName);
        database.client_path = std::string(text(Field::ClientPath));
        database.ca_certificate = std::string(text(Field::DatabaseCaCertificate));
        database.max_megabytes = number64(Field::DumpMegabytes, label(Field::DumpMegabytes));
        database.timeout_minutes = number64(Field::DumpTimeout, label(Field::DumpTimeout));
        // The SSH texts are read only when the database has an SSH connection of its own, so a bad
        // port in an unused field raises no error.
        if (uses_ssh(database.transport) && !database.use_source_ssh) {
            database.ssh.host = trimmed(*this, Field::SshHost);
            database.ssh.port = number16(Field::SshPort, label(Field::SshPort));
            database.ssh.username = trimmed(*this, Field::SshUser);
            database.ssh.auth.private_key = database.ssh.auth.method == "key"
                                                ? ssh_key_path(Field::SshPrivateKey)
                                                : std::string(text(Field::SshPrivateKey));
            if (!trust_database_host_key) database.ssh.host_key.clear();
        }
        // A new or changed database always hands over a password, even an
        // empty one; the same database keeps the stored one unless typed.
        if (!same_database() || !text(Field::DatabasePassword).empty())
            prepared.database_password = SecretString(text(Field::DatabasePassword));
    }
    // An empty field becomes an absent secret, so leaving it blank keeps the stored one.
    prepared.database_ssh_secret = given(*this, Field::SshSecret);
    // A web project packs its password and cookies into one encoded secret; the other kinds hand
    // over the Secret text itself.
    prepared.source_secret = kind == "http" ? http_secret_draft() : given(*this, Field::Secret);
    return prepared;
}

// Checks just the two fields needed to contact the server, so a fingerprint can be read while the
// rest of the form is incomplete or invalid.
std::pair<std::string, std::uint16_t> Form::host_for_pin(bool database) const {
    std::string host = trimmed(*this, database ? Field::SshHost : Field::Host);
    if (host.empty()) fail("Укажите SSH-сервер", "Enter the SSH server");
    std::uint16_t port = number16(database ? Field::SshPort : Field::Port, i18n::text("Порт SSH", "SSH port"));
    // number16() already limits the top of the range to 65535, so zero is the one value left to
    // refuse.
    if (port == 0) fail("Порт SSH должен быть от 1 до 65535", "The SSH port must be between 1 and 65535");
    return {std::move(host), port};
}

// Decides whether a blank password may mean the stored one. False for a new project and when
// either the opened or the current profile has no database.
bool Form::same_database() const {
    if (!saved || !saved->database || !profile.database) return false;
    const auto& before = *saved->database;
    const auto& now = *profile.database;
    if (before.engine != now.engine) return false;
    if (before.transport == now.transport) return true;
    // The two PostgreSQL SSH transports reach the same server by different routes, so a switch
    // between them can still be the same database; the comparison below decides.
    if (now.engine != "postgresql" || !uses_ssh(before.transport) || !now.uses_ssh()) return false;
    std::uint16_t port = 0;
    // An unreadable port counts as a different database instead of raising an error, so this
    // question can be asked while the user is still typing. In prepare() the port has already been
    // read by then.
    try {
        port = number16(Field::DatabasePort, label(Field::DatabasePort));
    } catch (const Error&) {
        return false;
    }
    return trimmed(*this, Field::DatabaseHost) == before.host && trimmed(*this, Field::DatabaseUser) == before.username &&
           trimmed(*this, Field::DatabaseName) == before.name && port == before.port;
}

// The Secret text as typed, without the encoding that prepare() applies for a web project.
std::optional<SecretString> Form::source_password() const { return given(*this, Field::Secret); }

// A password or cookies whose switch is off are left out, though the form still holds their text.
// With basic auth off and cookies "a=1", the draft gets an empty password and "a=1". When nothing
// remains the secret is absent.
std::optional<SecretString> Form::http_secret_draft() const {
    const auto& http = profile.source.http;
    const std::string_view password = http.basic_auth ? text(Field::Secret) : std::string_view();
    const std::string_view cookies = http.use_cookies ? text(Field::Cookies) : std::string_view();
    if (password.empty() && cookies.empty()) return std::nullopt;
    return wick_core::web::auth::HttpSecrets::draft(password, cookies).encode();
}

// Gives the hint only while the stored secret still fits: the project was opened from storage and
// has the same kind and the same SSH method as then.
std::optional<std::string> Form::source_secret_hint() const {
    if (!saved || saved->source.kind != profile.source.kind ||
        saved->source.auth.method != profile.source.auth.method)
        return std::nullopt;
    // An S3 secret belongs to its key ID and endpoint, so changing either withdraws the hint. The
    // comparison uses trimmed texts, so a stray space does not count as a change.
    if (profile.source.kind == "s3" && (trimmed(*this, Field::Username) != saved->source.username ||
                                        trimmed(*this, Field::Endpoint) != saved->source.s3.endpoint))
        return std::nullopt;
    return std::string(i18n::text("Оставьте пустым, чтобы сохранить пароль", "Leave blank to keep the saved password"));
}

}  // namespace tarnwick_iced::form
