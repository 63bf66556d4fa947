/*
 * Runs real OpenSSH programs as peers for the tests and takes them down again. The Sshd
 * constructor checks the machine, fills its temporary folder with host keys, an empty
 * authorized_keys and sshd_config, and only then starts the server and waits for its port. Keys
 * come from ssh-keygen; authorize() appends to the file that the running server reads, and the
 * fingerprints are taken from the .pub files beside the host keys. Short commands go through run()
 * in a shell, while servers are Child members that their owners stop.
 */
#include "support/sshd.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwick_test {

namespace fs = std::filesystem;

namespace {

// sshd wants to be called by its absolute path, because it executes itself again for connections,
// so a bare name looked up in PATH would not do.
const char* const SSHD = "/usr/sbin/sshd";

void must_run(const std::string& command) {
    std::string output;
    if (run(command, &output) != 0) throw std::runtime_error(command + " failed: " + output);
}

}  // namespace

SshKey make_ssh_key(const fs::path& dir, const std::string& name, const std::string& type,
                    const std::string& passphrase) {
    // ssh-keygen chooses the name of the public half itself, the -f path plus ".pub", so these
    // paths have to follow that pattern.
    SshKey key{type, dir / name, dir / (name + ".pub")};
    std::string bits = type == "rsa" ? " -b 2048" : "";
    // An empty passphrase is quoted to '' and still reaches -N as an argument, which keeps
    // ssh-keygen from asking for one. The name should be new in dir, since ssh-keygen asks before
    // it overwrites a key.
    must_run("ssh-keygen -q -t " + type + bits + " -N " + sh_quote(passphrase) + " -C tarnwick-test -f " +
             sh_quote(key.private_key.string()));
    return key;
}

std::string ssh_keygen_fingerprint(const fs::path& public_key) {
    std::string output;
    if (run("ssh-keygen -l -E sha256 -f " + sh_quote(public_key.string()), &output) != 0)
        throw std::runtime_error("ssh-keygen -l failed: " + output);
    // "256 SHA256:... comment (ED25519)"
    std::istringstream in(output);
    // From "256 SHA256:abc my key (ED25519)" the first word goes to bits and "SHA256:abc" to
    // fingerprint; the rest is left unread, so spaces in the comment do no harm.
    std::string bits, fingerprint;
    in >> bits >> fingerprint;
    return fingerprint;
}

std::string current_user() {
    if (passwd* entry = getpwuid(geteuid())) return entry->pw_name;
    throw std::runtime_error("no passwd entry for the current user");
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
    // A variable that did not exist before is removed, not set to an empty text. Guards on the
    // same name have to end in reverse order to bring back the first value.
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string Sshd::unavailable() {
    if (access(SSHD, X_OK) != 0) return "sshd is not installed (package openssh-server)";
    if (run("command -v ssh-keygen >/dev/null && command -v ssh-agent >/dev/null") != 0) return "ssh-keygen is missing";
    // A root sshd needs its privilege separation folder.
    if (geteuid() == 0 && !fs::exists("/run/sshd")) {
        // The error is dropped because the folder check below decides: one that another process
        // made in the meantime serves as well.
        std::error_code ignored;
        fs::create_directories("/run/sshd", ignored);
        chmod("/run/sshd", 0755);
        if (!fs::is_directory("/run/sshd")) return "cannot create /run/sshd";
    }
    return {};
}

Sshd::Sshd() : Sshd(Options{}) {}

Sshd::Sshd(Options options) : options_(std::move(options)) {
    if (std::string why = unavailable(); !why.empty()) throw std::runtime_error(why);
    fs::create_directories(files());
    std::ostringstream config;
    port_ = options_.port ? options_.port : free_port();
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n";
    for (const auto& type : options_.host_key_types) {
        fs::path key = dir() / ("host_" + type);
        // Reusing host keys and the port of an earlier server makes this one look the same to a
        // client; new keys on the same port look like a changed host.
        if (auto given = options_.host_keys.find(type); given != options_.host_keys.end()) {
            fs::copy_file(given->second, key);
            fs::copy_file(given->second.string() + ".pub", key.string() + ".pub");
            // sshd refuses a private host key that others can read, and copy_file brings over the
            // mode of the source.
            chmod(key.c_str(), 0600);
        } else {
            make_ssh_key(dir(), "host_" + type, type);
        }
        config << "HostKey " << key.string() << "\n";
    }
    write_file(dir() / "authorized_keys", "");
    // StrictModes is off because authorized_keys lies below the system temporary folder, which
    // others can usually write to; sshd would otherwise ignore the file.
    config << "PidFile none\n"
           << "AuthorizedKeysFile " << (dir() / "authorized_keys").string() << "\n"
           << "StrictModes no\n"
           << "UsePAM no\n"
           << "UseDNS no\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication " << (options_.password ? "yes" : "no") << "\n"
           << "KbdInteractiveAuthentication no\n"
           << "PermitEmptyPasswords no\n"
           << "Subsystem sftp internal-sftp\n"
           << "LogLevel DEBUG1\n";
    // sshd keeps the first value it reads for most keywords, so these lines can add settings but
    // seldom replace one from above.
    for (const auto& line : options_.extra_config) config << line << "\n";
    write_file(dir() / "sshd_config", config.str());
    // With -D sshd stays in the foreground, so the process held by child_ is the server itself; -e
    // sends its messages to stderr, which ends up in sshd.log.
    child_ = Child::spawn({SSHD, "-D", "-e", "-f", (dir() / "sshd_config").string()}, dir() / "sshd.log");
    if (!wait_for_port(port_)) {
        // The log goes into the message because its folder is removed while the exception unwinds.
        std::string text = log();
        child_.stop();
        throw std::runtime_error("sshd did not start: " + text);
    }
}

Sshd::~Sshd() { stop(); }

void Sshd::stop() { child_.stop(); }

fs::path Sshd::host_key(const std::string& type) const { return dir() / ("host_" + type); }

std::string Sshd::host_fingerprint(const std::string& type) const {
    return ssh_keygen_fingerprint(host_key(type).string() + ".pub");
}

// Throws std::out_of_range when the options name no host key type.
std::string Sshd::host_fingerprint() const { return host_fingerprint(options_.host_key_types.at(0)); }

void Sshd::authorize(const fs::path& public_key) const {
    // sshd opens this file at each sign-in attempt, so a key added here counts without a restart.
    std::ofstream out(dir() / "authorized_keys", std::ios::app);
    out << read_file(public_key);
}

SshKey Sshd::authorized_key(const std::string& name, const std::string& type, const std::string& passphrase) const {
    SshKey key = make_ssh_key(dir(), name, type, passphrase);
    authorize(key.public_key);
    return key;
}

std::string Sshd::log() const { return read_file(dir() / "sshd.log"); }

SshAgent::SshAgent() : socket_(dir_.path() / "agent.sock") {
    child_ = Child::spawn({"ssh-agent", "-D", "-a", socket_.string()}, dir_.path() / "agent.log");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The socket file appearing is the sign that the agent is up. If the wait runs out, the
    // exception destroys child_, which stops the agent.
    while (!fs::exists(socket_)) {
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("ssh-agent did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SshAgent::~SshAgent() { child_.stop(); }

void SshAgent::add(const fs::path& private_key) const {
    // The variable is set for this one command, so the test program's own SSH_AUTH_SOCK stays as
    // it is.
    must_run("SSH_AUTH_SOCK=" + sh_quote(socket_.string()) + " ssh-add -q " + sh_quote(private_key.string()) +
             " </dev/null");
}

std::unique_ptr<LocalUser> LocalUser::create(const std::string& password) {
    if (geteuid() != 0) return nullptr;
    std::random_device random;
    std::string name = "tarnwick-t" + std::to_string(random() % 1000000);
    if (run("useradd -M -s /bin/sh " + sh_quote(name)) != 0) return nullptr;
    // The object takes over the account before the password is set, so a failing chpasswd deletes
    // the user again on return.
    std::unique_ptr<LocalUser> user(new LocalUser(name));
    if (run("printf '%s\\n' " + sh_quote(name + ":" + password) + " | chpasswd") != 0) return nullptr;
    return user;
}

LocalUser::~LocalUser() { run("userdel " + sh_quote(name_)); }

}  // namespace tarnwick_test

// libssh2 1.10 allocates two BIGNUMs per ECDSA signature and loses them when
// ECDSA_SIG_get0 overwrites the pointers (fixed in libssh2 1.11). The fast
// unwinder stops inside libcrypto, so the excuse names that library: the
// engine never calls it directly, and a leaked libssh2 session still shows
// through the blocks libssh2 allocates itself.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
