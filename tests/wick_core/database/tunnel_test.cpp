// PostgreSQL dumps through an SSH tunnel of the test sshd to a real server.
#include "wick_core/database/tunnel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/databases.hpp"
#include "support/messages.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/database/direct.hpp"

namespace fs = std::filesystem;
using namespace wick_core::database;
using tarnwick_test::error_in_english;

namespace {

// Seeds one PostgreSQL database, then reaches it only through the test sshd. The environment
// publishes its servers through TUNNEL_PEER once everything is up, and the fixture skips its tests
// while that is null. settings() and ssh() describe the database and the sign-in, and the tests
// use them either with the complete dump and check calls or with a Tunnel that they open, use
// through finish() and close themselves. The password mixes quotes, a backslash before a letter, a
// colon and a real tab, characters that quoting and escaping tend to damage.
const std::string TUNNEL_PASSWORD = "Tu\"n \\n'e:l\tP7";

struct TunnelPeer {
    std::unique_ptr<tarnwick_test::PostgresServer> postgres;
    std::unique_ptr<tarnwick_test::Sshd> sshd;
    tarnwick_test::SshKey key;
};
TunnelPeer* TUNNEL_PEER = nullptr;

class TunnelServers : public ::testing::Environment {
public:
    void SetUp() override {
        // Either early return leaves TUNNEL_PEER null, which turns the tests into skips instead of
        // failures.
        if (!tarnwick_test::Sshd::unavailable().empty()) return;
        peer_.postgres = tarnwick_test::PostgresServer::start();
        if (!peer_.postgres) return;
        std::string quoted = "'";
        // Doubles each single quote for the SQL literal: a'b becomes 'a''b here, and the closing
        // quote is added by the statement below.
        for (char c : TUNNEL_PASSWORD) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        std::string out;
        // Two calls are needed because shop must exist before a session can connect to it; if the
        // first fails, || skips the second. SET ROLE makes backup the owner of the table, which
        // the archive listing is later checked for.
        if (peer_.postgres->sql("postgres", "CREATE ROLE backup LOGIN PASSWORD " + quoted +
                                                "'; CREATE DATABASE shop OWNER backup;", &out) != 0 ||
            peer_.postgres->sql("shop", "SET ROLE backup; CREATE TABLE t (id int, body text); "
                                        "INSERT INTO t SELECT i, repeat('y', 1000) FROM generate_series(1, 2000) i;",
                                &out) != 0)
            ADD_FAILURE() << out;
        peer_.sshd = std::make_unique<tarnwick_test::Sshd>();
        peer_.key = peer_.sshd->authorized_key("user_key");
        TUNNEL_PEER = &peer_;
    }
    void TearDown() override { TUNNEL_PEER = nullptr; peer_ = {}; }

private:
    TunnelPeer peer_;
};
// Registered during static initialization; GoogleTest takes ownership and runs SetUp before the
// first test.
const auto* tunnel_environment = ::testing::AddGlobalTestEnvironment(new TunnelServers);

// Reads TUNNEL_PEER without a check, as ssh() does, so both may be called only from tests that the
// fixture has let through.
DatabaseConfig settings() {
    DatabaseConfig config;
    config.engine = "postgresql";
    config.transport = "ssh-tunnel";
    config.tls_mode = "disable";
    config.host = "127.0.0.1";  // as the SSH server sees the database
    config.port = static_cast<std::uint16_t>(TUNNEL_PEER->postgres->port());
    config.username = "backup";
    config.name = "shop";
    return config;
}

SshConfig ssh() { return tarnwick_test::database_ssh(*TUNNEL_PEER->sshd, "key", TUNNEL_PEER->key.private_key); }

}  // namespace

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies need no null check.
        if (!TUNNEL_PEER) GTEST_SKIP() << "sshd or PostgreSQL unavailable";
    }
    tarnwick_test::TempDir work_;
    wick_core::storage::Workspace guard_ = wick_core::storage::workspace(work_.path());
};

TEST_F(TunnelTest, DumpsThroughTheTunnel) {
    DumpCapture dump = direct::capture_tunneled(settings(), ssh(), "", TUNNEL_PASSWORD, nullptr);
    EXPECT_EQ(dump.summary.format, "postgresql-custom");
    // The seeded text alone is 2000 rows of 1000 letters, 2,000,000 bytes. Compression would
    // shrink such repeated letters to a fraction of that, so this limit also requires that the
    // archive is stored uncompressed.
    EXPECT_GT(dump.summary.bytes, 2000000u);
    std::string out;
    // Listing reads only the archive's table of contents and needs no database, so it shows that
    // the file came through the tunnel readable.
    ASSERT_EQ(tarnwick_test::run((tarnwick_test::PostgresServer::bin() / "pg_restore").string() + " --list " +
                                     (dump.folder.path() / "postgresql.dump").string(), &out), 0) << out;
    EXPECT_NE(out.find("TABLE DATA public t backup"), std::string::npos) << out;
    EXPECT_NO_THROW(direct::check_tunneled_connection(settings(), ssh(), "", TUNNEL_PASSWORD));
    // The SSH sign-in is unchanged, so the refusal has to come from PostgreSQL at the far end.
    const std::string denied = error_in_english([&] { direct::check_tunneled_connection(settings(), ssh(), "", "wrong"); });
    EXPECT_NE(denied.find("password authentication failed"), std::string::npos) << denied;
}

TEST_F(TunnelTest, UnusedTunnelClosesAndOthersCannotUseIt) {
    // Closed without a connection: the worker ends at once.
    auto idle = tunnel::Tunnel::open(settings(), ssh(), "");
    EXPECT_NO_THROW(idle.close());
    // A second close must be harmless.
    EXPECT_NO_THROW(idle.close());

    auto shared = tunnel::Tunnel::open(settings(), ssh(), "");
    // Only root can start a process as another user; otherwise the test covers just our own
    // connection.
    if (geteuid() == 0) {
        // Another user's connection comes first; it is dropped and the tunnel keeps waiting for ours.
        tarnwick_test::Child stranger = tarnwick_test::Child::spawn(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "bash", "-c",
             "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(shared.port()) + "; read -t 5 x <&3; echo \"$?\" > /dev/null; sleep 3"});
        // Nothing reports that the stranger has connected, so this pause gives it time to come
        // first.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    DatabaseConfig through = settings();
    through.port = shared.port();
    through.transport = "direct";
    direct::LocalClient client = direct::LocalClient::make(through, TUNNEL_PASSWORD, std::nullopt);
    // Made from `through` rather than settings(), so that the credentials and the command agree on
    // the tunnel's port.
    auto secrets = direct::private_credentials(through, TUNNEL_PASSWORD);
    auto command = direct::client_command(through, client.path, secrets.file, true);
    // finish() runs the utility while the tunnel is open and passes its result on.
    StreamResult result = shared.finish([&] { return direct::run(command, TUNNEL_PASSWORD, direct::TEST_LIMITS, {}); });
    EXPECT_GT(result.bytes, 100u);
}

TEST_F(TunnelTest, TunnelErrorsAndRefusals) {
    DatabaseConfig config = settings();
    // The SSH sign-in works and only the forwarding has no target, so open() itself must fail,
    // before any utility is started.
    config.port = static_cast<std::uint16_t>(tarnwick_test::free_port());  // nothing listens there
    const std::string refused = error_in_english([&] { tunnel::Tunnel::open(config, ssh(), ""); });
    EXPECT_EQ(refused.rfind("Could not open the SSH tunnel to PostgreSQL. Check the database address and TCP "
                            "forwarding permissions on the SSH server", 0), 0u) << refused;
    auto quiet = tunnel::Tunnel::open(settings(), ssh(), "");
    const std::string both = error_in_english([&] {
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void.
        quiet.finish([]() -> StreamResult { throw wick_core::Error("utility failed"); });
    });
    // No connection ever reached this tunnel, yet the utility's own error must come out alone,
    // with no text about the tunnel added.
    EXPECT_EQ(both, "utility failed");
}
