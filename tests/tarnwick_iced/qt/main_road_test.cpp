// The main road through the real window on Qt's offscreen platform: clicks
// and typing in the widgets the views draw create an SFTP project on the test
// sshd, read and trust its host key, test and save it, run a backup of its
// tree to the end, and the new copy shows on the project page. Every control
// is found by the widget id the reconciler gives it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <memory>
#include <ostream>

#include "support/backup_run_fixture.hpp"
#include "support/memory_store.hpp"
#include "support/support.hpp"
#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/view/form_widgets.hpp"
#include "tarnwick_iced/view/note_view.hpp"
#include "tarnwick_iced/view/page_body.hpp"
#include "tarnwick_iced/view/panels.hpp"
#include "tarnwick_iced/view/project_form_view.hpp"
#include "tarnwick_iced/view/project_list.hpp"
#include "tarnwick_iced/view/project_page.hpp"
#include "tarnwick_iced/qt/runtime.hpp"
#include "tarnwick_iced/qt/style.hpp"
#include "tarnwick_iced/qt/window.hpp"
#include "tarnwick_iced/app/services.hpp"
#include "tarnwick_iced/view/settings_page.hpp"
#include "tarnwick_iced/view/window_view.hpp"
#include "wick_core/platform.hpp"

// Rects read as where they are, in failures.
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
}

namespace {

namespace fs = std::filesystem;
namespace app = tarnwick_iced::app;
namespace form = tarnwick_iced::form;
namespace form_view = tarnwick_iced::form_view;
namespace qt = tarnwick_iced::qt;
namespace view = tarnwick_iced::view;

// Until `done` holds or `seconds` pass, letting the event loop run.
bool wait_until(const std::function<bool()>& done, int seconds = 20) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) QTest::qWait(10);
    return done();
}

// The program's window on a data folder of its own, as program entry opens it.
class Window {
public:
    tarnwick_test::TempDir dir;
    std::unique_ptr<app::App> app;
    std::unique_ptr<qt::QtRuntime> runtime;

    Window() {
        auto [booted, boot] = app::App::boot(
            app::Context{app::desktop_services(std::make_shared<tarnwick_test::MemoryStore>())}, dir.path() / "data",
            app::Handshake{});
        app = std::make_unique<app::App>(std::move(booted));
        runtime = std::make_unique<qt::QtRuntime>(*app, qt::Options{view::render, [] { return false; }, {}});
        runtime->start(std::move(boot));
        // Start-up recovery runs in the background and refreshes the catalog
        // when it ends; a click during that refresh is not taken.
        EXPECT_TRUE(wait_until([&] {
            return app->overview.has_value() && !app->recovery_progress && app->interactive() && !app->refreshing &&
                   !app->refresh_pending && runtime->idle();
        }));
    }
    ~Window() {
        runtime.reset();
        app.reset();
    }

    // The widget drawn for `id` once it is shown and can act.
    template <class W>
    W* ready(const std::string& id) {
        W* found = nullptr;
        wait_until([&] {
            found = qobject_cast<W*>(runtime->reconciler().find(id));
            if (!found || !found->isVisible() || !found->isEnabled()) return false;
            if constexpr (std::is_same_v<W, QLineEdit>) return !found->isReadOnly();
            return true;
        });
        EXPECT_NE(found, nullptr) << id << " is not shown or cannot act";
        return found;
    }
    void click(const std::string& id) {
        if (auto* button = ready<QAbstractButton>(id)) {
            // A checkbox reacts to its indicator and label, not to its middle.
            QPoint at = qobject_cast<QCheckBox*>(button) ? QPoint(8, button->height() / 2) : button->rect().center();
            QTest::mouseClick(button, Qt::LeftButton, {}, at);
        }
        settle();
    }
    // Replaces what the input shows by typing `text` into it.
    void type(const std::string& id, const std::string& text) {
        if (auto* edit = ready<QLineEdit>(id)) {
            edit->setFocus();
            if (!edit->text().isEmpty()) {
                edit->selectAll();
                QTest::keyClick(edit, Qt::Key_Backspace);
            }
            QTest::keyClicks(edit, QString::fromStdString(text));
            settle();
            EXPECT_EQ(edit->text().toStdString(), text) << id;
        }
    }
    void settle() { EXPECT_TRUE(wait_until([&] { return runtime->idle(); })); }
    // Lets Qt finish the layout the last render asked for. A new page's
    // widgets take their places over several passes of posted events (each
    // layout asks its parent's in turn, the scrolled page's size follows), and
    // on a busy machine one pass of the event loop may run before the rest:
    // passes run until two in a row move no widget of the window.
    void laid_out() {
        auto last = geometry();
        for (int pass = 0, still = 0; pass < 200 && still < 2; ++pass) {
            QApplication::processEvents();
            auto now = geometry();
            still = now == last ? still + 1 : 0;
            last = std::move(now);
        }
    }
    // Where every shown widget of the window is, and how far each scrolled
    // area is scrolled.
    std::vector<QRect> geometry() {
        QWidget& window = runtime->window();
        std::vector<QRect> out{window.geometry()};
        for (auto* widget : window.findChildren<QWidget*>()) {
            if (!widget->isVisible()) continue;
            out.emplace_back(widget->mapTo(&window, QPoint(0, 0)), widget->size());
            if (auto* area = qobject_cast<QScrollArea*>(widget))
                out.emplace_back(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value(), 0, 0);
        }
        return out;
    }
    // Where each control is drawn on the screen now (none when it is not).
    // With `on_page`, where on the scrolled page instead.
    std::vector<std::optional<QRect>> places(const std::vector<std::string>& ids, bool on_page = false) {
        laid_out();
        auto* area = qobject_cast<QScrollArea*>(runtime->reconciler().find(view::WORKSPACE_CONTENT));
        std::vector<std::optional<QRect>> out;
        for (const auto& id : ids) {
            QWidget* found = runtime->reconciler().find(id);
            if (!found || !found->isVisible()) {
                out.emplace_back();
                continue;
            }
            QPoint at = on_page && area ? found->mapTo(area->widget(), QPoint(0, 0)) : found->mapToGlobal(QPoint(0, 0));
            out.emplace_back(QRect(at, found->size()));
        }
        return out;
    }
    std::string note() const { return app->status ? app->status->text : "<none>"; }
    // Whether the whole of the widget for `id` is on the screen: inside the
    // window and not cut off by a scrolled area it lies in.
    bool in_view(const std::string& id) {
        laid_out();
        QWidget* found = runtime->reconciler().find(id);
        if (!found || !found->isVisible()) return false;
        const QRect own(found->mapToGlobal(QPoint(0, 0)), found->size());
        QRect seen = own;
        for (QWidget* up = found->parentWidget(); up; up = up->parentWidget())
            seen &= QRect(up->mapToGlobal(QPoint(0, 0)), up->size());
        return seen == own;
    }
};

// A new SFTP project's form, in a window too low for it, for the test
// server under a user it refuses, its host key read and trusted.
void fill_in_a_refused_sign_in(Window& w, tarnwick_test::SftpServer& server, const std::string& folder) {
    w.runtime->window().resize(1000, 560);
    w.click(view::ADD_PROJECT);
    ASSERT_TRUE(w.app->form);
    w.type(form_view::PROJECT_NAME, "Shop");
    w.click(form_view::option_id(form::Choice::Kind, "sftp"));
    w.type(form_view::field_id(form::Field::Host), "127.0.0.1");
    w.type(form_view::field_id(form::Field::Port), std::to_string(server.sshd->port()));
    w.type(form_view::field_id(form::Field::Username), "nobody-by-this-name");
    if (!folder.empty()) w.type(form_view::field_id(form::Field::Folder), folder);
    w.click(form_view::option_id(form::Choice::SshMethod, "key"));
    w.type(form_view::field_id(form::Field::PrivateKey), server.key.private_key.string());
    w.click(form_view::fingerprint_id(false));
    w.click(form_view::flag_id(form::Flag::TrustHostKey));
}

TEST(MainRoadThroughTheWindow, ProjectCreatedBackedUpAndItsCopyShown) {
    wick_core::platform::ignore_sigpipe();
    if (auto why = tarnwick_test::Sshd::unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::SftpServer server;
    const fs::path site = server.sshd->files() / "shop";
    fs::create_directories(site / "Документы");
    tarnwick_test::write_file(site / "index.html", "<html>Привет</html>");
    for (int i = 0; i < 6; ++i)
        tarnwick_test::write_file(site / "Документы" / ("f" + std::to_string(i) + ".bin"), std::string(30000 + i, 'x'));

    Window w;
    w.click("tab-settings");
    w.click(view::LANGUAGE_ENGLISH);
    ASSERT_TRUE(wait_until([&] { return w.app->language == app::Language::English && w.app->interactive(); }));
    w.click(view::TAB_PROJECTS);

    w.click(view::ADD_PROJECT);
    ASSERT_TRUE(w.app->form);
    w.type(form_view::PROJECT_NAME, "Shop & blog");
    w.click(form_view::option_id(form::Choice::Kind, "sftp"));
    w.type(form_view::field_id(form::Field::Host), "127.0.0.1");
    w.type(form_view::field_id(form::Field::Port), std::to_string(server.sshd->port()));
    w.type(form_view::field_id(form::Field::Username), tarnwick_test::current_user());
    w.type(form_view::field_id(form::Field::Folder), site.string());
    w.click(form_view::option_id(form::Choice::SshMethod, "key"));
    w.type(form_view::field_id(form::Field::PrivateKey), server.key.private_key.string());
    w.click(form_view::fingerprint_id(false));
    w.click(form_view::flag_id(form::Flag::TrustHostKey));
    ASSERT_TRUE(w.app->form);
    EXPECT_EQ(w.app->form->profile.source.host_key, server.host_key);
    EXPECT_TRUE(w.app->form->trust_host_key);
    // The test locks the connection type: nothing of the form moves on its
    // page.
    const std::vector<std::string> below = {form_view::TEST_CONNECTION, form_view::SAVE_PROJECT,
                                            form_view::flag_id(form::Flag::Database), form_view::BROWSE,
                                            form_view::option_id(form::Choice::Kind, "sftp")};
    const auto before = w.places(below, true);
    w.click(form_view::TEST_CONNECTION);
    ASSERT_TRUE(wait_until([&] { return w.app->interactive(); }));
    EXPECT_EQ(w.note(), "Connection verified");
    EXPECT_EQ(w.places(below, true), before) << "a control moved when the test locked the type";
    w.click(form_view::SAVE_PROJECT);
    ASSERT_TRUE(wait_until([&] { return !w.app->form && w.app->interactive(); }));
    EXPECT_EQ(w.note(), "Project saved");
    const std::string* shown = w.app->page.project_id();
    ASSERT_NE(shown, nullptr);
    const std::string id = *shown;
    // The note at the top of the project page goes and its tabs stay.
    const std::vector<std::string> tabs = {view::BACK_TO_PROJECTS, view::start_button_id(id)};
    ASSERT_TRUE(wait_until([&] { return w.app->history.has_value() && !w.app->history_loading; }));
    w.settle();
    const auto with_note = w.places(tabs);
    w.click(view::NOTE_CLOSE);
    EXPECT_EQ(w.note(), "<none>");
    EXPECT_EQ(w.places(tabs), with_note) << "closing the note moved the project's tabs";

    w.click(view::start_button_id(id));
    w.click(view::BACKUP_CONFIRM);
    ASSERT_TRUE(wait_until([&] { return !w.app->live && w.app->interactive(); }, 120)) << w.note();
    EXPECT_EQ(w.note(), "Backup saved · 7 files");

    // Back to the list, then to the project by its name.
    w.click(view::TAB_PROJECTS);
    w.click(view::project_link_id(id));
    ASSERT_TRUE(wait_until([&] { return w.app->history.has_value(); }));
    ASSERT_EQ(w.app->history->snapshots.size(), 1u);
    const auto& copy = w.app->history->snapshots.front();
    EXPECT_TRUE(fs::exists(copy.path));
    QWidget* panel = w.ready<QWidget>(view::copy_panel_id(copy.id));
    ASSERT_NE(panel, nullptr);
    QStringList texts;
    for (auto* label : panel->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join('\n').contains(QStringLiteral("7 files"))) << texts.join(" | ").toStdString();
    auto* title = qobject_cast<QLabel*>(w.runtime->reconciler().find(view::PAGE_TITLE));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Shop & blog"));
}

// Testing the connection at the foot of a long form leaves the page where
// the user is: the note comes under the buttons, nothing above them moves,
// and what lies under the pointer afterwards is still that button or no
// control at all (never the host-key check box the user would un-trust).
TEST(MainRoadThroughTheWindow, TestingTheConnectionMovesNoControlUnderThePointer) {
    wick_core::platform::ignore_sigpipe();
    if (auto why = tarnwick_test::Sshd::unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::SftpServer server;
    const fs::path site = server.sshd->files() / "shop";
    fs::create_directories(site);

    Window w;
    fill_in_a_refused_sign_in(w, server, site.string());
    ASSERT_TRUE(w.app->form && w.app->form->trust_host_key);

    auto* area = qobject_cast<QScrollArea*>(w.runtime->reconciler().find(view::WORKSPACE_CONTENT));
    ASSERT_NE(area, nullptr);
    QApplication::processEvents();
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0) << "the form must be longer than the window";
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    QApplication::processEvents();
    auto* test = w.ready<QPushButton>(form_view::TEST_CONNECTION);
    ASSERT_NE(test, nullptr);
    const QPoint pointer = test->mapToGlobal(test->rect().center());
    const int scrolled = area->verticalScrollBar()->value();
    // The pressed button holds the focus while the command runs disabled.
    w.runtime->window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.runtime->window()));
    test->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(test->hasFocus());
    w.click(form_view::TEST_CONNECTION);
    ASSERT_TRUE(wait_until([&] { return w.app->interactive() && w.app->status.has_value(); }));
    for (int pass = 0; pass < 5; ++pass) QTest::qWait(10);
    EXPECT_TRUE(w.app->status->error) << w.note();
    EXPECT_EQ(area->verticalScrollBar()->value(), scrolled) << "the page scrolled";
    QWidget* under = QApplication::widgetAt(pointer);
    ASSERT_NE(under, nullptr);
    const bool control = qobject_cast<QAbstractButton*>(under) || qobject_cast<QLineEdit*>(under);
    EXPECT_TRUE(under->objectName() == QString(form_view::TEST_CONNECTION) || !control)
        << under->objectName().toStdString() << " moved under the pointer";
    EXPECT_TRUE(w.app->form->trust_host_key);
    auto* note = w.runtime->reconciler().find(view::NOTE_BANNER);
    test = w.ready<QPushButton>(form_view::TEST_CONNECTION);
    ASSERT_NE(note, nullptr);
    ASSERT_NE(test, nullptr);
    EXPECT_GT(note->mapToGlobal(QPoint(0, 0)).y(), test->mapToGlobal(QPoint(0, 0)).y()) << "under the buttons";
}

// A note that comes and goes moves no control on the screen: a failed
// folder read's note comes in the room kept for it under the form's
// buttons, the page does not scroll to it, and closing it moves nothing.
TEST(MainRoadThroughTheWindow, ANoteThatComesAndGoesMovesNoControl) {
    wick_core::platform::ignore_sigpipe();
    if (auto why = tarnwick_test::Sshd::unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::SftpServer server;
    Window w;
    fill_in_a_refused_sign_in(w, server, "");
    ASSERT_TRUE(w.app->form && w.app->form->trust_host_key);

    auto* area = qobject_cast<QScrollArea*>(w.runtime->reconciler().find(view::WORKSPACE_CONTENT));
    ASSERT_NE(area, nullptr);
    QApplication::processEvents();
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum() / 2);
    QApplication::processEvents();
    const std::vector<std::string> controls = {
        form_view::BROWSE, form_view::CANCEL_FORM, form_view::TEST_CONNECTION, form_view::SAVE_PROJECT,
        form_view::flag_id(form::Flag::Database), form_view::flag_id(form::Flag::TrustHostKey), view::TAB_SETTINGS};
    const auto before = w.places(controls);
    const auto room = w.places({view::note_place_id(app::NoteTopic::Form)});
    ASSERT_TRUE(room.back()) << "no room is kept for the form's note";
    const int scrolled = area->verticalScrollBar()->value();
    w.click(form_view::BROWSE);
    ASSERT_TRUE(wait_until([&] { return w.app->interactive() && w.app->status.has_value(); })) << w.note();
    EXPECT_TRUE(w.app->status->error) << w.note();
    EXPECT_FALSE(w.app->browser);
    QTest::qWait(50);
    EXPECT_EQ(area->verticalScrollBar()->value(), scrolled) << "the page scrolled";
    EXPECT_EQ(w.places(controls), before) << "a control moved when the note came";
    EXPECT_EQ(w.places({view::NOTE_BANNER}), room) << "the note is not in its room";
    w.click(view::NOTE_CLOSE);
    EXPECT_EQ(w.note(), "<none>");
    QTest::qWait(50);
    EXPECT_EQ(w.places(controls), before) << "a control moved when the note went";
}

// A note raised by a button in an upper panel of Settings, in a window too
// low for the page, comes into view, and neither its coming nor its going
// moves a control on the screen.
TEST(MainRoadThroughTheWindow, ASettingsNoteFromAnUpperPanelIsInViewAndMovesNoControl) {
    tarnwick_test::TempDir elsewhere;
    Window w;
    w.runtime->window().resize(720, 550);
    w.click(view::TAB_SETTINGS);
    // Another archive folder, as its dialog answers, so that "Use default" is
    // offered.
    w.runtime->send(app::msg::FilePicked{app::Dialog{app::Dialog::ArchiveFolder{}}, elsewhere.path().string()});
    ASSERT_TRUE(wait_until([&] { return w.app->interactive() && !w.app->busy && w.app->status.has_value(); }));
    ASSERT_FALSE(w.app->status->error) << w.note();
    w.click(view::NOTE_CLOSE);
    ASSERT_EQ(w.note(), "<none>");

    auto* area = qobject_cast<QScrollArea*>(w.runtime->reconciler().find(view::WORKSPACE_CONTENT));
    ASSERT_NE(area, nullptr);
    auto* use_default = w.ready<QPushButton>(view::DEFAULT_ARCHIVE_FOLDER);
    ASSERT_NE(use_default, nullptr);
    w.laid_out();
    area->ensureWidgetVisible(use_default);
    w.laid_out();
    ASSERT_LT(area->verticalScrollBar()->value(), area->verticalScrollBar()->maximum())
        << "the foot of the page must lie below the window";
    // "Use default" goes once it is used; nothing beside it or above moves.
    const std::vector<std::string> controls = {view::LANGUAGE_RUSSIAN, view::LANGUAGE_ENGLISH,
                                               view::CHOOSE_ARCHIVE_FOLDER, view::TAB_PROJECTS,
                                               view::TAB_SETTINGS};
    const auto before = w.places(controls);
    const int scrolled = area->verticalScrollBar()->value();
    w.click(view::DEFAULT_ARCHIVE_FOLDER);
    ASSERT_TRUE(wait_until([&] { return w.app->interactive() && !w.app->busy && w.app->status.has_value(); }));
    EXPECT_EQ(w.note(), "Папка архивов сохранена");
    EXPECT_TRUE(w.in_view(view::NOTE_BANNER)) << "the note lies out of view";
    EXPECT_TRUE(w.in_view(view::NOTE_CLOSE));
    EXPECT_EQ(area->verticalScrollBar()->value(), scrolled) << "the page scrolled";
    EXPECT_EQ(w.places(controls), before) << "a control moved when the note came";
    w.click(view::NOTE_CLOSE);
    EXPECT_EQ(w.note(), "<none>");
    EXPECT_EQ(w.places(controls), before) << "a control moved when the note went";
}

// Ticking "Browser mode" on a web project's form moves no control below it.
TEST(MainRoadThroughTheWindow, BrowserModeMovesNoControlBelowIt) {
    Window w;
    w.runtime->window().resize(1180, 780);
    w.click(view::ADD_PROJECT);
    ASSERT_TRUE(w.app->form);
    const std::vector<std::string> controls = {form_view::TEST_CONNECTION, form_view::SAVE_PROJECT,
                                               form_view::flag_id(form::Flag::BrowserRender),
                                               form_view::flag_id(form::Flag::UseCookies)};
    const auto before = w.places(controls);
    w.click(form_view::flag_id(form::Flag::BrowserRender));
    ASSERT_TRUE(w.app->form->profile.source.http.browser_render);
    EXPECT_EQ(w.places(controls), before) << "ticking Browser mode moved a control";
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    qt::apply_looks(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
