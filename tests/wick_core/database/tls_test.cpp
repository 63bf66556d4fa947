// TLS of local dumps against real servers with certificates of a test
// authority issued for the name "localhost" only: full verification against
// that authority succeeds, another authority fails with the utility's own
// diagnostics, and through the SSH tunnel the host name, not the loopback
// address the utility really dials, is what the certificate must name.
#include <gtest/gtest.h>

#include "support/databases.hpp"
#include "support/ftpd.hpp"
#include "support/messages.hpp"
#include "support/sshd.hpp"
#include "wick_core/database/direct.hpp"

namespace fs = std::filesystem;
using namespace wick_core::database;
using tarnwick_test::error_in_english;

namespace {

// Starts the database servers and sshd once, before the first test, and hands them to the tests
// through PEER. Both tests take their settings from verified() and first make a dump that must
// succeed. They then change one input, the authority or the host, so the refusal that follows can
// come only from that part of the verification. The refusals are read from the English error text.
// The password is written out again in the SQL of SetUp, and the two must stay equal.
const std::string PASSWORD = "tls:pa\"ss";

// A null pointer in here means that the server could not be started; the tests check for that
// before they use it.
struct Peer {
    std::unique_ptr<tarnwick_test::TestCa> ca, other_ca;
    std::unique_ptr<tarnwick_test::MariaDbServer> mariadb;
    std::unique_ptr<tarnwick_test::PostgresServer> postgres;
    std::unique_ptr<tarnwick_test::Sshd> sshd;
    tarnwick_test::SshKey key;
};
// Set only between SetUp and TearDown of the environment, so nothing may read it during static
// initialization.
Peer* PEER = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override {
        peer_.ca = std::make_unique<tarnwick_test::TestCa>();
        peer_.other_ca = std::make_unique<tarnwick_test::TestCa>();
        const auto issued = peer_.ca->issue("database", {"localhost"}, {});
        // Both servers present the same certificate, so one pair of authorities serves the checks
        // of either engine.
        peer_.mariadb = tarnwick_test::MariaDbServer::start(&issued);
        peer_.postgres = tarnwick_test::PostgresServer::start(&issued);
        std::string out;
        // REQUIRE SSL makes the server turn away a plain-text login of this user, so a dump that
        // succeeds also proves that TLS was in use.
        if (peer_.mariadb &&
            peer_.mariadb->sql("CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY);"
                               "INSERT INTO shop.t VALUES (1);"
                               "CREATE USER 'backup'@'127.0.0.1' IDENTIFIED BY 'tls:pa\"ss' REQUIRE SSL;"
                               "GRANT ALL ON shop.* TO 'backup'@'127.0.0.1';",
                               &out) != 0)
            ADD_FAILURE() << out;
        // The database stays without tables: a custom-format archive has a header even then, which
        // is enough for the size check.
        if (peer_.postgres && peer_.postgres->sql("postgres",
                                                  "CREATE ROLE backup LOGIN PASSWORD 'tls:pa\"ss';"
                                                  "CREATE DATABASE shop OWNER backup;",
                                                  &out) != 0)
            ADD_FAILURE() << out;
        // Without sshd the direct test can still run; only the tunnel test skips.
        if (tarnwick_test::Sshd::unavailable().empty()) {
            peer_.sshd = std::make_unique<tarnwick_test::Sshd>();
            peer_.key = peer_.sshd->authorized_key("user_key");
        }
        // Set even when no server started, unlike an environment that leaves the pointer null: the
        // fixture has no check of its own, so each test decides what it can do without.
        PEER = &peer_;
    }
    void TearDown() override {
        // Cleared first, so that the pointer never leads to servers already released by the next
        // line.
        PEER = nullptr;
        peer_ = {};
    }

private:
    Peer peer_;
};
// GoogleTest owns the environment and deletes it, so it must not be deleted here. The variable
// exists only to run the registration during static initialization.
const auto* tls_environment = ::testing::AddGlobalTestEnvironment(new Servers);

// Settings that should pass as they stand when `ca` is the root that issued the server's
// certificate. Passing another root, or changing the host afterwards, gives a case that must fail.
DatabaseConfig verified(const char* engine, int port, const fs::path& ca) {
    DatabaseConfig config;
    config.engine = engine;
    config.transport = "direct";
    config.tls_mode = "verify-full";
    config.ca_certificate = ca.string();
    config.host = "localhost";
    config.port = static_cast<std::uint16_t>(port);
    config.username = "backup";
    config.name = "shop";
    return config;
}

class Tls : public ::testing::Test {
protected:
    tarnwick_test::TempDir work_;
    // Declared after work_ because it is built from that folder's path; members are destroyed in
    // reverse order, so it also goes before the folder does.
    wick_core::storage::Workspace guard_ = wick_core::storage::workspace(work_.path());
};

}  // namespace

// Runs the same three cases for whichever engines started: the right authority, another authority,
// and the right authority with the wrong host name.
TEST_F(Tls, DirectDumpsVerifyTheServerAgainstTheGivenAuthority) {
    struct Server {
        const char* engine;
        int port;
        const char* refusal;   // what the utility says about another authority
        const char* mismatch;  // and about a certificate for another name
    };
    // The expected texts differ by engine because they come from each engine's own client, so a
    // client that words its errors differently needs a change here.
    std::vector<Server> servers;
    if (PEER->mariadb) servers.push_back({"mariadb", PEER->mariadb->port(), "unable to get local issuer certificate",
                                           "Validation of SSL server certificate failed"});
    if (PEER->postgres) servers.push_back({"postgresql", PEER->postgres->port(), "certificate verify failed",
                                             "does not match host name \"127.0.0.1\""});
    if (servers.empty()) GTEST_SKIP() << "no database server could be started";
    for (const Server& server : servers) {
        SCOPED_TRACE(server.engine);
        const DatabaseConfig good = verified(server.engine, server.port, PEER->ca->root());
        const DumpCapture dump = direct::capture_direct(good, PASSWORD, nullptr);
        EXPECT_GT(dump.summary.bytes, 0u);

        // The host is still "localhost", so the unknown authority is the only reason left to
        // refuse.
        const DatabaseConfig other = verified(server.engine, server.port, PEER->other_ca->root());
        const std::string refused = error_in_english([&] { direct::check_direct_connection(other, PASSWORD); });
        // rfind with position 0 matches only at the start, which makes this a prefix test.
        EXPECT_EQ(refused.rfind("Dump utility diagnostics (", 0), 0u) << refused;
        EXPECT_NE(refused.find(server.refusal), std::string::npos) << refused;
        // The diagnostics are quoted from the utility's output, and no part of the password may
        // come along with them.
        EXPECT_EQ(refused.find("pa\"ss"), std::string::npos);

        // The certificate names "localhost", not the address.
        DatabaseConfig by_address = good;
        // The address reaches the same server and the authority is the right one, so only the name
        // check can fail.
        by_address.host = "127.0.0.1";
        const std::string mismatch =
            error_in_english([&] { direct::check_direct_connection(by_address, PASSWORD); });
        EXPECT_NE(mismatch.find(server.mismatch), std::string::npos) << mismatch;
    }
}

TEST_F(Tls, ThroughTheTunnelTheHostNameIsVerified) {
    if (!PEER->postgres || !PEER->sshd) GTEST_SKIP() << "PostgreSQL or sshd unavailable";
    const SshConfig ssh = tarnwick_test::database_ssh(*PEER->sshd, "key", PEER->key.private_key);
    // The port is the database's own, as the SSH server reaches it, not the local end of the
    // tunnel.
    DatabaseConfig config = verified("postgresql", PEER->postgres->port(), PEER->ca->root());
    config.transport = "ssh-tunnel";
    // pg_dump dials the tunnel's loopback port either way; only the name
    // the certificate is checked against differs.
    const DumpCapture dump = direct::capture_tunneled(config, ssh, "", PASSWORD, nullptr);
    EXPECT_EQ(dump.summary.format, "postgresql-custom");
    // sshd can still forward to this address, so the tunnel opens and the refusal comes from the
    // certificate check.
    config.host = "127.0.0.1";
    const std::string refused =
        error_in_english([&] { direct::check_tunneled_connection(config, ssh, "", PASSWORD); });
    EXPECT_NE(refused.find("does not match host name \"127.0.0.1\""), std::string::npos) << refused;
}
