/*
 * Builds the page area from the App as one column: the header, a single top line, the close
 * question when one is open, then one main element. The title, the header's actions and the main
 * element test the App's pending panels before they look at the page, so a panel takes over
 * without the page changing underneath. The App is only read here: a button carries the message it
 * would send, or no message while the App does not allow the action. The panel builders
 * dereference the optional that opened them, so the checks in main_element must come before those
 * calls.
 */
#include "tarnwick_iced/view/page_body.hpp"

#include "tarnwick_iced/view/archive_panels.hpp"
#include "tarnwick_iced/view/note_view.hpp"
#include "tarnwick_iced/view/panels.hpp"
#include "tarnwick_iced/view/project_list.hpp"
#include "tarnwick_iced/view/project_page.hpp"
#include "tarnwick_iced/view/settings_page.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "tarnwick_iced/view/task_cards.hpp"

namespace tarnwick_iced::view {

namespace {

using P = app::Page;


// A pending transfer names the header whatever the page is. A project page whose project is no
// longer in the overview falls back to a general title, and the version history is what remains
// after the other pages.
std::string title(const app::App& app) {
    if (app.project_transfer)
        return std::holds_alternative<app::ProjectTransfer::Import>(app.project_transfer->mode)
                   ? tr({"Импорт проекта", "Import project"})
                   : tr({"Экспорт проекта", "Export project"});
    const auto& page = app.page.value;
    if (std::holds_alternative<P::Projects>(page))
        return app.form ? tr({"Новый проект", "New project"}) : tr({"Проекты", "Projects"});
    if (auto* id = app.page.project_id()) {
        if (auto* project = find_project(app.overview, *id)) return project->name;
        return tr({"Проект", "Project"});
    }
    if (std::holds_alternative<P::Tasks>(page)) return tr({"Задачи", "Tasks"});
    if (std::holds_alternative<P::Settings>(page)) return tr({"Настройки", "Settings"});
    return tr({"История версий", "Version history"});
}

// The first four kinds of pending panel clear the header's buttons. An archive prompt, an
// inspection or a job log does not, so the page's actions stay beside those.
std::vector<Node> actions(const app::App& app) {
    std::vector<Node> made;
    if (app.delete_target || app.backup_prompt || app.project_transfer || app.leave_prompt) return made;
    // Turns a message into none while the App is not interactive: the button keeps its place in
    // the header but has nothing to send.
    auto when = [&](Message message) -> std::optional<Message> {
        if (!app.interactive()) return std::nullopt;
        return message;
    };
    const auto& page = app.page.value;
    if (std::holds_alternative<P::Projects>(page) && !app.form) {
        made.push_back(action_style(tr({"Импортировать…", "Import…"}),
                                    when(app::msg::OpenDialog{app::Dialog{app::Dialog::ImportProject{}}})));
        // Adding a project asks applies_at_once() instead of interactive(), so this button does
        // not go through `when` like its neighbours.
        std::optional<Message> add;
        if (app.applies_at_once()) add = app::msg::NewProject{};
        made.push_back(action_style(tr({"+  Добавить проект", "+  Add project"}), std::move(add), Look::Accent)
                           .keyed(ADD_PROJECT));
    } else if (auto* id = app.page.project_id()) {
        // The button is drawn even when it cannot act: a project that is gone or whose source is
        // "kubernetes" leaves `press` empty, and otherwise `when` still decides.
        auto* project = find_project(app.overview, *id);
        std::optional<Message> press;
        if (project && project->source.kind != "kubernetes") press = when(app::msg::ExportProject{*id});
        made.push_back(action_style(tr({"Экспорт проекта…", "Export project…"}), std::move(press)));
    } else if (std::holds_alternative<P::VersionHistory>(page)) {
        made.push_back(action_style(tr({"К настройкам", "Back to settings"}), when(app::msg::Navigate{P::settings()})));
    }
    return made;
}

Node header(const app::App& app) {
    std::vector<Node> top;
    top.push_back(text(title(app)).bold().sized(34).keyed(PAGE_TITLE));
    top.push_back(space());
    for (auto& action : actions(app)) top.push_back(std::move(action));
    return column(17, {row(10, std::move(top)).aligned(Align::Center), rule()});
}

using T = app::NoteTopic;

// The line of the command that runs, where the page shows it (a form's
// reads are shown in the form, by the buttons that started them), and
// whether it holds a stop.
std::optional<Node> busy_line(const app::App& app, bool& stops) {
    // The leave question covers the form and an open browser stands apart from it, so in both
    // cases a form's read is shown here after all. With `pin` and a form set the result is empty;
    // once `leave_prompt` is set too, the line appears with its Cancel.
    if (!app.busy || ((app.test || app.preview || app.pin || app.browse) && app.form && !app.leave_prompt && !app.browser))
        return std::nullopt;
    std::vector<Node> line;
    line.push_back(label(*app.busy + "…", 13, palette::STRONG));
    // One stop at most, and the fingerprint read's comes first. A browse whose cancel was already
    // requested gets no button, so it cannot be asked twice.
    if (app.pin)
        line.push_back(action_style(tr({"Отмена", "Cancel"}), app::msg::CancelFingerprint{}).keyed(BUSY_CANCEL));
    else if (app.browse && !app.browse->cancel.requested())
        line.push_back(action_style(tr({"Отмена", "Cancel"}), app::msg::CancelBrowse{}).keyed(BUSY_CANCEL));
    // The label is always the first item, so a second one means a Cancel button was added. `stops`
    // is not written on the early return, so the caller must set it to false beforehand.
    stops = line.size() > 1;
    return in_note_box(row(10, std::move(line)).aligned(Align::Center)).keyed(BUSY_LINE);
}

// What the top of the page says, in the one room kept for it while it says
// nothing: a line that comes or goes there would push the whole page. Each
// kind is keyed, so that the page after it keeps its widgets. A
// read's stop wins, then the quit that waits for the job, the note, the
// command that runs (the status bar names it too) and the start-up checks.
Node top_line(const app::App& app) {
    // Built before anything is chosen, because the line may win at once for its stop or only
    // later, after the note. It is moved from only in a return, so the second use still finds it
    // whole.
    bool stops = false;
    auto busy = busy_line(app, stops);
    if (busy && stops) return std::move(*busy);
    if (app.quit_when_done && app.live)
        return in_note_box(label(tr({"Приложение закроется после завершения задания…",
                                     "Пелко will close when the job finishes…"}),
                                 13, palette::STRONG))
            .keyed(QUIT_LINE);
    if (auto note = note_banner(app, T::General)) return std::move(*note);
    if (busy) return std::move(*busy);
    if (auto recovery = app.recovery_status())
        return in_note_box(kept_lines({}, label(*recovery, 13, palette::MUTED))).keyed(RECOVERY_LINE);
    // note_banner has already given nothing for this place, so this yields the empty room.
    return note_place(app, T::General);
}

// The close question is added below the top line and does not replace it, so unlike that line it
// moves the main element down when it opens.
void banners(const app::App& app, std::vector<Node>& body) {
    body.push_back(top_line(app));
    if (app.close_prompt) body.push_back(close_prompt(app).keyed(CLOSE_PROMPT));
}

// The order of the checks is the panels' priority, and the first that holds is the only one drawn.
// With both `leave_prompt` and `delete_target` set, the leave question shows and the deletion
// reappears once the first is answered.
Node main_element(const app::App& app) {
    if (app.leave_prompt) return leave_confirmation(app);
    if (app.project_transfer) return project_file_dialog(app);
    if (app.delete_target) return delete_confirmation(app);
    if (app.backup_prompt) return backup_confirmation(app);
    if (app.prompt) return archive_prompt(app);
    if (app.inspection) return inspection_result(app);
    if (app.log) return job_log(app);
    const auto& page = app.page.value;
    if (std::holds_alternative<P::Projects>(page)) return projects(app, compact(app));
    if (auto* id = app.page.project_id()) return project(app, *id);
    if (std::holds_alternative<P::Tasks>(page)) return tasks(app);
    if (std::holds_alternative<P::Settings>(page)) return settings(app);
    return version_history(wick_core::i18n::current());
}

}  // namespace

// A window exactly COMPACT_BELOW wide is not compact.
bool compact(const app::App& app) { return app.window_width < COMPACT_BELOW; }

Node workspace_body(const app::App& app) {
    std::vector<Node> body;
    body.push_back(header(app));
    banners(app, body);
    body.push_back(main_element(app));
    return column(19, std::move(body)).wide(Length::fill());
}

// The wording follows the job as it is when drawn: one that can stop, one that must run to its
// end, or none because it ended while the question was open. All three send the same StopAndQuit,
// so the choice between stopping and waiting is not made here.
Node close_prompt(const app::App& app) {
    std::string title, primary;
    if (app.live && app.live->cancel.can_stop()) {
        title = tr({"Остановить резервное копирование и выйти?", "Stop the backup and quit?"});
        primary = tr({"Остановить и выйти", "Stop and quit"});
    } else if (app.live) {
        title = tr({"Приложение закроется после обработки задания.", "Пелко will close when the job finishes."});
        primary = tr({"Выйти после завершения", "Quit when finished"});
    } else {
        title = tr({"Задание завершилось. Закрыть приложение?", "The job has finished. Quit Пелко?"});
        primary = tr({"Выйти", "Quit"});
    }
    return panel(column(10, {text(std::move(title)).bold().sized(16),
                             row(8, {action_style(std::move(primary), app::msg::StopAndQuit{}, Look::Accent),
                                     action_style(tr({"Продолжить", "Continue"}), app::msg::DismissClosePrompt{})})}),
                 palette::SOFT_EDGE);
}

}  // namespace tarnwick_iced::view
