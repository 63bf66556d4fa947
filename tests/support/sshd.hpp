// Real SSH peers for the tests: an OpenSSH sshd started with a private
// configuration in a throw-away folder, key pairs made by ssh-keygen, an
// ssh-agent, and (as root only) a throw-away local user with a password.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace tarnwick_test {

// One key pair made by ssh-keygen: `private_key` and `private_key` + ".pub".
struct SshKey {
    std::string type;  // "ed25519", "ecdsa" or "rsa"
    std::filesystem::path private_key;
    std::filesystem::path public_key;
};

// Makes a key pair of `type` at dir/name (no passphrase when empty).
SshKey make_ssh_key(const std::filesystem::path& dir, const std::string& name, const std::string& type,
                    const std::string& passphrase = {});

// The fingerprint of a public key as `ssh-keygen -l -E sha256 -f` prints it
// ("SHA256:" and 43 base64 characters).
std::string ssh_keygen_fingerprint(const std::filesystem::path& public_key);

// The name of the user the test runs as.
std::string current_user();

// Sets (or, with nullopt, removes) an environment variable until the guard
// goes away.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// An sshd on 127.0.0.1 with fresh host keys, public-key sign-in for the
// current user through an authorized_keys file in its folder, and the
// internal SFTP server.
class Sshd {
public:
    struct Options {
        // Host key types to generate and offer, in this order.
        std::vector<std::string> host_key_types{"ed25519", "ecdsa"};
        // Host keys to reuse instead of generating (type → private key path).
        std::map<std::string, std::filesystem::path> host_keys;
        // Accept password sign-in (only works when the test runs as root).
        bool password = false;
        // 0 chooses a free port.
        int port = 0;
        // Further sshd_config lines.
        std::vector<std::string> extra_config;
    };

    // Empty when this machine can run the test sshd, else the reason.
    static std::string unavailable();

    Sshd();
    explicit Sshd(Options options);
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    int port() const { return port_; }
    // The server's own folder (config, host keys, authorized_keys, log).
    const std::filesystem::path& dir() const { return dir_.path(); }
    // A folder for the files a test serves (below dir()).
    std::filesystem::path files() const { return dir() / "files"; }
    // The host key of `type` (private key path) and its ssh-keygen fingerprint.
    std::filesystem::path host_key(const std::string& type) const;
    std::string host_fingerprint(const std::string& type) const;
    // The fingerprint of the first host key type offered.
    std::string host_fingerprint() const;
    // Allows sign-in with this public key.
    void authorize(const std::filesystem::path& public_key) const;
    // A fresh Ed25519 key (no passphrase) made in dir() and authorized.
    SshKey authorized_key(const std::string& name, const std::string& type = "ed25519",
                          const std::string& passphrase = {}) const;
    // Everything sshd logged so far.
    std::string log() const;
    // Stops the server (by process id); the port becomes free again.
    void stop();

private:
    Options options_;
    TempDir dir_{"tarnwick-sshd-"};
    int port_ = 0;
    Child child_;
};

// An ssh-agent serving a socket in a throw-away folder.
class SshAgent {
public:
    SshAgent();
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;
    const std::filesystem::path& socket() const { return socket_; }
    // ssh-add of one private key (without passphrase).
    void add(const std::filesystem::path& private_key) const;

private:
    TempDir dir_{"tarnwick-agent-"};
    std::filesystem::path socket_;
    Child child_;
};

// A local user with a password, removed again when the value goes away.
// Creating one needs root; `create` returns nothing elsewhere.
class LocalUser {
public:
    static std::unique_ptr<LocalUser> create(const std::string& password);
    ~LocalUser();
    LocalUser(const LocalUser&) = delete;
    LocalUser& operator=(const LocalUser&) = delete;
    const std::string& name() const { return name_; }

private:
    explicit LocalUser(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace tarnwick_test
