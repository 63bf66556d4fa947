// FTP listings: the line parsers and the special-file pattern, MDTM times,
// and whole listings of a scripted pyftpdlib server (DOS lines, "total"
// lines, junk, links and devices, depth, case conflicts, an IPv6 control
// connection answered with an IPv4 passive address), and the folder browser.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "support/ftpd.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/ftp/lanes.hpp"
#include "wick_core/ftp/listing.hpp"
#include "wick_core/ftp/remote.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/live/remote_folders.hpp"
#include "wick_core/transfer.hpp"

using namespace wick_core;
namespace fs = std::filesystem;
using tarnwick_test::error_in_english;

TEST(FtpLines, Classification) {
    using Kind = ftp::ListEntry::Kind;
    // A row without a kind expects no entry, which differs from an error: "total" lines and the
    // two dot folders are passed over quietly. The size stays 0 where a line has none to give, as
    // for devices and DOS folders.
    struct Case {
        std::string line;
        std::optional<Kind> kind;  // none: no entry
        std::string name;
        std::uint64_t size = 0;
    };
    // Inner and trailing blanks belong to the name, but a link's name ends before " -> ". The "+"
    // after the permissions is accepted, and the commas in a DOS size are dropped, so 1,234,567 is
    // read as 1234567. In a device line two numbers such as "1, 3" take the place of the size.
    const Case cases[] = {
        {"total 12", std::nullopt, ""},
        {"-rw-r--r--    1 0        0              12 Dec 16 01:00 index.html", Kind::file, "index.html", 12},
        {"-rw-r--r--+ 1 owner group 7 Jan 31  2024 name with  spaces", Kind::file, "name with  spaces", 7},
        // One blank ends the time or the year; any further blank is the name's.
        {"-rw-r--r-- 1 owner group 3 Jan 31 12:00  leading", Kind::file, " leading", 3},
        {"-rw-r--r-- 1 owner group 3 Jan 31  2024   two", Kind::file, "  two", 3},
        {"drwxr-xr-x 2 owner group 4096 Jan 31 12:00  folder ", Kind::folder, " folder ", 4096},
        {"lrwxrwxrwx 1 owner group 9 Jan 31 12:00  link -> x", Kind::link, " link", 9},
        {"drwxr-xr-x 2 owner group 4096 Jan 31 12:00 Документы", Kind::folder, "Документы", 4096},
        {"drwxr-xr-x 2 owner group 4096 Jan 31 12:00 .", std::nullopt, ""},
        {"drwxr-xr-x 2 owner group 4096 Jan 31 12:00 ..", std::nullopt, ""},
        {"lrwxrwxrwx 1 owner group 9 Jan 31 12:00 link -> index.html", Kind::link, "link", 9},
        {"crw-rw-rw- 1 root root 1, 3 Jan 31 12:00 null", Kind::special, "null"},
        {"brw-rw---- 1 root disk 8,0 Jan 31  2024 sda", Kind::special, "sda"},
        {"prw-r--r-- 1 owner group 0 Jan 31 12:00 fifo", Kind::special, "fifo"},
        {"srwxr-xr-x 1 owner group 0 Jan 31 12:00 socket", Kind::special, "socket"},
        {"01-31-24  12:00PM       <DIR>          Папка", Kind::folder, "Папка"},
        {"01-31-24  09:15AM            1,234,567 report.pdf", Kind::file, "report.pdf", 1234567},
        {"01-31-2024  09:15am                 0 empty.txt", Kind::file, "empty.txt", 0},
    };
    for (const auto& c : cases) {
        auto entry = ftp::classify(c.line, true);
        // An ASSERT, because the checks further down dereference both optionals and must not run
        // when just one of them is set.
        ASSERT_EQ(entry.has_value(), c.kind.has_value()) << c.line;
        if (!entry) continue;
        EXPECT_EQ(entry->kind, *c.kind) << c.line;
        EXPECT_EQ(entry->name, c.name) << c.line;
        EXPECT_EQ(entry->size, c.size) << c.line;
    }
    // The second argument decides whether the error opens with "The backup was not saved: ". The
    // same junk line gives the rest of the message either way.
    EXPECT_EQ(error_in_english([] { ftp::classify("this is not a listing", true); }),
              "The backup was not saved: Unsupported FTP LIST format: The FTP server sent a listing line that could "
              "not be read: this is not a listing");
    EXPECT_EQ(error_in_english([] { ftp::classify("this is not a listing", false); }),
              "Unsupported FTP LIST format: The FTP server sent a listing line that could not be read: this is not a "
              "listing");
    // A bad name has its own error, without the backup prefix even though the argument is true.
    // The line itself was readable; the backslash in the name is what is refused.
    EXPECT_EQ(error_in_english([] { ftp::classify("-rw-r--r-- 1 o g 1 Jan 31 12:00 a\\b", true); }),
              "Invalid FTP file name: a\\b");
    // A device line is never parsed as a file of the size its numbers suggest.
    EXPECT_EQ(ftp::special_name("crw-rw-rw- 1 root root 1, 3 Jan 31 12:00 null"), "null");
    // An ordinary file is no match, so the caller can tell it from a device by the empty result.
    EXPECT_FALSE(ftp::special_name("-rw-r--r-- 1 o g 12 Jan 31 12:00 plain"));
    // The pattern runs in linear time on a line at the length limit.
    EXPECT_FALSE(ftp::special_name("c" + std::string(16383, ' ')));
}

TEST(FtpLines, ModificationTimes) {
    // The digits are read as UTC: 1706745599 is one second before 19754 * 86400, the midnight that
    // starts 1 February 2024. A fraction of a second, as in the next check, is dropped.
    EXPECT_EQ(ftp::parse_mdtm("20240131235959"), 1706745599);
    EXPECT_EQ(ftp::parse_mdtm("20240131235959.123"), 1706745599);
    EXPECT_EQ(ftp::parse_mdtm("19700101000000"), 0);
    // 29 February exists in 2024 but not in 2023, so the day is checked against the calendar and
    // not just against 31. Hour 24 is refused too.
    EXPECT_EQ(ftp::parse_mdtm("20240229120000"), 1709208000);
    EXPECT_FALSE(ftp::parse_mdtm("20230229120000"));
    EXPECT_FALSE(ftp::parse_mdtm("20240131240000"));
    // Exactly 14 digits are required ahead of any fraction: this value has 13 and the next one 15.
    EXPECT_FALSE(ftp::parse_mdtm("2024013123595"));
    EXPECT_FALSE(ftp::parse_mdtm("202401312359590"));
    EXPECT_FALSE(ftp::parse_mdtm("x20240131235959"));
}

TEST(FtpLines, LetterCaseConflicts) {
    using source::Item;
    // Whole paths are compared without regard to case, so the two names clash here but not in the
    // next check, where they lie in different folders.
    EXPECT_EQ(error_in_english([] { ftp::check_case_conflicts({Item{"Readme.txt"}, Item{"README.TXT"}}); }),
              "Some FTP file names differ only in letter case");
    EXPECT_EQ(error_in_english([] { ftp::check_case_conflicts({Item{"a/Readme.txt"}, Item{"b/README.TXT"}}); }),
              "no error");
    // Folder names count as well: both paths become the same once the case of "A" and "x" is
    // ignored.
    EXPECT_EQ(error_in_english([] { ftp::check_case_conflicts({Item{"A/x"}, Item{"a/X"}}); }),
              "Some FTP file names differ only in letter case");
    // Case folding has to cover Cyrillic letters; lowering ASCII alone would let this pair
    // through.
    EXPECT_EQ(error_in_english([] { ftp::check_case_conflicts({Item{"Счёт.pdf"}, Item{"СЧЁТ.PDF"}}); }),
              "Some FTP file names differ only in letter case");
}

// --- whole listings from a scripted server ---------------------------------------------

namespace {

void put(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before a server is asked for it.
    std::ofstream(path, std::ios::binary) << data;
}

// Describes a plaintext session for the scripted server. The host can be replaced to reach the
// same port over IPv6, and the FTPS test changes the kind and adds the root afterwards.
source::SourceConfig plain(const tarnwick_test::Pyftpd& server, std::string host = "127.0.0.1") {
    source::SourceConfig c;
    c.kind = "ftp";
    c.ftp.allow_insecure = true;
    c.host = std::move(host);
    c.port = std::uint16_t(server.port());
    c.username = "tester";
    c.root = "/";
    c.parallel_downloads = 1;
    return c;
}

// Only the first character tells a file from a folder; the permissions are the same for both. The
// name is inserted unchanged, so a case can pass in backslashes or a trailing dot.
std::string unix_line(char type, std::uint64_t size, const std::string& name) {
    return fmt::format("{}rw-r--r-- 1 owner group {} Jan 31 12:00 {}", type, size, name);
}

}  // namespace

TEST(FtpListing, ScriptedServers) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        std::string name;
        // Maps a folder's path on the server to the exact lines LIST returns for it.
        std::map<std::string, std::vector<std::string>> listings;
        std::string expected;  // items and skipped paths, or the error
        std::vector<std::string> behaviour = {};
    };
    std::map<std::string, std::vector<std::string>> deep;
    std::string folder;
    // Builds a chain of folders. Round 0 fills "/", round 1 "/d", and round 64 puts the leaf into
    // the folder 64 levels down. After the loop `folder` names level 65, which has no listing yet.
    for (int depth = 0; depth <= 64; ++depth) {
        deep[folder.empty() ? "/" : folder] = {depth < 64 ? unix_line('d', 0, "d") : unix_line('-', 1, "leaf")};
        folder += "/d";
    }
    auto too_deep = deep;
    // Cutting the last two characters, one "/d", leads back to level 64. Its leaf is replaced by
    // another folder, and the leaf moves to level 65, one beyond the limit.
    too_deep[folder.substr(0, folder.size() - 2)] = {unix_line('d', 0, "d")};
    too_deep[folder] = {unix_line('-', 1, "leaf")};
    std::string deep_leaf;
    for (int i = 0; i < 64; ++i) deep_leaf += "d/";
    // The expected output is the path of 64 "d/" parts with the leaf, followed by its size of 1.
    deep_leaf += "leaf 1";
    // In the first case the contents of "sub" come out where the folder is listed, ahead of
    // dos.txt. Devices and links do not stop the listing but are reported as skipped. An exact
    // duplicate gets another error than two names differing in case, and a tree without regular
    // files is an error as well.
    const Case cases[] = {
        {"unix and DOS lines, total and dots",
         {{"/",
           {"total 12", unix_line('d', 0, "."), unix_line('d', 0, ".."), unix_line('-', 5, "unix.txt"),
            "01-31-24  12:00PM       <DIR>          sub", "01-31-24  12:00PM              1,234 dos.txt",
            "crw-r--r-- 1 owner group 4, 5 Jan 31 12:00 tty", "lrwxrwxrwx 1 owner group 4 Jan 31 12:00 link -> x"}},
          {"/sub", {unix_line('-', 0, "empty"), unix_line('-', 2, "Счёт.pdf")}}},
         "unix.txt 5|sub/empty 0|sub/Счёт.pdf 2|dos.txt 1234|skipped tty|skipped link"},
        {"a junk line", {{"/", {unix_line('-', 5, "a"), "junk"}}},
         "The backup was not saved: Unsupported FTP LIST format: The FTP server sent a listing line that could not be "
         "read: junk"},
        {"a backslash in a name", {{"/", {unix_line('-', 5, "a\\b")}}}, "Invalid FTP file name: a\\b"},
        {"a name ending in a dot", {{"/", {unix_line('-', 5, "a.")}}}, "Filename is not portable: a."},
        {"names differing in case", {{"/", {unix_line('-', 5, "Readme.txt"), unix_line('-', 5, "README.TXT")}}},
         "Some FTP file names differ only in letter case"},
        {"a name listed twice", {{"/", {unix_line('-', 5, "a.txt"), unix_line('-', 5, "a.txt")}}},
         "The FTP listing names the same file twice"},
        {"a data connection refused", {}, "Could not open the data connection to the FTP server: Connection refused",
         {"pasv_refused"}},
        {"only folders and links",
         {{"/", {unix_line('d', 0, "sub"), "lrwxrwxrwx 1 o g 4 Jan 31 12:00 l -> x"}}, {"/sub", {}}},
         "The FTP folder contains no regular files"},
        {"64 levels deep", deep, deep_leaf},
        {"65 levels deep", too_deep, "The FTP directory depth limit was exceeded"},
        // Refused as soon as the line outgrows any entry, not when the server
        // lets the connection go.
        {"a line without end on a held connection", {}, "Remote directory entry is too large", {"list_endless_line"}},
    };
    for (const auto& c : cases) {
        tarnwick_test::Pyftpd server({.behaviour = c.behaviour, .listings = c.listings});
        // The successful result is thrown as an Error too, so the listing and a real failure come
        // back through the same string and can be compared in one place.
        std::string got = error_in_english([&] {
            std::string out;
            source::Listing listing = ftp::FtpRemoteSource::open(plain(server), "secret")->list();
            for (const auto& item : listing.items) out += fmt::format("{}{} {}", out.empty() ? "" : "|", item.path, item.size);
            // The separator needs no check for an empty string here: a listing without items is
            // itself an error, so at least one item has been written before.
            for (const auto& path : listing.skipped) out += "|skipped " + path;
            throw Error(out);
        });
        EXPECT_EQ(got, c.expected) << c.name;
        for (const auto& command : server.commands()) {
            // LIST is sent without a path, so the client has to change into each folder first. The
            // check is conditional because the log holds other commands as well.
            if (command.starts_with("LIST")) { EXPECT_EQ(command, "LIST -a") << c.name; }
            EXPECT_FALSE(command.starts_with("TYPE A")) << c.name;
        }
    }
}

TEST(FtpListing, Ipv6ControlConnectionWithAnIpv4PassiveReply) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // PASV can only carry an IPv4 address, while the control connection runs over IPv6. The client
    // has to cope with that twice, once for the listing and once for reading the file.
    tarnwick_test::Pyftpd server({.ipv6 = true});
    put(server.files() / "a.txt", "over IPv6");
    auto remote = ftp::FtpRemoteSource::open(plain(server, "::1"), "secret");
    source::Listing listing = remote->list();
    // Stops the test before items[0] is used on an empty list.
    ASSERT_EQ(listing.items.size(), 1u);
    auto reader = remote->read(listing.items[0]);
    // The buffer is larger than the 9 bytes of the file, so read_full runs into the end of the
    // data and returns 9. Cutting to `n` removes the zero bytes behind them.
    std::string data(64, '\0');
    std::size_t n = io::read_full(*reader, io::MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
    EXPECT_EQ(data.substr(0, n), "over IPv6");
}

TEST(FtpBrowser, ListsSubfoldersOfAnyFolder) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // One folder has a scripted listing; the others are listed from the files created below.
    // "files-only" must exist on disk too, since the listing of "/" shows it.
    tarnwick_test::Pyftpd server({.listings = {{"/files-only", {unix_line('-', 1, "x")}}}});
    fs::create_directories(server.files() / "b");
    fs::create_directories(server.files() / "a" / "inner");
    fs::create_directories(server.files() / "files-only");
    put(server.files() / "file.txt", "x");
    auto session = source::RemoteDirectorySession::open(plain(server), SecretString("secret"));
    // Without a folder the session starts at "/". Just the names of folders come back, in
    // alphabetical order and without a leading path, so file.txt is missing from the result.
    auto home = session.list(std::nullopt);
    EXPECT_EQ(home.path, "/");
    EXPECT_EQ(home.directories, (std::vector<std::string>{"a", "b", "files-only"}));
    auto a = session.list(std::string("/a"));
    EXPECT_EQ(a.path, "/a");
    EXPECT_EQ(a.directories, std::vector<std::string>{"inner"});
    EXPECT_TRUE(session.list(std::string("/files-only")).directories.empty());
    // Counted before the refused call, so that an unchanged count proves the path was checked
    // before any command went out.
    const std::size_t sent = server.commands().size();
    EXPECT_EQ(error_in_english([&] { session.list(std::string("/a/../b")); }),
              "The FTP folder must use an absolute path without ..");
    EXPECT_EQ(server.commands().size(), sent) << "nothing was sent for a refused folder";
    EXPECT_TRUE(error_in_english([&] { session.list(std::string("/missing")); })
                    .starts_with("The FTP folder is unavailable: 550 "));
    EXPECT_EQ(session.list(std::string("/b")).path, "/b") << "the session stays usable";
}

TEST(FtpListing, FtpsListingCutWithoutCloseNotifyIsNotTakenAsWhole) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::TestCa ca;
    const auto certificate = ca.issue("pyftpd", {"localhost"}, {"127.0.0.1"});
    // The scripted listing is all the server sends; only the missing TLS
    // close notification tells that the data connection was cut.
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "without close_notify" : "with close_notify");
        tarnwick_test::Pyftpd server({.tls = certificate,
                                      .behaviour = {cut ? "list_no_close_notify" : "none"},
                                      .listings = {{"/", {unix_line('-', 5, "a.txt")}}}});
        source::SourceConfig c = plain(server);
        c.kind = "ftps";
        c.ftp.ca_certificate = ca.root().string();
        // Opened outside the try block: a failed sign-in then fails the test instead of being
        // mistaken for the cut listing.
        auto remote = ftp::FtpRemoteSource::open(c, "secret");
        std::string got;
        bool transient = false;
        try {
            // with_language passes on what its function returns, so the lambda has to return
            // something although the result is assigned inside it.
            i18n::with_language(i18n::Language::English, [&] {
                got = std::to_string(remote->list().items.size()) + " items";
                return 0;
            });
        } catch (const Error& error) {
            // The language set above no longer applies in the handler, so it is set again for
            // building the message.
            got = i18n::with_language(i18n::Language::English, [&] { return error.full(); });
            transient = retry::is_transient(error);
        }
        EXPECT_EQ(got, cut ? "The FTP data connection ended without a TLS close notification" : "1 items");
        // The cut counts as transient, since another attempt may bring the whole listing. In the
        // complete case nothing is thrown and the flag keeps its initial false.
        EXPECT_EQ(transient, cut);
    }
}

TEST(FtpBrowser, RefusedListingLeavesNoDataSocketOpen) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::Pyftpd server({.behaviour = {"list_refused"}});
    // As in a backup run: only under a job's handle are data sockets guarded
    // by a copy, the copy that a refused listing must not leave open.
    cancel::Cancellation job;
    // The scope must stay in a named variable. A temporary would end at once, and the session
    // would then run outside the job.
    auto scope = job.enter();
    auto session = source::RemoteDirectorySession::open(plain(server), SecretString("secret"));
    // Each entry of this folder is one open descriptor of the process. The iterator's own
    // descriptor is counted as well, but in both counts, so it cancels out.
    auto open_descriptors = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    // Taken after the sign-in, so the control connection is part of both counts.
    const std::size_t before = open_descriptors();
    // Three refusals on one session: a socket left open each time would raise the count by three,
    // and the equal error texts show that the control connection survives each refusal.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(error_in_english([&] { session.list(std::nullopt); }), "Could not read the FTP folder: 550 Listing refused.");
    EXPECT_EQ(open_descriptors(), before);
}
