#include "wick_core/database/config.hpp"

#include <sys/stat.h>

#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"

namespace wick_core::database {

namespace {

// Every key may be missing: the default record's value fills it.
constexpr auto SSH_CONFIG = json::record<SshConfig>("struct SshConfig",
                                                    json::field("host", &SshConfig::host).defaulted(),
                                                    json::field("port", &SshConfig::port).defaulted(),
                                                    json::field("username", &SshConfig::username).defaulted(),
                                                    json::field("host_key", &SshConfig::host_key).defaulted(),
                                                    json::field("auth", &SshConfig::auth).defaulted());

using D = DatabaseConfig;
constexpr auto DATABASE_CONFIG = json::record<D>("struct DatabaseConfig",
                                                 json::field("engine", &D::engine).defaulted(),
                                                 json::field("transport", &D::transport).defaulted(),
                                                 json::field("client_path", &D::client_path).defaulted(),
                                                 json::field("tls_mode", &D::tls_mode).defaulted(),
                                                 json::field("ca_certificate", &D::ca_certificate).defaulted(),
                                                 json::field("host", &D::host).defaulted(),
                                                 json::field("port", &D::port).defaulted(),
                                                 json::field("username", &D::username).defaulted(),
                                                 json::field("name", &D::name).defaulted(),
                                                 json::field("ssh", &D::ssh).defaulted(),
                                                 json::field("use_source_ssh", &D::use_source_ssh).defaulted(),
                                                 json::field("include_routines", &D::include_routines).defaulted(),
                                                 json::field("include_events", &D::include_events).defaulted(),
                                                 json::field("max_megabytes", &D::max_megabytes).defaulted(),
                                                 json::field("timeout_minutes", &D::timeout_minutes).defaulted());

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

SshConfig SshConfig::from_json(const json::Value& value) { return SSH_CONFIG.read(value); }

json::Ordered SshConfig::to_json() const { return SSH_CONFIG.write(*this); }

DatabaseConfig DatabaseConfig::from_json(const json::Value& value) { return DATABASE_CONFIG.read(value); }

json::Ordered DatabaseConfig::to_json() const { return DATABASE_CONFIG.write(*this); }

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
