// The persisted description of a project's source and its field validators.
//
// A description is a plain value stored as JSON in the project record; the
// source's secret (password, passphrase, token) is never part of it and
// travels beside it as a separate text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/source/ftp_options.hpp"
#include "wick_core/source/http_options.hpp"
#include "wick_core/source/s3_options.hpp"

namespace wick_core::source {

// The SSH sign-in choice. The secret that goes with it is the password for
// "password", the key's passphrase for "key" (empty = none) and nothing for
// "agent".
struct SshAuth {
    // "password", "key" or "agent"; other texts survive reading and writing
    // and are refused by `validate`.
    std::string method = "password";
    // Absolute path of the private key file, used with method "key".
    std::string private_key;

    // Method "password" with an empty private key.
    static SshAuth defaults() { return {}; }

    // Both fields equal byte for byte.
    friend bool operator==(const SshAuth&, const SshAuth&) = default;

    // "key" needs an absolute path naming an existing regular file (a
    // symbolic link to one counts); "password" and "agent" pass; any other
    // method is refused. Throws an Error with a message pair.
    void validate() const;

    // JSON form: {"method":...,"private_key":...}, both keys optional on
    // reading (also as a sequence of up to two values), unknown keys skipped.
    static SshAuth from_json(const json::Value& value);
    static SshAuth parse(std::string_view text);
    static SshAuth parse(std::span<const std::uint8_t> bytes);
    json::Ordered to_json() const;
    std::string compact() const;
};

// The persisted description of a project's source. Readers check JSON types
// only: a wrong kind or an out-of-range number survives reading and writing
// unchanged until a validator or the live source refuses it.
struct SourceConfig {
    // "http", "sftp", "ftp", "ftps", "s3", "kubernetes", "database" (a project
    // with only a database) or, for the backup run, "local".
    std::string kind;
    // The server folder (sftp, ftp, ftps), the start URL (http), the key
    // prefix (s3), the kubeconfig file (kubernetes).
    std::string root;
    // The server (sftp, ftp, ftps), the bucket (s3), the kubectl program
    // (kubernetes; empty = search for it).
    std::string host;
    std::uint16_t port = 22;
    // The server user, the HTTP user, the S3 access key ID or the Kubernetes
    // context name.
    std::string username;
    // The confirmed SSH host-key fingerprint; empty = not yet confirmed.
    std::string host_key;
    wick_core::web::HttpOptions http;
    SshAuth auth;
    wick_core::ftp::FtpOptions ftp;
    wick_core::s3::Options s3;
    // Download lanes for SFTP, FTP and FTPS; valid 1 to 16.
    std::uint64_t parallel_downloads = 4;

    // A deep copy (every member is a value).
    SourceConfig clone() const { return *this; }

    friend bool operator==(const SourceConfig&, const SourceConfig&) = default;

    // 1 to 16 lanes pass; throws an Error with a message pair otherwise.
    void validate_parallel_downloads() const;

    // An object, or a sequence of the values in key order. `kind` and `root`
    // are required, every other key takes its default; unknown keys are
    // skipped (and lost on the next write), a key twice is refused. The
    // text readers name the byte where a wrong value starts.
    static SourceConfig from_json(const json::Value& value);
    static SourceConfig parse(std::string_view text);
    static SourceConfig parse(std::span<const std::uint8_t> bytes);
    // Compact, keys in declaration order; "s3" only when it is not the
    // default. The same text alone or embedded in an enclosing record.
    json::Ordered to_json() const;
    std::string compact() const;
};

// Ok when the path is not empty, at most 4096 bytes, starts with "/" and holds
// no NUL byte; nothing else is examined.
void validate_remote_path(std::string_view path);

}  // namespace wick_core::source
