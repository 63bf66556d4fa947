// Fakes for the application core's tests: a project form that records what
// the App asks of it, and services whose answers a test scripts.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_iced/app.hpp"
#include "tarnwick_iced/runtime.hpp"
#include "tarnwick_iced/services.hpp"
#include "wick_core/error.hpp"

namespace tarnwick_test {

namespace app = tarnwick_iced::app;
namespace form = tarnwick_iced::form;
namespace pending = tarnwick_iced::pending;

// Ids the fake form model gives its fields.
inline constexpr auto HOST = static_cast<form::Field>(1);
inline constexpr auto FOLDER = static_cast<form::Field>(2);
inline constexpr auto NAME = static_cast<form::Field>(3);

struct FakeForm final : app::ProjectForm {
    std::map<int, std::string> texts;
    std::optional<std::string> session;
    std::optional<pending::Preview> preview;
    std::string id;
    std::string source_kind = "sftp";
    std::string root;
    bool locked = false;
    std::optional<std::string> prepare_error;

    void change(form::Field field, std::string_view text) override { texts[int(field)] = std::string(text); }
    void choose(form::Choice, std::string_view) override {}
    void flag(form::Flag, bool) override {}
    void set_pin(bool, const std::string& fingerprint) override { texts[100] = fingerprint; }
    void set_folder(const std::string& path) override { texts[int(FOLDER)] = path; }
    std::optional<std::string> folder_session() const override { return session; }
    void set_folder_session(std::optional<std::string> value) override { session = std::move(value); }
    void set_preview(std::optional<pending::Preview> value) override { preview = std::move(value); }
    void set_preview_offset(std::uint64_t) override {}
    void mark_connection_locked() override { locked = true; }
    std::string project_id() const override { return id; }
    std::string kind() const override { return source_kind; }
    app::PreparedProject prepare() const override {
        if (prepare_error) throw wick_core::Error(*prepare_error).context("Project settings");
        app::PreparedProject prepared;
        prepared.profile.id = id;
        prepared.profile.name = "site";
        return prepared;
    }
    wick_core::source::SourceConfig source() const override {
        wick_core::source::SourceConfig config;
        config.kind = source_kind;
        config.root = root;
        return config;
    }
    std::optional<pending::HttpSecrets> http_secret_draft() const override { return std::nullopt; }
    std::optional<wick_core::SecretString> source_password() const override { return std::nullopt; }
    std::pair<std::string, std::uint16_t> host_for_pin(bool) const override { return {"127.0.0.1", 22}; }
};

// The last form the factory built, for the test to look at.
struct FakeForms final : app::Forms {
    mutable FakeForm* last = nullptr;
    std::unique_ptr<app::ProjectForm> create() const override { return keep(std::make_unique<FakeForm>()); }
    std::unique_ptr<app::ProjectForm> from_profile(const wick_desktop::Profile& profile) const override {
        auto made = std::make_unique<FakeForm>();
        made->id = profile.id;
        made->source_kind = profile.source.kind;
        return keep(std::move(made));
    }
    app::ScheduleTab schedule_tab(const std::optional<pending::Schedule>& schedule) const override {
        app::ScheduleTab tab;
        tab.enabled = schedule.has_value();
        if (schedule) tab.days = std::to_string(schedule->every_days);
        return tab;
    }
    app::PolicyTab policy_tab(const wick_desktop::backup_management::Policy& policy) const override {
        return {policy.keep_latest ? std::to_string(*policy.keep_latest) : std::string(), policy.incremental};
    }
    pending::ScheduleSettings schedule_settings(const app::ScheduleTab& tab) const override {
        if (tab.days.empty()) throw wick_core::Error("Enter the interval in days").context("Schedule");
        return {static_cast<std::uint16_t>(std::stoi(tab.days)), 0};
    }
    bool connection_field(form::Field field) const override { return field == HOST; }
    bool connection_choice(form::Choice) const override { return true; }
    bool connection_flag(form::Flag) const override { return true; }

private:
    std::unique_ptr<app::ProjectForm> keep(std::unique_ptr<FakeForm> made) const {
        last = made.get();
        return made;
    }
};

// Services whose answers the test sets; every call is counted by name.
struct ScriptedServices : app::UnavailableServices {
    mutable std::mutex mutex;
    std::map<std::string, int> calls;
    std::vector<std::string> closed_sessions;
    app::Overview current;
    std::function<app::Result<app::BackupResult>(const app::BackupSink&)> backup = [](const app::BackupSink&) {
        return app::Result<app::BackupResult>(app::BackupResult());
    };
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
    app::Result<app::Done> close_remote_directory(const app::State&, const std::string& session) override {
        std::lock_guard lock(mutex);
        closed_sessions.push_back(session);
        return app::Done{};
    }
    app::Result<pending::PreparedBackup> prepare_backup(const app::State&, const std::string& id) override {
        called("prepare_backup");
        pending::PreparedBackup prepared;
        prepared.job.id = "job-" + id;
        prepared.job.profile_id = id;
        return prepared;
    }
    app::Result<std::optional<pending::PreparedBackup>> prepare_scheduled_backup(
        const app::State&, const std::string& id, const pending::Schedule& schedule,
        const pending::LocalDateTime&) override {
        called("prepare_scheduled_backup:" + id);
        std::lock_guard lock(mutex);
        if (!claim_wins) return std::optional<pending::PreparedBackup>();
        auto& stored = current.schedules[id];
        if (!(stored == schedule)) return std::optional<pending::PreparedBackup>();
        stored.next_date->day += 1;
        pending::PreparedBackup prepared;
        prepared.job.id = "job-" + id;
        return std::optional(prepared);
    }
    app::Result<app::BackupResult> run_backup(const app::State&, pending::PreparedBackup,
                                              const wick_core::cancel::Cancellation&,
                                              const app::BackupSink& sink) override {
        called("run_backup");
        return backup(sink);
    }
    app::Result<bool> archive_info(const std::string&, bool) override {
        called("archive_info");
        return false;
    }
    app::Result<pending::Inspection> inspect_archive(const app::State&, const std::string& path,
                                                     const std::optional<wick_core::SecretString>&,
                                                     const std::optional<std::string>&) override {
        called("inspect_archive");
        return pending::Inspection{path, std::nullopt, 3};
    }
};

}  // namespace tarnwick_test
