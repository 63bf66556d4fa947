// The dispatch as a table of (state, message) -> (state, effects), and the
// flows through the test runtime that cross a background operation.
#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/sshd.hpp"
#include "tarnwick_iced/fakes.hpp"
#include "tarnwick_iced/view/page_body.hpp"
#include "tarnwick_iced/view/panels.hpp"
#include "tarnwick_iced/view/project_form_view.hpp"
#include "tarnwick_iced/view/window_view.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "tarnwick_iced/tree.hpp"

namespace {

using namespace tarnwick_test;
namespace msg = app::msg;
namespace effect = app::effect;
using wick_core::i18n::Language;

wick_desktop::Profile profile(std::string id, std::string kind = "http") {
    wick_desktop::Profile made;
    made.id = std::move(id);
    made.name = "site " + made.id;
    made.source.kind = std::move(kind);
    return made;
}

struct Harness {
    CatalogFixture catalog;
    std::shared_ptr<ScriptedServices> services = std::make_shared<ScriptedServices>();
    app::App app{app::Context{services}};

    // An open catalog, idle, listing projects "p1" and "p2".
    Harness() {
        app.state = catalog.state;
        app::Overview overview;
        overview.profiles = {profile("p1"), profile("p2")};
        app.overview = overview;
        services->current = overview;
    }
    form::Form& open_form() { return app.form.emplace(); }
    // A cancellation a row hands the App, to see whether it was asked.
    wick_core::cancel::Cancellation kept;
};

template <class E>
std::size_t count(const app::Task& task) {
    std::size_t n = 0;
    for (const auto& effect : task.effects) n += std::holds_alternative<E>(effect);
    return n;
}

std::string note(const app::App& app) { return app.status ? app.status->text : "<none>"; }

// Whether the folder session was closed; the close runs on its own thread.
bool closed(Harness& h, const std::string& session) {
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(h.services->mutex);
            const auto& sessions = h.services->closed_sessions;
            if (std::find(sessions.begin(), sessions.end(), session) != sessions.end()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Row {
    const char* name;
    std::function<void(Harness&)> setup;
    std::function<app::Message()> message;
    std::function<void(Harness&, const app::Task&)> check;
};

TEST(Dispatch, TableOfStatesAndMessages) {
    std::vector<Row> rows = {
        {"navigate to the page shown changes nothing",
         [](Harness& h) { h.app.page = app::Page::settings(); },
         [] { return msg::Navigate{app::Page::settings()}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(h.app.page, app::Page::settings());
             EXPECT_TRUE(task.empty());
         }},
        {"the Projects tab under an untouched new form closes it", [](Harness& h) { h.open_form(); },
         [] { return msg::Navigate{app::Page::projects()}; },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.form);
             EXPECT_EQ(h.app.page, app::Page::projects());
         }},
        {"the Projects tab under a new form with entries asks first",
         [](Harness& h) { h.open_form().change(form::Field::Name, "Shop"); },
         [] { return msg::Navigate{app::Page::projects()}; },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(h.app.form);
             EXPECT_EQ(h.app.leave_prompt, app::Page::projects());
         }},
        {"navigate while a connection test runs stops it and leaves",
         [](Harness& h) {
             h.open_form();
             h.app.test = app::Pending{h.kept, "current"};
             h.app.busy = "Testing connection";
         },
         [] { return msg::Navigate{app::Page::tasks()}; },
         [](Harness& h, const app::Task&) {
             EXPECT_EQ(h.app.page, app::Page::tasks());
             EXPECT_FALSE(h.app.form);
             EXPECT_FALSE(h.app.test);
             EXPECT_FALSE(h.app.busy);
             EXPECT_TRUE(h.kept.requested());
         }},
        {"cancelling a connection test stops it",
         [](Harness& h) {
             h.open_form();
             h.app.test = app::Pending{h.kept, "current"};
             h.app.busy = "Testing connection";
         },
         [] { return msg::CancelTest{}; },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.test);
             EXPECT_FALSE(h.app.busy);
             EXPECT_TRUE(h.kept.requested());
             EXPECT_TRUE(h.app.form);
         }},
        {"a stopped connection test's late answer changes nothing", [](Harness& h) { h.open_form(); },
         [] { return msg::ConnectionTested{app::Result<app::Outcome>::failure("timed out"), "old"}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.status);
             EXPECT_TRUE(task.empty());
         }},
        {"closing while only a connection test runs stops it and quits",
         [](Harness& h) {
             h.open_form();
             h.app.test = app::Pending{h.kept, "current"};
             h.app.busy = "Testing connection";
         },
         [] { return msg::Quit{}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_TRUE(h.kept.requested());
             EXPECT_EQ(count<effect::Exit>(task), 1u);
             EXPECT_FALSE(h.app.status);
         }},
        {"navigate while a command runs is ignored", [](Harness& h) { h.app.busy = "Saving project"; },
         [] { return msg::Navigate{app::Page::tasks()}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(h.app.page, app::Page::projects());
             EXPECT_TRUE(task.empty());
         }},
        {"navigate to a project page leaves the form, scrolls and loads its history",
         [](Harness& h) {
             h.open_form();
             h.app.log = std::pair(std::string("job"), wick_desktop::backup_log::Tail{});
         },
         [] { return msg::Navigate{app::Page::project("p1")}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.form);
             EXPECT_FALSE(h.app.log);
             EXPECT_EQ(count<effect::ScrollToTop>(task), 1u);
             EXPECT_EQ(count<effect::Operation>(task), 1u);
             EXPECT_TRUE(h.app.history_loading);
         }},
        {"a history page with a stale id changes nothing, even an error",
         [](Harness& h) {
             h.app.history_loading = true;
             h.app.history_request = "current";
         },
         [] {
             return msg::HistoryLoaded{app::Result<wick_desktop::SnapshotPage>::failure("boom"), "stale"};
         },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(h.app.history_loading);
             EXPECT_FALSE(h.app.status);
         }},
        {"the options tab of a project gone from the overview opens no form but switches",
         [](Harness& h) { h.app.page = app::Page::project("gone"); },
         [] { return msg::SelectProjectTab{app::ProjectTab::Options}; },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.form);
             EXPECT_EQ(h.app.project_tab, app::ProjectTab::Options);
         }},
        {"backup management without a stored policy: empty keep field, not incremental",
         [](Harness& h) { h.app.page = app::Page::project("p1"); },
         [] { return msg::SelectProjectTab{app::ProjectTab::BackupManagement}; },
         [](Harness& h, const app::Task&) {
             ASSERT_TRUE(h.app.policy_form);
             EXPECT_EQ(h.app.policy_form->keep_latest, "");
             EXPECT_FALSE(h.app.policy_form->incremental);
         }},
        {"a host change closes the open folder browser and its session",
         [](Harness& h) {
             h.open_form().folder_session = "s-1";
             h.app.browser = app::Browser{"/", {}, std::nullopt, "s-1", false};
         },
         [] {
             return msg::FieldChanged{wick_core::SecretString("example.org"), form::Field::Host};
         },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.browser);
             EXPECT_FALSE(h.app.form->folder_session);
             EXPECT_EQ(h.app.form->text(form::Field::Host), "example.org");
         }},
        {"a folder change keeps the browser",
         [](Harness& h) {
             h.open_form().folder_session = "s-1";
             h.app.browser = app::Browser{"/", {}, std::nullopt, "s-1", false};
         },
         [] {
             return msg::FieldChanged{wick_core::SecretString("/www"), form::Field::Folder};
         },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(h.app.browser);
             EXPECT_EQ(h.app.form->folder_session, "s-1");
         }},
        {"choosing the browsed folder keeps the session for the form",
         [](Harness& h) {
             h.open_form().folder_session = "s-1";
             h.app.browser = app::Browser{"/www", {}, std::nullopt, "s-1", false};
         },
         [] { return msg::ChooseBrowsedFolder{}; },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.browser);
             EXPECT_EQ(h.app.form->folder_session, "s-1");
             EXPECT_EQ(h.app.form->text(form::Field::Folder), "/www");
         }},
        {"a folder listing with a stale id changes nothing",
         [](Harness& h) {
             h.app.browse = app::Pending{wick_core::cancel::Cancellation(), "current"};
             h.app.busy = "Reading remote folder";
         },
         [] {
             return msg::BrowseFinished{app::Browser{"/", {}, std::nullopt, "s-9", false}, "stale"};
         },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(h.app.busy);
             EXPECT_FALSE(h.app.browser);
         }},
        {"a log refresh with a stale id changes nothing, even an error",
         [](Harness& h) {
             h.app.log = std::pair(std::string("job"), wick_desktop::backup_log::Tail{});
             h.app.log_loading = true;
             h.app.log_request = "current";
         },
         [] { return msg::LogRefreshed{app::Result<wick_desktop::backup_log::Tail>::failure("boom"), "stale"}; },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(h.app.log_loading);
             EXPECT_FALSE(h.app.status);
         }},
        {"a log refresh that lands after the log was closed shows nothing",
         [](Harness& h) {
             h.app.log_loading = true;
             h.app.log_request = "current";
         },
         [] { return msg::LogRefreshed{app::Result<wick_desktop::backup_log::Tail>::failure("boom"), "current"}; },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.log_loading);
             EXPECT_FALSE(h.app.log);
             EXPECT_FALSE(h.app.status);
         }},
        {"a crawl preview with a stale id changes nothing",
         [](Harness& h) {
             h.open_form();
             h.app.preview = app::Pending{wick_core::cancel::Cancellation(), "current"};
             h.app.busy = "Checking pages and assets…";
         },
         [] { return msg::PreviewFinished{wick_core::web::Preview{{"https://example.org/"}}, "stale"}; },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(h.app.preview);
             EXPECT_TRUE(h.app.busy);
             EXPECT_FALSE(h.app.form->preview);
         }},
        {"a fingerprint with a stale id changes nothing",
         [](Harness& h) {
             h.open_form();
             h.app.pin = app::Pending{wick_core::cancel::Cancellation(), "current"};
             h.app.busy = "Reading SSH fingerprint";
         },
         [] { return msg::FingerprintRead{std::pair(false, std::string("SHA256:new")), "stale"}; },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(h.app.pin);
             EXPECT_TRUE(h.app.busy);
             EXPECT_EQ(h.app.form->profile.source.host_key, "");
         }},
        {"the server's new fingerprint closes the folder browser and its session",
         [](Harness& h) {
             h.open_form().folder_session = "s-1";
             h.app.browser = app::Browser{"/", {}, std::nullopt, "s-1", false};
             h.app.pin = app::Pending{wick_core::cancel::Cancellation(), "current"};
             h.app.busy = "Reading SSH fingerprint";
         },
         [] { return msg::FingerprintRead{std::pair(false, std::string("SHA256:new")), "current"}; },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.pin);
             EXPECT_FALSE(h.app.busy);
             EXPECT_FALSE(h.app.browser);
             EXPECT_FALSE(h.app.form->folder_session);
             EXPECT_EQ(h.app.form->profile.source.host_key, "SHA256:new");
             EXPECT_TRUE(closed(h, "s-1"));
         }},
        {"a database fingerprint keeps the folder browser",
         [](Harness& h) {
             h.open_form().folder_session = "s-1";
             h.app.browser = app::Browser{"/", {}, std::nullopt, "s-1", false};
             h.app.pin = app::Pending{wick_core::cancel::Cancellation(), "current"};
         },
         [] { return msg::FingerprintRead{std::pair(true, std::string("SHA256:db")), "current"}; },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(h.app.browser);
             EXPECT_EQ(h.app.form->folder_session, "s-1");
         }},
        {"cancelling a folder read stops it and closes the server session",
         [](Harness& h) {
             h.open_form().folder_session = "s-1";
             h.app.browser = app::Browser{"/", {}, std::nullopt, "s-1", false};
             h.app.browse = app::Pending{h.kept, "current"};
             h.app.busy = "Reading remote folder";
         },
         [] { return msg::CancelBrowse{}; },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.browse);
             EXPECT_TRUE(h.kept.requested());
             EXPECT_FALSE(h.app.busy);
             EXPECT_FALSE(h.app.browser);
             EXPECT_FALSE(h.app.form->folder_session);
             EXPECT_TRUE(closed(h, "s-1"));
         }},
        {"cancelling a fingerprint read stops it",
         [](Harness& h) {
             h.app.pin = app::Pending{h.kept, "current"};
             h.app.busy = "Reading SSH fingerprint";
             h.app.refresh_pending = true;
         },
         [] { return msg::CancelFingerprint{}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.pin);
             EXPECT_TRUE(h.kept.requested());
             // The owed refresh runs at once.
             EXPECT_EQ(h.app.busy, "Обновляем каталог");
             EXPECT_EQ(count<effect::Operation>(task), 1u);
         }},
        {"an update answer while no check runs changes nothing", [](Harness&) {},
         [] { return msg::UpdateChecked{std::optional(app::Release{tarnwick_iced::updater::Version::parse("9.9.9"), std::nullopt, tarnwick_iced::updater::https("https://updates.test/p.tar.gz"), "s", 0})}; },
         [](Harness& h, const app::Task&) {
             EXPECT_TRUE(std::holds_alternative<app::UpdateStatus::Idle>(h.app.update_status.value));
         }},
        {"copying a path writes the clipboard and notes it", [](Harness& h) { h.app.language = Language::English; },
         [] { return msg::CopyPath{"/srv/a.tar"}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(count<effect::WriteClipboard>(task), 1u);
             EXPECT_EQ(note(h.app), "Path copied");
             EXPECT_FALSE(h.app.status->error);
         }},
        {"a close request for another window changes nothing",
         [](Harness& h) {
             h.app.window = 1;
             h.app.tray = app::TrayItem{Language::Russian};
         },
         [] { return msg::CloseRequested{2}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.window_hidden);
             EXPECT_TRUE(task.empty());
         }},
        {"a close request with the status-bar item hides the window",
         [](Harness& h) {
             h.app.window = 1;
             h.app.tray = app::TrayItem{Language::Russian};
         },
         [] { return msg::CloseRequested{1}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_TRUE(h.app.window_hidden);
             EXPECT_EQ(count<effect::SetWindowMode>(task), 1u);
         }},
        {"a close request with a dialog open asks to exit and waits",
         [](Harness& h) {
             h.app.window = 1;
             h.app.tray = app::TrayItem{Language::English};
             h.app.dialog_open = true;
             h.app.language = Language::English;
         },
         [] { return msg::CloseRequested{1}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.window_hidden);
             EXPECT_EQ(count<effect::Exit>(task), 0u);
             EXPECT_EQ(note(h.app), "Wait for the current operation to finish");
         }},
        {"quitting while hidden with a command running brings the window back",
         [](Harness& h) {
             h.app.window = 1;
             h.app.window_hidden = true;
             h.app.busy = "Deleting";
         },
         [] { return msg::Quit{}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.window_hidden);
             EXPECT_EQ(count<effect::SetWindowMode>(task), 1u);
             EXPECT_EQ(count<effect::GainFocus>(task), 1u);
             EXPECT_EQ(count<effect::Exit>(task), 0u);
         }},
        {"quitting with a live backup shows the close prompt",
         [](Harness& h) {
             h.app.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                          std::make_shared<wick_desktop::Guarded<app::Live>>()};
         },
         [] { return msg::Quit{}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_TRUE(h.app.close_prompt);
             EXPECT_EQ(count<effect::ScrollToTop>(task), 1u);
         }},
        {"quitting with a live backup and quit already asked shows no note and waits",
         [](Harness& h) {
             h.app.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                          std::make_shared<wick_desktop::Guarded<app::Live>>()};
             h.app.quit_when_done = true;
         },
         [] { return msg::Quit{}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.status);
             EXPECT_EQ(count<effect::Exit>(task), 0u);
         }},
        {"stop and quit without a backup exits at once when nothing runs",
         [](Harness& h) { h.app.close_prompt = true; }, [] { return msg::StopAndQuit{}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_TRUE(h.app.quit_when_done);
             ASSERT_EQ(task.effects.size(), 1u);
             EXPECT_EQ(count<effect::Exit>(task), 1u);
         }},
        {"with quit asked, the update that ends the last command returns only the exit",
         [](Harness& h) {
             h.app.quit_when_done = true;
             h.app.busy = "Deleting";
         },
         [] { return msg::Done{app::Result<app::Outcome>::failure("refused")}; },
         [](Harness&, const app::Task& task) {
             ASSERT_EQ(task.effects.size(), 1u);
             EXPECT_EQ(count<effect::Exit>(task), 1u);
         }},
        {"a failed command owes a refresh and notes the error", [](Harness& h) { h.app.busy = "Deleting"; },
         [] { return msg::Done{app::Result<app::Outcome>::failure("refused")}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(note(h.app), "refused");
             EXPECT_TRUE(h.app.status->error);
             // The refresh starts at once under its own label.
             EXPECT_EQ(h.app.busy, "Обновляем каталог");
             EXPECT_FALSE(h.app.refresh_pending);
             EXPECT_EQ(count<effect::Operation>(task), 1u);
         }},
        {"a second command while one runs is ignored", [](Harness& h) { h.app.busy = "Deleting"; },
         [] { return msg::SetLanguage{Language::English}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(h.app.busy, "Deleting");
             EXPECT_TRUE(task.empty());
         }},
        {"changing the language runs under the old language's label", [](Harness&) {},
         [] { return msg::SetLanguage{Language::English}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(h.app.busy, "Обновляем каталог");
             EXPECT_EQ(count<effect::Operation>(task), 1u);
         }},
        {"confirming a backup moves to Tasks and clears the note before admission",
         [](Harness& h) { h.app.note("old", true); }, [] { return msg::ConfirmBackup{"p1"}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(h.app.page, app::Page::tasks());
             EXPECT_FALSE(h.app.status);
             EXPECT_TRUE(h.app.live);
             EXPECT_FALSE(h.app.live_job());
             EXPECT_EQ(count<effect::Operation>(task), 1u);
         }},
        {"a second backup while one is live is refused",
         [](Harness& h) {
             h.app.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                          std::make_shared<wick_desktop::Guarded<app::Live>>()};
         },
         [] { return msg::ConfirmBackup{"p2"}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(h.app.page, app::Page::projects());
             EXPECT_TRUE(task.empty());
         }},
        {"a backup of a project the overview does not list is refused", [](Harness&) {},
         [] { return msg::ConfirmBackup{"nope"}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.live);
             EXPECT_TRUE(task.empty());
         }},
        {"a conversion error of the form is noted",
         [](Harness& h) { h.open_form().change(form::Field::MaxPages, "many"); }, [] { return msg::SaveProject{}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(note(h.app), "Проверьте поле «Максимум страниц»");
             EXPECT_TRUE(h.app.status->error);
             // Nothing starts, and nothing scrolls: the note comes in the room
             // kept for it under the form's buttons.
             EXPECT_TRUE(task.empty());
         }},
        {"deleting stays refused until start-up recovery completed",
         [](Harness& h) { h.app.page = app::Page::project("p1"); },
         [] { return msg::AskDelete{app::DeleteTarget::project("p1")}; },
         [](Harness& h, const app::Task&) { EXPECT_FALSE(h.app.delete_target); }},
        {"after recovery a project on its own page may be deleted",
         [](Harness& h) {
             h.app.page = app::Page::project("p1");
             h.catalog.state->recovery_complete = true;
         },
         [] { return msg::AskDelete{app::DeleteTarget::project("p1")}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(h.app.delete_target, app::DeleteTarget::project("p1"));
             EXPECT_EQ(count<effect::ScrollToTop>(task), 1u);
         }},
        {"opening the archive folder dialog waits while a backup runs",
         [](Harness& h) {
             h.app.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                          std::make_shared<wick_desktop::Guarded<app::Live>>()};
         },
         [] { return msg::OpenDialog{app::Dialog{app::Dialog::ArchiveFolder{}}}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.dialog_open);
             EXPECT_TRUE(task.empty());
         }},
        {"the log export dialog still opens while a backup runs",
         [](Harness& h) {
             h.app.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                          std::make_shared<wick_desktop::Guarded<app::Live>>()};
         },
         [] { return msg::OpenDialog{app::Dialog{app::Dialog::ExportLog{"job"}}}; },
         [](Harness& h, const app::Task& task) {
             EXPECT_TRUE(h.app.dialog_open);
             ASSERT_EQ(count<effect::ShowDialog>(task), 1u);
             const auto& shown = std::get<effect::ShowDialog>(task.effects[0]);
             EXPECT_EQ(shown.kind, effect::ShowDialog::Kind::SaveFile);
             EXPECT_EQ(shown.default_name, "Пелко-job.jsonl");
         }},
        {"a path that is not UTF-8 is refused with its note", [](Harness& h) { h.app.dialog_open = true; },
         [] {
             return msg::FilePicked{app::Dialog{app::Dialog::ArchiveFolder{}}, std::string("/a\xff")};
         },
         [](Harness& h, const app::Task&) {
             EXPECT_FALSE(h.app.dialog_open);
             EXPECT_EQ(note(h.app), "Путь должен быть в кодировке UTF-8");
         }},
        {"a project file whose path is not UTF-8 still opens the import dialog",
         [](Harness& h) { h.app.dialog_open = true; },
         [] {
             return msg::FilePicked{app::Dialog{app::Dialog::ImportProject{}}, std::string("/a\xff")};
         },
         [](Harness& h, const app::Task&) {
             ASSERT_TRUE(h.app.project_transfer);
             EXPECT_FALSE(h.app.status);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        row.setup(h);
        app::Task task = h.app.update(row.message());
        row.check(h, task);
    }
}

app::Release release() {
    return app::Release{tarnwick_iced::updater::Version::parse("9.9.9"), std::nullopt,
                        tarnwick_iced::updater::https("https://updates.test/p.tar.gz"), "s", 0};
}

// Services with an update channel that open the harness's catalog.
struct Channel : ScriptedServices {
    app::State opened;
    bool configured = true;
    app::Result<app::OpenCatalog> open_catalog(const std::filesystem::path&, bool) override {
        return app::OpenCatalog{opened, nullptr};
    }
    app::Result<app::Language> catalog_language(const app::State&) override { return Language::Russian; }
    app::Result<wick_desktop::recovery::StartupRecovery> prepare_startup_recovery(const app::State&) override {
        return wick_desktop::recovery::StartupRecovery{};
    }
    app::Result<wick_desktop::recovery::Report> run_startup_recovery(
        const app::State&, const wick_desktop::recovery::StartupRecovery&,
        const wick_desktop::recovery::StartupRecovery::Progress&) override {
        return wick_desktop::recovery::Report{};
    }
    bool update_channel_configured() override { return configured; }
    app::Result<std::optional<app::Release>> check_updates() override {
        called("check_updates");
        return std::optional<app::Release>();
    }
};

// One update check runs once the catalog is open, and only with a channel;
// the refreshes after it start none.
TEST(Dispatch, UpdateCheckAtStartUp) {
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured);
        CatalogFixture catalog;
        auto services = std::make_shared<Channel>();
        services->opened = catalog.state;
        services->configured = configured;
        auto [app, task] = app::App::boot(app::Context{services}, catalog.root(), {});
        app::TestRuntime runtime(app);
        runtime.run(std::move(task));
        ASSERT_TRUE(runtime.settle());
        ASSERT_TRUE(app.interactive());
        EXPECT_GE(services->count("overview"), 2);  // opening and the refresh after recovery
        EXPECT_EQ(services->count("check_updates"), configured ? 1 : 0);
        EXPECT_EQ(std::holds_alternative<app::UpdateStatus::UpToDate>(app.update_status.value), configured);
    }
    // The guards of a check: one at a time, none once quitting.
    Harness h;
    auto services = std::make_shared<Channel>();
    h.app.context.services = services;
    h.app.update_status = app::UpdateStatus{app::UpdateStatus::Checking{}};
    EXPECT_TRUE(h.app.update(msg::CheckUpdates{}).empty());
    h.app.update_status = app::UpdateStatus{app::UpdateStatus::Idle{}};
    h.app.quit_when_done = true;
    h.app.live = app::LiveBackup{wick_core::cancel::Cancellation(), std::make_shared<wick_desktop::Guarded<app::Live>>()};
    EXPECT_TRUE(h.app.update(msg::CheckUpdates{}).empty());
    h.app.quit_when_done = false;
    EXPECT_EQ(count<effect::Operation>(h.app.update(msg::CheckUpdates{})), 1u);
    EXPECT_TRUE(h.app.update_status.checking());
}

TEST(Dispatch, InstallUpdateGates) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setup;
        bool installs;
    };
    const Case cases[] = {
        {"on Settings with a release", [](Harness&) {}, true},
        {"on another page", [](Harness& h) { h.app.page = app::Page::tasks(); }, false},
        {"while a backup runs",
         [](Harness& h) {
             h.app.live = app::LiveBackup{wick_core::cancel::Cancellation(),
                                          std::make_shared<wick_desktop::Guarded<app::Live>>()};
         },
         false},
        {"without an available release",
         [](Harness& h) { h.app.update_status = app::UpdateStatus{app::UpdateStatus::UpToDate{}}; }, false},
        {"while a command runs", [](Harness& h) { h.app.busy = "Deleting"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.app.page = app::Page::settings();
        h.app.update_status = app::UpdateStatus{app::UpdateStatus::Available{release()}};
        c.setup(h);
        app::Task task = h.app.update(msg::InstallUpdate{});
        EXPECT_EQ(count<effect::Operation>(task), c.installs ? 1u : 0u);
        if (c.installs) { EXPECT_EQ(h.app.busy, "Устанавливаем обновление"); }
    }
}

// A project file's password: at least 12 characters (not bytes) and its
// repetition, checked when the dialog is asked for and again when it answers;
// an import needs a password at all.
TEST(Dispatch, ProjectFilePasswords) {
    const std::string cyrillic_12 = "пппппппппппп", ascii_11 = "abcdefghijk";
    struct Case {
        const char* name;
        std::string password, confirm;
        bool accepted;
    };
    const Case cases[] = {
        {"12 characters", "abcdefghijkl", "abcdefghijkl", true},
        {"11 characters", ascii_11, ascii_11, false},
        {"12 Cyrillic characters", cyrillic_12, cyrillic_12, true},
        {"11 Cyrillic characters in 22 bytes", cyrillic_12.substr(2), cyrillic_12.substr(2), false},
        {"a repetition that differs", "abcdefghijkl", "abcdefghijkL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.app.update(msg::ExportProject{"p1"});
        ASSERT_TRUE(h.app.project_transfer);
        h.app.update(msg::ProjectPassword{wick_core::SecretString(c.password)});
        h.app.update(msg::ConfirmProjectPassword{wick_core::SecretString(c.confirm)});
        app::Task task = h.app.update(msg::SubmitProjectTransfer{});
        EXPECT_EQ(count<effect::ShowDialog>(task), c.accepted ? 1u : 0u);
        EXPECT_EQ(h.app.dialog_open, c.accepted);
        // The save dialog's answer checks again before it encrypts.
        h.app.dialog_open = true;
        task = h.app.update(msg::FilePicked{app::Dialog{app::Dialog::ExportProject{}}, std::string("/tmp/p.plkproject")});
        EXPECT_EQ(count<effect::Operation>(task), c.accepted ? 1u : 0u);
    }
    // A save dialog answering for a transfer that is gone or now an import
    // encrypts nothing.
    for (bool import : {false, true}) {
        Harness h;
        if (import) h.app.project_transfer = app::ProjectTransfer{wick_core::SecretString("abcdefghijkl"),
                                                                  wick_core::SecretString("abcdefghijkl"),
                                                                  app::ProjectTransfer::Import{"/tmp/in"}};
        h.app.dialog_open = true;
        EXPECT_EQ(count<effect::Operation>(h.app.update(
                      msg::FilePicked{app::Dialog{app::Dialog::ExportProject{}}, std::string("/tmp/p")})),
                  0u)
            << import;
    }
    Harness h;
    h.app.project_transfer =
        app::ProjectTransfer{wick_core::SecretString(), wick_core::SecretString(), app::ProjectTransfer::Import{"/tmp/in"}};
    EXPECT_TRUE(h.app.update(msg::SubmitProjectTransfer{}).empty());
    h.app.update(msg::ProjectPassword{wick_core::SecretString("x")});
    EXPECT_EQ(count<effect::Operation>(h.app.update(msg::SubmitProjectTransfer{})), 1u);
    EXPECT_EQ(h.app.busy, "Импортируем проект");
}

TEST(Dispatch, QuitBlockFollowsWhatRuns) {
    Harness h;
    h.app.update(msg::DismissNote{});
    EXPECT_FALSE(h.app.quit_blocked());
    h.app.busy = "Deleting";
    EXPECT_TRUE(h.app.quit_blocked());
    h.app.busy.reset();
    h.app.dialog_open = true;
    EXPECT_TRUE(h.app.quit_blocked());
    h.app.dialog_open = false;
    h.app.live =
        app::LiveBackup{wick_core::cancel::Cancellation(), std::make_shared<wick_desktop::Guarded<app::Live>>()};
    EXPECT_TRUE(h.app.quit_blocked());
}

TEST(Dispatch, KeepLatestTexts) {
    struct Case {
        const char* text;
        bool accepted;
        std::optional<std::uint32_t> limit;
    };
    for (const auto& c : std::vector<Case>{{"+5", true, 5},
                                           {" 12 ", true, 12},
                                           {"", true, std::nullopt},
                                           {"  ", true, std::nullopt},
                                           {"9999", true, 9999},
                                           {"0", false, {}},
                                           {"10000", false, {}},
                                           {"-1", false, {}},
                                           {"+", false, {}},
                                           {"5 copies", false, {}},
                                           {"4294967296", false, {}}}) {
        SCOPED_TRACE(c.text);
        std::optional<std::uint32_t> limit;
        EXPECT_EQ(app::parse_keep_latest(c.text, limit), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(limit, c.limit);
        }
    }
    Harness h;
    h.app.page = app::Page::project("p1");
    h.app.policy_form = form::PolicyForm{"0", false};
    h.app.language = Language::English;
    EXPECT_TRUE(h.app.update(msg::SavePolicy{}).empty());
    EXPECT_EQ(note(h.app), "Enter a backup count from 1 to 9999 or leave this field empty.");
}

// The end of a backup, as the note shows it, for the four kinds of result.
// A file dialog opens in the home folder, then where the last pick of its
// kind was: a key file chosen in ~/.ssh sends no restore or export there.
TEST(Dispatch, DialogsStartHomeThenWhereTheLastPickOfTheirKindWas) {
    Harness h;
    tarnwick_test::EnvGuard home("HOME", "/home/someone");
    auto start = [&](app::Dialog dialog) {
        app::Task task = h.app.update(msg::OpenDialog{std::move(dialog)});
        h.app.dialog_open = false;
        if (count<effect::ShowDialog>(task) != 1) return std::string("<no dialog>");
        return std::get<effect::ShowDialog>(task.effects[0]).start_folder;
    };
    auto pick = [&](app::Dialog dialog, std::optional<std::string> path) {
        h.app.dialog_open = true;
        h.app.update(msg::FilePicked{std::move(dialog), std::move(path)});
        h.app.project_transfer.reset();
        h.app.form.reset();
        h.app.busy.reset();
        h.app.refreshing = false;
    };
    using D = app::Dialog;
    EXPECT_EQ(start(D{D::ImportProject{}}), "/home/someone");
    pick(D{D::ImportProject{}}, "/data/exports/site.plkproject");
    h.open_form();
    pick(D{D::FormFile{form::Field::PrivateKey}}, "/home/someone/.ssh/id_ed25519");
    struct Case {
        const char* name;
        D dialog;
        std::string folder;
    } cases[] = {
        {"a project file is exported where one was imported", D{D::ExportProject{}}, "/data/exports"},
        {"a key file is chosen where the last one was", D{D::FormFile{form::Field::SshPrivateKey}},
         "/home/someone/.ssh"},
        {"an archive to restore", D{D::OpenArchive{true}}, "/home/someone"},
        {"a restore folder", D{D::RestoreDestination{"/a.tar"}}, "/home/someone"},
        {"a job log", D{D::ExportLog{"j"}}, "/home/someone"},
        {"the archive folder", D{D::ArchiveFolder{}}, "/home/someone"},
    };
    for (auto& c : cases) EXPECT_EQ(start(c.dialog), c.folder) << c.name;

    // A picked folder is itself the place to come back to; a cancelled dialog changes nothing.
    pick(D{D::ArchiveFolder{}}, std::nullopt);
    EXPECT_EQ(start(D{D::ArchiveFolder{}}), "/home/someone");
    pick(D{D::ArchiveFolder{}}, "/mnt/backups");
    EXPECT_EQ(start(D{D::ArchiveFolder{}}), "/mnt/backups");
    pick(D{D::OpenArchive{false}}, "/mnt/old/copy.tar");
    EXPECT_EQ(start(D{D::OpenArchive{true}}), "/mnt/old");
    EXPECT_EQ(start(D{D::RestoreDestination{"/mnt/old/copy.tar"}}), "/home/someone");
    pick(D{D::RestoreDestination{"/mnt/old/copy.tar"}}, "/srv/restored");
    EXPECT_EQ(start(D{D::RestoreDestination{"/b.tar"}}), "/srv/restored");
    EXPECT_EQ(start(D{D::ExportProject{}}), "/data/exports");
}

TEST(Dispatch, BackupFinishedNotes) {
    struct Case {
        const char* name;
        std::optional<std::string> log_error, warning;
        app::Result<app::BackupResult> result;
        std::string text;
        bool error;
        bool amber = false;
        Language language = Language::English;
    };
    wick_desktop::Snapshot copy;
    copy.file_count = 12;
    wick_desktop::Snapshot one = copy;
    one.file_count = 1;
    std::vector<Case> cases = {
        {"saved", {}, {}, app::BackupResult(copy), "Backup saved · 12 files", false},
        {"one file saved", {}, {}, app::BackupResult(one), "Backup saved · 1 file", false},
        {"saved, in Russian", {}, {}, app::BackupResult(copy), "Копия сохранена: 12 файлов", false, false,
         Language::Russian},
        {"one file saved, in Russian", {}, {}, app::BackupResult(one), "Копия сохранена: 1 файл", false, false,
         Language::Russian},
        // A copy that was saved is a warning, whatever was left undone beside it.
        {"saved with a log error and a warning", "E", "W", app::BackupResult(copy), "Backup saved · 12 files. E. W",
         false, true},
        {"a partial web copy", {}, "The site copy is partial: HTTP 503", app::BackupResult(copy),
         "Backup saved · 12 files. The site copy is partial: HTTP 503", false, true},
        {"stopped", {}, {}, app::BackupResult(), "Backup stopped", false},
        {"stopped with a warning", {}, "W", app::BackupResult(), "Backup stopped. W", true},
        {"failed", {}, "W", app::Result<app::BackupResult>::failure("disk gone"), "disk gone", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.app.language = c.language;
        auto live = std::make_shared<wick_desktop::Guarded<app::Live>>();
        live->with([&](app::Live& record) {
            record.log_error = c.log_error;
            record.warning = c.warning;
        });
        h.app.live = app::LiveBackup{wick_core::cancel::Cancellation(), live};
        h.app.update(msg::BackupFinished{c.result});
        EXPECT_FALSE(h.app.live);
        EXPECT_EQ(note(h.app), c.text);
        EXPECT_EQ(h.app.status->error, c.error);
        EXPECT_EQ(h.app.status->warning, c.amber);
        // The owed refresh started right away.
        EXPECT_EQ(h.app.busy, c.language == Language::English ? "Refreshing catalog" : "Обновляем каталог");
    }
}

// A backup through the runtime: admission, events in the live record, the
// final note and the refresh that follows.
TEST(Dispatch, BackupRunsThroughTheRuntime) {
    Harness h;
    h.app.language = Language::English;
    app::TestRuntime runtime(h.app);
    std::promise<void> release;
    auto gate = release.get_future().share();
    h.services->backup_run = [gate](const app::BackupSink& sink) {
        wick_desktop::BackupProgress progress;
        progress.phase = "Copying files";
        progress.done = 3;
        progress.total = 10;
        progress.unit = "files";
        sink(wick_desktop::BackupEvent{wick_desktop::BackupEvent::Progress{progress}});
        sink(wick_desktop::BackupEvent{wick_desktop::BackupEvent::Log{"job-p1", {}, "log failed"}});
        sink(wick_desktop::BackupEvent{wick_desktop::BackupEvent::Log{"job-p1", {}, std::nullopt}});
        gate.wait();
        wick_desktop::Snapshot copy;
        copy.file_count = 10;
        return app::Result<app::BackupResult>(app::BackupResult(copy));
    };
    runtime.send(msg::ConfirmBackup{"p1"});
    EXPECT_TRUE(runtime.quit_blocked);
    // Wait for the events to land while the run is held.
    for (int i = 0; i < 500 && !(h.app.live_job() && h.app.live_job()->second); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto job = h.app.live_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->first.id, "job-p1");
    EXPECT_EQ(job->second->done, 3u);
    release.set_value();
    ASSERT_TRUE(runtime.settle());
    EXPECT_FALSE(h.app.live);
    // A log event without an error text left the earlier one in place.
    EXPECT_EQ(note(h.app), "Backup saved · 10 files. log failed");
    EXPECT_FALSE(h.app.busy);
    EXPECT_GE(h.services->count("overview"), 1);
    EXPECT_FALSE(runtime.quit_blocked);
}

TEST(Dispatch, StopWhileWaitingForAdmissionEndsAsStopped) {
    struct Refusing : ScriptedServices {
        std::promise<void> entered;
        std::shared_future<void> go;
        app::Result<std::optional<app::BackupResult>> backup(
            const app::State&, const std::string&, const std::optional<app::ScheduledRun>&,
            const wick_core::cancel::Cancellation&, const std::function<void(const wick_desktop::recovery::Job&)>&,
            const app::BackupSink&) override {
            entered.set_value();
            go.wait();
            return app::Result<std::optional<app::BackupResult>>::failure("Another operation is running");
        }
    };
    Harness h;
    auto services = std::make_shared<Refusing>();
    services->current = h.services->current;
    std::promise<void> go;
    services->go = go.get_future().share();
    auto entered = services->entered.get_future();
    h.app.context.services = services;
    h.app.language = Language::English;
    app::TestRuntime runtime(h.app);
    runtime.send(msg::ConfirmBackup{"p1"});
    entered.wait();
    runtime.send(msg::StopBackup{});
    go.set_value();
    ASSERT_TRUE(runtime.settle());
    EXPECT_EQ(note(h.app), "Backup stopped");
    EXPECT_FALSE(h.app.status->error);
}

// "Remove from the list" in an archive's delete confirmation: the copy is
// forgotten through the services and the note says where its file stays; a
// refusal is an error note; without an archive target, or before start-up
// recovery completed, nothing runs.
TEST(Dispatch, ADamagedArchiveIsRemovedFromTheList) {
    struct Case {
        const char* name;
        std::optional<app::DeleteTarget> target;
        bool recovered;
        app::Result<std::string> answer;
        int calls;
        std::string note;
        bool error;
    };
    const Case cases[] = {
        {"forgotten", app::DeleteTarget::archive("s1"), true, std::string("file left at /a/s1.tar"), 1,
         "file left at /a/s1.tar", false},
        {"refused", app::DeleteTarget::archive("s1"), true,
         app::Result<std::string>::failure("This archive can be read; delete it instead"), 1,
         "This archive can be read; delete it instead", true},
        {"a project target", app::DeleteTarget::project("p1"), true, std::string("x"), 0, "<none>", false},
        {"before recovery", app::DeleteTarget::archive("s1"), false, std::string("x"), 0, "<none>", false},
        {"no target", std::nullopt, true, std::string("x"), 0, "<none>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.app.language = Language::English;
        h.app.page = app::Page::project("p1");
        h.catalog.state->recovery_complete = c.recovered;
        h.app.delete_target = c.target;
        h.services->forget_answer = c.answer;
        app::TestRuntime runtime(h.app);
        runtime.send(msg::ForgetArchive{});
        ASSERT_TRUE(runtime.settle());
        EXPECT_EQ(h.services->count("forget_archive:s1"), c.calls);
        EXPECT_EQ(h.app.status ? h.app.status->text : "<none>", c.note);
        if (h.app.status) {
            EXPECT_EQ(h.app.status->error, c.error);
        }
        if (c.calls) {
            EXPECT_FALSE(h.app.delete_target);
            EXPECT_EQ(h.app.page, app::Page::project("p1"));
            EXPECT_FALSE(h.app.busy);
        }
    }
}

// "Delete the damaged file…" in an archive's delete confirmation opens the
// prompt that says the copy is damaged, in the window's language; its
// confirm button has the services delete the damaged file with the record,
// its cancel leaves everything; neither acts before start-up recovery.
TEST(Dispatch, ADamagedArchivesFileIsDeletedAfterAPromptThatSaysSo) {
    struct Case {
        Language language;
        const char* title;
        const char* body;
        const char* confirm;
    };
    const Case cases[] = {
        {Language::English, "Delete the damaged archive from {}?",
         "The archive is damaged: it cannot be read or restored. The backup is removed from the list and its file "
         "permanently deleted from disk.",
         "Delete file"},
        {Language::Russian, "Удалить файл повреждённого архива от {}?",
         "Архив повреждён: его нельзя прочитать и восстановить. Копия будет убрана из истории, а её файл удалён с "
         "диска без возможности отмены.",
         "Удалить файл"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.confirm);
        Harness h;
        h.app.language = c.language;
        h.app.page = app::Page::project("p1");
        wick_desktop::Snapshot copy;
        copy.id = "s1";
        copy.profile_id = "p1";
        copy.path = "/archives/s1.tar";
        copy.created_at = 1700000000;
        h.app.overview->snapshots = {copy};
        h.services->current.snapshots = {copy};
        h.catalog.state->recovery_complete = true;
        h.services->forget_answer = std::string("The damaged backup was removed from the list and its file deleted");
        app::TestRuntime runtime(h.app);
        auto panel = [&] {
            return wick_core::i18n::with_language(c.language, [&] { return view::delete_confirmation(h.app); });
        };
        runtime.send(msg::AskDelete{app::DeleteTarget::archive("s1")});
        ASSERT_TRUE(runtime.settle());
        ASSERT_TRUE(sends<msg::AskDiscardDamaged>(panel(), view::DELETE_DISCARD));
        runtime.send(msg::AskDiscardDamaged{});
        ASSERT_TRUE(runtime.settle());
        Node prompt = panel();
        const std::string title = fmt::format(
            fmt::runtime(c.title),
            wick_core::i18n::with_language(c.language, [&] { return view::date(copy.created_at); }));
        EXPECT_TRUE(shows(prompt, title)) << ::testing::PrintToString(shown(prompt));
        EXPECT_TRUE(shows(prompt, c.body));
        EXPECT_TRUE(shows(prompt, copy.path));
        EXPECT_FALSE(acts(prompt, view::DELETE_FORGET));
        EXPECT_TRUE(sends<msg::CancelDelete>(prompt, view::DELETE_CANCEL));
        ASSERT_TRUE(sends<msg::ForgetArchive>(prompt, view::DELETE_CONFIRM));
        EXPECT_EQ(prompt.find(view::DELETE_CONFIRM)->text, c.confirm);
        h.catalog.state->recovery_complete = false;
        EXPECT_FALSE(acts(panel(), view::DELETE_CONFIRM));
        h.catalog.state->recovery_complete = true;

        runtime.send(msg::ForgetArchive{});
        ASSERT_TRUE(runtime.settle());
        EXPECT_EQ(h.services->count("discard_damaged_archive:s1"), 1);
        EXPECT_EQ(h.services->count("forget_archive:s1"), 0);
        EXPECT_EQ(note(h.app), "The damaged backup was removed from the list and its file deleted");
        EXPECT_FALSE(h.app.delete_target);

        // Cancelled, nothing runs; the next prompt starts plain again.
        runtime.send(msg::AskDelete{app::DeleteTarget::archive("s1")});
        runtime.send(msg::AskDiscardDamaged{});
        ASSERT_TRUE(runtime.settle());
        ASSERT_TRUE(h.app.delete_target && h.app.delete_target->damaged);
        runtime.send(msg::CancelDelete{});
        ASSERT_TRUE(runtime.settle());
        EXPECT_FALSE(h.app.delete_target);
        runtime.send(msg::AskDelete{app::DeleteTarget::archive("s1")});
        ASSERT_TRUE(runtime.settle());
        EXPECT_TRUE(acts(panel(), view::DELETE_FORGET));
        EXPECT_EQ(h.services->count("discard_damaged_archive:s1"), 1);
    }
}

// A project deletion that finds damaged copies' files changes nothing and
// asks, in a prompt that says they are damaged and names them; confirmed,
// the deletion runs again with exactly those files agreed to. Cancelled,
// nothing runs and the next prompt starts plain.
TEST(Dispatch, AProjectsDamagedFilesAreDeletedAfterAPromptThatNamesThem) {
    struct Case {
        Language language;
        const char* title;
        const char* body;
        const char* confirm;
        const char* deleted;
        const char* plain;
    };
    const Case cases[] = {
        {Language::English, "Delete “site p1” with the files of its damaged backups?",
         "These backups are damaged: they cannot be read or restored. Their files are permanently deleted from disk "
         "with the project.",
         "Delete project", "Project and its archives deleted", "Delete “site p1” and all its archives?"},
        {Language::Russian, "Удалить проект «site p1» вместе с файлами повреждённых копий?",
         "Эти копии повреждены: их нельзя прочитать и восстановить. Их файлы будут удалены с диска вместе с проектом "
         "без возможности отмены.",
         "Удалить проект", "Проект и его архивы удалены", "Удалить проект «site p1» и все его архивы?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.confirm);
        Harness h;
        h.app.language = c.language;
        h.app.page = app::Page::project("p1");
        h.catalog.state->recovery_complete = true;
        h.services->damaged_files = {{"s1", "/archives/s1.tar", 1700000000}, {"s2", "/archives/s2.tar", 0}};
        app::TestRuntime runtime(h.app);
        auto panel = [&] {
            return wick_core::i18n::with_language(c.language, [&] { return view::delete_confirmation(h.app); });
        };
        runtime.send(msg::AskDelete{app::DeleteTarget::project("p1")});
        ASSERT_TRUE(runtime.settle());
        ASSERT_TRUE(sends<msg::ConfirmDelete>(panel(), view::DELETE_CONFIRM));
        runtime.send(msg::ConfirmDelete{});
        ASSERT_TRUE(runtime.settle());
        EXPECT_EQ(h.services->count("delete_project:p1"), 1);
        ASSERT_TRUE(h.app.delete_target && h.app.delete_target->damaged);
        EXPECT_EQ(h.app.page, app::Page::project("p1"));
        Node prompt = panel();
        EXPECT_TRUE(shows(prompt, c.title)) << ::testing::PrintToString(shown(prompt));
        EXPECT_TRUE(shows(prompt, c.body));
        const std::string dated =
            wick_core::i18n::with_language(c.language, [&] { return view::date(1700000000); }) + " · /archives/s1.tar";
        EXPECT_TRUE(shows(prompt, dated)) << ::testing::PrintToString(shown(prompt));
        EXPECT_TRUE(shows(prompt, "/archives/s2.tar"));
        EXPECT_FALSE(acts(prompt, view::DELETE_FORGET));
        EXPECT_TRUE(sends<msg::CancelDelete>(prompt, view::DELETE_CANCEL));
        ASSERT_TRUE(sends<msg::ConfirmDelete>(prompt, view::DELETE_CONFIRM));
        EXPECT_EQ(prompt.find(view::DELETE_CONFIRM)->text, c.confirm);
        h.catalog.state->recovery_complete = false;
        EXPECT_FALSE(acts(panel(), view::DELETE_CONFIRM));
        h.catalog.state->recovery_complete = true;

        runtime.send(msg::ConfirmDelete{});
        ASSERT_TRUE(runtime.settle());
        EXPECT_EQ(h.services->count("delete_project:p1:s1:s2"), 1);
        EXPECT_EQ(note(h.app), c.deleted);
        EXPECT_FALSE(h.app.delete_target);
        EXPECT_EQ(h.app.page, app::Page::projects());

        // Cancelled, nothing more runs; the next prompt starts plain again.
        h.app.page = app::Page::project("p1");
        runtime.send(msg::AskDelete{app::DeleteTarget::project("p1")});
        runtime.send(msg::ConfirmDelete{});
        ASSERT_TRUE(runtime.settle());
        ASSERT_TRUE(h.app.delete_target && h.app.delete_target->damaged);
        runtime.send(msg::CancelDelete{});
        ASSERT_TRUE(runtime.settle());
        EXPECT_FALSE(h.app.delete_target);
        runtime.send(msg::AskDelete{app::DeleteTarget::project("p1")});
        ASSERT_TRUE(runtime.settle());
        EXPECT_TRUE(shows(panel(), c.plain));
        EXPECT_EQ(h.services->count("delete_project:p1"), 2);
        EXPECT_EQ(h.services->count("delete_project:p1:s1:s2"), 1);
    }
}

// A window whose overview reads wait until `release()`, its start-up
// recovery just finished: the refresh that follows is held on its way.
struct SlowRefresh {
    struct Slow : ScriptedServices {
        std::shared_future<void> go;
        app::Result<app::Overview> overview(const app::State& state) override {
            go.wait();
            return ScriptedServices::overview(state);
        }
    };
    Harness h;
    std::shared_ptr<Slow> services = std::make_shared<Slow>();
    std::promise<void> go;
    bool released = false;
    app::TestRuntime runtime{h.app};

    SlowRefresh() {
        services->current = h.services->current;
        services->go = go.get_future().share();
        h.app.context.services = services;
        runtime.send(msg::RecoveryFinished{wick_desktop::recovery::Report{}});
    }
    ~SlowRefresh() { release(); }
    void release() {
        if (!std::exchange(released, true)) go.set_value();
    }
};

// What the user does during the refresh after start-up recovery is carried
// out once it ends, in order.
TEST(Dispatch, ClicksDuringASlowRefreshAreKept) {
    SlowRefresh slow;
    auto& h = slow.h;
    auto& runtime = slow.runtime;
    ASSERT_EQ(h.app.busy, "Обновляем каталог");
    // The tabs stay live while it runs.
    EXPECT_TRUE(h.app.interactive());
    runtime.send(msg::Navigate{app::Page::settings()});
    runtime.send(msg::SetLanguage{Language::English});
    EXPECT_EQ(h.app.page, app::Page::projects());
    EXPECT_EQ(h.app.busy, "Обновляем каталог");
    slow.release();
    ASSERT_TRUE(runtime.settle());
    EXPECT_EQ(h.app.page, app::Page::settings());
    EXPECT_EQ(slow.services->count("set_language"), 1);
    EXPECT_EQ(h.app.language, Language::English);
    EXPECT_FALSE(h.app.busy);
    EXPECT_TRUE(h.app.deferred.empty());
}

// "+ Add project" and the new form's "Cancel" act at once while the
// overview refreshes; only behind an action that waits for the refresh do
// they wait too, and then they are drawn as not acting.
TEST(Dispatch, AddingAProjectDuringASlowRefreshActsAtOnce) {
    SlowRefresh slow;
    auto& h = slow.h;
    auto& runtime = slow.runtime;
    ASSERT_TRUE(h.app.refreshing);
    auto acting = [&](const char* id) { return acts(view::render(h.app), id); };
    EXPECT_TRUE(acting(view::ADD_PROJECT));
    runtime.send(msg::NewProject{});
    ASSERT_TRUE(h.app.form) << "the click waited for the refresh";
    runtime.send(msg::FieldChanged{wick_core::SecretString("Shop"), form::Field::Name});
    EXPECT_EQ(h.app.form->text(form::Field::Name), "Shop");
    EXPECT_TRUE(acting(tarnwick_iced::form_view::CANCEL_FORM));
    runtime.send(msg::CancelForm{});
    EXPECT_FALSE(h.app.form);
    // Behind a page change that waits, the button does not act.
    runtime.send(msg::Navigate{app::Page::tasks()});
    ASSERT_FALSE(h.app.deferred.empty());
    runtime.send(msg::Navigate{app::Page::projects()});
    EXPECT_FALSE(acting(view::ADD_PROJECT));
    slow.release();
    ASSERT_TRUE(runtime.settle());
    EXPECT_FALSE(h.app.form);
    EXPECT_EQ(h.app.page, app::Page::projects());
    EXPECT_TRUE(acting(view::ADD_PROJECT));
}

TEST(Dispatch, ArchiveOpenedForAnUnencryptedVerificationStartsIt) {
    Harness h;
    h.app.language = Language::English;
    app::TestRuntime runtime(h.app);
    runtime.send(msg::InspectPath{"/srv/a.tar", false});
    EXPECT_EQ(h.app.busy, "Reading archive header");
    ASSERT_TRUE(runtime.settle());
    EXPECT_EQ(h.services->count("inspect_archive"), 1);
    ASSERT_TRUE(h.app.inspection);
    EXPECT_EQ(h.app.inspection->manifest.id, "/srv/a.tar");
    EXPECT_FALSE(h.app.prompt);
    EXPECT_FALSE(h.app.busy);
}

TEST(Dispatch, StaleFolderListingClosesItsSession) {
    Harness h;
    app::TestRuntime runtime(h.app);
    h.app.browse = app::Pending{wick_core::cancel::Cancellation(), "current"};
    runtime.send(msg::BrowseFinished{app::Browser{"/", {}, std::nullopt, "s-stale", false}, "old"});
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(h.services->mutex);
            if (!h.services->closed_sessions.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(h.services->mutex);
    EXPECT_EQ(h.services->closed_sessions, std::vector<std::string>{"s-stale"});
}

// What each command outcome does to the record, in English.
TEST(Dispatch, CompletionTable) {
    auto overview_with = [](wick_desktop::Profile listed) {
        auto made = std::make_shared<app::Overview>();
        made->profiles = {profile("p1"), std::move(listed)};
        return app::OverviewBox(made);
    };
    auto unconfirmed = profile("p3", "sftp");
    struct Case {
        const char* name;
        std::function<void(Harness&)> setup;
        app::Outcome outcome;
        std::string text;
        std::function<void(Harness&, const app::Task&)> check;
    };
    std::vector<Case> cases = {
        {"a saved SFTP project without a confirmed fingerprint", [](Harness& h) { h.open_form(); },
         app::Outcome{app::Outcome::ProjectSaved{"p3", overview_with(unconfirmed)}},
         "Project saved. Confirm the SSH server fingerprint in the project settings before connecting.",
         [](Harness& h, const app::Task& task) {
             EXPECT_FALSE(h.app.form);
             EXPECT_EQ(h.app.page, app::Page::project("p3"));
             EXPECT_EQ(h.app.overview->profiles.size(), 2u);
             EXPECT_EQ(count<effect::ScrollToTop>(task), 1u);
         }},
        {"a saved web project", [](Harness&) {},
         app::Outcome{app::Outcome::ProjectSaved{"p4", overview_with(profile("p4"))}}, "Project saved",
         [](Harness&, const app::Task&) {}},
        {"an imported project that signs in with the agent", [](Harness&) {},
         app::Outcome{app::Outcome::ProjectImported{"p9", true}},
         "Project imported. Load a matching key into your SSH agent before connecting.",
         [](Harness& h, const app::Task&) {
             EXPECT_EQ(h.app.page, app::Page::project("p9"));
             // The owed refresh starts at once.
             EXPECT_EQ(h.app.busy, "Refreshing catalog");
         }},
        {"a deleted project", [](Harness& h) { h.app.page = app::Page::project("p1"); },
         app::Outcome{app::Outcome::Deleted{app::DeleteTarget::project("p1")}}, "Project and its archives deleted",
         [](Harness& h, const app::Task&) { EXPECT_EQ(h.app.page, app::Page::projects()); }},
        {"a deletion that could not do everything says what it left",
         [](Harness& h) { h.app.page = app::Page::project("p1"); },
         app::Outcome{app::Outcome::Deleted{app::DeleteTarget::project("p1"), {"file a.tar left", "passwords later"}}},
         "Project and its archives deleted · file a.tar left · passwords later",
         [](Harness& h, const app::Task&) { EXPECT_EQ(h.app.page, app::Page::projects()); }},
        {"a verified connection locks the form", [](Harness& h) { h.open_form(); },
         app::Outcome{app::Outcome::ConnectionVerified{overview_with(profile("p2"))}}, "Connection verified",
         [](Harness& h, const app::Task&) { EXPECT_TRUE(h.app.form->profile.connection_locked); }},
        {"an update without a note keeps the current one", [](Harness& h) { h.app.note("kept", false); },
         app::Outcome{app::Outcome::Updated{overview_with(profile("p2")), std::nullopt}}, "kept",
         [](Harness&, const app::Task&) {}},
        {"a changed language clears the note and refreshes under the new label",
         [](Harness& h) {
             h.app.language = Language::Russian;
             h.app.note("old", false);
         },
         app::Outcome{app::Outcome::LanguageChanged{Language::English}}, "<none>",
         [](Harness& h, const app::Task& task) {
             EXPECT_EQ(h.app.language, Language::English);
             EXPECT_EQ(h.app.busy, "Refreshing catalog");
             EXPECT_EQ(count<effect::Operation>(task), 1u);
         }},
        {"an archive that needs a password only shows the prompt", [](Harness&) {},
         app::Outcome{app::Outcome::ArchiveOpened{"/a.tar", std::nullopt, true}}, "<none>",
         [](Harness& h, const app::Task& task) {
             ASSERT_TRUE(h.app.prompt);
             EXPECT_FALSE(h.app.busy);
             EXPECT_TRUE(task.empty());
         }},
        {"a restart exits", [](Harness&) {}, app::Outcome{app::Outcome::Restart{}}, "<none>",
         [](Harness&, const app::Task& task) { EXPECT_EQ(count<effect::Exit>(task), 1u); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.app.language = Language::English;
        c.setup(h);
        h.app.busy = "Working";
        app::Task task = h.app.update(msg::Done{c.outcome});
        EXPECT_EQ(note(h.app), c.text);
        if (h.app.status) {
            EXPECT_FALSE(h.app.status->error);
        }
        c.check(h, task);
    }
}

}  // namespace
