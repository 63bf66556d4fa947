// FTP connection and login: the checks that decide whether a source
// description may be used for FTP at all, and the one way the system opens
// an FTP control connection (dial, greet, explicit TLS for "ftps", sign in,
// TYPE I). Every later command runs as a guarded command with a socket
// deadline, and every passive data connection goes to the control
// connection's peer address, never to the address the server announces.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/dial.hpp"
#include "wick_core/error.hpp"
#include "wick_core/ftp/client.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/source/item.hpp"

namespace wick_core::ftp {

using Clock = std::chrono::steady_clock;
using Addresses = std::shared_ptr<const std::vector<cancel::SocketAddress>>;

inline constexpr std::chrono::seconds COMMAND_TIME{30};
inline constexpr std::chrono::seconds SOCKET_TIME{30};
inline constexpr std::chrono::seconds DATA_CONNECT_TIME{10};
inline constexpr std::chrono::seconds TRANSFER_TIME{14400};
inline constexpr std::size_t MAX_CA_BYTES = 1048576;

// "The FTP server response timed out", the label of the 30 s commands.
std::string_view response_timeout_label();
// "The FTP backup exceeded its 4-hour time limit".
std::string_view transfer_timeout_label();

// The guards of one data connection: its cancellation registration and, in a
// guarded command, the deadline its reads and writes keep. The socket's time
// limits are shortened as the deadline nears (`bound_by_deadline`), so no
// watchdog thread is needed per data connection.
struct DataGuards {
    std::optional<cancel::SocketWatch> watch;
    std::optional<Clock::time_point> deadline;
};

// Sets the read (and with `writes` also the write) time-out of `fd` to
// `limit`, capped at SOCKET_TIME and at least 1 µs.
void set_socket_time(int fd, std::chrono::nanoseconds limit, bool writes = false);
// Before a read of a data connection kept to `deadline`: past it, the
// transient time-out error with `label`; within SOCKET_TIME of it, the
// socket's time-outs end at it.
void bound_by_deadline(int fd, Clock::time_point deadline, std::string_view label);

// One open control connection; moved, never shared. Dropping it closes its
// sockets without sending QUIT.
class FtpConnection {
public:
    struct Slots {
        std::mutex mutex;
        std::optional<DataGuards> guards;
        std::optional<Clock::time_point> deadline;
    };

    FtpConnection(std::unique_ptr<Client> client, Addresses addresses, std::shared_ptr<Slots> slots,
                  std::optional<cancel::SocketWatch> watch);
    FtpConnection(FtpConnection&&) noexcept;
    FtpConnection& operator=(FtpConnection&&) noexcept;
    ~FtpConnection();

    Client& client() { return *client_; }
    int fd() const { return client_->fd(); }
    // The addresses the dial used (resolved, or the pinned list).
    const Addresses& addresses() const { return addresses_; }
    // The guards of the most recent data connection, taken out of their slot.
    std::optional<DataGuards> take_data_guards();
    // Keeps a socket deadline at `deadline` on the control connection until
    // it is dropped, so that guarded commands with that same deadline (the
    // many downloads of one lane) arm no watchdog of their own.
    void hold_deadline(Clock::time_point deadline);

    // Runs `operation` as a guarded command: the control socket registered
    // with the calling thread's cancellation and shut down at `deadline`,
    // data connections bounded by it. Past the deadline the result, success
    // or failure, gives way to a transient time-out error carrying `label`.
    template <class F>
    auto with_deadline(Clock::time_point deadline, std::string_view label, F&& operation)
        -> std::invoke_result_t<F&, FtpConnection&>;

    // The lines of one "LIST -a" of the current folder, each charged to
    // `budget`; a failure while reading shuts the control connection down.
    std::vector<std::string> list_files(source::ListingBudget& budget);

private:
    struct Guard {
        Guard(FtpConnection& connection, Clock::time_point deadline);
        ~Guard();
        FtpConnection& connection;
        std::optional<cancel::SocketWatch> watch;
        std::optional<cancel::SocketDeadline> deadline;
    };

    std::unique_ptr<Client> client_;
    Addresses addresses_;
    std::shared_ptr<Slots> slots_;
    std::optional<cancel::SocketWatch> watch_;
    std::unique_ptr<cancel::SocketDeadline> held_deadline_;
    Clock::time_point held_until_{};
};

// The transient time-out of a guarded command.
Error command_timed_out(std::string_view label);

template <class F>
auto FtpConnection::with_deadline(Clock::time_point deadline, std::string_view label, F&& operation)
    -> std::invoke_result_t<F&, FtpConnection&> {
    using R = std::invoke_result_t<F&, FtpConnection&>;
    Guard guard(*this, deadline);
    if constexpr (std::is_void_v<R>) {
        try {
            operation(*this);
        } catch (const Error&) {
            if (Clock::now() >= deadline) throw command_timed_out(label);
            throw;
        }
        if (Clock::now() >= deadline) throw command_timed_out(label);
    } else {
        std::optional<R> result;
        try {
            result.emplace(operation(*this));
        } catch (const Error&) {
            if (Clock::now() >= deadline) throw command_timed_out(label);
            throw;
        }
        if (Clock::now() >= deadline) throw command_timed_out(label);
        return std::move(*result);
    }
}

// Full check before a project is saved: 1 to 16 lanes, the connection
// settings, the root. Throws the first failure.
void validate(const source::SourceConfig& config);
// Kind, host and port, user name, and the plaintext permission.
void validate_connection(const source::SourceConfig& config);
// An absolute folder without NUL, LF, CR, backslash or "..".
void validate_root(std::string_view path);

// Dial (pinned addresses when given), greet, TLS for "ftps", sign in, TYPE I.
// The password is refused before any network access when it holds NUL, LF
// or CR.
FtpConnection login(const source::SourceConfig& config, std::string_view password,
                    const Addresses& pinned = nullptr);
// `validate_root`, `login`, then CWD into the root (30 s).
FtpConnection connect(const source::SourceConfig& config, std::string_view password,
                      const Addresses& pinned = nullptr);
// `connect`, then PWD (30 s), which must answer `expected_root` exactly, else
// "The FTP folder is unavailable".
FtpConnection pinned_root(const source::SourceConfig& config, std::string_view password,
                          std::string_view expected_root, const Addresses& pinned = nullptr);
// The connection test: `connect`, then PWD and QUIT (30 s).
void check_connection(const source::SourceConfig& config, std::string_view password);
// The remote path of a listed file below `root`.
std::string file_path(std::string_view root, std::string_view item_path);

// The FTP folder is unavailable.
std::string_view folder_unavailable();

}  // namespace wick_core::ftp
