/*
 * Dumps a MySQL, MariaDB or PostgreSQL database by running a dump utility on this computer,
 * directly or through an SSH tunnel, and captures its output in a file. A LocalClient fixes the
 * utility, the settings and the password; from it come a temporary credentials file and a command
 * line, which go to `run`. There two reader threads drain stdout and stderr into channels, while a
 * Supervisor on the calling thread writes the pieces, watches cancellation and limits and reaps
 * the process. A failure is held until both readers are joined, so that the utility's own words
 * can be added with the password redacted. The connection checks take the same path with a
 * schema-only dump whose output is dropped.
 */
#include "wick_core/database/direct.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/channel.hpp"
#include "wick_core/database/command.hpp"
#include "wick_core/database/tunnel.hpp"
#include "wick_core/fd.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/sha256.hpp"

namespace wick_core::database::direct {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

// The error_code overload turns a missing or unreachable path into false, so a search can go on to
// the next folder instead of ending in an exception.
bool regular_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// The PostgreSQL version folders, newest first.
std::vector<fs::path> postgresql_folders() {
    // The version is kept as a number because text order would put "9" above "16". If the
    // directory does not exist, the iterator starts at its end and the list is empty.
    std::vector<std::pair<long, fs::path>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        long version = std::strtol(name.c_str(), &end, 10);
        // The whole name must be a number: "16" gives 16 and the folder "16/bin", while for
        // "16-old" strtol stops at the hyphen and the entry is passed over.
        if (end && *end == '\0' && !name.empty()) found.emplace_back(version, entry.path() / "bin");
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& [version, path] : found) out.push_back(std::move(path));
    return out;
}

// One message of the output channel: a chunk or a read error.
struct Piece {
    std::string bytes;
    std::optional<Error> error;
};

// Waits until `fd` is readable or `abandon` is set; false when abandoned.
bool readable(int fd, const std::atomic<bool>& abandon) {
    // The 50 ms poll bounds how long a set flag goes unnoticed on a silent pipe. Relaxed order is
    // enough, since the flag announces no other data; the join in `run` does the synchronizing.
    while (!abandon.load(std::memory_order_relaxed)) {
        pollfd entry{fd, POLLIN, 0};
        int rc = ::poll(&entry, 1, 50);
        // A hang-up or an error on the descriptor also counts as readable: the read that follows
        // then returns 0 or fails, and the caller handles both.
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // the read reports the error
    }
    return false;
}

// Rounds down, so a limit of 60 is reached after 60 full seconds and not at 59.9. The steady clock
// keeps the limit independent of changes to the system time.
std::uint64_t whole_seconds(Clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
}

// Short enough that the utility, even writing at 1 GB/s, does not fill the
// 1 MiB pipe meanwhile.
constexpr auto DRAINED_PAUSE = std::chrono::microseconds(1000);

// The most of the utility's output one read takes.
constexpr std::size_t OUTPUT_PIECE = 65536;

Error timed_out() { return message("Превышен тайм-аут дампа БД", "The database dump timed out"); }

}  // namespace

// Yields valid UTF-8 for whatever bytes come in: well-formed sequences are copied, and a byte that
// starts none becomes U+FFFD.
std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
        // 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte such as 0x82 matches
        // none and gets 0, which is invalid.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the input fails here, before its missing bytes would be
        // read.
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && length > 1) {
            // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3
            // and 4. For C3 A9 the code starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
            unsigned int code = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (bytes[i + k] & 0x3F);
            // The smallest code that needs each length, indexed by the length. C0 80 decodes to 0,
            // below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800 and is refused as
            // a surrogate.
            static constexpr unsigned int minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= minimum[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            // Skips one byte rather than the claimed length, so good text after a broken lead
            // survives: E2 82 41 gives two replacement characters and then "A".
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

namespace {

// Text of nothing but blanks gives an empty string. Past that test a non-blank character exists,
// so the search from the end must succeed too.
std::string trim(std::string_view text) {
    const auto blank = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}

}  // namespace

// The password is redacted before the length is judged, so the 1024-byte limit applies to the text
// that is returned. A utility that prints only blanks is refused like one that prints nothing.
std::string version_text(std::string_view output, std::string_view password) {
    std::string version = redact(trim(decode_lossy(output)), password);
    if (version.empty() || version.size() > 1024)
        throw message("Некорректный ответ утилиты дампа", "Invalid response from the dump utility");
    return version;
}

bool mentions_mariadb(std::string_view version) {
    std::string lower(version);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F would be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("mariadb") != std::string::npos;
}

// Any other engine falls through to mysqldump; LocalClient::make validates the configuration
// before it asks for the name.
std::string utility_name(const DatabaseConfig& config) {
    if (config.engine == "postgresql") return "pg_dump";
    if (config.engine == "mariadb") return "mariadb-dump";
    return "mysqldump";
}

// The first regular file of that name wins, in the order PATH, PostgreSQL's version folders,
// /usr/bin, /usr/local/bin. A utility in PATH is thus preferred to a newer one in a version
// folder, and the fixed folders still serve a process started with a bare PATH.
std::optional<fs::path> executable(std::string_view name) {
    std::vector<fs::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        for (;;) {
            auto colon = rest.find(':');
            std::string_view part = rest.substr(0, colon);
            // By POSIX convention an empty PATH entry means the current directory: "/a::/b" is
            // searched as "/a", "." and "/b".
            folders.emplace_back(part.empty() ? std::string(".") : std::string(part));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (auto& folder : postgresql_folders()) folders.push_back(std::move(folder));
    folders.emplace_back("/usr/bin");
    folders.emplace_back("/usr/local/bin");
    for (const auto& folder : folders) {
        fs::path candidate = folder / std::string(name);
        if (regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

LocalClient LocalClient::make(const DatabaseConfig& config, std::string_view password,
                              std::optional<TunnelSettings> tunnel) {
    // Validation comes first, so the steps below can rely on a known engine and transport.
    config.validate();
    // Tunnel settings must be present exactly when the transport is "ssh-tunnel". Settings given
    // with "direct" and a tunnel transport without settings both end here, before a process or a
    // connection is started.
    if (tunnel.has_value() != (config.transport == "ssh-tunnel"))
        throw message("Неизвестный способ подключения к БД", "Unknown database connection method");
    fs::path path;
    if (!config.client_path.empty()) {
        // A chosen path is taken as it stands, without a search; if it cannot be run, that shows
        // when `run` spawns it.
        path = config.client_path;
    } else {
        const std::string name = utility_name(config);
        auto found = executable(name);
        if (!found)
            throw Error(i18n::format("Не найдена утилита {} на этом компьютере. Установите совместимый клиент СУБД или "
                                     "выберите файл утилиты в параметрах подключения.",
                                     "Could not find {}. Install a compatible database client or select its "
                                     "executable in the connection options.",
                                     name));
        path = std::move(*found);
    }
    return LocalClient{std::move(path), config, password, tunnel};
}

// The child inherits the environment minus the variables these clients read, since a PGHOST or
// MYSQL_PWD left in the user's shell could otherwise change the connection. Callers must set their
// own variables on the result, afterwards, or the filter would remove those as well.
process::Command clean_command(const fs::path& program) {
    process::Command command = process::Command::inherit(program);
    command.remove_if([](std::string_view name) {
        return name.starts_with("PG") || name.starts_with("MYSQL") || name.starts_with("MARIADB");
    });
    return command;
}

// The password is not put in the arguments, which other users of the computer can often list; the
// utility reads it from the `credentials` file. `schema_only` leaves out the rows, for testing a
// connection.
process::Command client_command(const DatabaseConfig& config, const fs::path& utility, const fs::path& credentials,
                                bool schema_only) {
    process::Command command = clean_command(utility);
    auto& args = command.arguments;
    if (config.engine == "postgresql") {
        command.set("PGPASSFILE", credentials.string());
        command.set("PGCONNECT_TIMEOUT", "10");
        command.set("PGAPPNAME", "Tarnwick");
        command.set("PGSSLMODE", config.tls_mode);
        if (config.transport == "ssh-tunnel") {
            // libpq connects to PGHOSTADDR but checks the certificate against the name in --host.
            // The connection so goes to the tunnel's local end while "verify-full" still verifies
            // the real server's name. The port must already be the tunnel's local one.
            command.set("PGHOSTADDR", "127.0.0.1");
            // libpq may try GSSAPI encryption before TLS, and PGSSLMODE would then have no say;
            // with it off, that mode alone decides.
            command.set("PGGSSENCMODE", "disable");
        }
        if (!config.ca_certificate.empty()) command.set("PGSSLROOTCERT", config.ca_certificate);
        // --no-password makes a missing or refused password an error instead of a prompt nobody
        // answers. With compression off, the size limit applies to the uncompressed archive.
        args = {"--format=custom",
                "--compress=0",
                "--no-password",
                "--host=" + config.host,
                fmt::format("--port={}", config.port),
                "--username=" + config.username,
                "--dbname=" + config.name};
        if (schema_only) args.emplace_back("--schema-only");
        return command;
    }
    // --defaults-file must be the first argument, or the MySQL and MariaDB tools reject it.
    // --single-transaction reads transactional tables from one snapshot without locking them, and
    // --quick streams rows instead of gathering a table in memory.
    args = {"--defaults-file=" + credentials.string(),
            "--single-transaction",
            "--quick",
            "--hex-blob",
            "--comments",
            "--dump-date",
            "--triggers",
            "--no-tablespaces",
            "--default-character-set=utf8mb4",
            config.include_routines ? "--routines" : "--skip-routines",
            config.include_events ? "--events" : "--skip-events"};
    // The two families name their TLS switches differently, and --set-gtid-purged belongs to
    // MySQL's tool. A MariaDB client given the MySQL set would stop at an unknown option, which is
    // why `probe_version` turns that pairing down.
    if (config.engine == "mysql") {
        args.emplace_back("--set-gtid-purged=OFF");
        args.emplace_back(config.tls_mode == "disable" ? "--ssl-mode=DISABLED" : "--ssl-mode=VERIFY_IDENTITY");
    } else if (config.tls_mode == "disable") {
        args.emplace_back("--skip-ssl");
    } else {
        args.emplace_back("--ssl");
        args.emplace_back("--ssl-verify-server-cert");
    }
    if (!config.ca_certificate.empty()) args.push_back("--ssl-ca=" + config.ca_certificate);
    if (schema_only) args.emplace_back("--no-data");
    // --databases takes the names that follow it, so it and the database name stay last. It also
    // makes the dump carry the CREATE DATABASE and USE statements.
    args.emplace_back("--databases");
    args.push_back(config.name);
    // MySQL clients read the login path file even when --defaults-file is given. Pointing them at
    // a name that is not created in the private folder keeps the user's stored logins out of this
    // connection.
    command.set("MYSQL_TEST_LOGIN_FILE", (credentials.parent_path() / "no-login").string());
    return command;
}

// The result holds the folder together with the file and must outlive the utility's run, which
// reads the file by its path. `config` must be the one the command is built from: PostgreSQL looks
// a password up by host and port, so a tunnel's port has to be in both.
PrivateCredentials private_credentials(const DatabaseConfig& config, std::string_view password) {
    const SecretString text = credentials(config, password);
    storage::TempDir folder = storage::temp_dir("tarnwick-db-auth-");
    fs::path file = folder.path() / "client.cnf";
    // O_EXCL refuses a file that already exists, and mode 0600 is set at creation, so there is no
    // moment at which others could open it.
    Fd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.get() < 0) throw os_error(errno);
    process::write_all(out.get(), text.view());
    if (::fsync(out.get()) != 0) throw os_error(errno);
    return PrivateCredentials{std::move(folder), std::move(file)};
}

// Megabytes are binary here: the default 2048 becomes 2147483648 bytes, and 30 minutes become 1800
// seconds.
RunLimits dump_limits(const DatabaseConfig& config) {
    return RunLimits{config.max_megabytes * 1048576ull, config.timeout_minutes * 60ull};
}

namespace {

// The output reader's thread: the utility's output in pieces, hashed as it is
// read, until its end, a failure or `abandon`.
void read_output(int fd, channel::Sender<Piece> sender, channel::Receiver<std::string> spares,
                 const std::atomic<bool>& abandon, Sha256& hash) {
    std::string buffer;
    for (;;) {
        if (!readable(fd, abandon)) return;
        try {
            // A buffer the supervisor has finished with is reused if one is waiting; otherwise a
            // new one is made, without blocking for it.
            if (spares.try_recv(buffer) != channel::RecvStatus::value) buffer = std::string();
            buffer.resize(OUTPUT_PIECE);
            std::size_t n = process::read_some(fd, buffer.data(), buffer.size());
            // Returning destroys the sender, and the resulting disconnect is how `copy_output`
            // learns that the output has ended.
            if (n == 0) return;
            // Hashing has to come before the send, which moves the bytes away.
            hash.update(buffer.data(), n);
            buffer.resize(n);
            // The send fails once the receiver is gone, so a reader held up by a full channel is
            // released when `run` drops its end.
            if (!sender.send(Piece{std::exchange(buffer, std::string()), std::nullopt})) return;
            // A short read drained the pipe. Waiting in poll would have
            // the utility wake this thread on every small write it makes
            // (a few KiB each), which costs the utility more than the
            // copy; after a pause its writes have gathered in the pipe.
            if (n < OUTPUT_PIECE) std::this_thread::sleep_for(DRAINED_PAUSE);
        } catch (...) {
            // An exception that left the thread would end the process, so it travels as a last
            // piece and is thrown again by the supervisor.
            sender.send(Piece{{}, current_error()});
            return;
        }
    }
}

// The diagnostics reader's thread: the first 64 KiB of the utility's errors,
// sent once they end.
void read_errors(int fd, channel::Sender<Piece> sender, const std::atomic<bool>& abandon) {
    std::string kept;
    char buffer[8192];
    try {
        for (;;) {
            // When abandoned it leaves without sending, and the receiver sees a closed channel
            // instead of a text.
            if (!readable(fd, abandon)) return;
            std::size_t n = process::read_some(fd, buffer, sizeof buffer);
            if (n == 0) break;
            // Reading goes on past the limit and drops the rest; if it stopped, the utility would
            // block on a full stderr pipe. With 61440 bytes kept, a read of 8192 adds 4096 and
            // reaches 65536.
            if (kept.size() < 65536) kept.append(buffer, std::min<std::size_t>(n, 65536 - kept.size()));
        }
    } catch (...) {
        sender.send(Piece{{}, current_error()});
        return;
    }
    sender.send(Piece{std::move(kept), std::nullopt});
}

// The supervisor's side of one run: it takes the output to where it goes,
// watches the limits and waits for the utility.
class Supervisor {
public:
    Supervisor(process::Child& child, RunLimits limits, RunOutput output)
        : child_(child), limits_(limits), output_(output) {}

    std::uint64_t count() const { return count_; }

    // Once the utility has exited, nothing it left in its group may run on:
    // a leftover would outlive the run, and one holding the pipes open would
    // hold the run until its time limit.
    bool exited() {
        // The status is remembered, so a reaped child is not waited for again and its group is
        // killed once.
        if (status_) return true;
        status_ = child_.try_wait();
        if (status_) child_.kill_descendants();
        return status_.has_value();
    }

    // Writes the output's pieces until the reader is done.
    void copy_output(channel::Receiver<Piece>& pieces, channel::Sender<std::string>& spares) {
        Clock::time_point last_report = start_;
        for (bool open = true; open;) {
            cancel::check();
            if (whole_seconds(start_) >= limits_.seconds) throw timed_out();
            // Called for its side effect: when the utility has exited, leftovers of its group that
            // hold the pipe's write end are killed, and the reader can reach the end of the
            // output.
            exited();
            Piece piece;
            // The short wait brings the loop back to the cancellation and time checks even while
            // the utility writes nothing, as during a long query.
            switch (pieces.recv_for(std::chrono::milliseconds(50), piece)) {
                case channel::RecvStatus::timeout: continue;
                case channel::RecvStatus::disconnected: open = false; continue;
                case channel::RecvStatus::value: break;
            }
            if (piece.error) throw std::move(*piece.error);
            // Unsigned addition wraps round, so a sum smaller than the old count means overflow.
            // It is tested first because a wrapped count would slip under the size limit.
            if (count_ + piece.bytes.size() < count_)
                throw message("Переполнение размера дампа", "The dump size exceeds the supported range");
            count_ += piece.bytes.size();
            // Tested before the write, so the file does not grow past the limit; a dump of exactly
            // the limit passes.
            if (count_ > limits_.max_bytes)
                throw message("Дамп превышает заданный лимит размера", "The dump exceeds the configured size limit");
            if (output_.file) output_.file->write_all(piece.bytes);
            if (output_.memory) output_.memory->append(piece.bytes);
            // The buffer goes back only after both destinations have used it, since the reader
            // will overwrite it.
            spares.send(std::move(piece.bytes));
            if (output_.progress && Clock::now() - last_report >= std::chrono::milliseconds(200)) {
                report();
                last_report = Clock::now();
            }
        }
    }

    // A utility usually exits right after closing its output: the first
    // looks come soon after one another.
    process::ExitStatus await_exit() {
        for (int round = 0;; ++round) {
            cancel::check();
            // The exit is looked at before the time limit, so a utility that has just finished is
            // not reported as timed out.
            if (exited()) return *status_;
            if (whole_seconds(start_) >= limits_.seconds) throw timed_out();
            // Twenty looks 1 ms apart, about 20 ms together, then one every 10 ms so that a slow
            // exit costs little processor time.
            std::this_thread::sleep_for(round < 20 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10));
        }
    }

    // What the diagnostics reader kept, within the run's time limit.
    std::string receive_diagnostics(channel::Receiver<Piece>& errors) {
        for (;;) {
            cancel::check();
            auto elapsed = Clock::now() - start_;
            auto limit = std::chrono::seconds(limits_.seconds);
            if (elapsed >= limit)
                throw message("Не удалось дождаться завершения потока диагностики дампа",
                              "Could not wait for the dump diagnostics thread");
            // The wait is cut to the time left: with 20 ms remaining it waits 20 ms and not 50.
            auto wait = std::min<Clock::duration>(limit - elapsed, std::chrono::milliseconds(50));
            Piece piece;
            auto got = errors.recv_for(wait, piece);
            if (got == channel::RecvStatus::timeout) continue;
            // The reader sends its text even when it is empty, so a channel closed without a piece
            // means the thread ended some other way.
            if (got == channel::RecvStatus::disconnected)
                throw io_error(IoKind::broken_pipe, "receiving on a closed channel")
                    .context(std::string(i18n::text("Поток диагностики дампа завершился аварийно",
                                                    "The dump diagnostics thread ended unexpectedly")));
            if (piece.error) throw std::move(*piece.error);
            return std::move(piece.bytes);
        }
    }

    static void check_status(const process::ExitStatus& status) {
        if (status.success()) return;
        const std::string code =
            status.signaled ? std::string(i18n::text("сигнал", "signal")) : std::to_string(status.code);
        throw Error(i18n::format("Утилита завершилась с кодом {}", "The utility exited with code {}", code));
    }

    // What is passed on is the running total, not the bytes since the last report.
    void report() const {
        if (!output_.progress) return;
        (*output_.progress)(count_);
        if (output_.transfer) output_.transfer->advance(count_);
    }

private:
    process::Child& child_;
    RunLimits limits_;
    RunOutput output_;
    // The clock starts with the object, so copying the output, waiting for the exit and fetching
    // the diagnostics share one time limit.
    const Clock::time_point start_ = Clock::now();
    std::uint64_t count_ = 0;
    std::optional<process::ExitStatus> status_;
};

}  // namespace

// Runs the command to its end and returns the digest, the redacted diagnostics and the byte count,
// or throws with the diagnostics added. It blocks the calling thread; with an empty RunOutput the
// output is still read, counted and hashed, but kept nowhere.
StreamResult run(const process::Command& command, std::string_view password, RunLimits limits, RunOutput output) {
    process::Child child = with_context(i18n::text("Не удалось запустить локальную утилиту дампа",
                                                   "Could not start the local dump utility"),
                                        [&] { return process::Child::spawn(command, {false, true, true}); });
    Fd out{child.take_output()};
    Fd err{child.take_errors()};
    if (out.get() < 0) throw message("Нет stdout утилиты", "The dump utility has no stdout stream");
    // A larger pipe lets the utility write on while a chunk is handed over.
    platform::grow_pipe(out.get(), 1 << 20);
    if (err.get() < 0) throw message("Нет stderr утилиты", "The dump utility has no stderr stream");

    // The readers poll their pipe and give up once `abandon` is set, so a
    // pipe held open by a process outside the group cannot keep them alive.
    std::atomic<bool> abandon{false};
    // At most four pieces of up to 64 KiB wait here. When writing falls behind, the reader blocks,
    // the pipe fills and the utility slows down, so memory stays bounded whatever the size of the
    // dump.
    auto [output_sender, output_receiver] = channel::bounded<Piece>(4);
    // One place is enough because the diagnostics reader sends at most one piece; its send
    // therefore cannot block and hold up the join.
    auto [errors_sender, errors_receiver] = channel::bounded<Piece>(1);
    // The output's buffers go back to the reader once written: a buffer
    // allocated on the reader's thread and freed on this one makes the
    // allocator hand memory back to the system, all threads of the process
    // waiting for it, at every few pieces.
    auto [spare_sender, spare_receiver] = channel::unbounded<std::string>();
    // The output is hashed as it is read, beside the supervisor's writing;
    // on success every byte read was written, so the digest is the file's.
    Sha256 hash;
    // The thread works on `hash`, `abandon` and the descriptor owned by `out`, all locals of this
    // function, so it must be joined before they go.
    std::thread output_reader(read_output, out.get(), std::move(output_sender), std::move(spare_receiver),
                              std::cref(abandon), std::ref(hash));
    std::thread errors_reader(read_errors, err.get(), std::move(errors_sender), std::cref(abandon));

    Supervisor supervisor(child, limits, output);
    std::optional<std::string> diagnostics;
    std::optional<Error> failure;
    try {
        // The order matters: the output must be drained or the utility could block and not exit,
        // and the exit status is judged last so that the diagnostics are already in hand when it
        // is a failure.
        supervisor.copy_output(output_receiver, spare_sender);
        const process::ExitStatus status = supervisor.await_exit();
        diagnostics = supervisor.receive_diagnostics(errors_receiver);
        Supervisor::check_status(status);
    } catch (...) {
        failure = current_error();
        // A reaped child's id may already belong to another process, so the group is signalled
        // only while the child is unreaped; otherwise `exited` has dealt with the group.
        if (!child.reaped()) {
            child.kill_group();
            try {
                // An error from this wait is swallowed so that it does not replace the failure
                // that led here.
                child.wait();
            } catch (...) {
            }
        }
    }
    // The flag frees readers waiting in poll, and dropping the receiver frees an output reader
    // waiting on a full channel. Both must come before the joins, which could otherwise wait
    // without end.
    abandon = true;
    output_receiver = {};
    output_reader.join();
    errors_reader.join();
    // The supervisor may have failed before it fetched the diagnostics. The reader is joined by
    // now, so one look without waiting settles whether it left a text.
    if (!diagnostics) {
        Piece piece;
        if (errors_receiver.try_recv(piece) == channel::RecvStatus::value && !piece.error)
            diagnostics = std::move(piece.bytes);
    }
    const std::string text = redact(decode_lossy(diagnostics.value_or(std::string())), password);
    if (failure) {
        // As in the warning of a dump that succeeded: the utility's last
        // line break is no part of what it said.
        if (const std::string said = trim(text); !said.empty())
            failure->context(i18n::format("Диагностика утилиты: {}", "Dump utility diagnostics ({})", said));
        throw std::move(*failure);
    }
    // A last report gives the final count, since a piece arriving within 200 ms of the previous
    // report goes unreported.
    supervisor.report();
    return StreamResult{hash.finish_hex(), text, supervisor.count()};
}

namespace {

// The utility's version text, checked as the summary needs it.
std::string probe_version(const LocalClient& client) {
    // Asks for the version without credentials or a connection, and collects the answer in memory
    // under limits of its own.
    process::Command probe = clean_command(client.path);
    probe.arguments = {"--version"};
    std::string probe_output;
    run(probe, client.password, PROBE_LIMITS, RunOutput{&probe_output});
    std::string version = version_text(probe_output, client.password);
    if (client.config.engine == "mysql" && mentions_mariadb(version))
        throw message("Выбран клиент MariaDB: укажите СУБД MariaDB",
                      "Select MariaDB as the database engine for this client");
    return version;
}

// The dump itself; `version` gives the probe's text once the utility is done.
DumpCapture dump_local(const LocalClient& client, const std::function<std::string()>& version_of,
                       const Progress* progress) {
    const DatabaseConfig& config = client.config;
    const std::uint64_t started_at = now();
    // The folder is declared before the file and so outlives it if an exception unwinds this
    // function; on success it moves into the capture.
    storage::TempDir folder = storage::temp_dir("tarnwick-db-");
    const std::string file_name = dump_file_name(config);
    const fs::path file_path = folder.path() / file_name;
    int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw os_error(errno);
    storage::GuardedFile file(fd, folder.path());
    file.flush_behind();
    auto transfer = transfer::Transfer::start(
        std::string(client.tunnel ? i18n::text("Дамп PostgreSQL через SSH-туннель", "PostgreSQL dump through an SSH tunnel")
                                  : i18n::text("Дамп БД напрямую", "Direct database dump")),
        "database/" + file_name, std::nullopt, 1, 1);
    std::optional<tunnel::Tunnel> open_tunnel;
    if (client.tunnel) open_tunnel.emplace(tunnel::Tunnel::open(config, client.tunnel->ssh, client.tunnel->secret));
    // Only the copy gets the tunnel's local port. The file name, the limits and the capture are
    // taken from `config`, so they describe the configured server.
    DatabaseConfig copy = config;
    if (open_tunnel) copy.port = open_tunnel->port();
    StreamResult stream;
    {
        // The inner scope drops the credentials as soon as the utility is done, before the file is
        // synced and the capture is built.
        PrivateCredentials secrets = private_credentials(copy, client.password);
        process::Command dump = client_command(copy, client.path, secrets.file, false);
        auto dump_run = [&] {
            return run(dump, client.password, dump_limits(config), RunOutput{nullptr, &file, &transfer, progress});
        };
        stream = open_tunnel ? open_tunnel->finish(dump_run) : dump_run();
    }
    // Synced while still open; the next line then ends the file object, so that `finish_capture`
    // is given a finished file.
    file.sync_all();
    { storage::GuardedFile closed = std::move(file); }
    // Asked for after the dump because the call may wait for a version probe still running. If the
    // probe failed, its error is thrown here and no capture is made.
    const std::string version = version_of();
    DumpCapture capture = finish_capture(config, std::move(folder), file_name, version, started_at, stream);
    transfer.complete();
    return capture;
}

}  // namespace

DumpCapture capture_local(const LocalClient& client, const Progress* progress) {
    // A MySQL client must be known not to be MariaDB's before anything is
    // dumped. For the other engines the probe only names the utility, so it
    // runs beside the dump instead of before it (a wrapper script in front
    // of the utility can take as long to answer as a small dump): its
    // failure stops the dump and is the capture's error, as when it came
    // first.
    if (client.config.engine == "mysql") {
        const std::string version = probe_version(client);
        return dump_local(client, [&] { return version; }, progress);
    }
    // Both threads enter this handle, so the prober can stop the dump through the `cancel::check`
    // calls in the supervisor's loops.
    const cancel::Cancellation dump_handle = cancel::Cancellation::child();
    // The prober writes these two without a lock; they are read after the join in `probed`.
    std::string version;
    std::exception_ptr probe_failure;
    std::thread prober;
    try {
        // The language is read here, on the caller's thread, and carried over, so the probe's
        // error messages come in the same language as the dump's.
        prober = std::thread([&, language = i18n::current()] {
            auto scope = dump_handle.enter();
            i18n::with_language(language, [&] {
                try {
                    version = probe_version(client);
                } catch (...) {
                    // Keeps the real error before cancelling the dump, which would otherwise fail
                    // with nothing but a cancellation to show.
                    probe_failure = std::current_exception();
                    dump_handle.request();
                }
            });
        });
    } catch (const std::system_error&) {
        const std::string probed = probe_version(client);  // no thread to spare: one after the other
        return dump_local(client, [&] { return probed; }, progress);
    }
    // May be called twice, by `dump_local` for the version and again below after a failure: the
    // join is done once, and a stored probe error is thrown each time.
    auto probed = [&] {
        if (prober.joinable()) prober.join();
        if (probe_failure) std::rethrow_exception(probe_failure);
        return version;
    };
    try {
        auto scope = dump_handle.enter();
        return dump_local(client, probed, progress);
    } catch (...) {
        // The prober must be joined before its thread object is destroyed, or the process would
        // terminate. If the probe failed, its error leaves from here in place of the cancellation
        // it caused; otherwise the dump's own error is rethrown.
        probed();
        throw;
    }
}

DumpCapture capture_direct(const DatabaseConfig& config, std::string_view password, const Progress* progress) {
    LocalClient client = LocalClient::make(config, password, std::nullopt);
    return capture_local(client, progress);
}

DumpCapture capture_tunneled(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                             std::string_view password, const Progress* progress) {
    // Made outside the retried part, so a wrong setting or a missing utility is reported at once.
    // A repeated attempt goes through `capture_local` again, with a new tunnel, temporary folder
    // and credentials file.
    LocalClient client = LocalClient::make(config, password, TunnelSettings{ssh, ssh_secret});
    return retry::run(i18n::text("Дамп PostgreSQL через SSH-туннель", "PostgreSQL dump through an SSH tunnel"),
                      [&] { return capture_local(client, progress); });
}

// Proves the settings by a real run of the utility without table rows: the login, the TLS mode and
// the right to read the definitions are tried as in a dump. Success is silent, and failure is the
// exception from `run`.
void check_local_connection(const LocalClient& client) {
    std::optional<tunnel::Tunnel> open_tunnel;
    if (client.tunnel)
        open_tunnel.emplace(tunnel::Tunnel::open(client.config, client.tunnel->ssh, client.tunnel->secret));
    // As in the dump, the tunnel's port must be in the copy before the credentials and the command
    // are made from it.
    DatabaseConfig copy = client.config;
    if (open_tunnel) copy.port = open_tunnel->port();
    PrivateCredentials secrets = private_credentials(copy, client.password);
    process::Command test = client_command(copy, client.path, secrets.file, true);
    auto test_run = [&] { return run(test, client.password, TEST_LIMITS, RunOutput{}); };
    if (open_tunnel)
        open_tunnel->finish(test_run);
    else
        test_run();
}

void check_direct_connection(const DatabaseConfig& config, std::string_view password) {
    check_local_connection(LocalClient::make(config, password, std::nullopt));
}

void check_tunneled_connection(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                               std::string_view password) {
    check_local_connection(LocalClient::make(config, password, TunnelSettings{ssh, ssh_secret}));
}

}  // namespace wick_core::database::direct
