// Whole backups of projects with a database, end to end against real peers:
// an SFTP site on the test sshd with a MariaDB dump taken over the site's own
// SSH session, and a database-only PostgreSQL project. Each archive is
// verified, restored, and its dump restored into a second server with the
// commands its RESTORE.txt gives. Links cut in the middle of a dump fail the
// dump and leave nothing behind.
// The remote dump folders under /tmp are shared by every such program here.
// Test locks: remote-dump-folders
#include "wick_core/database/backup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/member_checks.hpp"
#include "support/databases.hpp"
#include "support/messages.hpp"
#include "support/relay.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/database/ssh.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/live/sftp_source.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/sftp/sftp.hpp"
#include "wick_core/uuid.hpp"

namespace fs = std::filesystem;
using namespace wick_core;
using namespace wick_core::database;
using tarnwick_test::error_in_english;

namespace {

// Holds a double quote, a space, a backslash, an apostrophe, a colon, a tab and a newline, so a
// dump only succeeds if the password is escaped correctly on its way to the utility.
const std::string MARIADB_PASSWORD = "Ca\"n \\a'r:y\t\nX9";
// Has no newline, unlike the MariaDB one, because a pgpass file cannot carry it. Both passwords
// share the piece r:y plus a tab, which the archive search below looks for.
const std::string POSTGRES_PASSWORD = "Ca\"n \\a'r:y\tP7";
const std::string PROFILE = "5b0c4f0e-6f7a-4b43-9d7e-2f1d8a6c3b11";

// The servers the tests share. A null pointer stands for a server that is not available on this
// machine; tests check the ones they need and skip themselves.
struct Peer {
    std::unique_ptr<tarnwick_test::Sshd> sshd;
    tarnwick_test::SshKey key;
    std::unique_ptr<tarnwick_test::MariaDbServer> mariadb;
    std::unique_ptr<tarnwick_test::PostgresServer> postgres;
};
// Points into the Servers environment between its SetUp and TearDown and is null outside that
// time. The fixture skips its tests while it is null.
Peer* PEER = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override {
        // Links are cut on purpose here, and on POSIX a write to a closed connection raises
        // SIGPIPE, which would by default end the whole test program instead of returning an
        // error.
        platform::ignore_sigpipe();
        peer_.mariadb = tarnwick_test::MariaDbServer::start();
        peer_.postgres = tarnwick_test::PostgresServer::start();
        std::string out;
        // A failed seed is recorded with ADD_FAILURE, which does not stop SetUp, so the other
        // servers are still prepared.
        if (peer_.mariadb && !peer_.mariadb->seed_shop(MARIADB_PASSWORD, &out)) ADD_FAILURE() << out;
        // SSH sessions are compressed: 4 MiB of random bytes keep the dump
        // from shrinking to almost nothing on the wire.
        if (peer_.mariadb && peer_.mariadb->sql("USE shop; CREATE TABLE noise (id INT PRIMARY KEY, data BLOB);"
                                                "INSERT INTO noise SELECT seq, RANDOM_BYTES(1024) FROM seq_1_to_4096;",
                                                &out) != 0)
            ADD_FAILURE() << out;
        if (peer_.postgres && !peer_.postgres->seed_shop(POSTGRES_PASSWORD, &out)) ADD_FAILURE() << out;
        // An empty text means sshd can be used. The key is authorized on that server, so it exists
        // only together with it.
        if (tarnwick_test::Sshd::unavailable().empty()) {
            peer_.sshd = std::make_unique<tarnwick_test::Sshd>();
            peer_.key = peer_.sshd->authorized_key("user_key");
        }
        PEER = &peer_;
    }
    void TearDown() override {
        // Cleared before the servers are destroyed, so PEER does not point at a peer that is being
        // taken down.
        PEER = nullptr;
        peer_ = {};
    }

private:
    Peer peer_;
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists so that the
// registration runs during static initialisation, before the tests start.
const auto* environment = ::testing::AddGlobalTestEnvironment(new Servers);

// Sets the user, database and size limit but leaves the transport alone; a test that connects
// directly sets transport and tls_mode itself. The port arrives as int from the test servers and
// is narrowed to the field's type.
DatabaseConfig mariadb_config(int port) {
    DatabaseConfig config;
    config.engine = "mariadb";
    config.port = static_cast<std::uint16_t>(port);
    config.username = "backup";
    config.name = "shop";
    config.max_megabytes = 64;
    return config;
}

DatabaseConfig postgres_config(int port) {
    // Starting from the MariaDB settings keeps user backup, database shop and the 64 MiB limit the
    // same for both engines.
    DatabaseConfig config = mariadb_config(port);
    config.engine = "postgresql";
    config.transport = "direct";
    config.tls_mode = "disable";
    return config;
}

// The site's SFTP settings (key sign-in as the current user) at `port`.
source::SourceConfig site_config(const fs::path& root, int port) {
    source::SourceConfig config;
    config.kind = "sftp";
    config.root = root.string();
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(port);
    config.username = tarnwick_test::current_user();
    // The key is read from sshd's own port, even when the port argument belongs to a relay, so
    // this inspection does not pass through the relay.
    config.host_key = source::inspect_host("127.0.0.1", static_cast<std::uint16_t>(PEER->sshd->port()));
    config.auth.method = "key";
    config.auth.private_key = PEER->key.private_key.string();
    return config;
}

// Rebuilds the folder from nothing on each call, so files left by an earlier test cannot change
// the list of paths. It holds two files, the number the reconnect test counts at its end.
fs::path site_folder() {
    const fs::path root = PEER->sshd->files() / "site";
    fs::remove_all(root);
    fs::create_directories(root / "assets");
    tarnwick_test::write_file(root / "index.html", "<h1>shop</h1>");
    tarnwick_test::write_file(root / "assets" / "app.css", "h1{color:red}");
    return fs::canonical(root);
}

struct Archived {
    fs::path path;
    snapshot::Manifest manifest;
};

// Writes one archive of the source into the folder, under a fresh UUID and the shared profile, and
// ignores the progress reports. Returns the file's path with the manifest that was written.
Archived archive(source::Source& source, std::string_view kind, const fs::path& folder) {
    auto [path, manifest] = snapshot::create_incremental_with_progress(
        source, PROFILE, kind, folder, uuid::new_v4(), std::nullopt, [](const snapshot::ArchiveProgress&) {});
    return {path, manifest};
}

// Sorted, because the manifest keeps the order in which files were handed over, which differs
// between kinds of source; tests that care about the order look at the manifest itself.
std::vector<std::string> paths_of(const snapshot::Manifest& manifest) {
    std::vector<std::string> out;
    for (const auto& file : manifest.files) out.push_back(file.path);
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test its own work folder for dumps and its own archive folder, and switches messages
// to English, since the tests compare English texts. TearDown sets Russian again.
class DatabaseBackup : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::detail::set_language(i18n::Language::English);
        // Skipping in SetUp keeps the test body from running, so the bodies may use PEER without a
        // null check.
        if (!PEER) GTEST_SKIP();
    }
    void TearDown() override { i18n::detail::set_language(i18n::Language::Russian); }
    // True once no dump folder or credentials folder is left in the workspace, which guard_ places
    // in work_.
    bool work_empty() const { return fs::is_empty(work_.path()); }

    tarnwick_test::TempDir work_;
    tarnwick_test::TempDir archives_;
    // Has to stay below work_: members are initialised in declaration order and this one needs the
    // path. Destruction runs the other way, so the guard ends before the folder is removed.
    storage::Workspace guard_ = storage::workspace(work_.path());
};

}  // namespace

TEST_F(DatabaseBackup, SftpSiteWithMariaDbDumpOverTheSitesSession) {
    if (!PEER->sshd || !PEER->mariadb) GTEST_SKIP() << "sshd or MariaDB unavailable";
    const fs::path root = site_folder();
    const source::SourceConfig site = site_config(root, PEER->sshd->port());
    DatabaseConfig config = mariadb_config(PEER->mariadb->port());
    // Asks for the dump over the session the site already has open; the session itself is passed
    // as the third member of DumpRoute.
    config.use_source_ssh = true;

    int retries = 0;
    // Counts retries for as long as the observer lives. On a link nobody cuts the count must stay
    // 0.
    auto observer = retry::observe([&](std::string_view, unsigned) { ++retries; });
    source::SftpSession session = source::SftpSession::open(site, "");
    DumpCapture dump = capture_for_backup(config, DumpRoute{nullptr, {}, &session}, MARIADB_PASSWORD, nullptr);
    // The summary and the folder's path are copied now because the dump is moved into the source
    // just below.
    const DatabaseSummary summary = dump.summary;
    const fs::path dump_folder = dump.folder.path();
    // The same session then carries the site's files.
    source::Source source =
        source::with_database(source::into_configured_backup_source(std::move(session), site), std::move(dump));
    EXPECT_TRUE(source.streams_sftp());
    const Archived written = archive(source, "sftp", archives_.path());
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);

    EXPECT_EQ(paths_of(written.manifest),
              (std::vector<std::string>{"database/RESTORE.txt", "database/mariadb.sql", "database/metadata.json",
                                        "site/assets/app.css", "site/index.html"}));
    // The streamed walk hands the dump file over first.
    EXPECT_EQ(written.manifest.files.front().path, "database/mariadb.sql");
    ASSERT_TRUE(written.manifest.database);
    EXPECT_EQ(*written.manifest.database, summary);
    // The digest taken while the dump was captured must match the one computed when the file was
    // archived, so the file did not change in between.
    EXPECT_EQ(written.manifest.files.front().sha256, summary.sha256);
    // rfind with position 0 can match only at the start, so this is a prefix check; whatever text
    // follows is left open.
    EXPECT_EQ(written.manifest.consistency.rfind(
                  "Site files and the database were copied separately while the site was running. They may "
                  "represent different points in time. ",
                  0),
              0u)
        << written.manifest.consistency;
    // The source owns the dump's folder: it goes with the source.
    { source::Source gone = std::move(source); }
    EXPECT_FALSE(fs::exists(dump_folder));
    EXPECT_TRUE(work_empty());

    // Verify, restore, and run RESTORE.txt against a fresh server.
    tarnwick_test::TempDir target;
    // Given a target folder, inspect both checks the archive and unpacks it, and restored then
    // names the unpacked folder.
    const snapshot::Inspected inspected = snapshot::inspect(written.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    EXPECT_EQ(inspected.manifest, written.manifest);
    ASSERT_TRUE(inspected.restored);
    const fs::path restored = *inspected.restored / "database";
    EXPECT_EQ(tarnwick_test::read_file(*inspected.restored / "site" / "index.html"), "<h1>shop</h1>");
    EXPECT_EQ(DatabaseSummary::parse(tarnwick_test::read_file(restored / "metadata.json")), summary);
    const std::string archive_bytes = tarnwick_test::read_file(written.path);
    // Looks for a piece of the password that needs no escaping in an option file except for its
    // tab. The next check finds seeded text in the same bytes, which shows that the content is
    // stored readable and that this kind of search can find something.
    EXPECT_EQ(archive_bytes.find("r:y\t"), std::string::npos);
    EXPECT_NE(archive_bytes.find("Привет 🦊 emoji ✓"), std::string::npos);

    // A second, unseeded server, so equal fingerprints can come only from what the dump restored.
    auto fresh = tarnwick_test::MariaDbServer::start();
    ASSERT_TRUE(fresh);
    std::string out;
    ASSERT_EQ(fresh->restore(restored, &out), 0) << out;
    EXPECT_EQ(fresh->shop_fingerprint(), PEER->mariadb->shop_fingerprint());
}

TEST_F(DatabaseBackup, DatabaseOnlyPostgresProject) {
    if (!PEER->postgres) GTEST_SKIP() << "PostgreSQL unavailable";
    const DatabaseConfig config = postgres_config(PEER->postgres->port());
    std::vector<std::uint64_t> reports;
    direct::Progress progress = [&](std::uint64_t bytes) { reports.push_back(bytes); };
    // No site source and an empty route: the archive holds the database alone and pg_dump connects
    // directly.
    source::Source source =
        source::with_database(std::nullopt, capture_for_backup(config, DumpRoute{}, POSTGRES_PASSWORD, &progress));
    // Checked straight after the capture, before archiving, so the reports belong to the dump
    // itself.
    ASSERT_FALSE(reports.empty());
    const Archived written = archive(source, "database", archives_.path());
    EXPECT_EQ(paths_of(written.manifest), (std::vector<std::string>{"database/RESTORE.txt", "database/metadata.json",
                                                                    "database/postgresql.dump"}));
    ASSERT_TRUE(written.manifest.database);
    EXPECT_EQ(written.manifest.database->format, "postgresql-custom");
    EXPECT_EQ(written.manifest.consistency,
              "One logical database dump. See database/metadata.json for details and limitations");

    tarnwick_test::TempDir target;
    const snapshot::Inspected inspected = snapshot::inspect(written.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(inspected.restored);
    const fs::path restored = *inspected.restored / "database";
    std::string out;
    // pg_restore --list prints the archive's table of contents and needs no server, so a missing
    // trigger shows up here before the real restore.
    ASSERT_EQ(tarnwick_test::run((tarnwick_test::PostgresServer::bin() / "pg_restore").string() + " --list " +
                                     tarnwick_test::sh_quote((restored / "postgresql.dump").string()),
                                 &out),
              0)
        << out;
    EXPECT_NE(out.find("TRIGGER public notes note_added"), std::string::npos) << out;

    auto fresh = tarnwick_test::PostgresServer::start();
    ASSERT_TRUE(fresh);
    // Restored under the name copy, so the dump must not depend on the original name; the
    // fingerprints of copy and shop are then compared.
    ASSERT_EQ(fresh->restore(restored, "copy", &out), 0) << out;
    EXPECT_EQ(fresh->shop_fingerprint("copy"), PEER->postgres->shop_fingerprint("shop"));
}

TEST_F(DatabaseBackup, SessionDumpReconnectsTheSiteSessionAfterACut) {
    if (!PEER->sshd || !PEER->mariadb) GTEST_SKIP() << "sshd or MariaDB unavailable";
    // Stands between the client and sshd. The site's port is the relay's, so both the first
    // connection and the reconnection go through it.
    tarnwick_test::Relay relay(PEER->sshd->port());
    const source::SourceConfig site = site_config(site_folder(), relay.port());
    source::SftpSession session = source::SftpSession::open(site, "");
    std::vector<unsigned> attempts;
    auto observer = retry::observe([&](std::string_view label, unsigned attempt) {
        EXPECT_EQ(label, "Database dump over SSH");
        attempts.push_back(attempt);
    });
    // Armed after the session is open, so the sign-in is not what gets cut. Without the second
    // argument the relay cuts once, and the second attempt can finish.
    relay.cut_after(1 << 20);  // the dump streams about 4 MiB compressed
    DatabaseConfig config = mariadb_config(PEER->mariadb->port());
    config.use_source_ssh = true;
    const DumpCapture dump = capture_using_source_ssh(config, session, MARIADB_PASSWORD, nullptr);
    EXPECT_EQ(relay.cuts(), 1u);
    // The first try is not reported to the observer; the single retry arrives as attempt 2.
    EXPECT_EQ(attempts, (std::vector<unsigned>{2}));
    // The size counts dump text, not wire traffic: over 30 MiB against the roughly 4 MiB that
    // travel compressed.
    EXPECT_GT(dump.summary.bytes, 30u << 20);
    // Only the finished dump's folder is left, on both sides.
    std::size_t entries = 0;
    // The comparison adds 1 for an entry other than the finished dump's folder, so a folder left
    // by the interrupted attempt would make the sum nonzero.
    for (const auto& entry : fs::directory_iterator(work_.path())) entries += entry.path() != dump.folder.path();
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);
    // The reconnected session still serves the site.
    source::Source source = source::into_configured_backup_source(std::move(session), site);
    EXPECT_EQ(source.list().items.size(), 2u);
}

// A link cut while the dump streams fails the dump with a clear error, after
// the retries the transport has, and leaves no file behind: a half-written
// dump is never handed on.
TEST_F(DatabaseBackup, LinksCutMidDumpFailAndLeaveNothing) {
    if (!PEER->sshd || !PEER->mariadb || !PEER->postgres) GTEST_SKIP() << "a peer is unavailable";
    struct Case {
        const char* name;
        int target;          // the port the relay forwards to
        std::uint64_t after; // bytes from the target before each cut
        std::function<void(int relay_port)> dump;
        const char* message;  // part of the error text
        // The attempt numbers the observer must see: {2, 3} stands for two retries after the first
        // try, an empty list for a failure without a retry.
        std::vector<unsigned> retries;
    };
    const SshConfig ssh = tarnwick_test::database_ssh(*PEER->sshd, "key", PEER->key.private_key);
    const Case cases[] = {
        {"over SSH", PEER->sshd->port(), 1 << 20,
         [&](int port) {
             // Works on a copy, so the shared settings keep sshd's real port and just this run
             // goes through the relay.
             SshConfig through = ssh;
             through.port = static_cast<std::uint16_t>(port);
             capture_for_backup(mariadb_config(PEER->mariadb->port()), DumpRoute{&through}, MARIADB_PASSWORD, nullptr);
         },
         // The cut may land while the dump or its diagnostics stream.
         "stream was interrupted over SSH", {2, 3}},
        {"MariaDB direct", PEER->mariadb->port(), 1 << 20,
         [&](int port) {
             DatabaseConfig config = mariadb_config(port);
             config.transport = "direct";
             config.tls_mode = "disable";
             capture_for_backup(config, DumpRoute{}, MARIADB_PASSWORD, nullptr);
         },
         "The utility exited with code", {}},
        {"PostgreSQL direct", PEER->postgres->port(), 4096,
         [&](int port) { capture_for_backup(postgres_config(port), DumpRoute{}, POSTGRES_PASSWORD, nullptr); },
         "The utility exited with code", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarnwick_test::Relay relay(c.target);
        // With the second argument set the relay goes on cutting, so the retries over SSH fail as
        // well instead of finishing the dump.
        relay.cut_after(c.after, true);
        std::vector<unsigned> attempts;
        auto observer = retry::observe([&](std::string_view, unsigned attempt) { attempts.push_back(attempt); });
        // If nothing is thrown the helper returns "no error", which contains none of the expected
        // messages, so a dump that wrongly succeeds fails the next check.
        const std::string failed = error_in_english([&] { c.dump(relay.port()); });
        EXPECT_NE(failed.find(c.message), std::string::npos) << failed;
        EXPECT_GE(relay.cuts(), 1u) << failed;
        EXPECT_EQ(attempts, c.retries);
        EXPECT_TRUE(work_empty());
        EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);
    }
}
