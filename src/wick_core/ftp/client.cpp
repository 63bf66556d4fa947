/*
 * Speaks the client side of FTP over a control connection, with optional TLS, and opens
 * passive-mode data connections. A command goes out through `send`, and `read_reply` frames the
 * answer from bytes buffered in `pending_`; `expect` joins the two and turns an unwanted code into
 * an error. `Channel` hides whether bytes travel in the clear or through OpenSSL, and `TlsContext`
 * keeps the newest TLS session so that a data connection can resume it. The calls follow the
 * protocol: greeting, TLS if wanted, login, then commands, with `finish_data` after each transfer.
 * A failed write or an unreadable reply sets `broken_`, after which `send` and `read_reply` refuse
 * to go on.
 */
#include "wick_core/ftp/client.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"

namespace wick_core::ftp {

namespace {

// Longest reply line accepted; real replies are far shorter.
constexpr std::size_t MAX_REPLY_LINE = 16384;
// Lines of one multi-line reply.
constexpr std::size_t MAX_REPLY_LINES = 1000;

// `status` stays 0 unless a server reply caused the error, and `io_kind` stays `other` unless the
// connection itself failed.
Error client(ClientError::Kind kind, std::string text, int status = 0, IoKind io_kind = IoKind::other,
             std::string detail = {}) {
    return Error::make<ClientError>(kind, std::move(text), status, io_kind, std::move(detail));
}

// The sentence for a reply the user can act on; none for the others, whose
// own line is the message.
std::optional<std::string_view> explained_reply(ClientError::Kind kind, int status) {
    // Only an error of kind `reply` carries a server code worth explaining; the kind is tested
    // first so that a status set for another kind cannot pick a sentence.
    if (kind != ClientError::Kind::reply) return std::nullopt;
    if (status == 421)
        return i18n::text("FTP-сервер завершил сеанс или не принимает новых соединений (421)",
                          "The FTP server ended the session or accepts no new connections (421)");
    if (status == 530)
        return i18n::text("FTP-сервер не принял имя пользователя или пароль (530)",
                          "The FTP server did not accept the user name or password (530)");
    return std::nullopt;
}

// Maps an errno to a `ClientError` of kind `io`. The caller must save errno before it calls
// anything else that could overwrite it.
Error io_failure(int error_number) {
    // A socket time-out reads as EAGAIN, whose own text says nothing of time.
    if (error_number == EAGAIN || error_number == EWOULDBLOCK)
        return client(ClientError::Kind::io,
                      std::string(i18n::text("FTP-сервер перестал отвечать: истекло отведённое время",
                                             "The FTP server stopped answering within the time limit")),
                      0, IoKind::timed_out);
    // The system's wording is the message itself for most errnos, but only the detail when the
    // connection was cut.
    const std::string said = fmt::format("FTP connection failed: {}", std::strerror(error_number));
    // A cut connection is the server's doing or the network's; the system's
    // words for it go to the job log.
    if (error_number == ECONNRESET || error_number == EPIPE)
        return client(ClientError::Kind::io,
                      std::string(i18n::text("FTP-сервер или сеть оборвали соединение",
                                             "The FTP server or the network cut the connection")),
                      0, io_kind_from_errno(error_number), said);
    // With no sentence of its own, the errno still sets the I/O kind, so code that looks at the
    // kind need not parse the text.
    return client(ClientError::Kind::io, said, 0, io_kind_from_errno(error_number));
}

// Used both when the socket is already closed and when the server ends the connection before a
// reply line is complete.
Error closed_early() {
    return client(ClientError::Kind::io, "FTP connection closed by the server", 0, IoKind::unexpected_eof);
}

// Reports a data stream whose end cannot be told from a cut, so what was read so far may be
// incomplete.
Error cut_without_close_notify() {
    return client(ClientError::Kind::io, "The FTP data connection ended without a TLS close notification", 0,
                  IoKind::unexpected_eof);
}

// Thrown in place of touching the socket once `broken_` is set: the next reply could belong to an
// earlier command.
Error dropped() {
    return client(ClientError::Kind::io, "The FTP connection was dropped after an earlier failure", 0,
                  IoKind::not_connected);
}

// The text of the OpenSSL error queue (emptied), or `fallback`.
std::string tls_queue_text(std::string_view fallback) {
    std::string text;
    // `ERR_get_error` removes the oldest entry and returns 0 when none is left. Two entries "a"
    // and "b" become "a; b". Emptying the queue matters because `SSL_get_error` consults it, so an
    // old entry would distort the result of a later call.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string(fallback) : text;
}

// Puts the code in both the text and the status: a 550 with "No such file" reads "550 No such
// file", while a 421 or 530 gets its explained sentence through the status.
Error unexpected(const Reply& reply) {
    return client(ClientError::Kind::reply, fmt::format("{} {}", reply.code, reply.text), reply.code);
}

bool contains(std::initializer_list<int> codes, int code) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

}  // namespace

const ClientError* client_error(const Error& error) { return error.find<ClientError>(); }

// --- TLS -------------------------------------------------------------------------------

TlsContext::TlsContext(std::string host, std::string_view extra_root_pem) : host_(std::move(host)) {
    // OpenSSL writes to the socket itself, so the `MSG_NOSIGNAL` used for plain sends cannot
    // protect TLS writes from SIGPIPE.
    platform::ignore_sigpipe();
    unsigned char probe[16];
    // An IP literal and a host name are matched against different certificate fields, so
    // `handshake` needs to know which one it has. The 16 bytes of `probe` hold an IPv6 address,
    // the longer of the two forms.
    ip_literal_ = ::inet_pton(AF_INET, host_.c_str(), probe) == 1 || ::inet_pton(AF_INET6, host_.c_str(), probe) == 1;
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw client(ClientError::Kind::tls, tls_queue_text("TLS context could not be created"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // With peer verification on and no callback, OpenSSL ends the handshake itself when the
    // certificate chain does not verify.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // File data connections end without a close notification on some
    // servers; the transfer's size checks and final reply decide whether a
    // file is whole. Listings have no such checks (`require_close_notify`).
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // On a blocking socket a read carries on past records that hold no file or reply data, such as
    // TLS 1.3 session tickets, instead of returning early.
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    // Missing system roots are not fatal here; the queue is cleared so that this failure does not
    // show up in a later error text.
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) ERR_clear_error();
    // The extra root is added to the system's roots and does not replace them. One certificate is
    // read from the PEM text, the first.
    if (!extra_root_pem.empty()) {
        BIO* bio = BIO_new_mem_buf(extra_root_pem.data(), static_cast<int>(extra_root_pem.size()));
        X509* root = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (!root) {
            std::string text = tls_queue_text("The CA certificate is not a PEM certificate");
            // A constructor that throws never runs its destructor, so the context must be freed by
            // hand on this path and on the one below.
            SSL_CTX_free(ctx_);
            throw client(ClientError::Kind::tls, std::move(text));
        }
        int added = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), root);
        // The store holds its own reference to the certificate, so ours is released whether or not
        // the addition succeeded.
        X509_free(root);
        if (added != 1) {
            std::string text = tls_queue_text("The CA certificate could not be added");
            SSL_CTX_free(ctx_);
            throw client(ClientError::Kind::tls, std::move(text));
        }
    }
    // Sessions are kept here, not in OpenSSL's cache: a TLS 1.3 server sends
    // its tickets after the handshake, and the newest one must be offered.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, &TlsContext::on_new_session);
}

TlsContext::~TlsContext() {
    if (newest_) SSL_SESSION_free(newest_);
    SSL_CTX_free(ctx_);
}

// Applies to connections created afterwards, since `SSL_new` copies the limits from the context.
void TlsContext::set_max_version(int version) { SSL_CTX_set_max_proto_version(ctx_, version); }

// OpenSSL calls this whenever a session becomes available, for TLS 1.3 often inside a later
// `SSL_read`. It finds its context through the pointer stored by `handshake`; returning 0 leaves
// the session to OpenSSL, which then drops its reference.
int TlsContext::on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsContext*>(SSL_get_app_data(ssl));
    if (!self) return 0;
    // A handshake on another connection may be taking `newest_` at the same moment; the lock keeps
    // the session from being freed under it.
    std::lock_guard lock(self->mutex_);
    if (self->newest_) SSL_SESSION_free(self->newest_);
    self->newest_ = session;
    return 1;  // the reference is ours now
}

// Returns a connected SSL object that the caller must free; on failure the object is freed here
// and the socket stays with the caller. With `resume`, the newest session is offered if there is
// one, otherwise a full handshake runs.
SSL* TlsContext::handshake(int fd, bool resume) {
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) throw client(ClientError::Kind::tls, tls_queue_text("TLS connection could not be created"));
    // A raw pointer, used by `on_new_session`: this context must stay at its address as long as
    // the connection can still receive tickets.
    SSL_set_app_data(ssl, this);
    bool ready = SSL_set_fd(ssl, fd) == 1;
    if (ip_literal_) {
        // A literal address is compared with the certificate's IP entries. It gets no server name
        // indication, which is defined for host names only.
        ready = ready && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) == 1;
    } else {
        ready = ready && SSL_set1_host(ssl, host_.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1;
    }
    if (ready && resume) {
        std::lock_guard lock(mutex_);
        // `SSL_set_session` takes its own reference, so a newer ticket may replace `newest_` once
        // the lock is released.
        if (newest_) ready = SSL_set_session(ssl, newest_) == 1;
    }
    if (!ready) {
        std::string text = tls_queue_text("TLS connection could not be set up");
        SSL_free(ssl);
        throw client(ClientError::Kind::tls, std::move(text));
    }
    int rc = SSL_connect(ssl);
    if (rc == 1) return ssl;
    // errno, the SSL error and the verify result must be read before the queue is emptied and the
    // object is freed, since those steps can change or destroy them.
    const int saved_errno = errno;
    const int reason = SSL_get_error(ssl, rc);
    const long verify = SSL_get_verify_result(ssl);
    std::string text = tls_queue_text("TLS handshake failed");
    SSL_free(ssl);
    // An unchanged fallback text means the queue was empty, so the failure came from the socket
    // and errno tells it best. A time-out in the handshake is thus reported as a time-out and not
    // as a TLS fault.
    if (reason == SSL_ERROR_SYSCALL && saved_errno != 0 && ERR_peek_error() == 0 && text == "TLS handshake failed")
        throw io_failure(saved_errno);
    // The queue says only that verification failed; the verify result adds the cause in brackets,
    // for example an expired certificate.
    if (verify != X509_V_OK) text = fmt::format("{} ({})", text, X509_verify_cert_error_string(verify));
    throw client(ClientError::Kind::tls, std::move(text));
}

// Swaps roles with `detail` for explained replies: a 530 shows the explained sentence here, and
// the server's own line moves to the detail.
std::string ClientError::message() const {
    if (auto explained = explained_reply(kind_, status_)) return std::string(*explained);
    return text_;
}

std::string ClientError::detail() const {
    if (explained_reply(kind_, status_)) return text_;
    return detail_;
}

// --- channel ---------------------------------------------------------------------------

Channel::Channel(Channel&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)),
      close_notify_required_(std::exchange(other.close_notify_required_, false)) {}

// Closes what this channel holds before taking over the other's socket and SSL object, which
// leaves the other without TLS state to free.
Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = std::move(other.socket_);
        ssl_ = std::exchange(other.ssl_, nullptr);
        close_notify_required_ = std::exchange(other.close_notify_required_, false);
    }
    return *this;
}

Channel::~Channel() { close(); }

// Needs a connected socket. If the handshake throws, `ssl_` keeps its old value, so the channel is
// not marked as encrypted.
void Channel::start_tls(TlsContext& tls, bool resume) { ssl_ = tls.handshake(socket_.fd(), resume); }

// Must come after `start_tls`; on a plain channel it does nothing, because there is no TLS ending
// to check.
void Channel::require_close_notify() {
    if (!ssl_) return;
    SSL_clear_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    close_notify_required_ = true;
}

// Returns at least one byte, or 0 at the end of the stream; an empty buffer also gives 0, so
// callers must not take that for an end. Failures and time-outs are thrown.
std::size_t Channel::read(io::MutableBytes buffer) {
    if (buffer.empty()) return 0;
    if (!socket_.is_open()) throw closed_early();
    // `SSL_read` takes an int, so one call asks for 1 GiB at most, even when the buffer is larger.
    const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    if (ssl_) {
        for (;;) {
            // OpenSSL does not always set errno, so it is cleared first; a 0 afterwards means that
            // no system call failed.
            errno = 0;
            int n = SSL_read(ssl_, buffer.data(), want);
            if (n > 0) return static_cast<std::size_t>(n);
            const int saved_errno = errno;
            switch (SSL_get_error(ssl_, n)) {
                // The peer sent its close notification, or the context option makes a missing one
                // count as such.
                case SSL_ERROR_ZERO_RETURN:
                    return 0;
                case SSL_ERROR_SYSCALL:
                    ERR_clear_error();
                    if (saved_errno == EINTR) continue;
                    // A syscall error without an errno is an end of the connection with no
                    // notification: accepted as the end unless the caller required one.
                    if (saved_errno == 0) {
                        if (close_notify_required_) throw cut_without_close_notify();
                        return 0;
                    }
                    throw io_failure(saved_errno);
                case SSL_ERROR_WANT_READ:
                case SSL_ERROR_WANT_WRITE:
                    // On a blocking socket these results mean that the socket's time limit ran
                    // out, so `EAGAIN` stands in when errno is empty and `io_failure` reports a
                    // time-out.
                    throw io_failure(saved_errno ? saved_errno : EAGAIN);
                default:
                    // With the ignoring option cleared, OpenSSL 3 reports a missing notification
                    // as this protocol error, so the check in the syscall case alone would miss
                    // it.
                    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                        ERR_clear_error();
                        throw cut_without_close_notify();
                    }
                    throw client(ClientError::Kind::tls, tls_queue_text("TLS read failed"));
            }
        }
    }
    for (;;) {
        ssize_t n = ::recv(socket_.fd(), buffer.data(), static_cast<std::size_t>(want), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw io_failure(errno);
    }
}

// Returns only when all bytes are handed over. On an exception part of the data may already be
// sent, so the call cannot simply be repeated.
void Channel::write_all(io::Bytes data) {
    if (!socket_.is_open()) throw closed_early();
    while (!data.empty()) {
        const int want = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        if (ssl_) {
            errno = 0;
            int n = SSL_write(ssl_, data.data(), want);
            if (n > 0) {
                data = data.subspan(static_cast<std::size_t>(n));
                continue;
            }
            const int saved_errno = errno;
            const int reason = SSL_get_error(ssl_, n);
            if (reason == SSL_ERROR_SYSCALL || reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                if (saved_errno == EINTR) continue;
                // A write that fails without an errno is treated as a broken pipe.
                throw io_failure(saved_errno ? saved_errno : EPIPE);
            }
            throw client(ClientError::Kind::tls, tls_queue_text("TLS write failed"));
        }
        ssize_t n = ::send(socket_.fd(), data.data(), static_cast<std::size_t>(want), MSG_NOSIGNAL);
        if (n >= 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno != EINTR) throw io_failure(errno);
    }
}

// Tells whether nothing is waiting to be read. Bytes that OpenSSL has already decrypted are
// invisible to `poll`, hence the separate check. A connection closed by the peer polls as
// readable, so it does not count as quiet, nor does a failed poll.
bool Channel::quiet() const {
    if (!socket_.is_open()) return false;
    if (ssl_ && SSL_pending(ssl_) > 0) return false;
    pollfd probe{socket_.fd(), POLLIN, 0};
    int rc;
    do rc = ::poll(&probe, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc == 0;
}

// Ends traffic in both directions but keeps the descriptor and the SSL object, which `close`
// releases later.
void Channel::shutdown() noexcept {
    if (socket_.is_open()) ::shutdown(socket_.fd(), SHUT_RDWR);
}

void Channel::close() noexcept {
    if (ssl_) {
        // One close notification; the peer's answer is not awaited.
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
        // `SSL_set_fd` leaves the descriptor's ownership with the caller, so this does not close
        // the socket. TLS goes first because its notification needs the socket open.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    socket_.close();
}

// --- replies -----------------------------------------------------------------------------

std::optional<std::string> parse_pwd(std::string_view text) {
    auto open = text.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    std::string folder;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != '"') {
            folder += text[i];
            continue;
        }
        // A doubled quote stands for one quote in the name: `"/a ""b"""` gives `/a "b"`. A single
        // one ends the name, and the text after it is ignored.
        if (i + 1 < text.size() && text[i + 1] == '"') {
            folder += '"';
            ++i;
            continue;
        }
        return folder;
    }
    // No closing quote was found, so a name that may be cut short is not returned.
    return std::nullopt;
}

std::optional<cancel::SocketAddress> parse_pasv(std::string_view text) {
    // The first run of six comma-separated numbers, with or without
    // parentheses around it ("Entering Passive Mode (h1,h2,h3,h4,p1,p2)").
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (!std::isdigit(static_cast<unsigned char>(text[start]))) continue;
        // A number is tried only from its first digit; otherwise 1234 would be refused and then
        // accepted as 234.
        if (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) continue;
        unsigned values[6];
        std::size_t i = start;
        int count = 0;
        bool ok = true;
        while (count < 6) {
            std::size_t digits = 0;
            unsigned value = 0;
            // Reads up to four digits so that an overlong number is noticed and refused below,
            // while the value stays far from overflow.
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
                value = value * 10 + static_cast<unsigned>(text[i] - '0');
                ++i, ++digits;
            }
            if (digits == 0 || digits > 3 || value > 255) {
                ok = false;
                break;
            }
            values[count++] = value;
            if (count < 6) {
                while (i < text.size() && text[i] == ' ') ++i;
                if (i >= text.size() || text[i] != ',') {
                    ok = false;
                    break;
                }
                ++i;
                while (i < text.size() && text[i] == ' ') ++i;
            }
        }
        if (!ok) continue;
        if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) continue;
        in_addr address{};
        address.s_addr = htonl((values[0] << 24) | (values[1] << 16) | (values[2] << 8) | values[3]);
        // The port comes high byte first: 19,137 gives 19 * 256 + 137 = 5001.
        return cancel::SocketAddress::v4(address, static_cast<std::uint16_t>(values[4] * 256 + values[5]));
    }
    return std::nullopt;
}

// --- client ------------------------------------------------------------------------------

Client::Client(cancel::TcpStream control) : control_(std::move(control)) {}
Client::~Client() = default;

// Leftover reply bytes or unread data would be taken for the answer to the next command, so the
// connection counts as idle only without either.
bool Client::idle() const { return !broken_ && pending_.empty() && control_.quiet(); }

void Client::send(std::string_view verb, std::string_view argument) {
    // A line break would end the command early and start a second one. The explicit length 3 keeps
    // the NUL in the searched set. Nothing has been sent yet, so the connection stays usable after
    // this error.
    if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw Error("FTP command argument contains a line break or NUL");
    if (broken_) throw dropped();
    std::string line(verb);
    if (!argument.empty()) {
        line += ' ';
        line += argument;
    }
    line += "\r\n";
    try {
        control_.write_all(io::as_bytes(line));
    } catch (...) {
        // Part of the line may have reached the server, and a further command would be appended to
        // it.
        broken_ = true;
        throw;
    }
}

Reply Client::read_reply() {
    if (broken_) throw dropped();
    try {
        return read_reply_unguarded();
    } catch (...) {
        // A reply that timed out may still arrive and would then answer the
        // next command; a reply that could not be framed leaves no way to
        // find the next one.
        broken_ = true;
        throw;
    }
}

Reply Client::read_reply_unguarded() {
    // Takes one line from `pending_` and reads more only when no full line is there. Bytes after
    // the line feed stay for the next call, even across replies.
    auto read_line = [&]() -> std::string {
        for (;;) {
            auto lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                while (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // Checked before each read of up to 4096 bytes, so `pending_` never grows past 16384 +
            // 4096 = 20480 bytes.
            if (pending_.size() > MAX_REPLY_LINE)
                throw client(ClientError::Kind::unreadable, "FTP reply line is too long");
            char buffer[4096];
            std::size_t n = control_.read(io::MutableBytes(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
            if (n == 0) throw closed_early();
            pending_.append(buffer, n);
        }
    };
    auto code_of = [](std::string_view line) -> int {
        if (line.size() < 3) return -1;
        for (int i = 0; i < 3; ++i)
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) return -1;
        if (line[0] < '1' || line[0] > '5') return -1;
        return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    };
    std::string first = read_line();
    const int code = code_of(first);
    // "220", "220 text" and "220-text" pass; "2200 text" does not, because the code must end after
    // three digits.
    if (code < 0 || (first.size() > 3 && first[3] != ' ' && first[3] != '-'))
        throw client(ClientError::Kind::unreadable, "Unreadable FTP reply");
    Reply reply{code, first.size() > 4 ? first.substr(4) : std::string()};
    if (first.size() > 3 && first[3] == '-') {
        // Only the opening code followed by a space, or alone on its line, ends the reply.
        // "211-Features", " SIZE", "211 End" becomes "Features\n SIZE\nEnd"; the lines between are
        // kept whole, even if they start with digits.
        const std::string end = first.substr(0, 3) + ' ';
        for (std::size_t lines = 1;; ++lines) {
            if (lines > MAX_REPLY_LINES) throw client(ClientError::Kind::unreadable, "FTP reply is too long");
            std::string line = read_line();
            if (line.starts_with(end) || line == first.substr(0, 3)) {
                reply.text += '\n';
                reply.text += line.size() > 4 ? line.substr(4) : std::string();
                break;
            }
            reply.text += '\n';
            reply.text += line;
        }
    }
    return reply;
}

// A refused command throws after its reply has been read in full, so `broken_` stays unset and the
// next command can follow.
Reply Client::expect(std::string_view verb, std::string_view argument, std::initializer_list<int> accepted) {
    send(verb, argument);
    Reply reply = read_reply();
    if (!contains(accepted, reply.code)) throw unexpected(reply);
    return reply;
}

// Must run before the first command, or the greeting would be read as that command's reply.
void Client::greet() {
    for (;;) {
        Reply reply = read_reply();
        if (reply.code == 120) continue;  // "service ready in a moment"
        if (reply.code != 220) throw unexpected(reply);
        return;
    }
}

void Client::start_tls(std::shared_ptr<TlsContext> tls) {
    expect("AUTH", "TLS", {234});
    // Whatever followed the 234 in the clear was not protected by TLS: read
    // as a later reply, it would let anyone on the path answer for the server.
    if (!pending_.empty())
        throw client(ClientError::Kind::tls, "The FTP server sent unprotected data after its AUTH TLS reply");
    try {
        control_.start_tls(*tls, false);
    } catch (...) {
        // After a failed handshake the two sides no longer agree on whether the bytes are
        // encrypted, so no further command may go out.
        broken_ = true;
        throw;
    }
    // From here on `start_data` encrypts data connections as well. PBSZ must precede PROT, and
    // PROT P asks the server to do the same on its side.
    tls_ = std::move(tls);
    expect("PBSZ", "0", {200});
    expect("PROT", "P", {200});
}

// Call after `start_tls` when TLS is used, so that the password travels encrypted. A 230 or 202 to
// USER already completes the login, and the password is then not sent.
void Client::login(std::string_view user, std::string_view password) {
    send("USER", user);
    Reply reply = read_reply();
    if (reply.code == 230 || reply.code == 202) return;
    // 332 asks for an account (ACCT) before the password; sending the
    // password there would hand it to a step it was not asked for.
    if (reply.code == 332)
        throw client(ClientError::Kind::reply,
                     std::string(i18n::text("FTP-сервер требует учётную запись (ACCT); Пелко её не поддерживает",
                                            "The FTP server asks for an account (ACCT), which Пелко does not support")),
                     reply.code);
    if (reply.code != 331) throw unexpected(reply);
    send("PASS", password);
    reply = read_reply();
    if (reply.code != 230 && reply.code != 202) throw unexpected(reply);
}

void Client::type_image() { expect("TYPE", "I", {200}); }

std::string Client::pwd() {
    Reply reply = expect("PWD", {}, {257});
    auto folder = parse_pwd(reply.text);
    if (!folder) throw client(ClientError::Kind::unreadable, "Unreadable FTP PWD reply");
    return *folder;
}

void Client::cwd(std::string_view path) { expect("CWD", path, {250, 200}); }

std::uint64_t Client::size(std::string_view path) {
    Reply reply = expect("SIZE", path, {213});
    std::string_view text = reply.text;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer text is refused
    // before parsing.
    if (text.empty() || text.size() > 20) throw client(ClientError::Kind::unreadable, "Unreadable FTP SIZE reply");
    std::uint64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            throw client(ClientError::Kind::unreadable, "Unreadable FTP SIZE reply");
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At 1844674407370955161 a next digit 5 gives
        // exactly the maximum and passes; with 6 the limit drops to 1844674407370955160 and the
        // reply is refused.
        if (value > (UINT64_MAX - digit) / 10) throw client(ClientError::Kind::unreadable, "Unreadable FTP SIZE reply");
        value = value * 10 + digit;
    }
    return value;
}

// The server's time text is returned as received; reading it is left to the caller.
std::string Client::mdtm(std::string_view path) { return expect("MDTM", path, {213}).text; }

void Client::quit() { expect("QUIT", {}, {221}); }

// Opens one transfer: PASV, the connection, the command, its preliminary reply, then TLS. The
// caller moves the data, ends the stream and calls `finish_data`; a command sent before that would
// read the transfer's final reply as its own. If a step throws, the data channel is closed on the
// way out.
DataStream Client::start_data(std::string_view command) {
    Reply reply = expect("PASV", {}, {227});
    auto announced = parse_pasv(reply.text);
    if (!announced) throw client(ClientError::Kind::unreadable, "Unreadable FTP PASV reply");
    if (!connector_) throw Error("FTP data connections are not set up");
    // Connects before the command is sent, since a passive server waits for this connection to
    // carry the data.
    Channel data(connector_(*announced));
    auto space = command.find(' ');
    if (space == std::string_view::npos)
        send(command);
    else
        send(command.substr(0, space), command.substr(space + 1));
    reply = read_reply();
    // A 1xx reply announces that the transfer begins. Anything else, such as a 550 for a missing
    // file, leaves no data to wait for.
    if (reply.code < 100 || reply.code > 199) throw unexpected(reply);
    if (tls_) {
        try {
            // Offers the newest session, because some servers accept a data connection only if it
            // resumes the control connection's TLS session.
            data.start_tls(*tls_, true);
        } catch (const Error& error) {
            // OpenSSL's own words say nothing to a user; they go to the log.
            const ClientError* cause = client_error(error);
            // Only TLS failures get the new sentence; a time-out or a cut connection already says
            // what happened and passes through unchanged.
            if (!cause || cause->kind() != ClientError::Kind::tls) throw;
            throw client(ClientError::Kind::tls,
                         std::string(i18n::text("Не удалось защитить соединение данных FTPS (TLS). Проверьте, что "
                                                "сервер шифрует и соединения данных",
                                                "The FTPS data connection could not be secured (TLS). Check that the "
                                                "server encrypts data connections too")),
                         0, IoKind::other, error.full());
        }
    }
    return DataStream(std::move(data));
}

// Reads the second reply of a transfer, which tells whether the server regards it as complete; the
// end of the data stream alone does not prove that.
void Client::finish_data() {
    Reply reply = read_reply();
    if (reply.code != 226 && reply.code != 250) throw unexpected(reply);
}

}  // namespace wick_core::ftp
