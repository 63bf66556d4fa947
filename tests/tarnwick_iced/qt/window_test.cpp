// The window's runtime on Qt's offscreen platform: closing hides the window
// while a tray exists and quits without one, the tray's channel shows it
// again, the compact layout follows the width, the workspace scrolls back to
// the top, and answers of background threads are processed on the main
// thread one at a time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <atomic>
#include <thread>

#include "support/catalog_fixture.hpp"
#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/qt/runtime.hpp"
#include "tarnwick_iced/qt/window.hpp"
#include "tarnwick_iced/system/tray.hpp"

namespace {

using namespace tarnwick_iced;
using view::Node;

// Until `done` holds or five seconds pass, letting the event loop run.
bool wait_until(const std::function<bool()>& done) {
    // Each qWait turns the event loop, so queued messages and posted answers are handled between
    // two checks. A plain sleep would hold them all back.
    for (int i = 0; i < 500 && !done(); ++i) QTest::qWait(10);
    // Asks once more because the last wait may be the one that made it true. On success `done`
    // therefore runs at least twice and must be harmless to repeat.
    return done();
}

// The thread the view last ran on.
std::thread::id view_thread;

// A window whose content shows the width the App last heard of.
Node width_view(const app::App& app) {
    // Recorded at each call, so a test can clear it and then see which thread ran the next view.
    view_thread = std::this_thread::get_id();
    std::vector<Node> lines;
    // Eighty lines make the content taller than the window. The scrolling test needs that, as it
    // asks for a scroll bar maximum above 0.
    for (int i = 0; i < 80; ++i) lines.push_back(view::text("line " + std::to_string(i)));
    // The comparison is strict: 849 gives "compact" and 850 gives "wide". The key is what the
    // tests look the label up by.
    return view::column({view::text(app.window_width < 850 ? "compact" : "wide").keyed("layout"),
                         view::scrollable(app::WORKSPACE, view::column(std::move(lines)))});
}

// `app` is declared before `runtime`, which is built on it. Members are destroyed in reverse
// order, so the runtime is gone before the App it works with.
struct Fixture {
    app::App app{app::Context{std::make_shared<app::UnavailableServices>()}};
    qt::QtRuntime runtime;
    // `tray` is captured by value because the callback is handed to the runtime, while the
    // constructor's parameter ends with the constructor.
    explicit Fixture(bool tray) : runtime(app, qt::Options{width_view, [tray] { return tray; }, {}}) {
        runtime.start({});
        // Waits for an idle runtime as well as the window, so tests that count processed() start
        // from a settled number. ASSERT cannot be used in a constructor, so a timeout is recorded
        // and the test body still runs.
        EXPECT_TRUE(wait_until([&] { return app.window.has_value() && runtime.idle(); }));
    }
};

TEST(Window, ClosingHidesWhileATrayExistsAndTheTrayShowsItAgain) {
    Fixture f(true);
    ASSERT_NE(f.runtime.tray(), nullptr);
    EXPECT_TRUE(f.runtime.window().isVisible());
    f.runtime.window().close();
    ASSERT_TRUE(wait_until([&] { return !f.runtime.window().isVisible(); }));
    // A quit could hide the window too; this tells the two apart.
    EXPECT_FALSE(f.runtime.exited());
    tray::send(tray::Request::ShowWindow);
    ASSERT_TRUE(wait_until([&] { return f.runtime.window().isVisible(); }));
    // A plain click on the icon shows it too.
    f.runtime.window().close();
    ASSERT_TRUE(wait_until([&] { return !f.runtime.window().isVisible(); }));
    // The signal is emitted by hand in place of a real click on a tray icon.
    Q_EMIT f.runtime.tray()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(wait_until([&] { return f.runtime.window().isVisible(); }));
    // The tray's entries follow the language.
    auto actions = f.runtime.tray()->contextMenu()->actions();
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Открыть Пелко");
    EXPECT_EQ(actions[1]->text(), "Завершить работу");
    actions[1]->trigger();
    EXPECT_TRUE(wait_until([&] { return f.runtime.exited(); }));
}

TEST(Window, ClosingQuitsWhereThereIsNoTray) {
    Fixture f(false);
    EXPECT_EQ(f.runtime.tray(), nullptr);
    EXPECT_FALSE(f.app.tray.has_value());
    // The same close() as in the test above; only the answer of the fixture's tray callback
    // differs.
    f.runtime.window().close();
    EXPECT_TRUE(wait_until([&] { return f.runtime.exited(); }));
}

TEST(Window, TheCompactLayoutSwitchesAt850) {
    Fixture f(true);
    // Looks the label up by key at each call, so it reads what the latest view shows and keeps no
    // pointer to a widget that may have been replaced.
    auto layout = [&] { return qobject_cast<QLabel*>(f.runtime.reconciler().find("layout"))->text(); };
    EXPECT_EQ(layout(), "wide");
    f.runtime.window().resize(849, 700);
    ASSERT_TRUE(wait_until([&] { return layout() == "compact"; }));
    // No further wait is needed: the label turns "compact" only after the view has seen the new
    // width in the App.
    EXPECT_FLOAT_EQ(f.app.window_width, 849);
    f.runtime.window().resize(850, 700);
    EXPECT_TRUE(wait_until([&] { return layout() == "wide"; }));
}

TEST(Window, ScrollingToTheTopReachesTheWorkspace) {
    Fixture f(true);
    auto* area = qobject_cast<QScrollArea*>(f.runtime.reconciler().find(app::WORKSPACE));
    ASSERT_NE(area, nullptr);
    // Gives Qt a chance to lay the content out; before that the scroll bar's range may still be 0.
    QApplication::processEvents();
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0);
    // Starts from the bottom, so the 0 below can only come from the task.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    f.runtime.run(app::Task::scroll_to_top());
    // Checked without a wait, so run() has to apply the scroll before it returns.
    EXPECT_EQ(area->verticalScrollBar()->value(), 0);
}

TEST(Window, AnswersFromOtherThreadsAreProcessedOnTheMainThreadInTurn) {
    Fixture f(true);
    const auto main = std::this_thread::get_id();
    std::size_t before = f.runtime.processed();
    std::atomic<int> started{0};
    app::Task task;
    for (int i = 0; i < 20; ++i)
        task.then(app::Task(app::effect::Operation{[&started](app::Post post) {
            // Counted in the operation itself, before its thread exists. The detached thread holds
            // only its copy of `post` and no reference to this test's locals.
            ++started;
            std::thread([post] { post(app::msg::DismissNote{}); }).detach();
        }}));
    f.runtime.run(std::move(task));
    // The event loop has not turned since run(), so no operation in the chain may wait for the
    // answer of the one before it.
    EXPECT_EQ(started.load(), 20);
    // Clears the id left by the fixture's first views, so the final check needs a view that ran
    // after this point.
    view_thread = {};
    // Each answer counts as one processed message: from 3, say, the count must reach 23. A lost
    // answer leaves it short until the wait times out.
    ASSERT_TRUE(wait_until([&] { return f.runtime.processed() == before + 20; }));
    EXPECT_EQ(view_thread, main);
}

TEST(Window, FileDialogsOpenWithoutANestedLoopAndAnswerAsAMessage) {
    Fixture f(true);
    std::size_t before = f.runtime.processed();
    app::effect::ShowDialog show;
    show.dialog = app::Dialog{app::Dialog::ArchiveFolder{}};
    show.kind = app::effect::ShowDialog::Kind::PickFolder;
    f.runtime.run(app::Task(show));
    // Back here while the dialog is still open.
    auto* dialog = f.runtime.window().findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // Opening the dialog sends no message of its own; the first one comes with the answer.
    EXPECT_EQ(f.runtime.processed(), before);
    dialog->reject();
    // Cancelling is an answer as well, so exactly one message is expected although no folder was
    // picked.
    EXPECT_TRUE(wait_until([&] { return f.runtime.processed() == before + 1; }));
}

// The dialog speaks the interface language (Qt's own translations) and
// opens where the App asks.
TEST(Window, FileDialogsSpeakTheInterfaceLanguageAndStartWhereAsked) {
    Fixture f(true);
    const QString folder = QDir::tempPath();
    auto open = [&] {
        app::effect::ShowDialog show;
        show.dialog = app::Dialog{app::Dialog::OpenArchive{false}};
        show.start_folder = folder.toStdString();
        f.runtime.run(app::Task(show));
        auto* dialog = f.runtime.window().findChild<QFileDialog*>();
        // A lambda that returns a value cannot use ASSERT, so the caller checks the pointer again
        // before using it.
        EXPECT_NE(dialog, nullptr);
        return dialog;
    };
    ASSERT_EQ(f.app.language, app::Language::Russian);
    QFileDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), QDir(folder).absolutePath());
    EXPECT_EQ(dialog->labelText(QFileDialog::LookIn), QCoreApplication::translate("QFileDialog", "Look in:"));
    // Guards the comparison above: translate() returns its source text when no translation is
    // loaded, and both sides would then agree in English.
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "File &name:"), QStringLiteral("File &name:"));
    dialog->reject();
    // In English the toolkit's own texts come back.
    f.app.language = app::Language::English;
    std::size_t before = f.runtime.processed();
    // The language was assigned straight to the App, so a message is sent to make the runtime
    // process something and pick the change up.
    f.runtime.send(app::msg::DismissNote{});
    ASSERT_TRUE(wait_until([&] { return f.runtime.processed() > before && f.runtime.idle(); }));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
}

TEST(Window, AButtonWhosePressRemovesItIsDeletedOnlyAfterItsSignal) {
    app::App app{app::Context{std::make_shared<app::UnavailableServices>()}};
    // An open catalog: without one the note is not dismissed.
    tarnwick_test::CatalogFixture catalog;
    app.state = catalog.state;
    app.note("Saved", false);
    qt::QtRuntime runtime(app, qt::Options{[](const app::App& a) {
                                               std::vector<Node> items;
                                               // The button exists only while there is a status, so
                                               // the message it sends leads to a view without it.
                                               if (a.status)
                                                   items.push_back(view::button(
                                                       "Close", app::Message(app::msg::DismissNote{}), "dismiss"));
                                               return view::column(std::move(items));
                                           },
                                           [] { return true; }, {}});
    runtime.start({});
    // QPointer turns null when its object is destroyed, which lets the test observe the deletion
    // without touching freed memory.
    QPointer<QPushButton> button = qobject_cast<QPushButton*>(runtime.reconciler().find("dismiss"));
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(button);  // the click only queued its message
    // Waits for the deletion too, as the widget may go a turn of the event loop later than the
    // status.
    ASSERT_TRUE(wait_until([&] { return !app.status.has_value() && !button; }));
    EXPECT_EQ(runtime.reconciler().find("dismiss"), nullptr);
}

TEST(Window, APostThatOutlivesTheRuntimeDropsItsMessage) {
    app::Post late;
    {
        Fixture f(true);
        late = f.runtime.post();
    }
    // The fixture's App, window and runtime are destroyed by now, so the call must not reach for
    // them.
    late(app::msg::DismissNote{});
    // Turns the event loop so that anything the late call had queued would run here. There is no
    // expectation: the test passes by getting through.
    QTest::qWait(20);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication is constructed, since that is when Qt chooses its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Otherwise Qt would itself quit when the last window closes, and hiding to the tray could not
    // be told from quitting.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
