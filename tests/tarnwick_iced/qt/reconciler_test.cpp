// What only the widget layer can get wrong, on Qt's offscreen platform: the
// caret while the tree re-renders, inert and refused controls, masked secrets,
// Enter, plain-text labels, widgets kept for keyed list items, the wrapping
// row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <deque>

#include "tarnwick_iced/qt/reconciler.hpp"

namespace {

using namespace tarnwick_iced;
using qt::Binding;
using view::Node;

// A string carried by a message, to read back what a widget sent.
std::string carried(const app::Message& message) {
    if (auto* days = std::get_if<app::msg::ScheduleDays>(&message)) return days->text;
    if (auto* keep = std::get_if<app::msg::KeepLatest>(&message)) return keep->text;
    if (std::holds_alternative<app::msg::SaveSchedule>(message)) return "submit";
    if (std::holds_alternative<app::msg::SavePolicy>(message)) return "press";
    if (auto* flag = std::get_if<app::msg::Incremental>(&message)) return flag->value ? "on" : "off";
    return "other";
}

// The runtime's bookkeeping in small: messages wait in a queue with the
// binding that sent them, and are processed (with a re-render) later.
struct Harness {
    QWidget host;
    std::deque<std::pair<app::Message, std::shared_ptr<Binding>>> queue;
    std::vector<std::string> sent;
    qt::Reconciler reconciler{&host, [this](app::Message message, std::shared_ptr<Binding> from) {
                                  if (from) ++from->in_flight;
                                  sent.push_back(carried(message));
                                  queue.emplace_back(std::move(message), std::move(from));
                              }};
    std::function<Node()> view;

    explicit Harness(std::function<Node()> v) : view(std::move(v)) {
        host.resize(600, 400);
        reconciler.apply(view());
        host.show();
    }
    // Processes one waiting message with `update`, then re-renders.
    void process(const std::function<void(const app::Message&)>& update) {
        auto [message, from] = std::move(queue.front());
        queue.pop_front();
        if (from) --from->in_flight;
        update(message);
        reconciler.apply(view());
    }
    template <class W>
    W* widget(const char* id) {
        return qobject_cast<W*>(reconciler.find(id));
    }
};

TEST(Reconciler, TypingInTheMiddleKeepsTheCaretWhileTicksReRender) {
    std::string value = "abcd";
    Harness h([&] {
        return view::column({view::input("days", value, [](std::string t) { return app::Message(app::msg::ScheduleDays{t}); })});
    });
    auto* edit = h.widget<QLineEdit>("days");
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    edit->setCursorPosition(2);
    QTest::keyClicks(edit, "XY");
    ASSERT_EQ(h.queue.size(), 2u);
    // A progress tick re-renders while both keystrokes still wait: the old
    // value must not be written back over what the user typed.
    h.reconciler.apply(h.view());
    EXPECT_EQ(edit->text(), "abXYcd");
    EXPECT_EQ(edit->cursorPosition(), 4);
    while (!h.queue.empty()) h.process([&](const app::Message& m) { value = carried(m); });
    EXPECT_EQ(edit->text(), "abXYcd");
    EXPECT_EQ(edit->cursorPosition(), 4);
    // A change from the App itself is shown.
    value = "fresh";
    h.reconciler.apply(h.view());
    EXPECT_EQ(edit->text(), "fresh");
}

TEST(Reconciler, AnInputWhoseEditIsRefusedShowsTheTreeAgain) {
    std::string value = "12";
    Harness h([&] {
        return view::input("days", value, [](std::string t) { return app::Message(app::msg::ScheduleDays{t}); });
    });
    auto* edit = h.widget<QLineEdit>("days");
    edit->setFocus();
    edit->end(false);
    QTest::keyClicks(edit, "z");
    h.process([](const app::Message&) {});  // refused: the value stays
    EXPECT_EQ(edit->text(), "12");
}

TEST(Reconciler, ControlsWithoutAMessageSendNothing) {
    bool enabled = true;
    Harness h([&] {
        std::optional<app::Message> press;
        std::function<app::Message(std::string)> typed;
        std::function<app::Message(bool)> toggled;
        if (enabled) {
            press = app::msg::SavePolicy{};
            typed = [](std::string t) { return app::Message(app::msg::KeepLatest{t}); };
            toggled = [](bool v) { return app::Message(app::msg::Incremental{v}); };
        }
        return view::column({view::button("Save", press, "save"), view::input("keep", "3", typed),
                             view::checkbox("Incremental", false, toggled)});
    });
    QTest::mouseClick(h.widget<QPushButton>("save"), Qt::LeftButton);
    ASSERT_EQ(h.sent, std::vector<std::string>{"press"});
    enabled = false;
    h.process([](const app::Message&) {});
    h.sent.clear();
    auto* button = h.widget<QPushButton>("save");
    EXPECT_FALSE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    auto* edit = h.widget<QLineEdit>("keep");
    EXPECT_TRUE(edit->isReadOnly());
    edit->setFocus();
    QTest::keyClicks(edit, "9");
    EXPECT_EQ(edit->text(), "3");
    auto* box = qobject_cast<QCheckBox*>(h.host.findChild<QCheckBox*>());
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isEnabled());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(h.sent.empty());
}

TEST(Reconciler, ARefusedToggleSnapsBack) {
    bool checked = false;
    Harness h([&] {
        return view::checkbox("Incremental", checked, [](bool v) { return app::Message(app::msg::Incremental{v}); });
    });
    auto* box = h.host.findChild<QCheckBox*>();
    const QPoint on_box(8, box->height() / 2);
    QTest::mouseClick(box, Qt::LeftButton, {}, on_box);
    ASSERT_EQ(h.sent, std::vector<std::string>{"on"});
    EXPECT_TRUE(box->isChecked());  // the user's click shows until it is processed
    h.process([](const app::Message&) {});  // the App says no
    EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton, {}, on_box);
    h.process([&](const app::Message& m) { checked = carried(m) == "on"; });
    EXPECT_TRUE(box->isChecked());
}

TEST(Reconciler, SecretInputsAreMaskedAndEnterSubmitsOnlyWhereAsked) {
    Harness h([&] {
        auto typed = [](std::string t) { return app::Message(app::msg::ScheduleDays{t}); };
        return view::column({
            view::secret_input("password", wick_core::SecretString("hunter22"), app::make::archive_password)
                .submits(app::Message(app::msg::SaveSchedule{})),
            view::input("name", "plain", typed),
        });
    });
    auto* password = h.widget<QLineEdit>("password");
    auto* name = h.widget<QLineEdit>("name");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->text(), "hunter22");
    EXPECT_EQ(name->echoMode(), QLineEdit::Normal);
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(h.sent.empty());
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_EQ(h.sent, std::vector<std::string>{"submit"});
    // What is typed reaches the message in a wiped buffer.
    password->end(false);
    QTest::keyClicks(password, "!");
    ASSERT_EQ(h.queue.size(), 2u);
    auto* typed = std::get_if<app::msg::ArchivePassword>(&h.queue.back().first);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->text.view(), "hunter22!");
}

TEST(Reconciler, LabelsShowDataAsPlainTextAndButtonsKeepTheirAmpersands) {
    Harness h([&] {
        return view::column({view::text("<b>Tom & Jerry</b>").keyed("label"),
                             view::button("Backups & logs", app::Message(app::msg::SavePolicy{}), "button"),
                             view::checkbox("A & B", false, nullptr)});
    });
    auto* label = h.widget<QLabel>("label");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), "<b>Tom & Jerry</b>");
    EXPECT_EQ(h.widget<QPushButton>("button")->text(), "Backups && logs");
    EXPECT_EQ(h.host.findChild<QCheckBox*>()->text(), "A && B");
}

TEST(Reconciler, KeyedItemsKeepTheirWidgetsWhenRowsAreAddedAbove) {
    std::vector<std::string> items = {"b", "c"};
    Harness h([&] {
        std::vector<Node> rows;
        for (const auto& item : items) rows.push_back(view::text(item).keyed("item-" + item));
        return view::column(std::move(rows));
    });
    QWidget* b = h.reconciler.find("item-b");
    QWidget* c = h.reconciler.find("item-c");
    items = {"a", "b", "c"};
    h.reconciler.apply(h.view());
    QApplication::processEvents();
    EXPECT_EQ(h.reconciler.find("item-b"), b);
    EXPECT_EQ(h.reconciler.find("item-c"), c);
    ASSERT_NE(h.reconciler.find("item-a"), nullptr);
    EXPECT_LT(h.reconciler.find("item-a")->y(), b->y());
    // A node that changes kind gets a new widget.
    items = {"a"};
    h.reconciler.apply(view::column({view::button("a", std::nullopt, "item-a")}));
    EXPECT_NE(qobject_cast<QPushButton*>(h.reconciler.find("item-a")), nullptr);
    EXPECT_EQ(h.reconciler.find("item-b"), nullptr);
}

TEST(Reconciler, TheFlowWrapsOntoAnotherLineWhenNarrow) {
    Harness h([&] {
        std::vector<Node> kinds;
        for (const char* kind : {"HTTP / HTTPS", "FTP", "FTPS", "SSH / SFTP", "Database", "S3", "Kubernetes"})
            kinds.push_back(view::button(kind, std::nullopt, kind));
        return view::column({view::flow(std::move(kinds)).spaced(6)});
    });
    h.host.resize(1000, 400);
    QApplication::processEvents();
    auto* first = h.reconciler.find("HTTP / HTTPS");
    auto* last = h.reconciler.find("Kubernetes");
    EXPECT_EQ(first->y(), last->y());
    h.host.resize(260, 400);
    QApplication::processEvents();
    EXPECT_GT(last->y(), first->y());
    EXPECT_LE(last->geometry().right(), 260);
}

// A widget made anew for a node that changes kind is shown with the page at
// once: laid out without it for one pass, a page scrolled to its foot would
// be scrolled back by its height and stay there.
TEST(Reconciler, ANewWidgetIsShownAtOnceAndTheScrolledPageStaysPut) {
    bool boxed = false;
    Harness h([&] {
        std::vector<Node> items;
        for (int i = 0; i < 30; ++i) {
            Node item = boxed && i == 1 ? view::container(view::space()) : view::space();
            items.push_back(std::move(item).high(view::Length::fixed(50)));
        }
        return view::column({view::scrollable("page", view::column(std::move(items)).spaced(4))});
    });
    for (int pass = 0; pass < 5; ++pass) QApplication::processEvents();
    auto* area = qobject_cast<QScrollArea*>(h.reconciler.find("page"));
    ASSERT_NE(area, nullptr);
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0);
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    const int scrolled = area->verticalScrollBar()->value();
    boxed = true;
    h.reconciler.apply(h.view());
    for (auto* widget : area->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        EXPECT_TRUE(widget->isVisible()) << "a new widget waits to be shown";
    for (int pass = 0; pass < 5; ++pass) QApplication::processEvents();
    EXPECT_EQ(area->verticalScrollBar()->value(), scrolled) << "the page scrolled";
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
