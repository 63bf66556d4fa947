// A project's database settings: the engine, how the dump utility reaches
// the database, limits, and the SSH server it may go through. They hold no
// secret; the passwords are handed to the dump functions separately.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/source/config.hpp"

namespace wick_core::database {

struct SshConfig {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    // "SHA256:" and the unpadded Base64 of the host key's SHA-256.
    std::string host_key;
    source::SshAuth auth;

    static SshConfig defaults() { return {}; }
    friend bool operator==(const SshConfig&, const SshConfig&) = default;

    // The five keys in their order; every key may be missing on reading.
    json::Ordered to_json() const;
    static SshConfig from_json(const json::Value& value);
};

struct DatabaseConfig {
    // "mysql", "mariadb" or "postgresql"; other texts are kept and refused by `validate`.
    std::string engine = "mysql";
    // "ssh", "direct" or "ssh-tunnel".
    std::string transport = "ssh";
    // The local dump utility; empty searches for it.
    std::string client_path;
    // "verify-full" or "disable".
    std::string tls_mode = "verify-full";
    std::string ca_certificate;
    std::string host = "127.0.0.1";
    std::uint16_t port = 3306;
    std::string username;
    std::string name;
    SshConfig ssh;
    bool use_source_ssh = false;
    bool include_routines = true;
    bool include_events = true;
    std::uint64_t max_megabytes = 2048;
    std::uint64_t timeout_minutes = 30;

    static DatabaseConfig defaults() { return {}; }
    friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;

    // The first failing rule's message as a plain Error. The SSH fields are
    // checked where the SSH connection is opened.
    void validate() const;
    // Transport "ssh" or "ssh-tunnel".
    bool uses_ssh() const;

    // The fifteen keys in their order; every key may be missing on reading.
    json::Ordered to_json() const;
    static DatabaseConfig from_json(const json::Value& value);
    static DatabaseConfig parse(std::string_view text);
};

}  // namespace wick_core::database
