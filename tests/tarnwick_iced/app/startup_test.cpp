// Start-up against a real catalog: opening, start-up recovery and its notice,
// the updater's ready marker, and a catalog that cannot be opened.
#include <gtest/gtest.h>

#include <fstream>

#include "support/catalog_fixture.hpp"
#include "tarnwick_iced/fakes.hpp"

namespace {

using namespace tarnwick_test;
namespace recovery = wick_desktop::recovery;

// Boots the application core on a catalog folder through the desktop services and checks what is
// left once start-up settles. The application comes back at once, already busy, with a task that
// holds the remaining work; a test runs that task on a runtime and inspects the application and
// the disk after settle. The handshake carries an optional marker path and a flag for a
// rolled-back update. The last two tests skip booting and call the recovery text methods directly
// on scripted services.
std::pair<app::App, app::Task> boot(const std::shared_ptr<WatchedStore>& store, const std::filesystem::path& root,
                                    app::Handshake handshake = {}) {
    return app::App::boot(app::Context{app::desktop_services(store)}, root,
                          std::move(handshake));
}

TEST(Startup, JobLeftRunningIsClosedAsInterrupted) {
    CatalogFixture catalog;
    auto job = recovery::new_job("backup", std::nullopt, std::nullopt, std::nullopt);
    // start_job makes the job's work folder as well as its record, and nothing here ends the job,
    // so the catalog looks as if the program had stopped midway.
    catalog.catalog([&](auto& connection) { recovery::start_job(connection, catalog.root(), job); });
    ASSERT_TRUE(std::filesystem::exists(recovery::work(catalog.root(), job.id)));
    catalog.state.reset();

    auto [app, task] = boot(catalog.store, catalog.root());
    EXPECT_EQ(app.busy, "Открываем каталог");
    EXPECT_FALSE(app.interactive());
    app::TestRuntime runtime(app);
    runtime.run(std::move(task));
    ASSERT_TRUE(runtime.settle());

    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "Проверка после запуска. Восстановлено архивов: 0. Прервано задач: 1. ");
    EXPECT_FALSE(app.status->error);
    EXPECT_FALSE(app.recovery_progress);
    EXPECT_FALSE(app.recovery_status());
    EXPECT_TRUE(app.interactive());
    EXPECT_TRUE(app.can_delete());
    EXPECT_FALSE(std::filesystem::exists(recovery::work(app.state->root, job.id)));
    // The refresh after recovery shows the job closed.
    ASSERT_EQ(app.overview->jobs.size(), 1u);
    EXPECT_EQ(app.overview->jobs[0].status, "interrupted");
    // Read from the catalog itself, so that the status is known to be stored and not merely shown
    // in the overview.
    auto stored = app.state->catalog.with([](auto& connection) { return recovery::recent(connection); });
    EXPECT_EQ(stored.at(0).status, "interrupted");
}

TEST(Startup, ReadyMarkerIsCreatedAndTheRollBackNoteSkipped) {
    CatalogFixture catalog;
    catalog.state.reset();
    TempDir work;
    auto marker = work.path() / "ready";
    // Both parts of the handshake are set. The roll-back flag without a marker puts up an error
    // status, as the next test shows; with the marker the status stays empty.
    auto [app, task] = boot(catalog.store, catalog.root(), app::Handshake{marker, true});
    app::TestRuntime runtime(app);
    runtime.run(std::move(task));
    ASSERT_TRUE(runtime.settle());
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(app.status);
    EXPECT_FALSE(runtime.exited);
}

TEST(Startup, RollBackNoteInTheCatalogsLanguage) {
    CatalogFixture catalog;
    // The language is stored before boot and the test selects none itself, so an English note
    // proves that the setting was read before the note was written.
    catalog.catalog([](auto& connection) { connection.execute("INSERT INTO settings(key,value) VALUES('ui_language','en')"); });
    catalog.state.reset();
    auto [app, task] = boot(catalog.store, catalog.root(), app::Handshake{std::nullopt, true});
    app::TestRuntime runtime(app);
    runtime.run(std::move(task));
    ASSERT_TRUE(runtime.settle());
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, "Could not start the updated Пелко. Restored the previous version");
    EXPECT_TRUE(app.status->error);
    EXPECT_FALSE(runtime.exited);
}

TEST(Startup, CatalogThatCannotOpen) {
    TempDir dir;
    // A regular file in the middle of the path makes the folder below it impossible to create,
    // whatever rights the user has.
    std::filesystem::path blocked = dir.path() / "file";
    { std::ofstream(blocked) << "not a folder"; }
    auto store = std::make_shared<WatchedStore>();
    {
        auto [app, task] = boot(store, blocked / "data");
        app::TestRuntime runtime(app);
        runtime.run(std::move(task));
        ASSERT_TRUE(runtime.settle());
        ASSERT_TRUE(app.status);
        EXPECT_TRUE(app.status->text.starts_with("Каталог недоступен. ")) << app.status->text;
        EXPECT_TRUE(app.status->error);
        EXPECT_FALSE(app.state);
        EXPECT_FALSE(app.interactive());
        EXPECT_FALSE(runtime.exited);
    }
    {
        // Started by the updater: the error goes to standard error and the
        // program exits without a marker.
        auto marker = dir.path() / "ready";
        // The same failure as above, but with a marker path: the program now exits, where without
        // one it stayed open and showed the error.
        auto [app, task] = boot(store, blocked / "data", app::Handshake{marker, false});
        app::TestRuntime runtime(app);
        runtime.run(std::move(task));
        ASSERT_TRUE(runtime.settle());
        EXPECT_TRUE(runtime.exited);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(Startup, RecoveryStatusTexts) {
    app::App app(app::Context{std::make_shared<ScriptedServices>()});
    EXPECT_FALSE(app.recovery_status());
    app.recovery_progress = std::make_shared<wick_desktop::Guarded<std::string>>();
    EXPECT_EQ(app.recovery_status(), "Проверка незавершённых заданий");
    app.recovery_progress->with([](std::string& text) { text = "/srv/archives"; });
    EXPECT_EQ(app.recovery_status(), "Проверка папки архивов: /srv/archives");
    // Without a progress object there is no text, before a path is written the general text
    // appears, and afterwards the folder is named. Poisoning the guard takes the text away again,
    // although a path had been written.
    app.recovery_progress->poison();
    EXPECT_FALSE(app.recovery_status());
}

TEST(Startup, RecoveryNotice) {
    app::App app(app::Context{std::make_shared<ScriptedServices>()});
    app.note("kept", false);
    app.recovery_notice(recovery::Report{});
    EXPECT_EQ(app.status->text, "kept");
    wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        // The values are the messages, then archives recovered, jobs interrupted and deletions
        // finished. Zero deletions leave that part out of the text. The messages follow the
        // counts, joined by a space, and the status becomes an error; the report below has no
        // messages and does not.
        app.recovery_notice(recovery::Report{{"first", "second"}, 2, 1, 0});
    });
    EXPECT_EQ(app.status->text, "Startup recovery · archives recovered 2 · interrupted jobs 1. first second");
    EXPECT_TRUE(app.status->error);
    // A deletion cut short and finished now is told on its own too.
    recovery::Report finished;
    finished.deleted = 1;
    wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] { app.recovery_notice(finished); });
    EXPECT_EQ(app.status->text,
              "Startup recovery · archives recovered 0 · interrupted jobs 0 · deletions finished 1. ");
    EXPECT_FALSE(app.status->error);
}

}  // namespace
