#include "wick_core/sftp/ssh.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "wick_core/age.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/secret.hpp"

namespace wick_core::source {

namespace {

using std::chrono::steady_clock;

constexpr auto HANDSHAKE_TIME = std::chrono::seconds(10);
constexpr auto HANDSHAKE_POLL = std::chrono::milliseconds(10);
constexpr long BLOCKING_TIMEOUT_MS = 30000;
constexpr int SOCKET_TIMEOUT_S = 30;

// Name lookup and TCP connection within the 10 s budget; a blocking socket.
// SSH sends many small packets (the SFTP read requests among them) that must
// not wait for the peer's acknowledgements, so Nagle's delay is turned off.
cancel::TcpStream dial(std::string_view host, std::uint16_t port) {
    cancel::TcpStream stream = cancel::resolve_and_connect_with(host, port, cancel::connect).stream;
    int on = 1;
    ::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a failure only costs speed
    return stream;
}

// ---- Texts -------------------------------------------------------------------

std::string_view sftp_status_name(unsigned long status) {
    switch (status) {
        case LIBSSH2_FX_OK: return "ok";
        case LIBSSH2_FX_EOF: return "end of file";
        case LIBSSH2_FX_NO_SUCH_FILE: return "no such file";
        case LIBSSH2_FX_PERMISSION_DENIED: return "permission denied";
        case LIBSSH2_FX_FAILURE: return "failure";
        case LIBSSH2_FX_BAD_MESSAGE: return "bad message";
        case LIBSSH2_FX_NO_CONNECTION: return "no connection";
        case LIBSSH2_FX_CONNECTION_LOST: return "connection lost";
        case LIBSSH2_FX_OP_UNSUPPORTED: return "operation unsupported";
        case LIBSSH2_FX_INVALID_HANDLE: return "invalid handle";
        case LIBSSH2_FX_NO_SUCH_PATH: return "no such path";
        case LIBSSH2_FX_FILE_ALREADY_EXISTS: return "file already exists";
        case LIBSSH2_FX_WRITE_PROTECT: return "write protected";
        case LIBSSH2_FX_NO_MEDIA: return "no media";
        case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM: return "no space on file system";
        case LIBSSH2_FX_QUOTA_EXCEEDED: return "quota exceeded";
        case LIBSSH2_FX_UNKNOWN_PRINCIPAL: return "unknown principal";
        case LIBSSH2_FX_LOCK_CONFLICT: return "lock conflict";
        case LIBSSH2_FX_DIR_NOT_EMPTY: return "folder not empty";
        case LIBSSH2_FX_NOT_A_DIRECTORY: return "not a folder";
        case LIBSSH2_FX_INVALID_FILENAME: return "invalid file name";
        case LIBSSH2_FX_LINK_LOOP: return "link loop";
        default: return "unknown status";
    }
}

// libssh2 before 1.11 knows RSA only as "ssh-rsa" (SHA-1 signatures), which
// OpenSSH 8.8 and later neither accept for user keys nor offer for host keys
// by default. The hints below name that cause only for such a libssh2.
constexpr bool RSA_SHA1_ONLY = LIBSSH2_VERSION_NUM < 0x010B00;

Error rsa_signature_hint(Error error) {
    return std::move(error).context(std::string(
        i18n::text("RSA-ключам нужны подписи SHA-2, которых нет в этой версии libssh2; используйте ключ Ed25519 или ECDSA",
                   "RSA keys need SHA-2 signatures, which this libssh2 lacks; use an Ed25519 or ECDSA key")));
}

// ---- Key types -------------------------------------------------------------------

// Reads one SSH wire string (32-bit big-endian length, then the bytes).
bool read_string(std::string_view& data, std::string_view& out) {
    if (data.size() < 4) return false;
    auto b = reinterpret_cast<const unsigned char*>(data.data());
    std::uint32_t length = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    if (data.size() - 4 < length) return false;
    out = data.substr(4, length);
    data.remove_prefix(4 + length);
    return true;
}

// The algorithm name at the start of a public-key blob.
std::string blob_type(std::string_view blob) {
    std::string_view type;
    return read_string(blob, type) ? std::string(type) : std::string();
}

// The key type of a private key file, from its unencrypted parts ("ssh-rsa",
// "ssh-ed25519", ...), or empty when the file does not say. The file may hold
// an unencrypted private key, so every buffer that saw it is wiped.
std::string private_key_type(const std::string& path) {
    age::SecretBytes file(size_t(1) << 20);  // key files are small; a larger one is not a key
    size_t size = 0;
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        while (size < file.size()) {
            ssize_t n = ::read(fd, file.data() + size, file.size() - size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            size += size_t(n);
        }
        ::close(fd);
    }
    const std::string_view text(reinterpret_cast<const char*>(file.data()), size);
    if (text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos) return "ssh-rsa";
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    auto start = text.find(begin);
    if (start == std::string_view::npos) return {};
    start += begin.size();
    auto end = text.find("-----END", start);
    if (end == std::string_view::npos) return {};
    const std::string_view body = text.substr(start, end - start);
    age::SecretBytes raw(body.size());
    size_t length = 0;
    if (sodium_base642bin(raw.data(), raw.size(), body.data(), body.size(), " \t\r\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    std::string_view data(reinterpret_cast<const char*>(raw.data()), length);
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (!data.starts_with(magic)) return {};
    data.remove_prefix(magic.size());
    std::string_view cipher, kdf, kdf_options, public_key;
    if (!read_string(data, cipher) || !read_string(data, kdf) || !read_string(data, kdf_options)) return {};
    if (data.size() < 4) return {};
    data.remove_prefix(4);  // number of keys
    if (!read_string(data, public_key)) return {};
    return blob_type(public_key);
}

// ---- Sign-in -------------------------------------------------------------------

void sign_in_password(LIBSSH2_SESSION* session, const std::string& username, std::string_view secret) {
    int rc = libssh2_userauth_password_ex(session, username.data(), unsigned(username.size()), secret.data(),
                                          unsigned(secret.size()), nullptr);
    if (rc != 0) throw ssh_error(session, rc).context(std::string(i18n::text("Ошибка SSH-аутентификации", "SSH authentication failed")));
}

bool refused_key(int code) {
    return code == LIBSSH2_ERROR_AUTHENTICATION_FAILED || code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED;
}

void sign_in_key(LIBSSH2_SESSION* session, const std::string& username, std::string_view secret, const SshAuth& auth) {
    const SecretString passphrase(secret);  // libssh2 wants it NUL-terminated
    int rc = libssh2_userauth_publickey_fromfile_ex(session, username.data(), unsigned(username.size()), nullptr,
                                                    auth.private_key.c_str(),
                                                    passphrase.empty() ? nullptr : passphrase.c_str());
    if (rc == 0) return;
    Error error = ssh_error(session, rc);
    if (RSA_SHA1_ONLY && refused_key(rc) && private_key_type(auth.private_key) == "ssh-rsa")
        error = rsa_signature_hint(std::move(error));
    throw std::move(error).context(std::string(i18n::text(
        "Не удалось войти по SSH-ключу: проверьте ключ и парольную фразу",
        "Could not sign in with the SSH key. Check the key and passphrase")));
}

class Agent {
public:
    explicit Agent(LIBSSH2_AGENT* agent) : agent_(agent) {}
    ~Agent() {
        if (connected_) libssh2_agent_disconnect(agent_);
        libssh2_agent_free(agent_);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    LIBSSH2_AGENT* get() const { return agent_; }
    bool connected_ = false;

private:
    LIBSSH2_AGENT* agent_;
};

void sign_in_agent(LIBSSH2_SESSION* session, const std::string& username) {
    auto reach = [] {
        return std::string(i18n::text(
            "Приложение не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения",
            "Пелко cannot connect to the SSH agent. Check that the agent is available in the app's launch environment"));
    };
    auto list_failed = [] {
        return std::string(i18n::text("Не удалось получить список ключей SSH-агента", "Could not list the keys in the SSH agent"));
    };
    auto sign_in_failed = [] {
        return std::string(i18n::text("Не удалось войти через SSH-агент", "Could not sign in using the SSH agent"));
    };
    LIBSSH2_AGENT* raw = libssh2_agent_init(session);
    if (!raw) throw ssh_error(session).context(reach());
    Agent agent(raw);
    if (int rc = libssh2_agent_connect(agent.get()); rc != 0) throw ssh_error(session, rc).context(reach());
    agent.connected_ = true;
    if (int rc = libssh2_agent_list_identities(agent.get()); rc != 0) throw ssh_error(session, rc).context(list_failed());
    std::vector<libssh2_agent_publickey*> identities;
    for (libssh2_agent_publickey* previous = nullptr;;) {
        libssh2_agent_publickey* identity = nullptr;
        int rc = libssh2_agent_get_identity(agent.get(), &identity, previous);
        if (rc == 1) break;
        if (rc < 0) throw ssh_error(session, rc).context(list_failed());
        identities.push_back(identity);
        previous = identity;
    }
    if (identities.empty())
        throw Error(std::string(i18n::text("В SSH-агенте нет ключей. Загрузите нужный ключ через ssh-add",
                                           "The SSH agent has no keys. Load the matching key with ssh-add")));
    std::optional<Error> remembered;
    bool refused_rsa = false;
    for (libssh2_agent_publickey* identity : identities) {
        cancel::check();
        int rc = libssh2_agent_userauth(agent.get(), username.c_str(), identity);
        if (rc == 0) break;
        Error error = ssh_error(session, rc);
        if (retry::is_transient(error)) throw std::move(error).context(sign_in_failed());
        if (RSA_SHA1_ONLY && refused_key(rc) &&
            blob_type({reinterpret_cast<const char*>(identity->blob), identity->blob_len}) == "ssh-rsa")
            refused_rsa = true;
        remembered = std::move(error);
    }
    if (!libssh2_userauth_authenticated(session) && remembered) {
        if (refused_rsa) remembered = rsa_signature_hint(std::move(*remembered));
        throw std::move(*remembered).context(sign_in_failed());
    }
}

// Runs the connect step; a refused or unreachable address reads as a
// sentence, the system's text stays in the detail.
template <class F>
auto reachable(F&& call) {
    try {
        return call();
    } catch (const Error& error) {
        const IoError* io = io_cause(error);
        if (!io || io->os_error() == 0) throw;
        std::string_view text;
        switch (io->os_error()) {
            case ECONNREFUSED:
                text = i18n::text("Сервер отклонил подключение к этому порту", "The server refused a connection on this port");
                break;
            case EHOSTUNREACH:
            case ENETUNREACH:
            case EHOSTDOWN:
                text = i18n::text("Сервер недоступен из этой сети", "The server cannot be reached from this network");
                break;
            case ETIMEDOUT:
                text = i18n::text("Сервер не ответил вовремя", "The server did not answer in time");
                break;
            default:
                throw;
        }
        throw Error::make<IoError>(io->kind(), io->os_error(), std::string(text), error.logged());
    }
}

bool blank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

void check_host(std::string_view host) {
    if (host.size() > 253 || blank(host) || host.find_first_of(std::string_view("\0\n/", 3)) != std::string_view::npos)
        throw Error("Invalid SSH hostname");
}

}  // namespace

// ---- Causes ----------------------------------------------------------------------

namespace {

std::string library_text(int code, const std::string& text) {
    if (text.empty()) return fmt::format("libssh2 error {}", code);
    return fmt::format("{} (libssh2 error {})", text, code);
}

std::optional<std::string_view> explained_code(int code) {
    switch (code) {
        case LIBSSH2_ERROR_AUTHENTICATION_FAILED:
            return i18n::text("Сервер отклонил имя пользователя или пароль", "The server refused the username or password");
        case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED:
            return i18n::text("Сервер не принял ключ", "The server did not accept the key");
        case LIBSSH2_ERROR_FILE:
            return i18n::text("Не удалось прочитать файл ключа или ключ не подходит",
                              "Could not read the key file, or the key does not match");
        case LIBSSH2_ERROR_TIMEOUT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT:
            return i18n::text("Сервер не ответил вовремя", "The server did not answer in time");
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
            return i18n::text("Сервер закрыл соединение", "The server closed the connection");
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_RECV:
            return i18n::text("Соединение с сервером прервалось", "The connection to the server was interrupted");
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string SshSessionError::message() const {
    if (auto explained = explained_code(code_)) return std::string(*explained);
    return library_text(code_, text_);
}

std::string SshSessionError::detail() const {
    if (!explained_code(code_)) return {};
    return library_text(code_, text_);
}

bool SshSessionError::transient() const {
    switch (code_) {
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_TIMEOUT:
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_CHANNEL_CLOSED:
        case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT:
        case LIBSSH2_ERROR_SOCKET_RECV:
            return true;
        default:
            return false;
    }
}

std::string SftpStatusError::message() const {
    return fmt::format("SFTP status {} ({})", status_, sftp_status_name(status_));
}

Error ssh_error(LIBSSH2_SESSION* session, int code) {
    char* text = nullptr;
    int length = 0;
    int last = session ? libssh2_session_last_error(session, &text, &length, 0) : 0;
    if (last == 0) return Error::make<SshSessionError>(code, std::string());
    return Error::make<SshSessionError>(last, std::string(text, size_t(length > 0 ? length : 0)));
}

Error sftp_error(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    if (session && libssh2_session_last_errno(session) == LIBSSH2_ERROR_SFTP_PROTOCOL)
        return Error::make<SftpStatusError>(libssh2_sftp_last_error(sftp));
    return ssh_error(session);
}

void init_libssh2() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (libssh2_init(0) != 0) throw Error("libssh2 could not be initialised");
        if (sodium_init() < 0) throw Error("libsodium could not be initialised");
    });
}

// ---- Handles ---------------------------------------------------------------------

SshSessionHandle::~SshSessionHandle() {
    if (session_) libssh2_session_free(session_);
    if (socket_ >= 0) ::close(socket_);
}

SshConnection::SshConnection(SshConnection&& other) noexcept
    : handle(std::move(other.handle)), watch(std::move(other.watch)), socket(std::exchange(other.socket, -1)) {
    other.watch.reset();
}

SshConnection& SshConnection::operator=(SshConnection&& other) noexcept {
    if (this != &other) {
        release();
        handle = std::move(other.handle);
        watch = std::move(other.watch);
        other.watch.reset();
        socket = std::exchange(other.socket, -1);
    }
    return *this;
}

SshConnection::~SshConnection() { release(); }

void SshConnection::release() noexcept {
    handle.reset();
    if (socket >= 0) ::close(std::exchange(socket, -1));
    watch.reset();
}

void SshConnection::watch_cancellation() {
    if (socket < 0) throw Error("SSH connection has no socket");
    auto fresh = cancel::SocketWatch::register_socket(socket);
    watch = std::move(fresh);
}

std::shared_ptr<SftpChannel> SftpChannel::open(const std::shared_ptr<SshSessionHandle>& session) {
    LIBSSH2_SFTP* sftp = libssh2_sftp_init(session->get());
    if (!sftp) throw ssh_error(session->get());
    return std::shared_ptr<SftpChannel>(new SftpChannel(session, sftp));
}

SftpChannel::~SftpChannel() {
    if (sftp_) libssh2_sftp_shutdown(sftp_);
}

// ---- Operations ------------------------------------------------------------------

void handshake(const SshSessionHandle& handle) {
    LIBSSH2_SESSION* session = handle.get();
    auto deadline = steady_clock::now() + HANDSHAKE_TIME;
    libssh2_session_set_blocking(session, 0);
    for (;;) {
        cancel::check();
        int rc = libssh2_session_handshake(session, handle.socket());
        if (rc == 0) {
            libssh2_session_set_blocking(session, 1);
            return;
        }
        if (const char* banner = libssh2_session_banner_get(session);
            banner && std::string_view(banner) == "Not allowed at this time")
            throw Error(std::string(i18n::text("SSH-сервер временно отклонил соединение (Not allowed at this time)",
                                               "The SSH server temporarily refused the connection (Not allowed at this time)")));
        if (rc != LIBSSH2_ERROR_EAGAIN) {
            Error error = ssh_error(session, rc);
            if (RSA_SHA1_ONLY && rc == LIBSSH2_ERROR_KEX_FAILURE)
                error.context(std::string(i18n::text(
                    "Сервер не предложил ключ хоста или обмен ключами, которые поддерживает libssh2. Если у сервера только "
                    "RSA-ключ хоста: RSA нужны подписи SHA-2, которых нет в этой версии libssh2; добавьте серверу ключ "
                    "хоста Ed25519 или ECDSA",
                    "The server offered no host key or key exchange that libssh2 supports. If the server has only an RSA "
                    "host key: RSA needs SHA-2 signatures, which this libssh2 lacks; give the server an Ed25519 or ECDSA "
                    "host key")));
            throw error;
        }
        if (steady_clock::now() >= deadline)
            throw io_error(IoKind::timed_out,
                           std::string(i18n::text("Сервер не завершил обмен SSH в течение 10 секунд",
                                                  "The server did not complete the SSH handshake within 10 seconds")));
        cancel::sleep(HANDSHAKE_POLL);
    }
}

SshConnection session(std::string_view host, std::uint16_t port) {
    check_host(host);
    init_libssh2();
    cancel::TcpStream stream =
        with_context(i18n::text("Не удалось подключиться к SSH-серверу", "Could not connect to the SSH server"),
                     [&] { return reachable([&] { return dial(host, port); }); });
    timeval timeout{SOCKET_TIMEOUT_S, 0};
    if (::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        throw os_error(errno);
    SshConnection connection;
    connection.watch = cancel::SocketWatch::register_socket(stream);
    connection.socket = stream.duplicate();
    LIBSSH2_SESSION* raw = libssh2_session_init();
    if (!raw) throw Error("libssh2 could not create a session");
    connection.handle = std::make_shared<SshSessionHandle>(raw, stream.release());
    libssh2_session_flag(raw, LIBSSH2_FLAG_COMPRESS, 1);
    libssh2_session_set_timeout(raw, BLOCKING_TIMEOUT_MS);
    with_context(i18n::text("Сбой при установлении SSH-сеанса до входа. Проверьте адрес, порт и журнал SSH-сервера",
                            "Could not establish the SSH session before sign-in. Check the address, port, and SSH server log"),
                 [&] { handshake(*connection.handle); });
    return connection;
}

std::string fingerprint(LIBSSH2_SESSION* session) {
    size_t length = 0;
    int type = 0;
    const char* blob = session ? libssh2_session_hostkey(session, &length, &type) : nullptr;
    if (!blob || length == 0) throw Error("Server did not provide a host key");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(blob), length);
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    return "SHA256:" + std::string(encoded);
}

std::string fingerprint(const SshConnection& connection) { return fingerprint(connection.session()); }

std::string inspect_host(std::string_view host, std::uint16_t port) {
    SshConnection connection = session(host, port);
    return fingerprint(connection);
}

SshConnection connect_ssh(std::string_view host, std::uint16_t port, std::string_view username,
                          std::string_view host_key, std::string_view secret, const SshAuth& auth) {
    if (port == 0 || username.empty() || username.size() > 200 ||
        username.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        throw Error(std::string(i18n::text("Некорректные SSH-порт или пользователь", "Invalid SSH port or username")));
    if (host_key.empty())
        throw Error(std::string(i18n::text("Подтвердите отпечаток SSH-сервера", "Confirm the SSH server fingerprint")));
    auth.validate();
    SshConnection connection = session(host, port);
    // The library's words stay the cause; the user reads what happened and
    // what to do in the interface language.
    if (fingerprint(connection) != host_key)
        throw Error("SSH host key changed. Connection blocked.")
            .context(std::string(i18n::text(
                "Ключ SSH-сервера не совпадает с ключом, которому вы доверяли. Возможно, по этому адресу отвечает "
                "чужой сервер. Получите новый отпечаток в параметрах проекта и доверяйте ему, только если тот, кто "
                "обслуживает сервер, подтвердил смену ключа",
                "The SSH server's key differs from the key you trusted. Another server may be answering at this "
                "address. Get the new fingerprint in the project options and trust it only after whoever runs the "
                "server confirms the key was changed")));
    LIBSSH2_SESSION* raw = connection.session();
    std::string user(username);
    if (auth.method == "password")
        sign_in_password(raw, user, secret);
    else if (auth.method == "key")
        sign_in_key(raw, user, secret, auth);
    else if (auth.method == "agent")
        sign_in_agent(raw, user);
    else
        throw Error("Unsupported SSH sign-in method");
    if (!libssh2_userauth_authenticated(raw))
        throw Error(std::string(i18n::text("Ошибка SSH-аутентификации", "SSH authentication failed")));
    return connection;
}

std::string sftp_root(const SftpChannel& sftp, std::string_view root) {
    std::vector<char> target(64 * 1024);
    int length = libssh2_sftp_symlink_ex(sftp.get(), root.data(), unsigned(root.size()), target.data(),
                                         unsigned(target.size()), LIBSSH2_SFTP_REALPATH);
    if (length < 0)
        throw sftp_error(sftp.session(), sftp.get())
            .context(std::string(i18n::text("Не удалось открыть папку SFTP", "Could not open the SFTP folder")));
    std::string canonical(target.data(), size_t(length));
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (libssh2_sftp_stat_ex(sftp.get(), canonical.data(), unsigned(canonical.size()), LIBSSH2_SFTP_STAT, &attributes) != 0)
        throw sftp_error(sftp.session(), sftp.get());
    if (!(attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ||
        (attributes.permissions & LIBSSH2_SFTP_S_IFMT) != LIBSSH2_SFTP_S_IFDIR)
        throw Error("SFTP root must be a directory");
    return canonical;
}

}  // namespace wick_core::source
