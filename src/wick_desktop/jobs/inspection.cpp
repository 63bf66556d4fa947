/*
 * Runs the check or restore of one archive as a recorded job, and answers smaller requests about
 * archives, jobs and logs. inspect_archive goes through fixed stages: take the operation permit,
 * insert a "running" row, read the archive with the catalog mutex released, write the outcome into
 * the row, then clear the job's working files. The permit lasts through all of them. The smaller
 * functions take no permit here; reveal_archive and acknowledge_job lock the catalog just for
 * their row.
 */
#include "wick_desktop/jobs/inspection.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/transfer.hpp"
#include "wick_desktop/system/file_manager.hpp"
#include "wick_desktop/system/power.hpp"
#include "wick_desktop/jobs/member_checks.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace wick_desktop {

namespace {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using wick_core::Error;

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

// The project whose copy lives at `archive`, if any.
std::optional<std::string> owner_of(sqlite::Connection& connection, const fs::path& archive) {
    // Paths are compared as stored text, so another spelling of the same file, such as one through
    // a symbolic link, finds no owner. The join drops copies whose project row is gone; the job
    // then carries no project.
    auto& statement = connection.cached(
        "SELECT p.id FROM snapshots s\n"
        "                 JOIN profiles p ON p.id=json_extract(s.json,'$.profile_id')\n"
        "                 WHERE json_extract(s.json,'$.path')=?1 LIMIT 1");
    sqlite::Reset reset(statement);
    statement.bind_all(archive.string());
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

// The text of an inspection that found no file at the archive's path: which
// file, where it was, and what the user can do about it.
std::optional<std::string> missing_archive(const Error& error, const fs::path& archive) {
    const wick_core::IoError* io = wick_core::io_cause(error);
    if (!io || io->os_error() != ENOENT) return std::nullopt;
    std::error_code code;
    // ENOENT may have come from another path, such as the restore folder, so the archive's own
    // entry is looked up again. A link whose target is gone still has an entry, and a lookup that
    // fails for another reason gives a different type; both keep the original error text.
    if (fs::symlink_status(archive, code).type() != fs::file_type::not_found) return std::nullopt;
    const fs::path folder = archive.parent_path();
    // For /mnt/usb/a.tar, an existing /mnt/usb means the file alone is gone, while a missing
    // /mnt/usb gets the second text, about the drive.
    if (fs::is_directory(folder, code))
        return i18n::format("Файла архива {} нет в папке {}: его переместили или удалили. Верните файл на место или "
                            "уберите копию из истории.",
                            "The archive file {} is not in the folder {}: it was moved or deleted. Put the file back "
                            "or remove the backup from the list.",
                            archive.filename().string(), folder.string());
    return i18n::format("Папка архивов {} недоступна, в ней был файл архива {}. Подключите диск с этой папкой или "
                        "уберите копию из истории.",
                        "The archive folder {} is unavailable; it held the archive file {}. Connect the drive of that "
                        "folder or remove the backup from the list.",
                        folder.string(), archive.filename().string());
}

}  // namespace

Result<Inspection> inspect_archive(AppState& state, const fs::path& archive,
                                   const std::optional<wick_core::SecretString>& password,
                                   const std::optional<fs::path>& restore_folder) {
    // Held until the function returns, so finish and cleanup below also run before another
    // operation can take the lock.
    auto permit = state.operation_lock.try_acquire();
    if (!permit)
        return Result<Inspection>::failure(
            std::string(i18n::text("Другая операция уже выполняется", "Another operation is already running")));
    // The plan lists the jobs in the catalog when it is read, and recovery later marks the running
    // ones interrupted. A job inserted before that would be closed while still at work.
    if (!state.recovery_planned.load(std::memory_order_acquire))
        return Result<Inspection>::failure(
            std::string(i18n::text("Идёт проверка незавершённых заданий; дождитесь её окончания",
                                   "Wait for Пелко to finish checking incomplete jobs")));
    // Declared after the permit: released first.
    std::optional<power::Awake> awake;
    std::optional<fs::path> folder;
    recovery::Job job;
    try {
        awake.emplace(power::Awake::acquire());
        if (restore_folder) {
            std::error_code code;
            // Resolved now because cleanup_staging refuses a folder that differs from its
            // canonical form; a path through a link would leave the staging entries behind. A
            // folder that does not exist fails here, before a job row is written.
            folder = fs::canonical(*restore_folder, code);
            if (code) throw wick_core::os_error(code.value());
        }
        job = state.catalog.with([&](sqlite::Connection& connection) {
            recovery::Job created =
                recovery::new_job(folder ? "restore" : "verify", owner_of(connection, archive),
                                  folder ? std::optional<std::string>(folder->string()) : std::nullopt, std::nullopt);
            recovery::start_job(connection, state.root, created);
            return created;
        });
    } catch (const Error& error) {
        // No job is left to close here: start_job either throws before it saves the row or marks
        // the saved row failed before it rethrows.
        return Result<Inspection>::failure(err(error));
    }

    std::optional<std::string> failure;
    std::optional<Inspection> inspection;
    try {
        auto inspected = wick_core::snapshot::inspect_with_job(
            archive, password ? std::optional<std::string_view>(password->view()) : std::nullopt, folder, job.id,
            member_checks());
        inspection = Inspection{std::move(inspected.manifest), std::nullopt};
        if (inspected.restored) inspection->restored = wick_core::transfer::utf8_lossy(inspected.restored->string());
    } catch (...) {
        // Whatever ends the inspection ends the job: none is left "running".
        Error error = wick_core::current_error();
        failure = missing_archive(error, archive).value_or(core_err(error));
    }

    std::optional<std::string> finish_failure;
    try {
        // An empty failure makes the status "completed". A catalog error is kept for later instead
        // of returned at once, so that cleanup still runs.
        state.catalog.with([&](sqlite::Connection& connection) { recovery::finish(connection, job, failure); });
    } catch (const Error& error) {
        finish_failure = err(error);
    }
    try {
        recovery::cleanup(state.root, job);
    } catch (const Error&) {
        // What is left is removed by the next start-up recovery.
    }

    // The inspection's own error takes precedence over the catalog's. With both empty, the first
    // try block ran to its end, so the optional below holds a value.
    if (failure) return Result<Inspection>::failure(std::move(*failure));
    if (finish_failure) return Result<Inspection>::failure(std::move(*finish_failure));
    return std::move(*inspection);
}

Result<bool> archive_info(const fs::path& archive, bool needs_password) {
    return answer([&] {
        return needs_password ? wick_core::snapshot::requires_password(archive)
                              : wick_core::snapshot::is_encrypted(archive);
    });
}

Result<Done> reveal_archive(AppState& state, std::string_view snapshot_id) {
    return answer([&] {
        // Parsed into a copy, so the mutex is released before the file system is touched, which
        // can be slow on a network drive.
        const Snapshot snapshot = state.catalog.with([&](sqlite::Connection& connection) {
            auto& statement = connection.cached("SELECT json FROM snapshots WHERE id=?1");
            sqlite::Reset reset(statement);
            statement.bind_all(snapshot_id);
            if (!statement.step())
                throw message("Архив не найден в истории копий", "Archive not found in the backups");
            return Snapshot::parse(statement.text(0));
        });
        std::error_code code;
        // Also resolves links, so the regular-file test and the file manager get the real file. A
        // directory passes here and is refused by that test.
        const fs::path path = fs::canonical(fs::path(snapshot.path), code);
        if (code)
            throw message("Файл архива не найден. Возможно, он перемещён или диск отключён.",
                          "Archive file not found. It may have moved or the drive may be disconnected.");
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            throw message("Путь архива не является файлом", "The archive path does not point to a file");
        file_manager::show(path);
        return Done{};
    });
}

Result<Done> acknowledge_job(AppState& state, std::string_view job_id) {
    return answer([&] {
        state.catalog.with([&](sqlite::Connection& connection) {
            // Reading the status and writing the new one happen in one hold of the mutex, so
            // finish cannot change the row in between.
            auto& statement = connection.cached("SELECT json FROM jobs WHERE id=?1");
            sqlite::Reset reset(statement);
            statement.bind_all(job_id);
            if (!statement.step()) throw message("Задание не найдено", "Job not found");
            recovery::Job job = recovery::Job::parse(statement.text(0));
            statement.reset();
            if (job.status != "failed" && job.status != "stopped" && job.status != "interrupted")
                throw message("Задание ещё выполняется или уже завершено",
                              "The job is still running or has already completed");
            // recovery::recent filters on this value. The row itself stays, so
            // archive_record_exists can still find the id.
            job.status = "acknowledged";
            recovery::save(connection, job);
        });
        return Done{};
    });
}

Result<backup_log::Tail> read_backup_log(AppState& state, std::string_view job_id) {
    return answer([&] { return backup_log::tail(state.root, job_id); });
}

Result<Done> export_backup_log(AppState& state, std::string_view job_id, const fs::path& target) {
    return answer([&] {
        backup_log::export_log(state.root, job_id, target);
        return Done{};
    });
}

}  // namespace wick_desktop
