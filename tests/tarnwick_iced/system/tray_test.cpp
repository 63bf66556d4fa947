// The tray channel and the browser opener.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/support.hpp"
#include "tarnwick_iced/system/open_url.hpp"
#include "tarnwick_iced/system/quit.hpp"
#include "tarnwick_iced/system/tray.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace {

using tarnwick_iced::tray::Request;
namespace i18n = wick_core::i18n;

}  // namespace

// The channel and the BLOCKED flag are shared by the whole process, so the test starts from a
// queue it has checked to be empty, and ends with an empty queue and BLOCKED back at false.
TEST(Tray, RequestsArriveOnceAndInOrder) {
    using namespace std::chrono_literals;
    EXPECT_FALSE(tarnwick_iced::tray::receive());
    // Sending from a second thread makes the requests cross threads. The repeated ShowWindow shows
    // that equal requests are not merged: three sends give three receives.
    std::thread menu([] {
        tarnwick_iced::tray::send(Request::ShowWindow);
        tarnwick_iced::tray::send(Request::Quit);
        tarnwick_iced::tray::send(Request::ShowWindow);
    });
    // The 10s gives the menu thread time to start, as this line may run before its first send.
    EXPECT_EQ(tarnwick_iced::tray::receive(10s), Request::ShowWindow);
    EXPECT_EQ(tarnwick_iced::tray::receive(10s), Request::Quit);
    EXPECT_EQ(tarnwick_iced::tray::receive(10s), Request::ShowWindow);
    menu.join();
    EXPECT_FALSE(tarnwick_iced::tray::receive());

    // The quit rule answers at once while not blocked and asks the App otherwise.
    tarnwick_iced::quit::BLOCKED = false;
    EXPECT_EQ(tarnwick_iced::quit::should_terminate(), tarnwick_iced::quit::Reply::TerminateNow);
    EXPECT_FALSE(tarnwick_iced::tray::receive());
    tarnwick_iced::quit::BLOCKED = true;
    EXPECT_EQ(tarnwick_iced::quit::should_terminate(), tarnwick_iced::quit::Reply::Cancel);
    // The request was queued on this thread inside should_terminate, so no wait is needed.
    EXPECT_EQ(tarnwick_iced::tray::receive(), Request::Quit);
    tarnwick_iced::quit::BLOCKED = false;
}

TEST(Browser, OpenerRunsWithTheAddressAndItsStatusCounts) {
    tarnwick_test::TempDir dir;
    const auto opener = dir.path() / "opener";
    const auto seen = dir.path() / "seen";
    // The script ends each argument with a bar, which makes split or extra arguments visible, and
    // exits with 4 for another address.
    tarnwick_test::write_file(opener, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + seen.string() +
                                          "'\n[ \"$1\" = 'https://example.org/?a=1&b=$(x)' ] || exit 4\n");
    ::chmod(opener.c_str(), 0755);
    // The address is one argument, untouched by any shell.
    EXPECT_NO_THROW(tarnwick_iced::browser::open_with(opener, "https://example.org/?a=1&b=$(x)"));
    EXPECT_EQ(tarnwick_test::read_file(seen), "https://example.org/?a=1&b=$(x)|");
    i18n::with_language(i18n::Language::English, [&] {
        try {
            tarnwick_iced::browser::open_with(opener, "https://other.example.org/");
            ADD_FAILURE() << "a failing opener passed";
        } catch (const wick_core::Error& error) {
            // An exit status of 4 gives the bare message, with no cause behind it.
            EXPECT_EQ(error.full(), "Could not open the website in your browser");
        }
        try {
            tarnwick_iced::browser::open_with(dir.path() / "missing", "https://example.org/");
            ADD_FAILURE() << "a missing opener passed";
        } catch (const wick_core::Error& error) {
            // Here a cause follows the colon. Its wording is left open and shown on failure.
            EXPECT_TRUE(error.full().starts_with("Could not open the website in your browser: ")) << error.full();
        }
    });
}
