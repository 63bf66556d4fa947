// Installation and the supervised restart as real processes: program folders
// holding the test program (the real update modes with short waits), a
// package made with GNU tar and signed with minisign, served by a local
// nginx over HTTPS. This test program is a child subreaper, so an orphaned
// supervisor is adopted by it rather than by process 1, as a user's service
// manager adopts it.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"
#include "support/update_channel.hpp"
#include "tarnwick_iced/system/catalog.hpp"
#include "tarnwick_iced/updater/update_install.hpp"
#include "tarnwick_iced/updater/update_restart.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using namespace tarnwick_iced::updater;
using tarnwick_iced::updater::platform::app_executable;
using tarnwick_test::read_file;
using tarnwick_test::write_file;

using tarnwick_test::error_of;

// Registered while statics are initialised, before the tests run. GoogleTest takes ownership, so
// the object is not deleted here, and the pointer exists just to have something to initialise.
const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

// The same instant as PUB_DATE, written in seconds. One goes into the signed comment and the other
// into the manifest, and installation compares them, so they must be changed together.
constexpr std::uint64_t RELEASED_AT = 1'700'000'000;
const std::string PUB_DATE = "2023-11-14T22:13:20Z";

// Collects every child that has already ended, without waiting for the others. The loop stops at
// 0, when the rest still run, and at -1, when there are no children. It takes any child's exit
// status, so it must not run while a test still needs one.
void reap_orphans() {
    int status;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// Polls every 20 ms on the steady clock, which changes to the system time do not affect. Reaping
// before each check keeps ended processes from staying zombies while the condition is tested.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        reap_orphans();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

// The work folders and staged bundles of an update share this prefix. An empty result means that
// the update has cleaned up after itself.
std::vector<std::string> temp_folders(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(TEMP_PREFIX)) out.push_back(entry.path().filename());
    return out;
}

// Returns the values of all rows joined without separators, which suits the queries here as each
// gives one value. When opening or the statement fails, the text stays empty and the comparison in
// the test fails.
std::string query(const fs::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    // Opened read-only, so that looking at a missing catalog does not create one.
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* user, int n, char** values, char**) {
            // SQLite passes a null pointer for an SQL NULL, and appending that to a string would
            // be undefined.
            for (int i = 0; i < n; ++i) *static_cast<std::string*>(user) += values[i] ? values[i] : "NULL";
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

// Drives an update from outside, through real processes. publish puts a signed release on the
// server, and install runs the old program to its end. The restart goes on after that in processes
// this test did not start itself, so tests wait with eventually and settled and then read the
// event log, the output and the behaviour file in the bundle.
class Update : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Server and key are made once and shared by the suite. The folders with the installed
        // program and its data belong to the single test.
        server = new tarnwick_test::HttpsServer();
        key = new tarnwick_test::SigningKey();
    }
    static void TearDownTestSuite() {
        delete key;
        delete server;
    }
    void SetUp() override {
        apps = dir.path() / "apps";
        data = dir.path() / "data";
        fs::create_directories(apps);
        // The last argument is the text that installed_behaviour reads back. It starts with the
        // version, so it shows which bundle is in place after an update or a rollback.
        installed = tarnwick_test::make_bundle(apps, "Tarnwick.app", UPDATE_PROGRAM, "0.2.7", "0.2.7 confirm");
        write_file(dir.path() / "key.txt", key->public_key());
    }
    // Picks up processes that ended after the test's last poll, so they are not left for the next
    // test.
    void TearDown() override { reap_orphans(); }

    // Publishes a release 0.3.0 whose program behaves as `action`; returns
    // the manifest's address.
    std::string publish(const std::string& action, const std::string& comment = "") {
        const fs::path build = dir.path() / "build";
        // Without this, files of an earlier release in the same test could end up in the new
        // package.
        fs::remove_all(build);
        tarnwick_test::make_bundle(build, "Tarnwick.app", UPDATE_PROGRAM, "0.3.0", "0.3.0 " + action);
        // The number gives every release of one test its own package and manifest, so earlier
        // addresses stay valid while later ones are published.
        const std::string name = "pkg-" + std::to_string(++published) + ".tar.gz";
        package = server->www() / name;
        tarnwick_test::make_package(package, build, "Tarnwick.app");
        // An empty comment stands for fields that agree with the manifest. A test passes its own
        // to make the two disagree.
        const std::string signature =
            key->sign(package, comment.empty() ? "version:0.3.0\treleased_at:" + std::to_string(RELEASED_AT) : comment);
        const std::string manifest = "updates/" + std::to_string(published) + ".json";
        fs::create_directories(server->www() / "updates");
        // The package address is an HTTPS address on the same server, so the certificate file
        // handed to install covers the manifest and the download.
        write_file(server->www() / manifest,
                   R"({"version":"0.3.0","pub_date":")" + PUB_DATE + R"(","platforms":{"linux-x86_64":{"url":")" +
                       server->url("/" + name) + R"(","signature":")" + signature + "\"}}}");
        return server->url("/" + manifest);
    }

    // Runs the installed (old) program's installation; returns its exit
    // status.
    int install(const std::string& manifest, std::optional<std::uint64_t> limit = std::nullopt) {
        // The key and the certificate authority are passed as files, because the installation
        // happens in another process.
        std::vector<std::string> argv = {app_executable(installed).string(), "install", manifest,
                                         (dir.path() / "key.txt").string(), server->ca_file().string(), data.string()};
        // The optional last argument is the largest package size in bytes. Without it the program
        // uses its own limit.
        if (limit) argv.push_back(std::to_string(*limit));
        // This is the status of the old program alone. A 0 does not yet say that the new version
        // has started or confirmed.
        return tarnwick_test::Child::spawn(argv, dir.path() / "output.log").wait();
    }

    // The folders of an update to 0.3.0 that confirms, as the old program
    // leaves them for the supervisor: the work folder and the staged bundle.
    std::pair<fs::path, fs::path> stage_confirming_update() {
        { auto opened = tarnwick_iced::catalog::open(data, false); }
        // The block above has created the catalog and let go of it again, so the supervisor finds
        // one that is not in use.
        const fs::path work = apps / ".tarnwick-update-abc123";
        fs::create_directories(work);
        tarnwick_test::make_bundle(dir.path() / "build", "Tarnwick.app", UPDATE_PROGRAM, "0.3.0", "0.3.0 confirm");
        // The names follow what valid_stage accepts: the common prefix, with .app for the staged
        // bundle and without it for the work folder, both directly beside the installed bundle.
        const fs::path staged = apps / ".tarnwick-update-def456.app";
        // A rename works here because both folders lie under the same temporary folder and so on
        // one file system.
        fs::rename(dir.path() / "build" / "Tarnwick.app", staged);
        return {work, staged};
    }

    // The log is missing until the first event is written. An empty text lets the polling start
    // before that.
    std::string events() const {
        std::error_code ec;
        return fs::exists(data / "events.log", ec) ? read_file(data / "events.log") : "";
    }
    std::string installed_behaviour() const { return read_file(installed / "Contents" / "behaviour"); }
    std::string output() const { return read_file(dir.path() / "output.log"); }
    // The event alone is not the end of an update, since temporary folders may still be there.
    // Both conditions together mark the point where results can be compared.
    bool settled(const std::string& last_event) const {
        return events().find(last_event) != std::string::npos && temp_folders(apps).empty();
    }

    static tarnwick_test::HttpsServer* server;
    static tarnwick_test::SigningKey* key;
    tarnwick_test::TempDir dir;
    // package is the file published last. Tests that need its size or sign it again must do so
    // before the next publish.
    fs::path apps, data, installed, package;
    int published = 0;
};

tarnwick_test::HttpsServer* Update::server = nullptr;
tarnwick_test::SigningKey* Update::key = nullptr;

}  // namespace

TEST_F(Update, InstallsRestartsAndConfirms) {
    const std::string manifest = publish("confirm");
    // A package of exactly the limit is accepted.
    ASSERT_EQ(install(manifest, fs::file_size(package)), 0) << output();
    ASSERT_TRUE(eventually([&] { return settled("0.3.0 ready confirm"); })) << events() << output();
    // The whole log is compared, so a second start or a rollback would show up as an extra line.
    EXPECT_EQ(events(), "installing 0.3.0\n0.3.0 ready confirm\n");
    EXPECT_EQ(installed_behaviour(), "0.3.0 confirm");
    // The metadata must come from the new bundle too, not just the behaviour file.
    EXPECT_EQ(read_file(installed / "Contents" / "Info.plist").find("0.2.7"), std::string::npos);
    EXPECT_EQ(temp_folders(apps), std::vector<std::string>{});
    // The schema version after a confirmed update. The rollback test below expects the same number
    // after a version that changed it.
    EXPECT_EQ(query(data / "catalog.sqlite", "PRAGMA user_version"), "3");
}

TEST_F(Update, ANewVersionThatExitsIsRolledBackWithItsCatalogChanges) {
    const std::string manifest = publish("migrate");
    ASSERT_EQ(install(manifest), 0) << output();
    ASSERT_TRUE(eventually([&] { return settled("0.2.7 rolled-back"); })) << events() << output();
    // The new version got as far as writing its event and then ended without confirming. The third
    // line comes from the old program, started again with the news that it was restored.
    EXPECT_EQ(events(), "installing 0.3.0\n0.3.0 ready migrate\n0.2.7 rolled-back confirm\n");
    EXPECT_EQ(installed_behaviour(), "0.2.7 confirm");
    // The schema change of the new version was undone.
    EXPECT_EQ(query(data / "catalog.sqlite", "PRAGMA user_version"), "3");
    // Checked besides the version number, because resetting the number alone would leave the new
    // object in the catalog.
    EXPECT_EQ(query(data / "catalog.sqlite", "SELECT count(*) FROM sqlite_master WHERE name = 'upgraded'"), "0");
    // The programs run as processes of their own and print in Russian here. with_language changes
    // the language of the test process and does not reach them. The status is part of the message,
    // so it must be the one the new program ended with.
    EXPECT_NE(output().find("Обновлённый «Пелко» завершился до открытия каталога (exit status: 4)"), std::string::npos)
        << output();
}

TEST_F(Update, ANewVersionThatHangsIsStoppedAndASecondInstanceIsRefused) {
    const std::string manifest = publish("hang");
    ASSERT_EQ(install(manifest), 0) << output();
    // Waits just for the start of the new version, not for the end of the update. The lock is
    // checked in the time between this event and the rollback, while the new version hangs.
    ASSERT_TRUE(eventually([&] { return events().find("0.3.0 ready hang") != std::string::npos; })) << output();
    // While the supervisor holds the update lock, a window program is refused.
    i18n::with_language(i18n::Language::English, [&] {
        EXPECT_NE(error_of([&] { tarnwick_iced::catalog::open(data, false); })
                      .find("An update of Пелко is being installed"),
                  std::string::npos);
    });
    ASSERT_TRUE(eventually([&] { return settled("0.2.7 rolled-back"); })) << events() << output();
    EXPECT_EQ(installed_behaviour(), "0.2.7 confirm");
    // The reason differs from the one for a version that exits: this one did not confirm in time.
    EXPECT_NE(output().find("Обновлённый «Пелко» не подтвердил открытие каталога вовремя"), std::string::npos);
    // The hung version was stopped: the catalog opens again.
    EXPECT_EQ(error_of([&] { tarnwick_iced::catalog::open(data, false); }), "no error");
}

TEST_F(Update, ASupervisorWhoseOldProgramIsGoneRunsUnderAnyParent) {
    // The old program has ended and this process, not process 1, is the
    // supervisor's parent.
    pid_t gone = tarnwick_test::Child::spawn({"true"}).pid();
    const auto [work, staged] = stage_confirming_update();
    // The order of the arguments is the old program's process id, the data folder, the work folder
    // and the staged bundle. An id that no longer names a process is accepted, although a living
    // process that is not the parent is refused further down.
    std::vector<std::string> argv = {app_executable(installed).string(), "--supervise-update", std::to_string(gone),
                                     data.string(), work.string(), staged.string()};
    EXPECT_EQ(tarnwick_test::Child::spawn(argv, dir.path() / "output.log").wait(), 0) << output();
    // The new version confirms in a process of its own, so its results are waited for even after
    // the supervisor has ended with 0.
    ASSERT_TRUE(eventually([&] { return settled("0.3.0 ready confirm"); })) << events() << output();
    EXPECT_EQ(installed_behaviour(), "0.3.0 confirm");
}

TEST_F(Update, ASupervisorWhoseOldProgramHasEndedButIsNotYetReapedRuns) {
    // The old program ends before the supervisor looks at it, and its parent
    // (this process) has not reaped it yet: the supervisor is already
    // re-parented while the old program's id still names a zombie. The old
    // program here is a shell that starts a second shell and ends; that one
    // waits until it is re-parented and then becomes the supervisor.
    const auto [work, staged] = stage_confirming_update();
    const fs::path pid_file = dir.path() / "supervisor.pid";
    using tarnwick_test::sh_quote;
    // The id is written to a second file and then moved, so the test cannot read half a number.
    // Field 4 of the stat file is the parent's id, and the loop runs until that is no longer the
    // old program. exec keeps the process id, so the number written by the shell is also that of
    // the supervisor.
    const std::string supervisor =
        "echo $$ > " + sh_quote(pid_file.string() + ".new") + " && mv " + sh_quote(pid_file.string() + ".new") + " " +
        sh_quote(pid_file.string()) + "\n" +
        "while [ \"$(cut -d ' ' -f 4 /proc/$$/stat)\" = \"$1\" ]; do sleep 0.01; done\n" +
        "exec " + sh_quote(app_executable(installed).string()) + " --supervise-update \"$1\" " + sh_quote(data.string()) +
        " " + sh_quote(work.string()) + " " + sh_quote(staged.string());
    // The outer shell passes its own id as the first argument of the inner one, puts that in the
    // background and ends at once. This makes the inner shell an orphan, and the test process, as
    // subreaper, becomes its parent.
    auto old_program =
        tarnwick_test::Child::spawn({"sh", "-c", "sh -c " + sh_quote(supervisor) + " sh $$ & exit 0"}, dir.path() / "output.log");
    // The supervisor is waited for by its id alone, so that the old program
    // stays unreaped until the supervisor has ended.
    pid_t supervisor_pid = 0;
    // -1 means that the supervisor has not ended. A status from waitpid for an ended process does
    // not take that value.
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // eventually cannot be used for this wait. It reaps any child and would collect the old
    // program, which must stay a zombie here.
    while (status == -1 && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        // The file appears complete because of the move, so it is read once and the id is kept.
        if (supervisor_pid == 0 && fs::exists(pid_file, ec)) supervisor_pid = std::stoi(read_file(pid_file));
        int raw = 0;
        // Until the supervisor has been re-parented it is not a child of this process, and waitpid
        // returns -1. The loop then just tries again.
        if (supervisor_pid != 0 && ::waitpid(supervisor_pid, &raw, WNOHANG) == supervisor_pid) status = raw;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(status, -1) << "the supervisor did not end: " << output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
    // Collects the zombie now that the supervisor is done. It must happen before eventually below,
    // which would take this status away.
    EXPECT_EQ(old_program.wait(), 0);
    ASSERT_TRUE(eventually([&] { return settled("0.3.0 ready confirm"); })) << events() << output();
    EXPECT_EQ(installed_behaviour(), "0.3.0 confirm");
}

// Each case is a manifest whose installation must fail after the release has been found, for its
// size, its signed fields or its signature.
TEST_F(Update, RefusedInstallationsLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::uint64_t> limit;
        std::string expected;
    };
    tarnwick_test::SigningKey other;
    std::vector<Case> cases;
    cases.push_back({"too large", publish("confirm"), std::nullopt, "Пакет обновления слишком велик"});
    // One byte below the real size, the counterpart to the first test, where a limit of exactly
    // the size passes. It is read here because the next publish makes package name another file.
    cases.back().limit = fs::file_size(package) - 1;
    // The signature is good, but it vouches for 0.3.1 while the manifest announces 0.3.0.
    cases.push_back({"another version signed", publish("confirm", "version:0.3.1\treleased_at:1700000000"),
                     std::nullopt, "Подписанная версия пакета не совпадает с манифестом"});
    // The manifest is filled in by the block below, once the package has been signed again.
    cases.push_back({"legacy signature", "", std::nullopt, "устаревшем формате minisign"});
    {
        // The same package signed in the legacy form.
        std::string manifest = publish("confirm");
        // The fields are the right ones, so the format is the one thing left to refuse.
        const std::string legacy =
            key->sign(package, "version:0.3.0\treleased_at:" + std::to_string(RELEASED_AT), true);
        const fs::path path = server->www() / "updates" / (std::to_string(published) + ".json");
        std::string text = read_file(path);
        // 13 is the length of the searched text, so the position is that of the first character of
        // the signature. The signature then runs up to the next quote, as base64 contains none.
        auto at = text.find(R"("signature":")") + 13;
        text.replace(at, text.find('"', at) - at, legacy);
        write_file(path, text);
        cases.back().manifest = manifest;
    }
    {
        // A package signed by another key.
        std::string manifest = publish("confirm");
        // The signature fits the package bytes, but its key is not the one the installed program
        // was given.
        const std::string foreign = other.sign(package, "version:0.3.0\treleased_at:" + std::to_string(RELEASED_AT));
        const fs::path path = server->www() / "updates" / (std::to_string(published) + ".json");
        std::string text = read_file(path);
        auto at = text.find(R"("signature":")") + 13;
        text.replace(at, text.find('"', at) - at, foreign);
        write_file(path, text);
        cases.push_back({"foreign key", manifest, std::nullopt, "key id mismatch"});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(install(c.manifest, c.limit), 1) << c.name;
        EXPECT_NE(output().find(c.expected), std::string::npos) << c.name << ": " << output();
        // Checked after every case and not once at the end, so a leftover is reported under the
        // case that caused it.
        EXPECT_EQ(temp_folders(apps), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(installed_behaviour(), "0.2.7 confirm") << c.name;
    }
    reap_orphans();
    // Not even the "installing" event was written, the first line of an installation that goes
    // ahead.
    EXPECT_EQ(events(), "");
}

TEST_F(Update, AReadOnlyApplicationFolderNeedsWriteAccess) {
    // Room for the program as built, which a sanitizer build makes large.
    tarnwick_test::Tmpfs disk(std::filesystem::file_size(UPDATE_PROGRAM) + (64ull << 20));
    // Mounting needs rights that not every test environment grants, so the test is skipped with
    // the reason instead of failing.
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    // From here on install and installed_behaviour work on the bundle in the mounted folder.
    installed = tarnwick_test::make_bundle(disk.path(), "Tarnwick.app", UPDATE_PROGRAM, "0.2.7", "0.2.7 confirm");
    // The bundle had to be created first. A read-only mount stops root as well, which removing
    // permission bits would not do.
    ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(install(publish("confirm")), 1);
    EXPECT_NE(output().find("Для установки нужны права записи в папку приложения"), std::string::npos) << output();
    EXPECT_EQ(temp_folders(disk.path()), std::vector<std::string>{});
    EXPECT_EQ(installed_behaviour(), "0.2.7 confirm");
    ::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT, nullptr);
}

TEST_F(Update, InstallationChecksBeforeItDownloads) {
    const std::string address = publish("confirm");
    const Channel channel{address, key->public_key(), server->ca_file()};
    // This test calls the installation in its own process, so it needs an open application state.
    // The calls below carry their full name because the fixture has an install of its own.
    auto state = wick_desktop::open_app_state(data);
    std::optional<Release> release = check(channel);
    ASSERT_TRUE(release);
    i18n::with_language(i18n::Language::English, [&] {
        {
            // The permit is held for this block alone. Once it is given back, the later calls get
            // past this check and reach the next ones.
            auto permit = state->operation_lock.try_acquire();
            EXPECT_EQ(error_of([&] { tarnwick_iced::updater::install(*state, *release, channel); }), "Wait for the backup or restore to finish");
        }
        EXPECT_EQ(error_of([&] { tarnwick_iced::updater::install(*state, *release, Channel{}); }),
                  "An update channel is not configured for this build.");
        // The release shown earlier is compared with a freshly fetched manifest, and a difference
        // of one second in the date is enough to refuse it.
        Release changed = *release;
        changed.published_at += 1;
        EXPECT_EQ(error_of([&] { tarnwick_iced::updater::install(*state, changed, channel); }),
                  "The available release has changed. Check for updates again");
        // This test program does not run from a program folder.
        EXPECT_EQ(error_of([&] { tarnwick_iced::updater::install(*state, *release, channel); }), "Launch Пелко from its .app bundle");
        // Here the channel changes, not the release. The message shows that the manifest is looked
        // at before the place of the running program, which would be refused too.
        Channel older{server->url("/updates/older.json"), key->public_key(), server->ca_file()};
        write_file(server->www() / "updates" / "older.json", R"({"version":"0.2.7"})");
        EXPECT_EQ(error_of([&] { tarnwick_iced::updater::install(*state, *release, older); }), "No updates available");
    });
}

TEST_F(Update, ProgramFoldersAndTheirExecutable) {
    namespace p = platform;
    const fs::path exe = app_executable(installed);
    EXPECT_EQ(p::installed_bundle(exe), installed);
    fs::copy_file(exe, dir.path() / "copy");
    fs::create_symlink(dir.path() / "copy", dir.path() / "link");
    fs::create_directories(dir.path() / "Plain" / "Contents" / "MacOS");
    fs::copy_file(exe, dir.path() / "Plain" / "Contents" / "MacOS" / "tarnwick-iced");
    i18n::with_language(i18n::Language::English, [&] {
        // A bare copy, a link to it, and a folder with the right layout inside but without the
        // .app ending.
        for (const fs::path& outside : {dir.path() / "copy", dir.path() / "link",
                                        dir.path() / "Plain" / "Contents" / "MacOS" / "tarnwick-iced"})
            EXPECT_EQ(error_of([&] { p::installed_bundle(outside); }), "Launch Пелко from its .app bundle") << outside;

        const Version v027 = Version::parse("0.2.7");
        EXPECT_EQ(error_of([&] { p::validate_bundle(installed, v027); }), "no error");
        EXPECT_EQ(error_of([&] { p::validate_bundle(installed, Version::parse("0.2.8")); }),
                  "The bundle version differs from the update version");
        const fs::path plist = installed / "Contents" / "Info.plist";
        // A wrong identifier and a wrong executable name share one message. Then come a missing
        // version, one with two numbers, a list where a dictionary belongs, and text that is no
        // property list.
        const std::pair<std::string, std::string> metadata[] = {
            {tarnwick_test::info_plist("app.other", "tarnwick-iced", "0.2.7"), "The package is for a different app"},
            {tarnwick_test::info_plist("app.tarnwick.iced", "other", "0.2.7"), "The package is for a different app"},
            {R"(<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>app.tarnwick.iced</string>)"
             R"(<key>CFBundleExecutable</key><string>tarnwick-iced</string></dict></plist>)",
             "The Linux bundle version is missing"},
            {tarnwick_test::info_plist("app.tarnwick.iced", "tarnwick-iced", "0.2"), "invalid semantic version"},
            {R"(<plist version="1.0"><array/></plist>)", "not a dictionary"},
            {"not a property list", "not a property list"},
        };
        // The property list is not put back afterwards. The signing checks below pass and fail
        // without needing a valid one.
        for (const auto& [text, expected] : metadata) {
            write_file(plist, text);
            EXPECT_NE(error_of([&] { p::validate_bundle(installed, v027); }).find(expected), std::string::npos)
                << text;
        }
        EXPECT_EQ(error_of([&] { p::verify_codesign(installed, std::nullopt); }), "no error");
        // A requirement leads to an error here instead of being ignored.
        EXPECT_NE(error_of([&] { p::verify_codesign(installed, "anchor apple generic"); }), "no error");
        ::chmod(exe.c_str(), 0644);
        EXPECT_NE(error_of([&] { p::verify_codesign(installed, std::nullopt); }).find("is not executable"),
                  std::string::npos);
        fs::remove(exe);
        // The property list is still the unreadable text from the last row, yet the message is
        // about the executable, so that is checked first.
        EXPECT_EQ(error_of([&] { p::validate_bundle(installed, v027); }), "The app bundle is missing its executable");
    });
}

TEST_F(Update, TheSupervisorRefusesBadArgumentsBeforeTouchingAnything) {
    const fs::path work = apps / ".tarnwick-update-abc123";
    const fs::path staged = apps / ".tarnwick-update-def456.app";
    // It has a valid name and exists, but lies outside the folder of the installed bundle.
    const fs::path elsewhere = dir.path() / ".tarnwick-update-ghi789";
    for (const auto& folder : {work, staged, elsewhere}) fs::create_directories(folder);
    // The test is the real parent of each supervisor it spawns, so its own id is the one that
    // passes the parent check.
    const std::string me = std::to_string(::getpid());
    const std::string usage = "Использование: tarnwick-iced";
    const std::string atomic = "Не удалось атомарно заменить пакет «Пелко»";
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    // After the process ids come a relative data folder and a wrong number of arguments. The other
    // rows break the rules for the two folders: a work folder with .app, a staged one without it,
    // the pair swapped, a folder elsewhere, a bundle without the prefix and one that does not
    // exist.
    const Case cases[] = {
        {{"1", data, work, staged}, "Некорректный PID родительского процесса"},  // alive, not the parent
        {{"x" + me, data, work, staged}, "Некорректный PID родительского процесса"},
        {{me, "data", work, staged}, usage},
        {{me, data, work}, usage},
        {{me, data, work, staged, "more"}, "Слишком много аргументов"},
        {{me, data, work, work}, atomic},
        {{me, data, staged, staged}, atomic},
        {{me, data, work, apps / ".tarnwick-update-abc123"}, atomic},
        {{me, data, staged, work}, atomic},
        {{me, data, elsewhere, staged}, atomic},
        {{me, data, work, installed}, atomic},
        {{me, data, work, apps / ".tarnwick-update-missing.app"}, atomic},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {app_executable(installed).string(), "--supervise-update"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(tarnwick_test::Child::spawn(argv, dir.path() / "output.log").wait(), 1);
        EXPECT_NE(output().find(c.expected), std::string::npos) << c.arguments.back() << ": " << output();
    }
    // The two are the work folder and the staged bundle made above. Refusing the arguments must
    // not remove them.
    EXPECT_EQ(temp_folders(apps).size(), 2u);
    EXPECT_EQ(installed_behaviour(), "0.2.7 confirm");

    // The old program (this test) does not end: the supervisor gives up.
    std::vector<std::string> argv = {app_executable(installed).string(), "--supervise-update", me, data, work, staged};
    // These arguments are all valid. The supervisor waits for the old program to end, which cannot
    // happen while this test waits for the supervisor, so its time runs out.
    EXPECT_EQ(tarnwick_test::Child::spawn(argv, dir.path() / "output.log").wait(), 1);
    EXPECT_NE(output().find("Предыдущая версия ещё работает"), std::string::npos) << output();
    // Giving up leaves both folders and the installed bundle as they were.
    EXPECT_EQ(temp_folders(apps).size(), 2u);
    EXPECT_EQ(installed_behaviour(), "0.2.7 confirm");
}

TEST(UpdateStages, ValidStage) {
    tarnwick_test::TempDir dir;
    const fs::path apps = dir.path();
    fs::create_directories(apps / ".tarnwick-update-abc123");
    fs::create_directories(apps / ".tarnwick-update-abc123.app");
    fs::create_directories(apps / "other");
    // The link has a valid name and points to a valid bundle, so being a link is the one thing
    // that can rule it out.
    fs::create_directory_symlink(apps / ".tarnwick-update-abc123.app", apps / ".tarnwick-update-link.app");
    using platform::restart::valid_stage;
    // The last argument says which kind is expected: true for a staged bundle, whose name must end
    // in .app, and false for a work folder, whose name must not. The wrong kind is refused either
    // way.
    EXPECT_TRUE(valid_stage(apps / ".tarnwick-update-abc123", apps, false));
    EXPECT_TRUE(valid_stage(apps / ".tarnwick-update-abc123.app", apps, true));
    EXPECT_FALSE(valid_stage(apps / ".tarnwick-update-abc123", apps, true));
    EXPECT_FALSE(valid_stage(apps / ".tarnwick-update-abc123.app", apps, false));
    EXPECT_FALSE(valid_stage(apps / "other", apps, false));
    EXPECT_FALSE(valid_stage(apps / ".tarnwick-update-link.app", apps, true));
    EXPECT_FALSE(valid_stage(apps / ".tarnwick-update-none", apps, false));
    // The folder exists under a valid name, but it must lie directly in the folder that is passed.
    EXPECT_FALSE(valid_stage(apps / ".tarnwick-update-abc123", apps / "other", false));
}

TEST(UpdateStages, ExchangeSwapsTwoFolders) {
    tarnwick_test::TempDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    write_file(dir.path() / "a" / "f", "a");
    write_file(dir.path() / "b" / "f", "b");
    platform::exchange(dir.path() / "a", dir.path() / "b");
    EXPECT_EQ(read_file(dir.path() / "a" / "f"), "b");
    EXPECT_EQ(read_file(dir.path() / "b" / "f"), "a");
    i18n::with_language(i18n::Language::English, [&] {
        // A plain rename to a missing name would succeed. The error shows that both sides must
        // exist for a swap.
        EXPECT_NE(error_of([&] { platform::exchange(dir.path() / "a", dir.path() / "missing"); })
                      .find("Could not replace the Пелко bundle atomically"),
                  std::string::npos);
    });
}

TEST(UpdateStartup, Modes) {
    // std::get throws when startup decides on anything but going on, so an unexpected outcome
    // fails the test.
    auto go = [](std::vector<std::string> args) {
        return std::get<StartupOutcome::Continue>(startup(args).value);
    };
    auto ready = go({"--update-ready", "/w/ready", "--data-dir", "/d"});
    EXPECT_EQ(ready.ready_marker, fs::path("/w/ready"));
    EXPECT_FALSE(ready.rolled_back);
    EXPECT_EQ(ready.remaining, (std::vector<std::string>{"--data-dir", "/d"}));
    // The flag for waiting and its number are used up as well and do not reach the remaining
    // arguments.
    auto back = go({"--update-rolled-back", "--wait-for-parent", "1", "--data-dir", "/d"});
    EXPECT_TRUE(back.rolled_back);
    EXPECT_EQ(back.remaining, (std::vector<std::string>{"--data-dir", "/d"}));
    EXPECT_EQ(go({"--version"}).remaining, std::vector<std::string>{"--version"});
    // A plus sign before the process id is accepted.
    EXPECT_EQ(go({"--wait-for-parent", "+1"}).remaining, std::vector<std::string>{});
    i18n::with_language(i18n::Language::English, [&] {
        // This process's parent is alive: waiting for it times out.
        Waits waits;
        // Short waits let the time run out after 50 ms, with a look every 10 ms.
        waits.parent = std::chrono::milliseconds(50);
        waits.parent_poll = std::chrono::milliseconds(10);
        EXPECT_EQ(error_of([&] { wait_until_parent_exits(::getppid(), waits); }), "The previous version is still running");
        // This number is 2 to the power of 32, one more than 32 bits can hold. It must be refused
        // and not wrap round to 0.
        EXPECT_EQ(error_of([&] { go({"--wait-for-parent", "4294967296"}); }), "Invalid parent process ID");
    });
}
