// Throw-away database servers for the tests: MariaDB and PostgreSQL, each
// with its own data folder, socket folder and free port on 127.0.0.1, run as
// an unprivileged user when the tests run as root, stopped by process id.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/ftpd.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/database/config.hpp"

namespace tarnwick_test {

class MariaDbServer {
public:
    // Nothing when the server programs are missing or the start fails. With
    // `tls`, the server also offers TLS with that certificate.
    static std::unique_ptr<MariaDbServer> start(const TestCa::Issued* tls = nullptr);
    int port() const { return port_; }
    // Runs SQL statements as the server's administrator over its socket;
    // returns the client's exit status, its output in `output`.
    int sql(const std::string& statements, std::string* output = nullptr) const;
    const std::filesystem::path& folder() const { return dir_.path(); }
    // The database "shop" with utf8mb4 text, a BLOB of all 256 byte values,
    // a trigger, a procedure, a function, an event and a 30 MB table, and the
    // user "backup"@"127.0.0.1" with `password` allowed to dump it.
    bool seed_shop(const std::string& password, std::string* output = nullptr) const;
    // Checksums of the tables of "shop", the definitions of its routines,
    // triggers and events, and its BLOB in hex: equal texts, equal databases.
    std::string shop_fingerprint() const;
    // Runs the restore command of "RESTORE.txt" in `folder` literally, HOST
    // and USER filled in for an administrator of this server (with its
    // password and port added); returns the shell's status.
    int restore(const std::filesystem::path& folder, std::string* output = nullptr) const;

private:
    MariaDbServer() = default;
    static std::unique_ptr<MariaDbServer> start_once(const TestCa::Issued* tls, std::string& why);
    TempDir dir_{"tarnwick-mariadb-"};
    int port_ = 0;
    Child child_;
};

class PostgresServer {
public:
    static std::unique_ptr<PostgresServer> start(const TestCa::Issued* tls = nullptr);
    int port() const { return port_; }
    // Runs SQL statements with psql as the superuser "postgres" against
    // `database`; stops at the first error.
    int sql(const std::string& database, const std::string& statements, std::string* output = nullptr) const;
    const std::filesystem::path& folder() const { return dir_.path(); }
    // The folder of the server's programs (initdb, pg_restore, psql).
    static std::filesystem::path bin();
    // The role "backup" with `password` owning the database "shop": emoji
    // text, a bytea of all 256 byte values, a trigger and its function.
    bool seed_shop(const std::string& password, std::string* output = nullptr) const;
    // The rows of "notes", the trigger function's definition and the
    // triggers of `database`.
    std::string shop_fingerprint(const std::string& database) const;
    // Runs the commands of "RESTORE.txt" in `folder` literally against this
    // server, HOST, USER and NEW_DATABASE filled in (`database` the new
    // one); returns the shell's status.
    int restore(const std::filesystem::path& folder, const std::string& database, std::string* output = nullptr) const;

private:
    PostgresServer() = default;
    static std::unique_ptr<PostgresServer> start_once(const TestCa::Issued* tls, std::string& why);
    TempDir dir_{"tarnwick-postgres-"};
    int port_ = 0;
    Child child_;
};

// The database SSH settings that reach `sshd` as the current user, with the
// host key read from the server; `key` is used with method "key".
wick_core::database::SshConfig database_ssh(const Sshd& sshd, const std::string& method,
                                            const std::filesystem::path& key = {});

// How many folders "/tmp/tarnwick-db.*" the remote dump script left behind
// (the test sshd runs on this machine), after waiting up to `patience` for the
// script's clean-up, which runs after the channel closed. The wait is long
// enough for a loaded machine, where that clean-up can take seconds, and for
// the dumps of test runs in other folders of this computer, which share /tmp
// but not the test lock; folders older than this program are not counted.
std::size_t remote_dump_leftovers(std::chrono::milliseconds patience = std::chrono::seconds(30));


}  // namespace tarnwick_test
