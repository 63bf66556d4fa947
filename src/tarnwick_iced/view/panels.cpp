/*
 * Builds the panels that stand in for the page while the user has a question to answer or a
 * project file to protect with a password. Each public builder reads the optional in the App that
 * opened it, so the caller must have checked that it is set. What a panel may do is worked out
 * from the App's current state, and a button or field that may not act is still drawn, only
 * without its message. A deletion starts in delete_confirmation, which hands damaged targets to
 * the two private prompts.
 */
#include "tarnwick_iced/view/panels.hpp"

#include <filesystem>

#include "tarnwick_iced/view/styles.hpp"
#include "wick_core/transfer.hpp"

namespace tarnwick_iced::view {

namespace {


// Stands in for a confirmation whose project has left the overview since the question was opened.
// It offers no button of its own, so nothing can be confirmed for a missing project.
Node project_unavailable() {
    return empty(tr({"Проект недоступен", "Project unavailable"}),
                 tr({"Вернитесь к списку проектов.", "Return to the project list."}));
}

// A password field for the transfer dialog. `make` wraps the typed secret in the message for its
// own field, and `submit` lets the field send what the dialog's main button sends.
Node password_input(const char* id, std::string placeholder, const wick_core::SecretString& value, bool edits,
                    Message (*make)(wick_core::SecretString), std::optional<Message> submit) {
    // Left empty when `edits` is false, so the field shows its value but has no way to report
    // typing.
    std::function<Message(wick_core::SecretString)> typed;
    if (edits) typed = make;
    return secret_input(id, value, std::move(typed))
        .hint(std::move(placeholder))
        .sized(14)
        .padded(Padding::all(10))
        .submits(std::move(submit));
}

}  // namespace

// Serves both directions with one layout: the mode picks the texts, the number of password fields
// and the rule for submitting. Code that is not in the import branch relies on the mode being
// Export.
Node project_file_dialog(const app::App& app) {
    const auto& transfer = *app.project_transfer;
    const bool edits = app.interactive();
    const auto* import = std::get_if<app::ProjectTransfer::Import>(&transfer.mode);
    const auto* exported = std::get_if<app::ProjectTransfer::Export>(&transfer.mode);
    // Opening a file needs only some password, since its length was settled when the file was
    // made. Saving one needs PROJECT_PASSWORD_MIN characters and an equal repeat: 11 matching
    // characters do not submit, 12 matching ones do, and 12 with a different repeat do not.
    bool submit = edits;
    if (import)
        submit = submit && !transfer.password.view().empty();
    else
        submit = submit && characters(transfer.password.view()) >= PROJECT_PASSWORD_MIN &&
                 transfer.password.view() == transfer.confirm.view();
    // One optional feeds the password fields and the main button alike, so a field cannot submit
    // what the button would refuse.
    std::optional<Message> on_submit;
    if (submit) on_submit = app::msg::SubmitProjectTransfer{};

    std::vector<Node> items;
    if (import) {
        std::filesystem::path path(import->path);
        std::string name = path.filename().string();
        // A path that ends in a separator has an empty filename: "/a/b/" gives "", and the whole
        // path is shown instead, so the line is never blank for a path that has text.
        if (name.empty()) name = import->path;
        // A file name need not be valid UTF-8, so it is converted for display only; the path in
        // the transfer is left as it is.
        items.push_back(text(wick_core::transfer::utf8_lossy(name)).mono().sized(12));
    } else {
        items.push_back(label(tr({"В конфиг войдут сохранённые настройки, пароли и файлы ключей. Передайте пароль "
                                  "конфига отдельно.",
                                  "The project file includes saved settings, passwords and key files. Share its "
                                  "password separately."}),
                              14));
        // Settings that use an SSH agent have no key file to carry along, so the person exporting
        // is told that the file alone will not be enough.
        if (exported->uses_ssh_agent)
            items.push_back(label(tr({"SSH-агент хранит ключи на этом компьютере. Получателю потребуется свой ключ в "
                                      "агенте.",
                                      "The SSH agent keeps its keys on this computer. The recipient needs their own "
                                      "key loaded into their agent."}),
                                  13, palette::AMBER));
    }
    items.push_back(password_input(TRANSFER_PASSWORD, tr({"Пароль конфига", "Project file password"}),
                                   transfer.password, edits, app::make::project_password, on_submit));
    // Only an export repeats the password: a slip made there would lock the new file, while one
    // made on import can simply be typed again.
    if (exported) {
        items.push_back(label(trf({"Минимум {} символов", "At least {} characters"}, PROJECT_PASSWORD_MIN), 12,
                              palette::MUTED));
        items.push_back(password_input(TRANSFER_CONFIRM, tr({"Повторите пароль", "Repeat password"}), transfer.confirm,
                                       edits, app::make::confirm_project_password, on_submit));
    }
    // Cancel is also withheld while the App is not interactive. The delete, backup and leave
    // panels differ here, as their way back always has its message.
    std::optional<Message> cancel;
    if (edits) cancel = app::msg::CancelProjectTransfer{};
    items.push_back(row(8, {action_style(tr({"Отмена", "Cancel"}), cancel).keyed(TRANSFER_CANCEL),
                            action_style(import ? tr({"Импортировать проект", "Import project"})
                                                : tr({"Сохранить конфиг…", "Save project file…"}),
                                         on_submit, Look::Accent)
                                .keyed(TRANSFER_SUBMIT)}));
    return panel(column(12, std::move(items)));
}

namespace {

// The prompt that deletes a damaged archive's file with its record.
Node damaged_confirmation(const app::App& app, const wick_desktop::Snapshot& snapshot) {
    std::optional<Message> press;
    if (app.can_delete()) press = app::msg::ForgetArchive{};
    return panel(
        column(12, {text(trf({"Удалить файл повреждённого архива от {}?", "Delete the damaged archive from {}?"},
                             date(snapshot.created_at)))
                        .bold()
                        .sized(19),
                    label(snapshot.path, 13, palette::MUTED),
                    label(tr({"Архив повреждён: его нельзя прочитать и восстановить. Копия будет убрана из истории, "
                              "а её файл удалён с диска без возможности отмены.",
                              "The archive is damaged: it cannot be read or restored. The backup is removed from the "
                              "list and its file permanently deleted from disk."}),
                          14),
                    row(8, {action_style(tr({"Отмена", "Cancel"}), app::msg::CancelDelete{}).keyed(DELETE_CANCEL),
                            action_style(tr({"Удалить файл", "Delete file"}), std::move(press), Look::Danger)
                                .keyed(DELETE_CONFIRM)})}),
        palette::ERROR_EDGE);
}

// The prompt of a project deletion that found damaged copies' files: it
// names them, and confirmed deletes them with the project.
Node damaged_project_confirmation(const app::App& app, const app::DeleteTarget& target, const std::string& name) {
    // Confirming sends the same ConfirmDelete as the ordinary project prompt, so the difference
    // lies in the target's `damaged` mark and in what the user is told.
    std::optional<Message> press;
    if (app.can_delete()) press = app::msg::ConfirmDelete{};
    std::vector<Node> items;
    items.push_back(text(trf({"Удалить проект «{}» вместе с файлами повреждённых копий?",
                              "Delete “{}” with the files of its damaged backups?"},
                             name))
                        .bold()
                        .sized(19));
    items.push_back(label(tr({"Эти копии повреждены: их нельзя прочитать и восстановить. Их файлы будут удалены с "
                              "диска вместе с проектом без возможности отмены.",
                              "These backups are damaged: they cannot be read or restored. Their files are "
                              "permanently deleted from disk with the project."}),
                          14));
    // Each damaged copy gets its own line, so the user sees which files go. One without a creation
    // time is listed by its path alone, because there is no date to put before it.
    for (const auto& copy : target.damaged_copies)
        items.push_back(label(copy.created_at ? date(copy.created_at) + " · " + copy.path : copy.path, 13,
                              palette::MUTED));
    items.push_back(row(8, {action_style(tr({"Отмена", "Cancel"}), app::msg::CancelDelete{}).keyed(DELETE_CANCEL),
                            action_style(tr({"Удалить проект", "Delete project"}), std::move(press), Look::Danger)
                                .keyed(DELETE_CONFIRM)}));
    return panel(column(12, std::move(items)), palette::ERROR_EDGE);
}

}  // namespace

// Looks the target up again by id, since it may have disappeared while the question was open; then
// a placeholder without buttons is returned. A damaged target leaves early for its own prompt, and
// the rest is shared by intact projects and archives.
Node delete_confirmation(const app::App& app) {
    const auto& target = *app.delete_target;
    std::string title, confirm;
    std::optional<std::string> secondary;
    if (target.kind == app::DeleteTarget::Kind::Project) {
        auto* project = find_project(app.overview, target.id);
        if (!project) return project_unavailable();
        if (target.damaged) return damaged_project_confirmation(app, target, project->name);
        title = trf({"Удалить проект «{}» и все его архивы?", "Delete “{}” and all its archives?"}, project->name);
        confirm = tr({"Удалить проект", "Delete project"});
    } else {
        // Any kind other than Project is treated as an archive here, and its id is looked up among
        // the snapshots instead of the projects.
        auto snapshot = app.snapshot(target.id);
        if (!snapshot)
            return empty(tr({"Архив недоступен", "Archive unavailable"}),
                         tr({"Вернитесь к списку копий.", "Return to the backup list."}));
        title = trf({"Удалить архив от {}?", "Delete the archive from {}?"}, date(snapshot->created_at));
        secondary = snapshot->path;
        confirm = tr({"Удалить архив", "Delete archive"});
        // Must come after the check above, because the damaged prompt takes the snapshot itself
        // for its date and path.
        if (target.damaged) return damaged_confirmation(app, *snapshot);
    }
    std::vector<Node> items;
    items.push_back(text(std::move(title)).bold().sized(19));
    // Only an archive has a path to show; for a project `secondary` stays empty and the line is
    // left out.
    if (secondary) items.push_back(label(*secondary, 13, palette::MUTED));
    items.push_back(label(tr({"Файлы будут удалены с диска без возможности отмены.",
                              "This permanently deletes the files from disk."}),
                          14));
    // can_delete() guards the deletion but not Cancel, so the user can back out even when deleting
    // is not possible at the moment.
    std::optional<Message> press;
    if (app.can_delete()) press = app::msg::ConfirmDelete{};
    std::vector<Node> actions;
    actions.push_back(action_style(tr({"Отмена", "Cancel"}), app::msg::CancelDelete{}).keyed(DELETE_CANCEL));
    // An archive that cannot be read cannot be deleted; it can be removed
    // from the list, its file left where it is.
    if (target.kind == app::DeleteTarget::Kind::Archive) {
        items.push_back(label(tr({"Если архив повреждён и не удаляется, удалите повреждённый файл или уберите копию "
                                  "из истории: тогда файл останется на диске.",
                                  "If the archive is damaged and cannot be deleted, delete the damaged file, or remove "
                                  "the backup from the list to keep its file on disk."}),
                              13, palette::MUTED));
        // The two ways out for a damaged archive follow the same can_delete() rule as the
        // deletion, so the three become available and unavailable together.
        std::optional<Message> forget;
        if (app.can_delete()) forget = app::msg::ForgetArchive{};
        actions.push_back(action_style(tr({"Убрать из истории", "Remove from the list"}), std::move(forget))
                              .keyed(DELETE_FORGET));
        std::optional<Message> discard;
        if (app.can_delete()) discard = app::msg::AskDiscardDamaged{};
        actions.push_back(
            action_style(tr({"Удалить повреждённый файл…", "Delete the damaged file…"}), std::move(discard))
                .keyed(DELETE_DISCARD));
    }
    // Added after the archive's extra buttons so that the destructive one comes last in both
    // cases: Cancel and Delete for a project, with two more between them for an archive.
    actions.push_back(action_style(std::move(confirm), std::move(press), Look::Danger).keyed(DELETE_CONFIRM));
    items.push_back(row(8, std::move(actions)));
    return panel(column(12, std::move(items)), palette::ERROR_EDGE);
}

// Says what will be saved and how before the backup starts. The prompt holds only the project's
// id, so the name, protocol and database come from the overview as it is now.
Node backup_confirmation(const app::App& app) {
    const std::string& id = *app.backup_prompt;
    auto* project = find_project(app.overview, id);
    if (!project) return project_unavailable();
    std::vector<Node> items;
    items.push_back(text(trf({"Резервная копия «{}»", "Back up “{}”"}, project->name)).bold().sized(19));
    items.push_back(label(protocol(*project), 13, palette::MUTED));
    items.push_back(label(tr({"Копия сохраняется в TAR с манифестом и контрольными суммами SHA-256.",
                              "Пелко saves the backup as a TAR with a manifest and SHA-256 checksums."}),
                          14));
    // A project without a database skips this line. Any transport other than "ssh-tunnel" and
    // "direct" is described as a dump on the SSH server, so a new transport needs its own case
    // here.
    if (project->database) {
        const std::string& transport = project->database->transport;
        std::string how = transport == "ssh-tunnel"
                              ? tr({"локальным pg_dump через SSH-туннель", "using local pg_dump through an SSH tunnel"})
                          : transport == "direct" ? tr({"через локальную утилиту", "using a local utility"})
                                                  : tr({"на SSH-сервере", "on the SSH server"});
        // The name fills the plain placeholder and `how` the named one. A database "shop" with
        // transport "direct" reads as “shop” dumped "using a local utility"; `how` is already
        // translated, so it must fit the sentence of its own language.
        items.push_back(
            label(trf({"Дамп БД «{}» выполняется {dump}.", "Пелко dumps “{}” {dump}."}, project->database->name,
                      fmt::arg("dump", how)),
                  14));
    }
    // Asked for this project by id, so the button follows whether this very project can be backed
    // up now.
    std::optional<Message> press;
    if (app.can_backup(id)) press = app::msg::ConfirmBackup{id};
    items.push_back(row(8, {action_style(tr({"Отмена", "Cancel"}), app::msg::CancelBackupPrompt{}).keyed(BACKUP_CANCEL),
                            action_style(tr({"Создать копию", "Create backup"}), std::move(press), Look::Accent)
                                .keyed(BACKUP_CONFIRM)}));
    return panel(column(12, std::move(items)));
}

// Asks before a page change discards the form. Staying is the accented choice and is always
// available, while leaving depends on the App.
Node leave_confirmation(const app::App& app) {
    std::vector<Node> items;
    items.push_back(text(tr({"Уйти без сохранения проекта?", "Leave without saving the project?"})).bold().sized(19));
    items.push_back(label(tr({"Новый проект ещё не сохранён: введённые данные будут потеряны.",
                              "The new project is not saved yet: what you entered will be lost."}),
                          14));
    // `leave_prompt` holds the page the user was heading for, so confirming resumes that move. The
    // added `true` sets this Navigate apart from the plain one the header's button sends, and
    // without navigable() no message is made.
    std::optional<Message> leave;
    if (app.navigable()) leave = app::msg::Navigate{*app.leave_prompt, true};
    items.push_back(row(8, {action_style(tr({"Вернуться к проекту", "Back to the project"}), app::msg::StayOnForm{},
                                         Look::Accent)
                                .keyed(LEAVE_STAY),
                            action_style(tr({"Уйти без сохранения", "Leave without saving"}), std::move(leave))
                                .keyed(LEAVE_DISCARD)}));
    return panel(column(12, std::move(items)));
}

}  // namespace tarnwick_iced::view
