/*
 * Builds one project's page from the App record without changing it; what the user does leaves as
 * messages attached to the controls. project() finds the profile by id, puts the tabs and the
 * start button on top, then lets whichever form the App holds choose the body, with the copy
 * history as the fallback. Controls are gated by app.interactive(), and those that must not
 * overlap a running job also need app.live to be empty. A gated control stays on the page and
 * merely gets no message or callback, so the layout keeps its shape while work runs.
 */
#include "tarnwick_iced/view/project_page.hpp"

#include "tarnwick_iced/view/project_form_view.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "wick_core/error.hpp"

namespace tarnwick_iced::view {

namespace {


// The checkbox and the inputs show the form being edited, while the next-run line below takes its
// date from app.schedule(id). A running job does not block editing here, unlike in
// retention_panel().
Node schedule_panel(const app::App& app, const std::string& id, const form::ScheduleForm& tab) {
    const bool enabled = app.interactive();
    std::vector<Node> items;
    std::function<Message(bool)> toggle;
    if (enabled) toggle = app::make::schedule_enabled;
    items.push_back(checkbox(tr({"Создавать копии по расписанию", "Back up on a schedule"}), tab.enabled, toggle));
    // The days and time inputs exist only while the checkbox is on. The save button is added
    // outside this block, so switching the schedule off can be saved as well.
    if (tab.enabled) {
        // Both stay empty functions when the app is not interactive, which hands the inputs no
        // callback to run.
        std::function<Message(std::string)> days, time;
        if (enabled) {
            days = app::make::schedule_days;
            time = app::make::schedule_time;
        }
        auto field = [](std::string caption, Node entry) {
            return column(5, {label(std::move(caption), 13, palette::MUTED), std::move(entry)});
        };
        items.push_back(container(row(10, {field(tr({"Интервал в днях", "Interval in days"}),
                                                 input(SCHEDULE_DAYS, tab.days, days).hint("1").sized(14).padded(
                                                     Padding::all(9))),
                                           field(tr({"Местное время запуска (ЧЧ:ММ)", "Local start time (HH:MM)"}),
                                                 input(SCHEDULE_TIME, tab.time, time).hint("03:00").sized(14).padded(
                                                     Padding::all(9)))}))
                            .wide(Length::fill()));
        // The row is already in the list, so its cap is set through items.back(); this must come
        // before another item is pushed.
        items.back().max_width = 480;
    }
    // A calendar date can hold an impossible day, so ok() is tested before the parts are read.
    // With no schedule or no valid date the line is left out. run_at.seconds counts from midnight:
    // 10800 is shown as 03:00.
    if (auto saved = app.schedule(id); saved && saved->next_date.ok())
        items.push_back(label(trf({"Следующая копия по расписанию · {}", "Next scheduled backup · {}"},
                                  local_date_time(int(saved->next_date.year()), unsigned(saved->next_date.month()),
                                                  unsigned(saved->next_date.day()), saved->run_at.seconds)),
                              13, palette::MUTED));
    items.push_back(action_style(tr({"Сохранить расписание", "Save schedule"}), when(enabled, app::msg::SaveSchedule{}),
                                 Look::Accent));
    return panel(column(12, std::move(items)));
}

// Stricter than the schedule: the field, the checkbox and the save button all need an interactive
// app with no live job. An empty field shows the hint that the number of copies is unlimited.
Node retention_panel(const app::App& app, const form::PolicyForm& tab) {
    const bool editable = app.interactive() && !app.live;
    std::function<Message(std::string)> keep;
    std::function<Message(bool)> incremental;
    if (editable) {
        keep = app::make::keep_latest;
        incremental = app::make::incremental;
    }
    return panel(column(
        10, {label(tr({"Сохранять последние копии", "Keep recent backups"}), 13),
             input(KEEP_LATEST, tab.keep_latest, keep)
                 .hint(tr({"Без ограничения", "Unlimited"}))
                 .wide(Length::fixed(260))
                 .sized(14)
                 .padded(Padding::all(9)),
             label(tr({"Очистка после успешного копирования сохраняет закреплённые снимки и их базы. Частичные копии не "
                       "запускают очистку.",
                       "Cleanup after a successful backup preserves pinned snapshots and their bases. Partial backups "
                       "do not trigger cleanup."}),
                   13, palette::MUTED),
             checkbox(tr({"Инкрементальные копии", "Incremental backups"}), tab.incremental, incremental),
             action_style(tr({"Сохранить политику", "Save policy"}), when(editable, app::msg::SavePolicy{}),
                          Look::Accent)}));
}

// The buttons follow different conditions: showing the archive needs an interactive app, pinning,
// verifying and restoring also need no live job, deleting asks app.can_delete(), and copying the
// path has no condition. Keep them apart when adding an action.
Node copy_panel(const app::App& app, const wick_desktop::Snapshot& copy) {
    const bool enabled = app.interactive();
    const bool idle = enabled && !app.live;
    std::vector<Node> top;
    top.push_back(text(date(copy.created_at)).bold().sized(15));
    if (copy.pinned) top.push_back(label(tr({"Закреплена", "Pinned"}), 12, palette::MUTED));
    top.push_back(action_style(tr({"Показать в файловом менеджере", "Show in the file manager"}),
                               when(enabled, app::msg::RevealArchive{copy.id})));
    std::string summary = snapshot_summary(copy);
    if (copy.base_id) summary += " · " + tr({"Инкрементальная", "Incremental"});
    // Pinning sends the opposite of the present state, so one button serves both ways: a pinned
    // copy sends SetPinned with false. Verify and Restore send the same InspectPath message and
    // differ only in its flag, true for restoring.
    return panel(column(
        10,
        {row(10, std::move(top)).aligned(Align::Center), label(std::move(summary), 13, palette::MUTED),
         row(8, {action_style(copy.pinned ? tr({"Открепить", "Unpin"}) : tr({"Закрепить", "Pin"}),
                              when(idle, app::msg::SetPinned{copy.id, !copy.pinned})),
                 action_style(tr({"Проверить", "Verify"}), when(idle, app::msg::InspectPath{copy.path, false})),
                 action_style(tr({"Восстановить", "Restore"}), when(idle, app::msg::InspectPath{copy.path, true})),
                 action_style(tr({"Скопировать путь", "Copy path"}), app::msg::CopyPath{copy.path}),
                 action_style(tr({"Удалить архив…", "Delete archive…"}),
                              when(app.can_delete(), app::msg::AskDelete{app::DeleteTarget::archive(copy.id)}),
                              Look::Danger)})}))
        .keyed(copy_panel_id(copy.id));
}

// Appends to the caller's list instead of returning a node, so the copies become direct children
// of the page's column. History that is not loaded adds nothing, while a loaded but empty page
// adds the placeholder; the two cases must stay distinct.
void history(const app::App& app, std::vector<Node>& items) {
    if (!app.history) return;
    const auto& page = *app.history;
    if (page.snapshots.empty())
        items.push_back(empty(tr({"Копий пока нет", "No backups yet"}),
                              tr({"Здесь появится история резервного копирования проекта.",
                                  "This is where the project's backups will appear."})));
    for (const auto& copy : page.snapshots) items.push_back(copy_panel(app, copy));
    const bool enabled = app.interactive();
    std::vector<Node> paging;
    // A set cursor means the page was reached by paging, so a way back is offered; sending no
    // cursor asks for the newest copies again.
    if (app.history_cursor)
        paging.push_back(action_style(tr({"Последние копии", "Latest backups"}),
                                      when(enabled, app::msg::LoadHistory{std::nullopt})));
    // page.next is handed back unchanged as the cursor of the following page. A page in the middle
    // of the history shows both buttons, and a history that fits one page shows neither.
    if (page.next)
        paging.push_back(action_style(tr({"Более ранние копии", "Earlier backups"}),
                                      when(enabled, app::msg::LoadHistory{page.next})));
    if (!paging.empty()) items.push_back(row(8, std::move(paging)));
}

// A further piece of a one-line summary: " · " and the text, whether the
// text brings its own separator or not.
std::string piece(std::string text) {
    // The view looks into the by-value parameter, which lives until the function returns. For " ·
    // database shop" the spaces, the dot and the next space are dropped, and the result is " ·
    // database shop" again; "· database shop" gives the same.
    std::string_view rest = text;
    while (rest.starts_with(" ")) rest.remove_prefix(1);
    // The dot takes more than one byte in UTF-8, so its length is measured rather than assumed to
    // be 1.
    if (rest.starts_with("·")) rest.remove_prefix(std::string_view("·").size());
    while (rest.starts_with(" ")) rest.remove_prefix(1);
    return " · " + std::string(rest);
}

}  // namespace

// Turns the check's exception into a value: nothing when it passes, the message when it throws
// wick_core::Error. Exceptions of other types still propagate to the caller.
std::optional<std::string> fingerprint_problem(const wick_desktop::Profile& project) {
    try {
        project.check_ssh_fingerprints();
        return std::nullopt;
    } catch (const wick_core::Error& error) {
        return error.message();
    }
}

std::string start_button_id(const std::string& project_id) { return "backup-" + project_id; }
std::string copy_panel_id(const std::string& copy_id) { return "copy-" + copy_id; }

// The button is always drawn but carries a message only when every condition holds. The
// fingerprint check comes last, so it is skipped once a cheaper test has failed. A project of kind
// "local" never gets an active button here.
Node start_button(const app::App& app, const wick_desktop::Profile& project) {
    const bool acts = app.interactive() && !app.live && project.source.kind != "local" && !fingerprint_problem(project);
    return action_style(tr({"Создать копию", "Create backup"}), when(acts, app::msg::AskBackup{project.id}),
                        Look::Accent)
        .keyed(start_button_id(project.id));
}

// Size and file count always come first, then the partial mark, the skipped count and the database
// name, each only when it applies. The translated texts differ in their leading space, so piece()
// evens them out: 1536 bytes with 3 files skipped starts with "1.5 KiB" and ends with " · skipped
// 3".
std::string snapshot_summary(const wick_desktop::Snapshot& copy) {
    std::string line = bytes(copy.bytes) + " · " + wick_desktop::file_count(copy.file_count);
    if (copy.web && copy.web->partial) line += piece(tr({" · неполная копия", "· partial backup"}));
    if (copy.excluded > 0) line += piece(trf({" · пропущено {}", "· skipped {}"}, copy.excluded));
    if (copy.database) line += piece(trf({" · БД {}", "· database {}"}, copy.database->name));
    return line;
}

Node project(const app::App& app, const std::string& project_id) {
    const wick_desktop::Profile* found = nullptr;
    if (app.overview)
        for (const auto& candidate : app.overview->profiles)
            if (candidate.id == project_id) {
                found = &candidate;
                break;
            }
    // Covers both an overview that is not loaded and an id that is no longer in it, for example
    // after the project was deleted. Past this point found is not null and points into
    // app.overview.
    if (!found)
        return empty(tr({"Проект недоступен", "Project unavailable"}),
                     tr({"Вернитесь к списку проектов.", "Return to the project list."}));
    const auto& project = *found;
    const bool enabled = app.interactive();

    std::vector<Node> top;
    top.push_back(action_style(tr({"К проектам", "Back to projects"}),
                               when(enabled, app::msg::Navigate{app::Page::projects()}))
                      .keyed(BACK_TO_PROJECTS));
    const std::pair<app::ProjectTab, Pair> tabs[] = {
        {app::ProjectTab::Backups, {"Копии", "Backups"}},
        {app::ProjectTab::Options, {"Параметры", "Options"}},
        {app::ProjectTab::Schedule, {"Расписание", "Schedule"}},
        {app::ProjectTab::BackupManagement, {"Управление копиями", "Backup management"}},
    };
    // The highlight follows app.project_tab, whereas the body below follows the form that is set;
    // the App has to keep the two in step.
    for (const auto& [tab, name] : tabs)
        top.push_back(action_style(tr(name), when(enabled, app::msg::SelectProjectTab{tab}),
                                   tab == app.project_tab ? Look::Accent : Look::Plain));
    top.push_back(space());
    top.push_back(start_button(app, project));

    std::vector<Node> items;
    items.push_back(row(8, std::move(top)).aligned(Align::Center));
    // The same check disables the start button, so this line tells the user why it does nothing.
    if (auto problem = fingerprint_problem(project))
        items.push_back(label(*problem, 13, palette::MUTED).keyed(FINGERPRINT_WARNING));
    // The order decides which form is shown if more than one is set: the policy first, then the
    // schedule, then the project form. With none of them the history is shown.
    if (app.policy_form) {
        items.push_back(retention_panel(app, *app.policy_form));
    } else if (app.schedule_form) {
        items.push_back(schedule_panel(app, project_id, *app.schedule_form));
    } else if (app.form) {
        items.push_back(form_view::render(app, *app.form));
        // Deleting is offered only under the project form, and it sends AskDelete, a question
        // rather than the deletion itself.
        items.push_back(action_style(tr({"Удалить проект…", "Delete project…"}),
                                     when(app.can_delete(), app::msg::AskDelete{app::DeleteTarget::project(project_id)}),
                                     Look::Danger));
    } else {
        history(app, items);
    }
    return column(12, std::move(items)).wide(Length::fill());
}

}  // namespace tarnwick_iced::view
