#include "wick_core/database/config.hpp"

#include <sys/stat.h>

#include "wick_core/i18n.hpp"

namespace wick_core::database {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool identifier(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.front() == '-') return false;
    for (char c : text)
        if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

bool host_name(std::string_view text) {
    if (text.empty() || text.size() > 253 || text.front() == '-') return false;
    for (char c : text)
        if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
    return true;
}

// Empty, or an absolute path naming an existing regular file (links followed).
bool optional_file(const std::string& path) {
    if (path.empty()) return true;
    if (path.front() != '/' || path.find('\0') != std::string::npos) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

[[noreturn]] void fail_file(std::string_view russian_label, std::string_view english_label) {
    throw Error(i18n::format("{}: выберите существующий файл", "Choose an existing file for {}",
                             std::string(i18n::text(russian_label, english_label))));
}

[[noreturn]] void fail_identifier(std::string_view russian_label, std::string_view english_label) {
    throw Error(i18n::format("{}: используйте буквы, цифры, _, . и - (до 128 символов)",
                             "Use letters, digits, _, . and - for {} (up to 128 characters)",
                             std::string(i18n::text(russian_label, english_label))));
}

[[noreturn]] void fail(std::string_view russian, std::string_view english) {
    throw Error(std::string(i18n::text(russian, english)));
}

}  // namespace

SshConfig SshConfig::from_json(const json::Value& value) {
    json::Object object(value, "struct SshConfig", {"host", "port", "username", "host_key", "auth"});
    SshConfig config;
    config.host = object.defaulted<std::string>("host", {});
    config.port = object.defaulted<std::uint16_t>("port", config.port);
    config.username = object.defaulted<std::string>("username", {});
    config.host_key = object.defaulted<std::string>("host_key", {});
    if (const json::Value* auth = object.find("auth")) config.auth = source::SshAuth::from_json(*auth);
    return config;
}

json::Ordered SshConfig::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["host"] = host;
    out["port"] = port;
    out["username"] = username;
    out["host_key"] = host_key;
    out["auth"] = auth.to_json();
    return out;
}

DatabaseConfig DatabaseConfig::from_json(const json::Value& value) {
    json::Object object(value, "struct DatabaseConfig",
                        {"engine", "transport", "client_path", "tls_mode", "ca_certificate", "host", "port",
                         "username", "name", "ssh", "use_source_ssh", "include_routines", "include_events",
                         "max_megabytes", "timeout_minutes"});
    DatabaseConfig c;
    c.engine = object.defaulted<std::string>("engine", c.engine);
    c.transport = object.defaulted<std::string>("transport", c.transport);
    c.client_path = object.defaulted<std::string>("client_path", {});
    c.tls_mode = object.defaulted<std::string>("tls_mode", c.tls_mode);
    c.ca_certificate = object.defaulted<std::string>("ca_certificate", {});
    c.host = object.defaulted<std::string>("host", c.host);
    c.port = object.defaulted<std::uint16_t>("port", c.port);
    c.username = object.defaulted<std::string>("username", {});
    c.name = object.defaulted<std::string>("name", {});
    if (const json::Value* ssh = object.find("ssh")) c.ssh = SshConfig::from_json(*ssh);
    c.use_source_ssh = object.defaulted<bool>("use_source_ssh", c.use_source_ssh);
    c.include_routines = object.defaulted<bool>("include_routines", c.include_routines);
    c.include_events = object.defaulted<bool>("include_events", c.include_events);
    c.max_megabytes = object.defaulted<std::uint64_t>("max_megabytes", c.max_megabytes);
    c.timeout_minutes = object.defaulted<std::uint64_t>("timeout_minutes", c.timeout_minutes);
    return c;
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

void DatabaseConfig::validate() const {
    if (engine != "mysql" && engine != "mariadb" && engine != "postgresql")
        fail("Неизвестная СУБД", "Unknown database engine");
    bool local = true;
    if (transport == "ssh") {
        local = false;
    } else if (transport == "ssh-tunnel") {
        if (engine != "postgresql")
            fail("SSH-туннель поддерживается для PostgreSQL", "SSH tunneling is supported for PostgreSQL");
    } else if (transport != "direct") {
        fail("Неизвестный способ подключения к БД", "Unknown database connection method");
    }
    if (local) {
        if (tls_mode != "verify-full" && tls_mode != "disable") fail("Неизвестный режим TLS", "Unknown TLS mode");
        if (!optional_file(client_path)) fail_file("Утилита дампа", "Dump utility");
        if (!optional_file(ca_certificate)) fail_file("Сертификат CA", "CA certificate");
    }
    if (!identifier(name)) fail_identifier("Имя базы", "Database name");
    if (!identifier(username)) fail_identifier("Пользователь БД", "Database user");
    if (!host_name(host)) fail("Укажите TCP-хост БД", "Enter the database TCP host");
    if (port == 0) fail("Порт БД должен быть от 1 до 65535", "The database port must be between 1 and 65535");
    if (max_megabytes < 1 || max_megabytes > 51200)
        fail("Лимит дампа: от 1 до 51200 МиБ", "The dump limit must be between 1 and 51200 MiB");
    if (timeout_minutes < 1 || timeout_minutes > 120)
        fail("Тайм-аут дампа: от 1 до 120 минут", "The dump timeout must be between 1 and 120 minutes");
}

}  // namespace wick_core::database
