// The decision per message: whether it applies in the current state, what it
// changes in the record, and the follow-up task.
#include <thread>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/app/worker.hpp"

namespace tarnwick_iced::app {

namespace i18n = wick_core::i18n;
using wick_core::SecretString;

namespace {

// The form's inputs that name the remote peer or sign in to it: changing one
// ends a remote folder browsing session.
bool connection_field(form::Field field) {
    using form::Field;
    // Every other field returns false. Typing a folder path, for example, keeps the browsing
    // session, because the session is still signed in to the same peer.
    return field == Field::Host || field == Field::Port || field == Field::Username || field == Field::Secret ||
           field == Field::PrivateKey || field == Field::CaCertificate;
}
bool connection_choice(form::Choice choice) {
    return choice == form::Choice::Kind || choice == form::Choice::SshMethod;
}
bool connection_flag(form::Flag flag) { return flag == form::Flag::TrustHostKey || flag == form::Flag::AllowInsecure; }

// An answer counts only while its slot still holds the request it belongs to. A cancel empties the
// slot and a newer request puts another id in it, so a late answer fails here and its handler
// drops it.
bool accepts(const std::optional<Pending>& pending, const RequestId& request) {
    return pending && pending->request == request;
}

// "{}. {}" of the live record's log error and warning, or the one present.
std::optional<std::string> live_detail(const LiveBackup& backup) {
    // The record is shared with the backup's thread, and reaching it can throw. The detail is then
    // given up, so that handling the end of the backup still goes through.
    try {
        return backup.live->with([](Live& record) -> std::optional<std::string> {
            // With the log error "A" and the warning "B" this gives "A. B". With neither set, the
            // last return passes on the empty warning, which means no detail.
            if (record.log_error && record.warning) return *record.log_error + ". " + *record.warning;
            if (record.log_error) return record.log_error;
            return record.warning;
        });
    } catch (const wick_core::Error&) {
        return std::nullopt;
    }
}

// One overload per message type; std::visit does not compile if a message lacks one. Handlers take
// a mutable reference so they can move the payload out, and returning {} means no follow-up task.
// A message that does not apply in the current state is dropped that way too.
struct Dispatch {
    App& app;

    Task operator()(msg::Navigate& m) {
        // This uses the wider navigable() rather than interactive(), so the user can leave while
        // the form's own read is running.
        if (!app.navigable()) return {};
        // The Projects tab under a new project's form leaves the form.
        const bool new_form_here = app.form && !app.form->saved && std::holds_alternative<Page::Projects>(app.page.value);
        // Going to the page already shown normally does nothing. With an unsaved form open over
        // the Projects page, the same request goes on, since it means leaving the form.
        if (m.page == app.page && !new_form_here) return {};
        // A new project exists only in its form: leaving it asks first.
        if (!m.discard && app.form && !app.form->saved && app.form->edited) {
            // Only the question is recorded: the form, the page and the open panels stay as they
            // are. A Navigate with discard set skips this branch and carries the move out.
            app.leave_prompt = std::move(m.page);
            return Task::scroll_to_top();
        }
        app.leave_prompt.reset();
        app.leave_form();
        // A note of no operation and no project was about the page left.
        if (app.status && app.status->topic == NoteTopic::General) app.status.reset();
        // Open panels and questions belong to the page being left, and passwords typed into the
        // archive prompt or the project-file panel go with them. The running backup is not touched
        // here and continues on any page.
        app.prompt.reset();
        app.project_transfer.reset();
        app.delete_target.reset();
        app.backup_prompt.reset();
        app.inspection.reset();
        app.log.reset();
        app.page = std::move(m.page);
        app.project_tab = ProjectTab::Backups;
        return Task::scroll_to_top();
    }
    Task operator()(msg::OpenProgramWebsite&) {
        if (!std::holds_alternative<Page::Settings>(app.page.value) || !app.interactive()) return {};
        auto services = app.context.services;
        // The worker holds its own reference to the services and touches nothing of the App. Its
        // result comes back as ProgramWebsiteOpened, which speaks up only on failure.
        return worker([services] { return services->open_website(); },
                      [](Result<wick_desktop::Done> result) {
                          return Message(msg::ProgramWebsiteOpened{std::move(result)});
                      });
    }
    Task operator()(msg::ProgramWebsiteOpened& m) {
        if (!m.result) app.note(m.result.error(), true);
        return {};
    }
    Task operator()(msg::SetLanguage& m) {
        if (!app.interactive() || m.language == app.language) return {};
        // The record's language is not changed here: it travels in the outcome and can take effect
        // only after the services have accepted it. The body captures copies because the message
        // is gone by the time it runs.
        return app.command("Обновляем каталог", "Refreshing catalog",
                           [language = m.language](Services& services, const State& state) -> Result<Outcome> {
                               auto done = services.set_language(state, language);
                               if (!done) return Result<Outcome>::failure(done.error());
                               return Outcome{Outcome::LanguageChanged{language}};
                           });
    }
    Task operator()(msg::SelectProjectTab& m) {
        // Selecting the open tab again must do nothing. Going on would rebuild its form from the
        // stored values and lose what was typed.
        if (!app.interactive() || m.tab == app.project_tab) return {};
        // The old tab's form goes first, and then at most one of the three forms is built for the
        // new tab. The Backups tab needs none.
        app.leave_form();
        if (auto* id = app.page.project_id()) {
            if (m.tab == ProjectTab::Options) {
                // The overview is read without a test, so it must be present whenever
                // interactive() holds. A project no longer listed gets no form, though the tab
                // still changes.
                for (const auto& profile : app.overview->profiles)
                    if (profile.id == *id) {
                        app.form = form::Form::from_profile(wick_desktop::Profile(profile));
                        break;
                    }
            } else if (m.tab == ProjectTab::Schedule) {
                app.schedule_form = form::ScheduleForm::from(app.schedule(*id));
            } else if (m.tab == ProjectTab::BackupManagement) {
                // A project without a stored policy starts from a default-constructed one, so the
                // tab has a form to show either way.
                auto found = app.overview->policies.find(*id);
                app.policy_form = form::PolicyForm::from(found == app.overview->policies.end()
                                                             ? wick_desktop::backup_management::Policy{}
                                                             : found->second);
            }
        }
        app.project_tab = m.tab;
        return {};
    }
    Task operator()(msg::ScheduleEnabled& m) {
        if (app.interactive() && app.schedule_form) app.schedule_form->enabled = m.value;
        return {};
    }
    Task operator()(msg::ScheduleDays& m) {
        // The text is kept as typed and nothing is checked at this point, so a half-entered value
        // is not refused while the user is still typing.
        if (app.interactive() && app.schedule_form) app.schedule_form->days = std::move(m.text);
        return {};
    }
    Task operator()(msg::ScheduleTime& m) {
        if (app.interactive() && app.schedule_form) app.schedule_form->time = std::move(m.text);
        return {};
    }
    Task operator()(msg::SaveSchedule&) { return app.interactive() ? app.save_schedule() : Task(); }
    Task operator()(msg::KeepLatest& m) {
        if (app.interactive() && app.policy_form) app.policy_form->keep_latest = std::move(m.text);
        return {};
    }
    Task operator()(msg::Incremental& m) {
        if (app.interactive() && app.policy_form) app.policy_form->incremental = m.value;
        return {};
    }
    // Unlike the schedule, the policy cannot be saved while a backup runs. Pinning a copy has the
    // same limit.
    Task operator()(msg::SavePolicy&) { return app.interactive() && !app.live ? app.save_policy() : Task(); }
    Task operator()(msg::SetPinned& m) {
        if (!app.interactive() || app.live) return {};
        // The loaded history page is not edited in place. The outcome says only that the history
        // changed and carries no new rows.
        return app.command("Управление копиями", "Backup management",
                           [id = m.snapshot_id, pinned = m.pinned](Services& services,
                                                                   const State& state) -> Result<Outcome> {
                               auto done = services.set_pinned(state, id, pinned);
                               if (!done) return Result<Outcome>::failure(done.error());
                               return Outcome{Outcome::HistoryChanged{}};
                           });
    }
    Task operator()(msg::LoadHistory& m) {
        if (!app.interactive() || app.history_loading) return {};
        // The old page is dropped at once, so its rows are not shown under the new cursor while
        // the load runs. The cursor has to be stored before load_history, which takes no argument.
        app.history.reset();
        app.history_cursor = std::move(m.cursor);
        return batch(app.load_history(), Task::scroll_to_top());
    }
    Task operator()(msg::HistoryLoaded& m) {
        // An answer with another id leaves history_loading set, because the load that is really
        // awaited has not answered yet.
        if (!app.history_loading || m.request != app.history_request) return {};
        app.history_loading = false;
        if (m.result) app.history = std::move(*m.result);
        else app.note(m.result.error(), true);
        return {};
    }
    Task operator()(msg::NewProject&) {
        if (!app.interactive()) return {};
        // Any form already open is replaced by an empty one, and the old note is dropped with it.
        app.form.emplace();
        app.status.reset();
        return Task(effect::Focus{PROJECT_NAME});
    }
    Task operator()(msg::CancelForm&) {
        if (!app.interactive()) return {};
        // This leaves without the question that Navigate asks, even if the form holds entries.
        app.leave_form();
        app.project_tab = ProjectTab::Backups;
        return {};
    }
    Task operator()(msg::ExportProject& m) {
        if (!app.interactive()) return {};
        // The project is looked up first because the panel must know whether it signs in through
        // the SSH agent. An id that is not listed opens nothing.
        for (const auto& profile : app.overview->profiles)
            if (profile.id == m.project_id) {
                // Both passwords start empty, and replacing the whole value also drops whatever
                // was typed into a panel opened earlier.
                app.project_transfer =
                    ProjectTransfer{SecretString(), SecretString(),
                                    ProjectTransfer::Export{m.project_id, app.context.services->uses_ssh_agent(profile)}};
                app.status.reset();
                return Task::scroll_to_top();
            }
        return {};
    }
    Task operator()(msg::ProjectPassword& m) {
        if (app.interactive() && app.project_transfer) app.project_transfer->password = std::move(m.text);
        return {};
    }
    Task operator()(msg::ConfirmProjectPassword& m) {
        if (app.interactive() && app.project_transfer) app.project_transfer->confirm = std::move(m.text);
        return {};
    }
    Task operator()(msg::SubmitProjectTransfer&) { return app.interactive() ? app.submit_project_transfer() : Task(); }
    Task operator()(msg::CancelProjectTransfer&) {
        if (app.interactive()) app.project_transfer.reset();
        return {};
    }
    Task operator()(msg::AskDelete& m) {
        auto* id = app.page.project_id();
        // Nothing is deleted by this message. It only stores the target for the question, and the
        // target must belong to the project page on show, so the question cannot be about
        // something the user is not looking at.
        if (!app.can_delete() || !id) return {};
        if (m.target.kind == DeleteTarget::Kind::Project) {
            // A project can be deleted only from its own page and only while the overview still
            // lists it. An archive must exist and carry this project's id.
            bool listed = false;
            for (const auto& profile : app.overview->profiles) listed = listed || profile.id == *id;
            if (m.target.id != *id || !listed) return {};
        } else {
            auto snapshot = app.snapshot(m.target.id);
            if (!snapshot || snapshot->profile_id != *id) return {};
        }
        app.delete_target = std::move(m.target);
        return Task::scroll_to_top();
    }
    Task operator()(msg::CancelDelete&) {
        if (app.interactive()) app.delete_target.reset();
        return {};
    }
    Task operator()(msg::ConfirmDelete&) {
        // The check is repeated because a backup or a command may have started since the question
        // was asked.
        if (!app.can_delete()) return {};
        // Taking the target out closes the question and makes a second confirmation harmless: it
        // finds no target and returns.
        auto target = std::exchange(app.delete_target, std::nullopt);
        if (!target) return {};
        return app.command("Удаляем", "Deleting",
                           [target = *target](Services& services, const State& state) -> Result<Outcome> {
                               if (target.kind == DeleteTarget::Kind::Project) {
                                   // Only the files the prompt named, if it named any.
                                   std::vector<std::string> discard;
                                   for (const auto& copy : target.damaged_copies) discard.push_back(copy.id);
                                   auto done = services.delete_project(state, target.id, discard);
                                   if (!done) return Result<Outcome>::failure(done.error());
                                   // Deleting a project can take two rounds. The first
                                   // confirmation names no damaged copies, so discard is empty. If
                                   // the service reports two, they return in a new target, and
                                   // once that target is confirmed, discard holds exactly those
                                   // two ids.
                                   if (!done->damaged.empty()) {
                                       DeleteTarget asked = DeleteTarget::project(target.id);
                                       asked.damaged = true;
                                       asked.damaged_copies = std::move(done->damaged);
                                       return Outcome{Outcome::DamagedFound{std::move(asked)}};
                                   }
                                   return Outcome{Outcome::Deleted{target, std::move(done->notes)}};
                               }
                               auto done = services.delete_archive(state, target.id);
                               if (!done) return Result<Outcome>::failure(done.error());
                               return Outcome{Outcome::Deleted{target, std::move(*done)}};
                           });
    }
    Task operator()(msg::ForgetArchive&) {
        if (!app.can_delete() || !app.delete_target || app.delete_target->kind != DeleteTarget::Kind::Archive)
            return {};
        auto target = std::exchange(app.delete_target, std::nullopt);
        // The damaged flag picks both the label and the service call, so the two must stay in
        // step: set, the damaged file is discarded; clear, the archive is only taken off the list.
        // The target can be used without a test because the guard above checked it.
        return app.command(target->damaged ? "Удаляем" : "Убираем из истории",
                           target->damaged ? "Deleting" : "Removing from the list",
                           [target = *target](Services& services, const State& state) -> Result<Outcome> {
                               auto done = target.damaged ? services.discard_damaged_archive(state, target.id)
                                                          : services.forget_archive(state, target.id);
                               if (!done) return Result<Outcome>::failure(done.error());
                               return Outcome{Outcome::Deleted{target, {std::move(*done)}, true}};
                           });
    }
    Task operator()(msg::AskDiscardDamaged&) {
        // This only turns the open question into one about a damaged file. ForgetArchive reads the
        // flag later and acts on it.
        if (app.interactive() && app.delete_target && app.delete_target->kind == DeleteTarget::Kind::Archive)
            app.delete_target->damaged = true;
        return {};
    }
    Task operator()(msg::FieldChanged& m) {
        if (!app.interactive()) return {};
        // The session was opened with the old connection data, so its listing would no longer
        // describe what the form names.
        if (connection_field(m.field)) app.forget_browser();
        if (app.form) app.form->change(m.field, m.text.view());
        return {};
    }
    Task operator()(msg::OptionChosen& m) {
        if (!app.interactive()) return {};
        if (connection_choice(m.choice)) app.forget_browser();
        // What the form said was about another kind of connection.
        if (m.choice == form::Choice::Kind) app.clear_note(NoteTopic::Form);
        if (app.form) app.form->choose(m.choice, m.text);
        return {};
    }
    Task operator()(msg::FlagToggled& m) {
        if (!app.interactive()) return {};
        if (connection_flag(m.flag)) app.forget_browser();
        // A failure may have been the switch just changed.
        if (app.status && app.status->error) app.clear_note(NoteTopic::Form);
        if (app.form) app.form->flag(m.flag, m.value);
        return {};
    }
    Task operator()(msg::SaveProject&) { return app.submit_form(true); }
    Task operator()(msg::TestConnection&) { return app.submit_form(false); }
    Task operator()(msg::CancelTest&) {
        if (!app.test) return {};
        // The stop has to be requested before the slot is emptied, because the slot holds this
        // side's handle to it. The worker may run on for a while; its answer then finds an empty
        // slot and is dropped. The preview and fingerprint cancels work the same way.
        app.test->cancel.request();
        app.test.reset();
        app.busy.reset();
        return app.refresh_if_pending();
    }
    Task operator()(msg::ConnectionTested& m) {
        if (!accepts(app.test, m.request)) return {};
        app.test.reset();
        // This is a statement of its own because C++ does not fix the order in which arguments are
        // evaluated. Inside the batch call, the refresh could be decided before complete had
        // updated the record.
        Task task = app.complete(std::move(m.result));
        return batch(std::move(task), app.refresh_if_pending());
    }
    Task operator()(msg::PreviewCrawl&) { return app.interactive() ? app.preview_http() : Task(); }
    Task operator()(msg::CancelPreview&) {
        if (!app.preview) return {};
        app.preview->cancel.request();
        app.preview.reset();
        app.busy.reset();
        return app.refresh_if_pending();
    }
    Task operator()(msg::PreviewFinished& m) {
        if (!accepts(app.preview, m.request)) return {};
        app.preview.reset();
        app.busy.reset();
        if (!m.result) app.note(m.result.error(), true);
        else if (app.form) {
            // The offset returns to 0 because the old one may lie past the end of the new list. On
            // failure the form keeps the preview it had.
            app.form->preview = std::make_shared<const wick_core::web::Preview>(std::move(*m.result));
            app.form->preview_offset = 0;
        }
        return app.refresh_if_pending();
    }
    Task operator()(msg::PreviewPage& m) {
        if (app.interactive() && app.form) app.form->preview_offset = m.page;
        return {};
    }
    Task operator()(msg::ReadFingerprint& m) { return app.interactive() ? app.read_pin(m.database) : Task(); }
    Task operator()(msg::CancelFingerprint&) {
        if (!app.pin) return {};
        app.pin->cancel.request();
        app.pin.reset();
        app.busy.reset();
        return app.refresh_if_pending();
    }
    Task operator()(msg::FingerprintRead& m) {
        if (!accepts(app.pin, m.request)) return {};
        app.pin.reset();
        app.busy.reset();
        if (!m.result) {
            app.note(m.result.error(), true);
        } else {
            auto& [database, fingerprint] = *m.result;
            // The server answered: a failure the form still shows is over.
            if (app.status && app.status->error) app.clear_note(NoteTopic::Form);
            // A new fingerprint for the host ends folder browsing just as a changed host does. One
            // read for the database leaves the session open.
            if (!database) app.forget_browser();
            if (app.form) app.form->set_pin(database, fingerprint);
        }
        return app.refresh_if_pending();
    }
    Task operator()(msg::BrowseFolder& m) { return app.browse_folder(std::move(m.path)); }
    Task operator()(msg::BrowseFinished& m) {
        // Here a stale answer cannot simply be dropped as in the other handlers: it may have
        // opened a session whose id nothing else in the record knows.
        if (!accepts(app.browse, m.request)) {
            // A late or foreign answer still closes the session it opened.
            if (m.result) app.close_browser_session(m.result->session);
            return {};
        }
        auto handle = std::exchange(app.browse, std::nullopt);
        app.busy.reset();
        // CancelBrowse empties the slot and so ends in the branch above. This one covers a
        // cancellation requested while the slot was still filled.
        if (handle->cancel.requested()) {
            if (m.result) app.close_browser_session(m.result->session);
            app.forget_browser();
        } else if (!m.result) {
            app.note(m.result.error(), true);
        } else {
            // Signed in and listed: a failure the form still shows is over.
            if (app.status && app.status->error && !m.result->error) app.clear_note(NoteTopic::Form);
            // The id must be copied before the next line moves the whole result into the browser.
            // A result can also carry an error of its own; it is still shown, but the old failure
            // note then stays.
            if (app.form) app.form->folder_session = m.result->session;
            app.browser = std::move(*m.result);
        }
        return app.refresh_if_pending();
    }
    Task operator()(msg::CancelBrowse&) {
        if (!app.browse) return {};
        app.browse->cancel.request();
        app.browse.reset();
        app.busy.reset();
        // Unlike the other cancels, this one also drops the listing already on show and not just
        // the request in progress.
        app.forget_browser();
        return app.refresh_if_pending();
    }
    Task operator()(msg::CloseBrowser&) {
        if (app.interactive()) app.forget_browser();
        return {};
    }
    Task operator()(msg::ChooseBrowsedFolder&) {
        if (!app.interactive()) return {};
        // Only the panel closes. forget_browser is not called, as the form itself holds the
        // session id that BrowseFinished gave it.
        auto browser = std::exchange(app.browser, std::nullopt);
        if (browser && app.form) app.form->change(form::Field::Folder, browser->path);
        return {};
    }
    Task operator()(msg::OpenDialog& m) { return app.open_dialog(std::move(m.dialog)); }
    Task operator()(msg::FilePicked& m) {
        // This is cleared first, and also when the user picked nothing, because the checks below
        // and a later close request look at whether a dialog is open.
        app.dialog_open = false;
        if (m.path) {
            const bool folder = std::holds_alternative<Dialog::ArchiveFolder>(m.dialog.value) ||
                                std::holds_alternative<Dialog::RestoreDestination>(m.dialog.value);
            std::filesystem::path picked(*m.path);
            // A picked folder is remembered itself, a picked file by its parent: /home/u/copies
            // stays as it is, while /home/u/.ssh/key gives /home/u/.ssh. The folder is remembered
            // even if the pick itself no longer applies.
            app.last_folders[folder_kind(m.dialog)] = (folder ? picked : picked.parent_path()).string();
        }
        Task task;
        if (m.path && app.interactive()) task = app.file_picked(m.dialog, *m.path);
        return batch(std::move(task), app.refresh_if_pending());
    }
    Task operator()(msg::UseDefaultArchiveFolder&) { return app.live ? Task() : app.set_directory(std::nullopt); }
    Task operator()(msg::InspectPath& m) { return app.live ? Task() : app.inspect_path(m.path, m.restore); }
    Task operator()(msg::ArchivePassword& m) {
        if (app.interactive() && app.prompt) app.prompt->password = std::move(m.text);
        return {};
    }
    Task operator()(msg::StartInspection&) { return app.start_inspection(); }
    Task operator()(msg::CancelArchivePrompt&) {
        if (app.interactive()) app.prompt.reset();
        return {};
    }
    Task operator()(msg::CloseInspection&) {
        if (app.interactive()) app.inspection.reset();
        return {};
    }
    Task operator()(msg::AskBackup& m) {
        if (!app.interactive() || app.live) return {};
        app.backup_prompt = std::move(m.project_id);
        return Task::scroll_to_top();
    }
    Task operator()(msg::CancelBackupPrompt&) {
        app.backup_prompt.reset();
        return {};
    }
    Task operator()(msg::ConfirmBackup& m) {
        // The project is checked again, since things may have changed while the question was open.
        if (!app.can_backup(m.project_id)) return {};
        app.leave_form();
        app.page = Page::tasks();
        app.backup_prompt.reset();
        app.close_prompt = false;
        // The old note goes before start_backup runs, so a note set while starting is not wiped
        // out. The empty second argument marks a run the user asked for, not a scheduled one.
        app.status.reset();
        return batch(app.start_backup(m.project_id, std::nullopt), Task::scroll_to_top());
    }
    Task operator()(msg::StopBackup&) {
        // This only asks the backup to stop. The live entry stays until BackupFinished arrives, so
        // the backup still counts as running and no second one can be started.
        if (app.live) app.live->cancel.request();
        return {};
    }
    Task operator()(msg::StopAndQuit&) {
        if (!app.close_prompt) return {};
        app.close_prompt = false;
        // The program does not exit here. The wish to quit is recorded and the backup, if one
        // runs, is asked to stop, so that it can end in its own way first.
        app.quit_when_done = true;
        if (app.live) app.live->cancel.request();
        return {};
    }
    Task operator()(msg::DismissClosePrompt&) {
        app.close_prompt = false;
        return {};
    }
    Task operator()(msg::BackupFinished& m) {
        std::optional<std::string> detail;
        std::optional<std::string> project;
        // The live entry is taken out first, so what follows no longer sees a running backup. Its
        // detail and project id are copied now because the entry is destroyed at the end of this
        // block.
        if (auto backup = std::exchange(app.live, std::nullopt)) {
            detail = live_detail(*backup);
            if (!backup->project_id.empty()) project = backup->project_id;
        }
        app.refresh_pending = true;
        // A log read still on its way is given up: LogRefreshed ignores answers while this flag is
        // clear or the id differs. The refresh after it can then fetch the final lines.
        app.log_loading = false;
        Task refresh = app.refresh_log();
        // The note speaks of this backup of this project, wherever the user is now.
        auto said = [&](std::string text, bool error) {
            app.note(Note{std::move(text), error, false, NoteTopic::Backup, project});
        };
        // There are three endings: an error, a saved snapshot, and a result without a snapshot,
        // which means the backup was stopped. A failure shows its own error alone, without the
        // live detail.
        if (!m.result) {
            said(m.result.error(), true);
        } else if (auto& snapshot = *m.result) {
            // The copy is saved: what went wrong beside it is a warning, not a failure.
            app.note(Note{i18n::format("Копия сохранена: {}{}", "Backup saved · {}{}", wick_desktop::file_count(snapshot->file_count),
                                       detail ? ". " + *detail : std::string()),
                          false, detail.has_value(), NoteTopic::Backup, project});
        } else {
            // A plain stop is no error. With a detail "A" the note reads "Backup stopped. A" and
            // is drawn as one.
            auto stopped = label("Копирование остановлено", "Backup stopped");
            if (detail) said(stopped + ". " + *detail, true);
            else said(stopped, false);
        }
        return batch(std::move(refresh), app.refresh_if_pending());
    }
    Task operator()(msg::BackupSkipped&) {
        // Nothing was copied, so there is no note; the entry is cleared and the overview is read
        // again.
        app.live.reset();
        app.refresh_pending = true;
        return app.refresh_if_pending();
    }
    Task operator()(msg::RevealArchive& m) {
        return app.command("Открываем папку", "Opening folder",
                           [id = m.snapshot_id](Services& services, const State& state) -> Result<Outcome> {
                               auto done = services.reveal_archive(state, id);
                               if (!done) return Result<Outcome>::failure(done.error());
                               return Outcome{Outcome::Note{label("Папка открыта", "Folder opened")}};
                           });
    }
    Task operator()(msg::CopyPath& m) {
        app.note(label("Путь скопирован", "Path copied"), false);
        return Task(effect::WriteClipboard{std::move(m.path)});
    }
    Task operator()(msg::AcknowledgeJob& m) {
        return app.command("Обновляем задачи", "Updating tasks",
                           [id = m.job_id](Services& services, const State& state) -> Result<Outcome> {
                               auto done = services.acknowledge_job(state, id);
                               if (!done) return Result<Outcome>::failure(done.error());
                               // The overview is read in the same command and after the
                               // acknowledgement, so the task list that comes back already
                               // reflects it.
                               auto overview = services.overview(state);
                               if (!overview) return Result<Outcome>::failure(overview.error());
                               return Outcome{Outcome::Updated{
                                   std::make_shared<const Overview>(std::move(*overview)), std::nullopt}};
                           });
    }
    Task operator()(msg::OpenJobLog& m) {
        return app.command("Читаем журнал", "Reading log",
                           [id = m.job_id](Services& services, const State& state) -> Result<Outcome> {
                               auto tail = services.read_backup_log(state, id);
                               if (!tail) return Result<Outcome>::failure(tail.error());
                               return Outcome{Outcome::LogOpened{id, std::move(*tail)}};
                           });
    }
    Task operator()(msg::CloseLog&) {
        // Clearing the flag as well makes a read still on its way count for nothing when it
        // answers.
        app.log.reset();
        app.log_loading = false;
        return {};
    }
    Task operator()(msg::LogRefreshed& m) {
        if (!app.log_loading || m.request != app.log_request) return {};
        app.log_loading = false;
        // Navigate closes the panel without clearing log_loading, so an awaited answer can arrive
        // with no log left to fill. A failed read keeps the lines already shown.
        if (!app.log) return {};
        if (!m.result)
            app.note(i18n::format("Не удалось обновить журнал: {}", "Could not refresh the log: {}", m.result.error()),
                     true);
        else app.log->second = std::move(*m.result);
        return {};
    }
    Task operator()(msg::CheckUpdates&) { return app.check_updates(); }
    Task operator()(msg::UpdateChecked& m) {
        // The answer applies only while a check is shown as running. A successful result may be
        // empty, which means no newer release, so the double dereference below is reached only
        // when a release is present.
        if (!app.update_status.checking()) return {};
        if (!m.result) app.update_status = UpdateStatus{UpdateStatus::Failed{m.result.error()}};
        else if (*m.result) app.update_status = UpdateStatus{UpdateStatus::Available{**m.result}};
        else app.update_status = UpdateStatus{UpdateStatus::UpToDate{}};
        return {};
    }
    Task operator()(msg::InstallUpdate&) {
        // The release to install comes from the last check's result and not from the message, so
        // without an available update there is nothing to install.
        auto* available = std::get_if<UpdateStatus::Available>(&app.update_status.value);
        if (!std::holds_alternative<Page::Settings>(app.page.value) || app.live || !available) return {};
        return app.command("Устанавливаем обновление", "Installing update",
                           [release = available->release](Services& services, const State& state) -> Result<Outcome> {
                               auto done = services.install_update(state, release);
                               if (!done) return Result<Outcome>::failure(done.error());
                               return Outcome{Outcome::Restart{}};
                           });
    }
    Task operator()(msg::Done& m) {
        Task task = app.complete(std::move(m.result));
        return batch(std::move(task), app.refresh_if_pending());
    }
    Task operator()(msg::Ready& m) { return app.opened(std::move(m.result)); }
    Task operator()(msg::RecoveryFinished& m) {
        app.recovery_progress.reset();
        i18n::with_language(app.language, [&] { app.recovery_notice(m.result); });
        app.refresh_pending = true;
        return app.refresh_if_pending();
    }
    Task operator()(msg::Refreshed& m) {
        // Both flags must be clear before the deferred messages are replayed, or they would meet
        // the same refresh they were waiting for.
        app.busy.reset();
        app.refreshing = false;
        Task task;
        if (m.result) {
            // The new overview has to be in place before the history is loaded. On failure the old
            // overview stays and only a note is set.
            app.overview = **m.result;
            task = app.load_history();
        } else {
            app.note(m.result.error(), true);
        }
        // What the user started during the refresh is replayed even when the refresh failed, so no
        // waiting action is lost. Its task is chained after the history load.
        task.then(app.replay_deferred());
        return batch(std::move(task), app.refresh_if_pending());
    }
    // The tick carries no data. The views read the live record after every message, so its arrival
    // is enough to show new progress; only the log needs a read of its own.
    Task operator()(msg::ProgressTick&) { return app.refresh_log(); }
    Task operator()(msg::SchedulerTick& m) { return app.run_due_backup(m.now); }
    Task operator()(msg::DismissNote&) {
        // Without a catalog the note is all that says why the page is empty.
        if (!app.state) return {};
        app.status.reset();
        return {};
    }
    Task operator()(msg::TabPressed& m) {
        if (m.shift) return Task(effect::FocusPrevious{});
        return Task(effect::FocusNext{});
    }
    Task operator()(msg::WindowOpened& m) {
        app.window = m.window;
        // The status-bar item is created once, with the first window, and kept when another opens.
        if (!app.tray) app.tray = TrayItem{app.language};
        return Task(effect::InstallQuitHook{});
    }
    Task operator()(msg::CloseRequested& m) {
        if (!app.window || *app.window != m.window) return {};
        // The window is only hidden when a status-bar item exists to bring it back. Without one,
        // or while a file dialog is open, closing is treated as a request to quit.
        if (app.tray && !app.dialog_open) {
            app.window_hidden = true;
            return Task(effect::SetWindowMode{m.window, effect::WindowMode::Hidden});
        }
        return app.request_exit();
    }
    Task operator()(msg::ShowWindow&) { return app.show_window(); }
    Task operator()(msg::Quit&) { return app.request_exit(); }
    Task operator()(msg::StayOnForm&) {
        // Dropping the question is enough, because Navigate changed nothing else when it asked.
        app.leave_prompt.reset();
        return {};
    }
    Task operator()(msg::WindowResized& m) {
        app.window_width = m.width;
        return {};
    }
};

}  // namespace

// The message is a local copy that ends with this call. Handlers may empty it, but a task that
// runs later must capture its own copies of what it needs.
Task App::dispatch(Message message) { return std::visit(Dispatch{*this}, message); }

}  // namespace tarnwick_iced::app
