// The status strip as a tree: which controls are there and which act.
#include "tarnwick_iced/view/status_view.hpp"

#include <gtest/gtest.h>

#include "tarnwick_iced/fakes.hpp"

namespace {

using namespace tarnwick_test;
namespace view = tarnwick_iced::view;

// Each row puts an app into one state, draws the strip from it and checks the two controls and the
// full list of texts. An empty list means the strip draws no text at all.
TEST(StatusView, WhichControlsAct) {
    struct Row {
        const char* name;
        std::function<void(app::App&)> setup;
        bool stop;     // the stop control is drawn and acts
        bool dismiss;  // the dismiss control is drawn and acts
        std::vector<std::string> texts;
    };
    // The guarded record stays at its defaults, with no job or progress set. Stop must act on this
    // alone, before there is a phase to show.
    auto live = [](app::App& a) {
        a.live =
            app::LiveBackup{wick_core::cancel::Cancellation(), std::make_shared<wick_desktop::Guarded<app::Live>>()};
    };
    std::vector<Row> rows = {
        {"idle", [](app::App&) {}, false, false, {}},
        {"a note, while a command runs",
         [](app::App& a) {
             a.busy = "Deleting";
             a.note("refused", true);
         },
         false,
         true,
         {"Deleting", "refused"}},
        {"a backup waiting for admission can already be stopped", live, true, false, {}},
        {"a running backup shows its phase",
         [live](app::App& a) {
             // This must come first: it fills a.live, which the next statement dereferences.
             live(a);
             a.live->live->with([](app::Live& record) {
                 record.job = wick_desktop::recovery::Job{};
                 wick_desktop::BackupProgress progress;
                 progress.phase = "Copying files";
                 progress.done = 1;
                 progress.total = 4;
                 progress.unit = "files";
                 record.progress = progress;
             });
         },
         // A stored phase shows in the interface language.
         true,
         false,
         {"Копирование файлов"}},
        {"start-up recovery",
         [](app::App& a) { a.recovery_progress = std::make_shared<wick_desktop::Guarded<std::string>>(); },
         false,
         false,
         {"Проверка незавершённых заданий"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new app for each row keeps one row's busy line, note or backup out of the next.
        app::App a(app::Context{std::make_shared<ScriptedServices>()});
        row.setup(a);
        view::Node tree = view::status(a);
        auto* stop = tree.find(view::STOP_BACKUP);
        // False covers both a control that is missing and one that is drawn but inert.
        EXPECT_EQ(stop && stop->enabled(), row.stop);
        if (stop) {
            EXPECT_TRUE(std::holds_alternative<app::msg::StopBackup>(*stop->on_press));
        }
        auto* dismiss = tree.find(view::DISMISS_NOTE);
        EXPECT_EQ(dismiss && dismiss->enabled(), row.dismiss);
        std::vector<std::string> texts;
        // The lambda calls itself, so it needs a named std::function type. It visits a node before
        // its children, so texts come out in tree order, and the comparison fails on an extra or
        // reordered text.
        std::function<void(const view::Node&)> walk = [&](const view::Node& node) {
            if (node.kind == view::Kind::Text) texts.push_back(node.text);
            for (const auto& child : node.children) walk(child);
        };
        walk(tree);
        EXPECT_EQ(texts, row.texts);
    }
}

}  // namespace
