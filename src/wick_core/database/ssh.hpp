// Dumps over an SSH session: the dump utility runs on the SSH server through
// the remote script, its output is streamed home into the dump file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/database/capture.hpp"
#include "wick_core/database/config.hpp"
#include "wick_core/database/direct.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/sftp/ssh.hpp"

namespace wick_core::source {
class SftpSession;
}

namespace wick_core::database {

// A remote utility that ended with a non-zero status; its text is chosen
// when it is shown.
class SshCommandExit final : public Cause {
public:
    SshCommandExit(int status, std::string diagnostics) : status_(status), stderr_(std::move(diagnostics)) {}
    std::string message() const override;
    int status() const { return status_; }
    const std::string& diagnostics() const { return stderr_; }

private:
    int status_;
    std::string stderr_;
};

// Where the output of a remote run goes; nothing set discards it (still
// counted and hashed).
struct RemoteOutput {
    std::string* memory = nullptr;
    storage::GuardedFile* file = nullptr;
    transfer::Transfer* transfer = nullptr;
    const direct::Progress* progress = nullptr;
};

// One command on an exec channel of `connection`, with an optional standard
// input, within a size and a time limit. With `completion`, the command is
// the dump script: a run whose standard error lacks its completed line
// fails even when the server reported no failure, since a channel closed
// without an exit status reads as status 0; the line is left out of the
// diagnostics.
StreamResult run_remote(const source::SshConnection& connection, const std::string& command,
                        std::optional<std::string_view> input, std::string_view password, direct::RunLimits limits,
                        RemoteOutput output, bool completion = false);

// The utility's version text on the server.
std::string ssh_dump_version(const DatabaseConfig& config, const source::SshConnection& connection,
                             std::string_view password);

// One dump on an open connection.
DumpCapture capture_on_session(const DatabaseConfig& config, const source::SshConnection& connection,
                               const SecretString& credentials_text, std::string_view password,
                               const direct::Progress* progress);

// One attempt: validation, credentials, a new connection, the dump.
DumpCapture capture_once(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                         std::string_view password, const direct::Progress* progress);

// `capture_once` inside the one retry loop of the dump: at most three
// attempts in all. Callers must not wrap it in another retry loop.
DumpCapture capture(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                    std::string_view password, const direct::Progress* progress);

// The dump on the site's own open SSH session, inside the one retry loop of
// the dump: the first attempt uses the session as it is, the second and the
// third reconnect it first. The session stays usable (in blocking mode) for
// the site's files afterwards.
DumpCapture capture_using_source_ssh(const DatabaseConfig& config, source::SftpSession& session,
                                     std::string_view password, const direct::Progress* progress);

// The connection test of transport "ssh"; not retried.
void check_ssh_connection(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                          std::string_view password);

}  // namespace wick_core::database
