/*
 * Replaces the installed program with a staged new version from a separate supervising process,
 * and puts the old one back if the new one does not confirm its start. startup picks the mode from
 * the first argument; supervise waits for the old program to end, then replace_and_start backs up
 * the catalog, exchanges the bundles and launches the new version. The two processes meet through
 * a marker file in the work folder, whose path goes along with --update-ready. After a roll-back,
 * supervise starts the old version with --update-rolled-back.
 */
#include "tarnwick_iced/updater/update_restart.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "tarnwick_iced/system/catalog.hpp"
#include "tarnwick_iced/system/usage.hpp"
#include "tarnwick_iced/updater/update_install.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/process.hpp"
#include "wick_core/text.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/system/power.hpp"

namespace tarnwick_iced::updater {

namespace {

namespace i18n = wick_core::i18n;
namespace fs = std::filesystem;
using wick_core::Error;
using Clock = std::chrono::steady_clock;

[[noreturn]] void invalid_pid() { fail("Некорректный PID родительского процесса", "Invalid parent process ID"); }

[[noreturn]] void atomic_replace() {
    fail("Не удалось атомарно заменить пакет «Пелко»", "Could not replace the Пелко bundle atomically");
}

// UTF-8 decimal digits with an optional leading "+" that fit 32 bits.
unsigned parse_pid(std::span<const std::string>& arguments) {
    if (arguments.empty()) invalid_pid();
    std::string_view text = arguments.front();
    // Moves the caller's span on, so the next helper sees what follows the PID.
    arguments = arguments.subspan(1);
    // from_chars takes no plus sign, so one is removed here: "+42" gives 42, while "++42" is
    // refused. 4294967296 is all digits but does not fit, and fails through ec.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) invalid_pid();
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) invalid_pid();
    return pid;
}

// The optional "--wait-for-parent PID" after a mode.
void wait_part(std::span<const std::string>& arguments, const Waits& waits) {
    if (arguments.empty() || arguments.front() != "--wait-for-parent") return;
    arguments = arguments.subspan(1);
    wait_until_parent_exits(parse_pid(arguments), waits);
}

// Whether a process with this id still runs. An old program that has ended
// but that its parent has not yet reaped is gone already: the supervisor is
// re-parented the moment it ends, before the zombie goes.
bool process_running(unsigned pid) {
    // The range test has to come before the cast, which would turn 4294967295 into -1, a value
    // that names no single process.
    return pid != 0 && pid <= static_cast<unsigned>(std::numeric_limits<pid_t>::max()) &&
           wick_core::platform::process_alive(static_cast<pid_t>(pid));
}

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

struct Db {
    sqlite3* handle = nullptr;
    ~Db() {
        // sqlite3_open_v2 can leave a handle behind even when it fails, so this also cleans up
        // after a failed open_db.
        if (handle) sqlite3_close_v2(handle);
    }
};

Error sqlite_error(sqlite3* db, int code) {
    // Without a handle, as when SQLite could not allocate one, the text comes from the code alone.
    return Error(fmt::format("{} (SQLite {})", db ? sqlite3_errmsg(db) : sqlite3_errstr(code), code));
}

void open_db(Db& db, const fs::path& path, int flags) {
    int rc = sqlite3_open_v2(path.c_str(), &db.handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) throw sqlite_error(db.handle, rc).context(path.string());
    // Turns off SQLite's own waiting, so the loop in copy_database alone decides how long a busy
    // database is retried.
    sqlite3_busy_timeout(db.handle, 0);
}

// Copies the main database of `from` into `to` with the online backup, 100
// pages a step; a busy source or target is retried `busy_retries` times.
void copy_database(const fs::path& from, int from_flags, const fs::path& to, int to_flags, int busy_retries,
                   std::chrono::milliseconds busy_wait) {
    Db source, target;
    open_db(source, from, from_flags);
    open_db(target, to, to_flags);
    sqlite3_backup* backup = sqlite3_backup_init(target.handle, "main", source.handle, "main");
    if (!backup) throw sqlite_error(target.handle, sqlite3_errcode(target.handle));
    int retries = 0;
    int rc;
    for (;;) {
        rc = sqlite3_backup_step(backup, 100);
        if (rc == SQLITE_OK) continue;
        // The retries count over the whole copy, not per step: with busy_retries at 2 the third
        // busy answer ends the copy, with 0 the first one does.
        if (rc == SQLITE_BUSY && retries < busy_retries) {
            ++retries;
            std::this_thread::sleep_for(busy_wait);
            continue;
        }
        break;
    }
    // Runs after a failed step too, because it frees the backup and has to come before the
    // connections close. The step's own code is reported first, as the nearer cause.
    int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw Error(fmt::format("{} (SQLite {})", sqlite3_errstr(rc), rc));
    if (finish != SQLITE_OK) throw sqlite_error(target.handle, finish);
}

// Both catalog locks, held while the catalog is copied.
struct CatalogLocks {
    // Members are built in this order, so the iced lock is taken first; if taking the second
    // throws, the first is destroyed again.
    wick_desktop::LockFile iced;
    wick_desktop::LockFile desktop;
    explicit CatalogLocks(const fs::path& data)
        : iced(catalog::lock_iced(data)), desktop(wick_desktop::lock_catalog(data)) {}
};

std::string exit_text(const wick_core::process::ExitStatus& status) {
    if (status.signaled) return fmt::format("signal {}", status.code);
    return fmt::format("exit status: {}", status.code);
}

}  // namespace

StartupOutcome startup(std::span<const std::string> arguments, const Waits& waits) {
    // Captures the span by reference, so it copies what is left at the moment of the call, after
    // the mode and its values have been taken off.
    auto rest = [&] { return std::vector<std::string>(arguments.begin(), arguments.end()); };
    if (arguments.empty()) return {StartupOutcome::Continue{}};
    const std::string& first = arguments.front();
    if (first == "--supervise-update") {
        platform::restart::supervise(arguments.subspan(1), waits);
        return {StartupOutcome::Done{}};
    }
    if (first == "--update-ready") {
        arguments = arguments.subspan(1);
        if (arguments.empty()) command_line::usage();
        // The marker is only handed on here; replace_and_start polls for it in the supervising
        // process. From its command line, "--data-dir" and the folder are left as the rest.
        fs::path marker = arguments.front();
        arguments = arguments.subspan(1);
        wait_part(arguments, waits);
        return {StartupOutcome::Continue{std::move(marker), false, rest()}};
    }
    if (first == "--update-rolled-back") {
        arguments = arguments.subspan(1);
        wait_part(arguments, waits);
        return {StartupOutcome::Continue{std::nullopt, true, rest()}};
    }
    if (first == "--wait-for-parent") wait_part(arguments, waits);
    return {StartupOutcome::Continue{std::nullopt, false, rest()}};
}

void wait_until_parent_exits(unsigned pid, const Waits& waits) {
    const auto start = Clock::now();
    // A process gets a new parent as soon as its own ends, so a changed getppid is the signal. If
    // pid was not the parent to begin with, this returns at once.
    while (static_cast<unsigned>(::getppid()) == pid) {
        if (Clock::now() - start >= waits.parent)
            fail("Предыдущая версия ещё работает", "The previous version is still running");
        std::this_thread::sleep_for(waits.parent_poll);
    }
}

namespace platform::restart {

fs::path path_argument(std::span<const std::string>& arguments) {
    if (arguments.empty()) command_line::usage();
    fs::path path = arguments.front();
    if (!path.is_absolute()) command_line::usage();
    arguments = arguments.subspan(1);
    return path;
}

bool valid_stage(const fs::path& path, const fs::path& app_folder, bool is_bundle) {
    fs::path parent = path.parent_path();
    // Compares component by component, so a doubled slash makes no difference; links are not
    // resolved. The entry has to lie directly in the application folder.
    if (!std::equal(parent.begin(), parent.end(), app_folder.begin(), app_folder.end())) return false;
    const std::string name = path.filename().string();
    if (!wick_core::text::is_utf8(name) || !name.starts_with(TEMP_PREFIX)) return false;
    // Ties the name to its role: the staged bundle must end in ".app" and the work folder must
    // not, so swapped arguments are refused.
    if (name.ends_with(".app") != is_bundle) return false;
    struct stat info;
    // lstat does not follow links, so a symbolic link to a folder is refused.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns true when the previous version is in place and should be started, false when the new one
// has confirmed. If undoing the exchange or restoring the catalog fails, it throws.
bool replace_and_start(const fs::path& installed, const fs::path& data, const fs::path& work, const fs::path& staged,
                       const Waits& waits) {
    const fs::path catalog_file = data / "catalog.sqlite";
    const fs::path backup_file = work / "catalog-backup.sqlite";
    try {
        CatalogLocks locks(data);
        // Comes before any change, so a failure leaves the installation as it was. With 0 retries,
        // a busy catalog calls the update off.
        copy_database(catalog_file, SQLITE_OPEN_READWRITE, backup_file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0,
                      waits.busy_retry);
    } catch (const Error& error) {
        say(error.full());
        return true;
    }
    try {
        // From here on staged holds the previous version, and a second call with the same
        // arguments swaps the bundles back. Both undo paths below rely on this.
        exchange(installed, staged);
    } catch (const Error& error) {
        say(error.full());
        return true;
    }

    const fs::path ready = work / "ready";
    std::optional<wick_core::process::Child> child;
    std::optional<Error> failure;
    try {
        auto command = wick_core::process::Command::inherit(app_executable(installed));
        command.arguments = {"--update-ready", ready.string(), "--data-dir", data.string()};
        child = wick_core::process::Child::spawn(command, wick_core::process::Pipes{.inherit = true});
    } catch (const Error& error) {
        say(error.full());
        try {
            // The new version never ran, so the catalog needs no restoring and only the bundles go
            // back.
            exchange(installed, staged);
        } catch (const Error& back) {
            throw Error(i18n::format("Не удалось перезапустить «Пелко»: {}. Предыдущая версия сохранена в {}. Ошибка отката: {}",
                                     "Could not restart Пелко ({}). The previous version is saved at {}. Rollback failed ({})",
                                     error.full(), staged.string(), back.full()));
        }
        return true;
    }

    // The confirmation.
    const auto start = Clock::now();
    try {
        for (;;) {
            std::error_code ec;
            // The marker is looked at before the child's exit and the time limit, so a program
            // that confirmed and then ended still counts as started.
            bool present = fs::exists(ready, ec);
            if (ec) throw wick_core::os_error(ec.value(), ready.string());
            if (present) {
                child->release();  // the new version runs on
                return false;
            }
            if (auto status = child->try_wait())
                throw Error(i18n::format("Обновлённый «Пелко» завершился до открытия каталога ({})",
                                         "The updated Пелко exited before opening the catalog ({})", exit_text(*status)));
            if (Clock::now() - start >= waits.ready)
                fail("Обновлённый «Пелко» не подтвердил открытие каталога вовремя",
                     "The updated Пелко did not confirm that the catalog was open in time");
            std::this_thread::sleep_for(waits.ready_poll);
        }
    } catch (const Error& error) {
        failure = error;
    }

    // Roll-back.
    try {
        // The new version has to be gone before its catalog is overwritten. A child already reaped
        // is skipped, as its process ID may belong to another process by now.
        if (child && !child->reaped()) {
            child->kill_group();
            child->wait();
        }
        say(failure->full());
        {
            // The new version may have changed the catalog, so the backup is copied over it before
            // the old program returns. If this throws, the exchange below is skipped and the
            // previous version is still in staged.
            CatalogLocks locks(data);
            copy_database(backup_file, SQLITE_OPEN_READONLY, catalog_file, SQLITE_OPEN_READWRITE, 2, waits.busy_retry);
        }
        exchange(installed, staged);
    } catch (const Error& back) {
        throw Error(i18n::format("Не удалось перезапустить «Пелко»: {}. Предыдущая версия сохранена в {}. Ошибка отката: {}",
                                 "Could not restart Пелко ({}). The previous version is saved at {}. Rollback failed ({})",
                                 failure->full(), staged.string(), back.full()));
    }
    return true;
}

void supervise(std::span<const std::string> arguments, const Waits& waits) {
    const unsigned pid = parse_pid(arguments);
    // The old program, or gone already: an orphan is adopted by the nearest
    // subreaper (often the user's service manager), not always by process 1.
    if (static_cast<unsigned>(::getppid()) != pid && process_running(pid)) invalid_pid();
    const fs::path data = path_argument(arguments);
    const fs::path work = path_argument(arguments);
    const fs::path staged = path_argument(arguments);
    if (!arguments.empty()) fail("Слишком много аргументов", "Too many arguments");

    // The paths are checked before the wait and before anything is touched, because staged and
    // work are deleted at the end.
    const fs::path installed = installed_bundle();
    const fs::path app_folder = installed.parent_path();
    if (app_folder.empty()) fail("Папка приложения недоступна", "The application folder is unavailable");
    auto same = [](const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
    if (same(work, staged) || same(work, installed) || same(staged, installed) ||
        !valid_stage(work, app_folder, false) || !valid_stage(staged, app_folder, true))
        atomic_replace();

    wait_until_parent_exits(pid, waits);
    wick_desktop::power::Awake awake = wick_desktop::power::Awake::acquire();
    bool rolled_back;
    {
        // Held through the replacement and any roll-back, and let go before the previous version
        // is started below.
        wick_desktop::LockFile update = catalog::lock_update(data, true);
        rolled_back = replace_and_start(installed, data, work, staged, waits);
    }
    std::error_code ignored;
    // After a success staged holds the previous version, after a roll-back the rejected new one.
    // When replace_and_start throws, the removal is skipped, so the saved version stays where the
    // message says. Leftovers that cannot be deleted do not stop the restart.
    fs::remove_all(staged, ignored);
    fs::remove_all(work, ignored);
    if (rolled_back) {
        try {
            auto command = wick_core::process::Command::inherit(app_executable(installed));
            command.arguments = {"--update-rolled-back", "--data-dir", data.string()};
            wick_core::process::Child::spawn(command, wick_core::process::Pipes{.inherit = true}).release();
        } catch (Error& error) {
            error.context(std::string(i18n::text(
                "Не удалось запустить обновлённое приложение «Пелко». Предыдущая версия восстановлена",
                "Could not start the updated Пелко. Restored the previous version")));
            // Passes on the same error object, now with the context added above.
            throw;
        }
    }
}

}  // namespace platform::restart

}  // namespace tarnwick_iced::updater
