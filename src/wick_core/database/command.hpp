// The texts that carry a dump's settings and password to the dump utility:
// the remote script, the credential file, and the redaction of diagnostics.
// They expect settings that passed `DatabaseConfig::validate`.
#pragma once

#include <string>
#include <string_view>

#include "wick_core/database/config.hpp"
#include "wick_core/secret.hpp"

namespace wick_core::database {

// The "sh -c" command that runs the dump on the SSH server; the script reads
// the credential file from its standard input and writes the dump to its
// standard output. Once the utility has succeeded, the script's last word on
// its standard error is the line COMPLETED_LINE: an SSH server may close the
// channel without any exit status (an idle-channel time-out does), which
// libssh2 reports as status 0, so the line is what proves the dump whole.
std::string command(const DatabaseConfig& config);
inline constexpr std::string_view COMPLETED_LINE = "tarnwick-dump-completed\n";

// The text of "client.cnf": an option file for MySQL and MariaDB, a password
// file line for PostgreSQL. Throws a message Error for a password that the
// file cannot carry.
SecretString credentials(const DatabaseConfig& config, std::string_view password);

// One double-quoted option-file value.
std::string mysql_value(std::string_view text);

// Single-quoted for a POSIX shell.
std::string shell_quote(std::string_view text);

// `text` with the password, in each of its written forms, replaced by the
// marker of the thread's language.
std::string redact(std::string_view text, std::string_view password);

}  // namespace wick_core::database
