// A scripted SFTP server (paramiko, run by /usr/bin/python3) that serves a
// tree held in memory, for names and paths a real server's file system
// cannot hold. It signs in one user with a password; its host key is an
// Ed25519 key made for it.
#pragma once

#include <map>
#include <string>

#include "support/support.hpp"

namespace tarnwick_test {

// Empty when the scripted SFTP server can run here, else why not.
std::string scripted_sftp_unavailable();

class ScriptedSftp {
public:
    // Serves `files` (archive-style paths below "/" and their contents);
    // their folders are made from the paths.
    explicit ScriptedSftp(const std::map<std::string, std::string>& files);
    ~ScriptedSftp();
    ScriptedSftp(const ScriptedSftp&) = delete;
    ScriptedSftp& operator=(const ScriptedSftp&) = delete;

    int port() const { return port_; }
    static constexpr const char* user = "tester";
    static constexpr const char* password = "secret";
    std::string log() const;

private:
    TempDir dir_{"tarnwick-scripted-sftp-"};
    int port_ = 0;
    Child child_;
};

}  // namespace tarnwick_test
