/*
 * Gathers what the main window shows into one shared object. The recent jobs are read first
 * because the list of copies is built from them, and the catalog mutex is held for the whole read
 * so that counts, jobs and copies agree. Progress has its own lock and is matched against the jobs
 * already read.
 */
#include "wick_desktop/jobs/overview.hpp"

#include <algorithm>
#include <set>

#include "wick_core/transfer.hpp"
#include "wick_desktop/projects/archive_settings.hpp"

namespace wick_desktop {

std::vector<Snapshot> snapshot_summaries(sqlite::Connection& connection, const std::vector<recovery::Job>& jobs) {
    // A project without copies makes the inner query NULL, so the join drops it.
    auto& newest = connection.cached(
        "SELECT s.json FROM profiles AS p JOIN snapshots AS s ON s.id=("
        "SELECT id FROM snapshots WHERE json_extract(json,'$.profile_id')=p.id "
        "ORDER BY created_at DESC, id DESC LIMIT 1) ORDER BY p.rowid");
    newest.reset();
    std::vector<Snapshot> out = read_snapshots(newest);
    std::set<std::string> seen;
    for (const Snapshot& snapshot : out) seen.insert(snapshot.id);
    auto& by_id = connection.cached("SELECT json FROM snapshots WHERE id=?1");
    for (const recovery::Job& job : jobs) {
        // A backup's copy carries the id of its job. The insert reports false for an id already
        // listed, and a job without a copy, such as a failed one, just adds no row.
        if (!seen.insert(job.id).second) continue;
        by_id.bind_all(job.id);
        std::vector<Snapshot> found = read_snapshots(by_id);
        for (Snapshot& snapshot : found) out.push_back(std::move(snapshot));
    }
    std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    return out;
}

Result<std::shared_ptr<Overview>> overview(AppState& state) {
    return answer([&] {
        auto result = std::make_shared<Overview>();
        Overview& view = *result;
        state.catalog.with([&](sqlite::Connection& connection) {
            view.jobs = recovery::recent(connection);
            // The sum over no rows is NULL; coalesce makes it 0 for an empty catalog.
            auto& totals = connection.cached(
                "SELECT count(*), coalesce(sum(CAST(json_extract(json,'$.bytes') AS INTEGER)),0) FROM snapshots");
            totals.reset();
            totals.step();
            view.snapshot_count = totals.unsigned_integer(0);
            view.total_bytes = totals.unsigned_integer(1);
            totals.reset();
            view.profiles = profiles::all(connection);
            view.schedules = backup_schedule::list(connection);
            view.policies = backup_management::policies(connection);
            view.snapshots = snapshot_summaries(connection, view.jobs);
            std::filesystem::path folder = archive_settings::directory(connection, state.root);
            view.archive_dir = wick_core::transfer::utf8_lossy(folder.native());
            view.archive_dir_is_default = folder == state.root / "archives";
        });
        state.progress.with([&](const std::optional<BackupProgress>& progress) {
            if (!progress) return;
            // Without this test, progress left in the slot would be shown for a job that has
            // already ended.
            bool running = std::any_of(view.jobs.begin(), view.jobs.end(), [&](const recovery::Job& job) {
                return job.id == progress->job_id && job.status == "running";
            });
            if (running) view.progress = *progress;
        });
        view.version = std::string(PROGRAM_VERSION);
        return result;
    });
}

}  // namespace wick_desktop
