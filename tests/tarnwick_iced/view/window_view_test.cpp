// The window frame, the page body and its panels as trees: which controls act
// in which state, which panel wins, and the texts in both languages.
#include "tarnwick_iced/view/window_view.hpp"

#include "tarnwick_iced/view/archive_panels.hpp"
#include "tarnwick_iced/view/note_view.hpp"
#include "tarnwick_iced/view/page_body.hpp"
#include "tarnwick_iced/view/panels.hpp"
#include "tarnwick_iced/view/project_form_view.hpp"
#include "tarnwick_iced/view/settings_page.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "tarnwick_iced/view/task_cards.hpp"
#include "tarnwick_iced/view/tray_menu.hpp"
#include "tarnwick_iced/tree.hpp"

namespace {

using namespace tarnwick_test;
namespace msg = app::msg;
using wick_core::i18n::Language;
using wick_core::i18n::with_language;

TEST(Window, NavigationAndStatusBar) {
    struct Row {
        const char* name;
        std::function<void(Window&)> setup;
        bool tabs_act;
        std::string state;  // the status bar's state label, in English
    };
    const std::vector<Row> rows = {
        {"idle", [](Window&) {}, true, "Done"},
        {"catalog not open", [](Window& w) { w.app.state.reset(); w.app.busy = "Opening catalog"; }, false,
         "Opening catalog"},
        {"a command runs, a backup too: the command's label wins",
         [](Window& w) {
             w.start_backup();
             w.app.busy = "Deleting";
         },
         false, "Deleting"},
        {"a backup runs", [](Window& w) { w.start_backup(); }, true, "Backing up"},
        {"a file dialog is open", [](Window& w) { w.app.dialog_open = true; }, false, "Done"},
        {"the catalog could not be opened",
         [](Window& w) {
             w.app.state.reset();
             w.app.overview.reset();
             w.app.note("Could not open the catalog. refused", true);
         },
         false, "Catalog unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Window w;
        row.setup(w);
        Node tree = with_language(Language::English, [&] { return view::render(w.app); });
        for (auto* tab : {view::TAB_PROJECTS, view::TAB_TASKS, view::TAB_SETTINGS})
            EXPECT_EQ(acts(tree, tab), row.tabs_act) << tab;
        EXPECT_EQ(node(tree, view::STATE_LABEL)->text, row.state);
        EXPECT_EQ(*node(tree, view::STATE_LABEL)->colour,
                  row.state == "Backing up"            ? view::palette::STRONG
                  : row.state == "Catalog unavailable" ? view::palette::ERROR
                                                       : view::palette::MUTED);
    }
    // Without an overview there is nothing to count: no zeros that read as
    // projects gone.
    Window w;
    w.app.overview.reset();
    with_language(Language::Russian, [&] {
        Node tree = view::render(w.app);
        EXPECT_FALSE(shows(tree, "Проектов: 0"));
        EXPECT_FALSE(shows(tree, "Копий: 0"));
        EXPECT_FALSE(shows(tree, "0 Б"));
    });
}

TEST(Window, CompactBelow850AndTheHighlightedTab) {
    Window w;
    auto sidebar = [&](float width) {
        w.app.window_width = width;
        Node tree = view::render(w.app);
        // The frame is a row beside the sidebar, a column under the top bar.
        return tree.children.at(0).children.at(0).kind == view::Kind::Row;
    };
    EXPECT_TRUE(sidebar(850));
    EXPECT_FALSE(sidebar(849.9f));

    struct Row {
        app::Page page;
        const char* active;
    };
    const Row rows[] = {{app::Page::project("p1"), view::TAB_PROJECTS},
                        {app::Page::version_history(), view::TAB_SETTINGS},
                        {app::Page::tasks(), view::TAB_TASKS}};
    for (const auto& row : rows) {
        w.app.page = row.page;
        Node tree = view::render(w.app);
        for (auto* tab : {view::TAB_PROJECTS, view::TAB_TASKS, view::TAB_SETTINGS})
            EXPECT_EQ(node(tree, tab)->look == view::Look::ActiveTab, std::string(tab) == row.active) << tab;
    }
    // The update dot only while a release is available.
    auto dot = [&](app::UpdateStatus status) {
        w.app.update_status = std::move(status);
        return shows(view::navigation(w.app, false), "●");
    };
    EXPECT_TRUE(dot({app::UpdateStatus::Available{app::Release{tarnwick_iced::updater::Version::parse("0.2.8")}}}));
    EXPECT_FALSE(dot({app::UpdateStatus::Checking{}}));
    EXPECT_FALSE(dot({app::UpdateStatus::UpToDate{}}));
    EXPECT_FALSE(dot({app::UpdateStatus::Failed{"x"}}));
}

TEST(PageBody, TheFirstPendingPanelWins) {
    Window w;
    w.recovery_done();
    w.app.delete_target = app::DeleteTarget::project("p1");
    w.app.backup_prompt = "p2";
    with_language(Language::English, [&] {
        Node body = view::workspace_body(w.app);
        EXPECT_TRUE(node(body, view::DELETE_CONFIRM));
        EXPECT_FALSE(node(body, view::BACKUP_CONFIRM));
        // A pending confirmation hides the page's actions.
        EXPECT_FALSE(node(body, "+  Add project"));
        w.app.delete_target.reset();
        body = view::workspace_body(w.app);
        EXPECT_TRUE(sends<msg::ConfirmBackup>(body, view::BACKUP_CONFIRM));
        w.app.backup_prompt.reset();

        // A prompt over a stored result; the result once the prompt closes.
        w.app.prompt = app::ArchivePrompt{"/a.tar", {}, std::nullopt, false};
        w.app.inspection = wick_desktop::Inspection{};
        body = view::workspace_body(w.app);
        EXPECT_TRUE(node(body, view::ARCHIVE_START));
        EXPECT_TRUE(node(body, "+  Add project")) << "an archive prompt keeps the header actions";
        w.app.prompt.reset();
        body = view::workspace_body(w.app);
        EXPECT_TRUE(node(body, view::INSPECTION_CLOSE));
    });
}

TEST(PageBody, TitlesActionsAndBanners) {
    Window w({project("p1"), project("k8", "kubernetes")});
    with_language(Language::English, [&] {
        // The form turns the Projects page into "New project" without actions.
        w.app.form.emplace();
        Node body = view::workspace_body(w.app);
        EXPECT_EQ(node(body, view::PAGE_TITLE)->text, "New project");
        EXPECT_FALSE(node(body, "Import…"));
        w.app.form.reset();

        w.app.page = app::Page::project("k8");
        body = view::workspace_body(w.app);
        EXPECT_EQ(node(body, view::PAGE_TITLE)->text, "site k8");
        EXPECT_TRUE(node(body, "Export project…"));
        EXPECT_FALSE(acts(body, "Export project…")) << "Kubernetes projects are not exported";
        w.app.page = app::Page::project("p1");
        EXPECT_TRUE(sends<msg::ExportProject>(view::workspace_body(w.app), "Export project…"));
        w.app.page = app::Page::project("gone");
        EXPECT_EQ(node(view::workspace_body(w.app), view::PAGE_TITLE)->text, "Project");

        // While a command runs the header is inert, the note's Close is not.
        w.app.page = app::Page::projects();
        w.app.busy = "Saving";
        w.app.note("Saved", false);
        body = view::workspace_body(w.app);
        EXPECT_FALSE(acts(body, "+  Add project"));
        EXPECT_TRUE(sends<msg::DismissNote>(body, view::NOTE_CLOSE));
        // The note holds the room at the top; the status bar names the
        // command, and the room does once the note is closed.
        EXPECT_EQ(node(view::render(w.app), view::STATE_LABEL)->text, "Saving");
        w.app.status.reset();
        EXPECT_TRUE(shows(view::workspace_body(w.app), "Saving…"));
        w.app.note("Saved", false);

        // A folder read's Cancel until its cancellation is asked for.
        w.app.browse = app::Pending{wick_core::cancel::Cancellation(), "r"};
        EXPECT_TRUE(sends<msg::CancelBrowse>(view::workspace_body(w.app), view::BUSY_CANCEL));
        w.app.browse->cancel.request();
        EXPECT_FALSE(node(view::workspace_body(w.app), view::BUSY_CANCEL));

        // The quit-when-done line only while a backup is live.
        const std::string line = "Пелко will close when the job finishes…";
        w.app.quit_when_done = true;
        EXPECT_FALSE(shows(view::workspace_body(w.app), line));
        w.start_backup();
        EXPECT_TRUE(shows(view::workspace_body(w.app), line));
    });
}

// A note speaks of one operation of one project: it shows where that is on
// screen and nowhere else, and it takes the colour of what it says.
TEST(PageBody, NotesStayWithTheirOperationAndProject) {
    Window w;
    w.recovery_done();
    auto banners = [&] {
        return with_language(Language::English, [&] {
            return view::workspace_body(w.app).all([](const Node& n) { return n.id == view::NOTE_BANNER; }).size();
        });
    };
    // A backup of p1 ends while the user watches the task list.
    w.app.page = app::Page::tasks();
    w.app.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                 std::make_shared<wick_desktop::Guarded<app::Live>>(), "p1"};
    wick_desktop::Snapshot copy;
    copy.file_count = 4;
    with_language(Language::English, [&] { w.app.update(msg::BackupFinished{app::BackupResult(copy)}); });
    w.app.busy.reset();
    w.app.refreshing = false;
    ASSERT_TRUE(w.app.status);
    struct Row {
        const char* name;
        std::function<void()> setup;
        bool shown;
    };
    const Row rows[] = {
        {"the task list", [] {}, true},
        {"the project's own page", [&] { w.app.page = app::Page::project("p1"); }, true},
        {"another project's schedule tab",
         [&] {
             w.app.page = app::Page::project("p2");
             w.app.project_tab = app::ProjectTab::Schedule;
         },
         false},
        {"the next backup's confirmation", [&] { w.app.backup_prompt = "p1"; }, false},
        {"the restore panel",
         [&] { w.app.prompt = app::ArchivePrompt{"/a.tar", {}, std::string("/restore"), false}; }, false},
        {"the verification result", [&] { w.app.inspection = wick_desktop::Inspection{}; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        w.app.page = app::Page::project("p1");
        w.app.project_tab = app::ProjectTab::Backups;
        w.app.backup_prompt.reset();
        w.app.prompt.reset();
        w.app.inspection.reset();
        w.app.page = app::Page::tasks();
        row.setup();
        EXPECT_EQ(banners(), row.shown ? 1u : 0u);
    }

    // A verification's failure shows on its panel, and goes when it runs again.
    w.app.page = app::Page::settings();
    w.app.prompt = app::ArchivePrompt{"/a.tar", {}, std::nullopt, false};
    w.app.inspection.reset();
    w.app.note("damaged", true);
    EXPECT_EQ(banners(), 1u);
    w.app.update(msg::StartInspection{});
    EXPECT_FALSE(w.app.status) << "the verification runs again";
    w.app.busy.reset();
    w.app.prompt.reset();

    // Colours: done, done with something left, failed.
    struct Look {
        app::Outcome outcome;
        view::Colour ink;
    };
    const Look looks[] = {
        {app::Outcome{app::Outcome::Deleted{app::DeleteTarget::archive("s1")}}, view::palette::STRONG},
        {app::Outcome{app::Outcome::Deleted{app::DeleteTarget::archive("s1"), {"file a.tar was not deleted"}}},
         view::palette::AMBER},
    };
    w.app.page = app::Page::project("p1");
    for (const auto& look : looks) {
        w.app.busy = "Deleting";
        w.app.update(msg::Done{look.outcome});
        w.app.busy.reset();
        w.app.refreshing = false;
        Node body = with_language(Language::English, [&] { return view::workspace_body(w.app); });
        const Node* note = node(body, view::NOTE_BANNER);
        ASSERT_TRUE(note);
        auto texts = note->all([](const Node& n) { return n.kind == view::Kind::Text; });
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(*texts[0]->colour, look.ink) << texts[0]->text;
    }
}

// Closing a verification's prompt leaves its note's room empty where the
// note was: the page comes below that room, so a click meant for the note's
// Close meets no control of the page (it used to meet the project's backup
// button).
TEST(PageBody, APanelsNoteLeavesItsRoomEmptyWhenThePanelCloses) {
    Window w;
    w.recovery_done();
    w.app.page = app::Page::project("p1");
    w.app.prompt = app::ArchivePrompt{"/a.tar", {}, std::nullopt, false};
    w.app.note("damaged", true);
    with_language(Language::English, [&] {
        Node with_note = view::workspace_body(w.app);
        ASSERT_GE(with_note.children.size(), 2u);
        EXPECT_EQ(with_note.children[1].id, view::NOTE_BANNER);
        w.app.update(msg::CancelArchivePrompt{});
        ASSERT_FALSE(w.app.prompt);
        Node page = view::workspace_body(w.app);
        ASSERT_GE(page.children.size(), 2u);
        EXPECT_EQ(page.children[1].id, view::note_place_id(app::NoteTopic::General))
            << "the page moved up into the note's place";
        EXPECT_TRUE(page.children[1].all([](const Node& n) { return n.on_press.has_value(); }).empty());
    });
}

// The settings page draws its notes in the strip over the status bar,
// outside the scrolled page, and the form draws its notes under its own
// buttons; a failure the form shows goes once the server answers.
TEST(PageBody, NotesWhereTheUserIs) {
    Window w;
    w.recovery_done();
    w.app.page = app::Page::settings();
    w.app.update(msg::UseDefaultArchiveFolder{});
    ASSERT_TRUE(w.app.busy);
    app::Task answered = w.app.update(msg::Done{app::Result<app::Outcome>::failure("The archive folder is read-only")});
    // ... and the page does not scroll to it: that would move every control
    // under the pointer.
    EXPECT_FALSE(std::any_of(answered.effects.begin(), answered.effects.end(), [](const app::Effect& e) {
        return std::holds_alternative<app::effect::ScrollToTop>(e);
    }));
    w.app.refreshing = false;
    w.app.busy.reset();
    with_language(Language::English, [&] {
        Node window = view::render(w.app);
        const Node* strip = node(window, view::SETTINGS_NOTES);
        ASSERT_TRUE(strip);
        EXPECT_TRUE(node(*strip, view::NOTE_BANNER));
        EXPECT_TRUE(shows(*strip, "The archive folder is read-only"));
        EXPECT_TRUE(sends<msg::DismissNote>(*strip, view::NOTE_CLOSE));
        EXPECT_EQ(window.all([](const Node& n) { return n.id == view::NOTE_BANNER; }).size(), 1u);
        EXPECT_FALSE(node(view::workspace_body(w.app), view::NOTE_BANNER)) << "in the scrolled page";
        // Its room stays while there is no note, and on no other page.
        w.app.status.reset();
        window = view::render(w.app);
        strip = node(window, view::SETTINGS_NOTES);
        ASSERT_TRUE(strip);
        EXPECT_TRUE(node(*strip, view::note_place_id(app::NoteTopic::Settings)));
        w.app.page = app::Page::tasks();
        EXPECT_FALSE(node(view::render(w.app), view::SETTINGS_NOTES));
    });

    w.app.page = app::Page::project("p2");
    w.app.form = form::Form::from_profile(project("p2", "sftp"));
    w.app.note("SSH authentication failed", true);
    with_language(Language::English, [&] {
        Node body = view::workspace_body(w.app);
        ASSERT_EQ(body.all([](const Node& n) { return n.id == view::NOTE_BANNER; }).size(), 1u);
        Node form = tarnwick_iced::form_view::render(w.app, *w.app.form);
        const auto& items = form.children.front().children;
        auto buttons = std::find_if(items.begin(), items.end(), [](const Node& n) { return node(n, tarnwick_iced::form_view::SAVE_PROJECT); });
        ASSERT_NE(buttons, items.end());
        ASSERT_NE(buttons + 1, items.end());
        EXPECT_EQ((buttons + 1)->id, view::NOTE_BANNER) << "right under the buttons";
    });
    w.app.browse = app::Pending{wick_core::cancel::Cancellation(), "r1"};
    w.app.busy = "Reading remote folder";
    w.app.update(msg::BrowseFinished{app::Browser{"/home/u", {"www"}, std::nullopt, "s-1", false}, "r1"});
    EXPECT_FALSE(w.app.status) << "the sign-in works now";
}

// Leaving a new project's form that holds entries asks first; the answer
// either goes back to the form as it was or leaves it.
TEST(PageBody, LeavingANewProjectsFormAsks) {
    Window w;
    w.recovery_done();
    auto body = [&] { return with_language(Language::English, [&] { return view::workspace_body(w.app); }); };
    // An untouched form is left at once.
    w.app.update(msg::NewProject{});
    w.app.update(msg::Navigate{app::Page::settings()});
    EXPECT_FALSE(w.app.form);
    EXPECT_EQ(w.app.page, app::Page::settings());

    w.app.update(msg::Navigate{app::Page::projects()});
    w.app.update(msg::NewProject{});
    w.app.update(msg::FieldChanged{wick_core::SecretString("Shop"), form::Field::Name});
    w.app.update(msg::Navigate{app::Page::settings()});
    ASSERT_TRUE(w.app.form) << "dropped without a question";
    EXPECT_EQ(w.app.page, app::Page::projects());
    EXPECT_TRUE(sends<msg::StayOnForm>(body(), view::LEAVE_STAY));
    EXPECT_TRUE(sends<msg::Navigate>(body(), view::LEAVE_DISCARD));
    w.app.update(msg::StayOnForm{});
    ASSERT_TRUE(w.app.form);
    EXPECT_EQ(w.app.form->text(form::Field::Name), "Shop");
    EXPECT_FALSE(node(body(), view::LEAVE_DISCARD));

    w.app.update(msg::Navigate{app::Page::settings()});
    w.app.update(msg::Navigate{app::Page::settings(), true});
    EXPECT_FALSE(w.app.form);
    EXPECT_FALSE(w.app.leave_prompt);
    EXPECT_EQ(w.app.page, app::Page::settings());
}

// A note belongs to its project and its operation: it shows there and only
// there, goes when its operation runs again or its cause is gone, and a
// note of nothing in particular stays on the page it was made on.
TEST(PageBody, NotesBelongToTheirProjectAndOperation) {
    Window w;
    w.recovery_done();
    auto banners = [&] {
        return with_language(Language::English, [&] {
            return view::workspace_body(w.app).all([](const Node& n) { return n.id == view::NOTE_BANNER; }).size();
        });
    };
    auto reset = [&] {
        w.app.status.reset();
        w.app.form.reset();
        w.app.busy.reset();
        w.app.refreshing = false;
        w.app.project_tab = app::ProjectTab::Backups;
    };
    // Where a note made on p1 shows: (topic, where it is looked at, shown).
    struct Where {
        const char* name;
        app::NoteTopic topic;
        std::function<void()> look;
        bool shown;
    };
    auto options_of = [&](const std::string& id) {
        w.app.page = app::Page::project(id);
        w.app.project_tab = app::ProjectTab::Options;
        w.app.form = form::Form::from_profile(project(id));
    };
    const Where places[] = {
        {"a project note on its page", app::NoteTopic::Project, [&] { w.app.page = app::Page::project("p1"); }, true},
        {"a project note on another project's page", app::NoteTopic::Project,
         [&] { w.app.page = app::Page::project("p2"); }, false},
        {"a form note on its form", app::NoteTopic::Form, [&] { options_of("p1"); }, true},
        {"a form note on another project's form", app::NoteTopic::Form, [&] { options_of("p2"); }, false},
        {"a backup note on another project's page", app::NoteTopic::Backup,
         [&] { w.app.page = app::Page::project("p2"); }, false},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        reset();
        w.app.status = app::Note{"said of p1", true, false, place.topic, std::string("p1")};
        place.look();
        EXPECT_EQ(banners(), place.shown ? 1u : 0u);
    }

    // The form's failure goes when the test or the save runs again.
    for (bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "test");
        reset();
        w.app.page = app::Page::projects();
        w.app.update(msg::NewProject{});
        w.app.update(msg::FieldChanged{wick_core::SecretString("Shop"), form::Field::Name});
        w.app.update(msg::FieldChanged{wick_core::SecretString("https://shop.example/"), form::Field::Url});
        w.app.note("HTTP: 503", true);
        ASSERT_EQ(w.app.status->topic, app::NoteTopic::Form);
        if (save) w.app.update(msg::SaveProject{});
        else w.app.update(msg::TestConnection{});
        ASSERT_TRUE(w.app.busy) << "it runs";
        EXPECT_FALSE(w.app.status) << "the old failure stays while it runs again";
    }

    // A fingerprint read that answers ends the form's failure; one that
    // fails says so.
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "failed");
        reset();
        options_of("p2");
        w.app.form = form::Form::from_profile(project("p2", "sftp"));
        w.app.note("SSH authentication failed", true);
        w.app.pin = app::Pending{wick_core::cancel::Cancellation(), "r1"};
        w.app.busy = "Reading SSH fingerprint";
        if (answered)
            w.app.update(msg::FingerprintRead{std::pair(false, std::string("SHA256:abc")), "r1"});
        else
            w.app.update(msg::FingerprintRead{app::Result<std::pair<bool, std::string>>::failure("refused"), "r1"});
        if (answered) EXPECT_FALSE(w.app.status);
        else EXPECT_EQ(w.app.status ? w.app.status->text : "", "refused");
    }

    // A failure whose switch is changed, and any note of the form when the
    // kind of connection changes, go.
    reset();
    options_of("p2");
    w.app.form = form::Form::from_profile(project("p2", "sftp"));
    w.app.note("Confirm the SSH server fingerprint", true);
    w.app.update(msg::FlagToggled{form::Flag::TrustHostKey, true});
    EXPECT_FALSE(w.app.status);
    reset();
    w.app.page = app::Page::projects();
    w.app.update(msg::NewProject{});
    w.app.note("Connection verified", false);
    w.app.update(msg::OptionChosen{"ftp", form::Choice::Kind});
    EXPECT_FALSE(w.app.status) << "the web test's note under the FTP form";

    // A note of no project or operation stays on its page only.
    reset();
    w.app.page = app::Page::projects();
    w.app.note("Project and its archives deleted", false);
    ASSERT_EQ(w.app.status->topic, app::NoteTopic::General);
    w.app.update(msg::Navigate{app::Page::settings()});
    EXPECT_FALSE(w.app.status) << "it followed the user onto Settings";

    // Without a catalog the note is all the page says: it cannot be closed.
    reset();
    w.app.state.reset();
    w.app.note("Could not open the catalog. locked", true);
    Node body = with_language(Language::English, [&] { return view::render(w.app); });
    EXPECT_TRUE(node(body, view::NOTE_BANNER));
    EXPECT_FALSE(node(body, view::NOTE_CLOSE));
    w.app.update(msg::DismissNote{});
    EXPECT_TRUE(w.app.status);
}

// Every kind of entry in a new project's form asks before it is left, by
// any tab, the Projects tab under it too; a saved project's form is not a
// new project and never gets the new project's question.
TEST(PageBody, EveryEntryOfANewFormAsksBeforeLeaving) {
    struct Entry {
        const char* name;
        std::function<app::Message()> make;
    };
    const Entry entries[] = {
        {"text", [] { return msg::FieldChanged{wick_core::SecretString("Shop"), form::Field::Name}; }},
        {"choice", [] { return msg::OptionChosen{"sftp", form::Choice::Kind}; }},
        {"check box", [] { return msg::FlagToggled{form::Flag::RespectRobots, false}; }},
    };
    for (const auto& entry : entries)
        for (const app::Page& target : {app::Page::settings(), app::Page::tasks(), app::Page::projects()}) {
            SCOPED_TRACE(entry.name);
            Window w;
            w.recovery_done();
            w.app.update(msg::NewProject{});
            w.app.update(entry.make());
            w.app.update(msg::Navigate{target});
            EXPECT_TRUE(w.app.form) << "dropped without a question";
            EXPECT_EQ(w.app.leave_prompt, target);
            Node body = with_language(Language::English, [&] { return view::workspace_body(w.app); });
            EXPECT_TRUE(shows(body, "Leave without saving the project?"));
            EXPECT_TRUE(shows(body, "The new project is not saved yet: what you entered will be lost."));
        }
    Window w;
    w.recovery_done();
    w.app.page = app::Page::project("p1");
    w.app.update(msg::SelectProjectTab{app::ProjectTab::Options});
    ASSERT_TRUE(w.app.form);
    w.app.update(msg::FieldChanged{wick_core::SecretString("Renamed"), form::Field::Name});
    w.app.update(msg::Navigate{app::Page::tasks()});
    EXPECT_FALSE(w.app.leave_prompt) << "a saved project asked as a new one";
    EXPECT_EQ(w.app.page, app::Page::tasks());
    Node body = with_language(Language::English, [&] { return view::workspace_body(w.app); });
    EXPECT_FALSE(shows(body, "The new project is not saved yet: what you entered will be lost."));
}

// A connection test and a preview are drawn in the form, by the buttons that
// started them, with their stop: no line above the form pushes it down.
TEST(PageBody, AFormsReadsAreShownInTheForm) {
    struct Case {
        const char* name;
        std::function<void(app::App&)> start;
        const char* stop;
    };
    const Case cases[] = {
        {"test",
         [](app::App& a) {
             a.test = app::Pending{wick_core::cancel::Cancellation(), "r1"};
             a.busy = "Testing connection";
         },
         tarnwick_iced::form_view::TEST_CANCEL},
        {"preview",
         [](app::App& a) {
             a.preview = app::Pending{wick_core::cancel::Cancellation(), "r1"};
             a.busy = "Checking pages and assets…";
         },
         tarnwick_iced::form_view::PREVIEW_CANCEL},
        {"fingerprint read",
         [](app::App& a) {
             a.pin = app::Pending{wick_core::cancel::Cancellation(), "r1"};
             a.busy = "Reading host key";
         },
         view::BUSY_CANCEL},
        {"folder read",
         [](app::App& a) {
             a.browse = app::Pending{wick_core::cancel::Cancellation(), "r1"};
             a.busy = "Reading remote folder";
         },
         view::BUSY_CANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        w.recovery_done();
        w.app.update(msg::NewProject{});
        c.start(w.app);
        Node body = with_language(Language::English, [&] { return view::workspace_body(w.app); });
        ASSERT_GE(body.children.size(), 2u);
        for (std::size_t i = 0; i + 1 < body.children.size(); ++i)
            EXPECT_FALSE(shows(body.children[i], *w.app.busy + "…")) << "drawn above the form";
        EXPECT_TRUE(acts(body.children.back(), c.stop));
    }
}

TEST(ClosePrompt, FollowsTheRunningBackup) {
    Window w;
    w.app.busy = "Saving";  // both buttons act while a command runs
    auto texts = [&] {
        Node prompt = with_language(Language::English, [&] { return view::close_prompt(w.app); });
        EXPECT_TRUE(acts(prompt, "Continue"));
        return shown(prompt);
    };
    EXPECT_EQ(texts(), (std::vector<std::string>{"The job has finished. Quit Пелко?", "Quit", "Continue"}));
    w.start_backup();
    EXPECT_EQ(texts()[1], "Stop and quit");
    w.app.live->cancel.request();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Пелко will close when the job finishes.", "Quit when finished",
                                                 "Continue"}));
}

TEST(ProjectFileDialog, PasswordRules) {
    struct Row {
        const char* name;
        bool import;
        std::string password, confirm;
        bool submits;
    };
    const std::string cyrillic12 = "абвгдежзийкл";  // 24 bytes
    const Row rows[] = {
        {"export, 11 characters", false, "12345678901", "12345678901", false},
        {"export, 12 and a different repetition", false, "123456789012", "123456789013", false},
        {"export, 12 Cyrillic characters", false, cyrillic12, cyrillic12, true},
        {"import, empty", true, "", "", false},
        {"import, one character", true, "x", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Window w;
        app::ProjectTransfer transfer{wick_core::SecretString(row.password), wick_core::SecretString(row.confirm),
                                      app::ProjectTransfer::Export{"p1", false}};
        if (row.import) transfer.mode = app::ProjectTransfer::Import{"/home/u/site.tarnwick"};
        w.app.project_transfer = std::move(transfer);
        Node dialog = view::project_file_dialog(w.app);
        EXPECT_EQ(acts(dialog, view::TRANSFER_SUBMIT), row.submits);
        EXPECT_EQ(node(dialog, view::TRANSFER_PASSWORD)->on_submit.has_value(), row.submits);
        EXPECT_TRUE(node(dialog, view::TRANSFER_PASSWORD)->secure);
        EXPECT_TRUE(node(dialog, view::TRANSFER_PASSWORD)->text.empty()) << "the value stays in the wiped buffer";
        EXPECT_EQ(node(dialog, view::TRANSFER_CONFIRM) != nullptr, !row.import);
    }
    // While a command runs nothing in the dialog acts.
    Window w;
    w.app.project_transfer = app::ProjectTransfer{wick_core::SecretString("x"), {}, app::ProjectTransfer::Import{"/f"}};
    w.app.busy = "Importing";
    Node dialog = view::project_file_dialog(w.app);
    EXPECT_FALSE(acts(dialog, view::TRANSFER_PASSWORD));
    EXPECT_FALSE(acts(dialog, view::TRANSFER_CANCEL));
    EXPECT_FALSE(acts(dialog, view::TRANSFER_SUBMIT));
    // A file name that is not UTF-8 is shown with the replacement character.
    w.app.project_transfer->mode = app::ProjectTransfer::Import{"/tmp/a\xFF.tarnwick"};
    EXPECT_TRUE(shows(view::project_file_dialog(w.app), "a\xEF\xBF\xBD.tarnwick"));
}

TEST(Confirmations, DeleteAndBackup) {
    Window w;
    auto profiles = w.app.overview->profiles;
    profiles[1].database = wick_core::database::DatabaseConfig{};
    profiles[1].database->name = "shop";
    profiles[1].database->transport = "ssh";
    w.app.overview->profiles = profiles;
    with_language(Language::English, [&] {
        w.app.delete_target = app::DeleteTarget::project("p1");
        // Until start-up recovery has completed the delete button is inert.
        EXPECT_FALSE(acts(view::delete_confirmation(w.app), view::DELETE_CONFIRM));
        w.recovery_done();
        EXPECT_TRUE(sends<msg::ConfirmDelete>(view::delete_confirmation(w.app), view::DELETE_CONFIRM));
        w.start_backup();
        Node panel = view::delete_confirmation(w.app);
        EXPECT_FALSE(acts(panel, view::DELETE_CONFIRM));
        EXPECT_TRUE(sends<msg::CancelDelete>(panel, view::DELETE_CANCEL));
        EXPECT_TRUE(shows(panel, "Delete “site p1” and all its archives?"));
        w.app.live.reset();

        // Only an archive's confirmation offers to remove it from the list,
        // inert while deleting is.
        EXPECT_FALSE(acts(view::delete_confirmation(w.app), view::DELETE_FORGET));
        wick_desktop::Snapshot copy;
        copy.id = "s1";
        copy.profile_id = "p1";
        copy.path = "/archives/s1.tar";
        w.app.overview->snapshots = {copy};
        w.app.delete_target = app::DeleteTarget::archive("s1");
        EXPECT_TRUE(sends<msg::ForgetArchive>(view::delete_confirmation(w.app), view::DELETE_FORGET));
        EXPECT_TRUE(sends<msg::ConfirmDelete>(view::delete_confirmation(w.app), view::DELETE_CONFIRM));
        w.start_backup();
        EXPECT_FALSE(acts(view::delete_confirmation(w.app), view::DELETE_FORGET));
        w.app.live.reset();

        w.app.delete_target = app::DeleteTarget::archive("nowhere");
        EXPECT_TRUE(shows(view::delete_confirmation(w.app), "Archive unavailable"));
        w.app.delete_target = app::DeleteTarget::project("gone");
        EXPECT_TRUE(shows(view::delete_confirmation(w.app), "Project unavailable"));

        w.app.backup_prompt = "p2";
        w.app.busy = "Saving";
        panel = view::backup_confirmation(w.app);
        EXPECT_TRUE(shows(panel, "Пелко dumps “shop” on the SSH server."));
        EXPECT_TRUE(shows(panel, "SSH / SFTP"));
        EXPECT_FALSE(acts(panel, view::BACKUP_CONFIRM));
        EXPECT_TRUE(sends<msg::CancelBackupPrompt>(panel, view::BACKUP_CANCEL));
    });
    with_language(Language::Russian, [&] {
        EXPECT_TRUE(shows(view::backup_confirmation(w.app), "Дамп БД «shop» выполняется на SSH-сервере."));
    });
}

TEST(ArchivePanels, PromptResultAndLog) {
    Window w;
    w.app.prompt = app::ArchivePrompt{"/a.plk", wick_core::SecretString("12345678901"), std::nullopt, true};
    EXPECT_FALSE(acts(view::archive_prompt(w.app), view::ARCHIVE_START));
    w.app.prompt->password = wick_core::SecretString("абвгдежзийкл");
    Node prompt = view::archive_prompt(w.app);
    EXPECT_TRUE(sends<msg::StartInspection>(prompt, view::ARCHIVE_START));
    EXPECT_FALSE(node(prompt, view::ARCHIVE_PASSWORD)->on_submit) << "Enter sends nothing";
    w.start_backup();
    prompt = view::archive_prompt(w.app);
    for (auto* key : {view::ARCHIVE_START, view::ARCHIVE_CANCEL, view::ARCHIVE_PASSWORD}) EXPECT_FALSE(acts(prompt, key));
    w.app.live.reset();

    // The restore prompt speaks of a dump only where the copy has one, and
    // ends its sentence once.
    {
        Window r;
        r.app.prompt = app::ArchivePrompt{"/archives/a.tar", {}, std::string("/home/u"), false};
        const std::string folder = "Файлы появятся в новой папке Пелко-восстановление-…";
        struct Row {
            const char* name;
            std::optional<bool> dump;  // absent: the archive is not in the catalog
            std::string line;
        };
        const Row rows[] = {
            {"an archive from outside", std::nullopt, folder + " Если в архиве есть дамп БД, он извлекается как файл."},
            {"a copy without a database", false, folder},
            {"a copy with a dump", true, folder + " Дамп БД извлекается как файл."},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            r.app.overview->snapshots.clear();
            if (row.dump) {
                wick_desktop::Snapshot copy;
                copy.path = "/archives/a.tar";
                if (*row.dump) copy.database = wick_core::database::DatabaseSummary{};
                r.app.overview->snapshots.push_back(copy);
            }
            Node shown_prompt = with_language(Language::Russian, [&] { return view::archive_prompt(r.app); });
            EXPECT_TRUE(shows(shown_prompt, row.line));
            for (const auto& line : tarnwick_test::shown(shown_prompt)) EXPECT_EQ(line.find("…."), std::string::npos);
        }
    }

    // A result without summaries: the title row and the summary line only.
    wick_desktop::Inspection inspection;
    inspection.manifest.files.resize(3);
    inspection.manifest.excluded = {"x"};
    w.app.inspection = inspection;
    Node result = with_language(Language::English, [&] { return view::inspection_result(w.app); });
    auto texts = shown(result);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts[2].ends_with(" · 3 files · skipped 1")) << texts[2];
    EXPECT_TRUE(tarnwick_test::shown(with_language(Language::Russian, [&] { return view::inspection_result(w.app); }))[2]
                    .ends_with(" · 3 файла · пропущено 1"));
    // A web copy's resources and issues are counted in words too.
    inspection.manifest.web = wick_core::web::WebSummary{};
    inspection.manifest.web->resources = 1;
    inspection.manifest.web->issues = 2;
    inspection.manifest.web->entrypoint = "offline/index.html";
    w.app.inspection = inspection;
    EXPECT_TRUE(with_language(Language::English, [&] {
        return shows(view::inspection_result(w.app), "HTTP · 1 resource · 2 issues · offline/index.html");
    }));
    EXPECT_TRUE(with_language(Language::Russian, [&] {
        return shows(view::inspection_result(w.app), "HTTP · 1 ресурс · 2 замечания · offline/index.html");
    }));
    inspection.manifest.web.reset();
    // A dump warning that is a known pair shows in the interface language.
    inspection.manifest.database = wick_core::database::DatabaseSummary{};
    inspection.manifest.database->warnings = {"Копирование остановлено пользователем"};
    w.app.inspection = inspection;
    EXPECT_TRUE(with_language(Language::English,
                              [&] { return shows(view::inspection_result(w.app), "The user stopped the backup"); }));

    // The log: newest entry first, the stop button only for the running job.
    wick_desktop::backup_log::Tail tail;
    tail.path = "/logs/j1.jsonl";
    tail.entries.resize(2);
    tail.entries[0].event.phase = "first";
    tail.entries[1].event.phase = "second";
    w.app.log = std::pair(std::string("j1"), tail);
    Node log = view::job_log(w.app);
    auto lines = shown(log);
    auto second = std::find_if(lines.begin(), lines.end(), [](auto& t) { return t.find("second") != t.npos; });
    auto first = std::find_if(lines.begin(), lines.end(), [](auto& t) { return t.find("first") != t.npos; });
    EXPECT_LT(second, first);
    EXPECT_FALSE(node(log, view::STOP_BUTTON));
    w.start_backup();
    w.app.live->live->with([](app::Live& record) {
        record.job = wick_desktop::recovery::Job{};
        record.job->id = "j1";
    });
    EXPECT_TRUE(sends<msg::StopBackup>(view::job_log(w.app), view::STOP_BUTTON));
    w.app.log->first = "j2";
    EXPECT_FALSE(node(view::job_log(w.app), view::STOP_BUTTON));
}

TEST(TrayMenu, EntriesInBothLanguages) {
    auto ru = tarnwick_iced::tray::menu(Language::Russian);
    auto en = tarnwick_iced::tray::menu(Language::English);
    EXPECT_EQ(ru.tooltip, "Пелко");
    EXPECT_EQ(en.title, "Пелко");
    ASSERT_EQ(ru.entries.size(), 2u);
    EXPECT_EQ(ru.entries[0].title, "Открыть Пелко");
    EXPECT_EQ(ru.entries[1].title, "Завершить работу");
    EXPECT_EQ(en.entries[0].title, "Open Пелко");
    EXPECT_EQ(en.entries[1].title, "Quit");
    EXPECT_EQ(en.entries[0].request, tarnwick_iced::tray::Request::ShowWindow);
    EXPECT_EQ(en.entries[1].request, tarnwick_iced::tray::Request::Quit);
}

}  // namespace
