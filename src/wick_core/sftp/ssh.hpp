// SSH links with a pinned host key: the bounded TCP connection and handshake,
// the host fingerprint, sign-in by password, key file or agent, and the
// resolution of an SFTP root folder.
//
// Every SSH link of the engine is opened here: SFTP sources and their lanes,
// the remote folder browser, the connection test and the database dumps that
// run over SSH.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "wick_core/dial.hpp"
#include "wick_core/error.hpp"
#include "wick_core/source/config.hpp"

namespace wick_core::source {

// A failure reported by the libssh2 session: its error code and text.
// Transient for the socket, time-out, disconnect and closed-channel codes.
// The failures a user causes or mends (a refused password or key, a server
// that stops answering or hangs up) read as a sentence in the interface
// language; the library's text and code stay in the detail.
class SshSessionError final : public Cause {
public:
    SshSessionError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    std::string message() const override;
    bool transient() const override;
    std::string detail() const override;
    int code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    int code_;
    std::string text_;
};

// A status answer of the SFTP server (LIBSSH2_FX_*). Never transient: the
// server answered, so repeating the request gives the same answer.
class SftpStatusError final : public Cause {
public:
    explicit SftpStatusError(unsigned long status) : status_(status) {}
    std::string message() const override;
    unsigned long status() const { return status_; }

private:
    unsigned long status_;
};

// The session's last error as an SshSessionError; `code` stands in when the
// session has none recorded.
Error ssh_error(LIBSSH2_SESSION* session, int code = LIBSSH2_ERROR_SOCKET_NONE);
// The last failure of an SFTP call: the server's status when the server
// answered with one, else the session's error.
Error sftp_error(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp);

// Initialises libssh2 for the process; later calls do nothing. Thread-safe.
void init_libssh2();

// One libssh2 session and the TCP socket it owns. The session is freed
// (without an SSH disconnect message) and the socket closed when the last
// holder lets go.
class SshSessionHandle {
public:
    SshSessionHandle(LIBSSH2_SESSION* session, int socket) noexcept : session_(session), socket_(socket) {}
    ~SshSessionHandle();
    SshSessionHandle(const SshSessionHandle&) = delete;
    SshSessionHandle& operator=(const SshSessionHandle&) = delete;
    LIBSSH2_SESSION* get() const noexcept { return session_; }
    int socket() const noexcept { return socket_; }

private:
    LIBSSH2_SESSION* session_;
    int socket_;
};

// Registration of a socket duplicate with a thread's cancellation handle.
using SshSocketWatch = cancel::SocketWatch;

// One SSH link, owned by whoever opened it. Move-only.
class SshConnection {
public:
    // The session; SFTP channels and files opened on it hold it too.
    std::shared_ptr<SshSessionHandle> handle;
    // The socket's registration with the cancellation handle of the thread
    // that opened the link; absent when that thread has none.
    std::optional<SshSocketWatch> watch;
    // A further duplicate of the socket, kept so that the link can be
    // registered with another thread's cancellation handle.
    int socket = -1;

    SshConnection() = default;
    SshConnection(SshConnection&& other) noexcept;
    SshConnection& operator=(SshConnection&& other) noexcept;
    // Releases the session, closes the kept descriptor, then ends the watch.
    ~SshConnection();

    LIBSSH2_SESSION* session() const noexcept { return handle ? handle->get() : nullptr; }
    // Registers the kept descriptor with the calling thread's cancellation
    // handle in place of the previous registration (none when the thread has
    // no handle). Throws the cancellation error when a stop was already
    // requested; the previous registration is then kept.
    void watch_cancellation();

private:
    void release() noexcept;
};

// An SFTP channel on a link; it holds the session, so the session outlives
// every channel.
class SftpChannel {
public:
    // libssh2_sftp_init on the session; a failure is the session's error.
    static std::shared_ptr<SftpChannel> open(const std::shared_ptr<SshSessionHandle>& session);
    ~SftpChannel();
    SftpChannel(const SftpChannel&) = delete;
    SftpChannel& operator=(const SftpChannel&) = delete;
    LIBSSH2_SFTP* get() const noexcept { return sftp_; }
    LIBSSH2_SESSION* session() const noexcept { return session_->get(); }
    const std::shared_ptr<SshSessionHandle>& handle() const noexcept { return session_; }

private:
    SftpChannel(std::shared_ptr<SshSessionHandle> session, LIBSSH2_SFTP* sftp) : session_(std::move(session)), sftp_(sftp) {}
    std::shared_ptr<SshSessionHandle> session_;
    LIBSSH2_SFTP* sftp_;
};

// TCP connection (lookup and connect within 10 s) and SSH handshake (10 s),
// without sign-in.
SshConnection session(std::string_view host, std::uint16_t port);

// The bounded handshake: non-blocking, at most 10 s, stoppable; the session is
// back in blocking mode afterwards.
void handshake(const SshSessionHandle& handle);

// "SHA256:" and the unpadded base64 of the SHA-256 of the host-key blob the
// server presented; always 50 characters.
std::string fingerprint(const SshConnection& connection);
std::string fingerprint(LIBSSH2_SESSION* session);

// Connects, handshakes and returns the server's fingerprint, for the user to
// compare and confirm. Nothing is signed in.
std::string inspect_host(std::string_view host, std::uint16_t port);

// The signed-in link. The server's fingerprint must equal `host_key` byte for
// byte before the user name or any secret is sent. `secret` is the password
// ("password"), the key's passphrase ("key"; empty = none), ignored for
// "agent".
SshConnection connect_ssh(std::string_view host, std::uint16_t port, std::string_view username,
                          std::string_view host_key, std::string_view secret, const SshAuth& auth);

// The canonical path of `root` on the server, which must be a folder
// (symbolic links followed).
std::string sftp_root(const SftpChannel& sftp, std::string_view root);

}  // namespace wick_core::source
