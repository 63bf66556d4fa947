// The one message enumeration of the user interface and the small value
// types its messages carry.
//
// Everything that can change the interface's state arrives as one `Message`:
// a click or keystroke of a view, a timer tick, the status-bar menu, a window
// event, or the answer of a background operation. Messages are values: a copy
// copies every payload, and nothing in a message refers to the App record.
// Payloads that hold a typed password or a secret field are wiping
// `SecretString`s, so copies of a message leave no plain copy of the secret.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick_iced/form/form.hpp"
#include "tarnwick_iced/updater/update_check.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/web/crawl/preview.hpp"
#include "wick_desktop/jobs/backup_log.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/jobs/inspection.hpp"
#include "wick_desktop/jobs/overview.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace tarnwick_iced::app {

using wick_core::i18n::Language;
using wick_desktop::Result;
using Overview = wick_desktop::Overview;
using OverviewBox = std::shared_ptr<const Overview>;
using WindowId = std::uint64_t;
using RequestId = std::string;  // a version-4 UUID

// The page shown in the main window.
struct Page {
    struct Projects {};
    struct Project {
        std::string id;
    };
    struct Tasks {};
    struct Settings {};
    struct VersionHistory {};
    std::variant<Projects, Project, Tasks, Settings, VersionHistory> value;

    static Page projects() { return {Projects{}}; }
    static Page project(std::string id) { return {Project{std::move(id)}}; }
    static Page tasks() { return {Tasks{}}; }
    static Page settings() { return {Settings{}}; }
    static Page version_history() { return {VersionHistory{}}; }
    // The project id of a project page, else null.
    const std::string* project_id() const {
        auto* page = std::get_if<Project>(&value);
        return page ? &page->id : nullptr;
    }
    // Same variant, and for a project page the same id byte for byte.
    friend bool operator==(const Page& a, const Page& b) {
        if (a.value.index() != b.value.index()) return false;
        auto* left = a.project_id();
        return !left || *left == *b.project_id();
    }
};

enum class ProjectTab : std::uint8_t { Backups, Options, Schedule, BackupManagement };

// A pending delete confirmation.
struct DeleteTarget {
    enum class Kind : std::uint8_t { Archive, Project };
    Kind kind;
    std::string id;  // the snapshot id or the project id
    bool damaged = false;  // an archive whose damaged file the user asked to delete
    // For a project: the copies whose damaged files its deletion found; the
    // prompt names them and a confirmed deletion deletes them too.
    std::vector<wick_desktop::deletion::DamagedCopy> damaged_copies;
    static DeleteTarget archive(std::string id) { return {Kind::Archive, std::move(id)}; }
    static DeleteTarget project(std::string id) { return {Kind::Project, std::move(id)}; }
    friend bool operator==(const DeleteTarget&, const DeleteTarget&) = default;
};

// Which native file or folder dialog to open and how its answer is used.
struct Dialog {
    struct FormFile {
        form::Field field;
    };
    struct ArchiveFolder {};
    struct OpenArchive {
        bool restore = false;
    };
    struct RestoreDestination {
        std::string archive;
    };
    struct ExportLog {
        std::string job_id;
    };
    struct ImportProject {};
    struct ExportProject {};
    std::variant<FormFile, ArchiveFolder, OpenArchive, RestoreDestination, ExportLog, ImportProject, ExportProject>
        value;
};

// A newer release offered to this computer.
using Release = updater::Release;

struct UpdateStatus {
    struct Idle {};
    struct Checking {};
    struct UpToDate {};
    struct Available {
        Release release;
    };
    struct Failed {
        std::string error;
    };
    std::variant<Idle, Checking, UpToDate, Available, Failed> value;
    bool checking() const { return std::holds_alternative<Checking>(value); }
};

// What a finished command hands back inside `Message::Done`.
struct Outcome {
    struct HistoryChanged {};
    struct Updated {
        OverviewBox overview;
        std::optional<std::string> note;
    };
    struct ProjectSaved {
        std::string project_id;
        OverviewBox overview;
    };
    struct ProjectImported {
        std::string project_id;
        bool uses_ssh_agent = false;
    };
    struct ProjectExported {};
    struct Deleted {
        DeleteTarget target;
        std::vector<std::string> notes;  // what the deletion could not do
        bool forgotten = false;          // removed from the list, the file left in place
    };
    // A project deletion that changed nothing: the user is to be asked about
    // the damaged files in `target`.
    struct DamagedFound {
        DeleteTarget target;
    };
    struct ConnectionVerified {
        OverviewBox overview;
    };
    struct LanguageChanged {
        Language language;
    };
    struct ArchiveOpened {
        std::string path;
        std::optional<std::string> restore_to;
        bool needs_password = false;
    };
    struct Inspected {
        OverviewBox overview;
        std::shared_ptr<const wick_desktop::Inspection> inspection;
    };
    struct LogOpened {
        std::string job_id;
        wick_desktop::backup_log::Tail tail;
    };
    struct Restart {};
    struct Note {
        std::string text;
    };
    std::variant<HistoryChanged, Updated, ProjectSaved, ProjectImported, ProjectExported, Deleted, DamagedFound,
                 ConnectionVerified, LanguageChanged, ArchiveOpened, Inspected, LogOpened, Restart, Note>
        value;
};

// The result of opening the catalog, carried by `Message::Ready`.
struct Opened {
    std::shared_ptr<wick_desktop::AppState> state;
    std::shared_ptr<wick_desktop::LockFile> lock;
    OverviewBox overview;
    std::shared_ptr<const wick_desktop::recovery::StartupRecovery> recovery;
    Language language = Language::Russian;
};

// The remote folder browser of the project form.
struct Browser {
    std::string path;
    std::vector<std::string> directories;
    std::optional<std::string> error;
    std::string session;  // the remote folder session's UUID
    bool reconnect = false;
    friend bool operator==(const Browser&, const Browser&) = default;
};

// The cursor of a history page: created_at and snapshot id.
using HistoryCursor = wick_desktop::SnapshotCursor;
// The run's result: the new copy, or none for a stopped run.
using BackupResult = std::optional<wick_desktop::Snapshot>;

namespace msg {
// `discard`: leave a new project's form with its entries, answering the
// question the first press asked.
struct Navigate { Page page; bool discard = false; };
struct StayOnForm {};
struct OpenProgramWebsite {};
struct ProgramWebsiteOpened { Result<wick_desktop::Done> result; };
struct SetLanguage { Language language; };
struct SelectProjectTab { ProjectTab tab; };
struct ScheduleEnabled { bool value; };
struct ScheduleDays { std::string text; };
struct ScheduleTime { std::string text; };
struct SaveSchedule {};
struct KeepLatest { std::string text; };
struct Incremental { bool value; };
struct SavePolicy {};
struct SetPinned { std::string snapshot_id; bool pinned; };
struct LoadHistory { std::optional<HistoryCursor> cursor; };
struct HistoryLoaded { Result<wick_desktop::SnapshotPage> result; RequestId request; };
struct NewProject {};
struct CancelForm {};
struct ExportProject { std::string project_id; };
struct ProjectPassword { wick_core::SecretString text; };
struct ConfirmProjectPassword { wick_core::SecretString text; };
struct SubmitProjectTransfer {};
struct CancelProjectTransfer {};
struct AskDelete { DeleteTarget target; };
struct CancelDelete {};
struct ConfirmDelete {};
// Removes the pending archive target from the list, leaving its file.
struct ForgetArchive {};
// Turns the pending archive target's prompt into the one that deletes its
// damaged file; `ForgetArchive` then deletes the file with the record.
struct AskDiscardDamaged {};
// Any field of the form, secret ones included, so the text is always wiped.
struct FieldChanged { wick_core::SecretString text; form::Field field; };
struct OptionChosen { std::string text; form::Choice choice; };
struct FlagToggled { form::Flag flag; bool value; };
struct SaveProject {};
struct TestConnection {};
// Stops a running connection test; its late answer is dropped.
struct CancelTest {};
struct ConnectionTested { Result<Outcome> result; RequestId request; };
struct PreviewCrawl {};
struct CancelPreview {};
struct PreviewFinished { Result<wick_core::web::Preview> result; RequestId request; };
struct PreviewPage { std::uint64_t page; };
struct ReadFingerprint { bool database; };
struct CancelFingerprint {};
struct FingerprintRead { Result<std::pair<bool, std::string>> result; RequestId request; };
struct BrowseFolder { std::optional<std::string> path; };
struct BrowseFinished { Result<Browser> result; RequestId request; };
struct CancelBrowse {};
struct CloseBrowser {};
struct ChooseBrowsedFolder {};
struct OpenDialog { Dialog dialog; };
// The path is raw bytes: a dialog may answer a name that is not UTF-8.
struct FilePicked { Dialog dialog; std::optional<std::string> path; };
struct UseDefaultArchiveFolder {};
struct InspectPath { std::string path; bool restore; };
struct ArchivePassword { wick_core::SecretString text; };
struct StartInspection {};
struct CancelArchivePrompt {};
struct CloseInspection {};
struct AskBackup { std::string project_id; };
struct CancelBackupPrompt {};
struct ConfirmBackup { std::string project_id; };
struct StopBackup {};
struct StopAndQuit {};
struct DismissClosePrompt {};
struct BackupFinished { Result<BackupResult> result; };
struct BackupSkipped {};
struct RevealArchive { std::string snapshot_id; };
struct CopyPath { std::string path; };
struct AcknowledgeJob { std::string job_id; };
struct OpenJobLog { std::string job_id; };
struct CloseLog {};
struct LogRefreshed { Result<wick_desktop::backup_log::Tail> result; RequestId request; };
struct CheckUpdates {};
struct UpdateChecked { Result<std::optional<Release>> result; };
struct InstallUpdate {};
struct Done { Result<Outcome> result; };
struct Ready { Result<Opened> result; };
struct RecoveryFinished { Result<wick_desktop::recovery::Report> result; };
struct Refreshed { Result<OverviewBox> result; };
struct ProgressTick {};
struct SchedulerTick { wick_desktop::backup_schedule::LocalDateTime now; };
struct DismissNote {};
struct TabPressed { bool shift; };
struct WindowOpened { WindowId window; };
struct CloseRequested { WindowId window; };
struct ShowWindow {};
struct Quit {};
struct WindowResized { float width; };
}  // namespace msg

using Message = std::variant<
    msg::Navigate, msg::OpenProgramWebsite, msg::ProgramWebsiteOpened, msg::SetLanguage, msg::SelectProjectTab,
    msg::ScheduleEnabled, msg::ScheduleDays, msg::ScheduleTime, msg::SaveSchedule, msg::KeepLatest,
    msg::Incremental, msg::SavePolicy, msg::SetPinned, msg::LoadHistory, msg::HistoryLoaded, msg::NewProject,
    msg::CancelForm, msg::ExportProject, msg::ProjectPassword, msg::ConfirmProjectPassword,
    msg::SubmitProjectTransfer, msg::CancelProjectTransfer, msg::AskDelete, msg::CancelDelete, msg::ConfirmDelete,
    msg::ForgetArchive,
    msg::AskDiscardDamaged,
    msg::FieldChanged, msg::OptionChosen, msg::FlagToggled, msg::SaveProject, msg::TestConnection,
    msg::PreviewCrawl, msg::CancelPreview, msg::PreviewFinished, msg::PreviewPage, msg::ReadFingerprint,
    msg::CancelFingerprint, msg::FingerprintRead, msg::BrowseFolder, msg::BrowseFinished, msg::CancelBrowse,
    msg::CloseBrowser, msg::ChooseBrowsedFolder, msg::OpenDialog, msg::FilePicked, msg::UseDefaultArchiveFolder,
    msg::InspectPath, msg::ArchivePassword, msg::StartInspection, msg::CancelArchivePrompt, msg::CloseInspection,
    msg::AskBackup, msg::CancelBackupPrompt, msg::ConfirmBackup, msg::StopBackup, msg::StopAndQuit,
    msg::DismissClosePrompt, msg::BackupFinished, msg::BackupSkipped, msg::RevealArchive, msg::CopyPath,
    msg::AcknowledgeJob, msg::OpenJobLog, msg::CloseLog, msg::LogRefreshed, msg::CheckUpdates, msg::UpdateChecked,
    msg::InstallUpdate, msg::Done, msg::Ready, msg::RecoveryFinished, msg::Refreshed, msg::ProgressTick,
    msg::SchedulerTick, msg::DismissNote, msg::TabPressed, msg::WindowOpened, msg::CloseRequested, msg::ShowWindow,
    msg::Quit, msg::WindowResized, msg::StayOnForm, msg::CancelTest, msg::ConnectionTested>;

// The constructors input widgets take as callables: each takes the new value.
namespace make {
inline Message schedule_enabled(bool value) { return msg::ScheduleEnabled{value}; }
inline Message incremental(bool value) { return msg::Incremental{value}; }
inline Message schedule_days(std::string text) { return msg::ScheduleDays{std::move(text)}; }
inline Message schedule_time(std::string text) { return msg::ScheduleTime{std::move(text)}; }
inline Message keep_latest(std::string text) { return msg::KeepLatest{std::move(text)}; }
inline Message archive_password(wick_core::SecretString text) { return msg::ArchivePassword{std::move(text)}; }
inline Message project_password(wick_core::SecretString text) { return msg::ProjectPassword{std::move(text)}; }
inline Message confirm_project_password(wick_core::SecretString text) {
    return msg::ConfirmProjectPassword{std::move(text)};
}
}  // namespace make

}  // namespace tarnwick_iced::app
