// The SSH tunnel of a PostgreSQL dump: one direct-tcpip channel from the SSH
// server to the database, relayed on a worker thread to one connection of
// our own user on a loopback port.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "wick_core/database/capture.hpp"
#include "wick_core/database/config.hpp"
#include "wick_core/sftp/ssh.hpp"

namespace wick_core::database::tunnel {

class Tunnel {
public:
    static Tunnel open(const DatabaseConfig& config, const SshConfig& ssh, std::string_view secret);
    Tunnel(Tunnel&& other) noexcept
        : stop_(std::move(other.stop_)), worker_(std::move(other.worker_)), outcome_(std::move(other.outcome_)),
          port_(other.port_) {
        other.worker_.reset();
    }
    Tunnel& operator=(Tunnel&&) = delete;
    ~Tunnel();

    std::uint16_t port() const { return port_; }
    // Stops the worker and gives its outcome (throws its error); a second
    // call succeeds at once.
    void close();
    // The dump's outcome combined with the tunnel's. `run` is the utility's run.
    StreamResult finish(const std::function<StreamResult()>& run);

private:
    Tunnel() = default;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::optional<std::thread> worker_;
    std::shared_ptr<std::optional<Error>> outcome_;
    std::uint16_t port_ = 0;
};

// The relay loop between the accepted client socket and the channel.
void relay(int client, LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, const std::atomic<bool>& stop);

}  // namespace wick_core::database::tunnel
