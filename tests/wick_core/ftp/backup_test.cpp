// Test labels: concurrency
// The road from a real vsftpd over FTPS to a verified archive and a restored
// folder, with one lane and with four, and what went over the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/member_checks.hpp"
#include "support/ftpd.hpp"
#include "support/net.hpp"
#include "support/messages.hpp"
#include "support/snapshot_archive.hpp"
#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/transfer.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;
namespace fs = std::filesystem;
using tarnwick_test::snapshot_archive::pattern;
using tarnwick_test::snapshot_archive::tree;

namespace {

// Members are destroyed in reverse order, so the server goes before the certificate and the
// authority it was set up with.
struct Peer {
    tarnwick_test::TestCa ca;
    tarnwick_test::TestCa::Issued certificate;
    std::unique_ptr<tarnwick_test::Vsftpd> server;
};

// Stays null when vsftpd is unavailable. put, config, backup and commands_since use it unchecked
// and rely on the fixture having skipped the test first.
Peer* PEER = nullptr;

// Starts one server for the whole test program, so most tests share its command log and must
// separate their own part of it.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!tarnwick_test::vsftpd_unavailable().empty()) return;
        PEER = new Peer;
        PEER->certificate = PEER->ca.issue("server", {"localhost"}, {"127.0.0.1"});
        PEER->server = std::make_unique<tarnwick_test::Vsftpd>(tarnwick_test::Vsftpd::Options{PEER->certificate});
    }
    void TearDown() override {
        delete PEER;
        PEER = nullptr;
    }
};

// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new Environment);

// Writes a file and opens the way to it for the server's user whatever the umask. For
// files()/site/a/x it sets a, site and files() itself to 0755. The path must lie below the shared
// server's files(), since the walk up stops just above that folder.
void put(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
    for (fs::path p = path.parent_path(); p != PEER->server->files().parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms(0755));
    fs::permissions(path, fs::perms(0644));
}

// Describes the shared server. Tests that start a server of their own replace the port and user
// name afterwards. The test authority is passed explicitly because its certificate is not among
// the system's trusted ones.
source::SourceConfig config(const fs::path& root, std::uint64_t lanes) {
    source::SourceConfig c;
    c.kind = "ftps";
    c.root = root.string();
    c.host = "127.0.0.1";
    c.port = std::uint16_t(PEER->server->port());
    c.username = PEER->server->user();
    c.ftp.ca_certificate = PEER->ca.root().string();
    c.parallel_downloads = lanes;
    return c;
}

// Takes one backup from the shared server with new random ids per call and returns the archive's
// path and its manifest. The password travels apart from the config.
std::pair<fs::path, snapshot::Manifest> backup(const source::SourceConfig& c, const fs::path& folder) {
    source::Source source = source::Source::connect(c, SecretString(PEER->server->password()));
    return snapshot::create_incremental_with_progress(source, uuid::new_v4(), "ftps", folder, uuid::new_v4(),
                                                      std::nullopt, [](const snapshot::ArchiveProgress&) {});
}

// Gives each test a randomly named folder under the shared server, so files of one test never show
// up in another's backup.
class FtpsRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before site is set. TearDown still runs then, which is why it
        // checks for an empty path before removing anything.
        if (!PEER) GTEST_SKIP() << tarnwick_test::vsftpd_unavailable();
        site = PEER->server->files() / ("site-" + uuid::new_v4());
        fs::create_directories(site);
        fs::permissions(site, fs::perms(0755));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << PEER->server->log();
        if (!site.empty()) fs::remove_all(site);
    }
    fs::path site;
};

// The verbs (and the TYPE argument) of the commands sent since `from`.
std::vector<std::string> commands_since(std::size_t from) {
    // The log covers the server's whole life, so callers note its size before a backup and pass it
    // here. A start beyond the end is clamped and gives an empty list.
    auto all = PEER->server->commands();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

}  // namespace

TEST_F(FtpsRoad, ArchivesVerifiesAndRestoresByteForByte) {
    put(site / "index.html", "<html>");
    put(site / "empty", "");
    put(site / "Документы" / "счёт.pdf", pattern(300000, 3));
    put(site / "Документы" / "пусто.txt", "");
    put(site / "media" / "big.bin", pattern(100u << 20, 7));
    // p0.html has 0 * 1000 bytes, a third empty file. With these nine the tree holds 14 files, the
    // count expected below.
    for (int i = 0; i < 9; ++i) put(site / "a" / "b" / "c" / fmt::format("p{}.html", i), pattern(i * 1000, i));

    // Keeps the records of the one-lane run. The four-lane run must match them in order and hash,
    // so the order in which lanes finish must not show in the manifest.
    std::optional<std::vector<snapshot::FileRecord>> first_records;
    for (std::uint64_t lanes : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} lanes", lanes));
        const std::size_t before = PEER->server->commands().size();
        tarnwick_test::TempDir archives;
        auto [path, manifest] = backup(config(site, lanes), archives.path());
        ASSERT_EQ(manifest.files.size(), 14u);
        if (first_records) {
            ASSERT_EQ(manifest.files.size(), first_records->size());
            for (std::size_t i = 0; i < manifest.files.size(); ++i) {
                EXPECT_EQ(manifest.files[i].path, (*first_records)[i].path);
                EXPECT_EQ(manifest.files[i].sha256, (*first_records)[i].sha256);
            }
        }
        first_records = manifest.files;

        // Exactly the commands the source needs: one sign-in per connection,
        // binary transfers only, never an address the server announces.
        const std::set<std::string> allowed = {"AUTH", "PBSZ", "PROT", "USER", "PASS", "TYPE", "PWD",
                                               "CWD",  "PASV", "LIST", "SIZE", "MDTM", "RETR", "QUIT"};
        // USER opens a sign-in, so counting it counts connections: exactly one for one lane, at
        // most four for four.
        std::size_t logins = 0;
        for (const auto& command : commands_since(before)) {
            // For a command without an argument, such as PWD, find returns npos and substr keeps
            // the whole text.
            const std::string verb = command.substr(0, command.find(' '));
            EXPECT_TRUE(allowed.count(verb)) << command;
            if (verb == "USER") ++logins;
            if (verb == "TYPE") { EXPECT_EQ(command, "TYPE I"); }
            if (verb == "LIST") { EXPECT_EQ(command, "LIST -a"); }
            if (verb == "AUTH") { EXPECT_EQ(command, "AUTH TLS"); }
        }
        if (lanes == 1) EXPECT_EQ(logins, 1u);
        else EXPECT_LE(logins, 4u);

        // GNU tar lists the archive cleanly.
        std::string listing;
        ASSERT_EQ(tarnwick_test::run("tar -tf " + path.string(), &listing), 0) << listing;
        EXPECT_NE(listing.find("files/Документы/счёт.pdf"), std::string::npos);
        EXPECT_NE(listing.find("manifest.json"), std::string::npos);

        tarnwick_test::TempDir target;
        // Given a target folder, inspect also unpacks the archive. The server's files lie on this
        // machine, so the result is compared with the originals directly and not through FTP.
        auto restored = snapshot::inspect(path, std::nullopt, target.path(), tarnwick_test::member_checks());
        ASSERT_TRUE(restored.restored);
        EXPECT_EQ(tree(*restored.restored), tree(site));
    }
}

// Lanes beyond the number of files would sign in for nothing: two files
// with four lanes asked for take two connections.
TEST_F(FtpsRoad, NoMoreLanesSignInThanThereAreFiles) {
    put(site / "one.txt", "one");
    put(site / "two.txt", "two");
    // Taken before the backup, so that sign-ins of earlier tests on the shared server are not
    // counted.
    const std::size_t before = PEER->server->commands().size();
    tarnwick_test::TempDir archives;
    auto [path, manifest] = backup(config(site, 4), archives.path());
    EXPECT_EQ(manifest.files.size(), 2u);
    std::size_t logins = 0;
    for (const auto& command : commands_since(before))
        if (command.starts_with("USER ")) ++logins;
    EXPECT_EQ(logins, 2u);
}

TEST_F(FtpsRoad, ManyDataConnectionsResumeTheSessionUnderTls12AndTls13) {
    for (int i = 0; i < 6; ++i) put(site / fmt::format("f{}.txt", i), pattern(1000 + i, i));
    // vsftpd refuses a data connection that does not resume the control
    // connection's session ("522 SSL connection failed: session reuse
    // required"); TLS 1.3 hands its tickets out after the handshake.
    for (bool tls12 : {true, false}) {
        SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
        // The TLS version is an option of the server, so each round starts its own and copies the
        // files into its folder.
        tarnwick_test::Vsftpd server({PEER->certificate, tls12});
        fs::path root = server.files() / "tree";
        fs::create_directories(root);
        fs::permissions(root, fs::perms(0755));
        for (const auto& entry : fs::directory_iterator(site)) {
            fs::copy_file(entry.path(), root / entry.path().filename());
            fs::permissions(root / entry.path().filename(), fs::perms(0644));
        }
        // With one lane, the listing and all six downloads depend on the session of a single
        // control connection.
        source::SourceConfig c = config(root, 1);
        c.port = std::uint16_t(server.port());
        c.username = server.user();
        source::Source source = source::Source::connect(c, SecretString(server.password()));
        tarnwick_test::TempDir archives;
        auto [path, manifest] = snapshot::create_incremental_with_progress(
            source, uuid::new_v4(), "ftps", archives.path(), uuid::new_v4(), std::nullopt,
            [](const snapshot::ArchiveProgress&) {});
        EXPECT_EQ(manifest.files.size(), 6u);
        // A complete manifest alone would not prove the point, since a refused data connection
        // might have been tried again. The server's log must show no refusal at all.
        const std::string log = server.log();
        EXPECT_EQ(log.find("session reuse required"), std::string::npos) << log;
        // The server really spoke the protocol version of this round.
        std::string handshake;
        // Input from /dev/null ends the client after the handshake. Its exit status is ignored, as
        // only the printed protocol version matters.
        tarnwick_test::run("openssl s_client -starttls ftp -connect 127.0.0.1:" + std::to_string(server.port()) +
                               " </dev/null 2>&1",
                           &handshake);
        EXPECT_NE(handshake.find(tls12 ? "TLSv1.2" : "TLSv1.3"), std::string::npos) << handshake;
    }
}

TEST_F(FtpsRoad, NamesKeepTheirLeadingBlanks) {
    // "a" and " a" lie side by side on purpose: a listing parser that trims blanks would turn them
    // into the same name.
    put(site / "a", "plain");
    put(site / " a", "one blank");
    put(site / "  b", "two blanks");
    put(site / " folder" / " inner", "inside");
    tarnwick_test::TempDir archives;
    auto [path, manifest] = backup(config(site, 2), archives.path());
    std::set<std::string> paths;
    for (const auto& record : manifest.files) paths.insert(record.path);
    EXPECT_EQ(paths, (std::set<std::string>{" folder/ inner", "  b", " a", "a"}));
    tarnwick_test::TempDir target;
    auto restored = snapshot::inspect(path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_EQ(tree(*restored.restored), tree(site));
    // A trailing blank is another matter: such a name is not portable.
    put(site / "a ", "trailing");
    tarnwick_test::TempDir more;
    // The file is added after the good backup because one such name fails the whole run. The blank
    // that ends the expected text belongs to the file name.
    EXPECT_EQ(tarnwick_test::error_in_english([&] { backup(config(site, 1), more.path()); }),
              "Filename is not portable: a ");
}

// The writer takes a batch's files in order. While it is held on the first
// one, the lane of the second must keep its transfer going, and lanes left
// idle meanwhile must sign in again, although the server drops stalled
// transfers and idle sessions after 5 s.
TEST_F(FtpsRoad, LanesOutlastTheServersTimeOutsWhileTheWriterIsHeld) {
    // Needs its own server, as the 5 s limits would also cut off the other tests' sessions.
    tarnwick_test::Vsftpd server(
        {PEER->certificate, false, {"idle_session_timeout=5", "data_connection_timeout=5"}});
    const fs::path root = server.files() / "tree";
    fs::create_directories(root);
    fs::permissions(root, fs::perms(0755));
    // put cannot serve here: its walk up the folders ends at the shared server's directory, which
    // is not above this root.
    auto file = [&](const std::string& name, const std::string& data) {
        tarnwick_test::write_file(root / name, data);
        fs::permissions(root / name, fs::perms(0644));
    };
    // Larger than the socket buffers and the frames in flight together.
    file("a-first", "1");
    file("b-large", pattern(64u << 20, 5));
    file("c-next", pattern(5000, 6));
    file("d-last", pattern(7000, 7));
    source::SourceConfig c = config(root, 2);
    c.port = std::uint16_t(server.port());
    c.username = server.user();
    bool held = false;
    // Sleeping inside the observer is what holds the writer, for 12 s against limits of 5 s. The
    // flag makes it happen once, on the file whose name sorts first.
    auto hold = transfer::observe([&](const transfer::Event& event) {
        if (held || event.status != "completed" || !event.path.ends_with("a-first")) return;
        held = true;
        std::this_thread::sleep_for(std::chrono::seconds(12));
    });
    // Tells lanes that quietly sign in again from a backup that was started over, which would also
    // end with the right files.
    unsigned retries = 0;
    auto count = retry::observe([&](std::string_view, unsigned) { ++retries; });
    source::Source source = source::Source::connect(c, SecretString(server.password()));
    tarnwick_test::TempDir archives;
    // An ASSERT in this lambda leaves the lambda and not the test, so the checks after it still
    // run.
    std::string got = tarnwick_test::error_in_english([&] {
        auto [path, manifest] = snapshot::create_incremental_with_progress(
            source, uuid::new_v4(), "ftps", archives.path(), uuid::new_v4(), std::nullopt,
            [](const snapshot::ArchiveProgress&) {});
        EXPECT_EQ(manifest.files.size(), 4u);
        tarnwick_test::TempDir target;
        auto restored = snapshot::inspect(path, std::nullopt, target.path(), tarnwick_test::member_checks());
        ASSERT_TRUE(restored.restored);
        EXPECT_EQ(tree(*restored.restored), tree(root));
    });
    EXPECT_EQ(got, "no error");
    EXPECT_TRUE(held);
    EXPECT_EQ(retries, 0u) << "the archive was written in one attempt";
    // This server has served nothing but this backup, so the whole log counts: two lanes with two
    // sign-ins each make 4.
    std::size_t logins = 0;
    for (const auto& command : server.commands()) logins += command.starts_with("USER ");
    EXPECT_EQ(logins, 4u) << "both lanes signed in again after their sessions timed out";
}

// Shared hosts allow a few connections per address. Lanes the server refuses
// with 421 at sign-in are given up and the others copy everything, with one
// note saying so; a 421 for the only connection still fails the backup.
TEST_F(FtpsRoad, LanesBeyondTheServersLimitPerAddressAreGivenUp) {
    tarnwick_test::Vsftpd server({PEER->certificate, false, {"max_per_ip=2"}});
    const fs::path root = server.files() / "tree";
    fs::create_directories(root);
    fs::permissions(root, fs::perms(0755));
    // Names f00 to f11 and sizes 200000 to 200011 keep the files distinct, so contents swapped
    // between lanes would show in the tree comparison.
    for (int i = 0; i < 12; ++i) {
        tarnwick_test::write_file(root / fmt::format("f{:02}", i), pattern(200000 + i, i));
        fs::permissions(root / fmt::format("f{:02}", i), fs::perms(0644));
    }
    source::SourceConfig c = config(root, 4);
    c.port = std::uint16_t(server.port());
    c.username = server.user();

    std::vector<std::string> notes;
    std::string got = tarnwick_test::error_in_english([&] {
        // The source is created inside the lambda so that it is gone before the sockets below are
        // opened. Connections it still held would use up the two places allowed.
        source::Source source = source::Source::connect(c, SecretString(server.password()));
        tarnwick_test::TempDir archives;
        auto [path, manifest] = snapshot::create_incremental_with_progress(
            source, uuid::new_v4(), "ftps", archives.path(), uuid::new_v4(), std::nullopt,
            [&](const snapshot::ArchiveProgress& notice) {
                // The progress value holds one of several kinds and notices alone are collected.
                // Comparing the full list later also proves that the note came once and not per
                // refused lane.
                if (auto* note = std::get_if<snapshot::ArchiveProgress::Notice>(&notice.value))
                    notes.push_back(note->text);
            });
        EXPECT_EQ(manifest.files.size(), 12u);
        tarnwick_test::TempDir target;
        auto restored = snapshot::inspect(path, std::nullopt, target.path(), tarnwick_test::member_checks());
        ASSERT_TRUE(restored.restored);
        EXPECT_EQ(tree(*restored.restored), tree(root));
    });
    EXPECT_EQ(got, "no error") << server.log();
    EXPECT_EQ(notes, (std::vector<std::string>{"The FTP server accepts no more connections from this address (421). "
                                               "Parallel downloads: 2 instead of 4"}));

    // Two connections held elsewhere leave none for the backup.
    std::vector<tarnwick_test::Fd> held;
    // Plain sockets that never sign in are enough to fill the limit. They come from the loopback
    // address, as the backup does, and stay open until the test ends.
    for (int i = 0; i < 2; ++i) {
        held.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(held.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        char greeting[4] = {};
        // Waiting for the greeting makes sure the server has accepted this connection before going
        // on; a refusal would read "421" here. Three bytes go into a zeroed buffer of four, so the
        // text stays terminated.
        ASSERT_EQ(::recv(held.back().get(), greeting, 3, MSG_WAITALL), 3);
        EXPECT_STREQ(greeting, "220");
    }
    // With a single lane there is no other connection to fall back on, so the refusal must reach
    // the caller with its code.
    c.parallel_downloads = 1;
    std::string refused =
        tarnwick_test::error_in_english([&] { source::Source::connect(c, SecretString(server.password())); });
    EXPECT_NE(refused.find("421"), std::string::npos) << refused;
}
