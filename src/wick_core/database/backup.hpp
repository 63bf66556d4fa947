// The dump of one backup, by the database's transport: the one place that
// picks among the dump functions, each of which carries its own retry loop
// (or none), so a backup never retries a dump in two layers.
#pragma once

#include <string_view>

#include "wick_core/database/capture.hpp"
#include "wick_core/database/config.hpp"
#include "wick_core/database/direct.hpp"

namespace wick_core::source {
class SftpSession;
}

namespace wick_core::database {

// What a backup's dump may run over besides the database itself.
struct DumpRoute {
    // The SSH server of transports "ssh" and "ssh-tunnel" (the database's
    // own, or the site's settings) and its password or key passphrase.
    const SshConfig* ssh = nullptr;
    std::string_view ssh_secret;
    // The site's open SSH session; transport "ssh" with `use_source_ssh`
    // dumps on it when it is given.
    source::SftpSession* site_session = nullptr;
};

// "direct": the local utility, one attempt. "ssh" with `use_source_ssh` and
// a site session: `capture_using_source_ssh`. "ssh-tunnel": the tunnelled
// local dump. Any other transport: `capture` over `route.ssh`. Each of these
// retries itself as it must; callers must not wrap this in a retry loop.
DumpCapture capture_for_backup(const DatabaseConfig& config, const DumpRoute& route, std::string_view password,
                               const direct::Progress* progress);

}  // namespace wick_core::database
