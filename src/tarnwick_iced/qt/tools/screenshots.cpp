// Writes a PNG of every page and panel of the main window, wide and compact,
// in Russian and in English, so a person can look at the program without
// running it. It fills a data folder with the sample projects, copies and
// jobs, opens it as the program does, puts the App into each state and draws
// the window offscreen. Not part of the tests: pixels are never compared.
//
// tarnwick-screenshots OUTPUT_FOLDER DATA_FOLDER
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/qt/reconciler.hpp"
#include "tarnwick_iced/qt/style.hpp"
#include "tarnwick_iced/qt/tools/sample_window.hpp"
#include "tarnwick_iced/app/runtime.hpp"
#include "tarnwick_iced/view/window_view.hpp"

namespace {

namespace app = tarnwick_iced::app;
namespace msg = tarnwick_iced::app::msg;
namespace fs = std::filesystem;
using wick_core::i18n::Language;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnwick-screenshots OUTPUT_FOLDER DATA_FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tarnwick_iced::qt::apply_looks(application);

    const fs::path output = argv[1];
    const fs::path data = argv[2];
    fs::remove_all(data);
    fs::create_directories(output);
    tarnwick_iced::qt::sample::fill(data);

    auto [booted, boot] = app::App::boot(app::Context{app::desktop_services()}, data, app::Handshake{});
    app::App app = std::move(booted);
    app::TestRuntime runtime(app);
    runtime.run(std::move(boot));
    runtime.settle();
    runtime.send(msg::WindowOpened{1});
    runtime.settle();
    QWidget host;
    tarnwick_iced::qt::dress(host);
    tarnwick_iced::qt::Reconciler reconciler(&host, [](app::Message, std::shared_ptr<tarnwick_iced::qt::Binding>) {});
    int written = 0;
    for (const auto& shot : tarnwick_iced::qt::sample::shots(app)) {
        for (Language language : {Language::Russian, Language::English}) {
            for (int width : {1180, 800}) {
                if (!tarnwick_iced::qt::sample::arrange(app, runtime, shot, language, width)) continue;
                host.resize(width, 780);
                reconciler.apply(wick_core::i18n::with_language(language, [&] { return tarnwick_iced::view::render(app); }));
                host.show();
                // Wrapped texts settle their heights over a few layout passes.
                for (int pass = 0; pass < 5; ++pass) {
                    QApplication::sendPostedEvents();
                    QApplication::processEvents();
                }
                // Each page from its top, and a note brought into view as the
                // window does.
                if (auto* area = qobject_cast<QScrollArea*>(reconciler.find(app::WORKSPACE))) {
                    area->verticalScrollBar()->setValue(0);
                    if (QWidget* note = reconciler.find(app::NOTE_BOX); note && area->isAncestorOf(note))
                        area->ensureWidgetVisible(note, 0, 12);
                    QApplication::processEvents();
                }
                const std::string file = shot.name + "-" + (language == Language::Russian ? "ru" : "en") + "-" +
                                         (width < 850 ? "compact" : "wide") + ".png";
                if (!host.grab().save(QString::fromStdString((output / file).string()))) {
                    std::fprintf(stderr, "could not write %s\n", file.c_str());
                    return 1;
                }
                ++written;
            }
        }
    }
    std::printf("%d pictures in %s\n", written, output.c_str());
    std::fflush(stdout);
    ::_exit(0);
}
