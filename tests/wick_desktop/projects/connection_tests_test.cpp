// Test shards: 2
// Connection tests and the crawl preview against real peers: the test sshd,
// a pyftpdlib server, MariaDB and PostgreSQL. A saved project that passes is
// connection-locked; an unsaved one gains no row; a stored secret is used
// only while the peer it was stored for is unchanged; a database without a
// password is skipped rather than failed.
#include "wick_desktop/projects/connection_tests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/databases.hpp"
#include "support/ftpd.hpp"
#include "support/messages.hpp"
#include "support/moto.hpp"
#include "support/sshd.hpp"
#include "support/web.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/sftp/ssh.hpp"
#include "wick_desktop/projects/folder_sessions.hpp"
#include "wick_desktop/projects/project_save.hpp"

namespace {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using tarnwick_test::CatalogFixture;
using wick_core::SecretString;
using wick_desktop::Profile;
using wick_desktop::ProfileSecrets;

// The colon, double quote and space are characters that a careless join, split or quoting of
// connection settings would break on, so a pass with this password also shows that it reaches the
// server unchanged.
const std::string MARIADB_PASSWORD = "Maria:db\"pw 1";
// Has to equal the password given to the backup role in SetUp. There the single quote is written
// twice, because that is how an SQL string literal spells one quote.
const std::string POSTGRES_PASSWORD = "Pg:pw'2";
const std::string PASSWORD_AGAIN =
    "Enter the connection password again: the connection type, server, port or user changed";
const std::string DATABASE_PASSWORD_AGAIN =
    "Enter the database password again: the database engine, server, port or user changed";

// Holds the servers that could be started. A null pointer means that peer is not available on this
// machine, and a test that needs it skips itself. key and host_key are filled in only together
// with sshd.
struct Peers {
    std::unique_ptr<tarnwick_test::Sshd> sshd;
    tarnwick_test::SshKey key;
    std::string host_key;
    std::unique_ptr<tarnwick_test::Pyftpd> ftp;
    std::unique_ptr<tarnwick_test::MariaDbServer> mariadb;
    std::unique_ptr<tarnwick_test::PostgresServer> postgres;
};
// Set by PeerEnvironment::SetUp and valid until its TearDown, so helpers that read it may be
// called from a test body but not from a static initializer.
Peers* PEERS = nullptr;

// GoogleTest runs SetUp once before the first test and TearDown after the last, so the tests of
// one process share these servers. What differs between tests, such as the catalog, comes from
// their own CatalogFixture.
class PeerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // By default a write to a socket whose peer has closed ends the process with SIGPIPE.
        // Ignored, it becomes an ordinary write error that a test can report.
        wick_core::platform::ignore_sigpipe();
        PEERS = new Peers;
        if (tarnwick_test::Sshd::unavailable().empty()) {
            PEERS->sshd = std::make_unique<tarnwick_test::Sshd>();
            PEERS->key = PEERS->sshd->authorized_key("user_key");
            // The host key is asked of the running server, so this has to come after the server is
            // started and its port is known. sftp_project() copies it as the confirmed
            // fingerprint.
            PEERS->host_key = wick_core::source::inspect_host("127.0.0.1", std::uint16_t(PEERS->sshd->port()));
            // The folder has to exist before sftp_project() runs, because fs::canonical throws for
            // a path that does not exist.
            fs::create_directories(PEERS->sshd->files() / "www");
        }
        if (tarnwick_test::pyftpd_unavailable().empty()) {
            PEERS->ftp = std::make_unique<tarnwick_test::Pyftpd>(tarnwick_test::Pyftpd::Options{});
            // Gives the "other folder" case of the stored password test a second folder on the
            // same server.
            fs::create_directories(PEERS->ftp->files() / "pub");
        }
        PEERS->mariadb = tarnwick_test::MariaDbServer::start();
        // A server that starts but cannot be seeded is dropped, so its tests are skipped instead
        // of failing for a reason that has nothing to do with the connection test.
        if (PEERS->mariadb && !PEERS->mariadb->seed_shop(MARIADB_PASSWORD)) PEERS->mariadb.reset();
        PEERS->postgres = tarnwick_test::PostgresServer::start();
        // The role comes first because the database names it as owner. Both names have to match
        // the username and database name set in direct(). A non-zero result drops the server, as
        // for MariaDB.
        if (PEERS->postgres &&
            PEERS->postgres->sql("postgres", "CREATE ROLE backup LOGIN PASSWORD 'Pg:pw''2';\n"
                                             "CREATE DATABASE shop OWNER backup;\n") != 0)
            PEERS->postgres.reset();
    }
    void TearDown() override {
        delete PEERS;
        PEERS = nullptr;
    }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of it and deletes it, so nothing here may do so. The variable exists to make the call happen.
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// The id is left untouched, which makes the project an unsaved one. A test turns it into a saved
// one by assigning the id that store_profile returns.
Profile named(const std::string& name) {
    Profile p;
    p.name = name;
    p.domain = "example.test";
    return p;
}

Profile sftp_project() {
    Profile p = named("Files");
    auto& s = p.source;
    s.kind = "sftp";
    // Resolves symbolic links in the temporary folder's path, so the root is the real absolute
    // path on the server side too.
    s.root = fs::canonical(PEERS->sshd->files() / "www").string();
    s.host = "127.0.0.1";
    s.port = std::uint16_t(PEERS->sshd->port());
    s.username = tarnwick_test::current_user();
    s.host_key = PEERS->host_key;
    s.auth.method = "key";
    // This is the path of the key file, not the key itself, so the project can be stored and
    // tested with empty ProfileSecrets.
    s.auth.private_key = PEERS->key.private_key.string();
    return p;
}

Profile ftp_project() {
    Profile p = named("Ftp");
    auto& s = p.source;
    s.kind = "ftp";
    // Plain FTP sends the login unencrypted, and this flag is the project's explicit agreement to
    // that.
    s.ftp.allow_insecure = true;
    s.root = "/";
    s.host = "127.0.0.1";
    s.port = std::uint16_t(PEERS->ftp->port());
    s.username = "tester";
    return p;
}

// No host is set, so the tests rely on the default of DatabaseConfig leading to the local machine.
// The port tells a live server from a closed one.
wick_core::database::DatabaseConfig direct(const std::string& engine, int port) {
    wick_core::database::DatabaseConfig d;
    d.engine = engine;
    d.transport = "direct";
    d.tls_mode = "disable";
    d.port = std::uint16_t(port);
    d.username = "backup";
    d.name = "shop";
    return d;
}

// The source kind "database" stands for a project with no files to reach, so a test of it is
// decided by the database part alone.
Profile database_only(const std::string& engine, int port) {
    Profile p = named("Db");
    p.source.kind = "database";
    p.database = direct(engine, port);
    return p;
}

// Fills in the source secret as if it had been typed into the form and leaves the database one
// unset. A typed secret takes precedence over a stored one.
ProfileSecrets typed_source(const std::string& secret) {
    ProfileSecrets s;
    s.source = SecretString(secret);
    return s;
}

ProfileSecrets typed_database(const std::string& password) {
    ProfileSecrets s;
    s.database = SecretString(password);
    return s;
}

// The test's message in English ("" on success).
std::string tested(wick_desktop::AppState& state, const Profile& p, const ProfileSecrets& secrets = {}) {
    // Messages are translated when they are made, so the language is fixed around the call.
    // Otherwise the exact comparisons in the tests would depend on the machine's language.
    auto result = i18n::with_language(i18n::Language::English,
                                      [&] { return wick_desktop::test_connection(state, p, secrets); });
    return result.error();
}

// Reads the row back from the catalog, because test_connection takes the profile as const and
// cannot show the lock in the caller's copy. The id has to exist, since the result of find is
// dereferenced unchecked.
bool locked(CatalogFixture& fixture, const std::string& id) {
    return fixture.catalog([&](auto& db) { return wick_desktop::profiles::find(db, id)->connection_locked; });
}

int rows(CatalogFixture& fixture) {
    return fixture.catalog([](auto& db) { return wick_desktop::profiles::all(db); }).size();
}

TEST(ConnectionTest, SftpPassLocksTheSavedProjectAndLeavesUnsavedOnesOut) {
    if (!PEERS->sshd) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    CatalogFixture fixture;
    auto& state = *fixture.state;
    EXPECT_EQ(tested(state, sftp_project()), "");
    EXPECT_EQ(rows(fixture), 0);

    Profile saved = sftp_project();
    // With the id assigned, the same settings now belong to a row that a passing test can lock. No
    // secret is stored, as the project signs in with a key file.
    saved.id = wick_desktop::store_profile(state, saved, {});
    EXPECT_FALSE(locked(fixture, saved.id));
    Profile missing_root = saved;
    missing_root.source.root = "/nonexistent/folder";
    // The edited copy keeps the saved id, so this failure concerns the stored row. It must leave
    // the row unlocked, or a mistyped folder would freeze the connection type.
    EXPECT_NE(tested(state, missing_root), "");
    EXPECT_FALSE(locked(fixture, saved.id));
    EXPECT_EQ(tested(state, saved), "");
    EXPECT_TRUE(locked(fixture, saved.id));

    Profile as_ftp = ftp_project();
    as_ftp.id = saved.id;
    // The saved id is joined with another kind. The lock is reported instead of a login or peer
    // error, although a secret is typed.
    EXPECT_EQ(tested(state, as_ftp, typed_source("secret")),
              "The connection type is locked after the first successful connection");
    // Saving refuses with the same text as testing, so the lock cannot be passed by storing the
    // edit without testing it first.
    EXPECT_EQ(tarnwick_test::error_in_english([&] { wick_desktop::store_profile(state, as_ftp, typed_source("secret")); }),
              "The connection type is locked after the first successful connection");

    Profile unconfirmed = saved;
    unconfirmed.source.host_key.clear();
    EXPECT_EQ(tested(state, unconfirmed), "Verify and confirm the SSH server fingerprint");
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

// The stored FTP password serves a test and a folder session only for the
// peer it was saved for; for any other the password must be typed again.
TEST(ConnectionTest, StoredSecretServesOnlyTheSamePeer) {
    if (!PEERS->ftp) GTEST_SKIP() << tarnwick_test::pyftpd_unavailable();
    CatalogFixture fixture;
    auto& state = *fixture.state;
    Profile saved = ftp_project();
    saved.id = wick_desktop::store_profile(state, saved, typed_source("secret"));
    // Before the first pass locks the kind, another kind is another peer.
    Profile ftps = saved;
    ftps.source.kind = "ftps";
    // This has to run before the next check. Once a pass has locked the kind, an edited kind is
    // refused with the lock message and the rule about the peer is no longer what is being tested.
    EXPECT_EQ(tested(state, ftps), PASSWORD_AGAIN);
    EXPECT_EQ(tested(state, saved), "");
    // The stored password is right and the typed one is wrong, so a failure here shows that the
    // typed one was used and that there was no falling back to the stored one.
    EXPECT_EQ(tested(state, saved, typed_source("wrong")).empty(), false);

    // Nothing listens on this port. The refusal expected for it is the demand for the password,
    // not a connection error, so the decision falls before the server is contacted.
    const int closed = tarnwick_test::free_port();
    struct Case {
        const char* name;
        std::function<void(Profile&)> change;
        bool refused;
    };
    const Case cases[] = {
        {"unchanged", [](Profile&) {}, false},
        {"other folder", [](Profile& p) { p.source.root = "/pub"; }, false},
        {"other port", [&](Profile& p) { p.source.port = std::uint16_t(closed); }, true},
        {"other host", [](Profile& p) { p.source.host = "localhost"; }, true},
        {"other user", [](Profile& p) { p.source.username = "guest"; }, true},
    };
    for (const auto& c : cases) {
        // A fresh copy per case means one field differs at a time and an earlier edit cannot cause
        // a later refusal.
        Profile edited = saved;
        c.change(edited);
        const std::string test = tested(state, edited);
        auto session = i18n::with_language(i18n::Language::English, [&] {
            // std::nullopt says that nothing was typed, so the session has to find the stored
            // password through the project id and apply the same peer rule as the connection test.
            return wick_desktop::open_remote_directory(state, edited.id, edited.source, std::nullopt);
        });
        if (c.refused) {
            EXPECT_EQ(test, PASSWORD_AGAIN) << c.name;
            EXPECT_EQ(session.error(), PASSWORD_AGAIN) << c.name;
            // Typed again, the secret passes the rule (and meets the server).
            EXPECT_NE(tested(state, edited, typed_source("secret")), PASSWORD_AGAIN) << c.name;
        } else {
            EXPECT_EQ(test, "") << c.name;
            EXPECT_TRUE(session.ok()) << c.name << ": " << session.error();
        }
    }
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

TEST(ConnectionTest, DatabaseWithoutPasswordIsSkippedNotFailed) {
    if (!PEERS->mariadb) GTEST_SKIP() << "MariaDB is not available";
    CatalogFixture fixture;
    auto& state = *fixture.state;
    const int port = PEERS->mariadb->port();

    // Typed: tested for real.
    EXPECT_EQ(tested(state, database_only("mariadb", port), typed_database(MARIADB_PASSWORD)), "");
    EXPECT_NE(tested(state, database_only("mariadb", port), typed_database("wrong")), "");

    // Neither typed nor stored: not tested, and the test succeeds even where
    // no server listens, saved or not.
    const int closed = tarnwick_test::free_port();
    // With no password to try, the database is left alone. A connection attempt to this closed
    // port would have produced an error.
    EXPECT_EQ(tested(state, database_only("mariadb", closed)), "");
    Profile saved = database_only("mariadb", closed);
    saved.id = wick_desktop::store_profile(state, saved, {});
    EXPECT_EQ(tested(state, saved), "");

    // Stored: used while the database peer is the same, refused after it moved.
    saved.database->port = std::uint16_t(port);
    // The port is switched from the closed one to the live one before this save, so the password
    // is stored for the live server.
    wick_desktop::store_profile(state, saved, typed_database(MARIADB_PASSWORD));
    EXPECT_EQ(tested(state, saved), "");
    EXPECT_TRUE(locked(fixture, saved.id));
    Profile moved = saved;
    moved.database->port = std::uint16_t(closed);
    // The same closed port passed above when no password was stored. Now there is one for another
    // port, so the change is refused instead of skipped.
    EXPECT_EQ(tested(state, moved), DATABASE_PASSWORD_AGAIN);
    // The port goes back to the stored value first, so the user name is the one difference left to
    // cause the refusal.
    moved.database->port = std::uint16_t(port);
    moved.database->username = "other";
    EXPECT_EQ(tested(state, moved), DATABASE_PASSWORD_AGAIN);
}

TEST(ConnectionTest, PostgresDirectAndThroughTheSourcesSshServer) {
    if (!PEERS->postgres) GTEST_SKIP() << "PostgreSQL is not available";
    CatalogFixture fixture;
    auto& state = *fixture.state;
    Profile saved = database_only("postgresql", PEERS->postgres->port());
    saved.id = wick_desktop::store_profile(state, saved, typed_database(POSTGRES_PASSWORD));
    EXPECT_EQ(tested(state, saved), "");
    EXPECT_NE(tested(state, saved, typed_database("bad:pass")), "");

    // The direct checks above have already run by now. Without an SSH server the test is still
    // reported as skipped, since the tunnel part could not be tried.
    if (!PEERS->sshd) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
    // Transport "ssh-tunnel" reusing the SFTP source's server and key.
    Profile tunnelled = sftp_project();
    tunnelled.database = direct("postgresql", PEERS->postgres->port());
    tunnelled.database->transport = "ssh-tunnel";
    // The tunnel takes its server, user and key from the source, so the database password is the
    // one secret that has to be typed.
    tunnelled.database->use_source_ssh = true;
    EXPECT_EQ(tested(state, tunnelled, typed_database(POSTGRES_PASSWORD)), "");
    // The SSH side is unchanged and good, so this failure has to come from PostgreSQL and shows
    // that the login really goes through the tunnel.
    EXPECT_NE(tested(state, tunnelled, typed_database("bad:pass")), "");
}

TEST(ConnectionTest, KubernetesProjectIsCheckedThroughKubectl) {
    CatalogFixture fixture;
    Profile cluster = named("Cluster");
    cluster.source.kind = "kubernetes";
    // On Linux this path names the binary of whichever process opens it, so the file exists and
    // can be read, but its content is no kubeconfig.
    cluster.source.root = "/proc/self/exe";
    cluster.source.username = "prod";
    // kubectl (found on PATH) cannot read that kubeconfig.
    EXPECT_EQ(tested(*fixture.state, cluster, typed_source("twelve chars")), "Kubernetes API request failed: /api/v1");
    // Eleven characters against the twelve of the line above: one fewer changes the answer from
    // the kubectl failure to the length rule.
    EXPECT_EQ(tested(*fixture.state, cluster, typed_source("eleven char")),
              "The archive password must contain at least 12 characters");
}

TEST(CrawlPreview, RefusalsBeforeAnyNetworkAccess) {
    CatalogFixture fixture;
    // The empty id marks an unsaved project, for which no stored secret can be looked up. A secret
    // therefore has to be handed in as typed.
    auto preview = [&](const wick_core::source::SourceConfig& source, std::optional<SecretString> typed = {}) {
        return i18n::with_language(i18n::Language::English, [&] {
            return wick_desktop::preview_http(*fixture.state, "", source, std::move(typed)).error();
        });
    };
    wick_core::source::SourceConfig web;
    web.kind = "http";
    const std::string start = "https://127.0.0.1:9/";
    // The start URL has 20 characters, so 4077 letters are appended to reach exactly 4097.
    web.root = start + std::string(4097 - start.size(), 'a');
    ASSERT_EQ(web.root.size(), 4097u);
    EXPECT_EQ(preview(web), "The connection path is too long");

    web.root = start;
    // A short URL gets past the length rule and fails on the connection. The end of the message
    // comes from the network layer and may vary, so only its beginning is compared.
    EXPECT_THAT(preview(web), testing::StartsWith("Could not load the starting URL: HTTP request failed: "));
    // Credentials never go to a plain-HTTP origin.
    web.root = "http://127.0.0.1:9/";
    web.http.basic_auth = true;
    web.username = "editor";
    auto draft = wick_core::web::auth::HttpSecrets::draft("pw", "").encode();
    EXPECT_NE(preview(web, draft), "HTTP/HTTPS: this kind of source is not available in this build");
    EXPECT_EQ(rows(fixture), 0);
}

TEST(ConnectionTest, WebSiteAnswersOrSaysItsStatus) {
    CatalogFixture fixture;
    tarnwick_test::Nginx nginx({});
    tarnwick_test::write_file(nginx.site() / "index.html", "<!doctype html><p>home</p>");
    tarnwick_test::write_file(nginx.site() / "report.pdf", "%PDF-1.4");
    Profile site = named("Site");
    site.source.kind = "http";
    site.source.root = nginx.url("/");
    EXPECT_EQ(tested(*fixture.state, site), "");
    // Only the headers of a start page that is no HTML are read.
    site.source.root = nginx.url("/report.pdf");
    EXPECT_EQ(tested(*fixture.state, site), "");
    // The start page is a PDF, which no image pattern matches, so the site that has just passed is
    // refused because of the filter alone.
    site.source.http.resource_types = {"image/*"};
    EXPECT_EQ(tested(*fixture.state, site), "The asset type is excluded by the filter");
    // Left in place, the filter would still apply to the next request and could hide the status
    // that is being tested.
    site.source.http.resource_types.clear();
    site.source.root = nginx.url("/missing.html");
    EXPECT_EQ(tested(*fixture.state, site), "HTTP: 404");
}

TEST(CrawlPreview, ListsWhatABackupWouldCapture) {
    CatalogFixture fixture;
    tarnwick_test::Nginx nginx({});
    // The page links one file that exists, one that is never written and one image, which gives
    // the crawl two finds and one failure.
    tarnwick_test::write_file(nginx.site() / "index.html",
                              "<!doctype html><a href=\"a.html\">a</a><a href=\"gone.html\">g</a><img src=\"i.png\">");
    tarnwick_test::write_file(nginx.site() / "a.html", "<!doctype html><p>a</p>");
    tarnwick_test::write_file(nginx.site() / "i.png", "not really an image");
    wick_core::source::SourceConfig web;
    web.kind = "http";
    web.root = nginx.url("/");
    auto preview = i18n::with_language(i18n::Language::English,
                                       [&] { return wick_desktop::preview_http(*fixture.state, "", web, std::nullopt); });
    ASSERT_TRUE(preview) << preview.error();
    // The start page comes first and the rest follow in the order of their links. The image is
    // listed although its bytes are no image, and the page that answered 404 appears among the
    // issues instead.
    EXPECT_EQ(preview->pages, (std::vector<std::string>{nginx.url("/"), nginx.url("/a.html"), nginx.url("/i.png")}));
    ASSERT_EQ(preview->issues.size(), 1u);
    EXPECT_EQ(preview->issues[0].url, nginx.url("/gone.html"));
    EXPECT_EQ(preview->issues[0].reason, "HTTP 404");
    EXPECT_TRUE(preview->partial);
    EXPECT_EQ(rows(fixture), 0);
}

}  // namespace

namespace {

// An S3 project against moto with authentication on: the typed secret, then
// the stored one, a wrong one and one of the wrong form.
TEST(ConnectionTest, S3ListsTheBucketAndReadsItsFirstObject) {
    if (auto why = tarnwick_test::moto_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::MotoServer moto({.authentication = true});
    moto.python("s3.create_bucket(Bucket='site-files')\ns3.put_object(Bucket='site-files', Key='www/a', Body=b'a')\n");
    // This call takes no state object, so its effect is not tied to the fixture. The last line of
    // the test clears it again for the tests that follow.
    wick_core::s3::use_test_peer(moto.ca().string());
    CatalogFixture fixture;
    auto& state = *fixture.state;
    Profile saved = named("Bucket");
    saved.source.kind = "s3";
    // For S3 the host field carries the bucket name and the username the access key id. The server
    // itself is named by the endpoint below.
    saved.source.host = "site-files";
    // moto checks signatures over a query it re-encodes itself, which fails
    // for an encoded "/" in the prefix; the prefix here has none.
    saved.source.root = "www";
    saved.source.username = moto.access_key();
    saved.source.s3.region = "us-east-1";
    saved.source.s3.endpoint = moto.endpoint();
    EXPECT_EQ(tested(state, saved, typed_source(moto.secret())), "");
    saved.id = wick_desktop::store_profile(state, saved, typed_source(moto.secret()));
    // The first pass was made without an id, so it had no row to lock. The next one uses the
    // stored secret on the saved project and does.
    EXPECT_FALSE(locked(fixture, saved.id));
    EXPECT_EQ(tested(state, saved), "");
    EXPECT_TRUE(locked(fixture, saved.id));
    EXPECT_EQ(tested(state, saved, typed_source("not-the-secret")),
              "Could not list S3 objects: Access denied. Check the S3 key and permissions");
    // A secret containing a space is turned away with a request to enter it, while the well-formed
    // wrong one above got the server's denial. The two messages tell a typing slip from a rejected
    // key.
    EXPECT_EQ(tested(state, saved, typed_source("has a space")), "Enter the secret access key for this S3 connection");
    Profile missing = saved;
    missing.source.host = "no-such-bucket";
    EXPECT_EQ(tested(state, missing, typed_source(moto.secret())),
              "Could not list S3 objects: The S3 bucket was not found");
    wick_core::s3::use_test_peer({});
}

}  // namespace
