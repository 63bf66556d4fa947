/*
 * Turns the App's overview and running backup into the cards of the Tasks page. tasks() puts the
 * live job first, or a preparing panel while there is no job yet, and then the recorded jobs;
 * task_card() builds each card from the title down to the buttons. Nothing is changed here: a
 * button carries a message for the App, and one without a message is inert. Phases, reasons and
 * errors kept with a job pass through i18n::recorded, while the wording made here comes from the
 * checked pairs.
 */
#include "tarnwick_iced/view/task_cards.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "tarnwick_iced/view/project_page.hpp"
#include "tarnwick_iced/view/styles.hpp"

namespace tarnwick_iced::view {

namespace {

namespace i18n = wick_core::i18n;

// The progress total, 0 when none is known.
template <class Progress>
std::uint64_t total_of(const Progress& progress) {
    // Progress types hold their total either as a plain integer or as an optional. The choice has
    // to be made at compile time, as an integer has no value_or. Zero stands for an unknown total,
    // so callers test total > 0 before they divide or print it.
    if constexpr (std::is_same_v<std::decay_t<decltype(progress.total)>, std::uint64_t>)
        return progress.total;
    else
        return progress.total.value_or(0);
}

// Lower-case words for the middle of a transfer line. A status without a translation is returned
// as it came, so it still shows.
std::string status_word(const std::string& status) {
    if (status == "running" || status == "started" || status == "progress") return tr({"в работе", "running"});
    if (status == "completed") return tr({"готово", "done"});
    if (status == "stopped") return tr({"остановлено", "stopped"});
    if (status == "skipped") return tr({"пропущено", "skipped"});
    if (status == "failed") return tr({"ошибка", "failed"});
    return status;
}

struct BadgeLook {
    std::string label;
    Colour background;
    Colour text;
};

// The text colour chosen here also colours the error line of the card. `live` keeps "Stopping" to
// the live card: a recorded job that still says running is not affected by a stop request.
BadgeLook status_badge(const app::App& app, const std::string& status, bool live) {
    if (status == "completed") return {tr({"Готово", "Done"}), palette::DONE_BACK, palette::DONE};
    if (status == "running") {
        // The status is still "running" after a stop was requested, so the badge has to ask the
        // cancel object.
        if (live && app.live && app.live->cancel.requested())
            return {tr({"Остановка", "Stopping"}), palette::WARN_BACK, palette::AMBER};
        return {tr({"В работе", "Running"}), palette::TINT, palette::STRONG};
    }
    if (status == "stopped") return {tr({"Остановлено", "Stopped"}), palette::WARN_BACK, palette::AMBER};
    if (status == "interrupted") return {tr({"Прервано", "Interrupted"}), palette::WARN_BACK, palette::AMBER};
    if (status == "failed") return {tr({"Ошибка", "Error"}), palette::ERROR_BACK, palette::ERROR};
    // Any other status gets the neutral badge.
    return {tr({"В журнале", "Logged"}), palette::NAVIGATION, palette::MUTED};
}


// A copy is looked up by the id of the job that made it. The pointer leads into the overview's own
// list and holds only as long as that list is unchanged; null means no overview or no such copy.
const wick_desktop::Snapshot* find_copy(const app::App& app, const std::string& id) {
    if (!app.overview) return nullptr;
    for (const auto& copy : app.overview->snapshots)
        if (copy.id == id) return &copy;
    return nullptr;
}

// Whether a progress unit, written in the run's language, is this one.
bool is_unit(std::string_view unit, std::string_view russian, std::string_view english) {
    // Both spellings count, so a run begun in one language still gets its plural form after the
    // interface has switched to the other.
    return unit == russian || unit == english;
}

// What the progress gives so far, with its unit: "файлов: 3", "3 из 12
// файлов", "40 МиБ из лимита 500 МиБ"; the bytes of the file on its way are
// added while one is read, so the first file does not read as a still 0.
// Empty when nothing is counted yet.
std::string amount(const wick_desktop::BackupProgress& progress) {
    const std::uint64_t total = total_of(progress);
    auto number = [&](std::uint64_t n) {
        return progress.unit.empty() ? std::to_string(n) : std::to_string(n) + " " + progress.unit;
    };
    // The order of the branches matters: "bytes" needs the byte formatter, and a limit must be
    // caught before the file and page branches, which would word it as an expected amount.
    std::string made;
    if (progress.unit == "bytes") {
        made = total > 0 ? bytes(progress.done) + " / " + bytes(total) : bytes(progress.done);
    } else if (progress.unit.empty()) {
        // Without a unit, 3 done of 12 gives "3 / 12" and 3 with no total gives "3". Zero with no
        // total leaves the text empty, and the caller then shows the phase alone.
        if (total > 0) made = std::to_string(progress.done) + " / " + std::to_string(total);
        else if (progress.done > 0) made = std::to_string(progress.done);
    } else if (progress.limit && total > 0) {
        made = trf({"{amount} из лимита {total}", "{amount} of the {total} limit"}, fmt::arg("amount", number(progress.done)),
                   fmt::arg("total", number(total)));
    } else if (total > 0 && is_unit(progress.unit, "файлов", "files")) {
        // The plural follows the total and not the number done: 1 of 12 reads "1 of 12 files", 0
        // of 1 reads "0 of 1 file".
        made = std::to_string(progress.done) + " " +
               trp({"{0, plural, one{из # файла} other{из # файлов}}", "{0, plural, one{of # file} other{of # files}}"},
                   total);
    } else if (total > 0 && is_unit(progress.unit, "страниц", "pages")) {
        made = std::to_string(progress.done) + " " +
               trp({"{0, plural, one{из # страницы} other{из # страниц}}",
                    "{0, plural, one{of # page} other{of # pages}}"},
                   total);
    } else if (total > 0) {
        // Units without a plural message are shown as given, whatever the number.
        made = trf({"{done} из {total} {unit}", "{done} of {total} {unit}"}, fmt::arg("done", progress.done),
                   fmt::arg("total", total), fmt::arg("unit", progress.unit));
    } else {
        // With the unit in front, no word has to agree with the number. A count of zero is still
        // shown here.
        made = trf({"{unit}: {done}", "{unit} · {done}"}, fmt::arg("unit", progress.unit), fmt::arg("done", progress.done));
    }
    // Only a transfer under way adds its bytes; those of a completed, skipped or failed one are
    // left out.
    if (const auto& event = progress.event;
        event && (event->status == "started" || event->status == "progress") && event->bytes > 0) {
        std::string current = event->total ? bytes(event->bytes) + " / " + bytes(*event->total) : bytes(event->bytes);
        made = made.empty() ? current : made + " · " + current;
    }
    return made;
}

}  // namespace

// Shows the two largest units and cuts off the rest: 7325 seconds are 7325 / 3600 = 2 h and 122 %
// 60 = 2 min, and the last 5 seconds are dropped.
std::string duration(std::uint64_t d) {
    if (d < 60) return trf({"{} с", "{} s"}, d);
    if (d < 3600) return trf({"{} мин {} с", "{} min {} s"}, d / 60, d % 60);
    return trf({"{} ч {} мин", "{} h {} min"}, d / 3600, d / 60 % 60);
}

// Phase and status are always in the line; path, bytes, position, time and reason join it only
// when the event has them.
std::string transfer_details(const wick_core::transfer::Event& event) {
    // An unchanged resource taken from the previous archive travels as a
    // skipped transfer; it is in the copy all the same.
    const bool reused = event.status == "skipped" &&
                        i18n::recorded(event.reason) == tr({"Ресурс не изменился, использован предыдущий архив",
                                                            "Unchanged resource reused from the previous archive"});
    std::string line = std::string(i18n::recorded(event.phase)) + " · " +
                       (reused ? tr({"взят из прошлой копии", "reused"}) : status_word(event.status));
    if (!event.path.empty()) line += " · " + event.path;
    // A known total is shown even before the first byte has arrived, as zero out of that total.
    if (event.total || event.bytes > 0)
        line += " · " + (event.total ? bytes(event.bytes) + " / " + bytes(*event.total) : bytes(event.bytes));
    if (event.count > 0) line += " · " + std::to_string(event.index) + " / " + std::to_string(event.count);
    if (event.elapsed_ms > 0) {
        // The number is rounded before it goes into the pair, which sets no precision: 1540 ms
        // becomes "1.5".
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%.1f", double(event.elapsed_ms) / 1000.0);
        line += " · " + trf({"{} с", "{} s"}, seconds);
    }
    if (!event.reason.empty()) line += " · " + std::string(i18n::recorded(event.reason));
    return line;
}

// Label and message are chosen together, and only the middle case can be pressed.
Node stop_button(const app::App& app) {
    std::string label;
    std::optional<Message> press;
    // The request is tested first, so the label changes after a press even if the backup still
    // reports that it can stop.
    if (app.live && app.live->cancel.requested()) {
        label = tr({"Останавливаем…", "Stopping…"});
    } else if (app.live && app.live->cancel.can_stop()) {
        label = tr({"Остановить", "Stop"});
        press = app::msg::StopBackup{};
    } else {
        label = tr({"Завершаем…", "Finishing…"});
    }
    return action_style(std::move(label), std::move(press)).keyed(STOP_BUTTON);
}

std::string task_card_id(const std::string& job_id) { return "job-" + job_id; }

// `live` adds the stop button and allows the "Stopping" badge. `progress` may be null on the live
// card too; the progress part is then left out.
Node task_card(const app::App& app, const wick_desktop::recovery::Job& job, const wick_desktop::BackupProgress* progress,
               bool live) {
    // Null when the job names no project or the overview no longer has it. The title then falls
    // back to the kind of job, and Retry is not offered.
    const auto* project = job.profile_id ? find_project(app.overview, *job.profile_id) : nullptr;
    std::string kind = job.kind == "verify"    ? tr({"Проверка архива", "Archive verification"})
                       : job.kind == "restore" ? tr({"Восстановление архива", "Archive restore"})
                                               : tr({"Резервное копирование", "Backup"});
    // A backup is titled by its project's name alone; other jobs put their kind in front of the
    // name.
    std::string title = !project                ? kind
                        : job.kind == "backup" ? project->name
                                               : kind + " · " + project->name;
    auto badge_look = status_badge(app, job.status, live);
    std::vector<Node> items;
    items.push_back(row(12, {text(std::move(title)).bold().sized(16),
                             badge(badge_look.label, badge_look.background, badge_look.text)})
                        .aligned(Align::Center));

    // An unfinished job is timed up to now, so its duration grows from one redraw to the next.
    const std::uint64_t end = job.finished_at ? *job.finished_at : wick_desktop::now();
    // If the clock was set back, the end can lie before the start. Started at 1000 and ended at
    // 990 gives 0, where the unsigned difference would wrap to a huge number.
    const std::uint64_t took = end > job.started_at ? end - job.started_at : 0;
    items.push_back(label(date(job.started_at) + " · " + duration(took), 12, palette::MUTED));

    if (progress) {
        std::string headline(i18n::recorded(progress->phase));
        if (std::string counted = amount(*progress); !counted.empty()) headline += " · " + counted;
        items.push_back(label(std::move(headline), 14));
        const std::uint64_t total = total_of(*progress);
        // A limit is no expected amount, so it gets no bar. The test for zero guards the division,
        // and min() keeps the bar at full when more is done than was announced: 15 of 12 gives
        // 1.0.
        if (total > 0 && !progress->limit)
            items.push_back(view::progress(std::min(1.0, double(progress->done) / double(total)))
                                .high(Length::fixed(6))
                                .wide(Length::fill())
                                .surface(palette::TINT, std::nullopt)
                                .tinted(palette::ACCENT));
        if (progress->event)
            items.push_back(text(transfer_details(*progress->event)).mono().sized(11).tinted(palette::MUTED));
    }
    // The error takes the badge's text colour: red for a failed job, amber for a stopped or
    // interrupted one.
    if (job.error) items.push_back(label(std::string(i18n::recorded(*job.error)), 13, badge_look.text));
    const auto* copy = find_copy(app, job.id);
    if (copy) items.push_back(label(snapshot_summary(*copy), 13, palette::MUTED));

    // When the App is not interactive the buttons below stay in place but do nothing. The stop
    // button does not depend on this.
    const bool enabled = app.interactive();
    const bool ended_badly = job.status == "failed" || job.status == "stopped" || job.status == "interrupted";
    std::vector<Node> buttons;
    if (live) buttons.push_back(stop_button(app));
    if (job.kind == "backup")
        buttons.push_back(action_style(tr({"Журнал", "Log"}), when(enabled, app::msg::OpenJobLog{job.id})));
    if (copy)
        buttons.push_back(action_style(tr({"Показать в файловом менеджере", "Show in the file manager"}),
                                       when(enabled, app::msg::RevealArchive{job.id})));
    // A later copy of the project answers what went wrong here.
    bool copied_since = false;
    // The job's own copy does not count, while another one made in the same second as the start
    // does.
    if (project && app.overview)
        for (const auto& later : app.overview->snapshots)
            copied_since = copied_since || (later.profile_id == project->id && later.created_at >= job.started_at &&
                                            later.id != job.id);
    // Retry is hidden once a newer copy exists, but merely inert while a backup is live or when
    // the source is "local".
    if (ended_badly && job.kind == "backup" && project && !copied_since)
        buttons.push_back(action_style(tr({"Повторить", "Retry"}),
                                       when(enabled && !app.live && project->source.kind != "local",
                                            app::msg::AskBackup{project->id}),
                                       Look::Accent));
    // Unlike Retry, this is offered for verifications and restores as well.
    if (ended_badly)
        buttons.push_back(action_style(tr({"Скрыть", "Hide"}), when(enabled, app::msg::AcknowledgeJob{job.id})));
    items.push_back(row(8, std::move(buttons)));
    return panel(column(9, std::move(items))).keyed(task_card_id(job.id));
}

Node tasks(const app::App& app) {
    std::vector<Node> items;
    auto live = app.live_job();
    if (live) {
        // The card gets a pointer into `live`, or null before the first progress, so `live` has to
        // outlast the call.
        items.push_back(task_card(app, live->first, live->second ? &*live->second : nullptr, true));
    } else if (app.live) {
        // The backup has been started but has no job to show yet; it can already be stopped from
        // here.
        items.push_back(panel(row(10, {label(tr({"Подготовка задания…", "Preparing job…"}), 14), stop_button(app)})
                                  .aligned(Align::Center)));
    }
    // The overview may list the live job as well; skipping its id keeps it from appearing twice.
    if (app.overview)
        for (const auto& job : app.overview->jobs)
            if (!live || job.id != live->first.id) items.push_back(task_card(app, job, nullptr, false));
    // A missing overview counts as an empty list. The preparing panel already fills the page, so
    // the card is left out while a backup is live.
    if ((!app.overview || app.overview->jobs.empty()) && !app.live)
        items.push_back(empty(tr({"Задач пока нет", "No tasks yet"}),
                              tr({"Запустите резервное копирование из списка проектов.",
                                  "Start a backup from the project list."})));
    return column(12, std::move(items)).wide(Length::fill());
}

}  // namespace tarnwick_iced::view
