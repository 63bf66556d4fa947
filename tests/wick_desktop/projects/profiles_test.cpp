// Project records: the JSON rules and read-time normalisation, the
// connection-type lock, the validation table, and the save with its secrets:
// no credential-store call under the catalog mutex, a stored secret reused
// only for the same peer, a failed save leaving store and catalog as they were.
#include <string>

#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/messages.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_core/web/auth.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/projects/project_save.hpp"

namespace {

using tarnwick_test::CatalogFixture;
using tarnwick_test::error_in_english;
using tarnwick_test::error_of;
using wick_core::SecretString;
using wick_desktop::Profile;
using wick_desktop::ProfileSecrets;
namespace profiles = wick_desktop::profiles;

const std::string KEY = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";

Profile sftp(std::string host = "files.example.test") {
    Profile p;
    p.name = "Site";
    p.domain = "example.test";
    p.source.kind = "sftp";
    p.source.root = "/var/www";
    p.source.host = std::move(host);
    p.source.port = 22;
    p.source.username = "deploy";
    p.source.host_key = KEY;
    return p;
}

wick_core::database::DatabaseConfig database(std::string transport, std::string name) {
    wick_core::database::DatabaseConfig d;
    d.transport = std::move(transport);
    d.tls_mode = "disable";
    d.name = std::move(name);
    d.username = "shop";
    return d;
}

void as_ftp(Profile& p) {
    p.source.kind = "ftp";
    p.source.port = 21;
    p.source.host_key.clear();
    p.source.ftp.allow_insecure = true;
    p.source.parallel_downloads = 4;
}

// The kubeconfig must exist: this program's own file stands in for one; an
// empty kubectl setting is looked up only when a request runs.
void as_kubernetes(Profile& p) {
    p.source = {};
    p.source.kind = "kubernetes";
    p.source.root = "/proc/self/exe";
    p.source.username = "prod";
}

ProfileSecrets with_source(std::string secret) {
    ProfileSecrets secrets;
    secrets.source = SecretString(secret);
    return secrets;
}

TEST(ProfileRecord, JsonFormAndNormalisation) {
    Profile p = sftp();
    p.id = "i";
    std::string json = p.compact();
    EXPECT_TRUE(json.starts_with(R"({"id":"i","name":"Site","domain":"example.test","source":{"kind":"sftp")")) << json;
    EXPECT_TRUE(json.ends_with(R"(,"database":null,"connection_locked":false})")) << json;
    EXPECT_EQ(Profile::parse(json), p);

    std::string web = R"({"id":"w","name":"n","domain":"d","source":{"kind":"http","root":"https://a.test/"},"database":{},"x":1})";
    EXPECT_FALSE(profiles::decode(web, false).database);
    EXPECT_TRUE(profiles::decode(web, true).connection_locked);
    std::string local = R"({"id":"l","name":"n","domain":"d","source":{"kind":"local","root":"/"},"database":{}})";
    EXPECT_TRUE(profiles::decode(local, false).database);
    EXPECT_FALSE(profiles::decode(local, true).connection_locked);
    EXPECT_EQ(error_of([] { Profile::parse(R"({"id":"a","name":"x","name":"y","domain":"","source":{"kind":"s","root":""}})"); }),
              "duplicate field `name`");
    EXPECT_EQ(error_of([] { Profile::parse(R"({"id":"a","name":"x","source":{"kind":"s","root":""}})"); }),
              "missing field `domain`");
}

TEST(ProfileCatalog, AllFindLockAndMarkConnected) {
    CatalogFixture fixture;
    Profile p = sftp();
    p.id = "11111111-2222-4333-8444-555555555555";
    fixture.catalog([&](auto& db) {
        EXPECT_TRUE(profiles::all(db).empty());
        EXPECT_FALSE(profiles::find(db, p.id));
        db.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", p.id, p.compact());
        profiles::mark_connected(db, p.id, "ftp");
        EXPECT_FALSE(profiles::find(db, p.id)->connection_locked);
        profiles::mark_connected(db, p.id, "sftp");
        EXPECT_TRUE(profiles::find(db, p.id)->connection_locked);
        db.run("INSERT INTO profiles(id,json) VALUES('bad','{\"id\":\"bad\"}')");
        EXPECT_EQ(error_of([&] { profiles::all(db); }), "missing field `name`");
    });
    Profile locked = p;
    locked.connection_locked = true;
    Profile ftp = p;
    ftp.source.kind = "ftp";
    EXPECT_EQ(error_in_english([&] { profiles::check_kind(locked, ftp); }),
              "The connection type is locked after the first successful connection");
    EXPECT_TRUE(profiles::check_kind(locked, p));
    EXPECT_FALSE(profiles::check_kind(p, ftp));
    EXPECT_FALSE(profiles::check_kind(std::nullopt, ftp));
    // An older local-folder project may always move to a network source.
    Profile local = locked;
    local.source.kind = "local";
    EXPECT_FALSE(profiles::check_kind(local, ftp));
}

// A project locked by a successful connection (no copies yet) stays locked
// when it is saved again from a form that does not carry the flag.
TEST(ProfileSave, ASavedAgainLockedProjectKeepsItsLock) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    std::string id = wick_desktop::store_profile(state, sftp(), with_source("pw"));
    fixture.catalog([&](auto& db) { profiles::mark_connected(db, id, "sftp"); });
    Profile edited = sftp();
    edited.id = id;
    edited.name = "Renamed";
    ASSERT_FALSE(edited.connection_locked);
    wick_desktop::store_profile(state, edited, {});
    EXPECT_TRUE(fixture.catalog([&](auto& db) { return profiles::find(db, id)->connection_locked; }));
    as_ftp(edited);
    EXPECT_EQ(error_in_english([&] { wick_desktop::store_profile(state, edited, with_source("pw")); }),
              "The connection type is locked after the first successful connection");
}

TEST(ProfileValidation, Rules) {
    struct Case {
        const char* name;
        std::function<void(Profile&)> change;
        const char* error;  // English; nullptr: accepted
    };
    const Case cases[] = {
        {"sftp as given", [](Profile&) {}, nullptr},
        {"sftp without fingerprint", [](Profile& p) { p.source.host_key.clear(); }, nullptr},
        {"sftp short fingerprint", [](Profile& p) { p.source.host_key = "SHA25"; },
         "Check the SSH server address, port, username, and any supplied fingerprint"},
        {"sftp port 0", [](Profile& p) { p.source.port = 0; },
         "Check the SSH server address, port, username, and any supplied fingerprint"},
        {"root too long", [](Profile& p) { p.source.root = "/" + std::string(4096, 'a'); }, "The connection path is too long"},
        {"local refused", [](Profile& p) { p.source.kind = "local"; p.source.root = "/"; },
         "Local folder connections are no longer supported"},
        {"unknown kind", [](Profile& p) { p.source.kind = "gopher"; }, "Local folder connections are no longer supported"},
        {"database-only without database", [](Profile& p) { p.source.kind = "database"; },
         "Configure a database to use database-only mode"},
        {"database reuses ssh of ftp", [](Profile& p) {
             as_ftp(p);
             p.database = database("ssh", "shop");
             p.database->use_source_ssh = true;
         }, "You can reuse an SSH connection only with an SFTP source"},
        {"database bad name", [](Profile& p) { p.database = database("ssh", "-shop"); },
         "Use letters, digits, _, . and - for Database name (up to 128 characters)"},
        {"database own ssh without host", [](Profile& p) { p.database = database("ssh", "shop"); },
         "Check the SSH server address, port, username, and any supplied fingerprint"},
        {"ftp as given", [](Profile& p) { as_ftp(p); }, nullptr},
        {"ftp relative folder", [](Profile& p) { as_ftp(p); p.source.root = "www"; },
         "The FTP folder must use an absolute path without .."},
        {"ftp folder with ..", [](Profile& p) { as_ftp(p); p.source.root = "/www/../etc"; },
         "The FTP folder must use an absolute path without .."},
        {"ftp in plaintext not allowed", [](Profile& p) { as_ftp(p); p.source.ftp.allow_insecure = false; },
         "FTP sends the password and files in plaintext. Allow it in the project options or select FTPS"},
        {"ftps needs no plaintext consent", [](Profile& p) { as_ftp(p); p.source.kind = "ftps"; p.source.ftp.allow_insecure = false; }, nullptr},
        {"ftp without user", [](Profile& p) { as_ftp(p); p.source.username.clear(); }, "Enter the FTP username"},
        {"ftp 17 downloads", [](Profile& p) { as_ftp(p); p.source.parallel_downloads = 17; },
         "Set between 1 and 16 parallel downloads"},
        {"kubernetes as given", [](Profile& p) { as_kubernetes(p); }, nullptr},
        {"kubernetes context with spaces kept", [](Profile& p) { as_kubernetes(p); p.source.username = " prod "; }, nullptr},
        {"kubernetes relative kubeconfig", [](Profile& p) { as_kubernetes(p); p.source.root = "kubeconfig"; },
         "Укажите абсолютный путь к файлу kubeconfig / Select an absolute kubeconfig path"},
        {"kubernetes kubeconfig is a folder", [](Profile& p) { as_kubernetes(p); p.source.root = "/tmp"; },
         "Укажите абсолютный путь к файлу kubeconfig / Select an absolute kubeconfig path"},
        {"kubernetes blank context", [](Profile& p) { as_kubernetes(p); p.source.username = "  "; },
         "Укажите имя контекста Kubernetes / Enter a Kubernetes context"},
        {"kubernetes context with a tab", [](Profile& p) { as_kubernetes(p); p.source.username = "pr\tod"; },
         "Укажите имя контекста Kubernetes / Enter a Kubernetes context"},
        {"kubernetes context with a C1 control", [](Profile& p) { as_kubernetes(p); p.source.username = "pr\xc2\x85od"; },
         "Укажите имя контекста Kubernetes / Enter a Kubernetes context"},
        {"kubernetes relative kubectl", [](Profile& p) { as_kubernetes(p); p.source.host = "bin/kubectl"; },
         "Укажите абсолютный путь к kubectl / Select an absolute kubectl path"},
        {"kubernetes missing kubectl", [](Profile& p) { as_kubernetes(p); p.source.host = "/nonexistent/kubectl"; },
         "Укажите абсолютный путь к kubectl / Select an absolute kubectl path"},
        {"kubernetes with a database", [](Profile& p) { as_kubernetes(p); p.database = database("direct", "shop"); },
         "Local folder connections are no longer supported"},
    };
    for (const auto& c : cases) {
        Profile p = sftp();
        c.change(p);
        std::string error = error_in_english([&] { wick_desktop::validate_connection_config(p, false); });
        EXPECT_EQ(error, c.error ? c.error : "no error") << c.name;
    }
    Profile web;
    web.name = "w";
    web.source.kind = "http";
    web.source.root = "https://Shop.Example.test/catalog";
    web.database = wick_core::database::DatabaseConfig{};
    wick_desktop::validate_connection_config(web, false);
    EXPECT_FALSE(web.database);
    EXPECT_EQ(web.domain, "shop.example.test");
    EXPECT_EQ(web.source.root, "https://shop.example.test/catalog");

    Profile unconfirmed = sftp();
    unconfirmed.source.host_key.clear();
    EXPECT_EQ(error_in_english([&] { unconfirmed.check_ssh_fingerprints(); }),
              "Verify and confirm the SSH server fingerprint");
}

TEST(ProfileSave, NameAndDomainLimits) {
    CatalogFixture fixture;
    struct Case {
        std::string name;
        std::string domain;
        const char* error;
    };
    std::string cyrillic;
    for (int i = 0; i < 200; ++i) cyrillic += "ж";
    const Case cases[] = {
        {"   ", "d", "Enter a project name of up to 200 characters"},
        {"  " + std::string(200, 'a'), "d", "Enter a project name of up to 200 characters"},
        {cyrillic, "d", nullptr},
        {"n", std::string(500, 'd'), nullptr},
        {"n", std::string(501, 'd'), "The domain field is too long"},
    };
    for (const auto& c : cases) {
        Profile p = sftp();
        p.name = c.name;
        p.domain = c.domain;
        std::string error = error_in_english([&] { wick_desktop::store_profile(*fixture.state, p, with_source("pw")); });
        EXPECT_EQ(error, c.error ? c.error : "no error") << c.name.size();
    }
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

TEST(ProfileSave, SecretsWrittenOutsideTheMutexAndReplacedAfterCommit) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    std::string id = wick_desktop::store_profile(state, sftp(), with_source("first"));
    EXPECT_EQ(fixture.store->secrets_of("app.tarnwick.desktop.sftp"), std::vector<std::string>{"first"});
    Profile edited = sftp();
    edited.id = id;
    edited.name = "Renamed";
    wick_desktop::store_profile(state, edited, with_source("second"));
    EXPECT_EQ(fixture.store->secrets_of("app.tarnwick.desktop.sftp"), std::vector<std::string>{"second"});
    // Saved again without a secret: the same peer keeps the stored one.
    wick_desktop::store_profile(state, edited, {});
    EXPECT_EQ(fixture.store->secrets_of("app.tarnwick.desktop.sftp"), std::vector<std::string>{"second"});
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
    // The catalog never holds a secret.
    std::string everything;
    tarnwick_test::run("sqlite3 '" + (state.root / "catalog.sqlite").string() + "' .dump", &everything);
    EXPECT_EQ(everything.find("second"), std::string::npos);
    EXPECT_NE(everything.find("Renamed"), std::string::npos);
    // Nor does any file of the data folder (catalog, its WAL, locks).
    const std::string canary = "canary-7f3a9c1e-secret";
    wick_desktop::store_profile(state, edited, with_source(canary));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state.root))
        if (entry.is_regular_file()) {
            ++files;
            EXPECT_EQ(tarnwick_test::read_file(entry.path()).find(canary), std::string::npos) << entry.path();
        }
    EXPECT_GE(files, 2u);
}

TEST(ProfileSave, StoredSecretServesOnlyTheSamePeer) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    std::string id = wick_desktop::store_profile(state, sftp(), with_source("pw"));
    struct Case {
        const char* name;
        std::function<void(Profile&)> change;
        bool refused;
    };
    const Case cases[] = {
        {"other host", [](Profile& p) { p.source.host = "evil.example.test"; }, true},
        {"other port", [](Profile& p) { p.source.port = 2222; }, true},
        {"other user", [](Profile& p) { p.source.username = "root"; }, true},
        {"other root", [](Profile& p) { p.source.root = "/srv"; }, false},
        {"agent needs none", [](Profile& p) { p.source.host = "evil.example.test"; p.source.auth.method = "agent"; }, false},
    };
    for (const auto& c : cases) {
        Profile p = sftp();
        p.id = id;
        c.change(p);
        std::string error = error_of([&] { wick_desktop::store_profile(state, p, {}); });
        EXPECT_EQ(error != "no error", c.refused) << c.name << ": " << error;
        if (c.refused) {
            auto stored = fixture.catalog([&](auto& db) { return profiles::find(db, id); });
            EXPECT_EQ(stored->source.host, "files.example.test") << c.name;
        }
        Profile back = sftp();
        back.id = id;
        wick_desktop::store_profile(state, back, with_source("pw"));
    }
    // The database password follows the same rule.
    Profile with_db = sftp();
    with_db.id = id;
    with_db.database = database("direct", "shop");
    ProfileSecrets db_secret;
    db_secret.database = SecretString("dbpw");
    wick_desktop::store_profile(state, with_db, db_secret);
    with_db.database->host = "db.other.test";
    EXPECT_NE(error_of([&] { wick_desktop::store_profile(state, with_db, {}); }), "no error");
    with_db.database->host = "127.0.0.1";
    with_db.database->name = "shop2";
    EXPECT_EQ(error_of([&] { wick_desktop::store_profile(state, with_db, {}); }), "no error");
}

TEST(ProfileSave, S3SecretRule) {
    CatalogFixture fixture;
    Profile s3;
    s3.name = "bucket";
    s3.source.kind = "s3";
    s3.source.host = "my-bucket";
    s3.source.username = "AKIAEXAMPLE";
    s3.source.s3.region = "us-east-1";
    EXPECT_EQ(error_in_english([&] { wick_desktop::store_profile(*fixture.state, s3, {}); }),
              "Enter the secret access key for this S3 connection");
    std::string id = wick_desktop::store_profile(*fixture.state, s3, with_source("secret/key+1"));
    s3.id = id;
    EXPECT_EQ(error_of([&] { wick_desktop::store_profile(*fixture.state, s3, {}); }), "no error");
    s3.source.s3.endpoint = "https://s3.other.test";
    EXPECT_EQ(error_in_english([&] { wick_desktop::store_profile(*fixture.state, s3, {}); }),
              "Enter the secret access key for this S3 connection");
}

TEST(ProfileSave, FailedSaveLeavesTheStoredSecretInForce) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    std::string id = wick_desktop::store_profile(state, sftp(), with_source("old"));
    auto items_before = fixture.store->items();
    Profile edited = sftp();
    edited.id = id;
    edited.name = "New name";
    // The catalog refuses the row after the new item was written.
    fixture.catalog([](auto& db) {
        db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON profiles BEGIN SELECT RAISE(ABORT,'disk trouble'); END;");
    });
    EXPECT_EQ(error_of([&] { wick_desktop::store_profile(state, edited, with_source("new")); }), "disk trouble");
    EXPECT_EQ(fixture.store->items(), items_before);
    auto stored = fixture.catalog([&](auto& db) { return profiles::find(db, id); });
    EXPECT_EQ(stored->name, "Site");
    fixture.catalog([](auto& db) { db.execute("DROP TRIGGER refuse"); });
    // The store refuses the second of two writes: the first is taken back.
    Profile with_db = sftp();
    with_db.id = id;
    with_db.database = database("direct", "shop");
    ProfileSecrets both = with_source("new");
    both.database = SecretString("dbpw");
    fixture.store->fail_set_after = 2;
    EXPECT_NE(error_of([&] { wick_desktop::store_profile(state, with_db, both); }), "no error");
    EXPECT_EQ(fixture.store->items(), items_before);
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

}  // namespace

namespace {

TEST(ProfileSave, HttpSecretsAreStoredBoundToTheStartAddress) {
    CatalogFixture fixture;
    auto& state = *fixture.state;
    Profile web;
    web.name = "Shop";
    web.source.kind = "http";
    web.source.root = "https://shop.example.test/";
    web.source.username = "editor";
    web.source.http.basic_auth = true;
    auto draft = wick_core::web::auth::HttpSecrets::draft("hunter2-pass", "").encode();
    std::string id = wick_desktop::store_profile(state, web, with_source(std::string(draft.view())));
    auto stored = [&] {
        auto items = fixture.store->secrets_of(std::string(wick_desktop::credentials::HTTP));
        EXPECT_EQ(items.size(), 1u);
        return wick_core::web::auth::HttpSecrets::decode(items.empty() ? "" : items.front());
    };
    auto first = stored();
    EXPECT_EQ(first.origin, "https://shop.example.test");
    EXPECT_EQ(first.username, "editor");
    ASSERT_TRUE(first.password);
    EXPECT_EQ(first.password->view(), "hunter2-pass");
    ASSERT_TRUE(first.version);

    // Saved again without a draft: the password stays, and so does its version.
    web.id = id;
    web.name = "Shop 2";
    wick_desktop::store_profile(state, web, {});
    auto second = stored();
    ASSERT_TRUE(second.password);
    EXPECT_EQ(second.password->view(), "hunter2-pass");
    EXPECT_EQ(second.version, first.version);

    // Another origin does not inherit the password: Basic authentication
    // without one is refused, and the stored record stays as it was.
    web.source.root = "https://other.example.test/";
    EXPECT_NE(error_of([&] { wick_desktop::store_profile(state, web, {}); }), "no error");
    EXPECT_EQ(stored().origin, "https://shop.example.test");

    // Turning both options off empties the item.
    web.source.root = "https://shop.example.test/";
    web.source.http.basic_auth = false;
    wick_desktop::store_profile(state, web, {});
    EXPECT_EQ(fixture.store->secrets_of(std::string(wick_desktop::credentials::HTTP)),
              std::vector<std::string>{""});
}

}  // namespace
