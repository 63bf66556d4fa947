// A project's database settings: which database to dump with each backup, over
// which transport, and the SSH server that reaches it. No secret is part of
// them: the database password and the SSH secret live in the credential store
// and travel beside the settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/source/config.hpp"

namespace wick_core::database {

// The SSH server of the "ssh" and "ssh-tunnel" transports.
struct SshConfig {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    // The confirmed host-key fingerprint ("SHA256:..."); empty = not confirmed.
    std::string host_key;
    source::SshAuth auth;

    friend bool operator==(const SshConfig&, const SshConfig&) = default;

    // Every key optional (the default fills it), unknown keys skipped, a key
    // twice refused; the record is named "struct SshConfig" in type errors.
    static SshConfig from_json(const json::Value& value);
    json::Ordered to_json() const;
};

struct DatabaseConfig {
    std::string engine = "mysql";     // "mysql", "mariadb" or "postgresql"
    std::string transport = "ssh";    // "ssh", "direct" or "ssh-tunnel"
    std::string client_path;          // local dump utility; empty = search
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

    friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;

    // The first failing rule's message pair, without context; `ssh`,
    // `use_source_ssh` and the include flags are not looked at.
    void validate() const;
    // True for the transports "ssh" and "ssh-tunnel" (exact texts).
    bool uses_ssh() const { return transport == "ssh" || transport == "ssh-tunnel"; }

    // Every key optional (an empty object reads as the defaults), unknown keys
    // skipped, a key twice refused; "struct DatabaseConfig" in type errors.
    static DatabaseConfig from_json(const json::Value& value);
    // All 15 keys in declaration order.
    json::Ordered to_json() const;
};

}  // namespace wick_core::database
