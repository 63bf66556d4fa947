#include "tarnwick_iced/app/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarnwick_iced/app/worker.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/text.hpp"
#include "wick_core/transfer.hpp"
#include "wick_core/uuid.hpp"

namespace tarnwick_iced::app {

namespace i18n = wick_core::i18n;
using wick_core::SecretString;

namespace {

OverviewBox box(Overview overview) { return std::make_shared<const Overview>(std::move(overview)); }

// Reads the overview after a change; its failure is the answer although the
// change was made.
Result<OverviewBox> then_overview(Services& services, const State& state) {
    auto overview = services.overview(state);
    if (!overview) return Result<OverviewBox>::failure(overview.error());
    return box(std::move(*overview));
}

template <class T>
Result<T> fail(const std::string& text) {
    return Result<T>::failure(text);
}

const wick_desktop::Profile* find_profile(const Overview& overview, std::string_view id) {
    for (const auto& profile : overview.profiles)
        if (profile.id == id) return &profile;
    return nullptr;
}

void print_error(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// At least 12 characters, and byte for byte its repetition.
bool export_password_ok(const ProjectTransfer& transfer) {
    std::size_t characters = 0;
    for (unsigned char byte : transfer.password.view())
        if ((byte & 0xC0) != 0x80) ++characters;
    return characters >= 12 && transfer.password.view() == transfer.confirm.view();
}

// How a message meets a running overview refresh: the user's actions wait
// for it (they may start a command, whose label the refresh would clear, or
// act on the overview it replaces); typed edits, and opening or leaving a
// new project's form, which touch neither, apply at once (after the actions
// that already wait, in order); everything else (answers, ticks, window
// events, stops and cancels) is never held.
enum class DuringRefresh { Wait, Edit, Pass };

template <class M, class... Listed>
constexpr bool one_of = (std::is_same_v<M, Listed> || ...);

DuringRefresh during_refresh(const Message& message) {
    return std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            using namespace msg;
            if constexpr (one_of<M, ScheduleEnabled, ScheduleDays, ScheduleTime, KeepLatest, Incremental,
                                 ProjectPassword, ConfirmProjectPassword, FieldChanged, OptionChosen, FlagToggled,
                                 ArchivePassword, PreviewPage, NewProject, CancelForm>)
                return DuringRefresh::Edit;
            else if constexpr (one_of<M, Navigate, OpenProgramWebsite, SetLanguage, SelectProjectTab, SaveSchedule,
                                      SavePolicy, SetPinned, LoadHistory, ExportProject,
                                      SubmitProjectTransfer, CancelProjectTransfer, AskDelete, CancelDelete,
                                      ConfirmDelete, SaveProject, TestConnection, PreviewCrawl, ReadFingerprint,
                                      BrowseFolder, CloseBrowser, ChooseBrowsedFolder, OpenDialog,
                                      UseDefaultArchiveFolder, InspectPath, StartInspection, CancelArchivePrompt,
                                      CloseInspection, AskBackup, CancelBackupPrompt, ConfirmBackup, RevealArchive,
                                      AcknowledgeJob, OpenJobLog, InstallUpdate, ForgetArchive, AskDiscardDamaged>)
                return DuringRefresh::Wait;
            else
                return DuringRefresh::Pass;
        },
        message);
}

struct BackupAnswer {
    bool skipped = false;
    BackupResult result;
};

}  // namespace

bool parse_keep_latest(std::string_view text, std::optional<std::uint32_t>& limit) {
    limit.reset();
    auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) return true;
    text = text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    if (value < wick_desktop::backup_management::KEEP_MIN || value > wick_desktop::backup_management::KEEP_MAX)
        return false;
    limit = value;
    return true;
}

App::App(Context context) : context(std::move(context)) {}

std::pair<App, Task> App::boot(Context context, std::filesystem::path data_dir, Handshake handshake) {
    App app(std::move(context));
    app.busy = label("Открываем каталог", "Opening catalog");
    bool for_update = handshake.ready_marker.has_value();
    app.update_handshake = std::move(handshake);
    auto services = app.context.services;
    Task task = worker([services, data_dir, for_update] { return load(*services, data_dir, for_update); },
                       [](Result<Opened> result) { return Message(msg::Ready{std::move(result)}); });
    return {std::move(app), std::move(task)};
}

Result<Opened> App::load(Services& services, const std::filesystem::path& data_dir, bool started_for_update) {
    auto open = services.open_catalog(data_dir, started_for_update);
    if (!open) return fail<Opened>(open.error());
    auto language = services.catalog_language(open->state);
    if (!language) return fail<Opened>(language.error());
    return i18n::with_language(*language, [&]() -> Result<Opened> {
        auto plan = services.prepare_startup_recovery(open->state);
        if (!plan) return fail<Opened>(plan.error());
        auto overview = services.overview(open->state);
        if (!overview) return fail<Opened>(overview.error());
        return Opened{open->state, open->lock, box(std::move(*overview)),
                      std::make_shared<const wick_desktop::recovery::StartupRecovery>(std::move(*plan)), *language};
    });
}

Task App::update(Message message) {
    if (refreshing) {
        // An edit made after a held action waits too, so that both apply in
        // the order the user made them.
        auto meets = during_refresh(message);
        if (meets == DuringRefresh::Wait || (meets == DuringRefresh::Edit && !deferred.empty())) {
            deferred.push_back(std::move(message));
            return {};
        }
    }
    Page before = page;
    bool loaded_before = overview.has_value();
    Task task = i18n::with_language(language, [&] { return dispatch(std::move(message)); });
    if (quit_when_done && !busy && !live && !dialog_open) return Task::exit();
    return i18n::with_language(language, [&] {
        if (!(page == before)) {
            history.reset();
            history_cursor.reset();
            history_loading = false;
            task.then(load_history());
        }
        if (!loaded_before && overview) task.then(check_updates());
        return std::move(task);
    });
}

bool App::quit_blocked() const { return busy || dialog_open || live; }

bool App::interactive() const { return state && (!busy || refreshing) && !dialog_open && overview; }

bool App::form_read_only() const { return busy && !refreshing && !dialog_open && (test || preview || pin || browse); }

bool App::applies_at_once() const { return interactive() && (!refreshing || deferred.empty()); }

bool App::navigable() const { return interactive() || (state && overview && form_read_only()); }

bool App::can_backup(const std::string& project_id) const {
    return interactive() && !live && find_profile(*overview, project_id);
}

bool App::can_delete() const { return interactive() && !live && state->startup_recovery_complete(); }

std::optional<wick_desktop::Snapshot> App::snapshot(const std::string& id) const {
    if (history)
        for (const auto& snapshot : history->snapshots)
            if (snapshot.id == id) return snapshot;
    if (overview)
        for (const auto& snapshot : overview->snapshots)
            if (snapshot.id == id) return snapshot;
    return std::nullopt;
}

std::optional<wick_desktop::backup_schedule::Schedule> App::schedule(const std::string& project_id) const {
    if (!overview) return std::nullopt;
    auto found = overview->schedules.find(project_id);
    if (found == overview->schedules.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> App::recovery_status() const {
    if (!recovery_progress) return std::nullopt;
    try {
        return recovery_progress->with([](std::string& text) {
            if (text.empty()) return label("Проверка незавершённых заданий", "Checking interrupted jobs");
            return i18n::format("Проверка папки архивов: {}", "Checking archive folder: {}", text);
        });
    } catch (const wick_core::Error&) {
        return std::nullopt;
    }
}

std::optional<std::pair<wick_desktop::recovery::Job, std::optional<wick_desktop::BackupProgress>>> App::live_job() const {
    if (!live) return std::nullopt;
    try {
        return live->live->with([](Live& record)
                                    -> std::optional<std::pair<wick_desktop::recovery::Job,
                                                               std::optional<wick_desktop::BackupProgress>>> {
            if (!record.job) return std::nullopt;
            return std::pair(*record.job, record.progress);
        });
    } catch (const wick_core::Error&) {
        return std::nullopt;
    }
}

void App::note(std::string text, bool error) {
    Note made{std::move(text), error};
    made.project_id = page.project_id() ? std::optional<std::string>(*page.project_id()) : std::nullopt;
    if (note_topic) made.topic = *note_topic;
    else if (project_transfer) made.topic = NoteTopic::Transfer;
    else if (prompt || inspection) made.topic = NoteTopic::Archive;
    else if (log) made.topic = NoteTopic::Log;
    else if (form) made.topic = NoteTopic::Form;
    else if (std::holds_alternative<Page::Settings>(page.value)) made.topic = NoteTopic::Settings;
    else if (made.project_id) made.topic = NoteTopic::Project;
    status = std::move(made);
}

void App::note(Note made) { status = std::move(made); }

void App::clear_note(NoteTopic topic) {
    if (status && status->topic == topic) status.reset();
}

Task App::command(std::string_view russian, std::string_view english,
                  std::function<Result<Outcome>(Services&, const State&)> body) {
    // A refresh's label is no command's: a command waits in `deferred` until
    // the refresh ends, and never starts beside it.
    if (!interactive() || refreshing) return {};
    busy = label(russian, english);
    auto services = context.services;
    return worker([services, state = state, body = std::move(body)] { return body(*services, state); },
                  [](Result<Outcome> result) { return Message(msg::Done{std::move(result)}); });
}

Task App::opened(Result<Opened> result) {
    busy.reset();
    Handshake handshake = std::exchange(update_handshake, Handshake{});
    if (!result) {
        if (handshake.ready_marker) {
            print_error(result.error());
            return Task::exit();
        }
        note(i18n::format("Каталог недоступен. {}", "Could not open the catalog. {}", result.error()), true);
        return {};
    }
    Opened& open = *result;
    state = open.state;
    catalog_lock = open.lock;
    overview = *open.overview;
    language = open.language;
    if (tray) tray->language = language;
    if (handshake.ready_marker) {
        int fd = ::open(handshake.ready_marker->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            print_error(handshake.ready_marker->string() + ": " + std::strerror(errno));
            return Task::exit();
        }
        ::close(fd);
    } else if (handshake.rolled_back) {
        note(i18n::with_language(language,
                                 [] {
                                     return label("Не удалось запустить обновлённое приложение «Пелко». "
                                                  "Предыдущая версия восстановлена",
                                                  "Could not start the updated Пелко. Restored the previous version");
                                 }),
             true);
    }
    recovery_progress = std::make_shared<wick_desktop::Guarded<std::string>>();
    auto progress = recovery_progress;
    auto services = context.services;
    auto plan = open.recovery;
    return i18n::with_language(language, [&] {
        return worker(
            [services, state = state, plan, progress] {
                wick_desktop::recovery::StartupRecovery::Progress callback =
                    [progress](const std::filesystem::path& folder) {
                        try {
                            progress->with([&](std::string& text) {
                                text = wick_core::transfer::utf8_lossy(folder.native());
                            });
                        } catch (const wick_core::Error&) {
                            // A poisoned text stays as it was.
                        }
                    };
                return services->run_startup_recovery(state, *plan, callback);
            },
            [](Result<wick_desktop::recovery::Report> report) {
                return Message(msg::RecoveryFinished{std::move(report)});
            });
    });
}

void App::recovery_notice(const Result<wick_desktop::recovery::Report>& result) {
    if (!result) return note(result.error(), true);
    const auto& report = *result;
    if (report.registered == 0 && report.interrupted == 0 && report.deleted == 0 && report.warnings.empty()) return;
    std::string warnings;
    for (const auto& warning : report.warnings) {
        if (!warnings.empty()) warnings += ' ';
        warnings += warning;
    }
    // A deletion cut short by the last exit and finished now is said too.
    if (report.deleted > 0)
        return note(i18n::format("Проверка после запуска. Восстановлено архивов: {}. Прервано задач: {}. Завершено "
                                 "удалений: {}. {}",
                                 "Startup recovery · archives recovered {} · interrupted jobs {} · deletions "
                                 "finished {}. {}",
                                 report.registered, report.interrupted, report.deleted, warnings),
                    !report.warnings.empty());
    note(i18n::format("Проверка после запуска. Восстановлено архивов: {}. Прервано задач: {}. {}",
                      "Startup recovery · archives recovered {} · interrupted jobs {}. {}", report.registered,
                      report.interrupted, warnings),
         !report.warnings.empty());
}

Task App::start_backup(const std::string& project_id, std::optional<ScheduledRun> scheduled) {
    if (!state) return {};
    LiveBackup backup{wick_core::cancel::Cancellation(), std::make_shared<wick_desktop::Guarded<Live>>(), project_id};
    live = backup;
    auto services = context.services;
    return worker(
        [services, state = state, project_id, scheduled, cancel = backup.cancel,
         shared = backup.live]() -> Result<BackupAnswer> {
            auto scope = cancel.enter();
            bool admitted = false;
            std::optional<std::string> record_error;
            auto on_admitted = [&](const wick_desktop::recovery::Job& job) {
                admitted = true;
                try {
                    shared->with([&](Live& record) { record.job = job; });
                } catch (const wick_core::Error& error) {
                    record_error = wick_desktop::err(error);
                }
            };
            BackupSink sink = [shared](const wick_desktop::BackupEvent& event) {
                try {
                    shared->with([&](Live& record) {
                        std::visit(
                            [&](const auto& value) {
                                using E = std::decay_t<decltype(value)>;
                                if constexpr (std::is_same_v<E, wick_desktop::BackupEvent::Progress>)
                                    record.progress = value.progress;
                                else if constexpr (std::is_same_v<E, wick_desktop::BackupEvent::Warning>)
                                    record.warning = value.text;
                                else if (value.error)
                                    record.log_error = value.error;
                            },
                            event.value);
                    });
                } catch (const wick_core::Error&) {
                    // A poisoned record drops the event.
                }
            };
            auto run = services->backup(state, project_id, scheduled, cancel, on_admitted, sink);
            if (!run) {
                // A stop asked for while waiting for admission wins over the refusal.
                if (!admitted && cancel.requested()) return BackupAnswer{false, std::nullopt};
                return fail<BackupAnswer>(run.error());
            }
            if (!*run) return BackupAnswer{true, std::nullopt};
            return BackupAnswer{false, std::move(**run)};
        },
        [](Result<BackupAnswer> answer) {
            if (!answer) return Message(msg::BackupFinished{fail<BackupResult>(answer.error())});
            if (answer->skipped) return Message(msg::BackupSkipped{});
            return Message(msg::BackupFinished{Result<BackupResult>(std::move(answer->result))});
        });
}

Task App::complete(Result<Outcome> result) {
    busy.reset();
    struct Forget {
        std::optional<NoteTopic>& topic;
        ~Forget() { topic.reset(); }
    } forget{note_topic};
    if (!result) {
        refresh_pending = true;
        note(result.error(), true);
        return {};
    }
    return std::visit(
        [&](auto& outcome) -> Task {
            using O = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<O, Outcome::HistoryChanged>) {
                return load_history();
            } else if constexpr (std::is_same_v<O, Outcome::Updated>) {
                overview = *outcome.overview;
                if (outcome.note) note(*outcome.note, false);
                return {};
            } else if constexpr (std::is_same_v<O, Outcome::ProjectSaved>) {
                bool confirmed = true;
                if (auto* profile = find_profile(*outcome.overview, outcome.project_id)) {
                    try {
                        profile->check_ssh_fingerprints();
                    } catch (const wick_core::Error&) {
                        confirmed = false;
                    }
                }
                leave_form();
                page = Page::project(outcome.project_id);
                project_tab = ProjectTab::Backups;
                overview = *outcome.overview;
                note(confirmed ? label("Проект сохранён", "Project saved")
                               : label("Проект сохранён. Перед подключением подтвердите отпечаток SSH-сервера в "
                                       "параметрах проекта.",
                                       "Project saved. Confirm the SSH server fingerprint in the project settings "
                                       "before connecting."),
                     false);
                return Task::scroll_to_top();
            } else if constexpr (std::is_same_v<O, Outcome::ProjectImported>) {
                leave_form();
                project_transfer.reset();
                refresh_pending = true;
                page = Page::project(outcome.project_id);
                project_tab = ProjectTab::Backups;
                note(outcome.uses_ssh_agent
                         ? label("Проект импортирован. Добавьте подходящий ключ в SSH-агент перед подключением.",
                                 "Project imported. Load a matching key into your SSH agent before connecting.")
                         : label("Проект импортирован", "Project imported"),
                     false);
                return Task::scroll_to_top();
            } else if constexpr (std::is_same_v<O, Outcome::ProjectExported>) {
                project_transfer.reset();
                note(label("Зашифрованный конфиг сохранён", "Encrypted project file saved"), false);
                return {};
            } else if constexpr (std::is_same_v<O, Outcome::Deleted>) {
                refresh_pending = true;
                // What the deletion could not do is said with it.
                auto with_notes = [&](std::string text) {
                    for (const std::string& left : outcome.notes) text += " · " + left;
                    return text;
                };
                const bool left = !outcome.notes.empty();
                if (outcome.target.kind == DeleteTarget::Kind::Project) {
                    leave_form();
                    page = Page::projects();
                    project_tab = ProjectTab::Backups;
                    note(with_notes(label("Проект и его архивы удалены", "Project and its archives deleted")), false);
                    status->warning = left;
                    return Task::scroll_to_top();
                }
                // A forgotten copy's note says where its file stays.
                if (outcome.forgotten) {
                    std::string said;
                    for (const std::string& left : outcome.notes) said += (said.empty() ? "" : " · ") + left;
                    note(said, false);
                    return {};
                }
                note(with_notes(label("Архив удалён", "Archive deleted")), false);
                status->warning = left;
                return {};
            } else if constexpr (std::is_same_v<O, Outcome::DamagedFound>) {
                // Asked on the project's page only, where the deletion began.
                const std::string* id = page.project_id();
                if (!id || *id != outcome.target.id) return {};
                delete_target = std::move(outcome.target);
                return Task::scroll_to_top();
            } else if constexpr (std::is_same_v<O, Outcome::ConnectionVerified>) {
                if (form) form->profile.connection_locked = true;
                overview = *outcome.overview;
                note(label("Подключение проверено", "Connection verified"), false);
                return {};
            } else if constexpr (std::is_same_v<O, Outcome::LanguageChanged>) {
                language = outcome.language;
                if (tray) tray->language = language;
                status.reset();
                refresh_pending = true;
                return i18n::with_language(language, [&] { return refresh_if_pending(); });
            } else if constexpr (std::is_same_v<O, Outcome::ArchiveOpened>) {
                inspection.reset();
                prompt = ArchivePrompt{outcome.path, SecretString(), outcome.restore_to, outcome.needs_password};
                if (!outcome.restore_to && !outcome.needs_password) return dispatch(msg::StartInspection{});
                return {};
            } else if constexpr (std::is_same_v<O, Outcome::Inspected>) {
                overview = *outcome.overview;
                prompt.reset();
                inspection = *outcome.inspection;
                return Task::scroll_to_top();
            } else if constexpr (std::is_same_v<O, Outcome::LogOpened>) {
                log = std::pair(outcome.job_id, outcome.tail);
                log_loading = false;
                return Task::scroll_to_top();
            } else if constexpr (std::is_same_v<O, Outcome::Restart>) {
                return Task::exit();
            } else {
                static_assert(std::is_same_v<O, Outcome::Note>);
                note(outcome.text, false);
                return {};
            }
        },
        result->value);
}

Task App::show_window() {
    if (!window) return {};
    Task task;
    if (window_hidden) {
        window_hidden = false;
        task.then(Task(effect::SetWindowMode{*window, effect::WindowMode::Windowed}));
    }
    task.then(Task(effect::Unminimize{*window}));
    task.then(Task(effect::GainFocus{*window}));
    return task;
}

Task App::request_exit() {
    // A read of the form is worth nothing once the window goes: it stops.
    if (form_read_only()) stop_form_reads();
    bool running = busy || dialog_open || live;
    Task show;
    if (window_hidden && running) show = show_window();
    if (live && !quit_when_done) {
        close_prompt = true;
        return batch(std::move(show), Task::scroll_to_top());
    }
    if (running) {
        if (!quit_when_done)
            note(label("Дождитесь завершения текущей операции", "Wait for the current operation to finish"), false);
        return show;
    }
    return Task::exit();
}

Task App::run_due_backup(const wick_desktop::backup_schedule::LocalDateTime& now) {
    if (!state || busy || dialog_open || !overview) return {};
    if (live || recovery_progress || refresh_pending || close_prompt || quit_when_done) return {};
    using wick_desktop::backup_schedule::LocalDateTime;
    const wick_desktop::Profile* chosen = nullptr;
    std::optional<wick_desktop::backup_schedule::Schedule> chosen_schedule;
    std::optional<LocalDateTime> earliest;
    for (const auto& profile : overview->profiles) {
        auto found = overview->schedules.find(profile.id);
        if (found == overview->schedules.end()) continue;
        const LocalDateTime due{found->second.next_date, found->second.run_at};
        if (due > now) continue;
        try {
            profile.check_ssh_fingerprints();
        } catch (const wick_core::Error&) {
            continue;
        }
        if (!earliest || due < *earliest) {
            earliest = due;
            chosen = &profile;
            chosen_schedule = found->second;
        }
    }
    if (!chosen) return {};
    return start_backup(std::string(chosen->id), ScheduledRun(*chosen_schedule, now));
}

Task App::check_updates() {
    if (!overview || quit_when_done || update_status.checking()) return {};
    if (!context.services->update_channel_configured()) return {};
    update_status = UpdateStatus{UpdateStatus::Checking{}};
    auto services = context.services;
    return worker([services] { return services->check_updates(); },
                  [](Result<std::optional<Release>> result) {
                      return Message(msg::UpdateChecked{std::move(result)});
                  });
}

App::Subscriptions App::subscription() const {
    Subscriptions set;
    set.progress_tick = live || recovery_progress;
    set.scheduler_tick = overview && !overview->schedules.empty();
    set.update_check = overview && context.services->update_channel_configured();
    return set;
}

void App::close_browser_session(const std::string& session) {
    if (!state) return;
    std::string ignored;
    start_detached(
        "tarnwick-folder-close",
        [services = context.services, state = state, session] { services->close_remote_directory(state, session); },
        ignored);
}

void App::forget_browser() {
    if (form) {
        if (auto session = std::exchange(form->folder_session, std::nullopt)) {
            close_browser_session(*session);
        }
    }
    browser.reset();
}

void App::stop_form_reads() {
    bool stopped = false;
    for (auto* pending : {&test, &preview, &pin, &browse})
        if (*pending) {
            (*pending)->cancel.request();
            pending->reset();
            stopped = true;
        }
    if (stopped) busy.reset();
}

void App::leave_form() {
    forget_browser();
    stop_form_reads();
    form.reset();
    leave_prompt.reset();
    schedule_form.reset();
    policy_form.reset();
}

std::size_t folder_kind(const Dialog& dialog) {
    // A project file is exported and imported from the same place.
    if (std::holds_alternative<Dialog::ExportProject>(dialog.value))
        return Dialog{Dialog::ImportProject{}}.value.index();
    return dialog.value.index();
}

Task App::open_dialog(Dialog dialog) {
    if (!interactive()) return {};
    bool needs_lock = std::holds_alternative<Dialog::ArchiveFolder>(dialog.value) ||
                      std::holds_alternative<Dialog::OpenArchive>(dialog.value) ||
                      std::holds_alternative<Dialog::RestoreDestination>(dialog.value);
    if (needs_lock && live) return {};
    dialog_open = true;
    using Kind = effect::ShowDialog::Kind;
    effect::ShowDialog shown{dialog, Kind::PickFile, {}, {}, {}, {}};
    if (auto last = last_folders.find(folder_kind(dialog)); last != last_folders.end()) shown.start_folder = last->second;
    else if (const char* home = std::getenv("HOME"); home && *home) shown.start_folder = home;
    auto project_files = label("Конфиг проекта приложения «Пелко»", "Пелко project file");
    std::visit(
        [&](const auto& kind) {
            using D = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<D, Dialog::ArchiveFolder> || std::is_same_v<D, Dialog::RestoreDestination>) {
                shown.kind = Kind::PickFolder;
            } else if constexpr (std::is_same_v<D, Dialog::OpenArchive>) {
                shown.filter_name = label("Архив приложения «Пелко»", "Пелко archive");
                shown.extensions = {"tar", "plk", "twick"};
            } else if constexpr (std::is_same_v<D, Dialog::ExportLog>) {
                shown.kind = Kind::SaveFile;
                shown.default_name = "Пелко-" + kind.job_id + ".jsonl";
            } else if constexpr (std::is_same_v<D, Dialog::ImportProject>) {
                shown.filter_name = project_files;
                shown.extensions = {"plkproject", "twproject"};
            } else if constexpr (std::is_same_v<D, Dialog::ExportProject>) {
                shown.kind = Kind::SaveFile;
                shown.filter_name = project_files;
                shown.extensions = {"plkproject"};
                shown.default_name = "Пелко-проект.plkproject";
            }
        },
        dialog.value);
    return Task(std::move(shown));
}

Task App::file_picked(const Dialog& dialog, const std::string& path) {
    if (std::holds_alternative<Dialog::ImportProject>(dialog.value)) {
        project_transfer = ProjectTransfer{SecretString(), SecretString(), ProjectTransfer::Import{path}};
        status.reset();
        return Task::scroll_to_top();
    }
    if (std::holds_alternative<Dialog::ExportProject>(dialog.value)) {
        if (!project_transfer) return {};
        auto* mode = std::get_if<ProjectTransfer::Export>(&project_transfer->mode);
        if (!mode) return {};
        if (!export_password_ok(*project_transfer)) return {};
        auto password = project_transfer->password;
        return command("Шифруем и сохраняем конфиг", "Encrypting and saving project file",
                       [id = mode->project_id, password, path](Services& services,
                                                               const State& state) -> Result<Outcome> {
                           auto done = services.export_project(state, id, password, path);
                           if (!done) return fail<Outcome>(done.error());
                           return Outcome{Outcome::ProjectExported{}};
                       });
    }
    if (!wick_core::text::is_utf8(path)) {
        note(label("Путь должен быть в кодировке UTF-8", "The path must use UTF-8 encoding"), true);
        return {};
    }
    return std::visit(
        [&](const auto& kind) -> Task {
            using D = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<D, Dialog::FormFile>) {
                return dispatch(msg::FieldChanged{SecretString(path), kind.field});
            } else if constexpr (std::is_same_v<D, Dialog::ArchiveFolder>) {
                return set_directory(path);
            } else if constexpr (std::is_same_v<D, Dialog::OpenArchive>) {
                return inspect_path(path, kind.restore);
            } else if constexpr (std::is_same_v<D, Dialog::RestoreDestination>) {
                return archive_prompt(kind.archive, path);
            } else if constexpr (std::is_same_v<D, Dialog::ExportLog>) {
                return command("Экспортируем журнал", "Exporting log",
                               [id = kind.job_id, path](Services& services, const State& state) -> Result<Outcome> {
                                   auto done = services.export_backup_log(state, id, path);
                                   if (!done) return fail<Outcome>(done.error());
                                   return Outcome{Outcome::Note{label("Журнал сохранён", "Log saved")}};
                               });
            } else {
                return {};
            }
        },
        dialog.value);
}

Task App::inspect_path(const std::string& path, bool restore) {
    if (restore) return open_dialog(Dialog{Dialog::RestoreDestination{path}});
    return archive_prompt(path, std::nullopt);
}

Task App::archive_prompt(const std::string& path, std::optional<std::string> restore_to) {
    return command("Читаем заголовок архива", "Reading archive header",
                   [path, restore_to](Services& services, const State&) -> Result<Outcome> {
                       auto needs_password = services.archive_info(path, restore_to.has_value());
                       if (!needs_password) return fail<Outcome>(needs_password.error());
                       return Outcome{Outcome::ArchiveOpened{path, restore_to, *needs_password}};
                   });
}

Task App::set_directory(std::optional<std::string> folder) {
    if (!interactive() || refreshing) return {};
    clear_note(NoteTopic::Settings);
    note_topic = NoteTopic::Settings;
    return command("Меняем папку архивов", "Changing archive folder",
                   [folder](Services& services, const State& state) -> Result<Outcome> {
                       std::optional<std::filesystem::path> chosen;
                       if (folder) chosen = *folder;
                       auto done = services.set_archive_directory(state, chosen);
                       if (!done) return fail<Outcome>(done.error());
                       auto overview = then_overview(services, state);
                       if (!overview) return fail<Outcome>(overview.error());
                       return Outcome{Outcome::Updated{
                           *overview, label("Папка архивов сохранена", "Archive folder saved")}};
                   });
}

Task App::save_schedule() {
    auto* id = page.project_id();
    if (!id || !schedule_form) return {};
    // Switched off: interval 0 removes the schedule.
    wick_desktop::backup_schedule::Settings settings;
    try {
        if (auto chosen = schedule_form->settings()) settings = *chosen;
    } catch (const wick_core::Error& error) {
        note(error.message(), true);
        return {};
    }
    return command("Сохраняем расписание", "Saving schedule",
                   [id = *id, settings](Services& services, const State& state) -> Result<Outcome> {
                       auto done = services.save_schedule(state, id, settings);
                       if (!done) return fail<Outcome>(done.error());
                       auto overview = then_overview(services, state);
                       if (!overview) return fail<Outcome>(overview.error());
                       return Outcome{Outcome::Updated{*overview, label("Расписание сохранено", "Schedule saved")}};
                   });
}

Task App::save_policy() {
    auto* id = page.project_id();
    if (!id || !policy_form) return {};
    std::optional<std::uint32_t> keep;
    if (!parse_keep_latest(policy_form->keep_latest, keep)) {
        note(label("Введите количество копий от 1 до 9999 или оставьте поле пустым.",
                   "Enter a backup count from 1 to 9999 or leave this field empty."),
             true);
        return {};
    }
    wick_desktop::backup_management::Policy policy{keep, policy_form->incremental};
    return command("Управление копиями", "Backup management",
                   [id = *id, policy](Services& services, const State& state) -> Result<Outcome> {
                       auto done = services.save_policy(state, id, policy);
                       if (!done) return fail<Outcome>(done.error());
                       auto overview = then_overview(services, state);
                       if (!overview) return fail<Outcome>(overview.error());
                       return Outcome{Outcome::Updated{
                           *overview, label("Настройки хранения сохранены", "Storage settings saved")}};
                   });
}

Task App::submit_project_transfer() {
    if (!project_transfer) return {};
    if (std::holds_alternative<ProjectTransfer::Export>(project_transfer->mode)) {
        if (!export_password_ok(*project_transfer)) return {};
        return open_dialog(Dialog{Dialog::ExportProject{}});
    }
    if (project_transfer->password.empty()) return {};
    auto path = std::get<ProjectTransfer::Import>(project_transfer->mode).path;
    return command("Импортируем проект", "Importing project",
                   [path, password = project_transfer->password](Services& services,
                                                                 const State& state) -> Result<Outcome> {
                       auto imported = services.import_project(state, path, password);
                       if (!imported) return fail<Outcome>(imported.error());
                       return Outcome{Outcome::ProjectImported{imported->first, imported->second}};
                   });
}

Task App::submit_form(bool save) {
    if (!form) return {};
    std::optional<PreparedProject> prepared;
    try {
        form::PreparedProject made = form->prepare();
        prepared = PreparedProject{std::move(made.profile),
                                   {std::move(made.source_secret), std::move(made.database_password),
                                    std::move(made.database_ssh_secret)}};
    } catch (const wick_core::Error& error) {
        note(wick_desktop::err(error), true);
        return {};
    }
    if (!interactive() || refreshing) return {};
    clear_note(NoteTopic::Form);
    auto session = form->folder_session;
    auto shared = std::make_shared<PreparedProject>(std::move(*prepared));
    if (save)
        return command("Сохраняем проект", "Saving project",
                       [shared, session](Services& services, const State& state) -> Result<Outcome> {
                           auto id = services.save_profile(state, shared->profile, shared->secrets, session);
                           if (!id) return fail<Outcome>(id.error());
                           auto overview = then_overview(services, state);
                           if (!overview) return fail<Outcome>(overview.error());
                           return Outcome{Outcome::ProjectSaved{*id, *overview}};
                       });
    // A test may meet a server that never answers: it can be stopped, and
    // the window stays free to leave or close meanwhile.
    test = Pending{wick_core::cancel::Cancellation(), wick_core::uuid::new_v4()};
    busy = label("Проверяем подключение", "Testing connection");
    auto services = context.services;
    return worker(
        [services, state = state, shared, cancel = test->cancel]() -> Result<Outcome> {
            auto scope = cancel.enter();
            auto done = services->test_connection(state, shared->profile, shared->secrets);
            if (!done) return fail<Outcome>(done.error());
            auto overview = then_overview(*services, state);
            if (!overview) return fail<Outcome>(overview.error());
            return Outcome{Outcome::ConnectionVerified{*overview}};
        },
        [request = test->request](Result<Outcome> result) {
            return Message(msg::ConnectionTested{std::move(result), request});
        });
}

Task App::load_history() {
    auto* id = page.project_id();
    if (!state || !id) return {};
    history_loading = true;
    history_request = wick_core::uuid::new_v4();
    auto services = context.services;
    return worker([services, state = state, id = *id, cursor = history_cursor] {
                      return services->snapshot_page(state, id, cursor);
                  },
                  [request = history_request](Result<wick_desktop::SnapshotPage> page) {
                      return Message(msg::HistoryLoaded{std::move(page), request});
                  });
}

Task App::refresh_log() {
    if (!state || !log || log_loading) return {};
    log_loading = true;
    log_request = wick_core::uuid::new_v4();
    auto services = context.services;
    return worker([services, state = state, id = log->first] { return services->read_backup_log(state, id); },
                  [request = log_request](Result<wick_desktop::backup_log::Tail> tail) {
                      return Message(msg::LogRefreshed{std::move(tail), request});
                  });
}

Task App::refresh_if_pending() {
    if (quit_when_done || !refresh_pending || !state || busy || dialog_open) return {};
    refresh_pending = false;
    refreshing = true;
    busy = label("Обновляем каталог", "Refreshing catalog");
    auto services = context.services;
    return worker([services, state = state] { return then_overview(*services, state); },
                  [](Result<OverviewBox> overview) { return Message(msg::Refreshed{std::move(overview)}); });
}

Task App::replay_deferred() {
    Task task;
    std::vector<Message> waiting = std::exchange(deferred, {});
    for (auto& message : waiting) {
        // A refresh started by one of them holds the rest again.
        if (refreshing) deferred.push_back(std::move(message));
        else task.then(dispatch(std::move(message)));
    }
    return task;
}

Task App::preview_http() {
    if (!form || form->profile.source.kind != "http") return {};
    std::optional<wick_core::source::SourceConfig> source;
    std::optional<SecretString> secrets;
    try {
        source = form->source();
        secrets = form->http_secret_draft();
    } catch (const wick_core::Error& error) {
        note(wick_desktop::err(error), true);
        return {};
    }
    form->preview.reset();
    form->preview_offset = 0;
    status.reset();
    busy = label("Проверяем страницы и ресурсы…", "Checking pages and assets…");
    preview = Pending{wick_core::cancel::Cancellation(), wick_core::uuid::new_v4()};
    auto services = context.services;
    return worker(
        [services, state = state, id = form->profile.id, source = *source, secrets, cancel = preview->cancel] {
            auto scope = cancel.enter();
            return services->preview_http(state, id, source, secrets);
        },
        [request = preview->request](Result<wick_core::web::Preview> result) {
            return Message(msg::PreviewFinished{std::move(result), request});
        });
}

Task App::browse_folder(std::optional<std::string> path) {
    if (!interactive() || !form) return {};
    std::optional<wick_core::source::SourceConfig> source;
    try {
        source = form->source();
    } catch (const wick_core::Error& error) {
        note(wick_desktop::err(error), true);
        return {};
    }
    std::optional<std::string> reuse;
    if (auto session = form->folder_session; session && !(browser && browser->reconnect)) reuse = session;
    auto password = form->source_password();
    std::optional<std::string> folder = path;
    if (!folder && !browser && !source->root.empty() && source->root != ".") folder = source->root;
    browse = Pending{wick_core::cancel::Cancellation(), wick_core::uuid::new_v4()};
    busy = label("Читаем удалённую папку", "Reading remote folder");
    auto services = context.services;
    return worker(
        [services, state = state, id = form->profile.id, source = *source, password, reuse, folder,
         cancel = browse->cancel]() mutable -> Result<Browser> {
            auto scope = cancel.enter();
            std::string session;
            if (reuse) {
                session = *reuse;
            } else {
                auto opened = services->open_remote_directory(state, id, source, password);
                password.reset();
                if (!opened) return fail<Browser>(opened.error());
                session = *opened;
            }
            password.reset();
            auto listed = services->list_remote_directory(state, session, folder);
            if (cancel.requested()) {
                services->close_remote_directory(state, session);
                return fail<Browser>(label("Копирование остановлено пользователем", "The user stopped the backup"));
            }
            if (listed) return Browser{listed->first, listed->second, std::nullopt, session, false};
            return Browser{folder.value_or(""), {}, listed.error(), session, true};
        },
        [request = browse->request](Result<Browser> result) {
            return Message(msg::BrowseFinished{std::move(result), request});
        });
}

Task App::read_pin(bool database) {
    if (!form || !overview) return {};
    std::pair<std::string, std::uint16_t> host;
    try {
        host = form->host_for_pin(database);
    } catch (const wick_core::Error& error) {
        note(wick_desktop::err(error), true);
        return {};
    }
    pin = Pending{wick_core::cancel::Cancellation(), wick_core::uuid::new_v4()};
    busy = label("Читаем отпечаток SSH", "Reading SSH fingerprint");
    status.reset();
    auto services = context.services;
    return worker(
        [services, host, database, cancel = pin->cancel]() -> Result<std::pair<bool, std::string>> {
            auto scope = cancel.enter();
            auto fingerprint = services->inspect_host(host.first, host.second);
            if (!fingerprint) return fail<std::pair<bool, std::string>>(fingerprint.error());
            return std::pair(database, *fingerprint);
        },
        [request = pin->request](Result<std::pair<bool, std::string>> result) {
            return Message(msg::FingerprintRead{std::move(result), request});
        });
}

Task App::start_inspection() {
    if (live || !interactive() || !prompt || refreshing) return {};
    clear_note(NoteTopic::Archive);
    std::optional<SecretString> password;
    if (prompt->needs_password) password = prompt->password;
    return command("Проверяем архив", "Verifying archive",
                   [path = prompt->path, password = std::move(password), restore = prompt->restore_to](
                       Services& services, const State& state) mutable -> Result<Outcome> {
                       auto inspected = services.inspect_archive(state, path, password, restore);
                       password.reset();
                       if (!inspected) return fail<Outcome>(inspected.error());
                       auto overview = then_overview(services, state);
                       if (!overview) return fail<Outcome>(overview.error());
                       return Outcome{Outcome::Inspected{
                           *overview, std::make_shared<const wick_desktop::Inspection>(std::move(*inspected))}};
                   });
}

}  // namespace tarnwick_iced::app
