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
    static SshAuth from_text(std::string_view text);
    static SshAuth from_bytes(std::span<const std::uint8_t> bytes);
    json::Ordered to_json() const;
    std::string to_text() const;
};

// Ok when the path is not empty, at most 4096 bytes, starts with "/" and holds
// no NUL byte; nothing else is examined.
void validate_remote_path(std::string_view path);

}  // namespace wick_core::source
