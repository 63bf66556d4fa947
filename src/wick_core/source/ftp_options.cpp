/*
 * Reads and writes the FTP and FTPS options as JSON through one field table shared by the readers
 * and both writers.
 */
#include "wick_core/source/ftp_options.hpp"

#include "wick_core/json_record.hpp"
#include "wick_core/text.hpp"

namespace wick_core::ftp {

namespace {

// The field order is also the value order of the sequence form: [true,"/ca.pem"] sets
// `allow_insecure` first and `ca_certificate` second.
constexpr auto FTP_OPTIONS =
    json::record<FtpOptions>("struct FtpOptions",
                             json::field("allow_insecure", &FtpOptions::allow_insecure).defaulted(),
                             json::field("ca_certificate", &FtpOptions::ca_certificate).defaulted());

}  // namespace

FtpOptions FtpOptions::from_json(const json::Value& value) { return FTP_OPTIONS.read(value); }

FtpOptions FtpOptions::parse(std::string_view text) { return FTP_OPTIONS.parse(text); }

FtpOptions FtpOptions::parse(std::span<const std::uint8_t> bytes) {
    return parse(text::as_text(bytes));
}

json::Ordered FtpOptions::to_json() const { return FTP_OPTIONS.write(*this); }

std::string FtpOptions::compact() const { return FTP_OPTIONS.compact(*this); }

}  // namespace wick_core::ftp
