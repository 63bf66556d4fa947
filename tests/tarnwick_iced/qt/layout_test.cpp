// How the widgets lay out the views' texts, on Qt's offscreen platform with
// the program's fonts and style sheet: a card grows with its wrapped text so
// nothing runs over the buttons below it, lines stand 1.3 times the text size
// apart, and the update dot of a tab is drawn in the accent colour.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <map>

#include "support/catalog_fixture.hpp"
#include "support/support.hpp"
#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/qt/reconciler.hpp"
#include "tarnwick_iced/qt/style.hpp"
#include "tarnwick_iced/qt/text_widgets.hpp"
#include "tarnwick_iced/qt/tools/sample_window.hpp"
#include "tarnwick_iced/qt/window.hpp"
#include "tarnwick_iced/view/note_view.hpp"
#include "tarnwick_iced/view/page_body.hpp"
#include "tarnwick_iced/view/project_list.hpp"
#include "tarnwick_iced/view/project_page.hpp"
#include "tarnwick_iced/view/styles.hpp"
#include "tarnwick_iced/view/task_cards.hpp"
#include "tarnwick_iced/view/window_view.hpp"
#include "wick_desktop/jobs/recovery.hpp"

namespace {

using namespace tarnwick_iced;
using view::Node;

// The tree drawn into a window of the given width, settled.
struct Drawn {
    QWidget host;
    qt::Reconciler reconciler{&host, [](app::Message, std::shared_ptr<qt::Binding>) {}};

    Drawn(const Node& tree, int width, int height = 700) {
        qt::dress(host);
        host.resize(width, height);
        reconciler.apply(tree);
        host.show();
        for (int pass = 0; pass < 5; ++pass) QApplication::processEvents();
    }
    template <class W>
    W* widget(const std::string& id) {
        return qobject_cast<W*>(reconciler.find(id));
    }
    QRect in_host(QWidget* widget) const { return QRect(widget->mapTo(&host, QPoint(0, 0)), widget->size()); }
};

const std::string LONG_ERROR =
    "Could not connect to the server example-media.s3.eu-central-1.amazonaws.com: the connection timed out: the "
    "server did not answer within 30 seconds; check the address, the port and the network settings";

TEST(Layout, AWrappedErrorInATaskCardStaysAboveItsButtons) {
    app::App app{app::Context{std::make_shared<app::UnavailableServices>()}};
    wick_desktop::recovery::Job job = wick_desktop::recovery::new_job("backup", std::nullopt, std::nullopt, std::nullopt);
    job.status = "failed";
    job.error = LONG_ERROR;
    // The card as the tasks page places it: in the page's padded container
    // inside the scrolled workspace, at the compact width and a wide one.
    for (int width : {420, 800, 1180}) {
        SCOPED_TRACE(width);
        Node page = view::scrollable(app::WORKSPACE,
                                     view::container(view::task_card(app, job, nullptr, false))
                                         .padded(view::Padding::all(19))
                                         .wide(view::Length::fill()));
        Drawn drawn(page, width);
        QWidget* card = drawn.widget<QWidget>(view::task_card_id(job.id));
        ASSERT_NE(card, nullptr);
        QLabel* error = nullptr;
        for (auto* label : card->findChildren<QLabel*>())
            if (label->text().toStdString() == LONG_ERROR) error = label;
        ASSERT_NE(error, nullptr);
        auto* text = qobject_cast<qt::TextLabel*>(error);
        ASSERT_NE(text, nullptr);
        const QRect label = drawn.in_host(error);
        // The label is as tall as its lines at the width it was given.
        EXPECT_GE(label.height(), error->heightForWidth(label.width()));
        EXPECT_GT(label.height(), int(text->line_pixels()));  // it did wrap
        for (auto* button : card->findChildren<QPushButton*>()) {
            const QRect box = drawn.in_host(button);
            EXPECT_FALSE(box.intersects(label)) << button->text().toStdString();
            EXPECT_GE(box.height(), button->sizeHint().height()) << button->text().toStdString();
        }
        // And the card holds them all.
        EXPECT_TRUE(drawn.in_host(card).contains(label));
    }
}

TEST(Layout, LinesStandOnePointThreeTimesTheTextSizeApart) {
    struct Case {
        float size;
        view::Font font;
    };
    for (Case c : {Case{11, view::Font::Regular}, Case{14, view::Font::Regular}, Case{19, view::Font::Bold},
                   Case{34, view::Font::Bold}}) {
        SCOPED_TRACE(c.size);
        auto line = [&](std::string content, const char* id) {
            Node node = view::text(std::move(content)).sized(c.size).keyed(id);
            node.font = c.font;
            return node;
        };
        Drawn drawn(view::column({line("One line", "one"), line("First line\nSecond line\nThird line", "three"),
                                  line(LONG_ERROR, "wrapped")}),
                    300);
        const qreal step = std::lround(c.size) * 1.3;
        auto height = [&](const char* id) { return drawn.widget<QLabel>(id)->height(); };
        EXPECT_NEAR(height("one"), step, 1);
        EXPECT_NEAR(height("three"), 3 * step, 1);
        // Wrapped lines are spaced the same, and the label is as tall as all
        // of them.
        auto* wrapped = drawn.widget<QLabel>("wrapped");
        const double lines = wrapped->height() / step;
        EXPECT_GT(lines, 2.5);
        EXPECT_NEAR(lines, std::round(lines), 0.1);
    }
}

TEST(Layout, TheUpdateDotOfTheSettingsTabIsAnAccentMarkAfterItsLabel) {
    app::App app{app::Context{std::make_shared<app::UnavailableServices>()}};
    app.update_status = {app::UpdateStatus::Available{app::Release{tarnwick_iced::updater::Version::parse("9.9.9")}}};
    for (bool active : {false, true}) {
        SCOPED_TRACE(active);
        app.page = active ? app::Page::settings() : app::Page::projects();
        Drawn drawn(view::column({view::tab("Settings", app::Page::settings(), app, view::TAB_SETTINGS)}), 300);
        auto* tab = drawn.widget<qt::MarkedButton>(view::TAB_SETTINGS);
        ASSERT_NE(tab, nullptr);
        // The label alone is the button's text, drawn in the tab's colours;
        // the dot is a mark of its own colour.
        EXPECT_EQ(tab->text(), "Settings");
        ASSERT_EQ(tab->marks().size(), 1u);
        EXPECT_EQ(tab->marks()[0].text, QStringLiteral("●"));
        EXPECT_EQ(tab->marks()[0].colour, QColor(QString::fromStdString(view::hex(view::palette::ACCENT))));
        EXPECT_EQ(tab->marks()[0].font.pixelSize(), 9);
        // It sits inside the button, right of the label, 6 pixels after it.
        const QRect dot = tab->marks_rect();
        EXPECT_TRUE(tab->rect().contains(dot)) << dot.x() << "," << dot.width() << " in " << tab->width();
        const int label_right = (tab->width() - tab->fontMetrics().horizontalAdvance("Settings") - tab->room()) / 2 +
                                tab->fontMetrics().horizontalAdvance("Settings");
        EXPECT_NEAR(dot.left(), label_right, 2);
        EXPECT_GT(tab->room(), 6);
    }
    // Without an update there is no mark and no room for one.
    app.update_status = {};
    Drawn drawn(view::column({view::tab("Settings", app::Page::settings(), app, view::TAB_SETTINGS)}), 300);
    auto* tab = drawn.widget<qt::MarkedButton>(view::TAB_SETTINGS);
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->marks().empty());
    EXPECT_EQ(tab->room(), 0);
}

// The App of the pictures, opened as the program opens it on the filled
// sample folder.
struct SampleWindow {
    tarnwick_test::TempDir dir;
    std::pair<app::App, app::Task> booted = boot(dir.path() / "data");
    app::TestRuntime runtime{booted.first};

    SampleWindow() {
        runtime.run(std::move(booted.second));
        EXPECT_TRUE(runtime.settle());
    }
    static std::pair<app::App, app::Task> boot(const std::filesystem::path& data) {
        qt::sample::fill(data);
        return app::App::boot(app::Context{app::desktop_services()}, data, {});
    }
};

// Whether a widget is taller than what it holds needs at its width: every
// group and text of a page is exactly as tall as its content, so no page has
// gaps, whatever its texts wrap to.
std::vector<std::string> overgrown(QWidget* content) {
    std::vector<std::string> found;
    for (auto* widget : content->findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->sizePolicy().verticalPolicy() == QSizePolicy::Expanding) continue;
        // What a scrolled area holds fills at least its view (a note's text).
        if (QWidget* view = widget->parentWidget(); view && qobject_cast<QAbstractScrollArea*>(view->parentWidget()))
            continue;
        const bool group = widget->metaObject() == &QFrame::staticMetaObject && widget->layout();
        if (!group && !qobject_cast<qt::TextLabel*>(widget)) continue;
        const int needs = widget->hasHeightForWidth() ? widget->heightForWidth(widget->width())
                                                      : widget->sizeHint().height();
        if (widget->height() > needs + 1)
            found.push_back(std::string(widget->metaObject()->className()) + " " +
                            widget->objectName().toStdString() + " " + std::to_string(widget->height()) + " > " +
                            std::to_string(needs));
    }
    return found;
}

// Every page and panel of the pictures, laid out in the window at the
// compact width, at the breakpoint and wide, in both languages.
TEST(Layout, PagesHaveNoGapsAndScrollOnlyOverTheirContent) {
    SampleWindow window;
    app::App& app = window.booted.first;
    app::TestRuntime& runtime = window.runtime;
    ASSERT_TRUE(app.interactive());
    runtime.send(app::msg::WindowOpened{1});
    ASSERT_TRUE(runtime.settle());
    int pages = 0;
    for (const auto& shot : qt::sample::shots(app)) {
        for (auto language : {wick_core::i18n::Language::Russian, wick_core::i18n::Language::English}) {
            for (int width : {720, 850, 1180}) {
                SCOPED_TRACE(shot.name + " " + std::to_string(width) +
                             (language == wick_core::i18n::Language::Russian ? " ru" : " en"));
                if (!qt::sample::arrange(app, runtime, shot, language, width)) continue;
                ++pages;
                Drawn drawn(wick_core::i18n::with_language(language, [&] { return view::render(app); }), width, 780);
                auto* area = drawn.widget<QScrollArea>(view::WORKSPACE_CONTENT);
                ASSERT_NE(area, nullptr);
                QWidget* content = area->widget();
                ASSERT_NE(content, nullptr);
                EXPECT_EQ(overgrown(content), std::vector<std::string>{});
                // The page scrolls exactly over what it holds, and not at all
                // when it fits.
                const int needs = content->heightForWidth(content->width());
                EXPECT_EQ(content->height(), std::max(needs, area->viewport()->height()));
                EXPECT_EQ(area->verticalScrollBar()->maximum(), std::max(0, needs - area->viewport()->height()));
                EXPECT_EQ(area->verticalScrollBar()->isVisible(), needs > area->viewport()->height());
            }
        }
    }
    EXPECT_GT(pages, 100);
}

// A window whose catalog another program holds: only the note, and no band
// of empty room around it.
TEST(Layout, TheUnavailableCatalogsNoteHasNoGap) {
    app::App app{app::Context{std::make_shared<app::UnavailableServices>()}};
    app.note("Каталог недоступен. Каталог уже открыт в другом экземпляре приложения «Пелко»: Resource temporarily "
             "unavailable (os error 11)",
             true);
    for (int width : {720, 850, 1180}) {
        SCOPED_TRACE(width);
        app.window_width = float(width);
        Drawn drawn(view::render(app), width, 780);
        auto* area = drawn.widget<QScrollArea>(view::WORKSPACE_CONTENT);
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(overgrown(area->widget()), std::vector<std::string>{});
        EXPECT_FALSE(area->verticalScrollBar()->isVisible());
    }
}

// The project page's tab row stays where it is whichever tab is open.
TEST(Layout, TheProjectTabRowStaysPut) {
    SampleWindow window;
    app::App& app = window.booted.first;
    app::TestRuntime& runtime = window.runtime;
    const std::string id = app.overview->profiles.at(0).id;
    for (int width : {720, 850, 1180}) {
        SCOPED_TRACE(width);
        std::vector<int> rows;
        for (auto tab : {app::ProjectTab::Backups, app::ProjectTab::Options, app::ProjectTab::Schedule,
                         app::ProjectTab::BackupManagement}) {
            app.page = app::Page::projects();
            app.window_width = float(width);
            runtime.send(app::msg::Navigate{app::Page::project(id)});
            ASSERT_TRUE(runtime.settle());
            runtime.send(app::msg::SelectProjectTab{tab});
            ASSERT_TRUE(runtime.settle());
            Drawn drawn(view::render(app), width, 780);
            auto* back = drawn.widget<QWidget>(view::BACK_TO_PROJECTS);
            ASSERT_NE(back, nullptr);
            rows.push_back(drawn.in_host(back).top());
        }
        EXPECT_EQ(rows, std::vector<int>(rows.size(), rows.front()));
    }
}

// The window's style sheet is its content's: a file dialog, a child of the
// window, is drawn in the system's looks (the sheet's transparent frames and
// borderless scroll areas turn its header row black).
TEST(Layout, TheFileDialogKeepsTheSystemsLooks) {
    qt::Window window([](app::Message) {});
    qt::Reconciler reconciler(window.content(), [](app::Message, std::shared_ptr<qt::Binding>) {});
    reconciler.apply(view::column({view::text("Projects").keyed("label")}));
    auto* dialog = new QFileDialog(&window);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    window.show();
    dialog->open();
    for (int pass = 0; pass < 5; ++pass) QApplication::processEvents();
    EXPECT_TRUE(reconciler.find("label")->testAttribute(Qt::WA_StyleSheet));
    EXPECT_FALSE(dialog->testAttribute(Qt::WA_StyleSheet));
    for (auto* inside : dialog->findChildren<QWidget*>())
        EXPECT_FALSE(inside->testAttribute(Qt::WA_StyleSheet)) << inside->metaObject()->className();
    dialog->close();
}

// A project whose name is 91 characters long: at the window's minimum width,
// its usual width and a wider one the Projects page keeps "+ Add project"
// and each project's start button inside the window, the name is cut to the
// room it gets, and the whole name shows on hover.
TEST(Layout, ALongProjectNameKeepsThePagesButtonsInTheWindow) {
    const std::string name =
        "Интернет-магазин строительных материалов и инструментов — основной сайт и резервное зеркало";
    tarnwick_test::CatalogFixture catalog;
    app::App app{app::Context{std::make_shared<app::UnavailableServices>()}};
    app.state = catalog.state;
    app::Overview overview;
    for (const char* id : {"p1", "p2"}) {
        wick_desktop::Profile project;
        project.id = id;
        project.name = std::string(id) == "p1" ? name : "Блог";
        project.source.kind = "http";
        project.source.root = "https://shop.example/";
        overview.profiles.push_back(project);
    }
    app.overview = overview;
    for (int width : {720, 1180, 1280}) {
        SCOPED_TRACE(width);
        app.window_width = float(width);
        Drawn drawn(view::render(app), width, 780);
        const QRect window = drawn.host.rect();
        for (const std::string& id :
             {std::string(view::ADD_PROJECT), view::start_button_id("p1"), view::start_button_id("p2")}) {
            auto* button = drawn.widget<QPushButton>(id);
            ASSERT_NE(button, nullptr) << id;
            EXPECT_TRUE(window.contains(drawn.in_host(button))) << id << " lies outside the window";
        }
        auto* link = drawn.widget<QPushButton>(view::project_link_id("p1"));
        ASSERT_NE(link, nullptr);
        EXPECT_TRUE(window.contains(drawn.in_host(link)));
        EXPECT_EQ(link->toolTip().toStdString(), name);
        // What shows is the name's start, cut with "…" where it must be.
        QString shown = link->text();
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << "not cut at " << width;
        if (shown.endsWith(QChar(0x2026))) shown.chop(1);
        EXPECT_TRUE(QString::fromStdString(name).startsWith(shown)) << shown.toStdString();
        EXPECT_LE(link->fontMetrics().horizontalAdvance(link->text()), link->width());
        // The names start at the same place: the columns stay aligned.
        auto* other = drawn.widget<QPushButton>(view::project_link_id("p2"));
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(drawn.in_host(link).left(), drawn.in_host(other).left());
        if (width >= 1180) {
            EXPECT_EQ(drawn.in_host(drawn.widget<QPushButton>(view::start_button_id("p1"))).left(),
                      drawn.in_host(drawn.widget<QPushButton>(view::start_button_id("p2"))).left())
                << "the start buttons' column moved";
        }
    }
}


// Where each control of the window is drawn, by its id, or its label and
// how many before it had that label; the note's own buttons left out. Runs
// passes of posted events until the layout is done.
std::map<std::string, QRect> controls(Drawn& drawn) {
    std::vector<QRect> last;
    for (int pass = 0, still = 0; pass < 200 && still < 2; ++pass) {
        QApplication::processEvents();
        std::vector<QRect> now;
        for (auto* widget : drawn.host.findChildren<QWidget*>())
            if (widget->isVisible()) now.push_back(drawn.in_host(widget));
        still = now == last ? still + 1 : 0;
        last = std::move(now);
    }
    std::map<std::string, QRect> out;
    std::map<std::string, int> seen;
    for (auto* widget : drawn.host.findChildren<QWidget*>()) {
        if (!widget->isVisible() || !(qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget)))
            continue;
        std::string key = widget->objectName().toStdString();
        if (key == view::NOTE_CLOSE || key == view::BUSY_CANCEL) continue;
        if (key.empty()) {
            auto* button = qobject_cast<qt::MarkedButton*>(widget);
            key = button ? button->label().toStdString() : "input";
            key += "#" + std::to_string(seen[key]++);
        }
        out[key] = drawn.in_host(widget);
    }
    return out;
}

// A note of two, three or more lines is as high as the room kept for it,
// at the top of the page, under the form's buttons and in the Settings
// strip: no control moves, and its whole text is laid out in its box, which
// scrolls where it holds more lines than it shows.
TEST(Layout, ANoteOfManyLinesKeepsItsRoom) {
    SampleWindow window;
    app::App& app = window.booted.first;
    app.window_width = 720;
    struct Place {
        const char* name;
        app::NoteTopic topic;
        std::function<void()> show;
    };
    const Place places[] = {
        {"the top of the Projects page", app::NoteTopic::General, [&] { app.page = app::Page::projects(); }},
        {"under the form's buttons", app::NoteTopic::Form,
         [&] {
             app.page = app::Page::projects();
             app.form.emplace();
         }},
        {"the Settings strip", app::NoteTopic::Settings, [&] { app.page = app::Page::settings(); }},
    };
    const std::string texts[] = {"Saved", "The first line\nThe second line",
                                 "The first line\nThe second line\nThe third line", LONG_ERROR + " " + LONG_ERROR};
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        app.form.reset();
        app.status.reset();
        place.show();
        Drawn empty(view::render(app), 720, 550);
        const auto before = controls(empty);
        auto* room = empty.widget<QWidget>(view::note_place_id(place.topic));
        ASSERT_NE(room, nullptr);
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            app.status = app::Note{text, true, false, place.topic, std::nullopt};
            Drawn drawn(view::render(app), 720, 550);
            EXPECT_EQ(controls(drawn), before) << "a control moved";
            auto* note = drawn.widget<QWidget>(view::NOTE_BANNER);
            ASSERT_NE(note, nullptr);
            EXPECT_EQ(note->height(), room->height()) << "the note is not as high as its room";
            qt::TextLabel* label = nullptr;
            for (auto* found : note->findChildren<qt::TextLabel*>())
                if (found->text().toStdString() == text) label = found;
            ASSERT_NE(label, nullptr);
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "lines are cut off";
            auto* area = drawn.widget<QScrollArea>(view::NOTE_TEXT);
            EXPECT_NE(area, nullptr);
            if (area) {
                EXPECT_GE(area->verticalScrollBar()->maximum(), label->height() - area->viewport()->height())
                    << "the last lines cannot be scrolled to";
            }
        }
    }
}

// A line that comes or goes at the top of the page (a command's, a read's
// with its stop, the start-up checks', the quit that waits for the job) or
// in the Settings updates panel (a check that starts or ends) takes room
// kept for it: no control moves.
TEST(Layout, LinesThatComeAndGoMoveNoControl) {
    struct Channel : app::UnavailableServices {
        bool update_channel_configured() override { return true; }
    };
    using Setup = std::function<void(app::App&)>;
    struct Row {
        const char* name;
        app::Page page;
        Setup before;
        Setup after;
    };
    auto both = [](Setup first, Setup second) {
        return [first, second](app::App& a) {
            first(a);
            second(a);
        };
    };
    const Setup nothing = [](app::App&) {};
    const Setup live = [](app::App& a) {
        a.live = app::LiveBackup{wick_core::cancel::Cancellation(), std::make_shared<wick_desktop::Guarded<app::Live>>()};
    };
    const Setup noted = [](app::App& a) { a.note("Saved", false); };
    auto busy = [](std::string label) { return [label](app::App& a) { a.busy = label; }; };
    auto checked = [](app::UpdateStatus status) { return [status](app::App& a) { a.update_status = status; }; };
    const app::UpdateStatus checking{app::UpdateStatus::Checking{}};
    const app::UpdateStatus failed{app::UpdateStatus::Failed{LONG_ERROR}};
    const std::string long_path = "/home/user/" + std::string(160, 'd');
    const Row rows[] = {
        {"a command runs", app::Page::projects(), nothing, busy("Saving")},
        {"a folder read with its stop", app::Page::projects(), nothing,
         both(busy("Reading remote folder"),
              [](app::App& a) { a.browse = app::Pending{wick_core::cancel::Cancellation(), "r1"}; })},
        {"a command after a note", app::Page::projects(), noted, both(noted, busy("Deleting"))},
        {"the start-up checks", app::Page::projects(), nothing,
         [&](app::App& a) { a.recovery_progress = std::make_shared<wick_desktop::Guarded<std::string>>(long_path); }},
        {"the quit that waits for the job", app::Page::projects(), live,
         both(live, [](app::App& a) { a.quit_when_done = true; })},
        {"the first update check", app::Page::settings(), nothing, checked(checking)},
        {"an update check that fails", app::Page::settings(), checked(checking), checked(failed)},
        {"a check after a failed one", app::Page::settings(), checked(failed), checked(checking)},
    };
    SampleWindow window;
    app::App& app = window.booted.first;
    app.window_width = 720;
    app.context.services = std::make_shared<Channel>();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, QRect> places[2];
        for (int side = 0; side < 2; ++side) {
            app.busy.reset();
            app.browse.reset();
            app.status.reset();
            app.recovery_progress.reset();
            app.live.reset();
            app.quit_when_done = false;
            app.update_status = {};
            app.page = row.page;
            (side ? row.after : row.before)(app);
            Drawn drawn(view::render(app), 720, 550);
            places[side] = controls(drawn);
        }
        EXPECT_EQ(places[1], places[0]) << "a control moved";
    }
    app.live.reset();
}
}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qt::apply_looks(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

