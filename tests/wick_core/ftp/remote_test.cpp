// Test shards: 3
// Reading FTP files from a scripted pyftpdlib server: aborted and cut
// transfers, files that grow, shrink or change while they are read, a
// server without MDTM, slow replies, stalls past the lanes' deadline, and
// servers that answer QUIT badly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "support/ftpd.hpp"
#include "support/messages.hpp"
#include "support/net.hpp"
#include "support/snapshot_archive.hpp"
#include "support/support.hpp"
#include "wick_core/channel.hpp"
#include "wick_core/ftp/connection.hpp"
#include "wick_core/ftp/lanes.hpp"
#include "wick_core/ftp/remote.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the FTP source against a scripted server on loopback and compares the error text, and often
// the retry verdict, with what a backup job relies on. The usual path is to start a server, put
// files under its directory, open a source, list, and then read an item or close a lane. The
// listing has to come before the read, because the listed item carries the size that later checks
// compare with. failure() turns a thrown Error into its English text and the retry policy's
// answer, so the tests can compare plain values. The last test adds bare sockets for servers that
// break off before or during sign-in. Every test skips itself when pyftpd_unavailable() gives a
// reason.
source::SourceConfig remote_plain(const tarnwick_test::Pyftpd& server) {
    source::SourceConfig c;
    c.kind = "ftp";
    c.ftp.allow_insecure = true;
    c.host = "127.0.0.1";
    c.port = std::uint16_t(server.port());
    c.username = "tester";
    c.root = "/";
    c.parallel_downloads = 1;
    return c;
}

// Creates the parent folders first, because ofstream makes none. Opening truncates, so a second
// call for the same path replaces the content. The stream is a temporary, so the bytes are flushed
// and the file closed before the call returns.
void put_remote(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Drains the reader until a read gives 0, which means the end. Only the first n bytes of the
// buffer are appended, since a read may fill less than the whole buffer. An error from the reader
// passes through and the part read so far is dropped.
std::string read_all(io::Source& reader) {
    std::string out;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        std::size_t n = reader.read(buffer);
        if (n == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
}

// The English chain of the failure and whether the retry policy repeats it.
std::pair<std::string, bool> failure(const std::function<void()>& call) {
    try {
        i18n::with_language(i18n::Language::English, [&] {
            call();
            return 0;
        });
    } catch (const Error& error) {
        // The exception has already left the first English scope, which put the earlier language
        // back, so full() needs a scope of its own. Only Error is caught here; another exception
        // type goes on and fails the test.
        return {i18n::with_language(i18n::Language::English, [&] { return error.full(); }), retry::is_transient(error)};
    }
    // The tables use this text as the expected result of a call that must succeed.
    return {"no error", false};
}

}  // namespace

TEST(FtpReading, TransfersThatGoWrong) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        std::string behaviour;
        std::string expected_prefix;
        bool transient;
    };
    // The flag separates a broken transfer, which is worth another try, from a file that really
    // changed, which is not. A file that shrank gives the same message as a connection closed
    // early, so it counts as transient too.
    const Case cases[] = {
        {"none", "no error", false},
        {"no_mdtm", "no error", false},
        {"retr_426_start", "426 Connection closed; transfer aborted.", true},
        {"retr_426_end", "The FTP server did not confirm the transfer: 426 ", true},
        {"retr_early_close", "Incomplete FTP transfer", true},
        {"shrink_on_retr", "Incomplete FTP transfer", true},
        {"grow_on_retr", "The FTP file grew during the backup", false},
        {"change_on_retr", "The FTP file changed during the backup", false},
        // Bytes and time as expected; only SIZE after the transfer tells.
        {"grow_after_retr", "FTP file /dir/file.bin changed or did not download completely", false},
        // The MDTM answer that comes too late must not answer SIZE: the
        // connection is given up and the failure is worth a retry.
        {"slow_mdtm", "The FTP server stopped answering within the time limit", true},
        // Half the file, then a data connection that stays open and silent.
        {"retr_stall", "The FTP server stopped answering within the time limit", true},
    };
    // Larger than the 65536-byte buffer of read_all, so a full read takes at least five filled
    // calls (4 x 65536 = 262144, leaving 37856) and the faults can strike in the middle of a file.
    const std::string content = tarnwick_test::snapshot_archive::pattern(300000, 5);
    for (const auto& c : cases) {
        // Each row gets a server of its own, so a connection or file spoiled by one behaviour
        // cannot affect the next.
        tarnwick_test::Pyftpd server({.behaviour = {c.behaviour}});
        put_remote(server.files() / "dir" / "file.bin", content);
        auto remote = ftp::FtpRemoteSource::open(remote_plain(server), "secret");
        source::Listing listing = remote->list();
        // An assertion that ends the test, since items[0] below must not be touched on an empty
        // list.
        ASSERT_EQ(listing.items.size(), 1u) << c.behaviour;
        std::string data;
        // Only the read is wrapped: an error from open or list escapes and fails the test instead
        // of passing for the expected one. The reader is destroyed inside the lambda, while data
        // lives outside it for the comparison below.
        auto [message, transient] = failure([&] {
            auto reader = remote->read(listing.items[0]);
            data = read_all(*reader);
        });
        // Compared by prefix because the server's own words may follow, as after "did not confirm
        // the transfer: 426 ".
        EXPECT_TRUE(message.starts_with(c.expected_prefix)) << c.behaviour << ": " << message;
        EXPECT_EQ(transient, c.transient) << c.behaviour << ": " << message;
        // data is assigned only when read_all returns, so the content is compared just for the
        // rows that end without an error. For no_mdtm this also requires unchanged() to hold when
        // the server gives no modification time.
        if (c.expected_prefix == "no error") {
            EXPECT_EQ(data, content) << c.behaviour;
            EXPECT_TRUE(remote->unchanged(listing.items[0])) << c.behaviour;
        }
    }
}

TEST(FtpReading, ServerWithoutMdtmGivesTheCurrentTimeToTheArchive) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::Pyftpd server({.behaviour = {"no_mdtm"}});
    put_remote(server.files() / "a.txt", "a");
    put_remote(server.files() / "b.txt", "bb");
    source::SourceConfig c = remote_plain(server);
    c.parallel_downloads = 2;
    source::Source source = source::Source::connect(c, SecretString("secret"));
    tarnwick_test::TempDir archives;
    // Taken before the backup starts and cut down to whole seconds, so a record stamped in the
    // same second still passes: a start at 100.9 gives 100, and a file stamped at 100.95 also
    // gives 100.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto [path, manifest] = snapshot::create_incremental_with_progress(
        source, uuid::new_v4(), "ftp", archives.path(), uuid::new_v4(), std::nullopt,
        [](const snapshot::ArchiveProgress&) {});
    ASSERT_EQ(manifest.files.size(), 2u);
    for (const auto& record : manifest.files) EXPECT_GE(record.modified, static_cast<std::uint64_t>(before));
}

TEST(FtpReading, QuitAnsweredBadlyStillClosesTheLane) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (std::string behaviour : {"quit_421", "quit_reset", "none"}) {
        tarnwick_test::Pyftpd server({.behaviour = {behaviour}});
        put_remote(server.files() / "a.txt", "a");
        auto remote = ftp::FtpRemoteSource::open(remote_plain(server), "secret");
        (void)remote->list();
        // With parallel_downloads at 1 the source gives one lane. The listing runs first because
        // lanes() takes over the connection it leaves behind.
        std::vector<ftp::Lane> lanes = remote->lanes();
        ASSERT_EQ(lanes.size(), 1u);
        // A 421 reply or a reset in answer to QUIT must not surface as an error, since the work on
        // the lane is already done. The "none" round shows the same result for an ordinary
        // goodbye.
        EXPECT_EQ(tarnwick_test::error_in_english([&] { lanes[0].close(); }), "no error") << behaviour;
        // The first lanes() call used up the listing connection, so a second call on the same
        // source is refused, however QUIT was answered.
        EXPECT_EQ(tarnwick_test::error_in_english([&] { remote->lanes(); }), "Missing FTP listing connection");
    }
}

TEST(FtpReading, ReplyAfterThirtySecondsTimesOutEvenWhenItArrives) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::Pyftpd server({.behaviour = {"slow_pwd"}});
    // The slow reply falls within open() itself, so no listing is needed to run into the time
    // limit.
    auto [message, transient] = failure([&] { ftp::FtpRemoteSource::open(remote_plain(server), "secret"); });
    EXPECT_EQ(message, "The FTP server response timed out");
    EXPECT_TRUE(transient);
}

TEST(FtpReading, FileChangedSinceTheListingIsRefusedBeforeRetr) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::Pyftpd server({});
    put_remote(server.files() / "dir" / "file.bin", "listed");
    auto remote = ftp::FtpRemoteSource::open(remote_plain(server), "secret");
    source::Listing listing = remote->list();
    ASSERT_EQ(listing.items.size(), 1u);
    // The listed content has 6 bytes; these have 10 and 5, so both a longer and a shorter file are
    // tried against the same listed item.
    for (const std::string now : {"now longer", "short"}) {
        put_remote(server.files() / "dir" / "file.bin", now);
        auto [message, transient] = failure([&] { read_all(*remote->read(listing.items[0])); });
        EXPECT_EQ(message, "The size of FTP file /dir/file.bin changed") << now;
        EXPECT_FALSE(transient);
    }
    // The server outlives both rounds, so its command log covers both. With no RETR in it, the
    // refusal must have come before any transfer was requested.
    for (const auto& command : server.commands()) EXPECT_FALSE(command.starts_with("RETR")) << command;
}

TEST(FtpReading, LaneDeadlineEndsAStalledTransferAndAStalledReply) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The data connection goes quiet halfway, or MDTM is answered only after
    // a minute: either way the lanes' deadline ends the download when it
    // passes, long before the sockets' own 30 s time-outs would.
    for (std::string behaviour : {"retr_stall", "slow_mdtm"}) {
        tarnwick_test::Pyftpd server({.behaviour = {behaviour}});
        put_remote(server.files() / "dir" / "file.bin", tarnwick_test::snapshot_archive::pattern(300000, 3));
        const source::SourceConfig config = remote_plain(server);
        auto remote = ftp::FtpRemoteSource::open(config, "secret");
        source::Listing listing = remote->list();
        ASSERT_EQ(listing.items.size(), 1u);
        // Uses a separate sign-in to obtain the addresses the lane is built with. It happens
        // before start is taken, so its duration does not eat into the two seconds below.
        const ftp::Addresses addresses = ftp::login(config, "secret").addresses();
        const auto start = ftp::Clock::now();
        ftp::Lane lane(config, SecretString("secret"), remote->root(), std::nullopt, start + 2s, addresses);
        // The receiver is kept for the whole round but no frame is taken from it, so the 64 places
        // have to hold whatever the lane sends before the stall.
        auto [frames, receiver] = channel::bounded<parallel::Frame>(64);
        parallel::Pipe pipe(std::move(frames));
        auto [message, transient] = failure([&] { lane.download(listing.items[0], "dir/file.bin", 1, 1, pipe); });
        // The text names four hours although the deadline here is two seconds: the wording is
        // fixed and does not depend on the deadline passed in.
        EXPECT_EQ(message, "The FTP backup exceeded its 4-hour time limit") << behaviour;
        EXPECT_TRUE(transient) << behaviour;
        // Leaves 18 s of slack after the 2 s deadline for a slow machine, yet stays 10 s below the
        // sockets' own limit, so a download ended by that limit would fail here.
        EXPECT_LT(ftp::Clock::now() - start, 20s) << behaviour;
        // Past the deadline the lane signs in no more.
        auto logins = [&] {
            // Kept in a variable so that begin() and end() belong to the same container.
            const auto commands = server.commands();
            return std::count(commands.begin(), commands.end(), "USER tester");
        };
        // Not zero at this point, as opening the source and fetching the addresses have signed in
        // already. Only the difference across the next download matters.
        const auto before = logins();
        EXPECT_EQ(failure([&] { lane.download(listing.items[0], "dir/file.bin", 1, 1, pipe); }).first,
                  "The FTP backup exceeded its 4-hour time limit");
        EXPECT_EQ(logins(), before);
    }
}

// What a user is shown when an FTP server fails them: a sentence in the
// interface language that says what happened and names the file or line,
// with the library's or the server's own words in the job log only.
TEST(FtpTexts, EachFailureReadsAsASentenceInBothLanguages) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tarnwick_test::TestCa ca;
    const auto certificate = ca.issue("pyftpd", {"localhost"}, {"127.0.0.1"});

    // PROT P answered, the data connection in the clear.
    tarnwick_test::Pyftpd clear_data({.tls = certificate, .behaviour = {"data_in_clear"}});
    put(clear_data.files() / "a.txt", "a");
    source::SourceConfig secured = plain(clear_data);
    secured.kind = "ftps";
    secured.ftp.allow_insecure = false;
    // The server's certificate comes from this CA and covers the loopback address as well as
    // localhost, so verification can succeed on the control connection and the failure is left to
    // the data connection.
    secured.ftp.ca_certificate = ca.root().string();
    // A Unix line whose size is no number.
    tarnwick_test::Pyftpd bad_size({.listings = {{"/", {"-rw-r--r-- 1 owner group 12x Jan 01 2024 a.txt"}}}});
    // A file when listed, a folder when copied.
    tarnwick_test::Pyftpd changed({.listings = {{"/", {"-rw-r--r-- 1 owner group 5 Jan 01 2024 f"}}}});
    // The scripted listing calls f a file while the disk holds a folder of that name, so listing
    // succeeds and the copy is what the server refuses.
    fs::create_directories(changed.files() / "f");
    // A name with a backslash.
    tarnwick_test::Pyftpd backslash({.listings = {{"/", {"-rw-r--r-- 1 owner group 5 Jan 01 2024 a\\b"}}}});
    // Its only file has a name no restore can create.
    const std::string long_name = std::string(300, 'l');
    // The listed name is 300 bytes, over the 255-byte limit. The file on disk is called "long",
    // because common file systems would not take the listed name either.
    tarnwick_test::Pyftpd only_long({.listings = {{"/", {"-rw-r--r-- 1 owner group 4 Jan 01 2024 " + long_name}}},
                                     .aliases = {{"/" + long_name, "long"}}});
    put(only_long.files() / "long", "long");
    // A server that greets with 421 and hangs up, once per language.
    tarnwick_test::Listener busy;
    // Serves exactly two connections, one for each language the row runs in. If the row connected
    // less often, accept would keep waiting and the join below would never return. Leaving the
    // loop body closes the descriptor, which is the hang-up.
    std::thread busy_server([&] {
        for (int i = 0; i < 2; ++i) {
            tarnwick_test::Fd connection = busy.accept();
            const std::string reply = "421 Too many connections from your address\r\n";
            (void)!::write(connection.get(), reply.data(), reply.size());
        }
    });
    source::SourceConfig busy_config = plain(clear_data);
    busy_config.port = busy.port();
    // A server that greets, and resets the connection once the user name
    // has come; once per language.
    tarnwick_test::Listener resetting;
    // The same count of two applies here. The thread reads byte by byte until a newline, so the
    // reset comes after the first command line has arrived and not during the greeting.
    std::thread resetting_server([&] {
        for (int i = 0; i < 2; ++i) {
            tarnwick_test::Fd connection = resetting.accept();
            const std::string greeting = "220 ready\r\n";
            (void)!::write(connection.get(), greeting.data(), greeting.size());
            std::string got;
            char byte = 0;
            while (got.find('\n') == std::string::npos && ::read(connection.get(), &byte, 1) == 1) got += byte;
            // Linger switched on with a time of zero makes close() send a reset instead of an
            // orderly end. It takes effect when the descriptor is closed at the end of this round.
            const linger abort{1, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
    });
    source::SourceConfig resetting_config = plain(clear_data);
    resetting_config.port = resetting.port();

    struct Row {
        std::string name;
        // Called once per language, so it has to be repeatable: each row opens a new source or
        // connection instead of reusing one.
        std::function<void()> fail;
        std::string russian;
        std::string english;
        std::string logged;  // the raw text, in the job log only
    };
    const Row rows[] = {
        {"TLS refused on the data connection",
         [&] { ftp::FtpRemoteSource::open(secured, "secret")->list(); },
         "Не удалось защитить соединение данных FTPS (TLS). Проверьте, что сервер шифрует и соединения данных",
         "The FTPS data connection could not be secured (TLS). Check that the server encrypts data connections too",
         "wrong version number"},
        {"a Unix line with a bad size",
         [&] { ftp::FtpRemoteSource::open(plain(bad_size), "secret")->list(); },
         "Копия не опубликована: Неподдерживаемый формат FTP LIST: FTP-сервер прислал строку списка, которую не "
         "удалось разобрать: -rw-r--r-- 1 owner group 12x Jan 01 2024 a.txt",
         "The backup was not saved: Unsupported FTP LIST format: The FTP server sent a listing line that could not be "
         "read: -rw-r--r-- 1 owner group 12x Jan 01 2024 a.txt",
         "Not a Unix-style LIST line: size"},
        {"a file that became a folder",
         [&] {
             auto remote = ftp::FtpRemoteSource::open(plain(changed), "secret");
             source::Listing listing = remote->list();
             // The refusal has to come from read() itself, since the returned reader is dropped
             // without being drained.
             remote->read(listing.items.at(0));
         },
         "FTP-сервер отказал в копировании файла /f", "The FTP server refused to copy the file /f",
         "550 /f is not retrievable."},
        {"a wrong password",
         [&] { ftp::check_connection(plain(changed), "wrong password"); },
         "Ошибка входа FTP/FTPS: FTP-сервер не принял имя пользователя или пароль (530)",
         "FTP/FTPS sign-in failed: The FTP server did not accept the user name or password (530)",
         "530 Authentication failed."},
        {"a server that is busy", [&] { ftp::check_connection(busy_config, "secret"); },
         "FTP-сервер завершил сеанс или не принимает новых соединений (421)",
         "The FTP server ended the session or accepts no new connections (421)",
         "421 Too many connections from your address"},
        {"a connection reset", [&] { ftp::check_connection(resetting_config, "secret"); },
         "Ошибка входа FTP/FTPS: FTP-сервер или сеть оборвали соединение",
         "FTP/FTPS sign-in failed: The FTP server or the network cut the connection",
         "Connection reset by peer"},
        {"a name with a backslash",
         [&] { ftp::FtpRemoteSource::open(plain(backslash), "secret")->list(); },
         "Некорректное имя файла FTP: a\\b", "Invalid FTP file name: a\\b", ""},
        {"every file left out",
         [&] { source::Source::connect(plain(only_long), SecretString("secret")).list(); },
         "Все файлы источника не вошли в копию, потому что при восстановлении их нельзя создать (имя длиннее 255 "
         "байт, путь длиннее 4095 байт или одно имя у файла и у папки); они названы в журнале задания: No regular "
         "files found; empty snapshots are not published",
         "Every file of the source was left out because a restore could not create it (a name longer than 255 "
         "bytes, a path longer than 4,095 bytes, or one name for both a file and a folder); the job log names them: "
         "No regular files found; empty snapshots are not published",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (auto language : {i18n::Language::Russian, i18n::Language::English}) {
            // Both the failing call and the checks run inside the scope, so texts built when the
            // error is thrown and texts built when it is read come out in the same language.
            i18n::with_language(language, [&] {
                try {
                    row.fail();
                    ADD_FAILURE() << "no error";
                } catch (const Error& error) {
                    EXPECT_EQ(error.full(), language == i18n::Language::Russian ? row.russian : row.english);
                    // Rows without raw text must skip this part: searching for an empty string
                    // finds it at position 0, so the check for its absence would fail.
                    if (!row.logged.empty()) {
                        // The raw words must be missing from what the user sees and present in
                        // what goes to the log; both halves are needed to show that the detail was
                        // moved and not lost.
                        EXPECT_EQ(error.full().find(row.logged), std::string::npos);
                        EXPECT_NE(error.logged().find(row.logged), std::string::npos) << error.logged();
                    }
                }
            });
        }
    }
    // Both threads use local listeners by reference and must end before those are destroyed.
    // Destroying a thread that was not joined would also terminate the program.
    busy_server.join();
    resetting_server.join();

    // A port that takes the connection and never greets: the sign-in's time
    // limit ran out, the server closed nothing. Both languages at once, as
    // each waits out the limit.
    tarnwick_test::Listener silent;
    // Nothing accepts on this listener. The kernel completes the TCP handshake by itself, so the
    // client connects and then waits for a greeting that never comes.
    source::SourceConfig silent_config = plain(clear_data);
    silent_config.port = silent.port();
    std::string said[2];
    // The language belongs to the thread, so the two scopes can be open at once without disturbing
    // each other. Each thread writes its own element of said, which therefore needs no lock.
    std::thread russian([&] {
        said[0] = i18n::with_language(i18n::Language::Russian, [&] {
            return tarnwick_test::error_of([&] { ftp::check_connection(silent_config, "secret"); });
        });
    });
    said[1] = tarnwick_test::error_in_english([&] { ftp::check_connection(silent_config, "secret"); });
    // said[0] may be read only after this join.
    russian.join();
    EXPECT_EQ(said[0], "Истекло время ожидания ответа FTP-сервера");
    EXPECT_EQ(said[1], "The FTP server response timed out");
}
