// The FTP protocol client: replies, commands, explicit TLS and passive data
// connections over POSIX sockets and OpenSSL.
//
// It sends only what its callers ask for, one command at a time, and reads
// data by pulling from a stream the caller owns, so that the listing, the
// reader and the lanes decide every byte on the wire. Used by one thread at a
// time; nothing here retries or keeps time limits of its own beyond the
// sockets' read and write time-outs. A failure on the control connection
// leaves the client unusable, never out of step with the server's replies.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "wick_core/dial.hpp"
#include "wick_core/error.hpp"
#include "wick_core/io.hpp"

namespace wick_core::ftp {

// A failure of the FTP client. Only `io` (the control or data connection
// failed) is transient; replies, unreadable replies and TLS failures are not.
// A reply the user can act on (421: the server ended or refused the session;
// 530: it did not accept the sign-in) reads as a sentence in the interface
// language, the server's own line kept in the detail for the job log, as is
// whatever `detail` a failure was made with.
class ClientError final : public Cause {
public:
    enum class Kind { io, reply, unreadable, tls };
    ClientError(Kind kind, std::string text, int status = 0, IoKind io_kind = IoKind::other, std::string detail = {})
        : kind_(kind), text_(std::move(text)), status_(status), io_kind_(io_kind), detail_(std::move(detail)) {}
    std::string message() const override;
    std::string detail() const override;
    bool transient() const override { return kind_ == Kind::io; }
    Kind kind() const { return kind_; }
    // The reply code of an unexpected reply, else 0.
    int status() const { return status_; }
    IoKind io_kind() const { return io_kind_; }

private:
    Kind kind_;
    std::string text_;
    int status_;
    IoKind io_kind_;
    std::string detail_;
};

// The client error in a chain, if any.
const ClientError* client_error(const Error& error);

// One server reply: its code and its text (every line without the code,
// joined by "\n").
struct Reply {
    int code = 0;
    std::string text;
};

// The TLS side shared by a control connection and its data connections: the
// verifying context, the server name, and the newest session the server
// handed out, with which every data connection resumes (servers refuse data
// connections that do not resume the control connection's session).
class TlsContext {
public:
    // Minimum TLS 1.2, the system trust store plus `extra_root_pem` (one PEM
    // certificate, may be empty). Throws a TLS client error.
    TlsContext(std::string host, std::string_view extra_root_pem);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Runs the client handshake on `fd`, verifying the chain and the host
    // name (an IP literal as an address, without SNI); with `resume`, offers
    // the newest session. Throws a TLS client error (an I/O one when the
    // socket failed).
    SSL* handshake(int fd, bool resume);
    // Limits the protocol to one version (tests); 0 leaves the maximum open.
    void set_max_version(int version);

private:
    static int on_new_session(SSL* ssl, SSL_SESSION* session);
    SSL_CTX* ctx_ = nullptr;
    std::string host_;
    bool ip_literal_ = false;
    std::mutex mutex_;
    SSL_SESSION* newest_ = nullptr;
};

// A connected socket, plain or wrapped in TLS, as a byte stream. Closing a
// TLS stream sends its close notification first.
class Channel {
public:
    Channel() = default;
    explicit Channel(cancel::TcpStream socket) : socket_(std::move(socket)) {}
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&& other) noexcept;
    ~Channel();

    // Wraps the socket in TLS (see `TlsContext::handshake`).
    void start_tls(TlsContext& tls, bool resume);
    // From now on an end of a TLS stream without the peer's close
    // notification is a cut connection (a transient I/O error), not the end
    // of the data. For data that has no size of its own to check, such as a
    // listing; nothing changes on a plain stream.
    void require_close_notify();
    // Up to buffer.size() bytes; 0 at the end. Throws an I/O client error.
    std::size_t read(io::MutableBytes buffer);
    void write_all(io::Bytes data);
    int fd() const { return socket_.fd(); }
    bool is_open() const { return socket_.is_open(); }
    const cancel::SocketAddress& peer() const { return socket_.peer(); }
    // Open, with nothing to read and no end or error pending: what a control
    // connection between replies looks like while the server still holds it.
    bool quiet() const;
    // Shuts the socket down in both directions (ignoring errors).
    void shutdown() noexcept;
    // Ends TLS cleanly where possible and closes the socket.
    void close() noexcept;

private:
    cancel::TcpStream socket_;
    SSL* ssl_ = nullptr;
    bool close_notify_required_ = false;
};

// The data stream of one transfer, read by the caller until its end.
class DataStream final : public io::Source {
public:
    explicit DataStream(Channel channel) : channel_(std::move(channel)) {}
    std::size_t read(io::MutableBytes buffer) override { return channel_.read(buffer); }
    Channel& channel() { return channel_; }

private:
    Channel channel_;
};

// Opens the data connection for a passive-mode reply's announced address.
using DataConnector = std::function<cancel::TcpStream(const cancel::SocketAddress& announced)>;

// The FTP control connection of one session.
class Client {
public:
    // Takes over a connected control socket.
    explicit Client(cancel::TcpStream control);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    void set_data_connector(DataConnector connector) { connector_ = std::move(connector); }
    int fd() const { return control_.fd(); }
    const cancel::SocketAddress& peer() const { return control_.peer(); }
    // False once a command or reply failed on the control connection (after
    // a reply time-out the late reply would answer the next command): every
    // later command then fails at once with a transient I/O error.
    bool usable() const { return !broken_; }
    // Usable, and the server has sent nothing unasked and has not closed the
    // connection (servers announce an idle time-out with 421 and close).
    bool idle() const;

    // Reads the greeting (220).
    void greet();
    // AUTH TLS (234), the handshake, PBSZ 0 and PROT P (200 each); later data
    // connections are wrapped in TLS too.
    void start_tls(std::shared_ptr<TlsContext> tls);
    // USER, then PASS when asked (331 after USER; 230 or 202 ends). A 332
    // (an account is required) is refused before the password is sent.
    void login(std::string_view user, std::string_view password);
    void type_image();
    // PWD: the folder of the 257 reply, a doubled quote read as one.
    std::string pwd();
    void cwd(std::string_view path);
    std::uint64_t size(std::string_view path);
    // MDTM: the text of its 213 reply.
    std::string mdtm(std::string_view path);
    void quit();

    // PASV, the data connection, then `command` (a 1xx answer); TLS on the
    // data connection afterwards when the session has it.
    DataStream start_data(std::string_view command);
    // The final reply of a transfer (226 or 250), after the data stream was
    // closed by the caller.
    void finish_data();

    // Sends one command; arguments holding CR, LF or NUL are refused before
    // anything is sent. The verb alone when `argument` is empty.
    void send(std::string_view verb, std::string_view argument = {});
    Reply read_reply();
    // `send`, `read_reply`, and an unexpected-reply error unless the code is
    // one of `accepted`.
    Reply expect(std::string_view verb, std::string_view argument, std::initializer_list<int> accepted);

private:
    Reply read_reply_unguarded();

    Channel control_;
    bool broken_ = false;
    std::shared_ptr<TlsContext> tls_;
    DataConnector connector_;
    std::string pending_;  // bytes read past the last reply line
};

// The folder of a 257 reply text, or none.
std::optional<std::string> parse_pwd(std::string_view text);
// The address and port of a 227 reply text (with or without parentheses).
std::optional<cancel::SocketAddress> parse_pasv(std::string_view text);

}  // namespace wick_core::ftp
