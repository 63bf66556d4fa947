// Real FTP peers for the tests: a test certificate authority made with the
// openssl command line, vsftpd (as root, with a throw-away local user and a
// private configuration) and a scripted pyftpdlib server for behaviour that
// stock servers do not show on request.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/sshd.hpp"
#include "support/support.hpp"

namespace tarnwick_test {

// A root certificate and the server certificates it signs, in a throw-away
// folder.
class TestCa {
public:
    TestCa();
    const std::filesystem::path& root() const { return root_; }
    struct Issued {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    // A server certificate for the names `dns` and addresses `ips`; with
    // `expired`, valid only in 2020.
    Issued issue(const std::string& name, const std::vector<std::string>& dns, const std::vector<std::string>& ips,
                 bool expired = false);
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_{"tarnwick-ca-"};
    std::filesystem::path root_;
    int serial_ = 1;
};

// Empty when vsftpd can run here (root, the program installed), else why not.
std::string vsftpd_unavailable();

// vsftpd on 127.0.0.1 with a free port, serving `files()` to a throw-away
// local user. Passive replies announce 127.0.0.2, where nothing listens, so a
// client that dials the announced address fails. The FTP protocol is logged.
class Vsftpd {
public:
    struct Options {
        // Explicit TLS with this certificate (none: plain FTP only).
        std::optional<TestCa::Issued> tls;
        // Caps the server at TLS 1.2 (through its OpenSSL configuration).
        bool tls12_only = false;
        std::vector<std::string> extra_config;
    };
    explicit Vsftpd(Options options);
    ~Vsftpd();
    Vsftpd(const Vsftpd&) = delete;
    Vsftpd& operator=(const Vsftpd&) = delete;

    int port() const { return port_; }
    const std::string& user() const { return user_->name(); }
    const std::string& password() const { return password_; }
    // The served folder (the login folder), readable by the user.
    std::filesystem::path files() const { return dir_.path() / "files"; }
    // The commands clients sent, one per line ("USER x", "PASS <hidden>"...).
    std::vector<std::string> commands() const;
    std::string log() const;
    void stop();

private:
    TempDir dir_{"tarnwick-vsftpd-"};
    std::string password_;
    std::unique_ptr<LocalUser> user_;
    int port_ = 0;
    Child child_;
};

// Empty when pyftpdlib can run here, else why not.
std::string pyftpd_unavailable();

// A pyftpdlib server run by /usr/bin/python3 with scripted behaviour, user
// "tester" and password "secret", serving `files()`.
class Pyftpd {
public:
    struct Options {
        // Listen on ::1 and answer PASV with 127.0.0.2 and the real port.
        bool ipv6 = false;
        // Explicit TLS with this certificate.
        std::optional<TestCa::Issued> tls;
        // Behaviour switches understood by the script (see ftpd.cpp):
        // "no_mdtm", "retr_426_start", "retr_426_end", "retr_early_close",
        // "grow_on_retr", "shrink_on_retr", "change_on_retr", "quit_421",
        // "quit_reset", "slow_pwd", "slow_mdtm" (answers after 60 s),
        // "grow_after_retr" (appends before the 226, keeping the time),
        // "retr_stall" (half the file, then the data connection held),
        // "auth_inject" (a reply in the clear after 234), "user_332",
        // "list_refused", "list_endless_line" (20,000 bytes without a line
        // feed, then the data connection held), "list_no_close_notify" (TLS
        // data connections end without close_notify), "banner_multiline",
        // "folder_also_file" (SIZE, MDTM and RETR of a folder read the file
        // "<folder>.as-file" beside it), "pasv_refused" (PASV names a port
        // where nothing listens), "data_in_clear" (PROT P accepted, data
        // connections without TLS).
        std::vector<std::string> behaviour;
        // LIST answers by folder (as the server names it, "/" for the root).
        std::map<std::string, std::vector<std::string>> listings;
        // Served paths (as the server names them) read from these paths
        // below `files()` instead, with everything below them: names that a
        // local file system cannot hold. Scripted folders below an alias
        // are the test's to create.
        std::map<std::string, std::string> aliases;
    };
    explicit Pyftpd(Options options);
    ~Pyftpd();
    Pyftpd(const Pyftpd&) = delete;
    Pyftpd& operator=(const Pyftpd&) = delete;

    int port() const { return port_; }
    std::filesystem::path files() const { return dir_.path() / "files"; }
    // The commands received, one per line.
    std::vector<std::string> commands() const;
    std::string log() const;

private:
    TempDir dir_{"tarnwick-pyftpd-"};
    int port_ = 0;
    Child child_;
};

}  // namespace tarnwick_test
