// The whole state of the user interface and its one update function.
//
// `App` is owned by the runtime on the main thread; it changes only through
// `update` (which calls `dispatch`, one decision per message) and the
// operations below, and the views read it after every message. Background
// work never sees the record: it gets clones of shared handles (the service
// state, a cancellation, the live backup record) and answers with a message.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarnwick_iced/form/form.hpp"
#include "tarnwick_iced/app/message.hpp"
#include "tarnwick_iced/form/schedule_form.hpp"
#include "tarnwick_iced/app/services.hpp"
#include "tarnwick_iced/app/task.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/secret.hpp"
#include "wick_desktop/catalog/catalog.hpp"

namespace tarnwick_iced::app {

// What the running backup reports, written by its thread and read by views.
struct Live {
    std::optional<wick_desktop::recovery::Job> job;
    std::optional<wick_desktop::BackupProgress> progress;
    std::optional<std::string> log_error;
    std::optional<std::string> warning;
};
using SharedLive = std::shared_ptr<wick_desktop::Guarded<Live>>;

// The one running backup.
struct LiveBackup {
    wick_core::cancel::Cancellation cancel;
    SharedLive live;
    std::string project_id;
};

// The verify/restore prompt for one archive file.
struct ArchivePrompt {
    std::string path;
    wick_core::SecretString password;
    std::optional<std::string> restore_to;
    bool needs_password = false;
};

// The export/import project-file dialog.
struct ProjectTransfer {
    struct Export {
        std::string project_id;
        bool uses_ssh_agent = false;
    };
    struct Import {
        std::string path;
    };
    wick_core::SecretString password;
    wick_core::SecretString confirm;
    std::variant<Export, Import> mode;
};

// A running cancellable request.
struct Pending {
    wick_core::cancel::Cancellation cancel;
    RequestId request;
};

// What a status note reports, which decides where it is drawn and when it
// is shown: a note belongs to one operation (and project), not to the window.
enum class NoteTopic : std::uint8_t {
    General,   // start-up, the catalog, the program: shown wherever no panel of another operation is open
    Project,   // a project's page and tabs
    Form,      // the project form: drawn under its buttons
    Backup,    // a backup's end: on the task list and the project's page
    Archive,   // verification and restore: on their panels only
    Transfer,  // the project-file panel
    Log,       // the job log panel
    Settings,  // the settings page: drawn under its last panel, by its buttons
};

// The status note.
struct Note {
    std::string text;
    bool error = false;
    bool warning = false;  // done, but something was left undone: drawn in the warning colour
    NoteTopic topic = NoteTopic::General;
    std::optional<std::string> project_id;
};

// The status-bar item, titled in the interface language.
struct TrayItem {
    Language language;
};

// What program entry hands over from the command line.
struct Handshake {
    std::optional<std::filesystem::path> ready_marker;
    bool rolled_back = false;
};

// Which remembered folder a file dialog opens in: one per kind of file it
// picks (connection files, the archive folder, archives, restore folders, job
// logs, project files), so a key file chosen in ~/.ssh sends no restore there.
std::size_t folder_kind(const Dialog& dialog);

// A project prepared for a save or a connection test, with its typed secrets.
struct PreparedProject {
    wick_desktop::Profile profile;
    wick_desktop::ProfileSecrets secrets;
};

// What the App needs from outside: the services.
struct Context {
    std::shared_ptr<Services> services;
};

class App {
public:
    // Builds the record with its initial values and the task that opens the
    // catalog (answered by `Ready`). Main thread.
    static std::pair<App, Task> boot(Context context, std::filesystem::path data_dir, Handshake handshake);
    explicit App(Context context);

    App(App&&) = default;
    App& operator=(App&&) = default;

    // The update function given to the runtime. Main thread only.
    Task update(Message message);
    // Whether the process-wide quit block should be set after the last
    // update: a command, a file dialog or a backup runs.
    bool quit_blocked() const;

    // Queries of the views and the dispatch.
    bool interactive() const;
    // Whether the user may leave for another page or close the window: as
    // `interactive`, or while only a read of the form runs (a connection
    // test, a preview, a fingerprint or folder read), which leaving stops.
    bool navigable() const;
    // A form's read runs, and nothing else holds the window.
    bool form_read_only() const;
    // Whether an edit, or opening or leaving a new project's form, applies
    // at once: interactive, and no action the user took waits for a refresh
    // (it would wait behind it).
    bool applies_at_once() const;
    bool can_backup(const std::string& project_id) const;
    bool can_delete() const;
    std::optional<wick_desktop::Snapshot> snapshot(const std::string& id) const;
    std::optional<wick_desktop::backup_schedule::Schedule> schedule(const std::string& project_id) const;
    std::optional<std::string> recovery_status() const;
    std::optional<std::pair<wick_desktop::recovery::Job, std::optional<wick_desktop::BackupProgress>>> live_job() const;

    // Runs on a background thread: opens the catalog and reads what the
    // window needs first.
    static Result<Opened> load(Services& services, const std::filesystem::path& data_dir, bool started_for_update);

    // The record, in declaration (and destruction) order.
    State state;
    std::shared_ptr<wick_desktop::LockFile> catalog_lock;
    std::optional<Overview> overview;
    Page page = Page::projects();
    std::optional<form::Form> form;
    std::optional<form::ScheduleForm> schedule_form;
    std::optional<form::PolicyForm> policy_form;
    std::optional<Browser> browser;
    std::optional<ArchivePrompt> prompt;
    std::optional<ProjectTransfer> project_transfer;
    std::optional<DeleteTarget> delete_target;
    std::optional<std::string> backup_prompt;
    // Where the user asked to go while a new project's form held entries:
    // the question whether to leave them.
    std::optional<Page> leave_prompt;
    std::optional<wick_desktop::Inspection> inspection;
    std::optional<std::pair<std::string, wick_desktop::backup_log::Tail>> log;
    std::optional<Note> status;
    std::optional<Pending> pin;
    std::optional<Pending> preview;
    std::optional<Pending> browse;
    std::optional<Pending> test;
    std::shared_ptr<wick_desktop::Guarded<std::string>> recovery_progress;
    std::optional<wick_desktop::SnapshotPage> history;
    std::optional<HistoryCursor> history_cursor;
    std::optional<LiveBackup> live;
    UpdateStatus update_status{UpdateStatus::Idle{}};
    Handshake update_handshake;
    std::optional<TrayItem> tray;

    std::optional<WindowId> window;
    std::optional<std::string> busy;
    Language language = Language::Russian;
    float window_width = 1180;
    ProjectTab project_tab = ProjectTab::Backups;
    bool dialog_open = false;
    // Where the next file dialog of a kind opens (`folder_kind`): the folder
    // of that kind's last pick, else the user's home folder.
    std::map<std::size_t, std::string> last_folders;
    bool close_prompt = false;
    bool quit_when_done = false;
    bool refresh_pending = false;
    bool window_hidden = false;
    bool history_loading = false;
    RequestId history_request;
    bool log_loading = false;
    RequestId log_request;
    // An overview refresh runs: its label shows, but the controls stay live;
    // what would start something waits in `deferred` until it ends.
    bool refreshing = false;
    std::vector<Message> deferred;

    // Operations (main thread); each returns the follow-up task.
    Task dispatch(Message message);
    Task opened(Result<Opened> result);
    void recovery_notice(const Result<wick_desktop::recovery::Report>& result);
    Task command(std::string_view russian, std::string_view english,
                 std::function<Result<Outcome>(Services&, const State&)> body);
    // Sets the note for what the window shows now (the form, an open panel,
    // the page and its project); the topic a command chose when it started
    // (`note_topic`) wins.
    void note(std::string text, bool error);
    void note(Note note);
    // The topic the note of the running command takes, set when it starts.
    std::optional<NoteTopic> note_topic;
    // Drops the note when it speaks of `topic` (an operation that runs again).
    void clear_note(NoteTopic topic);
    Task start_backup(const std::string& project_id, std::optional<ScheduledRun> scheduled);
    Task complete(Result<Outcome> result);
    Task request_exit();
    Task show_window();
    Task run_due_backup(const wick_desktop::backup_schedule::LocalDateTime& now);
    Task check_updates();
    void leave_form();
    // Stops the form's running reads and drops their answers.
    void stop_form_reads();
    void forget_browser();
    void close_browser_session(const std::string& session);
    Task open_dialog(Dialog dialog);
    Task file_picked(const Dialog& dialog, const std::string& path);
    Task inspect_path(const std::string& path, bool restore);
    Task archive_prompt(const std::string& path, std::optional<std::string> restore_to);
    Task set_directory(std::optional<std::string> folder);
    Task save_schedule();
    Task save_policy();
    Task submit_project_transfer();
    Task submit_form(bool save);
    Task load_history();
    Task refresh_log();
    Task refresh_if_pending();
    Task replay_deferred();
    Task preview_http();
    Task browse_folder(std::optional<std::string> path);
    Task read_pin(bool database);
    Task start_inspection();

    // The subscriptions the runtime keeps running after this update.
    struct Subscriptions {
        bool progress_tick = false;   // every 250 ms
        bool scheduler_tick = false;  // every 5 s
        bool update_check = false;    // every 24 hours
        // Window events, Tab presses and the status-bar channel always run.
    };
    Subscriptions subscription() const;

    Context context;
};

// Parses the Backup management tab's keep-latest text: empty or blank = no
// limit; an unsigned decimal (an optional leading plus) from 1 to 9999.
// False for anything else.
bool parse_keep_latest(std::string_view text, std::optional<std::uint32_t>& limit);

}  // namespace tarnwick_iced::app
