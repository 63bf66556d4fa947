// Test labels: concurrency
// Remote folder sessions against the test sshd and a pyftpdlib server: one
// current session, replaced by a newer opening and ended by a close; the
// preparation limit; a stop while opening; the hand-over of a browsed SFTP
// connection to the saved project's next backup; listings racing openings
// and closes on several threads.
#include "wick_desktop/projects/folder_sessions.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/projects/preparations.hpp"
#include "wick_desktop/projects/project_save.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/catalog_fixture.hpp"
#include "support/ftpd.hpp"
#include "support/net.hpp"
#include "support/sshd.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/sftp/ssh.hpp"

namespace {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using tarnwick_test::CatalogFixture;
using wick_core::SecretString;
using wick_core::source::SourceConfig;
using wick_desktop::Profile;

const std::string ENDED = "The remote folder browsing session ended";
const std::string PASSWORD = "Tarnwick-folder-pw-1";

struct Peers {
    std::unique_ptr<tarnwick_test::Sshd> sshd;  // key sign-in of the current user
    tarnwick_test::SshKey key;
    std::unique_ptr<tarnwick_test::LocalUser> user;  // password sign-in (root only)
    std::unique_ptr<tarnwick_test::Sshd> password_sshd;
    std::unique_ptr<tarnwick_test::Pyftpd> ftp;
};
Peers* PEERS = nullptr;

class PeerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        wick_core::platform::ignore_sigpipe();
        PEERS = new Peers;
        if (tarnwick_test::Sshd::unavailable().empty()) {
            PEERS->sshd = std::make_unique<tarnwick_test::Sshd>();
            PEERS->key = PEERS->sshd->authorized_key("user_key");
            fs::create_directories(PEERS->sshd->files() / "site" / "public");
            fs::create_directories(PEERS->sshd->files() / "site" / "logs");
            PEERS->user = tarnwick_test::LocalUser::create(PASSWORD);
            if (PEERS->user) {
                tarnwick_test::Sshd::Options options;
                options.password = true;
                PEERS->password_sshd = std::make_unique<tarnwick_test::Sshd>(options);
            }
        }
        if (tarnwick_test::pyftpd_unavailable().empty()) {
            PEERS->ftp = std::make_unique<tarnwick_test::Pyftpd>(tarnwick_test::Pyftpd::Options{});
            fs::create_directories(PEERS->ftp->files() / "htdocs");
        }
    }
    void TearDown() override {
        delete PEERS;
        PEERS = nullptr;
    }
};
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// An SFTP source on `server` at its root, signed in as `user` with `method`.
SourceConfig sftp_on(const tarnwick_test::Sshd& server, const std::string& user, const std::string& method) {
    SourceConfig s;
    s.kind = "sftp";
    s.root = "/";
    s.host = "127.0.0.1";
    s.port = std::uint16_t(server.port());
    s.username = user;
    s.host_key = wick_core::source::inspect_host("127.0.0.1", s.port);
    s.auth.method = method;
    if (method == "key") s.auth.private_key = PEERS->key.private_key.string();
    return s;
}

SourceConfig sftp_source() { return sftp_on(*PEERS->sshd, tarnwick_test::current_user(), "key"); }
SourceConfig password_source() { return sftp_on(*PEERS->password_sshd, PEERS->user->name(), "password"); }

std::string open(wick_desktop::AppState& state, const SourceConfig& source, const std::string& project = "",
                 std::optional<std::string> typed = std::nullopt) {
    std::optional<SecretString> secret;
    if (typed) secret = SecretString(*typed);
    auto opened = i18n::with_language(i18n::Language::English, [&] {
        return wick_desktop::open_remote_directory(state, project, source, std::move(secret));
    });
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened.ok() ? *opened : std::string();
}

// The folder names of `path`, or the message.
std::string listed(wick_desktop::AppState& state, const std::string& id, std::optional<std::string> path) {
    auto listing = i18n::with_language(i18n::Language::English,
                                       [&] { return wick_desktop::list_remote_directory(state, id, path); });
    if (!listing) return listing.error();
    std::string out = listing->path + ":";
    for (const auto& name : listing->directories) out += " " + name;
    return out;
}

std::string kept_for(wick_desktop::AppState& state) {
    return state.reusable_session.with(
        [](std::shared_ptr<wick_desktop::ReusableSession>& kept) { return kept ? kept->project_id : std::string(); });
}

TEST(FolderSession, OpenListReplaceAndClose) {
    if (!PEERS->sshd) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    CatalogFixture fixture;
    auto& state = *fixture.state;
    const std::string site = fs::canonical(PEERS->sshd->files() / "site").string();
    const std::string first = open(state, sftp_source());
    EXPECT_EQ(listed(state, first, site), site + ": logs public");
    // A listing error keeps the session.
    EXPECT_NE(listed(state, first, site + "/missing").find("Could not read"), 0u);
    EXPECT_EQ(listed(state, first, site), site + ": logs public");

    const std::string second = open(state, sftp_source());
    EXPECT_NE(first, second);
    EXPECT_EQ(listed(state, first, site), ENDED);
    EXPECT_TRUE(wick_desktop::close_remote_directory(state, first).ok());  // not current: nothing changes
    EXPECT_EQ(listed(state, second, site + "/public"), site + "/public:");
    EXPECT_TRUE(wick_desktop::close_remote_directory(state, second).ok());
    EXPECT_EQ(listed(state, second, site), ENDED);
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

TEST(FolderSession, FtpListsTheLoginFolder) {
    if (!PEERS->ftp) GTEST_SKIP() << tarnwick_test::pyftpd_unavailable();
    CatalogFixture fixture;
    SourceConfig s;
    s.kind = "ftp";
    s.ftp.allow_insecure = true;
    s.root = "/";
    s.host = "127.0.0.1";
    s.port = std::uint16_t(PEERS->ftp->port());
    s.username = "tester";
    const std::string id = open(*fixture.state, s, "", "secret");
    EXPECT_EQ(listed(*fixture.state, id, std::nullopt), "/: htdocs");
    // A wrong password fails the opening and leaves no session behind.
    auto wrong = wick_desktop::open_remote_directory(*fixture.state, "", s, SecretString("wrong"));
    EXPECT_FALSE(wrong.ok());
    EXPECT_EQ(listed(*fixture.state, id, std::nullopt), ENDED);
    EXPECT_TRUE(fixture.state->folder_session.with([](auto& current) { return current == nullptr; }));
}

TEST(FolderSession, FifthPreparationAndAStopAreRefused) {
    if (!PEERS->sshd) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    CatalogFixture fixture;
    auto& state = *fixture.state;
    {
        std::vector<wick_desktop::PreparationSlot> busy;
        while (auto slot = wick_desktop::PreparationSlot::take()) busy.push_back(std::move(*slot));
        EXPECT_EQ(busy.size(), 4u);
        auto refused = i18n::with_language(i18n::Language::English, [&] {
            return wick_desktop::open_remote_directory(state, "", sftp_source(), std::nullopt);
        });
        EXPECT_EQ(refused.error(), "Previous credential or server requests are still finishing. Try again later.");
    }
    EXPECT_EQ(wick_desktop::ACTIVE_PREPARATIONS.load(), 0u);

    const SourceConfig source = sftp_source();
    wick_core::cancel::Cancellation stop;
    stop.request();
    auto scope = stop.enter();
    auto stopped = i18n::with_language(i18n::Language::English, [&] {
        return wick_desktop::open_remote_directory(state, "", source, std::nullopt);
    });
    EXPECT_EQ(stopped.error(), "The user stopped the backup");
    EXPECT_TRUE(state.folder_session.with([](auto& current) { return current == nullptr; }));
    EXPECT_EQ(wick_desktop::ACTIVE_PREPARATIONS.load(), 0u);
}

// A server that accepts and never says a word: the opening waits for its
// banner until a stop from another thread ends it, and the session it had
// registered is gone again.
TEST(FolderSession, StopWhileOpeningRemovesTheRegisteredSession) {
    if (!PEERS->sshd) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    CatalogFixture fixture;
    auto& state = *fixture.state;
    tarnwick_test::Listener silent;
    SourceConfig source = sftp_source();
    source.port = silent.port();
    wick_core::cancel::Cancellation stop;
    std::thread stopper([&] {
        while (state.folder_session.with([](auto& current) { return current == nullptr; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request();
    });
    auto stopped = [&] {
        auto scope = stop.enter();
        return i18n::with_language(i18n::Language::English, [&] {
            return wick_desktop::open_remote_directory(state, "", source, std::nullopt);
        });
    }();
    stopper.join();
    EXPECT_NE(stopped.error().find("The user stopped the backup"), std::string::npos) << stopped.error();
    EXPECT_TRUE(state.folder_session.with([](auto& current) { return current == nullptr; }));
    EXPECT_EQ(wick_desktop::ACTIVE_PREPARATIONS.load(), 0u);
}

TEST(FolderSession, SaveHandsAMatchingConnectionToTheNextBackup) {
    if (!PEERS->password_sshd) GTEST_SKIP() << "password sign-in needs root and the test sshd";
    CatalogFixture fixture;
    auto& state = *fixture.state;
    Profile project;
    project.name = "Site";
    project.source = password_source();

    // A new project browsed with a typed password: kept after the save.
    std::string session = open(state, project.source, "", PASSWORD);
    auto saved = wick_desktop::save_profile(state, project, {SecretString(PASSWORD), {}, {}}, session);
    ASSERT_TRUE(saved.ok()) << saved.error();
    project.id = *saved;
    EXPECT_EQ(kept_for(state), project.id);
    EXPECT_EQ(listed(state, session, "/"), ENDED);

    // Saved again without browsing and without a secret: still fits.
    ASSERT_TRUE(wick_desktop::save_profile(state, project, {}).ok());
    EXPECT_EQ(kept_for(state), project.id);
    // Another typed password than the connection was opened with: closed.
    ASSERT_TRUE(wick_desktop::save_profile(state, project, {SecretString("another-password"), {}, {}}).ok());
    EXPECT_EQ(kept_for(state), "");
    ASSERT_TRUE(wick_desktop::save_profile(state, project, {SecretString(PASSWORD), {}, {}}).ok());

    // Browsed with the stored password, saved with a changed port: closed.
    session = open(state, project.source, project.id);
    Profile moved = project;
    moved.source.port = std::uint16_t(tarnwick_test::free_port());
    ASSERT_TRUE(wick_desktop::save_profile(state, moved, {SecretString(PASSWORD), {}, {}}, session).ok());
    EXPECT_EQ(kept_for(state), "");

    // Browsed with the stored password, saved with a typed one: the secret
    // situation changed, so the connection is closed.
    ASSERT_TRUE(wick_desktop::save_profile(state, project, {SecretString(PASSWORD), {}, {}}).ok());
    session = open(state, project.source, project.id);
    ASSERT_TRUE(wick_desktop::save_profile(state, project, {SecretString(PASSWORD), {}, {}}, session).ok());
    EXPECT_EQ(kept_for(state), "");

    // Browsed and saved on the stored password: kept; a session opened for
    // another form is not taken by this save.
    session = open(state, project.source, project.id);
    ASSERT_TRUE(wick_desktop::save_profile(state, project, {}, session).ok());
    EXPECT_EQ(kept_for(state), project.id);
    session = open(state, project.source, "", PASSWORD);
    ASSERT_TRUE(wick_desktop::save_profile(state, project, {}, session).ok());
    EXPECT_NE(listed(state, session, "/"), ENDED);
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

TEST(FolderSession, DeletingTheProjectEndsItsSession) {
    if (!PEERS->sshd) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    CatalogFixture fixture;
    auto& state = *fixture.state;
    state.recovery_planned = true;
    state.recovery_complete = true;
    auto save = [&](const char* name) {
        Profile project;
        project.name = name;
        project.source = sftp_source();
        auto saved = wick_desktop::save_profile(state, project, {});
        EXPECT_TRUE(saved.ok()) << saved.error();
        return saved.ok() ? *saved : std::string();
    };
    const std::string kept = save("Kept");
    const std::string gone = save("Gone");

    // The form of another project browses: its session outlives the deletion.
    std::string session = open(state, sftp_source(), kept);
    ASSERT_TRUE(wick_desktop::deletion::project(state, gone).ok());
    EXPECT_NE(listed(state, session, "/"), ENDED);

    // The form of the deleted project browsed: its session ends with it.
    const std::string other = save("Other");
    session = open(state, sftp_source(), other);
    auto deleted = wick_desktop::deletion::project(state, other);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(listed(state, session, "/"), ENDED);
}

// Listings, openings and closes from several threads at once: every answer
// is a listing or the ended message, and the state stays consistent.
TEST(FolderSession, ListingsRaceOpeningsAndCloses) {
    if (!PEERS->sshd) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    CatalogFixture fixture;
    auto& state = *fixture.state;
    const std::string site = fs::canonical(PEERS->sshd->files() / "site").string();
    std::string first = open(state, sftp_source());
    std::mutex ids_mutex;
    std::vector<std::string> ids{first};
    std::atomic<int> listings{0}, unexpected{0}, listers_done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                std::string id;
                {
                    std::lock_guard lock(ids_mutex);
                    id = ids.back();
                }
                std::string answer = listed(state, id, site);
                if (answer == site + ": logs public") ++listings;
                else if (answer != ENDED) ++unexpected;
            }
            ++listers_done;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
            auto opened = wick_desktop::open_remote_directory(state, "", sftp_source(), std::nullopt);
            if (!opened) {
                ++unexpected;
                continue;
            }
            std::lock_guard lock(ids_mutex);
            ids.push_back(*opened);
        }
    });
    threads.emplace_back([&] {
        // Closing starts once a listing got through, so that a slow machine
        // cannot end every session before any listing runs.
        while (listings.load() == 0 && listers_done.load() < 3) std::this_thread::yield();
        for (int i = 0; i < 4; ++i) {
            std::string id;
            {
                std::lock_guard lock(ids_mutex);
                id = ids.back();
            }
            EXPECT_TRUE(wick_desktop::close_remote_directory(state, id).ok());
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(listings.load(), 0);
    const std::string last = open(state, sftp_source());
    EXPECT_EQ(listed(state, last, site), site + ": logs public");
    EXPECT_EQ(wick_desktop::ACTIVE_PREPARATIONS.load(), 0u);
}

}  // namespace
