// Dump utilities run on this computer: finding the utility, its private
// credential file, its command line, and the supervised run that streams its
// output into the dump file within time and size limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/database/capture.hpp"
#include "wick_core/database/config.hpp"
#include "wick_core/process.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::database::direct {

// The SSH server of a tunnelled run and its password or key passphrase.
struct TunnelSettings {
    const SshConfig& ssh;
    std::string_view secret;
};

struct LocalClient {
    std::filesystem::path path;
    const DatabaseConfig& config;
    std::string_view password;
    std::optional<TunnelSettings> tunnel;

    // Validates the settings and finds the utility.
    static LocalClient make(const DatabaseConfig& config, std::string_view password,
                            std::optional<TunnelSettings> tunnel);
};

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// A utility's version output as the summary keeps it: decoded, trimmed and
// redacted; throws "Invalid response from the dump utility" unless it holds
// 1 to 1,024 bytes.
std::string version_text(std::string_view output, std::string_view password);
// Whether a version text names MariaDB, in any letter case.
bool mentions_mariadb(std::string_view version);

// The utility's name for the engine.
std::string utility_name(const DatabaseConfig& config);

// The first candidate folder holding `name` as a regular file: PATH, then
// the PostgreSQL version folders newest first, /usr/bin and /usr/local/bin.
std::optional<std::filesystem::path> executable(std::string_view name);

// A command for `program` whose environment lacks every inherited variable
// named "PG…", "MYSQL…" or "MARIADB…"; standard input is the null device.
process::Command clean_command(const std::filesystem::path& program);

// The dump (or, with `schema_only`, connection-test) command.
process::Command client_command(const DatabaseConfig& config, const std::filesystem::path& utility,
                                const std::filesystem::path& credentials, bool schema_only);

// "client.cnf" (mode 0600) in a new private folder "tarnwick-db-auth-…".
struct PrivateCredentials {
    storage::TempDir folder;
    std::filesystem::path file;
};
PrivateCredentials private_credentials(const DatabaseConfig& config, std::string_view password);

using Progress = std::function<void(std::uint64_t bytes)>;

// The limits and the destination of one run.
struct RunLimits {
    std::uint64_t max_bytes = 0;
    std::uint64_t seconds = 0;
};
struct RunOutput {
    std::string* memory = nullptr;          // the version probe
    storage::GuardedFile* file = nullptr;   // the dump
    transfer::Transfer* transfer = nullptr; // progress record of a dump
    const Progress* progress = nullptr;
};

inline constexpr RunLimits PROBE_LIMITS{4096, 10};
inline constexpr RunLimits TEST_LIMITS{33554432, 30};
RunLimits dump_limits(const DatabaseConfig& config);

// Starts and supervises one child; the whole group is killed on any failure.
StreamResult run(const process::Command& command, std::string_view password, RunLimits limits, RunOutput output);

// One dump with a resolved client.
DumpCapture capture_local(const LocalClient& client, const Progress* progress);
// Transport "direct": one attempt, no retry.
DumpCapture capture_direct(const DatabaseConfig& config, std::string_view password, const Progress* progress);

// Transport "ssh-tunnel": every attempt repeats the whole dump, tunnel
// included, inside the one retry loop.
DumpCapture capture_tunneled(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                             std::string_view password, const Progress* progress);

// A schema-only run with the connection-test limits; no version probe.
void check_local_connection(const LocalClient& client);
void check_direct_connection(const DatabaseConfig& config, std::string_view password);
void check_tunneled_connection(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                               std::string_view password);

}  // namespace wick_core::database::direct
