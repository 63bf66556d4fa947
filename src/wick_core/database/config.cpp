/*
 * Converts the dump settings to and from JSON and checks them. Reading starts from a
 * default-constructed object, so an absent key leaves the default in place, and it does not apply
 * the rules of validate. validate is a separate step that throws at the first broken rule; it has
 * to run before the settings are used to build a command, since it keeps names from being taken
 * for options and limits them to plain characters.
 */
#include "wick_core/database/config.hpp"

#include <filesystem>

#include "wick_core/i18n.hpp"

namespace wick_core::database {

namespace {

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

bool ascii_alnum(char c) {
    // The ranges are spelled out so that the result does not depend on the locale; bytes of
    // non-ASCII UTF-8 letters are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool identifier(std::string_view text) {
    // The empty test must come first, because front is undefined on an empty string. A leading "-"
    // is refused since the database name stands as an argument of its own after --databases, where
    // even a quoted "-x" would be read as an option.
    if (text.empty() || text.size() > 128 || text.front() == '-') return false;
    for (char c : text)
        if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

bool host_name(std::string_view text) {
    // 253 is the longest textual DNS name. The colon below admits IPv6 addresses. Only the
    // characters are judged; whether the name resolves is not tested.
    if (text.empty() || text.size() > 253 || text.front() == '-') return false;
    for (char c : text)
        if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
    return true;
}

// An empty path passes because the setting is optional. A relative path is refused, as its meaning
// would change with the working directory. A lookup error, such as a directory that cannot be
// read, counts as no file instead of throwing.
bool existing_file_or_empty(const std::string& path) {
    if (path.empty()) return true;
    if (path.front() != '/') return false;
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

void require_file(const std::string& path, std::string_view russian_label, std::string_view english_label) {
    if (existing_file_or_empty(path)) return;
    throw Error(i18n::format("{}: выберите существующий файл", "Choose an existing file for {}",
                             i18n::text(russian_label, english_label)));
}

void require_identifier(std::string_view value, std::string_view russian_label, std::string_view english_label) {
    if (identifier(value)) return;
    throw Error(i18n::format("{}: используйте буквы, цифры, _, . и - (до 128 символов)",
                             "Use letters, digits, _, . and - for {} (up to 128 characters)",
                             i18n::text(russian_label, english_label)));
}

}  // namespace

// The keys written here are the ones from_json lists and reads, so a new field has to be added in
// all these places.
json::Ordered SshConfig::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["host"] = host;
    out["port"] = port;
    out["username"] = username;
    out["host_key"] = host_key;
    out["auth"] = auth.to_json();
    return out;
}

SshConfig SshConfig::from_json(const json::Value& value) {
    json::Object object(value, "struct SshConfig", {"host", "port", "username", "host_key", "auth"});
    SshConfig ssh;
    ssh.host = object.defaulted<std::string>("host", {});
    // The fallback is the value the new object already holds, which leaves the default port
    // defined by the type alone.
    ssh.port = object.defaulted<std::uint16_t>("port", ssh.port);
    ssh.username = object.defaulted<std::string>("username", {});
    ssh.host_key = object.defaulted<std::string>("host_key", {});
    // Without an "auth" key the default-constructed authentication stays.
    if (const auto* auth = object.find("auth")) ssh.auth = source::SshAuth::from_json(*auth);
    return ssh;
}

json::Ordered DatabaseConfig::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["engine"] = engine;
    out["transport"] = transport;
    out["client_path"] = client_path;
    out["tls_mode"] = tls_mode;
    out["ca_certificate"] = ca_certificate;
    out["host"] = host;
    out["port"] = port;
    out["username"] = username;
    out["name"] = name;
    out["ssh"] = ssh.to_json();
    out["use_source_ssh"] = use_source_ssh;
    out["include_routines"] = include_routines;
    out["include_events"] = include_events;
    out["max_megabytes"] = max_megabytes;
    out["timeout_minutes"] = timeout_minutes;
    return out;
}

DatabaseConfig DatabaseConfig::from_json(const json::Value& value) {
    json::Object object(value, "struct DatabaseConfig",
                        {"engine", "transport", "client_path", "tls_mode", "ca_certificate", "host", "port",
                         "username", "name", "ssh", "use_source_ssh", "include_routines", "include_events",
                         "max_megabytes", "timeout_minutes"});
    DatabaseConfig config;
    // The built-in default is moved out as the fallback and comes back as the result when the key
    // is absent. The move is complete before the assignment, so the field may be both source and
    // target.
    config.engine = object.defaulted<std::string>("engine", std::move(config.engine));
    config.transport = object.defaulted<std::string>("transport", std::move(config.transport));
    config.client_path = object.defaulted<std::string>("client_path", {});
    config.tls_mode = object.defaulted<std::string>("tls_mode", std::move(config.tls_mode));
    config.ca_certificate = object.defaulted<std::string>("ca_certificate", {});
    config.host = object.defaulted<std::string>("host", std::move(config.host));
    config.port = object.defaulted<std::uint16_t>("port", config.port);
    config.username = object.defaulted<std::string>("username", {});
    config.name = object.defaulted<std::string>("name", {});
    // A missing "ssh" object leaves the nested defaults, and a partial one is filled up field by
    // field by its own from_json.
    if (const auto* ssh = object.find("ssh")) config.ssh = SshConfig::from_json(*ssh);
    config.use_source_ssh = object.defaulted<bool>("use_source_ssh", config.use_source_ssh);
    config.include_routines = object.defaulted<bool>("include_routines", config.include_routines);
    config.include_events = object.defaulted<bool>("include_events", config.include_events);
    config.max_megabytes = object.defaulted<std::uint64_t>("max_megabytes", config.max_megabytes);
    config.timeout_minutes = object.defaulted<std::uint64_t>("timeout_minutes", config.timeout_minutes);
    return config;
}

DatabaseConfig DatabaseConfig::parse(std::string_view text) { return from_json(json::parse(text)); }

bool DatabaseConfig::uses_ssh() const { return transport == "ssh" || transport == "ssh-tunnel"; }

void DatabaseConfig::validate() const {
    if (engine != "mysql" && engine != "mariadb" && engine != "postgresql")
        throw message("Неизвестная СУБД", "Unknown database engine");
    // Set for the transports that run the dump utility on this machine. Only they need the TLS
    // mode and the two local files, so a plain "ssh" configuration passes whatever those fields
    // hold.
    bool local = false;
    if (transport == "direct") {
        local = true;
    } else if (transport == "ssh-tunnel") {
        if (engine != "postgresql")
            throw message("SSH-туннель поддерживается для PostgreSQL", "SSH tunneling is supported for PostgreSQL");
        local = true;
    } else if (transport != "ssh") {
        throw message("Неизвестный способ подключения к БД", "Unknown database connection method");
    }
    if (local) {
        if (tls_mode != "verify-full" && tls_mode != "disable")
            throw message("Неизвестный режим TLS", "Unknown TLS mode");
        require_file(client_path, "Утилита дампа", "Dump utility");
        require_file(ca_certificate, "Сертификат CA", "CA certificate");
    }
    // From here on the rules hold for every transport. Name and user are mandatory, because
    // identifier refuses empty text, unlike the optional files above.
    require_identifier(name, "Имя базы", "Database name");
    require_identifier(username, "Пользователь БД", "Database user");
    if (!host_name(host)) throw message("Укажите TCP-хост БД", "Enter the database TCP host");
    // The port is read from JSON as a 16-bit number, which already caps it at 65535, so zero is
    // the one value left to refuse.
    if (port == 0) throw message("Порт БД должен быть от 1 до 65535", "The database port must be between 1 and 65535");
    // Zero is refused and does not mean unlimited; the upper bound of 51200 MiB is 50 GiB.
    if (max_megabytes < 1 || max_megabytes > 51200)
        throw message("Лимит дампа: от 1 до 51200 МиБ", "The dump limit must be between 1 and 51200 MiB");
    if (timeout_minutes < 1 || timeout_minutes > 120)
        throw message("Тайм-аут дампа: от 1 до 120 минут", "The dump timeout must be between 1 and 120 minutes");
}

}  // namespace wick_core::database
