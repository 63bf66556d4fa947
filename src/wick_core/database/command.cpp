/*
 * Builds the remote shell script and the credential text that is fed to it, and cleans the
 * utility's output of the password. The two texts belong together: the script copies its standard
 * input to client.cnf and points the utility at that file, so the password never appears on the
 * command line. Each value is escaped for the syntax it lands in: shell, option file or pgpass.
 * Secret text is built in buffers that are wiped after use.
 */
#include "wick_core/database/command.hpp"

#include <fmt/format.h>

#include "wick_core/i18n.hpp"

namespace wick_core::database {

namespace {

// `from` must not be empty: an empty match would be found at the same position for ever. Inserted
// text is not searched again.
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

// Overwrites the whole buffer, spare capacity included, with zero bytes.
void wipe(std::string& text) noexcept {
    // Growing to the existing capacity does not reallocate, so the same buffer is overwritten. The
    // volatile writes below keep the compiler from dropping them as dead stores.
    text.resize(text.capacity());
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

// Appends to a buffer that is wiped, capacity included, when it goes away.
class SecretBuilder {
public:
    ~SecretBuilder() { wipe(text_); }
    SecretBuilder() { text_.reserve(8192); }
    void add(std::string_view part) {
        // With 8000 bytes held and 300 to add, 8300 exceeds 8192, so a buffer of at least 16600 is
        // reserved, filled and swapped in, and the old one is wiped.
        if (text_.size() + part.size() > text_.capacity()) {
            // Grow by hand so that no old buffer is released unwiped.
            std::string bigger;
            bigger.reserve(2 * (text_.size() + part.size()));
            bigger.append(text_);
            std::swap(bigger, text_);
            wipe(bigger);
        }
        text_.append(part);
    }
    SecretString take() const { return SecretString(text_); }
    std::string_view view() const { return text_; }

private:
    std::string text_;
};

// The option-file escape of one character; empty when it stands for itself.
std::string_view mysql_escape(char c) {
    switch (c) {
        case '\\': return "\\\\";
        case '"': return "\\\"";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return {};
    }
}

// `text` as one double-quoted option-file value.
template <class Out>
void add_mysql_value(Out& out, std::string_view text) {
    // The quotes keep spaces at either end and a "#", which would otherwise start a comment in an
    // option file.
    out.add("\"");
    for (const char& c : text) {
        const std::string_view escape = mysql_escape(c);
        out.add(escape.empty() ? std::string_view(&c, 1) : escape);
    }
    out.add("\"");
}

// `text` with the pgpass field separators escaped.
void add_pgpass_field(SecretBuilder& out, std::string_view text) {
    for (const char& c : text) {
        // The password p:a\b is written as p\:a\\b.
        if (c == '\\' || c == ':') out.add("\\");
        out.add(std::string_view(&c, 1));
    }
}

// Appends to an ordinary string, for texts that are not secret.
struct PlainBuilder {
    std::string text;
    void add(std::string_view part) { text.append(part); }
};

}  // namespace

// A quote inside the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view text) { return "'" + replace_all(text, "'", "'\\''") + "'"; }

std::string mysql_value(std::string_view text) {
    PlainBuilder out;
    add_mysql_value(out, text);
    return std::move(out.text);
}

std::string command(const DatabaseConfig& config) {
    std::string line;
    if (config.engine == "postgresql") {
        line = fmt::format(
            "PGPASSFILE=\"$dir/client.cnf\" PGCONNECT_TIMEOUT=10 PGAPPNAME=Tarnwick pg_dump --format=custom "
            "--compress=0 --no-password --host={} --port={} --username={} --dbname={}",
            shell_quote(config.host), config.port, shell_quote(config.username), shell_quote(config.name));
    } else {
        // --defaults-file has to be the first option. The login file path names a file the script
        // never creates, so the account's own login file is not read. The GTID option is passed
        // for "mysql" only, as mariadb-dump does not know it.
        line = fmt::format(
            "MYSQL_TEST_LOGIN_FILE=\"$dir/no-login\" {} --defaults-file=\"$dir/client.cnf\" --single-transaction "
            "--quick --hex-blob --comments --dump-date --triggers --no-tablespaces --default-character-set=utf8mb4 "
            "{} {} {} --databases {}",
            config.engine == "mariadb" ? "mariadb-dump" : "mysqldump",
            config.include_routines ? "--routines" : "--skip-routines",
            config.include_events ? "--events" : "--skip-events",
            config.engine == "mysql" ? "--set-gtid-purged=OFF" : "", shell_quote(config.name));
    }
    // With set -e a failed dump ends the script before the completion line is printed. The signal
    // trap exits so that the EXIT trap still removes the credentials. The unset variables could
    // override the settings given here. The constant's newline is cut because echo adds one.
    std::string script =
        "set -eu\n"
        "umask 077\n"
        "dir=$(mktemp -d /tmp/tarnwick-db.XXXXXXXX)\n"
        "trap 'rm -f \"$dir/client.cnf\"; rmdir \"$dir\"' EXIT\n"
        "trap 'exit 130' HUP INT TERM\n"
        "cat > \"$dir/client.cnf\"\n"
        "unset MYSQL_PWD PGPASSWORD PGSERVICE PGSERVICEFILE PGOPTIONS\n" +
        line + "\n" + "echo " + std::string(COMPLETED_LINE.substr(0, COMPLETED_LINE.size() - 1)) + " >&2\n";
    // Values quoted inside the script are quoted a second time here, and "$dir" stays unexpanded
    // until the inner shell runs.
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
        // The pgpass field order is host, port, database, user, password. The first four must
        // match what pg_dump connects with, or the password is not found and --no-password makes
        // the dump fail.
        add_pgpass_field(out, config.host);
        out.add(":");
        out.add(std::to_string(config.port));
        out.add(":");
        add_pgpass_field(out, config.name);
        out.add(":");
        add_pgpass_field(out, config.username);
        out.add(":");
        add_pgpass_field(out, password);
        out.add("\n");
        return out.take();
    }
    // Without protocol=tcp the client would use a Unix socket for "localhost" and ignore the port.
    out.add("[client]\nprotocol=tcp\nhost=");
    add_mysql_value(out, config.host);
    out.add("\nport=");
    out.add(std::to_string(config.port));
    out.add("\nuser=");
    add_mysql_value(out, config.username);
    out.add("\npassword=");
    add_mysql_value(out, password);
    out.add("\n");
    return out.take();
}

std::string redact(std::string_view text, std::string_view password) {
    // Besides having nothing to hide, an empty password would make replace_all loop without end.
    if (password.empty()) return std::string(text);
    const std::string_view marker = i18n::text("[скрыто]", "[redacted]");
    // The password's written forms live only in wiped buffers, and so do the
    // steps between that may still hold one of them.
    SecretBuilder quoted, escaped;
    add_mysql_value(quoted, password);
    add_pgpass_field(escaped, password);
    // The raw form does not cover the others: p:a is written p\:a in a pgpass line, which only the
    // third pass finds.
    std::string plain = replace_all(text, password, marker);
    std::string unquoted = replace_all(plain, quoted.view(), marker);
    wipe(plain);
    std::string out = replace_all(unquoted, escaped.view(), marker);
    wipe(unquoted);
    return out;
}

}  // namespace wick_core::database
