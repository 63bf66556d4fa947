/*
 * Forwards one local TCP connection through an SSH channel to the database host, so that a dump
 * utility on this computer can reach it at a loopback port. Tunnel::open connects, opens the
 * channel and the listener, and starts a worker thread, which accepts one client and relays bytes
 * both ways until both ends finish or the stop flag is set. After that the worker alone uses the
 * session. Its error is left in a shared slot, which close reads after joining the thread; finish
 * runs the caller's work, closes the tunnel and decides which error to report.
 */
#include "wick_core/database/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "wick_core/cancel.hpp"
#include "wick_core/fd.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"

namespace wick_core::database::tunnel {

namespace {

constexpr std::size_t BUFFER = 32768;

void sleep_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// EINTR is counted here too: a call interrupted by a signal is simply tried again on the next
// pass.
bool would_block(int error_number) {
    return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR;
}

void non_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw os_error(errno);
}

// A buffer whose unsent bytes lie between start and end. It is refilled just when empty, so at
// most 32768 bytes wait in each direction and a slow receiver slows the sender.
struct Direction {
    char bytes[BUFFER];
    std::size_t start = 0;
    std::size_t end = 0;
    bool eof = false;
    bool empty() const { return start == end; }
};

// Everything the worker needs, released together. The destructor body runs before the connection
// member is destroyed, so the channel is handled while its session still exists.
struct Resources {
    source::SshConnection connection;
    LIBSSH2_CHANNEL* channel = nullptr;
    int listener = -1;
    ~Resources() {
        if (listener >= 0) ::close(listener);
        if (channel) {
            // Non-blocking, so that freeing the channel cannot hang on a server that no longer
            // answers.
            libssh2_session_set_blocking(connection.session(), 0);
            libssh2_channel_free(channel);
        }
        // A session in non-blocking mode gives up freeing itself when a step
        // would wait, and leaks; the session's own time limit bounds the wait.
        if (connection.session()) libssh2_session_set_blocking(connection.session(), 1);
    }
};

Error tunnel_failed(Error error) {
    return std::move(error.context(std::string(
        i18n::text("Не удалось открыть SSH-туннель к PostgreSQL. Проверьте адрес БД и разрешение TCP-переадресации на "
                   "SSH-сервере",
                   "Could not open the SSH tunnel to PostgreSQL. Check the database address and TCP forwarding "
                   "permissions on the SSH server"))));
}

void worker(Resources& resources, const std::atomic<bool>& stop) {
    int client = -1;
    while (client < 0) {
        if (stop.load(std::memory_order_relaxed)) return;
        client = ::accept4(resources.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // ECONNABORTED means that a client gave up before it was accepted; the listener is
            // still good and the loop goes on waiting.
            if (!would_block(errno) && errno != ECONNABORTED) throw os_error(errno);
            sleep_briefly();
            continue;
        }
        // Only a connection of our own user may use the tunnel.
        if (!platform::loopback_peer_is_own(client)) {
            ::close(client);
            client = -1;
        }
    }
    ::close(resources.listener);
    // Closing the listener after the first accepted client keeps the tunnel to one connection. The
    // -1 stops the destructor from closing a descriptor number that may since have been reused.
    resources.listener = -1;
    Fd closer(client);
    relay(client, resources.connection.session(), resources.channel, stop);
}

}  // namespace

// Expects the session in non-blocking mode: one thread serves both directions, and a blocking read
// of one would starve the other.
void relay(int client, LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, const std::atomic<bool>& stop) {
    non_blocking(client);
    int one = 1;
    if (::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) throw os_error(errno);
    // Both buffers live on the heap, as together they take over 64 KiB of what would be the
    // thread's stack.
    auto up = std::make_unique<Direction>();
    auto down = std::make_unique<Direction>();
    bool eof_sent = false;
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        bool progress = false;
        if (!up->eof) {
            if (up->empty()) {
                ssize_t n = ::recv(client, up->bytes, BUFFER, 0);
                if (n == 0) {
                    up->eof = true;
                    progress = true;
                } else if (n > 0) {
                    up->start = 0;
                    up->end = static_cast<std::size_t>(n);
                } else if (!would_block(errno)) {
                    throw os_error(errno);
                }
            }
            if (!up->empty()) {
                // If 600 of 1000 bytes are accepted, start becomes 600 and the next pass offers
                // the other 400. After EAGAIN the same bytes are offered again, as libssh2
                // requires, because nothing refills the buffer before it is empty.
                ssize_t n = libssh2_channel_write(channel, up->bytes + up->start, up->end - up->start);
                if (n > 0) {
                    up->start += static_cast<std::size_t>(n);
                    progress = true;
                } else if (n == 0) {
                    throw io_error(IoKind::write_zero, "failed to write whole buffer");
                } else if (n != LIBSSH2_ERROR_EAGAIN) {
                    throw source::ssh_error(session, static_cast<int>(n));
                }
            }
        }
        if (!down->eof) {
            if (down->empty()) {
                ssize_t n = libssh2_channel_read(channel, down->bytes, BUFFER);
                if (n > 0) {
                    down->start = 0;
                    // A read of 0 without the channel's end of file just means no data yet, so it
                    // falls through all the branches.
                    down->end = static_cast<std::size_t>(n);
                } else if (n == 0 && libssh2_channel_eof(channel)) {
                    down->eof = true;
                    progress = true;
                    // Shuts down one half: the client sees the end of the data but can still send,
                    // and the loop goes on until its side ends as well.
                    if (::shutdown(client, SHUT_WR) != 0) throw os_error(errno);
                } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
                    throw source::ssh_error(session, static_cast<int>(n));
                }
            }
            if (!down->empty()) {
                // MSG_NOSIGNAL turns a write to a closed client into an error code; without it
                // SIGPIPE would end the whole process by default.
                ssize_t n = ::send(client, down->bytes + down->start, down->end - down->start, MSG_NOSIGNAL);
                if (n > 0) {
                    down->start += static_cast<std::size_t>(n);
                    progress = true;
                } else if (n == 0) {
                    throw io_error(IoKind::write_zero, "failed to write whole buffer");
                } else if (!would_block(errno)) {
                    throw os_error(errno);
                }
            }
        }
        if (up->eof && down->eof) return;
        // Passes on the client's end of input once, after its last byte has gone out. On EAGAIN
        // the flag stays false and the next pass tries again.
        if (up->eof && up->empty() && !eof_sent) {
            int rc = libssh2_channel_send_eof(channel);
            if (rc == 0)
                eof_sent = true;
            else if (rc != LIBSSH2_ERROR_EAGAIN)
                throw source::ssh_error(session, rc);
        }
        // Sleeps 2 ms when nothing moved, so an idle tunnel does not occupy a processor and still
        // notices the stop flag quickly.
        if (!progress) sleep_briefly();
    }
}

Tunnel Tunnel::open(const DatabaseConfig& config, const SshConfig& ssh, std::string_view secret) {
    auto resources = std::make_shared<Resources>();
    resources->connection = source::connect_ssh(ssh.host, ssh.port, ssh.username, ssh.host_key, secret, ssh.auth);
    LIBSSH2_SESSION* session = resources->connection.session();
    // In milliseconds: bounds the blocking channel opening below to 10 seconds, and later the wait
    // when the session is freed.
    libssh2_session_set_timeout(session, 10000);
    resources->channel = libssh2_channel_direct_tcpip(session, config.host.c_str(), config.port);
    if (!resources->channel) throw tunnel_failed(source::ssh_error(session));
    resources->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (resources->listener < 0) throw tunnel_failed(os_error(errno));
    // The zeroed port lets the system pick a free one, which getsockname reads back below. The
    // loopback address keeps other computers out.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(resources->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(resources->listener, 8) != 0)
        throw tunnel_failed(os_error(errno));
    socklen_t length = sizeof address;
    if (::getsockname(resources->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw os_error(errno);
    // Both the listener and the session have to be non-blocking before the worker starts, or it
    // could sit in a call without seeing the stop flag.
    non_blocking(resources->listener);
    libssh2_session_set_blocking(session, 0);

    Tunnel tunnel;
    tunnel.port_ = ntohs(address.sin_port);
    tunnel.stop_ = std::make_shared<std::atomic<bool>>(false);
    tunnel.outcome_ = std::make_shared<std::optional<Error>>();
    try {
        // The thread gets its own shared owners of the resources, flag and error slot, so they
        // stay valid when this function returns or the Tunnel is moved. An exception leaving the
        // thread would end the process, which is why it is stored instead.
        tunnel.worker_.emplace([resources, stop = tunnel.stop_, outcome = tunnel.outcome_] {
            platform::name_thread("tarnwick-db-tunnel");
            try {
                worker(*resources, *stop);
            } catch (...) {
                *outcome = current_error();
            }
        });
    } catch (const std::system_error& error) {
        throw io_error(IoKind::other, error.what())
            .context(std::string(i18n::text("Рабочий поток SSH-туннеля завершился с ошибкой", "The SSH tunnel worker failed")));
    }
    return tunnel;
}

Tunnel::~Tunnel() {
    // Errors are dropped here because a destructor must not throw; callers who need them use close
    // or finish.
    try {
        close();
    } catch (...) {
    }
}

void Tunnel::close() {
    if (!worker_) return;
    stop_->store(true, std::memory_order_relaxed);
    // The slot is read after the join, which guarantees that the worker's write to it is visible
    // and finished. A second call finds no worker and returns at once.
    worker_->join();
    worker_.reset();
    if (*outcome_) {
        Error error = std::move(**outcome_);
        outcome_->reset();
        throw error;
    }
}

// The tunnel is closed whether the run succeeded or not, and a run that seemed to succeed still
// fails if the tunnel broke.
StreamResult Tunnel::finish(const std::function<StreamResult()>& run) {
    std::optional<StreamResult> result;
    std::optional<Error> failure;
    try {
        result = run();
    } catch (...) {
        failure = current_error();
    }
    std::optional<Error> tunnel_error;
    try {
        close();
    } catch (...) {
        tunnel_error = current_error();
        tunnel_error->context(std::string(
            i18n::text("Передача данных через SSH-туннель прервана", "The SSH tunnel stopped transferring data")));
    }
    // Cancellation is looked at before either stored error, as both may be mere results of it.
    // Next comes the tunnel's error, with the run's text added as context, since a broken tunnel
    // usually makes the utility fail too.
    cancel::check();
    if (tunnel_error) {
        if (failure) tunnel_error->context(failure->full());
        throw std::move(*tunnel_error);
    }
    if (failure) throw std::move(*failure);
    return std::move(*result);
}

}  // namespace wick_core::database::tunnel
