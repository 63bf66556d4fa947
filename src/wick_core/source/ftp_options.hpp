// The FTP and FTPS options of a source description (its key "ftp").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"

namespace wick_core::ftp {

struct FtpOptions {
    // Permits the kind "ftp" (plaintext); without it only "ftps" is accepted.
    bool allow_insecure = false;
    // PEM file with one extra root certificate trusted for FTPS besides the
    // system trust store; empty means none.
    std::string ca_certificate;

    friend bool operator==(const FtpOptions&, const FtpOptions&) = default;

    // Both keys optional (also as a sequence of up to two values), unknown
    // keys skipped, a key twice refused.
    static FtpOptions from_json(const json::Value& value);
    static FtpOptions parse(std::string_view text);
    static FtpOptions parse(std::span<const std::uint8_t> bytes);
    // Compact, both keys always present: {"allow_insecure":..,"ca_certificate":..}
    json::Ordered to_json() const;
    std::string compact() const;
};

}  // namespace wick_core::ftp
