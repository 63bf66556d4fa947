// Without a Secret Service (no session bus at all, or a bus on which nothing
// provides one) every credential-store call fails with a message that says
// so, and nothing is written anywhere else. Its own program: libsecret keeps
// the session's service for the life of a process.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/dbus.hpp"
#include "support/messages.hpp"
#include "support/sshd.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace {

namespace credentials = wick_desktop::credentials;
using tarnwick_test::error_in_both;

TEST(NoSecretService, EveryCallSaysThatTheStoreIsUnavailable) {
    if (auto why = tarnwick_test::dbus_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::TempDir dir;
    auto catalog = wick_desktop::sqlite::Connection::open(dir.path() / "catalog.sqlite",
                                                          wick_desktop::sqlite::Mode::read_write_create);
    credentials::init(catalog);
    const auto store = credentials::system_store();
    const credentials::Entry entry{std::string(credentials::SFTP), "p"};

    tarnwick_test::PrivateBus empty_bus;
    const std::string sessions[] = {"unix:path=" + (dir.path() / "no-bus").string(), empty_bus.address()};
    for (const auto& address : sessions) {
        tarnwick_test::EnvGuard session("DBUS_SESSION_BUS_ADDRESS", address);
        auto [russian, english] = error_in_both([&] {
            credentials::Pending pending(store, {}, "Site");
            pending.write(credentials::SFTP, "p", "secret");
        });
        EXPECT_TRUE(english.starts_with(
            "Could not save the connection password to the system credential store: The system credential store "
            "is not available: no Secret Service is running in this session ("))
            << english;
        EXPECT_TRUE(russian.starts_with(
            "Не удалось сохранить пароль подключения в хранилище ОС: Хранилище паролей ОС недоступно: в сеансе не "
            "запущена служба Secret Service ("))
            << russian;
        // Reading fails the same way, also for an item that is not required:
        // an unreachable store is not a missing item.
        for (bool required : {true, false}) {
            auto read = error_in_both([&] { credentials::read(*store, catalog, credentials::SSH_KEY, "p", required); })
                            .second;
            EXPECT_TRUE(read.starts_with("Could not read the connection password from the system credential store: "
                                         "The system credential store is not available"))
                << read;
        }
        EXPECT_NE(tarnwick_test::error_of([&] { store->remove(entry); }), "no error");
    }
    EXPECT_TRUE(credentials::project_items(catalog, "p").empty());
}

}  // namespace
