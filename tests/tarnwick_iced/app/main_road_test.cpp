// The main road of the interface, headless, through the real desktop services
// into a real data folder, against the test sshd and MariaDB: a new project
// typed into the form, its host key read from the server and trusted, the
// connection tested, the project saved, a backup asked for and confirmed with
// its live progress, the archive verified and restored through the dialogs'
// answers and the restored tree compared with the server's; a second project
// with a database; a stop in the middle of a backup; a schedule due in the
// past run by the scheduler tick.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "support/backup_run_fixture.hpp"
#include "support/databases.hpp"
#include "support/memory_store.hpp"
#include "support/net.hpp"
#include "support/support.hpp"
#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/archive_panels.hpp"
#include "tarnwick_iced/view/form_widgets.hpp"
#include "tarnwick_iced/view/page_body.hpp"
#include "tarnwick_iced/view/panels.hpp"
#include "tarnwick_iced/view/project_form_view.hpp"
#include "tarnwick_iced/view/project_list.hpp"
#include "tarnwick_iced/view/project_page.hpp"
#include "tarnwick_iced/view/settings_page.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "tarnwick_iced/view/task_cards.hpp"
#include "tarnwick_iced/view/window_view.hpp"
#include "tarnwick_iced/app/runtime.hpp"
#include "tarnwick_iced/app/services.hpp"
#include "wick_core/platform.hpp"
#include "wick_desktop/jobs/backup_schedule.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = tarnwick_iced::app;
namespace form = tarnwick_iced::form;
namespace msg = app::msg;
using wick_core::SecretString;

const std::string DB_PASSWORD = "road-db-password-7c1e";

struct Peers {
    std::unique_ptr<tarnwick_test::SftpServer> sftp;
    std::unique_ptr<tarnwick_test::MariaDbServer> mariadb;
};
Peers* PEERS = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override {
        wick_core::platform::ignore_sigpipe();
        if (!tarnwick_test::Sshd::unavailable().empty()) return;
        peers_.sftp = std::make_unique<tarnwick_test::SftpServer>();
        peers_.mariadb = tarnwick_test::MariaDbServer::start();
        std::string out;
        if (peers_.mariadb && !peers_.mariadb->seed_shop(DB_PASSWORD, &out)) ADD_FAILURE() << out;
        PEERS = &peers_;
    }
    void TearDown() override {
        PEERS = nullptr;
        peers_ = {};
    }

private:
    Peers peers_;
};
const auto* const SERVERS = ::testing::AddGlobalTestEnvironment(new Servers);

std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = tarnwick_test::read_file(entry.path());
    return out;
}

namespace view = tarnwick_iced::view;
namespace form_view = tarnwick_iced::form_view;

// The program's core on a data folder of its own, driven by the test
// runtime in English. The user's steps go through the window as it is drawn:
// a step finds its control by widget id or label in the tree the views make
// now, the control must be shown and act, and what it sends is what runs.
class Road {
public:
    tarnwick_test::TempDir dir;
    std::shared_ptr<tarnwick_test::MemoryStore> store = std::make_shared<tarnwick_test::MemoryStore>();
    std::unique_ptr<app::App> app;
    std::unique_ptr<app::TestRuntime> runtime;
    // What the fake dialogs answer, by dialog.
    std::string archive_answer;
    std::string folder_answer;

    explicit Road(const fs::path& data = "data") {
        auto [booted, task] =
            app::App::boot(app::Context{app::desktop_services(store)}, dir.path() / data, app::Handshake{});
        app = std::make_unique<app::App>(std::move(booted));
        runtime = std::make_unique<app::TestRuntime>(*app);
        runtime->dialogs = [this](const app::Dialog& dialog) -> std::optional<std::string> {
            if (std::holds_alternative<app::Dialog::OpenArchive>(dialog.value)) return archive_answer;
            if (std::holds_alternative<app::Dialog::RestoreDestination>(dialog.value)) return folder_answer;
            return std::nullopt;
        };
        runtime->run(std::move(task));
        EXPECT_TRUE(runtime->settle());
        press(view::TAB_SETTINGS);
        press(view::LANGUAGE_ENGLISH);
        EXPECT_EQ(app->language, app::Language::English);
        press(view::TAB_PROJECTS);
    }

    // The window as the views draw it now.
    view::Node drawn() const {
        return wick_core::i18n::with_language(app->language, [&] { return view::render(*app); });
    }
    // What the control drawn with `key` sends when pressed (a check box: when
    // set to `value`); none, with a failure, when it is not drawn or cannot act.
    std::optional<app::Message> pressed(const std::string& key, bool value = true) const {
        view::Node tree = drawn();
        const view::Node* found = tree.find(key);
        if (!found) {
            // A check box by its label.
            auto boxes = tree.all([&](const view::Node& n) { return n.kind == view::Kind::Checkbox && n.text == key; });
            if (!boxes.empty()) found = boxes.front();
        }
        if (!found) {
            ADD_FAILURE() << key << " is not drawn";
            return std::nullopt;
        }
        if (found->on_toggle) return found->on_toggle(value);
        if (!found->on_press) {
            ADD_FAILURE() << key << " is drawn but does not act";
            return std::nullopt;
        }
        return *found->on_press;
    }
    void press(const std::string& key) {
        if (auto message = pressed(key)) send(std::move(*message));
    }
    // Presses the drawn control that sends a message for which `is` holds.
    void press_that(const std::function<bool(const app::Message&)>& is) {
        view::Node tree = drawn();
        auto found = tree.all([&](const view::Node& n) { return n.on_press && is(*n.on_press); });
        ASSERT_FALSE(found.empty()) << "no such control acts";
        send(*found.front()->on_press);
    }
    // Starts what the control sends without waiting for it to end.
    void start(const std::string& key) {
        if (auto message = pressed(key)) runtime->send(std::move(*message));
    }
    void flag_by_label(const std::string& label, bool value) {
        if (auto message = pressed(label, value)) send(std::move(*message));
    }

    void send(app::Message message) {
        runtime->send(std::move(message));
        ASSERT_TRUE(runtime->settle());
    }
    // Types `text` into the input drawn with `key`.
    void type(const std::string& key, const std::string& text) {
        view::Node tree = drawn();
        const view::Node* found = tree.find(key);
        ASSERT_NE(found, nullptr) << key << " is not drawn";
        if (found->on_secret) send(found->on_secret(SecretString(text)));
        else if (found->on_input) send(found->on_input(text));
        else ADD_FAILURE() << key << " does not take typing";
    }
    void type(form::Field field, const std::string& text) { type(form_view::field_id(field), text); }
    void choose(form::Choice choice, const std::string& text) { press(form_view::option_id(choice, text)); }
    void flag(form::Flag flag, bool value) {
        if (auto message = pressed(form_view::flag_id(flag), value)) send(std::move(*message));
    }
    std::string note() const { return app->status ? app->status->text : "<none>"; }

    // A new SFTP project on the test sshd rooted at `folder`, its host key
    // read and trusted; the form stays open.
    void new_sftp_project(const std::string& name, const fs::path& folder) {
        const auto& server = *PEERS->sftp;
        press(view::ADD_PROJECT);
        EXPECT_TRUE(app->form);
        type(form::Field::Name, name);
        choose(form::Choice::Kind, "sftp");
        type(form::Field::Host, "127.0.0.1");
        type(form::Field::Port, std::to_string(server.sshd->port()));
        type(form::Field::Username, tarnwick_test::current_user());
        type(form::Field::Folder, folder.string());
        choose(form::Choice::SshMethod, "key");
        type(form::Field::PrivateKey, server.key.private_key.string());
        // The fingerprint read from the server, then confirmed by the user.
        press(form_view::fingerprint_id(false));
        EXPECT_EQ(app->form->profile.source.host_key, server.host_key);
        flag(form::Flag::TrustHostKey, true);
    }
    // Tests the connection and saves the project; answers its id.
    std::string save() {
        press(form_view::TEST_CONNECTION);
        EXPECT_EQ(note(), "Connection verified");
        press(form_view::SAVE_PROJECT);
        EXPECT_EQ(note(), "Project saved");
        EXPECT_FALSE(app->form);
        const std::string* id = app->page.project_id();
        return id ? *id : std::string();
    }

    // Asks for a backup of `id`, confirms it and delivers answers until it
    // ends; answers the phases its live progress showed.
    std::set<std::string> backup(const std::string& id) {
        // From wherever the user is, through the Projects list.
        if (!drawn().find(view::start_button_id(id))) press(view::TAB_PROJECTS);
        press(view::start_button_id(id));
        EXPECT_EQ(app->backup_prompt, id);
        auto confirm = pressed(view::BACKUP_CONFIRM);
        if (!confirm) return {};
        runtime->send(std::move(*confirm));
        EXPECT_EQ(app->page, app::Page::tasks());
        std::set<std::string> phases;
        EXPECT_TRUE(runtime->pump([&] {
            if (auto job = app->live_job(); job && job->second) phases.insert(job->second->phase);
            return !app->live;
        }));
        EXPECT_TRUE(runtime->settle());
        return phases;
    }

    // The newest copy of the project in the overview.
    wick_desktop::Snapshot newest(const std::string& id) const {
        for (const auto& snapshot : app->overview->snapshots)
            if (snapshot.profile_id == id) return snapshot;
        ADD_FAILURE() << "no copy of " << id;
        return {};
    }

    // Verifies the archive, then restores it into `into` through the dialogs;
    // answers the restored folder.
    fs::path verify_and_restore(const std::string& archive, const fs::path& into) {
        archive_answer = archive;
        folder_answer = into.string();
        press(view::TAB_SETTINGS);
        press("Open and verify");
        EXPECT_TRUE(app->inspection) << note();
        if (!app->inspection) return {};
        EXPECT_FALSE(app->inspection->restored);
        const std::string verified = app->inspection->manifest.id;
        press(view::INSPECTION_CLOSE);

        press("Open and restore");
        EXPECT_TRUE(app->prompt) << note();
        if (!app->prompt) return {};
        EXPECT_EQ(app->prompt->restore_to, into.string());
        press(view::ARCHIVE_START);
        EXPECT_TRUE(app->inspection) << note();
        if (!app->inspection || !app->inspection->restored) return {};
        EXPECT_EQ(app->inspection->manifest.id, verified);
        return *app->inspection->restored;
    }

    // The jobs of `kind` in the catalog with their statuses.
    std::vector<std::string> jobs(const std::string& kind) {
        return app->state->catalog.with([&](wick_desktop::sqlite::Connection& c) {
            std::vector<std::string> out;
            for (const auto& job : wick_desktop::recovery::recent(c))
                if (job.kind == kind) out.push_back(job.status);
            return out;
        });
    }
};

fs::path site_with(const std::string& name, int files, std::size_t size) {
    const fs::path site = PEERS->sftp->sshd->files() / name;
    fs::create_directories(site / "Документы");
    tarnwick_test::write_file(site / "index.html", "<html>Привет, " + name + "</html>");
    for (int i = 0; i < files; ++i)
        tarnwick_test::write_file(site / "Документы" / ("f" + std::to_string(i) + ".bin"),
                                  std::string(size + i, static_cast<char>('a' + i % 26)));
    tarnwick_test::write_file(site / "empty", "");
    return site;
}

TEST(MainRoad, NewProjectBackedUpVerifiedAndRestored) {
    if (!PEERS) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    Road road;
    const fs::path site = site_with("shop", 12, 40000);
    road.new_sftp_project("Shop", site);
    const std::string id = road.save();
    ASSERT_FALSE(id.empty());

    auto phases = road.backup(id);
    EXPECT_FALSE(phases.empty());
    EXPECT_EQ(road.note(), "Backup saved · 14 files");
    EXPECT_FALSE(road.app->busy);
    EXPECT_EQ(road.jobs("backup"), std::vector<std::string>{"completed"});
    const auto copy = road.newest(id);
    ASSERT_TRUE(fs::exists(copy.path));

    tarnwick_test::TempDir target;
    const fs::path restored = road.verify_and_restore(copy.path, target.path());
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(restored.parent_path(), fs::canonical(target.path()));
    EXPECT_EQ(tree(restored), tree(site));
    auto verified = road.jobs("verify");
    auto restores = road.jobs("restore");
    EXPECT_EQ(verified, std::vector<std::string>{"completed"});
    EXPECT_EQ(restores, std::vector<std::string>{"completed"});
}

// A copy whose archive was cut short (as a full disk leaves it) cannot be
// deleted, since its owner cannot be confirmed; it is removed from the list
// instead, its file left; and a project whose last copy is damaged is
// deleted all the same, once the user agreed in a prompt that names the
// damaged file, that file included. From a data folder with a long path.
TEST(MainRoad, ADamagedCopyNeverBlocksItsOwnOrItsProjectsDeletion) {
    if (!PEERS) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    fs::path data;
    for (int i = 0; i < 6; ++i) data /= "a folder with a rather long name, level " + std::to_string(i);
    Road road(data);
    const fs::path site = site_with("damaged", 3, 20000);
    road.new_sftp_project("Damaged", site);
    const std::string id = road.save();
    ASSERT_FALSE(id.empty());
    road.backup(id);
    const auto first = road.newest(id);
    road.backup(id);
    EXPECT_EQ(road.note(), "Backup saved · 5 files");
    // Two copies made within one second may list in either order.
    wick_desktop::Snapshot second;
    for (const auto& snapshot : road.app->overview->snapshots)
        if (snapshot.profile_id == id && snapshot.id != first.id) second = snapshot;
    ASSERT_FALSE(second.id.empty());
    ASSERT_GT(fs::file_size(second.path), 4000u);
    fs::resize_file(second.path, 4000);

    road.press(view::TAB_PROJECTS);
    road.press(view::project_link_id(id));
    auto deletes = [](const app::DeleteTarget& target) {
        return [target](const app::Message& m) {
            auto* ask = std::get_if<msg::AskDelete>(&m);
            return ask && ask->target.kind == target.kind && ask->target.id == target.id;
        };
    };
    road.press_that(deletes(app::DeleteTarget::archive(second.id)));
    road.press(view::DELETE_CONFIRM);
    EXPECT_TRUE(road.note().starts_with("Could not verify which project owns archive " + second.path + ": "))
        << road.note();
    road.press_that(deletes(app::DeleteTarget::archive(second.id)));
    road.press(view::DELETE_FORGET);
    EXPECT_EQ(road.note(), "The backup was removed from the list; its archive file was left at " + second.path);
    EXPECT_TRUE(fs::exists(second.path));
    EXPECT_EQ(road.newest(id).id, first.id);
    EXPECT_EQ(road.app->overview->snapshots.size(), 1u);

    fs::resize_file(first.path, 4000);
    road.press("Options");
    road.press_that(deletes(app::DeleteTarget::project(id)));
    road.press(view::DELETE_CONFIRM);
    // Nothing is deleted yet: the prompt says the copy is damaged and names it.
    auto shows = [&](const std::string& text) {
        const view::Node drawn = road.drawn();
        return !drawn.all([&](const view::Node& node) { return node.text == text; }).empty();
    };
    EXPECT_TRUE(shows("Delete “Damaged” with the files of its damaged backups?"));
    EXPECT_TRUE(shows("These backups are damaged: they cannot be read or restored. Their files are permanently "
                      "deleted from disk with the project."));
    EXPECT_TRUE(shows(wick_core::i18n::with_language(road.app->language,
                                                     [&] { return view::date(first.created_at); }) +
                      " · " + first.path));
    EXPECT_TRUE(fs::exists(first.path));
    EXPECT_EQ(road.app->overview->profiles.size(), 1u);
    road.press(view::DELETE_CONFIRM);
    EXPECT_EQ(road.note(), "Project and its archives deleted");
    EXPECT_EQ(road.app->page, app::Page::projects());
    EXPECT_TRUE(road.app->overview->profiles.empty());
    EXPECT_FALSE(fs::exists(first.path));
    EXPECT_TRUE(fs::exists(second.path));  // forgotten earlier: its file was left
}

TEST(MainRoad, ProjectWithADatabase) {
    if (!PEERS) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    ASSERT_TRUE(PEERS->mariadb) << "MariaDB could not be started";
    Road road;
    const fs::path site = site_with("blog", 3, 1000);
    road.new_sftp_project("Blog", site);
    road.flag(form::Flag::Database, true);
    road.choose(form::Choice::Engine, "mariadb");
    road.choose(form::Choice::Transport, "direct");
    road.choose(form::Choice::TlsMode, "disable");
    road.type(form::Field::DatabaseHost, "127.0.0.1");
    road.type(form::Field::DatabasePort, std::to_string(PEERS->mariadb->port()));
    road.type(form::Field::DatabaseUser, "backup");
    road.type(form::Field::DatabaseName, "shop");
    road.type(form::Field::DatabasePassword, DB_PASSWORD);
    const std::string id = road.save();
    ASSERT_FALSE(id.empty());
    // The password went to the credential store only.
    for (const auto& entry : fs::recursive_directory_iterator(road.app->state->root))
        if (entry.is_regular_file()) {
            EXPECT_EQ(tarnwick_test::read_file(entry.path()).find(DB_PASSWORD), std::string::npos) << entry.path();
        }

    road.backup(id);
    EXPECT_TRUE(road.note().starts_with("Backup saved · ")) << road.note();
    const auto copy = road.newest(id);
    ASSERT_TRUE(copy.database);

    tarnwick_test::TempDir target;
    const fs::path restored = road.verify_and_restore(copy.path, target.path());
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(tree(restored / "site"), tree(site));
    const fs::path dump = restored / "database" / "mariadb.sql";
    ASSERT_TRUE(fs::exists(dump));
    auto fresh = tarnwick_test::MariaDbServer::start();
    ASSERT_TRUE(fresh);
    std::string out;
    ASSERT_EQ(fresh->restore(restored / "database", &out), 0) << out;
    const std::string compare = "CHECKSUM TABLE shop.notes, shop.audit, shop.bulk EXTENDED;";
    std::string before, after;
    ASSERT_EQ(PEERS->mariadb->sql(compare, &before), 0);
    ASSERT_EQ(fresh->sql(compare, &after), 0);
    EXPECT_EQ(before, after);
}

TEST(MainRoad, StopInTheMiddleOfABackup) {
    if (!PEERS) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    Road road;
    const fs::path site = site_with("big", 30, 200000);
    road.new_sftp_project("Big", site);
    const std::string id = road.save();
    ASSERT_FALSE(id.empty());

    road.press(view::start_button_id(id));
    auto confirm = road.pressed(view::BACKUP_CONFIRM);
    ASSERT_TRUE(confirm);
    road.runtime->send(std::move(*confirm));
    ASSERT_TRUE(road.app->live);
    // The stop is sent while the run is held inside its walk: its next event
    // waits for the live record this check holds.
    bool stopped = false;
    ASSERT_TRUE(road.runtime->pump([&] {
        if (!road.app->live) return true;
        if (stopped) return false;
        // The stop button as drawn now (drawing reads the live record too).
        auto stop = road.pressed(view::STOP_BUTTON);
        if (!stop) return true;
        road.app->live->live->with([&](app::Live& record) {
            if (record.progress && record.progress->phase == "Walking SFTP folders, files copied") {
                road.runtime->send(std::move(*stop));
                stopped = true;
            }
        });
        return false;
    }));
    ASSERT_TRUE(road.runtime->settle());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(road.note(), "Backup stopped");
    EXPECT_EQ(road.jobs("backup"), std::vector<std::string>{"stopped"});
    EXPECT_TRUE(road.app->overview->snapshots.empty());
    EXPECT_TRUE(fs::is_empty(road.app->state->root / "archives"));
}

TEST(MainRoad, ASchedulePastItsTimeRunsOnceAndMovesOn) {
    if (!PEERS) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    namespace schedule = wick_desktop::backup_schedule;
    Road road;
    const fs::path site = site_with("daily", 2, 100);
    road.new_sftp_project("Daily", site);
    const std::string id = road.save();
    ASSERT_FALSE(id.empty());

    // Every two days at 03:00 through the Schedule tab, then set back to
    // yesterday as if the program had been closed over the slot.
    road.press("Schedule");
    ASSERT_TRUE(road.app->schedule_form);
    road.flag_by_label("Back up on a schedule", true);
    road.type(view::SCHEDULE_DAYS, "2");
    road.type(view::SCHEDULE_TIME, "03:00");
    road.press("Save schedule");
    EXPECT_EQ(road.note(), "Schedule saved");
    const schedule::LocalDateTime now = schedule::local_now();
    const schedule::Date yesterday{std::chrono::sys_days(now.date) - std::chrono::days(1)};
    road.app->state->catalog.with([&](wick_desktop::sqlite::Connection& c) {
        c.run("UPDATE backup_schedules SET next_date=?2 WHERE profile_id=?1", id, schedule::date_text(yesterday));
    });
    // An owed refresh (here after a cancelled dialog) brings the changed date
    // into the overview.
    road.app->refresh_pending = true;
    road.send(msg::FilePicked{app::Dialog{app::Dialog::ArchiveFolder{}}, std::nullopt});
    ASSERT_EQ(road.app->overview->schedules.at(id).next_date, yesterday);

    road.runtime->local_now = [] { return schedule::local_now(); };
    ASSERT_TRUE(road.app->subscription().scheduler_tick);
    road.runtime->advance(std::chrono::seconds(5));
    ASSERT_TRUE(road.runtime->settle());
    EXPECT_EQ(road.jobs("backup"), std::vector<std::string>{"completed"});
    const schedule::Date moved = schedule::add_days(schedule::local_now().date, 2);
    auto stored = road.app->state->catalog.with(
        [&](wick_desktop::sqlite::Connection& c) { return schedule::list(c).at(id); });
    EXPECT_EQ(stored.next_date, moved);
    EXPECT_EQ(road.app->overview->schedules.at(id).next_date, moved);

    // The next tick starts nothing.
    road.runtime->advance(std::chrono::seconds(5));
    ASSERT_TRUE(road.runtime->settle());
    EXPECT_EQ(road.jobs("backup").size(), 1u);
}

// A connection test against a web server that accepts and then stays
// silent holds nothing: while it runs its stop is drawn under the form's
// buttons and the tabs act; the stop frees the window and ends the request
// at once; a tab asks whether to leave the typed project and leaving stops
// the test; closing the program quits instead of asking to wait.
TEST(MainRoad, AConnectionTestToASilentServerCanBeStoppedLeftAndClosed) {
    tarnwick_test::Listener silent;
    Road road;
    road.press(view::ADD_PROJECT);
    road.type(form::Field::Name, "Silent site");
    road.choose(form::Choice::Kind, "http");
    road.type(form::Field::Url, "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    auto drawn = [&] {
        return wick_core::i18n::with_language(app::Language::English, [&] { return tarnwick_iced::view::render(*road.app); });
    };
    // What the server's end of the test's connection reads until the peer
    // goes away; 0 when the peer closed it.
    auto peer_closes = [&] {
        auto connection = std::make_shared<tarnwick_test::Fd>(silent.accept());
        return std::async(std::launch::async, [connection] {
            for (;;)
                if (long got = tarnwick_test::blocking_recv(connection->get()); got <= 0) return got;
        });
    };

    road.start(form_view::TEST_CONNECTION);
    auto first = peer_closes();
    ASSERT_TRUE(road.app->test);
    EXPECT_EQ(road.app->busy, "Testing connection");
    {
        auto tree = drawn();
        const auto* stop = tree.find(tarnwick_iced::form_view::TEST_CANCEL);
        ASSERT_NE(stop, nullptr) << "no stop for the test";
        ASSERT_TRUE(stop->on_press);
        EXPECT_TRUE(std::holds_alternative<msg::CancelTest>(*stop->on_press));
        for (auto* tab : {tarnwick_iced::view::TAB_PROJECTS, tarnwick_iced::view::TAB_TASKS, tarnwick_iced::view::TAB_SETTINGS})
            EXPECT_TRUE(tree.find(tab) && tree.find(tab)->enabled()) << tab;
    }
    road.start(form_view::TEST_CANCEL);
    EXPECT_FALSE(road.app->test);
    EXPECT_TRUE(road.app->interactive());
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stopped test still waits for the server";
    EXPECT_LE(first.get(), 0);
    ASSERT_TRUE(road.runtime->settle());
    EXPECT_EQ(road.note(), "<none>") << "the stopped test's late answer was shown";
    EXPECT_TRUE(road.app->form);

    // A tab while the test runs: the question, then leaving stops the test.
    road.start(form_view::TEST_CONNECTION);
    auto second = peer_closes();
    road.start(view::TAB_SETTINGS);
    EXPECT_EQ(road.app->leave_prompt, app::Page::settings());
    road.start(view::LEAVE_DISCARD);
    EXPECT_EQ(road.app->page, app::Page::settings());
    EXPECT_FALSE(road.app->form);
    EXPECT_FALSE(road.app->test);
    EXPECT_FALSE(road.app->busy);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(road.runtime->settle());

    // Closing while it runs quits.
    road.press(view::TAB_PROJECTS);
    road.press(view::ADD_PROJECT);
    road.choose(form::Choice::Kind, "http");
    road.type(form::Field::Url, "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    road.start(form_view::TEST_CONNECTION);
    auto third = peer_closes();
    ASSERT_TRUE(road.app->test);
    road.runtime->send(msg::Quit{});
    EXPECT_TRUE(road.runtime->exited) << road.note();
    ASSERT_EQ(third.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
