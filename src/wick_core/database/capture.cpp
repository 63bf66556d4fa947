/*
 * Turns a dump file already streamed to a temporary folder into a finished capture. finish_capture
 * has the file checked first, then fills the summary from the settings and the stream's result,
 * and last writes the metadata and the restore text beside the dump. Size and digest are taken
 * from the stream, not computed again from the file. A check that fails throws before either side
 * file is written.
 */
#include "wick_core/database/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "wick_core/fd.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::database {

namespace {

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

// Reads exactly `size` bytes or throws. pread may return fewer bytes than asked, so the loop
// continues at offset plus done, and a signal only repeats the call. Reaching the end of the file
// early is an error, not a short result.
std::string read_at(int fd, off_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, bytes.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        if (n == 0) throw io_error(IoKind::unexpected_eof, "failed to fill whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// UTF-8 with invalid sequences replaced; the markers sought are ASCII, so a
// plain search over the bytes finds exactly what a decoded search finds.
bool contains(const std::string& bytes, std::string_view marker) { return bytes.find(marker) != std::string::npos; }

void check_dump(const DatabaseConfig& config, const std::filesystem::path& file, const StreamResult& stream) {
    if (stream.bytes < 32)
        throw message("Утилита вернула пустой или слишком короткий дамп",
                      "The utility returned an empty or incomplete dump");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    Fd closer(fd);
    // The length comes from the stream's count, not from the file, so a file shorter than the
    // stream claimed fails in read_at. A count of 200 reads 200 bytes; a count of 10 MiB reads the
    // first 65536.
    const std::string head = read_at(fd, 0, static_cast<std::size_t>(std::min<std::uint64_t>(stream.bytes, 65536)));
    if (config.engine == "postgresql") {
        if (head.compare(0, 5, "PGDMP") != 0)
            throw message("pg_dump вернул не custom-архив PostgreSQL",
                          "pg_dump did not return a PostgreSQL custom-format archive");
        // A custom-format archive is binary and has no SQL end marker, so the tail check below
        // does not apply to it.
        return;
    }
    if (!contains(head, "MySQL dump") && !contains(head, "MariaDB dump"))
        throw message("Утилита вернула неизвестный SQL-формат", "The utility returned an unknown SQL format");
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw os_error(errno);
    // The tail is measured from the real end of the file. With 10000 bytes streamed and on disk,
    // tail_size is 4096 and reading starts at 5904; with 2000 bytes it starts at 0 and covers the
    // whole file. The clamp keeps the offset from going negative.
    const auto tail_size = std::min<std::uint64_t>(stream.bytes, 4096);
    const off_t from = end >= static_cast<off_t>(tail_size) ? end - static_cast<off_t>(tail_size) : 0;
    const std::string tail = read_at(fd, from, static_cast<std::size_t>(end - from));
    // The MySQL and MariaDB dump utilities write this line last, and only with comments enabled;
    // the word "on" also needs the dump date. The script built by command passes both options, and
    // dropping either would make complete dumps fail here.
    if (!contains(tail, "-- Dump completed on"))
        throw message("SQL-дамп не содержит завершающий маркер", "The SQL dump is missing its end marker");
}

std::string trim(std::string_view text) {
    const auto blank = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blank);
    // For "  a b\n" first is 2 and last is 4, so three characters are kept and the inner space
    // survives.
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> warnings(const DatabaseConfig& config, const StreamResult& stream) {
    std::vector<std::string> out;
    out.emplace_back(i18n::text("Файлы сайта и БД копируются раздельно; общая атомарность не гарантируется.",
                                "Site files and the database are backed up separately. They may represent "
                                "different points in time."));
    if (config.engine == "postgresql") {
        out.emplace_back(i18n::text("Одна БД; роли и tablespaces кластера не включены. Восстановление в серверную БД "
                                    "выполняется отдельно через pg_restore.",
                                    "This dump covers one database and excludes cluster roles and tablespaces. Use "
                                    "pg_restore to restore it to a server."));
    } else {
        out.emplace_back(i18n::text("single-transaction гарантирует согласованность только транзакционных таблиц без "
                                    "конкурентного DDL. Нет гарантии для MyISAM/Aria.",
                                    "The single-transaction option guarantees consistency for transactional tables "
                                    "when no concurrent DDL occurs. MyISAM and Aria tables have no consistency "
                                    "guarantee."));
        if (!config.include_routines)
            out.emplace_back(
                i18n::text("Процедуры и функции исключены настройкой.", "The selected settings exclude procedures and functions."));
        if (!config.include_events)
            out.emplace_back(i18n::text("События исключены настройкой.", "The selected settings exclude events."));
    }
    // This text ends up in the summary and so in the metadata file. Nothing here removes a
    // password, so stderr_text must arrive already redacted. Blank output adds no warning.
    const std::string diagnostics = trim(stream.stderr_text);
    if (!diagnostics.empty())
        out.push_back(i18n::format("Диагностика утилиты: {}", "Dump utility diagnostics ({})", diagnostics));
    return out;
}

}  // namespace

std::string dump_file_name(const DatabaseConfig& config) {
    if (config.engine == "postgresql") return "postgresql.dump";
    if (config.engine == "mariadb") return "mariadb.sql";
    return "mysql.sql";
}

std::uint64_t now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A negative count cast to an unsigned type would wrap to a huge time, hence the test before
    // the cast.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

DumpCapture finish_capture(const DatabaseConfig& config, storage::TempDir folder, const std::string& file_name,
                           const std::string& tool_version, std::uint64_t started_at, const StreamResult& stream) {
    // `folder` is removed with its contents when this function throws.
    check_dump(config, folder.path() / file_name, stream);
    DatabaseSummary summary;
    summary.engine = config.engine;
    summary.name = config.name;
    summary.format = config.engine == "postgresql" ? "postgresql-custom" : "sql";
    // This is the path under a "database" directory, while in the temporary folder the file lies
    // at the top level, as the check above shows.
    summary.path = "database/" + file_name;
    summary.bytes = stream.bytes;
    summary.sha256 = stream.sha256;
    summary.tool_version = tool_version;
    summary.started_at = started_at;
    summary.warnings = warnings(config, stream);
    // Taken after the file check and before the metadata is written, because the metadata carries
    // it.
    summary.completed_at = now();
    storage::write(folder.path() / "metadata.json", json::pretty(summary.to_json()));
    storage::write(folder.path() / "RESTORE.txt", restore_instructions(config, file_name));
    // Moving the folder hands its removal to the capture; the side files must be written before
    // this, while the local folder still owns the path.
    return DumpCapture{std::move(summary), std::move(folder)};
}

std::string restore_instructions(const DatabaseConfig& config, const std::string& file_name) {
    const bool russian = i18n::is_russian(i18n::current());
    std::string commands;
    if (config.engine == "postgresql") {
        // pg_restore connects to an existing database, so createdb has to come first. The file
        // name goes into the shell line unquoted, which the fixed names from dump_file_name allow.
        commands = "createdb --host=HOST --username=USER NEW_DATABASE\n"
                   "pg_restore --host=HOST --username=USER --dbname=NEW_DATABASE --no-owner --no-privileges " +
                   file_name + "\n";
    } else {
        // The client reads the SQL from standard input. No target database is named because the
        // dump selects its own through CREATE DATABASE and USE, which the closing paragraph warns
        // about.
        commands = fmt::format("{} --host=HOST --user=USER --password < {}\n",
                               config.engine == "mariadb" ? "mariadb" : "mysql", file_name);
    }
    std::string text;
    if (russian) {
        text = fmt::format("{} — логический дамп {}\n\n", i18n::DISPLAY_NAME, config.engine);
        text += "Сначала проверьте дамп в изолированной БД. Пароль подключения не включён в архив.\n"
                "Используйте совместимую версию клиента и сервера.\n\n";
        text += commands;
        text += "\nSQL-дамп MySQL/MariaDB содержит CREATE DATABASE/USE исходного имени: для безопасного "
                "восстановления используйте отдельный сервер либо предварительно проверьте и измените целевое имя "
                "в SQL.\n"
                "Приложение только извлекает файл дампа; SQL не исполняется автоматически.\n";
    } else {
        text = fmt::format("{} — logical dump of {}\n\n", i18n::DISPLAY_NAME, config.engine);
        text += "Verify the dump in an isolated database first. The archive omits the connection password.\n"
                "Use compatible client and server versions.\n\n";
        text += commands;
        text += fmt::format(
            "\nA MySQL or MariaDB dump contains CREATE DATABASE and USE statements for the original name. Restore it "
            "on a separate server or review the SQL and change the target database name first.\n"
            "{} extracts the dump file for you to run manually.\n",
            i18n::DISPLAY_NAME);
    }
    return text;
}

}  // namespace wick_core::database
