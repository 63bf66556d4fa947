/*
 * Picks one dump function by transport; the checks run in order and the first match returns.
 */
#include "wick_core/database/backup.hpp"

#include "wick_core/database/ssh.hpp"

namespace wick_core::database {

DumpCapture capture_for_backup(const DatabaseConfig& config, const DumpRoute& route, std::string_view password,
                               const direct::Progress* progress) {
    if (config.transport == "direct") return direct::capture_direct(config, password, progress);
    if (config.transport == "ssh" && config.use_source_ssh && route.site_session)
        return capture_using_source_ssh(config, *route.site_session, password, progress);
    // An "ssh" dump without an open site session also ends up here, so this check guards both
    // dereferences of route.ssh below.
    if (!route.ssh) throw Error("Missing SSH settings for the database dump");
    if (config.transport == "ssh-tunnel")
        return direct::capture_tunneled(config, *route.ssh, route.ssh_secret, password, progress);
    return capture(config, *route.ssh, route.ssh_secret, password, progress);
}

}  // namespace wick_core::database
