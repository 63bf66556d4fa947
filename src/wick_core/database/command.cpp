#include "wick_core/database/command.hpp"

#include <fmt/format.h>

#include "wick_core/i18n.hpp"

namespace wick_core::database {

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (;;) {
        std::size_t hit = text.find(from, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out.append(to);
        at = hit + from.size();
    }
    out.append(text.substr(at));
    return out;
}

std::string pgpass_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == ':') out += '\\';
        out += c;
    }
    return out;
}

// Appends to a buffer that is wiped, capacity included, when it goes away.
class SecretBuilder {
public:
    ~SecretBuilder() {
        text_.resize(text_.capacity());
        volatile char* p = text_.data();
        for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
    }
    SecretBuilder() { text_.reserve(8192); }
    void add(std::string_view part) {
        if (text_.size() + part.size() > text_.capacity()) {
            // Grow by hand so that no old buffer is released unwiped.
            std::string bigger;
            bigger.reserve(2 * (text_.size() + part.size()));
            bigger.append(text_);
            std::swap(bigger, text_);
            bigger.resize(bigger.capacity());
            volatile char* p = bigger.data();
            for (std::size_t i = 0; i < bigger.size(); ++i) p[i] = 0;
        }
        text_.append(part);
    }
    SecretString take() const { return SecretString(text_); }

private:
    std::string text_;
};

}  // namespace

std::string shell_quote(std::string_view text) { return "'" + replace_all(text, "'", "'\\''") + "'"; }

std::string mysql_value(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string command(const DatabaseConfig& config) {
    std::string line;
    if (config.engine == "postgresql") {
        line = fmt::format(
            "PGPASSFILE=\"$dir/client.cnf\" PGCONNECT_TIMEOUT=10 PGAPPNAME=Tarnwick pg_dump --format=custom "
            "--compress=0 --no-password --host={} --port={} --username={} --dbname={}",
            shell_quote(config.host), config.port, shell_quote(config.username), shell_quote(config.name));
    } else {
        line = fmt::format(
            "MYSQL_TEST_LOGIN_FILE=\"$dir/no-login\" {} --defaults-file=\"$dir/client.cnf\" --single-transaction "
            "--quick --hex-blob --comments --dump-date --triggers --no-tablespaces --default-character-set=utf8mb4 "
            "{} {} {} --databases {}",
            config.engine == "mariadb" ? "mariadb-dump" : "mysqldump",
            config.include_routines ? "--routines" : "--skip-routines",
            config.include_events ? "--events" : "--skip-events",
            config.engine == "mysql" ? "--set-gtid-purged=OFF" : "", shell_quote(config.name));
    }
    std::string script =
        "set -eu\n"
        "umask 077\n"
        "dir=$(mktemp -d /tmp/tarnwick-db.XXXXXXXX)\n"
        "trap 'rm -f \"$dir/client.cnf\"; rmdir \"$dir\"' EXIT\n"
        "trap 'exit 130' HUP INT TERM\n"
        "cat > \"$dir/client.cnf\"\n"
        "unset MYSQL_PWD PGPASSWORD PGSERVICE PGSERVICEFILE PGOPTIONS\n" +
        line + "\n";
    return "sh -c " + shell_quote(script);
}

SecretString credentials(const DatabaseConfig& config, std::string_view password) {
    if (password.size() > 4096 || password.find('\0') != std::string_view::npos)
        throw Error(std::string(i18n::text("Пароль БД слишком длинный или содержит NUL",
                                           "The database password is too long or contains a NUL character")));
    SecretBuilder out;
    if (config.engine == "postgresql") {
        if (password.find_first_of("\r\n") != std::string_view::npos)
            throw Error(std::string(
                i18n::text("Пароль PostgreSQL не должен содержать перевод строки (ограничение pgpass)",
                           "The PostgreSQL password cannot contain a newline because pgpass does not support it")));
        out.add(pgpass_escape(config.host));
        out.add(":");
        out.add(std::to_string(config.port));
        out.add(":");
        out.add(pgpass_escape(config.name));
        out.add(":");
        out.add(pgpass_escape(config.username));
        out.add(":");
        // The escaped password goes straight into the wiped buffer.
        for (char c : password) {
            char pair[2] = {'\\', c};
            if (c == '\\' || c == ':')
                out.add(std::string_view(pair, 2));
            else
                out.add(std::string_view(&c, 1));
        }
        out.add("\n");
        return out.take();
    }
    out.add("[client]\nprotocol=tcp\nhost=");
    out.add(mysql_value(config.host));
    out.add("\nport=");
    out.add(std::to_string(config.port));
    out.add("\nuser=");
    out.add(mysql_value(config.username));
    out.add("\npassword=\"");
    for (char c : password) {
        switch (c) {
            case '\\': out.add("\\\\"); break;
            case '"': out.add("\\\""); break;
            case '\n': out.add("\\n"); break;
            case '\r': out.add("\\r"); break;
            case '\t': out.add("\\t"); break;
            default: out.add(std::string_view(&c, 1));
        }
    }
    out.add("\"\n");
    return out.take();
}

std::string redact(std::string_view text, std::string_view password) {
    if (password.empty()) return std::string(text);
    const std::string_view marker = i18n::text("[скрыто]", "[redacted]");
    std::string out = replace_all(text, password, marker);
    out = replace_all(out, mysql_value(password), marker);
    return replace_all(out, pgpass_escape(password), marker);
}

}  // namespace wick_core::database
