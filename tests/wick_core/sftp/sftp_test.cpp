// Test labels: concurrency
#include "wick_core/sftp/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/relay.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/clock.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/live/remote_folders.hpp"
#include "wick_core/live/sftp_source.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/sftp/lanes.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wick_core;
using namespace wick_core::source;
using tarnwick_test::Relay;
using tarnwick_test::Sshd;
using tarnwick_test::SshKey;

// One sshd for the whole program, signing in the current user with a key.
struct Peer {
    std::unique_ptr<Sshd> sshd;
    std::string user;
    std::string host_key;
    SshKey key;
};

Peer* PEER = nullptr;

class PeerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        platform::ignore_sigpipe();
        if (!Sshd::unavailable().empty()) return;
        PEER = new Peer;
        PEER->sshd = std::make_unique<Sshd>();
        PEER->user = tarnwick_test::current_user();
        PEER->host_key = inspect_host("127.0.0.1", std::uint16_t(PEER->sshd->port()));
        PEER->key = PEER->sshd->authorized_key("user_key");
    }
    void TearDown() override {
        delete PEER;
        PEER = nullptr;
    }
};

const auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(generator());
    return out;
}

std::string read_all(io::Source& source, std::size_t piece = 65536) {
    std::string out;
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        std::size_t n = source.read(io::MutableBytes(buffer.data(), buffer.size()));
        if (n == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
}

// The error text of `call`, or "" when it succeeds.
template <class F>
std::string failure_of(F&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.full();
    }
    return {};
}

// The entries of a walk as text: "F path size", "S path", "D".
struct Recorder {
    std::vector<std::string> events;
    std::vector<Item> items;
    RemoteVisitor visitor() {
        return [this](const RemoteEntry& entry) {
            if (auto* file = std::get_if<RemoteEntry::File>(&entry.value)) {
                events.push_back("F " + file->item.path + " " + std::to_string(file->item.size));
                items.push_back(file->item);
            } else if (auto* skipped = std::get_if<RemoteEntry::Skipped>(&entry.value)) {
                events.push_back("S " + skipped->path);
            } else {
                events.push_back("D");
            }
        };
    }
};

class SftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::detail::set_language(i18n::Language::English);
        if (!PEER) GTEST_SKIP() << Sshd::unavailable();
    }
    void TearDown() override { i18n::detail::set_language(i18n::Language::Russian); }

    static int port() { return PEER->sshd->port(); }

    // A fresh folder below the served files, as its canonical path.
    static fs::path folder(const std::string& name) {
        fs::path path = PEER->sshd->files() / name;
        fs::remove_all(path);
        fs::create_directories(path);
        return fs::canonical(path);
    }

    static SourceConfig config(const fs::path& root, int at_port = 0) {
        SourceConfig config;
        config.kind = "sftp";
        config.root = root.string();
        config.host = "127.0.0.1";
        config.port = std::uint16_t(at_port ? at_port : port());
        config.username = PEER->user;
        config.host_key = PEER->host_key;
        config.auth.method = "key";
        config.auth.private_key = PEER->key.private_key.string();
        return config;
    }

    static Source connect(const fs::path& root, int at_port = 0) { return connect_sftp(config(root, at_port), ""); }

    static SftpRemoteSource& remote(Source& source) {
        SftpRemoteSource* remote = source.sftp_source();
        if (!remote) throw std::runtime_error("not an SFTP source");
        return *remote;
    }
};

// ---- Listing -----------------------------------------------------------------------

TEST_F(SftpTest, WalkReportsFilesSkipsLinksAndSpecialFilesFolderByFolder) {
    fs::path root = folder("tree");
    tarnwick_test::write_file(root / "a.txt", "alpha");
    tarnwick_test::write_file(root / "b.txt", "bee");
    fs::create_directories(root / "Документы");
    tarnwick_test::write_file(root / "Документы" / "отчёт.txt", "отчёт");
    fs::create_directories(root / "sub" / "inner");
    tarnwick_test::write_file(root / "sub" / "x.txt", "x");
    tarnwick_test::write_file(root / "sub" / "inner" / "deep.txt", "deep");
    fs::create_symlink("b.txt", root / "link-file");
    fs::create_directory_symlink("sub", root / "link-dir");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);

    Source source = connect(root);
    Recorder recorder;
    std::map<std::string, std::string> reasons;
    {
        auto observation = transfer::observe([&](const transfer::Event& event) {
            if (event.status == "skipped") reasons[event.path] = event.reason;
        });
        remote(source).visit_files(recorder.visitor());
    }

    // The root's own entries come first, then its end, then the folders below.
    const auto& events = recorder.events;
    auto first_end = std::find(events.begin(), events.end(), "D");
    std::vector<std::string> root_entries(events.begin(), first_end);
    std::sort(root_entries.begin(), root_entries.end());
    EXPECT_EQ(root_entries, (std::vector<std::string>{"F a.txt 5", "F b.txt 3", "S link-dir", "S link-file", "S pipe"}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "D"), 4);
    auto at = [&](const std::string& text) { return std::find(events.begin(), events.end(), text) - events.begin(); };
    EXPECT_LT(at("F sub/x.txt 1"), at("F sub/inner/deep.txt 4"));
    EXPECT_EQ(reasons["link-file"], "Symbolic link");
    EXPECT_EQ(reasons["link-dir"], "Symbolic link");
    EXPECT_EQ(reasons["pipe"], "Special file or unknown SFTP file type");

    Listing listing = source.list();
    std::vector<std::string> paths;
    for (const Item& item : listing.items) paths.push_back(item.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt", "sub/inner/deep.txt", "sub/x.txt",
                                               "Документы/отчёт.txt"}));
    struct stat st {};
    ASSERT_EQ(::lstat((root / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(listing.items[0].modified, std::uint64_t(st.st_mtime));
    EXPECT_EQ(listing.items[4].size, std::string("отчёт").size());
    std::sort(listing.skipped.begin(), listing.skipped.end());
    EXPECT_EQ(listing.skipped, (std::vector<std::string>{"link-dir", "link-file", "pipe"}));
}

TEST_F(SftpTest, WalkChargesEntriesAndFullRelativePathsToTheBudget) {
    fs::path root = folder("budget");
    for (const char* name : {"a", "b", "c"}) tarnwick_test::write_file(root / name, "1");
    fs::create_directories(root / "sub");
    for (const char* name : {"x", "y"}) tarnwick_test::write_file(root / "sub" / name, "1");
    Source source = connect(root);

    // Entries: 6 in the root (with "." and ".."), 4 in sub. Bytes: the root's
    // names 1+2+1+1+1+3, sub's names 1+2+1+1 and the prefix "sub/" twice.
    struct Case {
        std::uint64_t entries, bytes;
        bool passes;
    };
    for (const Case& c : {Case{10, 22, true}, Case{9, 1000, false}, Case{1000, 21, false}}) {
        ListingBudget budget;
        budget.entries = c.entries;
        budget.bytes = c.bytes;
        Recorder recorder;
        std::string error = failure_of([&] { remote_walk(remote(source), "", 0, budget, recorder.visitor()); });
        if (c.passes) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(budget.entries, 0u);
            EXPECT_EQ(budget.bytes, 0u);
        } else {
            EXPECT_NE(error.find("Remote directory listing exceeded its size limit"), std::string::npos) << error;
        }
    }
}

TEST_F(SftpTest, WalkListsSixtyFourLevelsAndRefusesTheNext) {
    fs::path root = folder("deep");
    fs::path level = root;
    for (int i = 0; i < 64; ++i) level /= "d";
    fs::create_directories(level);
    tarnwick_test::write_file(level / "f", "bottom");
    Source source = connect(root);

    Recorder passing;
    remote(source).visit_files(passing.visitor());
    ASSERT_EQ(passing.items.size(), 1u);
    EXPECT_EQ(std::count(passing.items[0].path.begin(), passing.items[0].path.end(), '/'), 64);

    fs::create_directory(level / "d");
    Recorder failing;
    EXPECT_EQ(failure_of([&] { remote(source).visit_files(failing.visitor()); }), "Directory nesting limit exceeded");
    EXPECT_EQ(failing.items.size(), 1u);  // everything above was reported first
}

TEST_F(SftpTest, WalkRefusesServerNamesThatCannotBeArchived) {
    struct Case {
        std::string name, message;
    };
    const Case cases[] = {
        {"a:b", "Filename is not portable: a:b"},
        {"tab\there", "Filename is not portable: tab\\there"},
        {"back\\slash", "Invalid server filename: back\\slash"},
        {"bad\xff", "Invalid server filename"},
    };
    int index = 0;
    for (const Case& c : cases) {
        fs::path root = folder("names" + std::to_string(index++));
        tarnwick_test::write_file(root / c.name, "1");
        Source source = connect(root);
        Recorder recorder;
        EXPECT_EQ(failure_of([&] { remote(source).visit_files(recorder.visitor()); }), c.message) << c.name;
    }
}

TEST_F(SftpTest, FolderReplacedByLinkDuringTheWalkIsNotEntered) {
    fs::path root = folder("swap");
    tarnwick_test::write_file(root / "top.txt", "1");
    fs::create_directories(root / "sub");
    tarnwick_test::write_file(root / "sub" / "inside.txt", "1");
    Source source = connect(root);
    bool swapped = false;
    Recorder recorder;
    RemoteVisitor record = recorder.visitor();
    std::string error = failure_of([&] {
        remote(source).visit_files([&](const RemoteEntry& entry) {
            record(entry);
            if (!swapped && std::holds_alternative<RemoteEntry::DirectoryDone>(entry.value)) {
                swapped = true;
                fs::rename(root / "sub", root / "elsewhere");
                fs::create_directory_symlink("elsewhere", root / "sub");
            }
        });
    });
    EXPECT_EQ(error, "Could not open the SFTP folder: SFTP folder changed during traversal: sub");
    EXPECT_EQ(recorder.items.size(), 1u);
}

TEST_F(SftpTest, EmptyTreeHasNoFiles) {
    fs::path root = folder("empty");
    fs::create_directories(root / "only-folders");
    Source source = connect(root);
    EXPECT_EQ(failure_of([&] { source.list(); }), "No regular files found; empty snapshots are not published");
}

TEST_F(SftpTest, VisitorTimeIsGivenBackToTheListingDeadline) {
    fs::path root = folder("slow");
    for (const char* name : {"a", "b"}) tarnwick_test::write_file(root / name, "1");
    fs::create_directories(root / "sub");
    tarnwick_test::write_file(root / "sub" / "c", "1");
    fs::create_symlink("a", root / "sub" / "link");
    Source source = connect(root);

    // The visitor moves the listing's clock on; only the 600 s of the walk's
    // own time count.
    struct Case {
        const char* what;
        std::chrono::seconds file, folder_end, skipped;
        bool times_out;
    };
    const Case cases[] = {
        {"slow on files", 400s, 0s, 0s, false},
        {"slow at folder ends", 0s, 400s, 0s, false},
        {"slow on a skipped entry", 0s, 0s, 601s, true},
    };
    for (const Case& c : cases) {
        clock::Manual manual;
        std::string error = failure_of([&] {
            remote(source).visit_files([&](const RemoteEntry& entry) {
                if (std::holds_alternative<RemoteEntry::File>(entry.value)) manual.advance(c.file);
                if (std::holds_alternative<RemoteEntry::DirectoryDone>(entry.value)) manual.advance(c.folder_end);
                if (std::holds_alternative<RemoteEntry::Skipped>(entry.value)) manual.advance(c.skipped);
            });
        });
        if (c.times_out)
            EXPECT_NE(error.find("Remote directory listing timed out"), std::string::npos) << c.what << ": " << error;
        else
            EXPECT_EQ(error, "") << c.what;
    }
}

// ---- Reading -----------------------------------------------------------------------

TEST_F(SftpTest, ReadsListedBytesAndChecksChanges) {
    fs::path root = folder("read");
    const std::string big = random_bytes(300 * 1024 + 7, 1);
    tarnwick_test::write_file(root / "big.bin", big);
    tarnwick_test::write_file(root / "empty", "");
    Source source = connect(root);
    Listing listing = source.list();
    ASSERT_EQ(listing.items.size(), 2u);
    const Item big_item = listing.items[0];
    const Item empty_item = listing.items[1];

    auto reader = source.read(big_item);
    EXPECT_EQ(read_all(*reader, 1000), big);
    EXPECT_EQ(read_all(*source.read(empty_item)), "");
    EXPECT_TRUE(source.unchanged(big_item));

    // A new time with the same content still matches the archived digest.
    Sha256 hash;
    hash.update(big);
    auto digest = hash.finish();
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(big_item.modified + 100), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "big.bin").c_str(), times, 0), 0);
    EXPECT_FALSE(source.unchanged(big_item));
    EXPECT_TRUE(source.matches_after_read(big_item, digest));

    // A file that grew is read up to its listed size only.
    tarnwick_test::write_file(root / "big.bin", big + "tail");
    EXPECT_EQ(read_all(*source.read(big_item)), big);
    EXPECT_TRUE(source.matches_after_read(big_item, digest));

    fs::remove(root / "big.bin");
    fs::create_directory(root / "big.bin");
    EXPECT_EQ(failure_of([&] { source.unchanged(big_item); }), "Source type changed");
}

TEST_F(SftpTest, OpenRefusesAFileThatChangedTypeOrShrank) {
    fs::path root = folder("open");
    tarnwick_test::write_file(root / "f", "0123456789");
    tarnwick_test::write_file(root / "target", "0123456789");
    Source source = connect(root);
    const Item item{"f", 10, 0};
    const std::string refused = "The SFTP file shrank or changed type. Start the backup again";

    struct Case {
        const char* what;
        std::function<void()> change;
        bool opens;
    };
    const Case cases[] = {
        {"link",
         [&] {
             fs::remove(root / "f");
             fs::create_symlink("target", root / "f");
         },
         false},
        {"folder",
         [&] {
             fs::remove(root / "f");
             fs::create_directory(root / "f");
         },
         false},
        {"shorter",
         [&] {
             fs::remove_all(root / "f");
             tarnwick_test::write_file(root / "f", "012345678");
         },
         false},
        {"longer", [&] { tarnwick_test::write_file(root / "f", "0123456789ab"); }, true},
    };
    for (const Case& c : cases) {
        c.change();
        std::string error = failure_of([&] { remote(source).open(item); });
        EXPECT_EQ(error, c.opens ? "" : refused) << c.what;
    }
}

TEST_F(SftpTest, AStopEndsAReadBeforeTheEndButNotTheEndItself) {
    fs::path root = folder("stop-at-end");
    tarnwick_test::write_file(root / "empty", "");
    tarnwick_test::write_file(root / "full", "content");
    Source source = connect(root);
    for (const Item& item : source.list().items) {
        // Every listed byte handed out: the end answers, a pending stop or not.
        {
            cancel::Cancellation job;
            auto scope = job.enter();
            auto reader = source.read(item);
            std::string got(item.size, '\0');
            ASSERT_EQ(io::read_full(*reader, io::MutableBytes(reinterpret_cast<std::uint8_t*>(got.data()), got.size())),
                      item.size);
            job.request();
            std::uint8_t byte = 0;
            EXPECT_EQ(reader->read(io::MutableBytes(&byte, 1)), 0u) << item.path;
        }
        if (item.size == 0) continue;
        // Bytes still to come: the stop wins.
        cancel::Cancellation job;
        auto scope = job.enter();
        auto reader = source.read(item);
        std::uint8_t first = 0;
        ASSERT_EQ(reader->read(io::MutableBytes(&first, 1)), 1u);
        job.request();
        try {
            std::uint8_t byte = 0;
            reader->read(io::MutableBytes(&byte, 1));
            ADD_FAILURE() << item.path << ": the read went on after the stop";
        } catch (const Error& error) {
            EXPECT_TRUE(cancel::is_cancelled(error)) << item.path << ": " << error.full();
        }
    }
}

// ---- Sessions ----------------------------------------------------------------------

TEST_F(SftpTest, BackupSourceFromASessionChecksItsSettingsFirst) {
    fs::path root = folder("session");
    tarnwick_test::write_file(root / "f", "1");
    const std::string lanes = "Set between 1 and 16 parallel downloads";
    const std::string folder_rule = "Choose a folder on the server or enter an absolute path";
    struct Case {
        std::uint64_t parallel;
        std::string root;
        std::string message;
    };
    const Case cases[] = {
        {0, "/", lanes},
        {17, "/", lanes},
        {4, "/" + std::string(4096, 'a'), folder_rule},
        {4, "relative/path", folder_rule},
        {4, "", folder_rule},
        {4, std::string("/tmp\0x", 6), folder_rule},
        {1, "/", ""},
        {16, root.string(), ""},
    };
    for (const Case& c : cases) {
        SourceConfig settings = config(root);
        settings.parallel_downloads = c.parallel;
        SftpSession session = SftpSession::open(settings, "");
        std::string error = failure_of([&] {
            Source source = into_backup_source(std::move(session), c.root);
            EXPECT_EQ(remote(source).root(), fs::canonical(c.root).string());
            EXPECT_EQ(remote(source).config().root, c.root);
        });
        EXPECT_EQ(error, c.message) << c.parallel << " " << c.root.size();
    }
}

TEST_F(SftpTest, SessionMatchesOnlyTheSameServerUserAndSignIn) {
    fs::path root = folder("matches");
    SftpSession session = SftpSession::open(config(root), "");
    struct Case {
        const char* what;
        std::function<void(SourceConfig&)> change;
        bool matches;
    };
    const Case cases[] = {
        {"same", [](SourceConfig&) {}, true},
        {"root", [](SourceConfig& c) { c.root = "/elsewhere"; }, true},
        {"lanes", [](SourceConfig& c) { c.parallel_downloads = 9; }, true},
        {"user", [](SourceConfig& c) { c.username += "x"; }, false},
        {"port", [](SourceConfig& c) { c.port = std::uint16_t(c.port + 1); }, false},
        {"host", [](SourceConfig& c) { c.host = "localhost"; }, false},
        {"host key", [](SourceConfig& c) { c.host_key.back() = c.host_key.back() == 'A' ? 'B' : 'A'; }, false},
        {"method", [](SourceConfig& c) { c.auth.method = "agent"; }, false},
        {"key file", [](SourceConfig& c) { c.auth.private_key += ".other"; }, false},
        {"kind", [](SourceConfig& c) { c.kind = "ftp"; }, false},
    };
    for (const Case& c : cases) {
        SourceConfig other = config(root);
        c.change(other);
        EXPECT_EQ(session.matches(other), c.matches) << c.what;
    }
    SourceConfig other = config(root);
    other.username += "x";
    EXPECT_EQ(failure_of([&] { into_configured_backup_source(std::move(session), other); }),
              "The SFTP root changed after reconnecting");
}

TEST_F(SftpTest, RootThatMovesAfterAReconnectionIsRefused) {
    fs::path first = folder("root-a");
    fs::path second = folder("root-b");
    tarnwick_test::write_file(first / "f", "1");
    tarnwick_test::write_file(second / "f", "1");
    fs::path link = PEER->sshd->files() / "root-link";
    fs::remove(link);
    fs::create_directory_symlink(first, link);

    Source source = connect(link);
    EXPECT_EQ(remote(source).root(), first.string());
    remote(source).reconnect();  // same root: accepted
    std::vector<SftpLane> lanes = make_lanes(remote(source), 2);

    fs::remove(link);
    fs::create_directory_symlink(second, link);
    EXPECT_EQ(failure_of([&] { remote(source).reconnect(); }), "The SFTP root changed after reconnecting");
    EXPECT_EQ(remote(source).root(), first.string());
    EXPECT_EQ(failure_of([&] { lanes[0].source(); }), "The SFTP root changed after reconnecting");
    // The old connection still serves.
    EXPECT_EQ(read_all(*source.read(Item{"f", 1, 0})), "1");
}

TEST_F(SftpTest, ServerWithAnotherHostKeyIsRefusedBeforeSignIn) {
    const std::string CHANGED_KEY =
        "The SSH server's key differs from the key you trusted. Another server may be answering at this address. "
        "Get the new fingerprint in the project options and trust it only after whoever runs the server confirms "
        "the key was changed: SSH host key changed. Connection blocked.";
    Sshd other;
    fs::path root = folder("other");
    EXPECT_EQ(failure_of([&] { SftpConnection::open(config(root, other.port()), ""); }),
              CHANGED_KEY);
    EXPECT_EQ(failure_of([&] { connect_sftp(config(root, other.port()), ""); }),
              CHANGED_KEY);
    EXPECT_EQ(other.log().find("userauth-request"), std::string::npos) << other.log();
    EXPECT_NE(PEER->sshd->log().find("userauth-request"), std::string::npos);  // the marker exists
}

// ---- Folder browser ----------------------------------------------------------------

TEST_F(SftpTest, BrowserOffersRealSubfoldersOnly) {
    fs::path root = folder("browse");
    fs::create_directories(root / "beta");
    fs::create_directories(root / "alpha");
    fs::create_directories(root / "back\\slash");
    tarnwick_test::write_file(root / "file.txt", "1");
    fs::create_directory_symlink("alpha", root / "link-to-alpha");

    RemoteDirectorySession browser = RemoteDirectorySession::open(config(root), SecretString());
    RemoteDirectory listed = browser.list(root.string());
    EXPECT_EQ(listed.path, root.string());
    EXPECT_EQ(listed.directories, (std::vector<std::string>{"alpha", "beta"}));

    // Without a path: the folder the session starts in, the user's home.
    RemoteDirectory home = browser.list(std::nullopt);
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(home.path, fs::canonical(user->pw_dir).string());

    EXPECT_EQ(failure_of([&] { browser.list(std::string("relative")); }),
              "Choose a folder on the server or enter an absolute path");
    EXPECT_NE(failure_of([&] { browser.list((root / "file.txt").string()); }).find("SFTP root must be a directory"),
              std::string::npos);
}

TEST_F(SftpTest, BrowserSessionIsHandedToABackup) {
    fs::path root = folder("handover");
    tarnwick_test::write_file(root / "f", "handed over");
    RemoteDirectorySession browser = RemoteDirectorySession::open(config("/"), SecretString());
    browser.list(std::nullopt);
    std::optional<SftpSession> session = std::move(browser).into_sftp();
    ASSERT_TRUE(session);
    SourceConfig project = config(root);
    project.parallel_downloads = 2;
    ASSERT_TRUE(session->matches(project));
    session->watch_cancellation();
    Source source = into_configured_backup_source(std::move(*session), project);
    EXPECT_EQ(remote(source).config().parallel_downloads, 2u);
    Listing listing = source.list();
    ASSERT_EQ(listing.items.size(), 1u);
    EXPECT_EQ(read_all(*source.read(listing.items[0])), "handed over");
}

TEST_F(SftpTest, BrowserOpensOnlyRemoteKinds) {
    SourceConfig settings = config("/");
    settings.kind = "ftps";
    settings.host.clear();
    EXPECT_EQ(failure_of([&] { RemoteDirectorySession::open(settings, SecretString()); }),
              "Enter the FTP server and port");
    settings.kind = "s3";
    EXPECT_EQ(failure_of([&] { RemoteDirectorySession::open(settings, SecretString()); }),
              "You can browse folders over SFTP, FTP and FTPS");
}

// ---- Dropped links -----------------------------------------------------------------

TEST_F(SftpTest, RetriedStepsReconnectAfterADroppedLink) {
    fs::path root = folder("redial");
    tarnwick_test::write_file(root / "f", "content");
    struct Case {
        const char* label;
        std::function<void(Source&, const Item&)> step;
    };
    const Case cases[] = {
        {"Listing SFTP files", [](Source& s, const Item&) { EXPECT_EQ(s.list().items.size(), 1u); }},
        {"Opening SFTP file", [](Source& s, const Item& item) { EXPECT_EQ(read_all(*s.read(item)), "content"); }},
        {"Checking SFTP file", [](Source& s, const Item& item) { EXPECT_TRUE(s.unchanged(item)); }},
    };
    for (const Case& c : cases) {
        Relay relay(port());
        Source source = connect(root, relay.port());
        const Item item = source.list().items.at(0);
        relay.cut_now();
        clock::Manual manual;  // the retry waits pass at once
        std::vector<std::pair<std::string, unsigned>> retries;
        auto observer = retry::observe(
            [&](std::string_view label, unsigned attempt) { retries.emplace_back(std::string(label), attempt); });
        EXPECT_EQ(failure_of([&] { c.step(source, item); }), "") << c.label;
        EXPECT_EQ(retries, (std::vector<std::pair<std::string, unsigned>>{{c.label, 2}})) << c.label;
    }
}

class DroppedLinkTest : public SftpTest {
protected:
    // Far more than the reader and libssh2 keep in flight, so that the cut
    // armed after the first megabyte always falls inside the file.
    static constexpr std::size_t SIZE = 16 * 1024 * 1024;
    static constexpr std::size_t BEFORE_CUT = 1024 * 1024;

    // Reads the first megabyte of `name` through the relay, arms the cut and
    // reads the rest; the retry observer's calls are recorded.
    std::string read_with_cut(const fs::path& root, Relay& relay, bool repeat,
                              const std::function<void(unsigned)>& on_resume = {}) {
        Source source = connect(root, relay.port());
        Listing listing = source.list();
        auto reader = source.read(listing.items.at(0));
        std::string out(BEFORE_CUT, '\0');
        EXPECT_EQ(io::read_full(*reader, io::MutableBytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size())),
                  BEFORE_CUT);
        auto observer = retry::observe([&](std::string_view label, unsigned attempt) {
            EXPECT_EQ(label, "Reconnecting over SFTP and checking the file");
            attempts.push_back(attempt);
            if (on_resume) on_resume(attempt);
        });
        relay.cut_after(256 * 1024, repeat);
        out += read_all(*reader);
        return out;
    }

    std::vector<unsigned> attempts;
    clock::Manual manual;  // the pauses before reconnecting pass at once, measured

};

TEST_F(DroppedLinkTest, CutMidFileResumesWithTheSameBytes) {
    fs::path root = folder("resume");
    const std::string content = random_bytes(SIZE, 7);
    tarnwick_test::write_file(root / "file.bin", content);
    Relay relay(port());
    std::string got = read_with_cut(root, relay, false);
    EXPECT_EQ(relay.cuts(), 1u);
    EXPECT_EQ(attempts, (std::vector<unsigned>{1}));
    EXPECT_EQ(manual.waited(), 3s);
    ASSERT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
}

TEST_F(DroppedLinkTest, FileChangedDuringTheCutIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"rewritten start",
         [](const fs::path& file) {
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.write("CHANGED", 7);
         },
         "The SFTP file content changed after a disconnect. Пелко stopped the backup"},
        {"cut short", [](const fs::path& file) { fs::resize_file(file, 1000); },
         "The SFTP file shrank or changed type. Start the backup again"},
    };
    for (const Case& c : cases) {
        attempts.clear();
        fs::path root = folder("changed");
        tarnwick_test::write_file(root / "file.bin", random_bytes(SIZE, 8));
        Relay relay(port());
        std::string error = failure_of([&] {
            read_with_cut(root, relay, false, [&](unsigned) { c.change(root / "file.bin"); });
        });
        EXPECT_EQ(error, c.message) << c.what;
        EXPECT_EQ(attempts, (std::vector<unsigned>{1})) << c.what;
    }
}

TEST_F(DroppedLinkTest, FourthBrokenLinkIsNotResumed) {
    fs::path root = folder("fourth");
    tarnwick_test::write_file(root / "file.bin", random_bytes(SIZE, 9));
    Relay relay(port());
    std::string error = failure_of([&] { read_with_cut(root, relay, true); });
    EXPECT_NE(error, "");
    // Three reconnections, then the failure stands (the last attempt may fail
    // before the relay had anything left to cut).
    EXPECT_EQ(attempts, (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(manual.waited(), 3s + 1s + 3s);
    EXPECT_GE(relay.cuts(), 3u);
}

// ---- Lanes and the streamed backup ---------------------------------------------------

TEST_F(SftpTest, LanesConnectOnTheirOwnThreads) {
    fs::path root = folder("lanes");
    std::vector<std::string> contents;
    for (int i = 0; i < 3; ++i) {
        contents.push_back(random_bytes(100000 + i, 20 + i));
        tarnwick_test::write_file(root / ("f" + std::to_string(i)), contents.back());
    }
    Source source = connect(root);
    Listing listing = source.list();
    std::vector<SftpLane> lanes = make_lanes(remote(source), 3);
    ASSERT_EQ(lanes.size(), 3u);

    std::vector<std::string> got(3), errors(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            i18n::detail::set_language(i18n::Language::English);
            cancel::Cancellation handle;
            auto scope = handle.enter();
            try {
                SftpRemoteSource& lane = lanes[i].source();
                EXPECT_EQ(&lanes[i].source(), &lane);  // connected once, registered again
                got[i] = read_all(*lane.open_reader(listing.items[i]));
                handle.request();
                lanes[i].source();
            } catch (const Error& error) {
                errors[i] = cancel::is_cancelled(error) ? "cancelled" : error.full();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(got[i] == contents[i]) << i;
        EXPECT_EQ(errors[i], "cancelled") << i;
    }

    std::vector<SftpLane> spare = make_lanes(remote(source), 1);
    SftpLane moved = std::move(spare[0]);
    std::string untouched;
    std::thread([&] {
        cancel::Cancellation handle;
        auto scope = handle.enter();
        untouched = read_all(*moved.source().open_reader(listing.items[0]));
    }).join();
    EXPECT_TRUE(untouched == contents[0]);
}

TEST_F(SftpTest, LaneSignsInWithAShortKeyPassphrase) {
    fs::path root = folder("passphrase");
    tarnwick_test::write_file(root / "f", "signed in");
    const SshKey key = PEER->sshd->authorized_key("short_passphrase", "ed25519", "pw");
    SourceConfig settings = config(root);
    settings.auth.private_key = key.private_key.string();
    Source source = connect_sftp(settings, "pw");
    std::vector<SftpLane> lanes = make_lanes(remote(source), 1);
    std::string got;
    std::thread([&] {
        cancel::Cancellation handle;
        auto scope = handle.enter();
        got = read_all(*lanes[0].source().open_reader(Item{"f", 9, 0}));
    }).join();
    EXPECT_EQ(got, "signed in");
}

TEST_F(SftpTest, StreamedBackupOfABundleSendsTheDumpFirst) {
    fs::path root = folder("bundle");
    tarnwick_test::write_file(root / "index.html", "site");
    database::DumpCapture dump{database::DatabaseSummary{}, storage::temp_dir("tarnwick-dump-")};
    dump.summary.path = "shop.sql";
    for (const char* name : {"RESTORE.txt", "metadata.json", "shop.sql"})
        tarnwick_test::write_file(dump.folder.path() / name, name);

    Source bundle(Source::Bundle{std::make_unique<Source>(connect(root)),
                                 std::make_unique<database::DumpCapture>(std::move(dump))});
    Recorder recorder;
    bundle.walk(recorder.visitor());
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"F database/shop.sql 8", "F database/RESTORE.txt 11",
                                                         "F database/metadata.json 13", "F site/index.html 4", "D"}));

    fs::remove(root / "index.html");
    Recorder empty;
    EXPECT_EQ(failure_of([&] { bundle.walk(empty.visitor()); }),
              "No regular files found; empty snapshots are not published");
    EXPECT_EQ(empty.items.size(), 3u);  // the database part was already handed over

    Source local(Source::Local{root});
    EXPECT_EQ(failure_of([&] { local.walk(empty.visitor()); }), "Expected an SFTP source");
}

}  // namespace
