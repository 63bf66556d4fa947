// FTP connection rules and sign-in: the description checks, remote paths,
// the password refused before any traffic, and the certificate rules of
// FTPS against real vsftpd servers.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>

#include "support/ftpd.hpp"
#include "support/messages.hpp"
#include "support/net.hpp"
#include "support/support.hpp"
#include "wick_core/ftp/client.hpp"
#include "wick_core/ftp/connection.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/live/source.hpp"

using namespace wick_core;
namespace fs = std::filesystem;
using tarnwick_test::error_in_english;

namespace {

// The baseline for the rule cases, which ftp::validate accepts unchanged, as the first row of
// DescriptionChecks shows. The password is not part of it: login and check_connection take that as
// a separate argument.
source::SourceConfig valid() {
    source::SourceConfig c;
    c.kind = "ftps";
    c.host = "ftp.example.org";
    c.port = 21;
    c.username = "site";
    c.root = "/www";
    return c;
}

}  // namespace

TEST(FtpRules, DescriptionChecks) {
    struct Case {
        std::string name;
        std::function<void(source::SourceConfig&)> change;
        std::string expected;
    };
    const std::string server = "Enter the FTP server and port";
    const std::string root = "The FTP folder must use an absolute path without ..";
    // Limits are tested from both sides: a host of 253 bytes passes and 254 fails, 1 and 16 lanes
    // pass while 0 and 17 fail. "/a/./b" passes and "/a/../b" does not, so a single dot in the
    // root is no error.
    const Case cases[] = {
        {"ftps", [](auto&) {}, "no error"},
        {"plaintext refused", [](auto& c) { c.kind = "ftp"; },
         "FTP sends the password and files in plaintext. Allow it in the project options or select FTPS"},
        {"plaintext allowed", [](auto& c) { c.kind = "ftp", c.ftp.allow_insecure = true; }, "no error"},
        {"upper-case kind", [](auto& c) { c.kind = "FTPS"; }, "Unknown FTP protocol"},
        {"host of 253 bytes", [](auto& c) { c.host = std::string(253, 'h'); }, "no error"},
        {"host of 254 bytes", [](auto& c) { c.host = std::string(254, 'h'); }, server},
        {"empty host", [](auto& c) { c.host.clear(); }, server},
        {"host with slash", [](auto& c) { c.host = "a/b"; }, server},
        {"port 0", [](auto& c) { c.port = 0; }, server},
        {"empty user", [](auto& c) { c.username.clear(); }, "Enter the FTP username"},
        {"user with LF", [](auto& c) { c.username = "a\nb"; }, "Enter the FTP username"},
        {"0 lanes", [](auto& c) { c.parallel_downloads = 0; }, "Set between 1 and 16 parallel downloads"},
        {"17 lanes", [](auto& c) { c.parallel_downloads = 17; }, "Set between 1 and 16 parallel downloads"},
        {"1 lane", [](auto& c) { c.parallel_downloads = 1; }, "no error"},
        {"16 lanes", [](auto& c) { c.parallel_downloads = 16; }, "no error"},
        {"root /", [](auto& c) { c.root = "/"; }, "no error"},
        {"root /a/./b", [](auto& c) { c.root = "/a/./b"; }, "no error"},
        {"empty root", [](auto& c) { c.root.clear(); }, root},
        {"relative root", [](auto& c) { c.root = "a/b"; }, root},
        {"root with ..", [](auto& c) { c.root = "/a/../b"; }, root},
        {"root with backslash", [](auto& c) { c.root = "/a\\b"; }, root},
        {"root with LF", [](auto& c) { c.root = "/a\nb"; }, root},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so a row states just what differs from valid() and cannot see
        // the edits of an earlier one.
        source::SourceConfig config = valid();
        c.change(config);
        // error_in_english gives "no error" when nothing is thrown, which lets accepted and
        // refused rows share one text comparison.
        EXPECT_EQ(error_in_english([&] { ftp::validate(config); }), c.expected) << c.name;
    }
}

TEST(FtpRules, RemotePathsOfItems) {
    // The slash between root and item is added only where the root lacks one: "/data/" and "/"
    // join without a double slash, and "/data" below gains one.
    EXPECT_EQ(ftp::file_path("/data/", "a/b.txt"), "/data/a/b.txt");
    EXPECT_EQ(ftp::file_path("/", "a/b.txt"), "/a/b.txt");
    EXPECT_EQ(ftp::file_path("/data", "Документы/счёт.pdf"), "/data/Документы/счёт.pdf");
    // Joining also checks the item's path. A name ending in a dot is refused as not portable,
    // while ".." gets a different error because it could lead out of the root.
    EXPECT_EQ(error_in_english([] { ftp::file_path("/data", "a/b."); }), "Filename is not portable: a/b.");
    EXPECT_EQ(error_in_english([] { ftp::file_path("/data", "a/../b"); }), "Unsafe archive path: a/../b");
}

TEST(FtpClient, ReplyParsers) {
    // The path is what stands between the outer quotes, with each doubled quote inside read as
    // one. The text after the closing quote is ignored. Without a complete pair of quotes the
    // result is empty and nothing is thrown.
    EXPECT_EQ(ftp::parse_pwd("\"/a \"\"quoted\"\" b\" is the current directory"), "/a \"quoted\" b");
    EXPECT_EQ(ftp::parse_pwd("\"/\""), "/");
    EXPECT_FALSE(ftp::parse_pwd("no quotes"));
    EXPECT_FALSE(ftp::parse_pwd("\"/unterminated"));
    struct Case {
        std::string text;
        std::optional<std::string> address;
    };
    // The first four numbers are the IPv4 address and the last two the high and low byte of the
    // port: 4,1 is 4 * 256 + 1 = 1025, and 255,255 is 65535. The brackets and the words before the
    // numbers are optional. A number above 255 or a missing sixth number gives no address.
    const Case pasv[] = {
        {"Entering Passive Mode (127,0,0,1,4,1).", "127.0.0.1:1025"},
        {"Entering Passive Mode 10,1,2,3,255,255", "10.1.2.3:65535"},
        {"=192,168,0,1,0,21", "192.168.0.1:21"},
        {"Entering Passive Mode (256,0,0,1,4,1).", std::nullopt},
        {"Entering Passive Mode (127,0,0,1,4).", std::nullopt},
        {"nothing", std::nullopt},
    };
    for (const auto& c : pasv) {
        auto parsed = ftp::parse_pasv(c.text);
        // A missing result is turned into nullopt before the comparison, so a failed parse is
        // never dereferenced.
        EXPECT_EQ(parsed ? std::optional(parsed->to_string()) : std::nullopt, c.address) << c.text;
    }
}

TEST(FtpClient, CommandArgumentsCannotBreakTheLine) {
    tarnwick_test::Pair pair = tarnwick_test::connected_pair();
    // The client end's descriptor is handed over to the stream, while the test keeps the server
    // end to see whether any bytes arrive.
    cancel::TcpStream stream(pair.client.release(), cancel::SocketAddress());
    ftp::Client client(std::move(stream));
    // The NUL case needs its explicit length of 3. Built from the literal alone, the string would
    // stop at the NUL and be the harmless argument "a".
    for (std::string bad : {std::string("a\r\nDELE x"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_EQ(error_in_english([&] { client.send("RETR", bad); }), "FTP command argument contains a line break or NUL");
    // A zero timeout asks for the state right now. The client must still be alive here, because a
    // closed peer also makes the socket readable and poll would then return 1.
    pollfd probe{pair.server.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&probe, 1, 0), 0) << "nothing reached the server";
}

TEST(FtpLogin, PasswordWithLineFeedIsRefusedBeforeAnyConnection) {
    // The listener does not accept anything. A client that connected would wait in its queue, and
    // that makes the listening socket readable for the poll at the end.
    tarnwick_test::Listener listener;
    source::SourceConfig c = valid();
    c.host = "127.0.0.1";
    c.port = listener.port();
    // Sent as it is, the text behind the line feed would reach the server as a command of its own.
    // Both entry points have to refuse, one being given a line feed and the other a carriage
    // return.
    EXPECT_EQ(error_in_english([&] { ftp::login(c, "pass\nDELE x"); }), "The FTP password cannot contain line breaks");
    EXPECT_EQ(error_in_english([&] { ftp::check_connection(c, "pass\rword"); }),
              "The FTP password cannot contain line breaks");
    // The wait of 100 ms leaves time for a late connection attempt to show up before the test
    // passes.
    pollfd probe{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&probe, 1, 100), 0) << "the listener saw a connection";
}

// --- certificates, against real servers ---------------------------------------------

namespace {

// The first authority signs the certificates of all three servers. The second signs none of them,
// so its root is a well-formed file that still must not be accepted. Members are destroyed in
// reverse order, so the servers go before the authorities.
struct Servers {
    tarnwick_test::TestCa ca;
    tarnwick_test::TestCa other_ca;
    std::unique_ptr<tarnwick_test::Vsftpd> good, wrong_name, expired;
};

// Null unless SetUp found vsftpd usable. Each test that uses the servers checks this first and
// skips itself when it is null.
Servers* SERVERS = nullptr;

// Starts the servers once for the whole test program, so that the certificate tests share them
// instead of starting their own.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!tarnwick_test::vsftpd_unavailable().empty()) return;
        SERVERS = new Servers;
        auto& s = *SERVERS;
        s.good = std::make_unique<tarnwick_test::Vsftpd>(
            tarnwick_test::Vsftpd::Options{s.ca.issue("good", {"localhost"}, {"127.0.0.1"})});
        s.wrong_name = std::make_unique<tarnwick_test::Vsftpd>(
            tarnwick_test::Vsftpd::Options{s.ca.issue("elsewhere", {"elsewhere.example"}, {"127.0.0.9"})});
        // The names match and the authority is trusted, so the expiry date is what this server's
        // refusal rests on.
        s.expired = std::make_unique<tarnwick_test::Vsftpd>(
            tarnwick_test::Vsftpd::Options{s.ca.issue("expired", {"localhost"}, {"127.0.0.1"}, true)});
    }
    void TearDown() override {
        // Also correct when SetUp returned early, since deleting a null pointer does nothing.
        delete SERVERS;
        SERVERS = nullptr;
    }
};

// The initializer runs before main and so registers the environment in time for the test run.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new Environment);

source::SourceConfig against(const tarnwick_test::Vsftpd& server, const fs::path& ca) {
    source::SourceConfig c;
    c.kind = "ftps";
    c.host = "127.0.0.1";
    c.port = std::uint16_t(server.port());
    c.username = server.user();
    c.root = server.files().string();
    c.ftp.ca_certificate = ca.string();
    return c;
}

// The root's PEM padded with trailing blank lines to `size` bytes.
fs::path padded_root(const fs::path& folder, const fs::path& root, std::size_t size) {
    std::string pem = tarnwick_test::read_file(root);
    // Blank lines after the PEM block leave the certificate as it was, so the size is all that
    // changes. A `size` below the length of the PEM would cut it short instead.
    pem.resize(size, '\n');
    fs::path out = folder / ("root-" + std::to_string(size) + ".pem");
    tarnwick_test::write_file(out, pem);
    return out;
}

}  // namespace

TEST(FtpsCertificates, TrustNamesAndExpiry) {
    if (!SERVERS) GTEST_SKIP() << tarnwick_test::vsftpd_unavailable();
    auto& s = *SERVERS;
    tarnwick_test::TempDir folder;
    const std::string refused = "FTPS could not verify the TLS certificate or establish a secure connection";
    struct Case {
        std::string name;
        source::SourceConfig config;
        std::string password;
        std::string expected_prefix;
    };
    // "localhost" is among the DNS names of the good certificate, so this row checks a name where
    // the other rows check an address.
    source::SourceConfig by_name = against(*s.good, s.ca.root());
    by_name.host = "localhost";
    source::SourceConfig no_root = against(*s.good, s.ca.root());
    no_root.ftp.ca_certificate.clear();
    // The same missing path makes the FTPS row "unreadable root" fail. Over plain FTP the sign-in
    // succeeds, which shows that the file is not needed there.
    source::SourceConfig plain = against(*s.good, "/nonexistent/root.pem");
    plain.kind = "ftp";
    plain.ftp.allow_insecure = true;
    // The size limit is inclusive: 1024 * 1024 = 1048576 bytes are accepted and 1048577 are
    // refused. The padded files are written while this table is being built, so `folder` must
    // exist before it.
    const Case cases[] = {
        {"trusted through the configured root", against(*s.good, s.ca.root()), s.good->password(), "no error"},
        {"the name checked with SNI", by_name, s.good->password(), "no error"},
        {"refused without the root", no_root, s.good->password(), refused + ": "},
        {"another root", against(*s.good, s.other_ca.root()), s.good->password(), refused + ": "},
        {"name mismatch", against(*s.wrong_name, s.ca.root()), s.wrong_name->password(), refused + ": "},
        {"expired", against(*s.expired, s.ca.root()), s.expired->password(), refused + ": "},
        {"root of exactly 1 MiB", against(*s.good, padded_root(folder.path(), s.ca.root(), 1048576)),
         s.good->password(), "no error"},
        {"root of 1 MiB and 1 byte", against(*s.good, padded_root(folder.path(), s.ca.root(), 1048577)),
         s.good->password(), "The CA certificate file is too large"},
        {"unreadable root", against(*s.good, "/nonexistent/root.pem"), s.good->password(),
         "Could not read the PEM-format CA certificate: "},
        {"kind ftp ignores the root setting", plain, s.good->password(), "no error"},
        {"wrong password", against(*s.good, s.ca.root()), "wrong-pass-7781", "FTP/FTPS sign-in failed: The FTP server did not accept the user name or password (530)"},
    };
    for (const auto& c : cases) {
        std::string got = error_in_english([&] { ftp::check_connection(c.config, c.password); });
        // Only the start is compared, because what follows the colon is detail from the TLS
        // library or the system.
        EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.name << ": " << got;
        // The wrong password is searched for as well, since it is the one that row sends. A
        // password must not be empty here: an empty string is found at position 0 and would fail
        // the check.
        EXPECT_EQ(got.find(c.password), std::string::npos) << "errors never carry the password: " << got;
    }
    // A certificate failure is not worth retrying; a refused TCP connection is.
    try {
        ftp::check_connection(no_root, s.good->password());
        // Reached only if the connection succeeds without the root, in which case the check in the
        // handler would be passed over silently.
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_FALSE(retry::is_transient(error));
    }
}

TEST(FtpsCertificates, ConnectionTestThroughTheDispatcher) {
    if (!SERVERS) GTEST_SKIP() << tarnwick_test::vsftpd_unavailable();
    auto& s = *SERVERS;
    // Goes through source::check_connection rather than the ftp function, with the password
    // wrapped in a SecretString.
    EXPECT_EQ(error_in_english([&] { source::check_connection(against(*s.good, s.ca.root()), SecretString(s.good->password())); }),
              "no error");
    source::SourceConfig missing = against(*s.good, s.ca.root());
    // Server, user and password are those that just succeeded, so the error can only come from the
    // folder. The comparison ends at the code 550 because the server words the rest.
    missing.root = "/no/such/folder";
    EXPECT_TRUE(error_in_english([&] { source::check_connection(missing, SecretString(s.good->password())); })
                    .starts_with("The FTP folder is unavailable: 550 "));
}

// --- replies a scripted server sends -------------------------------------------------

TEST(FtpLogin, RepliesOfAScriptedServer) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::TestCa ca;
    const auto certificate = ca.issue("pyftpd", {"localhost"}, {"127.0.0.1"});
    struct Case {
        std::string behaviour;
        bool tls;
        std::string expected;
        std::string never_sent;  // a verb the client must not send
    };
    // With user_332 the client must stop before PASS, so the password does not leave it. With
    // auth_inject it must stop before PBSZ: bytes that arrive in plaintext behind the AUTH TLS
    // reply may not be taken for replies from inside the encrypted session.
    const Case cases[] = {
        // The greeting's continuation lines, one of them indented behind a
        // code, all belong to the one 220 reply.
        {"banner_multiline", false, "no error", ""},
        {"banner_multiline", true, "no error", ""},
        {"user_332", false,
         "FTP/FTPS sign-in failed: The FTP server asks for an account (ACCT), which Пелко does not support", "PASS"},
        {"auth_inject", true,
         "FTPS could not verify the TLS certificate or establish a secure connection: The FTP server sent unprotected "
         "data after its AUTH TLS reply",
         "PBSZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour + (c.tls ? " over FTPS" : ""));
        // A new server for each row, so its command log holds nothing from the rows before.
        tarnwick_test::Pyftpd server({.tls = c.tls ? std::optional(certificate) : std::nullopt,
                                      .behaviour = {c.behaviour}});
        source::SourceConfig config;
        config.kind = c.tls ? "ftps" : "ftp";
        // Plain FTP has to be allowed explicitly, otherwise validation would refuse the row before
        // the server is reached.
        config.ftp.allow_insecure = !c.tls;
        config.ftp.ca_certificate = c.tls ? ca.root().string() : "";
        config.host = "127.0.0.1";
        config.port = std::uint16_t(server.port());
        config.username = "tester";
        config.root = "/";
        EXPECT_EQ(error_in_english([&] { ftp::check_connection(config, "secret"); }), c.expected);
        // Every string starts with the empty string, so without this line the loop below would
        // fail on any command at all.
        if (c.never_sent.empty()) continue;
        for (const auto& command : server.commands()) EXPECT_FALSE(command.starts_with(c.never_sent)) << command;
    }
}
