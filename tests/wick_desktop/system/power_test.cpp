// Sleep prevention against a fake logind on a private bus: the inhibitor is
// asked for with our reason, held while the guard lives and released when it
// goes; refusals and unconfirmed inhibitors fail with their texts; without
// logind (or without any bus) the guard is an inactive no-op with a notice.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/dbus.hpp"
#include "support/messages.hpp"
#include "support/sshd.hpp"
#include "wick_desktop/system/power.hpp"

namespace {

using tarnwick_test::FakeLogind;
using tarnwick_test::PrivateBus;
using wick_core::i18n::Language;
using wick_core::i18n::with_language;
using wick_desktop::power::Awake;

class Power : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tarnwick_test::dbus_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    const std::string pid = std::to_string(::getpid());
    const std::string request = std::string("inhibit sleep|Tarnwick|") + wick_desktop::power::WHY + "|block|" + pid;
};

TEST_F(Power, HoldsTheInhibitorWhileTheGuardLives) {
    PrivateBus bus;
    FakeLogind logind(bus, FakeLogind::Mode::grant);
    {
        Awake awake = Awake::acquire_on(bus.address());
        EXPECT_TRUE(awake.active());
        EXPECT_FALSE(awake.notice());
        ASSERT_EQ(logind.records(), std::vector<std::string>{request});

        // A moved guard still holds the one inhibitor.
        Awake moved = std::move(awake);
        EXPECT_FALSE(awake.active());
        EXPECT_TRUE(moved.active());
        EXPECT_FALSE(logind.wait_for("released " + pid, 300));
    }
    EXPECT_TRUE(logind.wait_for("released " + pid));
}

TEST_F(Power, TheDefaultSystemBusIsTheOneTheEnvironmentNames) {
    PrivateBus bus;
    FakeLogind logind(bus, FakeLogind::Mode::grant);
    tarnwick_test::EnvGuard system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    Awake awake = Awake::acquire();
    EXPECT_TRUE(awake.active());
    EXPECT_EQ(logind.records(), std::vector<std::string>{request});
}

TEST_F(Power, ARefusalFailsWithTheBusError) {
    PrivateBus bus;
    FakeLogind logind(bus, FakeLogind::Mode::refuse);
    auto [russian, english] = tarnwick_test::error_in_both([&] { Awake::acquire_on(bus.address()); });
    EXPECT_EQ(english,
              "logind could not prevent automatic sleep (org.freedesktop.DBus.Error.AccessDenied: Permission denied)");
    EXPECT_EQ(russian,
              "logind не разрешил защиту от автоматического сна "
              "(org.freedesktop.DBus.Error.AccessDenied: Permission denied)");
}

TEST_F(Power, AnUnconfirmedInhibitorIsReleasedBeforeTheError) {
    PrivateBus bus;
    FakeLogind logind(bus, FakeLogind::Mode::unlisted);
    auto [russian, english] = tarnwick_test::error_in_both([&] { Awake::acquire_on(bus.address()); });
    EXPECT_EQ(english, "logind did not confirm that automatic sleep is disabled");
    EXPECT_EQ(russian, "logind не подтвердил защиту от сна");
    EXPECT_TRUE(logind.wait_for("released " + pid));
}

TEST_F(Power, WithoutLogindTheGuardIsANoOpWithANotice) {
    PrivateBus bus;  // a bus on which nobody owns logind's name
    tarnwick_test::TempDir nowhere;
    const std::string addresses[] = {bus.address(), "unix:path=" + (nowhere.path() / "no-bus").string()};
    for (const auto& address : addresses) {
        Awake english = with_language(Language::English, [&] { return Awake::acquire_on(address); });
        EXPECT_FALSE(english.active()) << address;
        EXPECT_EQ(english.notice(), "Sleep prevention is not available: logind is not reachable on the system D-Bus");
        Awake russian = with_language(Language::Russian, [&] { return Awake::acquire_on(address); });
        EXPECT_EQ(russian.notice(), "Защита от сна недоступна: logind не найден на системной шине D-Bus");
    }
}

}  // namespace
