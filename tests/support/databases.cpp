/*
 * Starts private MariaDB and PostgreSQL servers for tests, fills them with a sample shop database,
 * and replays a backup's own restore instructions against them. Each server lives in its own
 * temporary folder, which holds its data, socket, log and the SQL file of the latest statement
 * run. A start prepares that folder, gives it to the account the server runs as, initialises the
 * data, picks a port and waits until the server can be used. Tests then seed the shop, take a
 * fingerprint, restore and compare fingerprints. Other helpers describe an SSH tunnel and count
 * dump folders left in /tmp.
 */
#include "support/databases.hpp"

#include "wick_core/sftp/ssh.hpp"

#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tarnwick_test {

namespace {

// Servers refuse to run as root: as root they run as "nobody".
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    // The "--" ends setpriv's own options, so those of the server pass through untouched. The
    // numeric ids must match the ones `hand_over` gives the folder to, or the server could not
    // write its data.
    std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + sh_quote(a);
    return out;
}

// Call this after the last file is put into the folder: files that root adds later stay owned by
// root. Without root the server runs as the current user, who already owns the files.
void hand_over(const fs::path& folder) {
    if (geteuid() == 0) run("chown -R 65534:65534 " + sh_quote(folder.string()));
}

bool wait_for_file(const fs::path& path, int timeout_ms) {
    // Looks every 50 ms, so a limit of 30000 gives up to 600 looks. Only the pauses are counted,
    // and a limit of 0 returns false without looking.
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The server's certificate and key in its own folder, the key private to it.
void copy_tls(const TestCa::Issued& tls, const fs::path& dir) {
    fs::copy_file(tls.certificate, dir / "server.crt");
    fs::copy_file(tls.key, dir / "server.key");
    // PostgreSQL refuses a private key that other users can read, so the mode is set here and does
    // not depend on the source file.
    fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write);
}

// For MariaDB, where a backslash escapes inside a string: it's becomes 'it\'s'. A quote or
// backslash gets its prefix and is then added itself, while a newline or tab is replaced, hence
// the `continue`. PostgreSQL needs doubled quotes and does not use this.
std::string sql_string(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        if (c == '\n') { out += "\\n"; continue; }
        if (c == '\t') { out += "\\t"; continue; }
        out += c;
    }
    return out + "'";
}

// The order of the inserts matters: note 1 goes in before the trigger exists and note 2 after it,
// so `audit` holds just one row, for note 2. DELIMITER lets the client send a body containing
// semicolons as one statement. The event is disabled, so it cannot change data during a test.
const char* MARIADB_SCHEMA = R"SQL(
CREATE DATABASE shop CHARACTER SET utf8mb4;
USE shop;
CREATE TABLE notes (id INT PRIMARY KEY, body TEXT CHARACTER SET utf8mb4, raw BLOB) ENGINE=InnoDB;
CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, note INT) ENGINE=InnoDB;
CREATE TABLE bulk (id INT PRIMARY KEY, filler LONGTEXT) ENGINE=InnoDB;
INSERT INTO notes VALUES (1, 'Привет 🦊 emoji ✓', NULL);
DELIMITER //
CREATE TRIGGER note_added AFTER INSERT ON notes FOR EACH ROW INSERT INTO audit(note) VALUES (NEW.id)//
CREATE PROCEDURE touch_notes() BEGIN UPDATE notes SET body = body; END//
CREATE FUNCTION note_count() RETURNS INT DETERMINISTIC READS SQL DATA RETURN (SELECT COUNT(*) FROM notes)//
CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM audit WHERE id < 0//
DELIMITER ;
INSERT INTO notes VALUES (2, 'second', NULL);
)SQL";

// A server log for a failure report, empty when there is none.
std::string log_text(const fs::path& path) {
    // A file that cannot be opened reads as empty, so callers need no check of their own.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server start under a busy machine can lose its port to another test
// between choosing and binding it: three tries, each failure reported.
template <typename Start>
auto started(const char* name, Start start) -> decltype(start(std::declval<std::string&>())) {
    // Each try builds a new server with its own folder and port; nothing of a failed one is
    // reused. Null after the third try looks the same to the caller as a server that is not
    // installed, so the reasons go to stderr.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::string why;
        if (auto server = start(why)) return server;
        std::fprintf(stderr, "%s start %d of 3 failed: %s\n", name, attempt, why.c_str());
    }
    return nullptr;
}

}  // namespace

wick_core::database::SshConfig database_ssh(const Sshd& sshd, const std::string& method, const fs::path& key) {
    wick_core::database::SshConfig ssh;
    ssh.host = "127.0.0.1";
    ssh.port = static_cast<std::uint16_t>(sshd.port());
    ssh.username = current_user();
    // The key is asked from the running server itself, so `sshd` must already be up. The key path
    // is passed on only for the method "key"; any other method gets an empty one.
    ssh.host_key = wick_core::source::inspect_host("127.0.0.1", ssh.port);
    ssh.auth = {method, method == "key" ? key.string() : std::string()};
    return ssh;
}

namespace {

// Dump folders last changed before this program started are not its own: a
// run killed earlier on this computer left them.
const fs::file_time_type PROGRAM_START = fs::file_time_type::clock::now();

}  // namespace

// Returns as soon as a look finds nothing, or the count of the last look once `patience` has run
// out. Even a patience of zero looks once.
std::size_t remote_dump_leftovers(std::chrono::milliseconds patience) {
    std::size_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        glob_t found{};
        count = 0;
        if (::glob("/tmp/tarnwick-db.*", 0, nullptr, &found) == 0) {
            for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                // A folder can vanish between the listing and this call; the error code turns that
                // into "not counted" where an exception would end the test.
                std::error_code ec;
                const auto changed = fs::last_write_time(found.gl_pathv[i], ec);
                if (!ec && changed >= PROGRAM_START) ++count;
            }
        }
        globfree(&found);
        if (count == 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
}

std::unique_ptr<MariaDbServer> MariaDbServer::start(const TestCa::Issued* tls) {
    if (!fs::exists("/usr/sbin/mariadbd") && !fs::exists("/usr/bin/mariadbd")) return nullptr;
    return started("MariaDB", [&](std::string& why) { return start_once(tls, why); });
}

// The folder must be complete before it is handed over, and the data directory initialised before
// the server starts. Every failure returns null with the reason in `why`, including the log of the
// step that failed.
std::unique_ptr<MariaDbServer> MariaDbServer::start_once(const TestCa::Issued* tls, std::string& why) {
    std::unique_ptr<MariaDbServer> server(new MariaDbServer());
    const fs::path dir = server->dir_.path();
    fs::create_directories(dir / "data");
    // The server's temporary tables live in its own folder: in the shared /tmp
    // another program's clean-up can remove them under a running dump.
    fs::create_directories(dir / "tmp");
    std::vector<std::string> tls_options;
    if (tls) {
        copy_tls(*tls, dir);
        tls_options = {"--ssl-cert=" + (dir / "server.crt").string(), "--ssl-key=" + (dir / "server.key").string()};
    }
    hand_over(dir);
    std::string log;
    const auto install = unprivileged({"mariadb-install-db", "--no-defaults", "--datadir=" + (dir / "data").string(),
                                       "--auth-root-authentication-method=normal", "--skip-test-db",
                                       "--skip-name-resolve"});
    if (run(command_line(install), &log) != 0) {
        why = "mariadb-install-db failed:\n" + log;
        return nullptr;
    }
    // Chosen only now, after the slow initialisation, to keep the time short in which another
    // process can take the port.
    server->port_ = free_port();
    // The MariaDB programs accept --no-defaults only as the first option; it keeps the computer's
    // own configuration out. Flushing the log less strictly gives up crash safety for speed, which
    // throw-away data allows.
    std::vector<std::string> argv = {
        "/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + (dir / "data").string(),
        "--socket=" + (dir / "mysqld.sock").string(), "--port=" + std::to_string(server->port_),
        "--bind-address=127.0.0.1", "--skip-name-resolve", "--pid-file=" + (dir / "mysqld.pid").string(),
        "--tmpdir=" + (dir / "tmp").string(), "--innodb-buffer-pool-size=64M", "--innodb-flush-log-at-trx-commit=0", "--max-allowed-packet=64M",
        "--skip-log-bin"};
    argv.insert(argv.end(), tls_options.begin(), tls_options.end());
    server->child_ = Child::spawn(unprivileged(argv), dir / "server.log");
    // Both are needed: `sql` connects through the socket, while `restore` uses the port.
    if (!wait_for_port(server->port_, 60000) || !wait_for_file(dir / "mysqld.sock", 30000)) {
        why = "the server did not come up; its log:\n" + log_text(dir / "server.log");
        return nullptr;
    }
    return server;
}

bool MariaDbServer::seed_shop(const std::string& password, std::string* output) const {
    std::string blob_hex;
    // Writes every byte value once as two hex digits: 171 is 10 * 16 + 11 and becomes AB. The 512
    // digits make a 256-byte value that shows whether binary data survives a dump.
    for (int i = 0; i < 256; ++i) blob_hex += "0123456789ABCDEF"[i / 16], blob_hex += "0123456789ABCDEF"[i % 16];
    std::string setup = MARIADB_SCHEMA;
    setup += "UPDATE notes SET raw = X'" + blob_hex + "' WHERE id = 1;\n";
    // A 30 MB table for the size limit.
    setup += "INSERT INTO bulk SELECT seq, REPEAT('x', 1048576) FROM seq_1_to_30;\n";
    setup += "CREATE USER 'backup'@'127.0.0.1' IDENTIFIED BY " + sql_string(password) + ";\n";
    // PROCESS is a global privilege and can only be granted on *.*. The stored routines are kept
    // in mysql.proc, which the grant on the shop does not cover.
    setup += "GRANT ALL ON shop.* TO 'backup'@'127.0.0.1';\nGRANT PROCESS ON *.* TO 'backup'@'127.0.0.1';\n"
             "GRANT SELECT ON mysql.proc TO 'backup'@'127.0.0.1';\n";
    return sql(setup, output) == 0;
}

// The statements go through a file, so the shell never has to quote them. Each call overwrites the
// same file, so calls on one server must follow one another. The root account connects through the
// socket without a password.
int MariaDbServer::sql(const std::string& statements, std::string* output) const {
    const fs::path file = dir_.path() / "statements.sql";
    write_file(file, statements);
    return run("mariadb --no-defaults --default-character-set=utf8mb4 --batch --skip-column-names --socket=" +
                   sh_quote((dir_.path() / "mysqld.sock").string()) + " -uroot < " + sh_quote(file.string()),
               output);
}

// Covers the rows by checksum and the routines, triggers and events by their text, so a restore
// that loses one of them gives a different result. On failure the text starts with "failed: " and
// carries the client's message.
std::string MariaDbServer::shop_fingerprint() const {
    std::string out;
    const int status = sql(
        "CHECKSUM TABLE shop.notes, shop.audit, shop.bulk EXTENDED;"
        "SELECT ROUTINE_NAME, ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='shop' ORDER BY 1;"
        "SELECT TRIGGER_NAME, ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='shop';"
        "SELECT EVENT_NAME, EVENT_DEFINITION FROM information_schema.EVENTS WHERE EVENT_SCHEMA='shop';"
        "SELECT HEX(raw) FROM shop.notes WHERE id = 1;",
        &out);
    return status == 0 ? out : "failed: " + out;
}

// Runs the command written in the backup's RESTORE.txt, so the instructions are tested along with
// the dump. Returns -1 when the admin account cannot be made or the command is not found.
int MariaDbServer::restore(const fs::path& folder, std::string* output) const {
    if (sql("CREATE USER IF NOT EXISTS 'admin'@'127.0.0.1' IDENTIFIED BY 'restore-pw';"
            "GRANT ALL ON *.* TO 'admin'@'127.0.0.1' WITH GRANT OPTION;", output) != 0)
        return -1;
    const std::string restore = read_file(folder / "RESTORE.txt");
    const auto at = restore.find("mariadb --host");
    if (at == std::string::npos) return -1;
    // If the command is the last line and has no newline, `find` returns npos and `substr` takes
    // the rest of the text.
    std::string line = restore.substr(at, restore.find('\n', at) - at);
    line.replace(line.find("HOST"), 4, "127.0.0.1 --port=" + std::to_string(port_));
    line.replace(line.find("USER"), 4, "admin");
    line.replace(line.find("--password"), 10, "--password=restore-pw");
    return run("cd " + sh_quote(folder.string()) + " && " + line, output);
}

fs::path PostgresServer::bin() { return "/usr/lib/postgresql/15/bin"; }

std::unique_ptr<PostgresServer> PostgresServer::start(const TestCa::Issued* tls) {
    if (!fs::exists(bin() / "postgres")) return nullptr;
    return started("PostgreSQL", [&](std::string& why) { return start_once(tls, why); });
}

std::unique_ptr<PostgresServer> PostgresServer::start_once(const TestCa::Issued* tls, std::string& why) {
    std::unique_ptr<PostgresServer> server(new PostgresServer());
    const fs::path dir = server->dir_.path();
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "socket");
    std::vector<std::string> tls_options;
    if (tls) {
        copy_tls(*tls, dir);
        tls_options = {"-c", "ssl=on", "-c", "ssl_cert_file=" + (dir / "server.crt").string(), "-c",
                       "ssl_key_file=" + (dir / "server.key").string()};
    }
    hand_over(dir);
    std::string log;
    // Local trust lets `sql` connect through the socket without a password, while connections over
    // TCP must prove theirs, as the backup role and the restore do.
    const auto init = unprivileged({(bin() / "initdb").string(), "-D", (dir / "data").string(), "-U", "postgres",
                                    "--auth-local=trust", "--auth-host=scram-sha-256", "--encoding=UTF8",
                                    "--locale=C.UTF-8", "--no-sync"});
    if (run(command_line(init), &log) != 0) {
        why = "initdb failed:\n" + log;
        return nullptr;
    }
    server->port_ = free_port();
    // The socket directory given with -k is where `sql` connects. -F turns off fsync, which is
    // acceptable only because the data is thrown away.
    std::vector<std::string> argv = {(bin() / "postgres").string(), "-D", (dir / "data").string(), "-k",
                                     (dir / "socket").string(), "-p", std::to_string(server->port_), "-h",
                                     "127.0.0.1", "-F", "-c", "shared_buffers=32MB"};
    argv.insert(argv.end(), tls_options.begin(), tls_options.end());
    server->child_ = Child::spawn(unprivileged(argv), dir / "server.log");
    if (!wait_for_port(server->port_, 60000)) {
        why = "the server did not come up; its log:\n" + log_text(dir / "server.log");
        return nullptr;
    }
    // The port opens before the server accepts sessions.
    for (int waited = 0; server->sql("postgres", "SELECT 1;") != 0; waited += 100) {
        // Only the pauses count towards the 30 seconds; the time each psql run takes comes on top.
        if (waited > 30000) {
            why = "the server accepted no session; its log:\n" + log_text(dir / "server.log");
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return server;
}

bool PostgresServer::seed_shop(const std::string& password, std::string* output) const {
    std::string quoted = "'";
    // PostgreSQL takes a backslash literally in a plain string, so only quotes are doubled: it's
    // becomes 'it''s'.
    for (char c : password) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    const std::string setup = "CREATE ROLE backup LOGIN PASSWORD " + quoted + ";\nCREATE DATABASE shop OWNER backup;\n";
    if (sql("postgres", setup, output) != 0) return false;
    // SET ROLE makes the backup role the owner of all that follows. The trigger exists before the
    // insert, so `audit` gets a row for note 1. The insert stores the hex digits as 512
    // characters, and the update then replaces them with the 256 bytes they stand for.
    const std::string schema = R"SQL(
SET ROLE backup;
CREATE TABLE notes (id int PRIMARY KEY, body text, raw bytea);
CREATE TABLE audit (id serial PRIMARY KEY, note int);
CREATE FUNCTION note_added() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO audit(note) VALUES (NEW.id); RETURN NEW; END $$;
CREATE TRIGGER note_added AFTER INSERT ON notes FOR EACH ROW EXECUTE FUNCTION note_added();
INSERT INTO notes VALUES (1, 'Привет 🦊 emoji ✓', (SELECT string_agg(lpad(to_hex(i), 2, '0'), '') FROM generate_series(0, 255) i)::bytea);
UPDATE notes SET raw = decode((SELECT string_agg(lpad(to_hex(i), 2, '0'), '') FROM generate_series(0, 255) i), 'hex');
)SQL";
    return sql("shop", schema, output) == 0;
}

// Rows are joined in id order before hashing, so their physical order after a restore does not
// matter. The `audit` rows are not part of it. A missing function makes its cast fail, and the
// result then starts with "failed: ".
std::string PostgresServer::shop_fingerprint(const std::string& database) const {
    std::string out;
    const int status = sql(database,
                           "SELECT md5(string_agg(notes::text, ',' ORDER BY id)) FROM notes;"
                           "SELECT pg_get_functiondef('note_added'::regproc);"
                           "SELECT tgname FROM pg_trigger WHERE NOT tgisinternal;",
                           &out);
    return status == 0 ? out : "failed: " + out;
}

int PostgresServer::restore(const fs::path& folder, const std::string& database, std::string* output) const {
    // PostgreSQL has no CREATE ROLE IF NOT EXISTS; the block does the check, so a second restore
    // on the same server works.
    if (sql("postgres", "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'admin') THEN "
                        "CREATE ROLE admin LOGIN SUPERUSER PASSWORD 'restore-pw'; END IF; END $$;", output) != 0)
        return -1;
    const std::string restore = read_file(folder / "RESTORE.txt");
    const auto at = restore.find("createdb");
    if (at == std::string::npos) return -1;
    // Takes everything from the first "createdb" to the next blank line, or to the end of the text
    // if there is none.
    std::string commands = restore.substr(at, restore.find("\n\n", at) - at);
    // Replaces every occurrence, as the block can hold several commands, and a word that is absent
    // is simply passed over. The search restarts from the beginning each time, so a replacement
    // must not contain the word it replaces, which also holds for `database`.
    for (auto [from, to] : {std::pair<std::string, std::string>{"HOST", "127.0.0.1"}, {"USER", "admin"},
                            {"NEW_DATABASE", database}})
        for (std::size_t pos; (pos = commands.find(from)) != std::string::npos;) commands.replace(pos, from.size(), to);
    // The port and password travel in environment variables that the PostgreSQL tools read, so the
    // commands can stay as written. $PATH is left outside the quotes so that the shell expands it.
    std::string script = "cd " + sh_quote(folder.string()) + " && export PATH=" + sh_quote(bin().string()) +
                         ":$PATH PGPORT=" + std::to_string(port_) + " PGPASSWORD=restore-pw";
    std::istringstream lines(commands);
    // Joining with && stops at the first command that fails and returns its status.
    for (std::string line; std::getline(lines, line);) script += " && " + line;
    return run(script, output);
}

// ON_ERROR_STOP is what makes a failed statement show in the exit status; without it psql carries
// on through the file and returns 0. -X ignores the user's psqlrc, and -A -t leave bare values
// without headers or padding.
int PostgresServer::sql(const std::string& database, const std::string& statements, std::string* output) const {
    const fs::path file = dir_.path() / "statements.sql";
    write_file(file, statements);
    return run((bin() / "psql").string() + " -X -q -A -t -v ON_ERROR_STOP=1 -h " +
                   sh_quote((dir_.path() / "socket").string()) + " -p " + std::to_string(port_) +
                   " -U postgres -d " + sh_quote(database) + " -f " + sh_quote(file.string()),
               output);
}

}  // namespace tarnwick_test
