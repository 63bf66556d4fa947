// Which secrets a run reads, from which credential-store service, and which
// may be missing.
#include <gtest/gtest.h>

#include "support/backup_run_fixture.hpp"
#include "support/messages.hpp"
#include "wick_desktop/projects/run_secrets.hpp"

using namespace wick_desktop;
using tarnwick_test::error_in_english;

namespace {

// The catalog and the credential store both come from the second base. Each test builds a project
// in memory and keeps only the items it wants found, so what is missing from the store matters as
// much as what is in it.
class RunSecrets : public ::testing::Test, public tarnwick_test::BackupFixture {
protected:
    // Each call makes a new id. Items are kept under that id, so a test that stores a secret must
    // hold on to the returned project; a second call with the same arguments would not find it.
    Profile project(const std::string& kind, const std::string& method = "password") {
        Profile p;
        p.id = wick_core::uuid::new_v4();
        p.name = "P";
        p.source.kind = kind;
        p.source.root = "/srv";
        p.source.host = "127.0.0.1";
        p.source.username = "backup";
        p.source.auth.method = method;
        return p;
    }
    // The typed secrets are passed empty, so a secret in the result can only have come from the
    // store.
    BackupCredentials read(const Profile& p) {
        return state->catalog.with([&](sqlite::Connection& c) {
            return read_backup_credentials(*store, c, p, ProfileSecrets{}, true);
        });
    }
    // The account is the project's id at each call here; the service alone tells a site secret
    // from a database or SSH one.
    void keep(std::string_view service, const std::string& account, const std::string& secret) {
        store->set(credentials::Entry{std::string(service), account}, secret);
    }
};

}  // namespace

TEST_F(RunSecrets, SourceSecretsBySignInAndKind) {
    // The agent needs no item; a key without a stored passphrase has none.
    int before = store->calls;
    EXPECT_EQ(read(project("sftp", "agent")).source.view(), "");
    // An unchanged call count shows that the agent sign-in does not ask the store at all, which an
    // empty result alone would not prove.
    EXPECT_EQ(store->calls, before);
    EXPECT_EQ(read(project("sftp", "key")).source.view(), "");
    Profile keyed = project("sftp", "key");
    keep(credentials::SSH_KEY, keyed.id, "passphrase");
    EXPECT_EQ(read(keyed).source.view(), "passphrase");
    // A password is required.
    EXPECT_EQ(error_in_english([&] { read(project("sftp")); }),
              "Could not read the connection password from the system credential store: "
              "No such item in the credential store");
    // An FTPS project saved before FTPS had its own service.
    Profile old = project("ftps");
    // Nothing is kept under the newer service, so the read has to fall back to the FTP item
    // instead of failing.
    keep(credentials::FTP, old.id, "ftp-era");
    EXPECT_EQ(read(old).source.view(), "ftp-era");
    // A web project without Basic authentication or cookies has no secret.
    EXPECT_EQ(read(project("http")).source.view(), "");
}

TEST_F(RunSecrets, DatabaseSecrets) {
    Profile p = project("sftp", "key");
    // A non-empty source secret makes the later check meaningful: an empty database_ssh then shows
    // that this value was not copied there.
    keep(credentials::SSH_KEY, p.id, "site-pass");
    wick_core::database::DatabaseConfig database;
    database.transport = "ssh";
    database.use_source_ssh = true;
    p.database = database;
    // Position 0 means that the message starts with this text. The source passphrase is present,
    // so the missing item is the database password.
    EXPECT_EQ(error_in_english([&] { read(p); }).find("Could not read the connection password"), 0u);
    keep(credentials::DATABASE, p.id, "db-pass");
    BackupCredentials reused = read(p);
    EXPECT_EQ(reused.database->view(), "db-pass");
    EXPECT_EQ(reused.database_ssh.view(), "");  // the dump signs in with the source's secret
    // With use_source_ssh set, the host, user and sign-in method are taken from the source, not
    // from the database's own SSH settings.
    auto ssh = database_ssh(*p.database, p.source);
    EXPECT_EQ(ssh.host, p.source.host);
    EXPECT_EQ(ssh.username, "backup");
    EXPECT_EQ(ssh.auth.method, "key");

    // From here the dump has its own SSH sign-in. Its password is required, so the read fails
    // until an item is kept under the database SSH service.
    p.database->use_source_ssh = false;
    p.database->ssh.auth.method = "password";
    EXPECT_NE(error_in_english([&] { read(p); }), "no error");
    keep(credentials::DATABASE_SSH, p.id, "ssh-pass");
    EXPECT_EQ(read(p).database_ssh.view(), "ssh-pass");
    // The item "ssh-pass" is still stored, so the empty result shows that a password is not handed
    // over as the passphrase of a key.
    p.database->ssh.auth.method = "key";
    EXPECT_EQ(read(p).database_ssh.view(), "");
    p.database->transport = "direct";
    EXPECT_EQ(read(p).database_ssh.view(), "");
}

TEST_F(RunSecrets, S3SecretMustBeTypedAgainForAnotherEndpointOrKey) {
    Profile stored = project("s3");
    stored.source.s3.endpoint = "https://s3.example.test";
    auto edited = stored.source;
    EXPECT_EQ(error_in_english([&] { require_s3_secret(stored, edited, std::nullopt); }), "no error");
    // The unary plus turns each lambda without captures into a function pointer. Both elements
    // then have one type, which the loop's initializer list needs.
    for (auto change : {+[](wick_core::source::SourceConfig& s) { s.s3.endpoint = "https://other.test"; },
                        +[](wick_core::source::SourceConfig& s) { s.username = "AKIAOTHER"; }}) {
        // A new copy for each round keeps the changes apart: the endpoint alone, then the access
        // key name alone, must each ask for the secret again.
        auto changed = stored.source;
        change(changed);
        EXPECT_EQ(error_in_english([&] { require_s3_secret(stored, changed, std::nullopt); }),
                  "Enter the secret access key for this S3 connection");
        EXPECT_EQ(error_in_english([&] { require_s3_secret(stored, changed, wick_core::SecretString("SECRETKEY")); }),
                  "no error");
    }
    // With no stored project there is no earlier secret to rely on, and a typed one containing a
    // space is refused with the same text as a missing one.
    EXPECT_EQ(error_in_english([&] { require_s3_secret(std::nullopt, edited, wick_core::SecretString("with space")); }),
              "Enter the secret access key for this S3 connection");
}
