/*
 * Turns the state of the App into node trees without changing it. Each builder dereferences its
 * own member (`prompt`, `inspection` or `log`) without a check, so a caller may ask for a panel
 * only while that member is set. What the user decides leaves as messages attached to the buttons
 * and the password input; no archive is opened and no log is written here. A button that may not
 * act now stays in its row with an empty message.
 */
#include "tarnwick_iced/view/archive_panels.hpp"

#include <ctime>

#include "tarnwick_iced/view/styles.hpp"
#include "tarnwick_iced/view/task_cards.hpp"

namespace tarnwick_iced::view {

namespace {

// "%H:%M:%S" in local time; empty when the instant has no local time.
std::string clock_time(std::uint64_t seconds) {
    const auto value = static_cast<std::int64_t>(seconds);
    // The stored time is unsigned, so a value above the signed 64-bit maximum comes out of the
    // cast negative and gives an empty string here.
    if (value < 0) return {};
    std::time_t instant = static_cast<std::time_t>(value);
    std::tm local{};
    if (!localtime_r(&instant, &local)) return {};
    // "23:59:59" takes 8 characters and a terminator, so 16 bytes are enough. strftime returns the
    // length without the terminator, and that count sizes the string.
    char out[16];
    return std::string(out, std::strftime(out, sizeof out, "%H:%M:%S", &local));
}

}  // namespace

Node archive_prompt(const app::App& app) {
    const auto& prompt = *app.prompt;
    // While `live` is set, or the app is not interactive, both buttons are disabled, Cancel
    // included, and the password input is read-only.
    const bool ready = app.interactive() && !app.live;
    // Whether `restore_to` is set is the only thing that tells a restore from a verification. The
    // title serves a second time as the label of the start button.
    std::string title = prompt.restore_to ? tr({"Восстановить архив", "Restore archive"})
                                          : tr({"Проверить архив", "Verify archive"});
    std::vector<Node> items;
    items.push_back(column(10, {text(title).bold().sized(18), label(prompt.path, 12, palette::MUTED)}));
    if (prompt.restore_to) {
        items.push_back(label(trf({"Папка назначения · {target}", "Destination · {target}"}, fmt::arg("target", *prompt.restore_to)), 13));
        // The dump is mentioned only for a copy known to hold one, and as a
        // possibility for an archive opened from outside the catalog.
        std::optional<bool> dump;
        // Snapshots are matched by exact path. The result has three states: empty when no snapshot
        // has this path, false for a known copy without a dump, true for one with a dump.
        auto known = [&](const auto& snapshots) {
            for (const auto& snapshot : snapshots)
                if (snapshot.path == prompt.path) dump = snapshot.database.has_value();
        };
        if (app.history) known(app.history->snapshots);
        // `!dump` asks whether the history knew the path, not whether there is a dump: a copy
        // found without one holds false and is not looked up again. The overview is thus the
        // fallback for a history that is absent or does not list the path.
        if (!dump && app.overview) known(app.overview->snapshots);
        std::string where = trf({"Файлы появятся в новой папке {prefix}…", "The app restores files into a new {prefix}… folder."},
                                fmt::arg("prefix", RESTORE_PREFIX));
        // An unknown archive gets the conditional sentence, a copy with a dump the definite one,
        // and a copy known to have none adds nothing.
        if (!dump) where += " " + tr({"Если в архиве есть дамп БД, он извлекается как файл.",
                                      "If the archive holds a database dump, it is extracted as a file."});
        else if (*dump) where += " " + tr({"Дамп БД извлекается как файл.", "It extracts the database dump as a file."});
        items.push_back(label(std::move(where), 13, palette::MUTED));
    }
    if (prompt.needs_password) {
        // Left empty when not ready, which makes the input read-only while it still holds the
        // password typed so far.
        std::function<Message(wick_core::SecretString)> typed;
        if (ready) typed = app::make::archive_password;
        items.push_back(label(tr({"Пароль зашифрованного архива", "Encrypted archive password"}), 13));
        items.push_back(secret_input(ARCHIVE_PASSWORD, prompt.password, std::move(typed))
                            .hint(tr({"12 символов или больше", "12 characters or more"}))
                            .sized(14)
                            .padded(Padding::all(10)));
    }
    std::optional<Message> cancel, start;
    if (ready) cancel = app::msg::CancelArchivePrompt{};
    // The length counts only when a password is needed: 11 characters leave the button disabled,
    // 12 enable it, and an archive without encryption can start at once.
    if (ready && (!prompt.needs_password || characters(prompt.password.view()) >= ARCHIVE_PASSWORD_MIN))
        start = app::msg::StartInspection{};
    items.push_back(row(8, {action_style(tr({"Отмена", "Cancel"}), cancel).keyed(ARCHIVE_CANCEL),
                            action_style(title, start, Look::Accent).keyed(ARCHIVE_START)}));
    return panel(column(13, std::move(items)));
}

Node inspection_result(const app::App& app) {
    const auto& inspection = *app.inspection;
    const auto& manifest = inspection.manifest;
    std::vector<Node> items;
    // The space between the title and the button takes the free width and pushes Close to the
    // right edge. Close has no readiness condition, so the result can be dismissed even while a
    // job is live.
    items.push_back(row(10, {text(inspection.restored ? tr({"Архив восстановлен", "Archive restored"})
                                                      : tr({"Архив проверен", "Archive verified"}))
                                 .bold()
                                 .sized(18),
                             space(),
                             action_style(tr({"Закрыть", "Close"}), app::msg::CloseInspection{}).keyed(INSPECTION_CLOSE)})
                        .aligned(Align::Center));
    items.push_back(label(trf({"{} · {} · пропущено {}", "{} · {} · skipped {}"}, date(manifest.created_at),
                              wick_desktop::file_count(manifest.files.size()), manifest.excluded.size()),
                          13));
    // `restored` holds the path of the new folder after a restore and is empty after a
    // verification, so it decides both the title above and whether there is a path to copy.
    if (inspection.restored)
        items.push_back(row(8, {text(*inspection.restored).mono().sized(12),
                                action_style(tr({"Скопировать путь", "Copy path"}),
                                             app::msg::CopyPath{*inspection.restored})})
                            .aligned(Align::Center));
    // The Russian forms follow the count: 1 ресурс, 3 ресурса, 5 ресурсов, and 21 takes the form
    // of 1 again.
    if (manifest.web)
        items.push_back(label("HTTP · " +
                                  trp({"{0, plural, one{# ресурс} few{# ресурса} many{# ресурсов} other{# ресурса}}",
                                       "{0, plural, one{# resource} other{# resources}}"},
                                      manifest.web->resources) +
                                  " · " +
                                  trp({"{0, plural, one{# замечание} few{# замечания} many{# замечаний} other{# "
                                       "замечания}}",
                                       "{0, plural, one{# issue} other{# issues}}"},
                                      manifest.web->issues) +
                                  " · " + manifest.web->entrypoint,
                              13));
    if (manifest.database) {
        const auto& dump = *manifest.database;
        items.push_back(label(dump.engine + " · " + dump.name + " · " + bytes(dump.bytes), 13));
        for (const auto& warning : dump.warnings)
            items.push_back(label(std::string(wick_core::i18n::recorded(warning)), 12, palette::AMBER));
    }
    return panel(column(9, std::move(items)));
}

Node job_log(const app::App& app) {
    const auto& [job_id, tail] = *app.log;
    std::vector<Node> buttons;
    buttons.push_back(action_style(tr({"К задачам", "Back to tasks"}), app::msg::CloseLog{}).keyed(LOG_BACK));
    std::optional<Message> export_log;
    // The dialog gets the job id, not the entries drawn below.
    if (app.interactive()) export_log = app::msg::OpenDialog{app::Dialog{app::Dialog::ExportLog{job_id}}};
    buttons.push_back(action_style(tr({"Экспортировать журнал", "Export log"}), export_log, Look::Accent).keyed(LOG_EXPORT));
    // `stop_button` receives only the app and no job id, so it is offered only when the log shown
    // belongs to the live job. In the log of another job it would act on a job the user is not
    // looking at.
    if (auto live = app.live_job(); live && live->first.id == job_id) buttons.push_back(stop_button(app));

    std::vector<Node> items;
    items.push_back(text(tr({"Журнал задания", "Job log"})).bold().sized(18));
    items.push_back(text(tail.path).mono().sized(11).tinted(palette::MUTED));
    items.push_back(row(8, std::move(buttons)));
    if (tail.entries.empty())
        items.push_back(label(tr({"Для этой задачи записей пока нет.", "This job has no log entries yet."}), 13,
                              palette::MUTED));
    // Walks backwards so that the entry stored last stands on top. The rule comes before each
    // entry, which also separates the first one from the buttons.
    for (auto entry = tail.entries.rbegin(); entry != tail.entries.rend(); ++entry) {
        items.push_back(rule());
        items.push_back(label(clock_time(entry->time) + " · " + transfer_details(entry->event), 12));
    }
    return panel(column(10, std::move(items)));
}

}  // namespace tarnwick_iced::view
