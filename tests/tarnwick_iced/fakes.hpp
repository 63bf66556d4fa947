// Fakes for the application core's tests: services whose answers a test
// scripts.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/app/runtime.hpp"
#include "tarnwick_iced/app/services.hpp"
#include "wick_core/error.hpp"

namespace tarnwick_test {

namespace app = tarnwick_iced::app;
namespace form = tarnwick_iced::form;
using wick_desktop::backup_schedule::LocalDateTime;
using wick_desktop::backup_schedule::Schedule;

// Services whose answers the test sets; every call is counted by name.
struct ScriptedServices : app::UnavailableServices {
    mutable std::mutex mutex;
    std::map<std::string, int> calls;
    std::vector<std::string> closed_sessions;
    app::Overview current;
    std::function<app::Result<app::BackupResult>(const app::BackupSink&)> backup_run = [](const app::BackupSink&) {
        return app::Result<app::BackupResult>(app::BackupResult());
    };
    // A manual backup's admission refused with this text.
    std::optional<std::string> refuse_admission;
    // Whether a scheduled claim wins; a won claim moves the schedule on a day.
    bool claim_wins = true;

    int count(const std::string& name) const {
        std::lock_guard lock(mutex);
        auto found = calls.find(name);
        return found == calls.end() ? 0 : found->second;
    }
    void called(const std::string& name) {
        std::lock_guard lock(mutex);
        ++calls[name];
    }

    app::Result<app::Overview> overview(const app::State&) override {
        called("overview");
        std::lock_guard lock(mutex);
        return current;
    }
    app::Result<app::Done> set_language(const app::State&, app::Language) override {
        called("set_language");
        return app::Done{};
    }
    app::Result<wick_desktop::SnapshotPage> snapshot_page(const app::State&, const std::string&,
                                                          const std::optional<app::HistoryCursor>&) override {
        called("snapshot_page");
        return wick_desktop::SnapshotPage{};
    }
    // What forgetting a copy answers.
    app::Result<std::string> forget_answer = std::string("The backup was removed from the list");
    app::Result<std::string> forget_archive(const app::State&, const std::string& id) override {
        called("forget_archive:" + id);
        std::lock_guard lock(mutex);
        return forget_answer;
    }
    app::Result<std::string> discard_damaged_archive(const app::State&, const std::string& id) override {
        called("discard_damaged_archive:" + id);
        std::lock_guard lock(mutex);
        return forget_answer;
    }
    // The copies whose damaged files a project deletion finds: it changes
    // nothing and names them until every one is among those agreed to.
    std::vector<wick_desktop::deletion::DamagedCopy> damaged_files;
    app::Result<wick_desktop::deletion::ProjectDeletion> delete_project(const app::State&, const std::string& id,
                                                                        const std::vector<std::string>& discard) override {
        std::string agreed;
        for (const std::string& copy : discard) agreed += ":" + copy;
        called("delete_project:" + id + agreed);
        std::lock_guard lock(mutex);
        for (const auto& file : damaged_files)
            if (std::find(discard.begin(), discard.end(), file.id) == discard.end())
                return wick_desktop::deletion::ProjectDeletion{{}, damaged_files};
        return wick_desktop::deletion::ProjectDeletion{};
    }
    app::Result<app::Done> close_remote_directory(const app::State&, const std::string& session) override {
        std::lock_guard lock(mutex);
        closed_sessions.push_back(session);
        return app::Done{};
    }
    // A manual backup is admitted at once; a scheduled one only while its
    // claim wins and the schedule is still the one seen, and then moves the
    // schedule on a day.
    app::Result<std::optional<app::BackupResult>> backup(
        const app::State&, const std::string& id, const std::optional<app::ScheduledRun>& scheduled,
        const wick_core::cancel::Cancellation&, const std::function<void(const wick_desktop::recovery::Job&)>& admitted,
        const app::BackupSink& sink) override {
        wick_desktop::recovery::Job job;
        job.id = "job-" + id;
        job.profile_id = id;
        if (scheduled) {
            called("prepare_scheduled_backup:" + id);
            std::lock_guard lock(mutex);
            if (!claim_wins) return std::optional<app::BackupResult>();
            auto& stored = current.schedules[id];
            if (!(stored == scheduled->first)) return std::optional<app::BackupResult>();
            stored.next_date = wick_desktop::backup_schedule::add_days(stored.next_date, 1);
        } else {
            called("prepare_backup");
            if (refuse_admission) return app::Result<std::optional<app::BackupResult>>::failure(*refuse_admission);
        }
        if (admitted) admitted(job);
        called("run_backup");
        auto run = backup_run(sink);
        if (!run) return app::Result<std::optional<app::BackupResult>>::failure(run.error());
        return std::optional<app::BackupResult>(std::move(*run));
    }
    app::Result<bool> archive_info(const std::string&, bool) override {
        called("archive_info");
        return false;
    }
    app::Result<wick_desktop::Inspection> inspect_archive(const app::State&, const std::string& path,
                                                          const std::optional<wick_core::SecretString>&,
                                                          const std::optional<std::string>& restore_to) override {
        called("inspect_archive");
        wick_desktop::Inspection inspected;
        inspected.manifest.id = path;
        inspected.restored = restore_to;
        return inspected;
    }
};

}  // namespace tarnwick_test
