/*
 * Keeps the job records and repairs what an interrupted run left behind. A job row is saved before
 * its working folder is made, and ends through finish, stop or complete; cleanup removes the
 * folder and the staging entries that bear the job's id. At start-up, prepare_startup_recovery
 * reads a plan under the catalog mutex and lets new jobs start. run_startup_recovery then walks
 * the file system without that mutex and sends its catalog changes through RecoveryUpdate::apply,
 * which checks copies and deletions again, because the catalog may have changed since the plan.
 */
#include "wick_desktop/jobs/recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/text.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/projects/archive_settings.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/system/power.hpp"
#include "wick_desktop/jobs/member_checks.hpp"
#include "wick_desktop/projects/project_attachments.hpp"

namespace wick_desktop::recovery {

namespace fs = std::filesystem;
namespace json = wick_core::json;
namespace i18n = wick_core::i18n;
using wick_core::Error;

namespace {

// lstat: the entry itself, links not followed; errno on failure.
int entry_status(const fs::path& path, struct stat& info) {
    return ::lstat(path.c_str(), &info) == 0 ? 0 : errno;
}

// Removes a folder with everything in it, or the entry itself (a file or a
// symbolic link, never followed).
void remove_entry(const fs::path& path, const struct stat& info) {
    std::error_code code;
    // Neither call reports an entry that is already gone as an error, so a repeated cleanup
    // succeeds. remove_all does not follow links inside the folder.
    if (S_ISDIR(info.st_mode)) fs::remove_all(path, code);
    else fs::remove(path, code);
    if (code) throw wick_core::os_error(code.value(), path.string());
}

std::string text_of(const fs::path& path) {
    const std::string& bytes = path.native();
    if (wick_core::text::is_utf8(bytes)) return bytes;
    std::string out;
    // Invalid UTF-8 replaced, one U+FFFD per offending byte.
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 1;
        auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the expected length. The cut-off pair e2 82 asks for 3 bytes but
        // only 2 remain, so e2 is replaced; 82 alone is not valid UTF-8 and is replaced too,
        // giving two U+FFFD.
        if (c >= 0xf0) length = 4;
        else if (c >= 0xe0) length = 3;
        else if (c >= 0xc0) length = 2;
        if (c < 0x80 || (i + length <= bytes.size() && wick_core::text::is_utf8(bytes.substr(i, length)))) {
            out.append(bytes, i, c < 0x80 ? 1 : length);
            i += c < 0x80 ? 1 : length;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------- the record

// The archive folder is kept as a path; only UTF-8 paths can be written.
fs::path folder_from_json(const json::Value& value) { return fs::path(json::as<std::string>(value)); }

json::Ordered folder_to_json(const fs::path& folder) {
    // Throws instead of replacing bytes, unlike text_of: the stored path is used again to find the
    // folder, and an altered one would name another. Saving such a job therefore fails.
    if (!wick_core::text::is_utf8(folder.native())) throw Error("path contains invalid UTF-8 characters");
    return json::Ordered(folder.native());
}

// `id`, `kind`, `status` and `started_at` are required; the optional keys
// are written as null, except `incremental_base`, left out when absent.
const auto JOB = json::record<Job>("struct Job",
                                   json::field("id", &Job::id),
                                   json::field("kind", &Job::kind),
                                   json::field("profile_id", &Job::profile_id),
                                   json::field("restore_parent", &Job::restore_parent),
                                   json::field("status", &Job::status),
                                   json::field("started_at", &Job::started_at),
                                   json::field("finished_at", &Job::finished_at),
                                   json::field("error", &Job::error),
                                   json::field("archive_dir", &Job::archive_dir).with(folder_from_json, folder_to_json),
                                   json::field("incremental_base", &Job::incremental_base).omit_default());

}  // namespace

json::Ordered Job::to_json() const { return JOB.write(*this); }

std::string Job::compact() const { return JOB.compact(*this); }

Job Job::from_json(const json::Value& value) { return JOB.read(value); }

Job Job::parse(std::string_view text) { return JOB.parse(text); }

// ---------------------------------------------------------------- life cycle

Job new_job(std::string_view kind, std::optional<std::string> profile_id, std::optional<std::string> restore_parent,
            std::optional<fs::path> archive_dir) {
    // Fills the record in memory only; start_job writes it. The id later names the working folder
    // and, for a backup, also its archive and its copy in the catalog.
    Job job;
    job.id = wick_core::uuid::new_v4();
    job.kind = std::string(kind);
    job.profile_id = std::move(profile_id);
    job.restore_parent = std::move(restore_parent);
    job.status = "running";
    job.started_at = now();
    job.archive_dir = std::move(archive_dir);
    return job;
}

void save(sqlite::Connection& connection, const Job& job) {
    // An update keeps the rowid, which recent sorts by, so a job keeps its place in the list when
    // its status changes. Replacing the row would give it a new one.
    connection.run("INSERT INTO jobs(id,json) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET json=excluded.json", job.id,
                   job.compact());
}

void start_job(sqlite::Connection& connection, const fs::path& root, const Job& job) {
    // This check and the UUID test in work both come before the row is written, so a refusal here
    // leaves no job behind.
    wick_core::storage::check(root, 1024 * 1024);
    fs::path folder = work(root, job.id);
    // The row goes first: clean_working_files visits the folders of known jobs only, so a crash
    // after making a folder without a row would leave that folder unnoticed.
    save(connection, job);
    try {
        wick_core::storage::private_dir(folder);
        wick_core::storage::sync_dir(root / "work");
    } catch (const Error& error) {
        // The row already says "running" and the caller gets an exception instead of a job it
        // could close, so the job is marked failed here. An error from the cleanup that follows is
        // dropped, and the first one is rethrown.
        finish(connection, job, error.full());
        try {
            cleanup_work(root, job.id);
        } catch (const Error&) {
        }
        throw;
    }
}

Job begin_backup(sqlite::Connection& connection, const fs::path& root, std::string_view profile_id,
                 std::optional<fs::path> archive_folder) {
    Job job = new_job("backup", std::string(profile_id), std::nullopt, std::move(archive_folder));
    start_job(connection, root, job);
    return job;
}

Job finish(sqlite::Connection& connection, const Job& job, std::optional<std::string> error) {
    Job done = job;
    // The presence of an error alone picks the status, so even an empty text means "failed". The
    // caller's record is left as it was; the updated one is returned.
    done.status = error ? "failed" : "completed";
    done.error = std::move(error);
    done.finished_at = now();
    save(connection, done);
    return done;
}

Job stop(sqlite::Connection& connection, const Job& job) {
    Job done = job;
    done.status = "stopped";
    done.error.reset();
    done.finished_at = now();
    save(connection, done);
    return done;
}

Job complete(sqlite::Connection& connection, const Job& job, const Snapshot& snapshot) {
    Job done = job;
    done.status = "completed";
    done.finished_at = now();
    done.error.reset();
    // The copy and the job's new status are committed together: a crash before the commit leaves
    // neither, and the next start-up can register the archive from its file.
    sqlite::Transaction transaction(connection);
    insert_snapshot(connection, snapshot, true);
    save(connection, done);
    transaction.commit();
    return done;
}

// ---------------------------------------------------------------- folders

void check_job_id(std::string_view id) {
    // The id becomes part of a path. A canonical UUID has no slash or dots, so work cannot point
    // outside the work folder.
    if (!wick_core::uuid::is_canonical(id)) throw Error(fmt::format("Invalid UUID: {}", id));
}

fs::path work(const fs::path& root, std::string_view id) {
    check_job_id(id);
    return root / "work" / std::string(id);
}

bool cleanup_work(const fs::path& root, std::string_view id) {
    struct stat info {};
    fs::path folder = root / "work";
    // The work folder itself has to exist, and its absence is an error, unlike that of the job's
    // own folder below, which returns false.
    if (int error = entry_status(folder, info)) throw wick_core::os_error(error, folder.string());
    // lstat reports the link itself. Following it would delete a folder of the same name somewhere
    // else.
    if (S_ISLNK(info.st_mode))
        throw Error(std::string(
            i18n::text("Рабочая папка подменена символьной ссылкой", "A symbolic link replaced the working folder")));
    fs::path path = work(root, id);
    if (int error = entry_status(path, info)) {
        if (error == ENOENT) return false;
        throw wick_core::os_error(error, path.string());
    }
    remove_entry(path, info);
    return true;
}

std::optional<std::pair<fs::path, std::string>> staging_location(const fs::path& root, const Job& job) {
    // A verification has no staging place, and neither has a restore without a parent; cleanup
    // then ends with the working folder.
    if (job.kind == "backup") return std::pair(backup_directory(root, job), std::string(BACKUP_STAGING_PREFIX));
    if (job.kind == "restore" && job.restore_parent)
        return std::pair(fs::path(*job.restore_parent), std::string(RESTORE_STAGING_PREFIX));
    return std::nullopt;
}

fs::path backup_directory(const fs::path& root, const Job& job) {
    return job.archive_dir ? *job.archive_dir : root / "archives";
}

std::size_t cleanup_staging(const fs::path& folder, std::string_view prefix, const std::set<std::string>& ids) {
    struct stat info {};
    // A folder that is not there has nothing to clean, for example on a drive that is not
    // connected. Other errors are thrown.
    if (int error = ::stat(folder.c_str(), &info) == 0 ? 0 : errno) {
        if (error == ENOENT) return 0;
        throw wick_core::os_error(error, folder.string());
    }
    std::error_code code;
    fs::path canonical = fs::canonical(folder, code);
    if (code) throw wick_core::os_error(code.value(), folder.string());
    // The path has to be canonical as given, so a link anywhere along it is refused, not just one
    // at its end. If /data/archives links to /mnt/x, it resolves to /mnt/x, the two differ, and
    // nothing is deleted there.
    if (canonical != folder)
        throw Error(std::string(i18n::text("Папка временных данных подменена символьной ссылкой",
                                           "A symbolic link replaced the temporary files folder")));
    std::size_t removed = 0;
    fs::directory_iterator entries(folder, code);
    if (code) throw wick_core::os_error(code.value(), folder.string());
    for (; entries != fs::directory_iterator(); entries.increment(code)) {
        if (code) throw wick_core::os_error(code.value(), folder.string());
        const std::string name = entries->path().filename().native();
        if (!wick_core::text::is_utf8(name)) continue;
        // A matching name is the prefix, a 36-character UUID, a dash and a rest. With a
        // 10-character prefix the UUID fills indexes 10 to 45 and the dash is at 46, so 47
        // characters are the minimum. The length test has to come first, as the next line indexes
        // on it.
        if (name.size() < prefix.size() + 37 || !name.starts_with(prefix)) continue;
        if (name[prefix.size() + 36] != '-' || !ids.contains(name.substr(prefix.size(), 36))) continue;
        if (int error = entry_status(entries->path(), info)) throw wick_core::os_error(error, entries->path().string());
        remove_entry(entries->path(), info);
        ++removed;
    }
    // A failed increment ends the loop by making the iterator equal to the end; without this test
    // a half-read folder would count as cleaned.
    if (code) throw wick_core::os_error(code.value(), folder.string());
    return removed;
}

std::size_t cleanup(const fs::path& root, const Job& job) {
    std::error_code code;
    // Resolved first, so that the default archives folder built from it can pass the canonical
    // test in cleanup_staging even when the data root is reached through a link.
    fs::path canonical = fs::canonical(root, code);
    if (code) throw wick_core::os_error(code.value(), root.string());
    std::size_t removed = cleanup_work(canonical, job.id) ? 1 : 0;
    if (auto location = staging_location(canonical, job))
        removed += cleanup_staging(location->first, location->second, {job.id});
    return removed;
}

// ---------------------------------------------------------------- catalog

bool archive_record_exists(sqlite::Connection& connection, std::string_view id, bool jobs_count) {
    // The last argument adds the jobs table to the search. Recovery leaves it out when it
    // registers a planned job's own archive, since that job's row would otherwise block it.
    auto& statement = connection.cached(
        "SELECT EXISTS(SELECT 1 FROM deleted_snapshots WHERE id=?1) OR EXISTS(SELECT 1 FROM snapshots WHERE id=?1) "
        "OR (?2 AND EXISTS(SELECT 1 FROM jobs WHERE id=?1))");
    statement.bind_all(id, jobs_count);
    statement.step();
    bool exists = statement.boolean(0);
    statement.reset();
    return exists;
}

std::vector<Job> recent(sqlite::Connection& connection) {
    // Jobs of deleted projects are left out; jobs with no project, such as a check of a file
    // unknown to the catalog, stay. The rowid follows insertion, so the 50 jobs added last are
    // returned, newest first.
    auto& statement = connection.cached(
        "SELECT json FROM jobs WHERE json_extract(json,'$.status') IS NOT 'acknowledged' "
        "AND (json_extract(json,'$.profile_id') IS NULL "
        "OR EXISTS(SELECT 1 FROM profiles WHERE profiles.id=json_extract(jobs.json,'$.profile_id'))) "
        "ORDER BY rowid DESC LIMIT 50");
    statement.reset();
    std::vector<Job> jobs;
    while (statement.step()) jobs.push_back(Job::parse(statement.text(0)));
    return jobs;
}

void init(sqlite::Connection& connection) {
    connection.execute(
        "CREATE TABLE IF NOT EXISTS jobs(id TEXT PRIMARY KEY, json TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS deleted_snapshots(id TEXT PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS deleted_profiles(id TEXT PRIMARY KEY);");
}

StartupRecovery plan(sqlite::Connection& connection, const fs::path& root) {
    // Jobs of every status are read, since an ended one may have leftovers too. A record that
    // cannot be parsed throws, and the plan fails with it.
    StartupRecovery plan;
    {
        auto statement = connection.prepare("SELECT json FROM jobs");
        while (statement.step()) plan.jobs.push_back(Job::parse(statement.text(0)));
    }
    {
        auto statement = connection.prepare("SELECT id FROM snapshots");
        while (statement.step()) plan.snapshot_ids.insert(statement.text(0));
    }
    {
        auto statement = connection.prepare("SELECT id FROM deleted_snapshots");
        while (statement.step()) plan.deleted_snapshot_ids.insert(statement.text(0));
    }
    {
        auto statement =
            connection.prepare("SELECT json FROM snapshots WHERE id IN (SELECT id FROM deleted_snapshots) ORDER BY rowid");
        plan.deleting = read_snapshots(statement);
    }
    {
        // Copies being deleted are left out, so report_missing_copies does not complain about
        // files that were meant to go.
        auto statement = connection.prepare(
            "SELECT json_extract(json,'$.path') FROM snapshots WHERE id NOT IN (SELECT id FROM deleted_snapshots) "
            "ORDER BY rowid");
        while (statement.step())
            if (!statement.is_null(0)) plan.copy_paths.emplace_back(statement.text(0));
    }
    // Read with the plan, before any import of this run can make a folder. A
    // folder that cannot be looked at is left for deletion to refuse: it
    // must not keep backups from starting.
    try {
        plan.unclaimed_folders = project_file::unclaimed_folders(connection, root);
    } catch (const Error&) {
    }
    auto add = [&](const fs::path& folder) {
        if (std::find(plan.archive_folders.begin(), plan.archive_folders.end(), folder) == plan.archive_folders.end())
            plan.archive_folders.push_back(folder);
    };
    add(root / "archives");
    add(archive_settings::directory(connection, root));
    // The default and the configured folder come first, as one entry if they are equal. With two
    // distinct ones this is 2, and a job naming /mnt/old adds index 2, which the loop below takes
    // as retired. Adding job folders earlier would mix the two groups.
    const std::size_t in_force = plan.archive_folders.size();
    for (const Job& job : plan.jobs)
        if (job.archive_dir) add(*job.archive_dir);
    for (std::size_t i = in_force; i < plan.archive_folders.size(); ++i)
        plan.retired_folders.emplace(plan.archive_folders[i], StartupRecovery::Held{});
    if (!plan.retired_folders.empty()) {
        // The counts decide whether an unreachable retired folder is worth a warning. A copy at
        // /mnt/old/x.tar adds 1 to the copies of /mnt/old.
        auto statement = connection.prepare("SELECT json_extract(json,'$.path') FROM snapshots");
        while (statement.step()) {
            auto held = plan.retired_folders.find(fs::path(statement.text(0)).parent_path());
            if (held != plan.retired_folders.end()) ++held->second.copies;
        }
        for (const Job& job : plan.jobs) {
            // What remains are unfinished backups with neither copy nor tombstone: each may have
            // left an archive in that folder that the catalog does not know.
            if (!job.archive_dir || job.kind != "backup" || (job.status != "running" && job.status != "interrupted") ||
                plan.snapshot_ids.contains(job.id) || plan.deleted_snapshot_ids.contains(job.id))
                continue;
            auto held = plan.retired_folders.find(*job.archive_dir);
            if (held != plan.retired_folders.end()) ++held->second.jobs;
        }
    }
    return plan;
}

Snapshot from_archive(const fs::path& path) {
    wick_core::snapshot::Inspected inspected =
        wick_core::snapshot::inspect(path, std::nullopt, std::nullopt, member_checks());
    const auto& manifest = inspected.manifest;
    // For /a/ID.tar the stem is ID. It has to equal the id in the manifest, so an archive renamed
    // to another id is refused instead of being filed under either.
    std::string stem = path.stem().native();
    if (!wick_core::text::is_utf8(stem) || stem != manifest.id)
        throw Error(std::string(
            i18n::text("UUID архива не совпадает с манифестом", "The archive UUID does not match its manifest")));
    return snapshot_of(manifest, path);
}

Snapshot snapshot_of(const wick_core::snapshot::Manifest& manifest, const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw wick_core::os_error(errno, path.string());
    Snapshot snapshot;
    snapshot.id = manifest.id;
    snapshot.profile_id = manifest.profile_id;
    snapshot.created_at = manifest.created_at;
    snapshot.bytes = static_cast<std::uint64_t>(info.st_size);
    snapshot.file_count = manifest.files.size();
    snapshot.excluded = manifest.excluded.size();
    snapshot.web = manifest.web;
    snapshot.database = manifest.database;
    snapshot.path = text_of(path);
    snapshot.base_id = manifest.base_id;
    return snapshot;
}

// The result tells the run whether to go on or to count the change. A Check changes nothing: it is
// true when no copy, tombstone or job has the id.
bool RecoveryUpdate::apply(sqlite::Connection& connection) const {
    if (const auto* check = std::get_if<Check>(&change)) return !archive_record_exists(connection, check->id, true);
    if (const auto* save_job = std::get_if<SaveJob>(&change)) {
        save(connection, save_job->job);
        return true;
    }
    // With the file gone, the row is deleted and the tombstone stays, so the archive cannot be
    // registered again. With the file present, the tombstone is lifted and the copy is an ordinary
    // one again. The result is false when the deletion was settled in the meantime and no row
    // changed.
    if (const auto* deletion = std::get_if<FinishDeletion>(&change)) {
        // Looked at again under the lock: only a row that still has its
        // tombstone is one whose deletion was cut short.
        if (deletion->file_gone)
            return connection.run("DELETE FROM snapshots WHERE id=?1 AND id IN (SELECT id FROM deleted_snapshots)",
                                  deletion->id) > 0;
        return connection.run("DELETE FROM deleted_snapshots WHERE id=?1 AND id IN (SELECT id FROM snapshots)",
                              deletion->id) > 0;
    }
    const auto& registration = std::get<Register>(change);
    // Without this test, an archive left on disk would bring back a copy of a project the user has
    // deleted.
    auto& deleted = connection.cached("SELECT EXISTS(SELECT 1 FROM deleted_profiles WHERE id=?1)");
    deleted.bind_all(registration.snapshot.profile_id);
    deleted.step();
    bool project_deleted = deleted.boolean(0);
    deleted.reset();
    if (project_deleted) return false;
    // The catalog is asked again because the archive was verified without the mutex. With no job
    // given, a job row counts as well: it would belong to a job added since the plan.
    if (archive_record_exists(connection, registration.snapshot.id, !registration.job)) return false;
    if (registration.job) {
        complete(connection, *registration.job, registration.snapshot);
    } else {
        insert_snapshot(connection, registration.snapshot, false);
    }
    return true;
}

// ---------------------------------------------------------------- the run

std::string interruption_text(const Job& job) {
    if (job.kind == "restore")
        return std::string(i18n::text(
            "Восстановление было прервано. Опубликованная папка, если она есть, сохранена; проверьте её или "
            "повторите восстановление в новую папку.",
            "The restore was interrupted. Check the output folder if it exists, or restore again to a new folder."));
    return std::string(
        i18n::text("Программа закрылась до завершения. Готовая копия не подтверждена; запустите задание заново.",
                   "Пелко closed before the backup could be confirmed. Run the backup again."));
}

Report StartupRecovery::run(const AppState& state, const Progress& progress, const Update& update) const {
    return run(state.root, progress, update);
}

namespace {

// One run of start-up recovery over its plan, in the resolved data folder:
// the report it fills and the ids of the copies the catalog knows, which
// grow as the run registers archives. Each step stands for one kind of
// leftover.
class RecoveryRun {
public:
    // Keeps references to the plan and the callbacks, which have to outlive the object. The set of
    // known ids is a copy, so the plan stays unchanged.
    RecoveryRun(const StartupRecovery& plan, fs::path root, const StartupRecovery::Progress& progress,
                const StartupRecovery::Update& update)
        : plan_(plan), root_(std::move(root)), progress_(progress), update_(update), known_(plan.snapshot_ids) {}

    void clean_working_files();
    void finish_deletions();
    void remove_unclaimed_folders();
    void register_archives();
    void report_missing_copies();
    void close_running_jobs();

    Report take_report() { return std::move(report_); }

private:
    void register_folder(const fs::path& folder, const std::map<std::string, const Job*>& by_id);
    void warn_unavailable(const fs::path& folder, const std::error_code& code);
    void register_archive(const fs::path& path, const std::map<std::string, const Job*>& by_id);

    const StartupRecovery& plan_;
    const fs::path root_;
    const StartupRecovery::Progress& progress_;
    const StartupRecovery::Update& update_;
    Report report_;
    std::set<std::string> known_;
};

// The working folders of the planned jobs, then their staging entries, one
// pass a staging folder and prefix.
void RecoveryRun::clean_working_files() {
    // Ten backup jobs that wrote to the same folder form one group with ten ids, and the folder is
    // read once.
    std::map<std::pair<fs::path, std::string>, std::set<std::string>> groups;
    for (const Job& job : plan_.jobs) {
        // The try block covers a single job: a folder that cannot be removed becomes a warning,
        // and the remaining jobs are still cleaned.
        try {
            if (cleanup_work(root_, job.id)) ++report_.removed;
        } catch (const Error& error) {
            report_.warnings.push_back(i18n::format("Не удалось очистить временные данные {}: {}",
                                                    "Could not clean up temporary files for job {} ({})", job.id,
                                                    error.full()));
        }
        // For such an id cleanup_work has already thrown and left a warning, so the job is passed
        // over without a second one.
        if (!wick_core::uuid::is_canonical(job.id)) continue;
        if (auto location = staging_location(root_, job)) groups[*location].insert(job.id);
    }
    for (const auto& [location, ids] : groups) {
        progress_(location.first);
        try {
            report_.removed += cleanup_staging(location.first, location.second, ids);
        } catch (const Error& error) {
            report_.warnings.push_back(i18n::format("Не удалось очистить временные данные в {}: {}",
                                                    "Could not clean up temporary files in {} ({})",
                                                    location.first.string(), error.full()));
        }
    }
}

// Deletions cut short between committing the tombstone and deleting the
// row: a copy whose file is gone is not offered again.
void RecoveryRun::finish_deletions() {
    for (const Snapshot& copy : plan_.deleting) {
        struct stat info {};
        const bool gone = entry_status(fs::path(copy.path), info) == ENOENT;
        // The update is sent in both cases, but only a removed row counts as deleted.
        if (update_(RecoveryUpdate{RecoveryUpdate::FinishDeletion{copy.id, gone}}) && gone) ++report_.deleted;
    }
}

void RecoveryRun::remove_unclaimed_folders() {
    for (const fs::path& folder : plan_.unclaimed_folders) {
        try {
            project_file::remove_folder(folder);
            ++report_.removed;
        } catch (const Error& error) {
            report_.warnings.push_back(i18n::format("Не удалось очистить временные данные в {}: {}",
                                                    "Could not clean up temporary files in {} ({})", folder.string(),
                                                    error.full()));
        }
    }
}

// The archives of every archive folder, in path order, that the catalog
// does not know.
void RecoveryRun::register_archives() {
    std::map<std::string, const Job*> by_id;
    // The pointers lead into the plan's own job list, which does not change during the run.
    for (const Job& job : plan_.jobs) by_id.emplace(job.id, &job);
    std::vector<fs::path> folders = plan_.archive_folders;
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) register_folder(folder, by_id);
}

void RecoveryRun::register_folder(const fs::path& folder, const std::map<std::string, const Job*>& by_id) {
    progress_(folder);
    std::error_code code;
    fs::directory_iterator entries(folder, code);
    if (code) {
        warn_unavailable(folder, code);
        return;
    }
    for (; entries != fs::directory_iterator(); entries.increment(code)) {
        if (code) {
            report_.warnings.push_back(i18n::format("Не удалось прочитать запись в {}: {}",
                                                    "Could not read an entry in {} ({})", folder.string(),
                                                    wick_core::errno_text(code.value())));
            break;
        }
        register_archive(entries->path(), by_id);
    }
}

// A folder only older jobs name matters while it holds what the catalog
// needs; one the user moved away from for good does not.
void RecoveryRun::warn_unavailable(const fs::path& folder, const std::error_code& code) {
    // A folder absent from this map is in force, so its loss is reported whatever it held. A
    // retired one with 0 copies and 0 jobs is passed over in silence.
    auto retired = plan_.retired_folders.find(folder);
    if (retired == plan_.retired_folders.end())
        report_.warnings.push_back(i18n::format("Папка архивов {} недоступна: {}",
                                                "The archive folder {} is unavailable ({})", folder.string(),
                                                wick_core::errno_text(code.value())));
    else if (retired->second.copies > 0 || retired->second.jobs > 0)
        report_.warnings.push_back(i18n::format(
            "Папка архивов {} недоступна: {}. В ней остались копии ({}) и архивы прерванных заданий ({}); "
            "подключите её диск, чтобы они снова были доступны.",
            "The archive folder {} is unavailable ({}). It still holds backups ({}) and archives of "
            "interrupted jobs ({}); connect its drive to reach them again.",
            folder.string(), wick_core::errno_text(code.value()), retired->second.copies, retired->second.jobs));
}

// One entry of an archive folder: a regular ".tar" file named by a
// canonical UUID that no copy, tombstone or other job has is verified and
// registered, completing its job when a planned backup of the same project
// wrote it.
void RecoveryRun::register_archive(const fs::path& path, const std::map<std::string, const Job*>& by_id) {
    // The cheap tests of name, type and id come before from_archive, which has to read the
    // archive, so a copy already known costs little more than an lstat.
    if (path.extension() != ".tar") return;
    struct stat info {};
    if (int error = entry_status(path, info)) {
        report_.warnings.push_back(i18n::format("Не удалось проверить {}: {}", "Could not inspect {} ({})",
                                                path.string(), wick_core::errno_text(error)));
        return;
    }
    // The status came from lstat, so a symbolic link named like an archive is skipped as well.
    if (!S_ISREG(info.st_mode)) return;
    std::string id = path.stem().native();
    if (!wick_core::text::is_utf8(id) || !wick_core::uuid::is_canonical(id)) return;
    if (known_.contains(id) || plan_.deleted_snapshot_ids.contains(id)) return;
    auto planned = by_id.find(id);
    const Job* job = planned == by_id.end() ? nullptr : planned->second;
    // Asked only for ids without a planned job, as a job's own row would make the answer false. A
    // backup started since the plan has such a row, so its archive is left to it.
    if (!job && !update_(RecoveryUpdate{RecoveryUpdate::Check{id}})) return;
    Snapshot snapshot;
    try {
        snapshot = from_archive(path);
    } catch (const Error& error) {
        report_.warnings.push_back(i18n::format("Архив {} не добавлен в историю: {}",
                                                "Could not recover archive {} ({})", id,
                                                wick_core::storage::explain(error)));
        return;
    }
    // A job of another kind or project does not match this archive, and completing it would tie
    // the copy to the wrong record.
    if (job && (job->kind != "backup" || job->profile_id != snapshot.profile_id)) {
        report_.warnings.push_back(
            i18n::format("Архив {} не добавлен в историю: профиль не совпадает с журналом",
                         "Could not recover archive {} because the project differs from the job record", id));
        return;
    }
    // A planned job can have any status here: complete overwrites an earlier "failed" or
    // "interrupted". Left empty, the copy is registered without a job.
    std::optional<Job> running;
    if (job) running = *job;
    if (update_(RecoveryUpdate{RecoveryUpdate::Register{std::move(running), std::move(snapshot)}})) {
        // close_running_jobs relies on this set to tell a finished backup from an interrupted one.
        known_.insert(id);
        ++report_.registered;
    }
}

// Files of copies in the list that are gone from a folder that is there
// (an unreachable folder has its own warning), one line a folder.
void RecoveryRun::report_missing_copies() {
    std::map<fs::path, std::pair<std::size_t, fs::path>> missing;
    for (const fs::path& path : plan_.copy_paths) {
        struct stat info {};
        // Only a definite ENOENT counts. A permission error, for instance, leaves open whether the
        // file is there.
        if (entry_status(path, info) != ENOENT) continue;
        std::error_code code;
        if (!fs::is_directory(path.parent_path(), code)) continue;
        auto& [count, first] = missing[path.parent_path()];
        // A new entry starts at 0. If a.tar, b.tar and c.tar are gone from one folder and come in
        // that order, the count ends at 3 and a.tar is the example in the text.
        if (count++ == 0) first = path.filename();
    }
    for (const auto& [folder, gone] : missing)
        report_.warnings.push_back(i18n::format(
            "В папке архивов {} нет файлов копий из истории ({}), например {}: их переместили или удалили. Верните "
            "файлы на место или уберите эти копии из истории.",
            "The archive folder {} is missing the files of backups in the list ({}), such as {}: they were moved or "
            "deleted. Put the files back or remove those backups from the list.",
            folder.string(), gone.first, gone.second.string()));
}

// A job still running is completed when its archive is registered by now,
// else interrupted.
void RecoveryRun::close_running_jobs() {
    for (const Job& planned : plan_.jobs) {
        // Works from the plan's list, so a job started since is not in it and stays untouched.
        if (planned.status != "running") continue;
        Job job = planned;
        job.finished_at = now();
        // Besides archives registered in this run, this covers a copy that was in the catalog
        // before it while its job still said "running". Running checks and restores end as
        // interrupted whatever they achieved.
        if (job.kind == "backup" && known_.contains(job.id)) {
            job.status = "completed";
            job.error.reset();
        } else {
            job.status = "interrupted";
            job.error = interruption_text(job);
            ++report_.interrupted;
        }
        update_(RecoveryUpdate{RecoveryUpdate::SaveJob{std::move(job)}});
    }
}

}  // namespace

Report StartupRecovery::run(const fs::path& data_root, const Progress& progress, const Update& update) const {
    std::error_code code;
    fs::path root = fs::canonical(data_root, code);
    if (code) throw wick_core::os_error(code.value(), data_root.string());
    // cleanup_work fails when the work folder is missing, so the folder is made before the first
    // step.
    wick_core::storage::private_dir(root / "work");
    RecoveryRun run(*this, root, progress, update);
    // Registering comes before closing: in the reverse order a backup with an intact archive would
    // be counted as interrupted, although registering it later completes its row.
    run.clean_working_files();
    run.finish_deletions();
    run.remove_unclaimed_folders();
    run.register_archives();
    run.report_missing_copies();
    run.close_running_jobs();
    wick_core::storage::sync_dir(root / "archives");
    return run.take_report();
}

}  // namespace wick_desktop::recovery

namespace wick_desktop {

Result<recovery::StartupRecovery> prepare_startup_recovery(AppState& state) {
    return answer([&] {
        return state.catalog.with([&](sqlite::Connection& connection) {
            recovery::StartupRecovery plan = recovery::plan(connection, state.root);
            // Set while the mutex is still held and only after the plan was read: a job that waits
            // for the flag is inserted later and is not in the plan. If planning throws, the flag
            // is not set here, and inspect_archive goes on refusing.
            state.recovery_planned.store(true, std::memory_order_seq_cst);
            return plan;
        });
    });
}

Result<recovery::Report> run_startup_recovery(AppState& state, const recovery::StartupRecovery& plan,
                                              const recovery::StartupRecovery::Progress& progress) {
    return answer([&] {
        power::Awake awake = power::Awake::acquire();
        recovery::Report report = plan.run(state, progress, [&](const recovery::RecoveryUpdate& update) {
            // Each update takes the mutex on its own, so other threads can use the catalog while
            // the run verifies an archive.
            return state.catalog.with([&](sqlite::Connection& connection) { return update.apply(connection); });
        });
        // Reached only if the run did not throw; warnings in the report do not prevent it.
        state.recovery_complete.store(true, std::memory_order_release);
        // Secrets of projects deleted while the credential store did not
        // answer; what it refuses now waits for its next answer.
        credentials::drain_queue(state);
        return report;
    });
}

}  // namespace wick_desktop
