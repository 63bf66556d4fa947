/*
 * Starts a Python SFTP server as a child process and hands it the port, login, host key path and
 * file tree through a JSON settings file. Key, settings and server log share one temporary folder.
 * The constructor returns only once the port answers, so a finished object can be connected to
 * right away.
 */
#include "support/scripted_sftp.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tarnwick_test {

namespace fs = std::filesystem;

std::string scripted_sftp_unavailable() {
    // Importing the module is the test itself: the exit status is nonzero if either the
    // interpreter or paramiko is absent.
    if (run("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1") != 0) return "python3-paramiko is missing";
    if (run("command -v ssh-keygen >/dev/null 2>&1") != 0) return "ssh-keygen is missing";
    return {};
}

ScriptedSftp::ScriptedSftp(const std::map<std::string, std::string>& files) {
    const fs::path dir = dir_.path();
    const fs::path key = dir / "host_key";
    std::string output;
    if (run("ssh-keygen -q -t ed25519 -N '' -f " + sh_quote(key.string()) + " 2>&1", &output) != 0)
        throw std::runtime_error("ssh-keygen failed: " + output);
    // Another program may take the free port before the server binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt takes a new port, so the settings file, which carries it, is written again
        // as well.
        port_ = free_port();
        nlohmann::json settings = {{"port", port_},       {"host_key", key.string()}, {"user", user},
                                   {"password", password}, {"files", files}};
        write_file(dir / "settings.json", settings.dump());
        child_ = Child::spawn({"/usr/bin/python3", std::string(TARNWICK_SUPPORT_PROGRAMS) + "/scripted_sftp.py",
                               (dir / "settings.json").string()},
                              dir / "server.log");
        // Returning here leaves the server running until the destructor stops it.
        if (wait_for_port(port_, 10000)) return;
        child_.stop();
    }
    // The server's own output is added to the message, since the folder holding the log goes with
    // the failed object.
    throw std::runtime_error("the scripted SFTP server did not start: " + log());
}

ScriptedSftp::~ScriptedSftp() { child_.stop(); }

std::string ScriptedSftp::log() const { return read_file(dir_.path() / "server.log"); }

}  // namespace tarnwick_test
