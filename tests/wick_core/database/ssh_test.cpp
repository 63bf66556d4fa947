// Dumps over SSH against the test sshd on this machine, the dump utilities
// running as the signed-in user against a real MariaDB server.
// The remote dump folders under /tmp are shared by every such program here.
// Test locks: remote-dump-folders
#include "wick_core/database/ssh.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/databases.hpp"
#include "support/messages.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/sha256.hpp"

namespace fs = std::filesystem;
using namespace wick_core::database;
using tarnwick_test::error_in_english;

namespace {

const std::string PASSWORD = "Ca\"n \\a'r:y\t\nX9";

struct SshPeer {
    std::unique_ptr<tarnwick_test::MariaDbServer> mariadb;
    std::unique_ptr<tarnwick_test::Sshd> sshd;
    tarnwick_test::SshKey key;
    tarnwick_test::SshKey protected_key;
    // A second sshd whose sessions find stand-in utilities first on PATH.
    std::unique_ptr<tarnwick_test::TempDir> fake_bin;
    std::unique_ptr<tarnwick_test::Sshd> fake_sshd;
};
SshPeer* SSH_PEER = nullptr;

class SshServers : public ::testing::Environment {
public:
    void SetUp() override {
        if (!tarnwick_test::Sshd::unavailable().empty()) return;
        peer_.mariadb = tarnwick_test::MariaDbServer::start();
        if (!peer_.mariadb) return;
        std::string out;
        if (!peer_.mariadb->seed_shop(PASSWORD, &out)) ADD_FAILURE() << out;
        peer_.sshd = std::make_unique<tarnwick_test::Sshd>();
        peer_.key = peer_.sshd->authorized_key("user_key");
        peer_.protected_key = peer_.sshd->authorized_key("user_protected", "ed25519", "key pass");
        peer_.fake_bin = std::make_unique<tarnwick_test::TempDir>("tarnwick-fake-bin-");
        fs::permissions(peer_.fake_bin->path(), fs::perms::all);
        tarnwick_test::Sshd::Options options;
        // Only the stand-ins and the few tools the remote script needs.
        options.extra_config = {"SetEnv PATH=" + peer_.fake_bin->path().string()};
        for (const char* tool : {"sh", "bash", "env", "mktemp", "cat", "rm", "rmdir", "head", "tr", "grep", "sleep", "kill"})
            fs::create_symlink(fs::path("/usr/bin") / tool, peer_.fake_bin->path() / tool);
        peer_.fake_sshd = std::make_unique<tarnwick_test::Sshd>(options);
        peer_.fake_sshd->authorize(peer_.key.public_key);
        SSH_PEER = &peer_;
    }
    void TearDown() override { SSH_PEER = nullptr; peer_ = {}; }

private:
    SshPeer peer_;
};
const auto* ssh_environment = ::testing::AddGlobalTestEnvironment(new SshServers);

DatabaseConfig settings() {
    DatabaseConfig config;
    config.engine = "mariadb";
    config.port = static_cast<std::uint16_t>(SSH_PEER->mariadb->port());
    config.username = "backup";
    config.name = "shop";
    return config;
}

SshConfig ssh_to(const tarnwick_test::Sshd& sshd, const std::string& method = "key",
                 const fs::path& key = SSH_PEER->key.private_key) {
    return tarnwick_test::database_ssh(sshd, method, key);
}

void fake_utility(const std::string& name, const std::string& body) {
    const fs::path path = SSH_PEER->fake_bin->path() / name;
    tarnwick_test::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::all);
}

}  // namespace

class SshDump : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SSH_PEER) GTEST_SKIP() << "sshd or MariaDB unavailable";
    }
    bool work_empty() const { return fs::is_empty(work_.path()); }
    tarnwick_test::TempDir work_;
    wick_core::storage::Workspace guard_ = wick_core::storage::workspace(work_.path());
};

TEST_F(SshDump, DumpsWithKeyAndPassphraseLeavingNothingBehind) {
    std::vector<std::uint64_t> reports;
    direct::Progress progress = [&](std::uint64_t bytes) { reports.push_back(bytes); };
    int retries = 0;
    auto observer = wick_core::retry::observe([&](std::string_view, int) { ++retries; });
    DumpCapture dumped = wick_core::database::capture(settings(), ssh_to(*SSH_PEER->sshd), "", PASSWORD, &progress);
    EXPECT_EQ(retries, 0);
    const fs::path dump = dumped.folder.path() / "mariadb.sql";
    EXPECT_EQ(dumped.summary.bytes, fs::file_size(dump));
    EXPECT_EQ(dumped.summary.sha256, wick_core::sha256_hex(tarnwick_test::read_file(dump)));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), dumped.summary.bytes);
    EXPECT_NE(tarnwick_test::read_file(dump).find("Привет 🦊 emoji ✓"), std::string::npos);
    EXPECT_EQ(tarnwick_test::read_file(dump).find("r:y"), std::string::npos);
    EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);

    EXPECT_NO_THROW(check_ssh_connection(settings(), ssh_to(*SSH_PEER->sshd, "key", SSH_PEER->protected_key.private_key),
                                         "key pass", PASSWORD));
    const std::string denied = error_in_english(
        [&] { check_ssh_connection(settings(), ssh_to(*SSH_PEER->sshd), "", "wrong"); });
    EXPECT_NE(denied.find("Access denied"), std::string::npos) << denied;
    EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);
}

TEST_F(SshDump, AgentSignIn) {
    tarnwick_test::SshAgent agent;
    agent.add(SSH_PEER->key.private_key);
    tarnwick_test::EnvGuard env("SSH_AUTH_SOCK", agent.socket().string());
    EXPECT_NO_THROW(check_ssh_connection(settings(), ssh_to(*SSH_PEER->sshd, "agent"), "", PASSWORD));
}

TEST_F(SshDump, PasswordSignIn) {
    auto user = tarnwick_test::LocalUser::create("Tarnwick-db-pw-1");
    if (!user) GTEST_SKIP() << "password sign-in needs root to create a local user";
    tarnwick_test::Sshd::Options options;
    options.password = true;
    tarnwick_test::Sshd server(options);
    SshConfig ssh = ssh_to(server, "password");
    ssh.username = user->name();
    EXPECT_NO_THROW(check_ssh_connection(settings(), ssh, "Tarnwick-db-pw-1", PASSWORD));
}

TEST_F(SshDump, SizeLimitAndFailuresLeaveNothingBehind) {
    DatabaseConfig config = settings();
    config.max_megabytes = 1;  // the bulk table holds 30 MiB
    EXPECT_EQ(error_in_english([&] { capture(config, ssh_to(*SSH_PEER->sshd), "", PASSWORD, nullptr); }),
              "The dump exceeds the configured size limit");
    EXPECT_TRUE(work_empty());
    EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);

    // A utility missing on the server's PATH.
    config = settings();
    config.engine = "postgresql";
    fake_utility("mariadb-dump", "exit 0");
    SshConfig fake = ssh_to(*SSH_PEER->fake_sshd);
    const std::string missing = error_in_english([&] { capture(config, fake, "", "", nullptr); });
    EXPECT_EQ(missing.rfind("The pg_dump utility is unavailable on the SSH server. Install a compatible database "
                            "client and make sure the utility is on PATH: The utility exited with code 127 (", 0), 0u)
        << missing;
    (void)fake;
}

TEST_F(SshDump, SignalsFloodsAndTimeLimits) {
    DatabaseConfig config = settings();
    SshConfig fake = ssh_to(*SSH_PEER->fake_sshd);
    const std::string version = "if [ \"$1\" = --version ]; then echo 'mariadb-dump Ver 10.11'; exit 0; fi\n";
    // The remote shell killed by a signal.
    // It notes its own folder first: SIGKILL leaves the script no chance to
    // clean up, and only this folder may go, as other tests' dumps may be
    // running on the same machine.
    const fs::path killed = SSH_PEER->fake_bin->path() / "killed-dump-folder";
    fake_utility("mariadb-dump", version + "printf '%s' \"${1#--defaults-file=}\" > '" + killed.string() +
                                     "'\nkill -9 $PPID; sleep 5");
    EXPECT_EQ(error_in_english([&] { capture(config, fake, "", PASSWORD, nullptr); }),
              "A signal terminated the dump process");
    EXPECT_TRUE(work_empty());
    const fs::path left = fs::path(tarnwick_test::read_file(killed)).parent_path();
    ASSERT_EQ(left.filename().string().rfind("tarnwick-db.", 0), 0u) << left;
    fs::remove_all(left);
    fs::remove(killed);

    // A stderr flood is drained; the first 64 KiB become the warning.
    fake_utility("mariadb-dump", version +
                                     "head -c 1000000 /dev/zero | tr '\\0' e >&2\n"
                                     "printf -- '-- MariaDB dump 10.19\\nCREATE TABLE t (id int);\\n-- Dump completed on 2026\\n'");
    DumpCapture flood = capture(config, fake, "", PASSWORD, nullptr);
    EXPECT_EQ(flood.summary.warnings.back().size(), std::string("Диагностика утилиты: ").size() + 65536);
    EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);

    // A non-zero exit carries the redacted diagnostics.
    fake_utility("mariadb-dump", version + "grep -c . \"${1#--defaults-file=}\" >&2; printf '%s\\n' 'pw Ca\"n \\a'\"'\"'r:y' >&2; exit 5");
    const std::string failed = error_in_english([&] { capture(config, fake, "", "Ca\"n \\a'r:y", nullptr); });
    // (The test sshd runs in debug mode and adds its own lines to stderr.)
    EXPECT_NE(failed.find("6\npw [redacted]\n)"), std::string::npos) << failed;
    EXPECT_EQ(failed.rfind("The utility exited with code 5 (", 0), 0u) << failed;
    EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);

    // Time limits: a silent command, and one that closes its streams but does
    // not exit, so the server never closes the channel.
    auto connection = wick_core::source::connect_ssh("127.0.0.1", fake.port, fake.username, fake.host_key, "", fake.auth);
    for (const char* command : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
        EXPECT_EQ(error_in_english([&] { run_remote(connection, command, std::nullopt, "", {4096, 1}, {}); }),
                  "The database dump timed out")
            << command;
    }
    std::string memory;
    auto exact = run_remote(connection, "head -c 4096 /dev/zero", std::nullopt, "", {4096, 10}, {&memory});
    EXPECT_EQ(exact.bytes, 4096u);
    EXPECT_EQ(error_in_english([&] { run_remote(connection, "head -c 4097 /dev/zero", std::nullopt, "", {4096, 10}, {}); }),
              "The dump exceeds the configured size limit");
    // The connection is still usable after the failures.
    EXPECT_EQ(run_remote(connection, "echo ok", std::nullopt, "", {4096, 10}, {&memory}).bytes, 3u);
}

TEST_F(SshDump, TransientFailuresAreRetriedInOneLayer) {
    SshConfig ssh = ssh_to(*SSH_PEER->sshd);
    ssh.port = static_cast<std::uint16_t>(tarnwick_test::free_port());  // nothing listens there
    std::vector<int> attempts;
    auto observer = wick_core::retry::observe([&](std::string_view label, int attempt) {
        EXPECT_EQ(label, "Database dump over SSH");
        attempts.push_back(attempt);
    });
    EXPECT_NE(error_in_english([&] { capture(settings(), ssh, "", PASSWORD, nullptr); }), "no error");
    EXPECT_EQ(attempts, (std::vector<int>{2, 3}));
}


TEST_F(SshDump, AChannelClosedWithoutAnExitStatusFailsTheDump) {
    // sshd's ChannelTimeout closes a command channel that stays idle, and
    // sends no exit status then: libssh2 reads that as status 0. A custom
    // archive has no end marker of its own to give the cut away. The time-out
    // leaves a loaded machine room to start the version probe and the dump,
    // whose start is idle too, before the pause that it cuts.
    tarnwick_test::Sshd::Options options;
    options.extra_config = {"SetEnv PATH=" + SSH_PEER->fake_bin->path().string(), "ChannelTimeout session:command=3s"};
    tarnwick_test::Sshd idle(options);
    idle.authorize(SSH_PEER->key.public_key);
    DatabaseConfig config = settings();
    config.engine = "postgresql";
    fake_utility("pg_dump",
                 "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.5'; exit 0; fi\n"
                 "printf PGDMP; head -c 4096 /dev/zero; sleep 8; head -c 4096 /dev/zero");
    const std::string cut = error_in_english([&] { capture(config, ssh_to(idle), "", "", nullptr); });
    // The same utility without the pause dumps, and the completed line is
    // not part of its diagnostics. It runs on a server without the channel
    // time-out: on a loaded machine even a short dump can sit idle for a
    // second before its first byte.
    fake_utility("pg_dump",
                 "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.5'; exit 0; fi\n"
                 "echo 'a warning' >&2; printf PGDMP; head -c 4096 /dev/zero");
    DumpCapture whole = capture(config, ssh_to(*SSH_PEER->fake_sshd), "", "", nullptr);
    fs::remove(SSH_PEER->fake_bin->path() / "pg_dump");
    EXPECT_EQ(cut, "The SSH server closed the dump channel without reporting that the dump completed");
    EXPECT_EQ(whole.summary.bytes, 4101u);
    ASSERT_FALSE(whole.summary.warnings.empty());
    EXPECT_TRUE(whole.summary.warnings.back().ends_with("a warning")) << whole.summary.warnings.back();
    // sshd closes the cut channel but does not stop the script behind it: the
    // script cleans up once the stand-in's pause is over and its next write
    // finds the channel gone, up to eight seconds after the cut.
    EXPECT_EQ(tarnwick_test::remote_dump_leftovers(), 0u);
}

TEST_F(SshDump, AMariaDbClientOnTheServerIsRefusedForMySql) {
    DatabaseConfig config = settings();
    config.engine = "mysql";
    // A stand-in that would dump well; its version text names MariaDB in
    // capitals.
    fake_utility("mysqldump",
                 "if [ \"$1\" = --version ]; then echo 'mysqldump  Ver 10.19 Distrib 10.11.6-MARIADB'; exit 0; fi\n"
                 "printf -- '-- MySQL dump 10.13\\nCREATE TABLE t (id int);\\n-- Dump completed on 2026-01-01\\n'");
    const SshConfig fake = ssh_to(*SSH_PEER->fake_sshd);
    const std::string dump = error_in_english([&] { capture(config, fake, "", PASSWORD, nullptr); });
    const std::string test = error_in_english([&] { check_ssh_connection(config, fake, "", PASSWORD); });
    fs::remove(SSH_PEER->fake_bin->path() / "mysqldump");
    EXPECT_EQ(dump, "The server uses a MariaDB client. Select MariaDB as the database engine");
    EXPECT_EQ(test, dump);
    EXPECT_TRUE(work_empty());
}
