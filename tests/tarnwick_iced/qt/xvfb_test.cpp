// The program's window on a real X server (Xvfb) through Qt's xcb platform,
// booted on a data folder of its own as program entry opens it: it opens, is
// shown, hides when closed while the tray item exists, shows again from the
// tray's channel, and quits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <memory>

#include "support/memory_store.hpp"
#include "support/support.hpp"
#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/qt/runtime.hpp"
#include "tarnwick_iced/qt/window.hpp"
#include "tarnwick_iced/app/services.hpp"
#include "tarnwick_iced/system/tray.hpp"
#include "tarnwick_iced/view/window_view.hpp"

namespace {

using namespace tarnwick_iced;

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) QTest::qWait(10);
    return done();
}

TEST(Xvfb, TheWindowOpensShowsHidesAndQuits) {
    tarnwick_test::TempDir dir;
    auto [app, boot] = app::App::boot(
        app::Context{app::desktop_services(std::make_shared<tarnwick_test::MemoryStore>())}, dir.path() / "data",
        app::Handshake{});
    qt::QtRuntime runtime(app, qt::Options{view::render, [] { return true; }, {}});
    runtime.start(std::move(boot));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&runtime.window(), 10000));
    ASSERT_TRUE(wait_until([&] { return app.window.has_value() && app.overview.has_value(); }));
    EXPECT_EQ(QGuiApplication::platformName(), "xcb");
    // The program's own view, not a stand-in: its tabs are drawn.
    EXPECT_NE(runtime.reconciler().find(view::TAB_PROJECTS), nullptr);
    runtime.window().close();
    ASSERT_TRUE(wait_until([&] { return !runtime.window().isVisible(); }));
    tray::send(tray::Request::ShowWindow);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&runtime.window(), 10000));
    tray::send(tray::Request::Quit);
    EXPECT_TRUE(wait_until([&] { return runtime.exited(); }));
}

}  // namespace

// Starts Xvfb on the first free display number and points Qt's xcb platform
// at it.
int main(int argc, char** argv) {
    tarnwick_test::Child server;
    int display = 0;
    for (int candidate = 140; candidate < 240 && display == 0; ++candidate) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(candidate) + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(candidate)))
            continue;
        server = tarnwick_test::Child::spawn({"Xvfb", ":" + std::to_string(candidate), "-nolisten", "tcp", "-screen",
                                              "0", "1280x1024x24"});
        for (int i = 0; i < 500; ++i) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(candidate))) {
                display = candidate;
                break;
            }
            ::usleep(10'000);
        }
        if (display == 0) server.stop();
    }
    if (display == 0) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("DISPLAY", QByteArray(":") + QByteArray::number(display));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status;
    {
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    server.stop();
    return status;
}
