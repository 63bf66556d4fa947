// The desktop services as the application core calls them: one function per
// operation, named after the service function it stands for.
//
// Every function runs on a background operation's thread, takes the shared
// service state and answers its value or a ready-to-show text in the calling
// thread's language. `desktop_services()` calls the desktop library; only the
// update check and installation, which this build does not have yet, answer
// "This operation is not available yet". Tests hand the App their own
// implementation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnwick_iced/app/message.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_desktop/jobs/backup_log.hpp"
#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/jobs/backup_progress.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace tarnwick_iced::app {

using State = std::shared_ptr<wick_desktop::AppState>;
using wick_desktop::Done;
using BackupSink = wick_desktop::EventSink;
// A scheduled run: the schedule as the overview showed it, and the tick's
// local date and time.
using ScheduledRun = std::pair<wick_desktop::backup_schedule::Schedule, wick_desktop::backup_schedule::LocalDateTime>;

// The open catalog: the service state and the window program's lock file.
struct OpenCatalog {
    State state;
    std::shared_ptr<wick_desktop::LockFile> lock;
};

// The text of a service this build does not have.
std::string not_available();

class Services {
public:
    virtual ~Services() = default;

    // tarnwick_iced::catalog
    virtual Result<OpenCatalog> open_catalog(const std::filesystem::path& data_dir, bool started_for_update) = 0;
    virtual Result<Language> catalog_language(const State& state) = 0;
    virtual Result<Done> set_language(const State& state, Language language) = 0;

    // Start-up recovery and the overview.
    virtual Result<wick_desktop::recovery::StartupRecovery> prepare_startup_recovery(const State& state) = 0;
    virtual Result<wick_desktop::recovery::Report> run_startup_recovery(
        const State& state, const wick_desktop::recovery::StartupRecovery& plan,
        const wick_desktop::recovery::StartupRecovery::Progress& progress) = 0;
    virtual Result<Overview> overview(const State& state) = 0;

    // Backups: the admission (a scheduled one claims its slot first), then the
    // run, under the cancellation the caller entered. `admitted` hears the
    // job once the backup is admitted, before the run starts. None when a
    // scheduled run is no longer due or another claim won: no backup, no job.
    virtual Result<std::optional<BackupResult>> backup(const State& state, const std::string& project_id,
                                                       const std::optional<ScheduledRun>& scheduled,
                                                       const wick_core::cancel::Cancellation& cancel,
                                                       const std::function<void(const wick_desktop::recovery::Job&)>& admitted,
                                                       const BackupSink& sink) = 0;

    // History, logs and jobs.
    virtual Result<wick_desktop::SnapshotPage> snapshot_page(const State& state, const std::string& project_id,
                                                             const std::optional<HistoryCursor>& cursor) = 0;
    virtual Result<wick_desktop::backup_log::Tail> read_backup_log(const State& state, const std::string& job_id) = 0;
    virtual Result<Done> export_backup_log(const State& state, const std::string& job_id,
                                           const std::filesystem::path& path) = 0;
    virtual Result<Done> acknowledge_job(const State& state, const std::string& job_id) = 0;

    // Projects and their settings.
    virtual Result<std::string> save_profile(const State& state, wick_desktop::Profile profile,
                                             wick_desktop::ProfileSecrets secrets,
                                             const std::optional<std::string>& folder_session) = 0;
    virtual Result<Done> test_connection(const State& state, wick_desktop::Profile profile,
                                         wick_desktop::ProfileSecrets secrets) = 0;
    virtual Result<Done> save_schedule(const State& state, const std::string& project_id,
                                       const wick_desktop::backup_schedule::Settings& settings) = 0;
    virtual Result<Done> save_policy(const State& state, const std::string& project_id,
                                     const wick_desktop::backup_management::Policy& policy) = 0;
    virtual Result<Done> set_pinned(const State& state, const std::string& snapshot_id, bool pinned) = 0;
    // Deletions answer the notes of what they could not do (an archive file
    // out of reach, secrets the credential store did not delete yet). A
    // project deletion that meets damaged copies' files not in `discard`
    // changes nothing and names them.
    virtual Result<wick_desktop::deletion::ProjectDeletion> delete_project(const State& state,
                                                                          const std::string& project_id,
                                                                          const std::vector<std::string>& discard) = 0;
    virtual Result<std::vector<std::string>> delete_archive(const State& state, const std::string& snapshot_id) = 0;
    // Removes from the list a copy whose archive cannot be read, leaving its
    // file; answers the note that says where the file stays.
    virtual Result<std::string> forget_archive(const State& state, const std::string& snapshot_id) = 0;
    // The same for a damaged archive in the archive folder under the copy's
    // identifier, whose file is deleted too.
    virtual Result<std::string> discard_damaged_archive(const State& state, const std::string& snapshot_id) = 0;
    virtual Result<Done> set_archive_directory(const State& state,
                                               const std::optional<std::filesystem::path>& folder) = 0;
    virtual bool uses_ssh_agent(const wick_desktop::Profile& profile) = 0;
    virtual Result<Done> export_project(const State& state, const std::string& project_id,
                                        const wick_core::SecretString& password, const std::filesystem::path& path) = 0;
    // The new project id and whether it signs in with the SSH agent.
    virtual Result<std::pair<std::string, bool>> import_project(const State& state, const std::filesystem::path& path,
                                                                const wick_core::SecretString& password) = 0;

    // Archives.
    virtual Result<bool> archive_info(const std::string& path, bool restore) = 0;  // needs a password
    virtual Result<wick_desktop::Inspection> inspect_archive(const State& state, const std::string& path,
                                                        const std::optional<wick_core::SecretString>& password,
                                                        const std::optional<std::string>& restore_to) = 0;
    virtual Result<Done> reveal_archive(const State& state, const std::string& snapshot_id) = 0;

    // Connections, previews and remote folders (the caller entered the
    // cancellation handle of the request).
    virtual Result<wick_core::web::Preview> preview_http(const State& state, const std::string& project_id,
                                                         const wick_core::source::SourceConfig& source,
                                                         const std::optional<wick_core::SecretString>& draft) = 0;
    virtual Result<std::string> open_remote_directory(const State& state, const std::string& project_id,
                                                      const wick_core::source::SourceConfig& source,
                                                      const std::optional<wick_core::SecretString>& password) = 0;
    // The listed folder's canonical path and its subfolders.
    virtual Result<std::pair<std::string, std::vector<std::string>>> list_remote_directory(
        const State& state, const std::string& session, const std::optional<std::string>& folder) = 0;
    virtual Result<Done> close_remote_directory(const State& state, const std::string& session) = 0;
    virtual Result<std::string> inspect_host(const std::string& host, std::uint16_t port) = 0;

    // The program's own.
    virtual bool update_channel_configured() = 0;
    virtual Result<std::optional<Release>> check_updates() = 0;
    virtual Result<Done> install_update(const State& state, const Release& release) = 0;
    virtual Result<Done> open_website() = 0;
};

// Answers "This operation is not available yet" to everything; a base for
// services that provide only some operations.
class UnavailableServices : public Services {
public:
    Result<OpenCatalog> open_catalog(const std::filesystem::path& data_dir, bool started_for_update) override;
    Result<Language> catalog_language(const State& state) override;
    Result<Done> set_language(const State& state, Language language) override;
    Result<wick_desktop::recovery::StartupRecovery> prepare_startup_recovery(const State& state) override;
    Result<wick_desktop::recovery::Report> run_startup_recovery(
        const State& state, const wick_desktop::recovery::StartupRecovery& plan,
        const wick_desktop::recovery::StartupRecovery::Progress& progress) override;
    Result<Overview> overview(const State& state) override;
    Result<std::optional<BackupResult>> backup(const State& state, const std::string& project_id,
                                               const std::optional<ScheduledRun>& scheduled,
                                               const wick_core::cancel::Cancellation& cancel,
                                               const std::function<void(const wick_desktop::recovery::Job&)>& admitted,
                                               const BackupSink& sink) override;
    Result<wick_desktop::SnapshotPage> snapshot_page(const State& state, const std::string& project_id,
                                                     const std::optional<HistoryCursor>& cursor) override;
    Result<wick_desktop::backup_log::Tail> read_backup_log(const State& state, const std::string& job_id) override;
    Result<Done> export_backup_log(const State& state, const std::string& job_id,
                                   const std::filesystem::path& path) override;
    Result<Done> acknowledge_job(const State& state, const std::string& job_id) override;
    Result<std::string> save_profile(const State& state, wick_desktop::Profile profile,
                                     wick_desktop::ProfileSecrets secrets,
                                     const std::optional<std::string>& folder_session) override;
    Result<Done> test_connection(const State& state, wick_desktop::Profile profile,
                                 wick_desktop::ProfileSecrets secrets) override;
    Result<Done> save_schedule(const State& state, const std::string& project_id,
                               const wick_desktop::backup_schedule::Settings& settings) override;
    Result<Done> save_policy(const State& state, const std::string& project_id,
                             const wick_desktop::backup_management::Policy& policy) override;
    Result<Done> set_pinned(const State& state, const std::string& snapshot_id, bool pinned) override;
    Result<wick_desktop::deletion::ProjectDeletion> delete_project(const State& state, const std::string& project_id,
                                                                  const std::vector<std::string>& discard) override;
    Result<std::vector<std::string>> delete_archive(const State& state, const std::string& snapshot_id) override;
    Result<std::string> forget_archive(const State& state, const std::string& snapshot_id) override;
    Result<std::string> discard_damaged_archive(const State& state, const std::string& snapshot_id) override;
    Result<Done> set_archive_directory(const State& state, const std::optional<std::filesystem::path>& folder) override;
    bool uses_ssh_agent(const wick_desktop::Profile& profile) override;
    Result<Done> export_project(const State& state, const std::string& project_id,
                                const wick_core::SecretString& password, const std::filesystem::path& path) override;
    Result<std::pair<std::string, bool>> import_project(const State& state, const std::filesystem::path& path,
                                                        const wick_core::SecretString& password) override;
    Result<bool> archive_info(const std::string& path, bool restore) override;
    Result<wick_desktop::Inspection> inspect_archive(const State& state, const std::string& path,
                                                const std::optional<wick_core::SecretString>& password,
                                                const std::optional<std::string>& restore_to) override;
    Result<Done> reveal_archive(const State& state, const std::string& snapshot_id) override;
    Result<wick_core::web::Preview> preview_http(const State& state, const std::string& project_id,
                                                 const wick_core::source::SourceConfig& source,
                                                 const std::optional<wick_core::SecretString>& draft) override;
    Result<std::string> open_remote_directory(const State& state, const std::string& project_id,
                                              const wick_core::source::SourceConfig& source,
                                              const std::optional<wick_core::SecretString>& password) override;
    Result<std::pair<std::string, std::vector<std::string>>> list_remote_directory(
        const State& state, const std::string& session, const std::optional<std::string>& folder) override;
    Result<Done> close_remote_directory(const State& state, const std::string& session) override;
    Result<std::string> inspect_host(const std::string& host, std::uint16_t port) override;
    bool update_channel_configured() override;
    Result<std::optional<Release>> check_updates() override;
    Result<Done> install_update(const State& state, const Release& release) override;
    Result<Done> open_website() override;
};

// The services of the desktop library; secrets go to `store`, the system's
// credential store when none is given.
std::shared_ptr<Services> desktop_services(std::shared_ptr<wick_desktop::credentials::Store> store = nullptr);

}  // namespace tarnwick_iced::app
