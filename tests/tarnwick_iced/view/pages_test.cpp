// The project list, the project page, the task cards and the settings page as
// trees: which controls act in which state, and their texts.
#include "tarnwick_iced/view/project_list.hpp"

#include "tarnwick_iced/system/open_url.hpp"
#include "tarnwick_iced/view/project_page.hpp"
#include "tarnwick_iced/view/settings_page.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "tarnwick_iced/view/task_cards.hpp"
#include "tarnwick_iced/tree.hpp"

namespace {

using namespace tarnwick_test;
namespace msg = app::msg;
using wick_core::i18n::Language;
using wick_core::i18n::with_language;

// Builds a backup record with just its id, project, time and path. The remaining fields keep their
// defaults, so a test that needs sizes, counts or summaries sets them on the result.
wick_desktop::Snapshot copy(std::string id, std::string project, std::uint64_t created = 1000) {
    wick_desktop::Snapshot made;
    made.id = std::move(id);
    made.profile_id = std::move(project);
    made.created_at = created;
    // The path reads made.id because the parameter id has already been moved from. Building it
    // from id would give an unspecified name.
    made.path = "/archives/" + made.id + ".tar";
    return made;
}

// Builds the counters behind a progress line. The event member stays unset; the first-file case
// below fills it in itself. With limit set, total is a ceiling and not a goal, which is why the
// "Dumping" row further down expects no bar.
wick_desktop::BackupProgress progress(std::string phase, std::uint64_t done, std::uint64_t total, std::string unit,
                                      bool limit = false) {
    wick_desktop::BackupProgress made;
    made.phase = std::move(phase);
    made.done = done;
    made.total = total;
    made.unit = std::move(unit);
    made.limit = limit;
    return made;
}

TEST(ProjectList, LayoutsAndGates) {
    Window w({project("p1"), project("old", "local")});
    // Two copies of the same project, newest first. Only the date of the 2000 one may appear in
    // the list, so the row for p1 stands for its latest backup and not for its whole history.
    w.app.overview->snapshots = {copy("c2", "p1", 2000), copy("c1", "p1", 1000)};
    with_language(Language::English, [&] {
        Node page = view::projects(w.app, false);
        EXPECT_TRUE(shows(page, "PROJECT"));
        auto starts = page.all([](const Node& n) { return n.text == "Create backup"; });
        // This must be an ASSERT, because the next lines index both elements. The buttons come in
        // the order the projects were given to the window: p1 first, then the local one.
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_TRUE(starts[0]->enabled());
        EXPECT_FALSE(starts[1]->enabled()) << "a local project cannot be backed up";
        EXPECT_TRUE(shows(page, "No backups yet")) << "the local project has no copy";
        EXPECT_TRUE(shows(page, view::date(2000))) << "the newest copy is the first listed";
        EXPECT_FALSE(shows(page, view::date(1000)));
        EXPECT_TRUE(sends<msg::Navigate>(page, "site p1"));

        // The second argument picks the card layout: it drops the "PROJECT" column heading but
        // still draws a start button for both projects.
        Node cards = view::projects(w.app, true);
        EXPECT_FALSE(shows(cards, "PROJECT"));
        EXPECT_EQ(cards.all([](const Node& n) { return n.text == "Create backup"; }).size(), 2u);

        w.app.busy = "Saving";
        // A tree shows the state at the moment it was built and does not follow later changes, so
        // the page is built again after busy is set. The same holds for each state change in these
        // tests.
        page = view::projects(w.app, false);
        EXPECT_FALSE(acts(page, "site p1"));
        // The project name keeps its link look while it is inert, so a running command does not
        // restyle the row.
        EXPECT_EQ(node(page, "site p1")->look, view::Look::NameLink);
        EXPECT_TRUE(page.all([](const Node& n) { return n.text == "Create backup" && n.enabled(); }).empty());
        w.app.busy.reset();

        w.app.overview->profiles.clear();
        EXPECT_TRUE(shows(view::projects(w.app, false), "No projects yet"));
        // The overview is still there with an empty project list, so it is the missing state alone
        // that holds back the empty notice.
        w.app.state.reset();
        EXPECT_FALSE(shows(view::projects(w.app, false), "No projects yet")) << "nothing before the catalog opens";
    });
    with_language(Language::Russian, [&] {
        // The app lost its state just above. Without taking it back from the window's catalog the
        // notice would stay hidden and the Russian text could not be checked.
        w.app.state = w.catalog.state;
        EXPECT_TRUE(shows(view::projects(w.app, false), "Проектов пока нет"));
    });
}

TEST(ProjectPage, GatesByState) {
    // Copy-level controls: which act while idle, busy and backing up.
    struct Row {
        const char* name;
        std::function<void(Window&)> setup;
        std::vector<std::string> acting;
    };
    // The full set of labels compared for each row below. A label found only in a row's acting
    // list would never be looked at, so a new control has to be added here as well as to the rows
    // where it acts.
    const std::vector<std::string> controls = {"Back to projects", "Backups", "Show in the file manager", "Pin",
                                               "Verify", "Restore", "Copy path", "Delete archive…", "Earlier backups",
                                               "Create backup"};
    // The first two rows differ in one control: "Delete archive…" acts only once recovery is
    // complete. While a command runs, "Copy path" is the one control left; a backup also leaves
    // navigation, paging and revealing the file.
    const std::vector<Row> rows = {
        {"idle, recovery not complete", [](Window&) {},
         {"Back to projects", "Backups", "Show in the file manager", "Pin", "Verify", "Restore", "Copy path",
          "Earlier backups", "Create backup"}},
        {"idle, recovery complete", [](Window& w) { w.recovery_done(); },
         {"Back to projects", "Backups", "Show in the file manager", "Pin", "Verify", "Restore", "Copy path",
          "Delete archive…", "Earlier backups", "Create backup"}},
        {"a command runs", [](Window& w) { w.recovery_done(); w.app.busy = "Saving"; }, {"Copy path"}},
        {"a backup runs",
         [](Window& w) {
             // Recovery is completed first so that the inert "Delete archive…" in this row is due
             // to the running backup and not to unfinished recovery.
             w.recovery_done();
             w.start_backup();
         },
         {"Back to projects", "Backups", "Show in the file manager", "Copy path", "Earlier backups"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Window w;
        // One copy, with a cursor made of that copy's own time and id (1000, "c1"). It gives the
        // copy buttons and "Earlier backups" something to work on; the empty page in the next test
        // has neither.
        w.app.history = wick_desktop::SnapshotPage{{copy("c1", "p1")}, wick_desktop::SnapshotCursor{1000, "c1"}};
        row.setup(w);
        Node page = with_language(Language::English, [&] { return view::project(w.app, "p1"); });
        for (const auto& control : controls) {
            // The comparison runs both ways: a listed control must act, and an unlisted one must
            // not. A gate that becomes too loose fails here just like one that becomes too strict.
            bool expected = std::find(row.acting.begin(), row.acting.end(), control) != row.acting.end();
            EXPECT_EQ(acts(page, control), expected) << control;
        }
    }
}

TEST(ProjectPage, ContentAndTexts) {
    Window w({project("p1"), project("s1", "sftp")});
    with_language(Language::English, [&] {
        // The whole list of texts is compared, so a project id that is not in the overview must
        // draw these two lines and nothing else.
        EXPECT_EQ(shown(view::project(w.app, "gone")),
                  (std::vector<std::string>{"Project unavailable", "Return to the project list."}));
        // Still loading: nothing below the top row; loaded and empty: the notice, no paging.
        Node page = view::project(w.app, "p1");
        EXPECT_FALSE(shows(page, "No backups yet"));
        w.app.history = wick_desktop::SnapshotPage{};
        page = view::project(w.app, "p1");
        EXPECT_TRUE(shows(page, "No backups yet"));
        EXPECT_FALSE(node(page, "Latest backups"));
        EXPECT_FALSE(node(page, "Earlier backups"));
        // This cursor belongs to the app and is separate from the one inside the history page.
        // Setting it is enough to offer "Latest backups", even though the loaded page is empty.
        w.app.history_cursor = wick_desktop::SnapshotCursor{5, "x"};
        EXPECT_TRUE(sends<msg::LoadHistory>(view::project(w.app, "p1"), "Latest backups"));

        // An SFTP project without a confirmed key: inert start, the warning shown.
        page = view::project(w.app, "s1");
        EXPECT_FALSE(acts(page, "Create backup"));
        EXPECT_TRUE(node(page, view::FINGERPRINT_WARNING));
        // The same page for p1 is the counter-check: the warning depends on the project shown and
        // does not appear on every page.
        EXPECT_FALSE(node(view::project(w.app, "p1"), view::FINGERPRINT_WARNING));

        // The schedule panel: inputs only while ticked, the saved next date regardless.
        w.app.overview->schedules["p1"] = wick_desktop::backup_schedule::Schedule{
            2, {3 * 3600, 0}, std::chrono::year_month_day{std::chrono::year(2026), std::chrono::month(3), std::chrono::day(5)}};
        // The form holds what the user has typed, as text, plus the tick; the last value, false,
        // means unticked. It lives apart from the saved schedule, so unticking it hides the days
        // input while the next date stays.
        w.app.schedule_form = form::ScheduleForm{"2", "03:00", false};
        page = view::project(w.app, "p1");
        EXPECT_FALSE(node(page, view::SCHEDULE_DAYS));
        EXPECT_TRUE(shows(page, "Next scheduled backup · 2026-03-05 03:00"));
        w.app.schedule_form->enabled = true;
        page = view::project(w.app, "p1");
        EXPECT_TRUE(acts(page, view::SCHEDULE_DAYS));
        EXPECT_TRUE(sends<msg::SaveSchedule>(page, "Save schedule"));
        w.app.schedule_form.reset();

        // The retention panel is editable only while no backup runs.
        w.app.policy_form = form::PolicyForm{"", true};
        w.start_backup();
        page = view::project(w.app, "p1");
        EXPECT_FALSE(acts(page, view::KEEP_LATEST));
        EXPECT_FALSE(acts(page, "Save policy"));
        EXPECT_FALSE(acts(page, "Incremental backups"));
    });

    // The one-line summary and its incremental suffix.
    auto made = copy("c", "p1");
    made.bytes = 2048;
    made.file_count = 5;
    made.excluded = 3;
    made.web = wick_core::web::WebSummary{};
    made.web->partial = true;
    made.database = wick_core::database::DatabaseSummary{};
    made.database->name = "shop";
    with_language(Language::English, [&] {
        EXPECT_EQ(view::snapshot_summary(made), "2.0 KiB · 5 files · partial backup · skipped 3 · database shop");
    });
    with_language(Language::Russian, [&] {
        EXPECT_EQ(view::snapshot_summary(made), "2.0 КиБ · 5 файлов · неполная копия · пропущено 3 · БД shop");
    });
    // File counts follow each language's plural rules.
    struct Count {
        std::uint64_t files;
        const char* russian;
        const char* english;
    } counts[] = {
        {0, "0 файлов", "0 files"},    {1, "1 файл", "1 file"},        {3, "3 файла", "3 files"},
        {11, "11 файлов", "11 files"}, {21, "21 файл", "21 files"},    {22, "22 файла", "22 files"},
        {25, "25 файлов", "25 files"}, {101, "101 файл", "101 files"},
    };
    // A fresh copy drops the web, database and excluded values set above, leaving just size and
    // file count in the line. Ten bytes stay below one KiB and are written without a decimal.
    made = copy("c", "p1");
    made.bytes = 10;
    for (const Count& c : counts) {
        made.file_count = c.files;
        EXPECT_EQ(with_language(Language::Russian, [&] { return view::snapshot_summary(made); }),
                  std::string("10 Б · ") + c.russian);
        EXPECT_EQ(with_language(Language::English, [&] { return view::snapshot_summary(made); }),
                  std::string("10 B · ") + c.english);
    }
}

TEST(Tasks, LiveCardAndJobCards) {
    Window w({project("p1"), project("old", "local")});
    // Jobs run from 100 to 161, so a finished one lasted 61 seconds, which the card at the end of
    // this test shows as "1 min 1 s". A project given here may be unknown to the window, as "gone"
    // is below.
    auto job = [](std::string id, std::string kind, std::string status, std::optional<std::string> project) {
        wick_desktop::recovery::Job made;
        made.id = std::move(id);
        made.kind = std::move(kind);
        made.status = std::move(status);
        made.profile_id = std::move(project);
        made.started_at = 100;
        made.finished_at = 161;
        return made;
    };
    with_language(Language::English, [&] {
        EXPECT_TRUE(shows(view::tasks(w.app), "No tasks yet"));
        // Waiting for admission: the preparing line with a working Stop, never the empty notice.
        w.start_backup();
        Node page = view::tasks(w.app);
        EXPECT_TRUE(shows(page, "Preparing job…"));
        EXPECT_FALSE(shows(page, "No tasks yet"));
        EXPECT_TRUE(sends<msg::StopBackup>(page, view::STOP_BUTTON));

        // The live job once, as the live card; a stop turns it to Stopping.
        auto running = job("j1", "backup", "running", "p1");
        running.finished_at.reset();
        // The same job is now in the overview's list and in the live record. The two counts of 1
        // below fail if the page draws it from both places.
        w.app.overview->jobs = {running};
        w.app.live->live->with([&](app::Live& record) {
            record.job = running;
            record.progress = progress("Copying files", 3, 10, "files");
        });
        page = view::tasks(w.app);
        EXPECT_EQ(page.all([](const Node& n) { return n.text == "Running"; }).size(), 1u);
        EXPECT_EQ(page.all([](const Node& n) { return n.kind == view::Kind::Progress; }).size(), 1u);
        // Only the cancel flag changes; the job's status is still "running" in both places. The
        // "Stopping" texts and the inert button therefore come from the flag, and a second stop
        // cannot be sent from the card.
        w.app.live->cancel.request();
        page = view::tasks(w.app);
        EXPECT_TRUE(shows(page, "Stopping"));
        EXPECT_TRUE(shows(page, "Stopping…"));
        EXPECT_FALSE(acts(page, view::STOP_BUTTON));
        // Without the live backup the cards below are judged by kind, status and project alone.
        w.app.live.reset();

        // Buttons by kind, status and project.
        struct Row {
            wick_desktop::recovery::Job job;
            std::vector<std::string> buttons;  // drawn
            bool retry_acts;
        };
        // Retry is offered for failed or stopped backups of a project that still exists: "gone"
        // has none, and a failed verify has neither Log nor Retry. For the local project it is
        // drawn but inert, in line with its inert "Create backup". In rows without a Retry button,
        // retry_acts is not read.
        const std::vector<Row> rows = {
            {job("v", "verify", "failed", "p1"), {"Hide"}, false},
            {job("b", "backup", "failed", "gone"), {"Log", "Hide"}, false},
            {job("l", "backup", "failed", "old"), {"Log", "Retry", "Hide"}, false},
            {job("s", "backup", "stopped", "p1"), {"Log", "Retry", "Hide"}, true},
            {job("c", "backup", "completed", "p1"), {"Log"}, false},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.job.id);
            Node card = view::task_card(w.app, row.job, nullptr, false);
            std::vector<std::string> buttons;
            // Buttons are gathered in tree order and compared as a whole list, so an extra button
            // or a changed order fails too.
            for (auto* b : card.all([](const Node& n) { return n.kind == view::Kind::Button; })) buttons.push_back(b->text);
            EXPECT_EQ(buttons, row.buttons);
            if (node(card, "Retry")) { EXPECT_EQ(acts(card, "Retry"), row.retry_acts); }
        }
        // An interrupted backup offers no Retry once a later copy of its
        // project was made; a copy of another project or an older one changes nothing.
        auto interrupted = job("i", "backup", "interrupted", "p1");
        // Replaces the overview's copies with a single one and tells whether Retry is still drawn.
        // The job ran from 100 to 161: time 50 lies before all of it and 500 after all of it, so
        // these cases do not settle what a copy made during the run does.
        auto copied = [&](std::string project, std::uint64_t at) {
            auto made = copy("later", std::move(project));
            made.created_at = at;
            w.app.overview->snapshots = {made};
            return node(view::task_card(w.app, interrupted, nullptr, false), "Retry") != nullptr;
        };
        EXPECT_TRUE(copied("old", 500));
        EXPECT_TRUE(copied("p1", 50));
        EXPECT_FALSE(copied("p1", 500));
        // A copy in the overview adds "Show in the file manager" and its summary.
        w.app.overview->snapshots = {copy("c", "p1")};
        EXPECT_TRUE(sends<msg::RevealArchive>(view::task_card(w.app, rows.back().job, nullptr, false),
                                              "Show in the file manager"));
        // While a command runs nothing of a card acts.
        w.app.busy = "Saving";
        // Row 3 is the stopped backup whose Retry acted above, so busy is what turns its buttons
        // off. The date and duration line stays.
        Node card = view::task_card(w.app, rows[3].job, nullptr, false);
        EXPECT_TRUE(card.all([](const Node& n) { return n.enabled(); }).empty());
        EXPECT_TRUE(shows(card, view::date(100) + " · 1 min 1 s"));
    });
}

TEST(Tasks, DurationsProgressAmountsAndTransferLines) {
    with_language(Language::English, [] {
        EXPECT_EQ(view::duration(59), "59 s");
        EXPECT_EQ(view::duration(61), "1 min 1 s");
        // At most two units are shown: 3661 seconds are 1 h 1 min 1 s, and the last second is
        // dropped.
        EXPECT_EQ(view::duration(3661), "1 h 1 min");
        // Shows the order of a full transfer line: phase, status word, path, bytes, position,
        // time. The status "completed" is worded "done", and 1500 ms become "1.5 s".
        wick_core::transfer::Event event;
        event.phase = "Copying files";
        event.status = "completed";
        event.path = "a/b.txt";
        event.bytes = 2048;
        event.total = 2048;
        event.index = 3;
        event.count = 10;
        event.elapsed_ms = 1500;
        EXPECT_EQ(view::transfer_details(event), "Copying files · done · a/b.txt · 2.0 KiB / 2.0 KiB · 3 / 10 · 1.5 s");
    });
    // A resource taken unchanged from the previous archive is in the copy: it
    // does not read as skipped, in either language, whichever language the run had.
    wick_core::transfer::Event reused;
    reused.phase = "Downloading over HTTP/HTTPS";
    reused.status = "skipped";
    reused.path = "/s.css";
    // The stored reason is Russian while English is asked for, and further down the other way
    // round. The view has to recognise this sentence in both languages, since the status itself
    // says "skipped" in either case.
    reused.reason = "Ресурс не изменился, использован предыдущий архив";
    EXPECT_EQ(with_language(Language::English, [&] { return view::transfer_details(reused); }),
              "Downloading over HTTP/HTTPS · reused · /s.css · Unchanged resource reused from the previous archive");
    reused.phase = "Загрузка HTTP/HTTPS";
    reused.reason = "Unchanged resource reused from the previous archive";
    EXPECT_EQ(with_language(Language::Russian, [&] { return view::transfer_details(reused); }),
              "Загрузка HTTP/HTTPS · взят из прошлой копии · /s.css · Ресурс не изменился, использован предыдущий "
              "архив");
    reused.phase = "Downloading over HTTP/HTTPS";
    // Phase, status and path equal those of the first case, so the reason alone turns "reused"
    // into "skipped". A reason that is not the reuse sentence is shown as it stands.
    reused.reason = "Blocked by robots.txt";
    EXPECT_EQ(with_language(Language::English, [&] { return view::transfer_details(reused); }),
              "Downloading over HTTP/HTTPS · skipped · /s.css · Blocked by robots.txt");
    Window w;
    wick_desktop::recovery::Job job;
    job.id = "j";
    job.kind = "backup";
    job.status = "running";
    job.started_at = 200;
    job.finished_at = 100;  // earlier than the start: 0 s
    // The bar field tells whether a progress bar is expected; value is its filled share and is
    // read only when there is one.
    struct Row {
        wick_desktop::BackupProgress progress;
        std::string line;
        bool bar;
        double value;
    };
    // The first file of a transfer: no file done yet, its bytes on their way.
    auto first_file = progress("Downloading over SFTP", 0, 0, "files");
    first_file.event.emplace();
    first_file.event->status = "progress";
    first_file.event->bytes = 512;
    first_file.event->total = 2048;
    // A bar needs a real total: a total of 0 or a limit gives text only. With 12 of 10 the text
    // keeps the true numbers while the bar stops at 1.0. A total of 1 takes the singular unit, and
    // the unit "bytes" is written as sizes, with 1024 / 4096 giving 0.25.
    const Row rows[] = {
        {progress("Listing", 5, 0, "files"), "Listing · files · 5", false, 0},
        {progress("Dumping", 5, 8, "MiB", true), "Dumping · 5 MiB of the 8 MiB limit", false, 0},
        {progress("Copying", 12, 10, "files"), "Copying · 12 of 10 files", true, 1.0},
        {progress("Copying", 0, 1, "files"), "Copying · 0 of 1 file", true, 0.0},
        {progress("Writing", 1, 1, "pages"), "Writing · 1 of 1 page", true, 1.0},
        {progress("Copying", 1024, 4096, "bytes"), "Copying · 1.0 KiB / 4.0 KiB", true, 0.25},
        {first_file, "Downloading over SFTP · files · 0 · 512 B / 2.0 KiB", false, 0},
        // A retry counts nothing: the phase alone, never a bare 0.
        {progress("Listing · retry 2/3", 0, 0, ""), "Listing · retry 2/3", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        Node card = with_language(Language::English, [&] { return view::task_card(w.app, job, &row.progress, true); });
        EXPECT_TRUE(shows(card, row.line));
        // The job ends 100 seconds before it starts, and the card must show "0 s" and not a
        // negative or wrapped duration.
        EXPECT_TRUE(with_language(Language::English, [&] { return shows(card, view::date(200) + " · 0 s"); }));
        auto bars = card.all([](const Node& n) { return n.kind == view::Kind::Progress; });
        // Asserted, since the next line reads bars[0] and would be out of range if the bar were
        // absent.
        ASSERT_EQ(bars.size(), row.bar ? 1u : 0u);
        if (row.bar) { EXPECT_DOUBLE_EQ(bars[0]->value, row.value); }
    }
    // After "из" the unit takes the count's genitive: one, or many.
    const std::pair<wick_desktop::BackupProgress, std::string> russian[] = {
        {progress("Копирование файлов", 0, 1, "файлов"), "Копирование файлов · 0 из 1 файла"},
        {progress("Копирование файлов", 3, 21, "файлов"), "Копирование файлов · 3 из 21 файла"},
        {progress("Копирование файлов", 3, 22, "файлов"), "Копирование файлов · 3 из 22 файлов"},
        {progress("Копирование файлов", 3, 5, "файлов"), "Копирование файлов · 3 из 5 файлов"},
        {progress("Запись", 1, 1, "страниц"), "Запись · 1 из 1 страницы"},
        {progress("Запись", 2, 3, "страниц"), "Запись · 2 из 3 страниц"},
        {progress("Загрузка HTTP/HTTPS", 2, 3, "URL"), "Загрузка HTTP/HTTPS · 2 из 3 URL"},
    };
    // The total decides the form here, not the number done: 1 and 21 take "файла", 22 and 5 take
    // "файлов". This differs from the plain file counts in the summary test, where 22 takes
    // "файла", so the two rules cannot share one table. "URL" does not change.
    for (const auto& [shown_progress, line] : russian) {
        Node card = with_language(Language::Russian, [&] { return view::task_card(w.app, job, &shown_progress, true); });
        EXPECT_TRUE(shows(card, line)) << line;
    }
}

TEST(Settings, GatesAndUpdates) {
    // This window serves the checks after the loop; the loop declares its own w for each row,
    // which hides this one. Nothing the rows do, such as setting busy or starting a backup,
    // reaches it.
    Window w;
    w.app.overview->archive_dir = "/home/u/archives";
    w.app.overview->archive_dir_is_default = true;
    struct Row {
        const char* name;
        std::function<void(Window&)> setup;
        std::vector<std::string> acting;
    };
    const std::vector<std::string> controls = {"Русский", "English", "Check for updates", "View changes",
                                               "Choose folder", "Open and verify", "Open and restore"};
    // A running command stops everything, the language buttons included. A backup blocks the
    // folder and archive actions but still allows an update check, while a check in progress or a
    // pending quit blocks just "Check for updates".
    const std::vector<Row> rows = {
        {"idle", [](Window&) {}, controls},
        {"a command runs", [](Window& w) { w.app.busy = "Saving"; }, {}},
        {"a backup runs", [](Window& w) { w.start_backup(); },
         {"Русский", "English", "Check for updates", "View changes"}},
        {"checking", [](Window& w) { w.app.update_status = {app::UpdateStatus::Checking{}}; },
         {"Русский", "English", "View changes", "Choose folder", "Open and verify", "Open and restore"}},
        {"quit when done", [](Window& w) { w.app.quit_when_done = true; },
         {"Русский", "English", "View changes", "Choose folder", "Open and verify", "Open and restore"}},
    };
    // Stands in for a build that has an update channel. The outer window keeps its default
    // services until later, which is what lets the "not configured" text be checked.
    struct Channel : ScriptedServices {
        bool update_channel_configured() override { return true; }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Window w;
        w.app.context.services = std::make_shared<Channel>();
        row.setup(w);
        Node page = with_language(Language::English, [&] { return view::settings(w.app); });
        for (const auto& control : controls) {
            bool expected = std::find(row.acting.begin(), row.acting.end(), control) != row.acting.end();
            EXPECT_EQ(acts(page, control), expected) << control;
        }
        // The website link acts in all rows but the one where a command runs, and that is the one
        // row with an empty acting list.
        EXPECT_EQ(acts(page, view::WEBSITE_LINK), row.acting.size() > 0);
    }
    // The link shows the address it opens, without the scheme and without
    // the program's code name.
    const std::string site = node(view::settings(w.app), view::WEBSITE_LINK)->text;
    EXPECT_EQ("https://" + site, tarnwick_iced::browser::PROGRAM_WEBSITE);
    EXPECT_EQ(site.find("tarnwick"), std::string::npos);
    with_language(Language::English, [&] {
        // "Use default" only for another folder.
        EXPECT_FALSE(node(view::settings(w.app), "Use default"));
        // The folder's path stays the same; the flag alone decides whether "Use default" is
        // offered.
        w.app.overview->archive_dir_is_default = false;
        EXPECT_TRUE(sends<msg::UseDefaultArchiveFolder>(view::settings(w.app), "Use default"));
        // A build without an update channel.
        Node page = view::settings(w.app);
        EXPECT_TRUE(shows(page, "An update channel is not configured for this build."));
        EXPECT_FALSE(node(page, view::CHECK_UPDATES));
        // An available release: blank notes are not shown; the wait line while a backup runs.
        w.app.context.services = std::make_shared<Channel>();
        // The notes hold only blanks and a line break. The exact list of texts below would gain an
        // entry if they were drawn.
        w.app.update_status = {app::UpdateStatus::Available{app::Release{tarnwick_iced::updater::Version::parse("0.2.8"), std::string("  \n")}}};
        w.start_backup();
        page = view::settings(w.app);
        // The updates panel is the third child of the page. A panel inserted before it shifts this
        // index, and at() throws if there are fewer than three.
        EXPECT_EQ(shown(page.children.at(2)),
                  (std::vector<std::string>{"Updates", "Installed version 0.2.7", "Version 0.2.8 is available",
                                            "Wait for the backup or restore to finish", "Check for updates",
                                            "Install and restart"}));
        EXPECT_FALSE(acts(page, view::INSTALL_UPDATE));
        // The current language is highlighted and still sends.
        w.app.language = Language::English;
        // This still looks at the tree built before the language was set, so English is plain
        // there. The highlight follows app.language and not with_language, which had already made
        // the texts English.
        EXPECT_EQ(node(page, "English")->look, view::Look::Plain);
        page = view::settings(w.app);
        EXPECT_EQ(node(page, "English")->look, view::Look::Accent);
        EXPECT_TRUE(sends<msg::SetLanguage>(page, "English"));
        // Without an overview the page is empty. This comes last because the checks above need the
        // overview.
        w.app.overview.reset();
        EXPECT_EQ(view::settings(w.app).children.size(), 0u);
    });
    // The version history: 15 panels, newest first, in the asked language.
    Node history = view::version_history(Language::Russian);
    // A new release changes several values together: this count, the first version below, the
    // index of the last panel and the table of line counts.
    ASSERT_EQ(history.children.size(), 15u);
    EXPECT_EQ(shown(history.children[0])[0], "0.2.7");
    EXPECT_EQ(shown(history.children[14])[0], "0.1.2");
    // The number of change lines per release, in the order of releases(). Both languages are held
    // to the same number, so a line added in one and forgotten in the other fails.
    const std::size_t lines[] = {3, 2, 2, 3, 2, 2, 2, 3, 8, 1, 3, 3, 3, 1, 1};
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(view::releases()[i].russian.size(), lines[i]);
        EXPECT_EQ(view::releases()[i].english.size(), lines[i]);
    }
    // Compares one text of the newest panel in both languages; equal texts would mean the language
    // argument is ignored there.
    EXPECT_NE(shown(view::version_history(Language::English).children[0])[2], shown(history.children[0])[2]);
}

}  // namespace
