/*
 * Runs the database dump utility on an SSH server and streams its standard output into a local
 * file while counting and hashing it. The dump and the connection test both pass through
 * run_remote, which owns one exec channel from opening to release: it starts the command, feeds it
 * the credentials, drains both output streams and then judges the exit. A dump probes the
 * utility's version first, writes into a new temporary folder and hands folder and stream result
 * to finish_capture. The libssh2 session is shared state: run_remote switches it to non-blocking
 * for the reads and returns it to blocking mode on success and on failure, so that the next
 * command or the site's files can use it.
 */
#include "wick_core/database/ssh.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "wick_core/cancel.hpp"
#include "wick_core/database/command.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/sftp/sftp.hpp"

namespace wick_core::database {

namespace {

using Clock = std::chrono::steady_clock;

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

// Rounds down, so with a limit of 30 a run at 29.9 seconds counts as 29 and goes on, and one at
// 30.0 seconds is stopped by the `>=` of the callers.
std::uint64_t whole_seconds(Clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
}

Error timed_out() { return message("Превышен тайм-аут дампа БД", "The database dump timed out"); }

// The session's own error when it has one, else an I/O error of the code.
Error stream_error(LIBSSH2_SESSION* session, long code, std::string_view russian, std::string_view english) {
    Error error = libssh2_session_last_errno(session) != 0
                      ? source::ssh_error(session, static_cast<int>(code))
                      : io_error(IoKind::other, "libssh2 error " + std::to_string(code));
    error.context(std::string(i18n::text(russian, english)));
    return error;
}

// Sends everything, waiting on the socket while the channel would block.
void send_input(LIBSSH2_CHANNEL* channel, LIBSSH2_SESSION* session, std::string_view input) {
    // A write may take just part of the data: if 60 of 100 bytes are accepted, the view shrinks to
    // the last 40 for the next pass. run_remote calls this while the session is still in the mode
    // it arrived in, before the switch to non-blocking. Empty input sends nothing.
    while (!input.empty()) {
        ssize_t n = libssh2_channel_write(channel, input.data(), input.size());
        if (n == LIBSSH2_ERROR_EAGAIN) continue;
        if (n <= 0)
            throw (n == 0 ? io_error(IoKind::write_zero, "failed to write whole buffer") : source::ssh_error(session, static_cast<int>(n)))
                .context(std::string(i18n::text("Не удалось передать настройки БД", "Could not send database settings")));
        input.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string SshCommandExit::message() const {
    // A status of 2 with diagnostics "denied" reads "The utility exited with code 2 (denied)". The
    // diagnostics were already redacted by run_remote before they reached the constructor.
    return i18n::format("Утилита завершилась с кодом {}: {}", "The utility exited with code {} ({})", status_, stderr_);
}

StreamResult run_remote(const source::SshConnection& connection, const std::string& command,
                        std::optional<std::string_view> input, std::string_view password, direct::RunLimits limits,
                        RemoteOutput output, bool completion) {
    LIBSSH2_SESSION* session = connection.session();
    // The order of the phases matters: exec, input and end of input come first, then non-blocking
    // reads of both streams until the channel's end, then the wait for the close, and the exit
    // status last. Each step throws on failure, and from here on the release guard looks after the
    // channel.
    LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session);
    if (!channel)
        throw source::ssh_error(session).context(std::string(
            i18n::text("SSH-сервер не разрешает запуск команд", "The SSH server does not allow command execution")));
    // On a failure the close is requested without waiting for the remote
    // command, which may still run: at most two seconds go to the close, and
    // a channel still open then is left to the session.
    struct Release {
        LIBSSH2_SESSION* session;
        LIBSSH2_CHANNEL* channel;
        // Stays true until the server's close has been confirmed, so an exception thrown earlier
        // takes the bounded path of the destructor.
        bool failed = true;
        ~Release() {
            if (!failed) {
                libssh2_session_set_blocking(session, 1);
                libssh2_channel_free(channel);
                return;
            }
            libssh2_session_set_blocking(session, 0);
            // One deadline covers both loops: if the close takes 1.5 seconds, the free has 0.5
            // left. The free is tried just when the close returned 0, and both loops sleep 5 ms
            // between tries instead of spinning.
            const auto until = Clock::now() + std::chrono::seconds(2);
            int rc;
            while ((rc = libssh2_channel_close(channel)) == LIBSSH2_ERROR_EAGAIN && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            while (rc == 0 && (rc = libssh2_channel_free(channel)) == LIBSSH2_ERROR_EAGAIN && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The session outlives this channel and may belong to the site's own connection, whose
            // later calls expect blocking mode.
            libssh2_session_set_blocking(session, 1);
        }
    } release{session, channel};
    int rc = libssh2_channel_exec(channel, command.c_str());
    if (rc != 0)
        throw source::ssh_error(session, rc).context(std::string(
            i18n::text("Не удалось запустить утилиту дампа через SSH", "Could not start the dump utility over SSH")));
    if (input) send_input(channel, session, *input);
    // Sent with or without input, because a command that reads its standard input would otherwise
    // wait for more and never finish.
    rc = libssh2_channel_send_eof(channel);
    if (rc != 0) throw source::ssh_error(session, rc);

    // One thread serves two streams. In blocking mode a read of a quiet standard output would hang
    // while the error stream filled its window, and the remote utility would stall on its next
    // diagnostic.
    libssh2_session_set_blocking(session, 0);
    // The time limit counts from here, after the command has started and its input has been sent.
    const Clock::time_point start = Clock::now();
    Sha256 hash;
    std::string buffer(65536, '\0');
    char errors[8192];
    std::string kept;
    // The end of the error stream so far, where the completed line is sought
    // also beyond the kept diagnostics.
    std::string tail;
    bool completed = false;
    std::uint64_t count = 0;
    Clock::time_point last_report = start;
    for (;;) {
        cancel::check();
        // Checked on each pass, also while data keeps arriving, so a slow but steady dump ends at
        // the limit too.
        if (whole_seconds(start) >= limits.seconds) throw timed_out();
        bool got = false;
        ssize_t n = libssh2_channel_read(channel, buffer.data(), buffer.size());
        if (n > 0) {
            got = true;
            const auto size = static_cast<std::uint64_t>(n);
            // Unsigned addition wraps on overflow, so a sum smaller than the old count reveals it.
            // Without this test a wrapped count would slip under the size limit below.
            if (count + size < count)
                throw message("Переполнение размера дампа", "The dump size exceeds the supported range");
            count += size;
            // The limit is tested before the chunk is stored. With a limit of 4096, a total of
            // exactly 4096 passes, while 4000 bytes followed by a chunk of 97 make 4097 and throw
            // with none of that chunk written or hashed.
            if (count > limits.max_bytes)
                throw message("Дамп превышает заданный лимит размера", "The dump exceeds the configured size limit");
            std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            if (output.file) output.file->write_all(chunk);
            if (output.memory) output.memory->append(chunk);
            // Hashing the same chunk that was written gives the checksum of the file without
            // reading it again.
            hash.update(chunk);
            // Reports are at least 200 ms apart, so fast streams do not flood the callback. The
            // bytes since the last report are covered by the final one after the loops.
            if (output.progress && Clock::now() - last_report >= std::chrono::milliseconds(200)) {
                (*output.progress)(count);
                if (output.transfer) output.transfer->advance(count);
                last_report = Clock::now();
            }
        } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
            throw stream_error(session, n, "SSH: поток дампа прерван", "The dump stream was interrupted over SSH");
        }
        ssize_t e = libssh2_channel_read_stderr(channel, errors, sizeof errors);
        if (e > 0) {
            got = true;
            // Diagnostics are kept up to 65536 bytes: with 65000 kept and 8192 read, 536 are
            // added. Later bytes are still read, since leaving them unread would block the remote
            // side.
            if (kept.size() < 65536) kept.append(errors, std::min<std::size_t>(static_cast<std::size_t>(e), 65536 - kept.size()));
            if (completion) {
                tail.append(errors, static_cast<std::size_t>(e));
                // The line may arrive split over two reads, so the search runs over the leftover
                // of earlier reads joined with the new bytes. Once found, it stays found.
                completed = completed || tail.find(COMPLETED_LINE) != std::string::npos;
                tail.erase(0, tail.size() - std::min(tail.size(), COMPLETED_LINE.size() - 1));
            }
        } else if (e < 0 && e != LIBSSH2_ERROR_EAGAIN) {
            throw stream_error(session, e, "SSH: поток диагностики прерван",
                               "The diagnostics stream was interrupted over SSH");
        }
        // A read of 0 bytes is not the end: only the channel says when it is.
        if (got) continue;
        if (libssh2_channel_eof(channel)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server's close is awaited within the dump's time limit.
    for (;;) {
        cancel::check();
        // libssh2 accepts this wait after the remote end of file has been seen, which the loop
        // above ensures. The session is still non-blocking, so cancellation and the time limit
        // keep working here.
        rc = libssh2_channel_wait_closed(channel);
        if (rc == 0) break;
        if (rc != LIBSSH2_ERROR_EAGAIN)
            throw source::ssh_error(session, rc).context(std::string(i18n::text(
                "SSH: нет подтверждения завершения дампа", "The SSH server did not confirm that the dump completed")));
        if (whole_seconds(start) >= limits.seconds) throw timed_out();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    libssh2_session_set_blocking(session, 1);
    // The channel is closed on both sides now, so the guard may free it in blocking mode, even if
    // one of the checks below throws.
    release.failed = false;
    const int status = libssh2_channel_get_exit_status(channel);
    char* signal = nullptr;
    size_t signal_length = 0;
    // libssh2 allocates the signal's name for the caller, who has to release it through the same
    // session. The name itself is not used, just whether there is one.
    rc = libssh2_channel_get_exit_signal(channel, &signal, &signal_length, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) throw source::ssh_error(session, rc);
    const bool signaled = signal != nullptr;
    if (signal) libssh2_free(session, signal);
    // Cuts the marker out of the text shown to the user. If it came after the first 65536 bytes it
    // was never kept, and there is nothing to cut.
    if (completion)
        if (auto at = kept.find(COMPLETED_LINE); at != std::string::npos) kept.erase(at, COMPLETED_LINE.size());
    const std::string text = redact(direct::decode_lossy(kept), password);
    // The signal is tested before the status, because a killed process sends no exit status and
    // libssh2 then reports 0. The completed line is tested last, so a utility's own error code and
    // text win over the general message.
    if (signaled) throw message("Процесс дампа завершён сигналом", "A signal terminated the dump process");
    if (status != 0) throw Error::make<SshCommandExit>(status, text);
    if (completion && !completed)
        throw message("SSH-сервер закрыл канал дампа, не сообщив о его завершении",
                      "The SSH server closed the dump channel without reporting that the dump completed");
    if (output.progress) {
        (*output.progress)(count);
        if (output.transfer) output.transfer->advance(count);
    }
    return StreamResult{hash.finish_hex(), text, count};
}

std::string ssh_dump_version(const DatabaseConfig& config, const source::SshConnection& connection,
                             std::string_view password) {
    const std::string utility = direct::utility_name(config);
    std::string out;
    try {
        // The probe has no input and may print up to 4096 bytes within 30 seconds. The password is
        // passed along so that it can be redacted from the diagnostics.
        run_remote(connection, utility + " --version", std::nullopt, password, {4096, 30}, RemoteOutput{&out});
    } catch (Error& error) {
        // 127 is the status with which a POSIX shell reports a command it cannot find. The advice
        // is added to that case alone, and every error is then rethrown as the same object with
        // its cause intact.
        if (auto* exit = error.find<SshCommandExit>(); exit && exit->status() == 127)
            error.context(i18n::format("Утилита {} недоступна на SSH-сервере. Установите совместимый клиент СУБД и "
                                       "проверьте, что утилита доступна в PATH",
                                       "The {} utility is unavailable on the SSH server. Install a compatible "
                                       "database client and make sure the utility is on PATH",
                                       utility));
        throw;
    }
    const std::string version = direct::version_text(out, password);
    // Stops before any dump is made, since the probe runs ahead of the real command.
    if (config.engine == "mysql" && direct::mentions_mariadb(version))
        throw message("На сервере клиент MariaDB: выберите СУБД MariaDB",
                      "The server uses a MariaDB client. Select MariaDB as the database engine");
    return version;
}

DumpCapture capture_on_session(const DatabaseConfig& config, const source::SshConnection& connection,
                               const SecretString& credentials_text, std::string_view password,
                               const direct::Progress* progress) {
    // Probing first means that a missing or mismatched utility fails before a folder or file is
    // created, and the start time taken next leaves the probe out.
    const std::string version = ssh_dump_version(config, connection, password);
    const std::uint64_t started_at = now();
    storage::TempDir folder = storage::temp_dir("tarnwick-db-");
    storage::check(folder.path(), 1048576);
    const std::string file_name = dump_file_name(config);
    const auto path = folder.path() / file_name;
    // O_EXCL refuses a name that already exists instead of writing into it, and mode 0600 lets no
    // other user read the dump.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw os_error(errno);
    storage::GuardedFile file(fd, folder.path());
    file.flush_behind();
    auto transfer = transfer::Transfer::start(std::string(i18n::text("Дамп БД через SSH", "Database dump over SSH")),
                                              "database/" + file_name, std::nullopt, 1, 1);
    const StreamResult stream =
        run_remote(connection, command(config), credentials_text.view(), password, direct::dump_limits(config),
                   RemoteOutput{nullptr, &file, &transfer, progress}, true);
    // Syncs the data, then moves the file object into a scope of its own so that it is destroyed
    // before finish_capture takes over the folder. The transfer is marked complete last, after
    // everything that can fail.
    file.sync_all();
    { storage::GuardedFile closed = std::move(file); }
    DumpCapture capture = finish_capture(config, std::move(folder), file_name, version, started_at, stream);
    transfer.complete();
    return capture;
}

DumpCapture capture_once(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                         std::string_view password, const direct::Progress* progress) {
    config.validate();
    const SecretString text = credentials(config, password);
    source::SshConnection connection =
        source::connect_ssh(ssh.host, ssh.port, ssh.username, ssh.host_key, ssh_secret, ssh.auth);
    return capture_on_session(config, connection, text, password, progress);
}

namespace {

std::string_view retry_label() { return i18n::text("Дамп БД по SSH", "Database dump over SSH"); }

}  // namespace

DumpCapture capture(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                    std::string_view password, const direct::Progress* progress) {
    // The whole attempt sits inside the lambda, so each retry opens its own connection and starts
    // a new folder, file and hash.
    return retry::run(retry_label(), [&] { return capture_once(config, ssh, ssh_secret, password, progress); });
}

DumpCapture capture_using_source_ssh(const DatabaseConfig& config, source::SftpSession& session,
                                     std::string_view password, const direct::Progress* progress) {
    config.validate();
    // Validation and credentials are done once, ahead of the loop, and the text is reused by every
    // attempt.
    const SecretString text = credentials(config, password);
    unsigned attempt = 0;
    return retry::run(retry_label(), [&] {
        if (++attempt > 1) session.reconnect();
        // session.ssh() is asked for within the attempt, after a possible reconnect, so no
        // reference to an earlier connection is carried over.
        return capture_on_session(config, session.ssh(), text, password, progress);
    });
}

void check_ssh_connection(const DatabaseConfig& config, const SshConfig& ssh, std::string_view ssh_secret,
                          std::string_view password) {
    config.validate();
    const SecretString text = credentials(config, password);
    source::SshConnection connection =
        source::connect_ssh(ssh.host, ssh.port, ssh.username, ssh.host_key, ssh_secret, ssh.auth);
    // The version text is not needed; the call is made because it throws when the utility is
    // missing or of the wrong kind.
    ssh_dump_version(config, connection, password);
    std::string line = command(config);
    auto replace = [&](std::string_view from, std::string_view to) {
        // Steps past the inserted text, which contains the searched text itself. A match of
        // "--format=custom" at 10 is replaced by 29 characters and the search resumes at 39;
        // resuming at 10 would match again forever. A line without the option stays as it is.
        for (std::size_t at = 0; (at = line.find(from, at)) != std::string::npos; at += to.size())
            line.replace(at, from.size(), to);
    };
    replace("--format=custom", "--schema-only --format=custom");
    replace("--single-transaction", "--no-data --single-transaction");
    // Runs the real dump script without table data. The output is discarded but still has to stay
    // within the test limits and end with the completed line.
    run_remote(connection, line, text.view(), password, direct::TEST_LIMITS, RemoteOutput{}, true);
}

}  // namespace wick_core::database
