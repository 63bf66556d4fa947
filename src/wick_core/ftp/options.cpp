/*
 * Converts the FTP options between JSON and the struct. Both `parse` overloads end in `from_json`
 * and `compact` prints `to_json`, so the key names must match in the two directions.
 */
#include "wick_core/ftp/options.hpp"

namespace wick_core::ftp {

FtpOptions FtpOptions::from_json(const json::Value& value) {
    json::Object object(value, "struct FtpOptions", {"allow_insecure", "ca_certificate"});
    FtpOptions options;
    options.allow_insecure = object.defaulted<bool>("allow_insecure", false);
    options.ca_certificate = object.defaulted<std::string>("ca_certificate", {});
    return options;
}

FtpOptions FtpOptions::parse(std::string_view text) { return from_json(json::parse(text)); }

FtpOptions FtpOptions::parse(std::span<const std::uint8_t> bytes) {
    // The bytes are viewed as text in place, without a copy.
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json::Ordered FtpOptions::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["allow_insecure"] = allow_insecure;
    out["ca_certificate"] = ca_certificate;
    return out;
}

std::string FtpOptions::compact() const { return json::compact(to_json()); }

}  // namespace wick_core::ftp
