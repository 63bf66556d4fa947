/*
 * Signs in to an FTP server and bounds everything done on the resulting connection by time and
 * cancellation. Settings are checked first, then `login` dials, greets, optionally starts TLS and
 * signs in; `connect` builds on it with CWD, and `pinned_root` and `check_connection` build on
 * `connect`. Each step after sign-in runs under a guard that puts its deadline into the shared
 * `Slots`. The data connector reads that deadline when a passive connection opens and leaves the
 * new socket's guards in the same `Slots`, to be taken out by `take_data_guards`.
 */
#include "wick_core/ftp/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "wick_core/dns.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::ftp {

namespace {

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

bool has_line_break(std::string_view text) {
    // The explicit length 3 is needed because the literal starts with NUL; built from the bare
    // literal, the set would be empty and match nothing.
    return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// The extra root of the description, at most 1 MiB.
std::string read_ca(const std::string& path) {
    // Failures to open or read carry this context. The size check sits outside it, so an oversized
    // file is reported by its own message alone.
    std::string contents = with_context(
        i18n::text("Не удалось прочитать PEM-сертификат CA", "Could not read the PEM-format CA certificate"), [&] {
            std::string out;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw os_error(errno);
            char buffer[65536];
            // One byte past the limit is enough to refuse the file.
            while (out.size() <= MAX_CA_BYTES) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                // A signal interrupted the read before any byte arrived, so the read is simply
                // repeated.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    // `close` may overwrite `errno`, so the cause of the failed read is kept
                    // first.
                    int saved = errno;
                    ::close(fd);
                    throw os_error(saved);
                }
                if (n == 0) break;
                out.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
            return out;
        });
    // A file of exactly 1048576 bytes passes: the loop runs once more at that size, reads 0 and
    // stops. With 1048577 bytes the loop ends above the limit and the file is refused here.
    if (contents.size() > MAX_CA_BYTES)
        throw message("Слишком большой файл сертификата CA", "The CA certificate file is too large");
    return contents;
}

// The passive data connection: the control peer's address with the
// announced port, bounded by the slots' deadline.
DataConnector data_connector(cancel::SocketAddress peer, std::shared_ptr<FtpConnection::Slots> slots) {
    // The lambda owns a copy of the peer address and a share of the slots, so it stays valid when
    // the `FtpConnection` holding the client is moved.
    return [peer, slots](const cancel::SocketAddress& announced) {
        cancel::SocketAddress target = peer;
        target.set_port(announced.port());
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard lock(slots->mutex);
            // The deadline is copied out so that the mutex is not held during the connect, which
            // can take seconds.
            deadline = slots->deadline;
        }
        if (cancel::stop_requested()) throw cancel::cancelled_io();
        std::chrono::nanoseconds timeout = DATA_CONNECT_TIME;
        if (deadline) {
            const auto now = Clock::now();
            if (*deadline <= now) throw io_error(IoKind::timed_out, "FTP data connection timed out");
            // The shorter limit wins: with 4 s left of the command the connect gets 4 s, with 60 s
            // left it gets the full 10 s.
            timeout = std::min<std::chrono::nanoseconds>(timeout, *deadline - now);
        }
        cancel::TcpStream stream;
        try {
            stream = cancel::connect_address(target, timeout);
        } catch (Error& error) {
            // A cancellation passes on as it is, without the connection-failure context.
            if (cancel::is_cancelled(error)) throw;
            throw std::move(error.context(std::string(i18n::text(
                "Не удалось открыть соединение данных с FTP-сервером", "Could not open the data connection to the FTP server"))));
        }
        std::chrono::nanoseconds socket_time = SOCKET_TIME;
        // The time is measured again because the connect used some of it. A remainder of zero or
        // less is raised to 1 µs by `set_socket_time`.
        if (deadline) socket_time = std::min<std::chrono::nanoseconds>(socket_time, *deadline - Clock::now());
        // The TLS handshake that may follow keeps the deadline too.
        set_socket_time(stream.fd(), socket_time, true);
        DataGuards guards;
        guards.watch = cancel::SocketWatch::register_socket(stream);
        guards.deadline = deadline;
        std::lock_guard lock(slots->mutex);
        // Replaces whatever guards an earlier data connection left in the slot, so they have to be
        // taken before the next one opens.
        slots->guards = std::move(guards);
        return stream;
    };
}

}  // namespace

std::string_view response_timeout_label() {
    return i18n::text("Истекло время ожидания ответа FTP-сервера", "The FTP server response timed out");
}

std::string_view transfer_timeout_label() {
    // The text spells out the value of `TRANSFER_TIME` (14400 s = 4 × 3600 s), so the two must be
    // changed together.
    return i18n::text("Превышен лимит времени FTP-копии (4 часа)", "The FTP backup exceeded its 4-hour time limit");
}

std::string_view folder_unavailable() { return i18n::text("FTP-каталог недоступен", "The FTP folder is unavailable"); }

Error command_timed_out(std::string_view label) {
    return retry::transport(io_error(IoKind::timed_out, std::string(label)));
}

void set_socket_time(int fd, std::chrono::nanoseconds limit, bool writes) {
    // The lower bound matters: a zero `timeval` means no time-out at all to the socket, so an
    // expired limit would otherwise let a read block forever.
    limit = std::clamp<std::chrono::nanoseconds>(limit, std::chrono::microseconds(1), SOCKET_TIME);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    // Only the part below a second goes here: 2.5 s becomes `tv_sec` 2 and `tv_usec` 500000.
    tv.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(limit - std::chrono::seconds(tv.tv_sec)).count());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        (writes && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0))
        throw os_error(errno);
}

// Socket time-outs start afresh with each read, so this has to be called before every one. With 45
// s left the time-outs stay as they are, with 12 s left both become 12 s, and with nothing left it
// throws.
void bound_by_deadline(int fd, Clock::time_point deadline, std::string_view label) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw command_timed_out(label);
    if (left < SOCKET_TIME) set_socket_time(fd, left, true);
}

// --- connection ----------------------------------------------------------------------

FtpConnection::FtpConnection(std::unique_ptr<Client> client, Addresses addresses, std::shared_ptr<Slots> slots,
                             std::optional<cancel::SocketWatch> watch)
    : client_(std::move(client)), addresses_(std::move(addresses)), slots_(std::move(slots)),
      watch_(std::move(watch)) {}
FtpConnection::FtpConnection(FtpConnection&&) noexcept = default;
FtpConnection& FtpConnection::operator=(FtpConnection&&) noexcept = default;
FtpConnection::~FtpConnection() = default;

std::optional<DataGuards> FtpConnection::take_data_guards() {
    std::lock_guard lock(slots_->mutex);
    // The exchange leaves the slot empty, so a second call returns nothing until another data
    // connection opens. A plain move would leave an engaged optional with moved-from guards.
    return std::exchange(slots_->guards, std::nullopt);
}

void FtpConnection::hold_deadline(Clock::time_point deadline) {
    // Asking again for the same deadline keeps the armed one, so a caller may repeat this before
    // each command.
    if (held_deadline_ && held_until_ == deadline) return;
    held_deadline_ = std::make_unique<cancel::SocketDeadline>(cancel::duplicate_socket(fd()), deadline);
    // Written only after the new deadline was armed, so if that throws, the old deadline and its
    // time still belong together.
    held_until_ = deadline;
}

FtpConnection::Guard::Guard(FtpConnection& c, Clock::time_point until) : connection(c) {
    try {
        watch = cancel::SocketWatch::register_socket(c.fd());
        // A deadline held for exactly this time already covers the command; for a different time,
        // earlier or later, the guard arms its own.
        if (!c.held_deadline_ || c.held_until_ != until) deadline.emplace(cancel::duplicate_socket(c.fd()), until);
    } catch (Error& error) {
        // An error without an I/O cause is wrapped in one, so a guard that cannot be set up always
        // fails as an I/O error.
        if (!io_cause(error)) throw io_error(IoKind::other, std::move(error));
        throw;
    }
    std::lock_guard lock(c.slots_->mutex);
    // Stored last: if registration throws, the destructor does not run, and the slot must not keep
    // a deadline nobody would clear.
    c.slots_->deadline = until;
}

FtpConnection::Guard::~Guard() {
    std::lock_guard lock(connection.slots_->mutex);
    // The slot is emptied, not set back to an earlier value, so guarded commands must follow one
    // another and not nest.
    connection.slots_->deadline.reset();
}

// --- checks --------------------------------------------------------------------------

void validate_connection(const source::SourceConfig& config) {
    if (config.kind != "ftp" && config.kind != "ftps") throw message("Неизвестный FTP-протокол", "Unknown FTP protocol");
    if (config.host.empty() || config.host.size() > 253 ||
        config.host.find_first_of(std::string_view("\0\n\r/", 4)) != std::string::npos || config.port == 0)
        throw message("Укажите FTP-сервер и порт", "Enter the FTP server and port");
    if (config.username.empty() || has_line_break(config.username))
        throw message("Укажите FTP-пользователя", "Enter the FTP username");
    // Plain FTP needs the explicit permission; "ftps" passes without it.
    if (config.kind == "ftp" && !config.ftp.allow_insecure)
        throw message("FTP передаёт пароль и файлы открыто. Разрешите это в профиле или выберите FTPS",
                      "FTP sends the password and files in plaintext. Allow it in the project options or select FTPS");
}

void validate_root(std::string_view path) {
    bool ok = !path.empty() && path.front() == '/' &&
              path.find_first_of(std::string_view("\0\n\r\\", 4)) == std::string_view::npos;
    // Compares whole components, so "/a/../b" is refused while "/a..b" is accepted.
    for (const auto& component : std::filesystem::path(std::string(path)))
        if (component == "..") ok = false;
    if (!ok)
        throw message("Каталог FTP должен быть абсолютным путём без ..",
                      "The FTP folder must use an absolute path without ..");
}

void validate(const source::SourceConfig& config) {
    if (config.parallel_downloads < 1 || config.parallel_downloads > 16)
        throw message("Число параллельных загрузок должно быть от 1 до 16", "Set between 1 and 16 parallel downloads");
    validate_connection(config);
    validate_root(config.root);
}

std::string file_path(std::string_view root, std::string_view item_path) {
    std::string portable = source::portable_relative(item_path);
    // The check runs on the converted path, which is the text that ends up in a command; a line
    // break there would end the command early.
    if (has_line_break(portable))
        throw Error(i18n::format("Некорректное имя файла FTP: {}", "Invalid FTP file name: {}", escape_controls(portable)));
    std::string_view base = root;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Trailing slashes are gone by now, so "/data//" and "a.txt" give "/data/a.txt", and the root
    // "/" becomes empty and gives "/a.txt".
    return std::string(base) + "/" + portable;
}

// --- login ---------------------------------------------------------------------------

FtpConnection login(const source::SourceConfig& config, std::string_view password, const Addresses& pinned) {
    validate_connection(config);
    if (has_line_break(password))
        throw message("Пароль FTP не должен содержать переводы строк", "The FTP password cannot contain line breaks");

    cancel::TcpStream stream;
    Addresses addresses;
    try {
        // With a pinned list the host name is not resolved again, so further connections go to the
        // addresses an earlier one used.
        if (pinned) {
            stream = cancel::connect_addresses(*pinned, Clock::now() + cancel::DIAL_BUDGET);
            addresses = pinned;
        } else {
            cancel::Dialed dialed = cancel::resolve_and_connect_with(
                config.host, config.port,
                [](const std::string& host, std::uint16_t port) { return dns::resolve(host, port); });
            stream = std::move(dialed.stream);
            addresses = std::make_shared<const std::vector<cancel::SocketAddress>>(std::move(dialed.addresses));
        }
    } catch (Error& error) {
        throw std::move(error.context(
            std::string(i18n::text("Не удалось подключиться к FTP-серверу", "Could not connect to the FTP server"))));
    }

    set_socket_time(stream.fd(), SOCKET_TIME, true);
    const Clock::time_point login_until = Clock::now() + COMMAND_TIME;
    // One limit of 30 s covers everything from the greeting to TYPE I, however many replies that
    // takes; the dial before it has its own budget. The socket time-outs alone would start anew
    // with each reply.
    cancel::SocketDeadline login_deadline(cancel::duplicate_socket(stream.fd()), login_until);
    // Copied now because `stream` is moved into the client below, while the data connector still
    // needs the address.
    const cancel::SocketAddress peer = stream.peer();
    std::optional<cancel::SocketWatch> watch = cancel::SocketWatch::register_socket(stream);
    auto slots = std::make_shared<FtpConnection::Slots>();
    auto client = std::make_unique<Client>(std::move(stream));
    try {
        client->greet();
        client->set_data_connector(data_connector(peer, slots));

        if (config.kind == "ftps") {
            std::string pem;
            if (!config.ftp.ca_certificate.empty()) pem = read_ca(config.ftp.ca_certificate);
            // TLS comes before the sign-in, so that with "ftps" the user name and password travel
            // encrypted. An empty `pem` adds no extra root.
            with_context(i18n::text("FTPS: не удалось проверить TLS-сертификат или включить защищённое соединение",
                                    "FTPS could not verify the TLS certificate or establish a secure connection"),
                         [&] { client->start_tls(std::make_shared<TlsContext>(config.host, pem)); });
        }
        with_context(i18n::text("Ошибка входа FTP/FTPS", "FTP/FTPS sign-in failed"),
                     [&] { client->login(config.username, password); });
        client->type_image();
    } catch (const Error& error) {
        // The time limit cuts the connection: what the client then reads
        // as the server's hang-up is the limit.
        if (!cancel::is_cancelled(error) && Clock::now() >= login_until)
            throw command_timed_out(response_timeout_label());
        throw;
    }
    // The cancellation watch moves along and so outlives the login, whereas `login_deadline` ends
    // with this function.
    return FtpConnection(std::move(client), std::move(addresses), std::move(slots), std::move(watch));
}

FtpConnection connect(const source::SourceConfig& config, std::string_view password, const Addresses& pinned) {
    validate_root(config.root);
    FtpConnection connection = login(config, password, pinned);
    // CWD gets a fresh 30 s; the time spent signing in does not count against it.
    connection.with_deadline(Clock::now() + COMMAND_TIME, response_timeout_label(), [&](FtpConnection& c) {
        with_context(folder_unavailable(), [&] { c.client().cwd(config.root); });
    });
    return connection;
}

FtpConnection pinned_root(const source::SourceConfig& config, std::string_view password,
                          std::string_view expected_root, const Addresses& pinned) {
    FtpConnection connection = connect(config, password, pinned);
    std::string answer = connection.with_deadline(Clock::now() + COMMAND_TIME, response_timeout_label(),
                                                  [](FtpConnection& c) { return c.client().pwd(); });
    // The comparison is exact, so "/data/" does not match an expected "/data".
    if (answer != expected_root) throw Error(std::string(folder_unavailable()));
    return connection;
}

void check_connection(const source::SourceConfig& config, std::string_view password) {
    FtpConnection connection = connect(config, password);
    connection.with_deadline(Clock::now() + COMMAND_TIME, response_timeout_label(), [](FtpConnection& c) {
        (void)c.client().pwd();
        // QUIT shares the 30 s with PWD, and a failure of either fails the whole test.
        c.client().quit();
    });
}

}  // namespace wick_core::ftp
