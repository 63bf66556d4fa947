#include "support/databases.hpp"

#include "wick_core/source/ssh.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace tarnwick_test {

namespace {

// Servers refuse to run as root: as root they run as "nobody".
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + sh_quote(a);
    return out;
}

void hand_over(const fs::path& folder) {
    if (geteuid() == 0) run("chown -R 65534:65534 " + sh_quote(folder.string()));
}

bool wait_for_file(const fs::path& path, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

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

}  // namespace

wick_core::database::SshConfig database_ssh(const Sshd& sshd, const std::string& method, const fs::path& key) {
    wick_core::database::SshConfig ssh;
    ssh.host = "127.0.0.1";
    ssh.port = static_cast<std::uint16_t>(sshd.port());
    ssh.username = current_user();
    ssh.host_key = wick_core::source::inspect_host("127.0.0.1", ssh.port);
    ssh.auth = {method, method == "key" ? key.string() : std::string()};
    return ssh;
}

std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::unique_ptr<MariaDbServer> MariaDbServer::start() {
    if (!fs::exists("/usr/sbin/mariadbd") && !fs::exists("/usr/bin/mariadbd")) return nullptr;
    std::unique_ptr<MariaDbServer> server(new MariaDbServer());
    const fs::path dir = server->dir_.path();
    fs::create_directories(dir / "data");
    hand_over(dir);
    std::string log;
    const auto install = unprivileged({"mariadb-install-db", "--no-defaults", "--datadir=" + (dir / "data").string(),
                                       "--auth-root-authentication-method=normal", "--skip-test-db",
                                       "--skip-name-resolve"});
    if (run(command_line(install), &log) != 0) return nullptr;
    server->port_ = free_port();
    server->child_ = Child::spawn(
        unprivileged({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + (dir / "data").string(),
                      "--socket=" + (dir / "mysqld.sock").string(), "--port=" + std::to_string(server->port_),
                      "--bind-address=127.0.0.1", "--skip-name-resolve", "--pid-file=" + (dir / "mysqld.pid").string(),
                      "--innodb-buffer-pool-size=64M", "--innodb-flush-log-at-trx-commit=0",
                      "--max-allowed-packet=64M", "--skip-log-bin"}),
        dir / "server.log");
    if (!wait_for_port(server->port_, 30000) || !wait_for_file(dir / "mysqld.sock", 10000)) return nullptr;
    return server;
}

bool MariaDbServer::seed_shop(const std::string& password, std::string* output) const {
    std::string blob_hex;
    for (int i = 0; i < 256; ++i) blob_hex += "0123456789ABCDEF"[i / 16], blob_hex += "0123456789ABCDEF"[i % 16];
    std::string setup = MARIADB_SCHEMA;
    setup += "UPDATE notes SET raw = X'" + blob_hex + "' WHERE id = 1;\n";
    // A 30 MB table for the size limit.
    setup += "INSERT INTO bulk SELECT seq, REPEAT('x', 1048576) FROM seq_1_to_30;\n";
    setup += "CREATE USER 'backup'@'127.0.0.1' IDENTIFIED BY " + sql_string(password) + ";\n";
    setup += "GRANT ALL ON shop.* TO 'backup'@'127.0.0.1';\nGRANT PROCESS ON *.* TO 'backup'@'127.0.0.1';\n"
             "GRANT SELECT ON mysql.proc TO 'backup'@'127.0.0.1';\n";
    return sql(setup, output) == 0;
}

int MariaDbServer::sql(const std::string& statements, std::string* output) const {
    const fs::path file = dir_.path() / "statements.sql";
    write_file(file, statements);
    return run("mariadb --no-defaults --default-character-set=utf8mb4 --batch --skip-column-names --socket=" +
                   sh_quote((dir_.path() / "mysqld.sock").string()) + " -uroot < " + sh_quote(file.string()),
               output);
}

fs::path PostgresServer::bin() { return "/usr/lib/postgresql/15/bin"; }

std::unique_ptr<PostgresServer> PostgresServer::start() {
    if (!fs::exists(bin() / "postgres")) return nullptr;
    std::unique_ptr<PostgresServer> server(new PostgresServer());
    const fs::path dir = server->dir_.path();
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "socket");
    hand_over(dir);
    std::string log;
    const auto init = unprivileged({(bin() / "initdb").string(), "-D", (dir / "data").string(), "-U", "postgres",
                                    "--auth-local=trust", "--auth-host=scram-sha-256", "--encoding=UTF8",
                                    "--locale=C.UTF-8", "--no-sync"});
    if (run(command_line(init), &log) != 0) return nullptr;
    server->port_ = free_port();
    server->child_ = Child::spawn(unprivileged({(bin() / "postgres").string(), "-D", (dir / "data").string(), "-k",
                                                (dir / "socket").string(), "-p", std::to_string(server->port_), "-h",
                                                "127.0.0.1", "-F", "-c", "shared_buffers=32MB"}),
                                  dir / "server.log");
    if (!wait_for_port(server->port_, 30000)) return nullptr;
    // The port opens before the server accepts sessions.
    for (int waited = 0; server->sql("postgres", "SELECT 1;") != 0; waited += 100) {
        if (waited > 30000) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return server;
}

int PostgresServer::sql(const std::string& database, const std::string& statements, std::string* output) const {
    const fs::path file = dir_.path() / "statements.sql";
    write_file(file, statements);
    return run((bin() / "psql").string() + " -X -q -A -t -v ON_ERROR_STOP=1 -h " +
                   sh_quote((dir_.path() / "socket").string()) + " -p " + std::to_string(port_) +
                   " -U postgres -d " + sh_quote(database) + " -f " + sh_quote(file.string()),
               output);
}

}  // namespace tarnwick_test
