// A backup from a project saved in the catalog to a verified, published
// archive against the test sshd (and MariaDB for the dump): the copy, the
// job and its log in order; stops at each phase with nothing half-published;
// a canary password that never leaves the credential store; a disk that
// fills up in the middle of the run.
// The remote dump folders under /tmp are shared by every such program here.
// Test locks: remote-dump-folders
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/member_checks.hpp"
#include "support/backup_run_fixture.hpp"
#include "support/web.hpp"
#include "support/databases.hpp"
#include "support/dbus.hpp"
#include "support/ftpd.hpp"
#include "support/relay.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/storage.hpp"
#include "wick_desktop/projects/archive_settings.hpp"
#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/jobs/crawl_checkpoint.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/jobs/inspection.hpp"

namespace fs = std::filesystem;
using namespace wick_desktop;
using tarnwick_test::BackupFixture;
using tarnwick_test::BackupRoad;
using wick_core::cancel::Cancellation;

namespace {

const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

// Never to be found outside the credential store. Each run of this program
// has its own: the key's passphrase is on the command line of ssh-keygen
// while a run in another folder of this computer sets up its server, and the
// watcher below reads every process here.
const std::string KEY_CANARY = "canary-key-" + wick_core::uuid::new_v4();
const std::string DB_CANARY = "canary-db-" + wick_core::uuid::new_v4();

struct Peers {
    std::unique_ptr<tarnwick_test::SftpServer> sftp;
    std::unique_ptr<tarnwick_test::MariaDbServer> mariadb;
    std::unique_ptr<tarnwick_test::TestCa> ca;
    std::unique_ptr<tarnwick_test::Vsftpd> ftps;
};
Peers* PEERS = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override {
        if (!tarnwick_test::Sshd::unavailable().empty()) return;
        peers_.sftp = std::make_unique<tarnwick_test::SftpServer>(KEY_CANARY);
        peers_.mariadb = tarnwick_test::MariaDbServer::start();
        std::string out;
        if (peers_.mariadb && !peers_.mariadb->seed_shop(DB_CANARY, &out)) ADD_FAILURE() << out;
        if (tarnwick_test::vsftpd_unavailable().empty()) {
            peers_.ca = std::make_unique<tarnwick_test::TestCa>();
            auto certificate = peers_.ca->issue("server", {"localhost"}, {"127.0.0.1"});
            peers_.ftps = std::make_unique<tarnwick_test::Vsftpd>(tarnwick_test::Vsftpd::Options{certificate});
        }
        PEERS = &peers_;
    }
    void TearDown() override {
        PEERS = nullptr;
        peers_ = {};
    }

private:
    Peers peers_;
};
const auto* const SERVERS = ::testing::AddGlobalTestEnvironment(new Servers);

std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = tarnwick_test::read_file(entry.path());
    return out;
}

// Names in `folder` (none when it is missing).
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A scripted FTP server that lists, beside "index.html", a file whose name a
// restore could not create, and an FTP project of it.
class LongNameSite {
public:
    explicit LongNameSite(const std::string& long_name) : server_(options(long_name)) {
        tarnwick_test::write_file(server_.files() / "long", "long");
        tarnwick_test::write_file(server_.files() / "index.html", "<html");
    }
    Profile project() const {
        Profile profile;
        profile.name = "Files over FTP";
        profile.source.kind = "ftp";
        profile.source.ftp.allow_insecure = true;
        profile.source.root = "/";
        profile.source.host = "127.0.0.1";
        profile.source.port = static_cast<std::uint16_t>(server_.port());
        profile.source.username = "tester";
        return profile;
    }
    static ProfileSecrets secrets() {
        ProfileSecrets secrets;
        secrets.source = wick_core::SecretString("secret");
        return secrets;
    }

private:
    static tarnwick_test::Pyftpd::Options options(const std::string& long_name) {
        tarnwick_test::Pyftpd::Options options;
        options.listings["/"] = {"-rw-r--r-- 1 owner group 4 Jan 01 2024 " + long_name,
                                 "-rw-r--r-- 1 owner group 5 Jan 01 2024 index.html"};
        options.aliases["/" + long_name] = "long";
        return options;
    }
    tarnwick_test::Pyftpd server_;
};

class BackupRun : public ::testing::Test, public BackupFixture {
protected:
    void SetUp() override {
        if (!PEERS) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
        site = PEERS->sftp->sshd->files() / ("site-" + wick_core::uuid::new_v4());
        fs::create_directories(site);
    }
    void TearDown() override {
        if (!site.empty()) fs::remove_all(site);
    }
    std::string save_sftp() {
        ProfileSecrets secrets;
        secrets.source = wick_core::SecretString(KEY_CANARY);
        return save(sftp_project(*PEERS->sftp, site), secrets);
    }
    void put(const std::string& relative, const std::string& content) {
        fs::create_directories((site / relative).parent_path());
        tarnwick_test::write_file(site / relative, content);
    }
    void small_site() {
        put("index.html", "<html>hello</html>");
        put("media/big.bin", std::string(6 << 20, 'b'));
        put("pages/a.html", "a");
        put("pages/b.html", "b");
    }

    fs::path site;
};

}  // namespace

TEST_F(BackupRun, SftpSiteWithMariaDbFromCatalogToRestoredCopy) {
    ASSERT_TRUE(PEERS->mariadb) << "MariaDB could not be started";
    put("index.html", "<html>Привет</html>");
    put("Документы/счёт.pdf", std::string(300000, 'p'));
    std::string mixed;
    for (int i = 0; i < 1500000; ++i) mixed.push_back(static_cast<char>(i * 7919LL % 251));
    put("media/clip.bin", mixed);
    put("empty", "");

    Profile profile = sftp_project(*PEERS->sftp, site);
    wick_core::database::DatabaseConfig database;
    database.engine = "mariadb";
    database.transport = "ssh";
    database.use_source_ssh = true;
    database.port = static_cast<std::uint16_t>(PEERS->mariadb->port());
    database.username = "backup";
    database.name = "shop";
    profile.database = database;
    ProfileSecrets secrets;
    secrets.source = wick_core::SecretString(KEY_CANARY);
    secrets.database = wick_core::SecretString(DB_CANARY);
    const std::string id = save(profile, secrets);

    // Every process on this computer is watched for the canaries while the
    // backup runs.
    std::atomic<bool> running{true};
    std::atomic<int> scans{0};
    std::string found;
    std::thread watcher([&] {
        while (running) {
            std::string texts = tarnwick_test::all_process_texts();
            for (const auto& canary : {KEY_CANARY, DB_CANARY})
                if (texts.find(canary) != std::string::npos) found = canary;
            ++scans;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    BackupRoad road = backup(id, Cancellation());
    running = false;
    watcher.join();
    EXPECT_GT(scans.load(), 0);
    EXPECT_EQ(found, "");

    ASSERT_TRUE(road.result) << road.result.error();
    ASSERT_TRUE(*road.result);
    const Snapshot& snapshot = (*road.result)->snapshot;
    const fs::path archives = root() / "archives";
    EXPECT_EQ(snapshot.id, *road.job_id);
    EXPECT_EQ(snapshot.profile_id, id);
    EXPECT_EQ(fs::path(snapshot.path), archives / (snapshot.id + ".tar"));
    EXPECT_EQ(snapshot.bytes, fs::file_size(snapshot.path));
    EXPECT_EQ(snapshot.file_count, 4u + 3u);  // the site's files, the dump, metadata.json, RESTORE.txt
    ASSERT_TRUE(snapshot.database);
    EXPECT_FALSE(snapshot.pinned);
    EXPECT_EQ(names(archives), std::vector<std::string>{snapshot.id + ".tar"});

    // The catalog: the copy as the run returned it, the job completed, the
    // project now locked to its kind, nothing left in `work`.
    auto stored = state->catalog.with([&](sqlite::Connection& c) {
        auto& query = c.cached("SELECT json FROM snapshots WHERE id=?1");
        query.bind_all(snapshot.id);
        EXPECT_TRUE(query.step());
        Snapshot read = Snapshot::parse(query.text(0));
        query.reset();
        return read;
    });
    EXPECT_EQ(stored, snapshot);
    auto job = this->job(*road.job_id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "completed");
    EXPECT_EQ(job->kind, "backup");
    EXPECT_EQ(job->archive_dir, fs::canonical(archives));
    EXPECT_TRUE(job->finished_at);
    EXPECT_FALSE(job->error);
    EXPECT_TRUE(state->catalog.with([&](sqlite::Connection& c) { return profiles::find(c, id)->connection_locked; }));
    EXPECT_TRUE(names(root() / "work").empty());
    EXPECT_FALSE(current_progress(*state));

    // The log, in order: started, the dump, the connection, the walk, the
    // per-file lines, the end of the walk, exactly one final line.
    auto entries = backup_log::tail(root(), *road.job_id).entries;
    std::vector<std::string> lines;
    for (const auto& entry : entries)
        if (entry.event.phase == "Job") lines.push_back(entry.event.status + ": " + entry.event.reason);
    std::vector<std::string> wanted{"started: Backup started",
                                    "progress: Database dump downloaded to the job's temporary folder",
                                    "progress: Connecting over SFTP",
                                    "progress: Walking SFTP folders, files copied",
                                    "progress: SFTP walk finished. Files copied: 7",
                                    "completed: Archive verified and saved"};
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("warning: "); });  // no logind here
    EXPECT_EQ(lines, wanted);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].sequence, i + 1);
    std::size_t completed_files = 0;
    for (const auto& entry : entries) completed_files += entry.event.status == "completed" && entry.event.phase != "Job";
    EXPECT_GE(completed_files, 4u);
    // Every log line reached the sink too, in the same order.
    std::vector<std::uint64_t> sequences;
    for (const auto& event : road.events)
        if (auto* log = std::get_if<BackupEvent::Log>(&event.value)) sequences.push_back(log->entry.sequence);
    EXPECT_EQ(sequences.size(), entries.size());
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));

    // The archive verifies and restores: the site byte for byte, and the
    // dump into a second server.
    tarnwick_test::TempDir target;
    auto restored = wick_core::snapshot::inspect(snapshot.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_EQ(tree(*restored.restored / "site"), tree(site));
    const fs::path dump = *restored.restored / "database" / "mariadb.sql";
    ASSERT_TRUE(fs::exists(dump));
    auto fresh = tarnwick_test::MariaDbServer::start();
    ASSERT_TRUE(fresh);
    std::string out;
    ASSERT_EQ(tarnwick_test::run("mariadb --no-defaults --socket=" +
                                     tarnwick_test::sh_quote((fresh->folder() / "mysqld.sock").string()) +
                                     " -uroot < " + tarnwick_test::sh_quote(dump.string()),
                                 &out),
              0)
        << out;
    const std::string compare = "CHECKSUM TABLE shop.notes, shop.audit, shop.bulk EXTENDED;";
    std::string before, after;
    ASSERT_EQ(PEERS->mariadb->sql(compare, &before), 0);
    ASSERT_EQ(fresh->sql(compare, &after), 0);
    EXPECT_EQ(before, after);

    // The canaries are nowhere in the data root (catalog, log, work) or in
    // what the run said.
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (!entry.is_regular_file()) continue;
        const std::string content = tarnwick_test::read_file(entry.path());
        for (const auto& canary : {KEY_CANARY, DB_CANARY})
            EXPECT_EQ(content.find(canary), std::string::npos) << entry.path();
    }
    for (const auto& event : road.events)
        if (auto* log = std::get_if<BackupEvent::Log>(&event.value)) {
            EXPECT_EQ(log->entry.event.reason.find("canary"), std::string::npos);
        }
}

TEST_F(BackupRun, StopAtEachPhaseLeavesNothingPublished) {
    small_site();
    const std::string id = save_sftp();
    struct Case {
        const char* phase;
        std::function<bool(const BackupEvent&)> trigger;
    };
    auto progress_phase = [](const char* phase) {
        return [phase](const BackupEvent& event) {
            auto* progress = std::get_if<BackupEvent::Progress>(&event.value);
            return progress && !progress->progress.event && progress->progress.phase == phase;
        };
    };
    const Case cases[] = {
        {"connection", progress_phase("Connecting over SFTP")},
        {"listing", progress_phase("Walking SFTP folders, files copied")},
        {"mid-file",
         [](const BackupEvent& event) {
             auto* log = std::get_if<BackupEvent::Log>(&event.value);
             return log && log->entry.event.path.ends_with("big.bin") && log->entry.event.status == "started";
         }},
        {"verification", progress_phase("Verifying and saving the archive")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        Cancellation cancellation;
        std::atomic<bool> asked{false};
        BackupRoad road = backup(id, cancellation, [&](const BackupEvent& event) {
            if (c.trigger(event) && !asked.exchange(true)) cancellation.request();
        });
        ASSERT_TRUE(asked);
        ASSERT_TRUE(road.result) << road.result.error();
        EXPECT_FALSE(*road.result);
        EXPECT_EQ(job(*road.job_id)->status, "stopped");
        auto statuses = log_statuses(*road.job_id);
        EXPECT_EQ(statuses.back(), "stopped");
        EXPECT_EQ(wick_desktop::backup_log::tail(root(), *road.job_id).entries.back().event.reason,
                  "The user stopped the backup");
        EXPECT_TRUE(names(root() / "archives").empty());
        EXPECT_TRUE(names(root() / "work").empty());
        EXPECT_EQ(count("snapshots"), 0);
        EXPECT_FALSE(current_progress(*state));
    }

    // A stop before admission makes no job at all.
    Cancellation early;
    early.request();
    BackupRoad refused = backup(id, early);
    EXPECT_EQ(refused.result.error(), "The user stopped the backup");
    EXPECT_FALSE(refused.job_id);
    EXPECT_EQ(count("jobs"), 4);

    // Past the point of no return a stop is ignored: the copy is saved.
    Cancellation late;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done && late.state() != wick_core::cancel::FINALIZED) std::this_thread::yield();
        late.request();
    });
    BackupRoad completed = backup(id, late);
    done = true;
    stopper.join();
    ASSERT_TRUE(completed.result) << completed.result.error();
    ASSERT_TRUE(*completed.result);
    EXPECT_EQ(job(*completed.job_id)->status, "completed");
    EXPECT_EQ(names(root() / "archives"), std::vector<std::string>{*completed.job_id + ".tar"});
}

TEST_F(BackupRun, FailuresEndTheJobFailedWithTheirText) {
    small_site();
    const std::string id = save_sftp();

    // A secret missing from the store fails the run, not the preparation.
    store->remove(credentials::Entry{std::string(credentials::SSH_KEY),
                                     *state->catalog.with([&](sqlite::Connection& c) {
                                         return credentials::account(c, credentials::SSH_KEY, id);
                                     })});
    BackupRoad missing = backup(id, Cancellation());
    ASSERT_FALSE(missing.result);
    ASSERT_TRUE(missing.job_id);
    auto job = this->job(*missing.job_id);
    EXPECT_EQ(job->status, "failed");
    EXPECT_EQ(job->error, missing.result.error());
    EXPECT_EQ(log_statuses(*missing.job_id).back(), "failed");
    // Without its secret the key is refused: a sentence in the window, the
    // library's words and code after it in the job log only.
    const std::string logged = wick_desktop::backup_log::tail(root(), *missing.job_id).entries.back().event.reason;
    EXPECT_EQ(missing.result.error().find("libssh2"), std::string::npos) << missing.result.error();
    EXPECT_TRUE(logged.starts_with(missing.result.error() + " [")) << logged;
    EXPECT_NE(logged.find("(libssh2 error "), std::string::npos) << logged;

    // A project with neither a source nor a database has nothing to copy;
    // a Kubernetes project whose settings are not a cluster's fails as a job.
    for (auto [kind, message] :
         {std::pair{"database", "Choose a backup source"},
          std::pair{"kubernetes", "Укажите абсолютный путь к файлу kubeconfig / Select an absolute kubeconfig path"}}) {
        Profile bare = sftp_project(*PEERS->sftp, site);
        bare.id = wick_core::uuid::new_v4();
        bare.source.kind = kind;
        state->catalog.with([&](sqlite::Connection& c) {
            c.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", bare.id, bare.compact());
        });
        store->set(credentials::Entry{std::string(credentials::KUBERNETES), bare.id}, "a long archive password");
        BackupRoad road = backup(bare.id, Cancellation());
        EXPECT_EQ(road.result.error(), message);
        ASSERT_TRUE(road.job_id);
        EXPECT_EQ(this->job(*road.job_id)->status, "failed");
    }
    EXPECT_EQ(count("snapshots"), 0);
    EXPECT_TRUE(names(root() / "archives").empty());

    // Unknown projects and a missing recovery plan are refused before any job.
    EXPECT_EQ(backup(wick_core::uuid::new_v4(), Cancellation()).result.error(), "Profile not found");
    state->recovery_planned = false;
    EXPECT_EQ(backup(id, Cancellation()).result.error(), "Wait for Пелко to finish checking incomplete jobs");
}

// Another server answering where the trusted one was: the job fails before
// sign-in, and what the window and the task card show says what happened
// and what to do, over the library's words.
TEST_F(BackupRun, AServerWithAnotherHostKeyFailsTheJobWithWhatToDo) {
    small_site();
    tarnwick_test::Sshd impostor;
    Profile profile = sftp_project(*PEERS->sftp, site);
    profile.source.port = static_cast<std::uint16_t>(impostor.port());
    ProfileSecrets secrets;
    secrets.source = wick_core::SecretString(KEY_CANARY);
    BackupRoad road = backup(save(profile, secrets), Cancellation());
    ASSERT_FALSE(road.result);
    EXPECT_EQ(road.result.error(),
              "The SSH server's key differs from the key you trusted. Another server may be answering at this address. "
              "Get the new fingerprint in the project options and trust it only after whoever runs the server "
              "confirms the key was changed: SSH host key changed. Connection blocked.");
    ASSERT_TRUE(road.job_id);
    EXPECT_EQ(job(*road.job_id)->error, road.result.error());
    EXPECT_EQ(impostor.log().find("userauth-request"), std::string::npos) << impostor.log();
}

TEST_F(BackupRun, FullArchiveDiskFailsTheJobAndLeavesNoTemporaryFile) {
    if (!tarnwick_test::PrivateMounts::refusal().empty()) GTEST_SKIP() << tarnwick_test::PrivateMounts::refusal();
    tarnwick_test::Tmpfs disk(64ull << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    for (int i = 0; i < 12; ++i) put(fmt::format("part{:02}.bin", i), std::string(1 << 20, char('a' + i)));
    const std::string id = save_sftp();
    state->catalog.with([&](sqlite::Connection& c) {
        archive_settings::set_directory(c, root(), disk.path(), {});
    });

    // Once the first file is in, something else takes the disk's space.
    std::atomic<bool> filled{false};
    const fs::path ballast = disk.path() / "ballast";
    BackupRoad road = backup(id, Cancellation(), [&](const BackupEvent& event) {
        auto* log = std::get_if<BackupEvent::Log>(&event.value);
        if (!log || log->entry.event.status != "completed" || filled.exchange(true)) return;
        std::ofstream out(ballast, std::ios::binary);
        std::string mib(1 << 20, 'x');
        while (out.write(mib.data(), mib.size())) {
        }
    });
    ASSERT_TRUE(filled);
    ASSERT_FALSE(road.result);
    const std::string& message = road.result.error();
    // Whether the space check or a write ran into it, the user reads which
    // disk is full: the archive folder's, named.
    EXPECT_TRUE(message.starts_with("The disk holding the archive folder " + disk.path().string() +
                                    " is out of space (") &&
                message.ends_with(" MiB free). Free up space on that disk or choose another archive folder in "
                                  "Settings, then run the backup again. Earlier archives are still available."))
        << message;
    EXPECT_EQ(job(*road.job_id)->status, "failed");
    EXPECT_EQ(job(*road.job_id)->error, message);
    EXPECT_EQ(names(disk.path()), std::vector<std::string>{"ballast"});
    EXPECT_TRUE(names(root() / "work").empty());
    // The catalog is intact and still usable.
    EXPECT_EQ(count("snapshots"), 0);
    EXPECT_EQ(count("profiles"), 1);
    EXPECT_EQ(state->catalog.with([](sqlite::Connection& c) {
        auto check = c.prepare("PRAGMA integrity_check");
        check.step();
        return check.text(0);
    }),
              "ok");
}

// The archive folder's drive remounted read-only after it was chosen: the
// backup is refused before it starts, naming the folder and what to do, not
// with the bare system error of its first write. From a data folder with a
// long path.
TEST_F(BackupRun, AReadOnlyArchiveFolderIsRefusedBeforeTheRun) {
    if (!tarnwick_test::PrivateMounts::refusal().empty()) GTEST_SKIP() << tarnwick_test::PrivateMounts::refusal();
    tarnwick_test::Tmpfs disk(64ull << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    fs::path data = dir.path();
    for (int i = 0; i < 6; ++i) data /= "a folder with a rather long name, level " + std::to_string(i);
    state = wick_desktop::open_app_state(data, store);
    ASSERT_TRUE(wick_desktop::prepare_startup_recovery(*state));
    small_site();
    const std::string id = save_sftp();
    state->catalog.with([&](sqlite::Connection& c) { archive_settings::set_directory(c, root(), disk.path(), {}); });
    ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    BackupRoad road = backup(id, Cancellation());
    ASSERT_FALSE(road.result);
    EXPECT_EQ(road.result.error(), "The archive folder " + disk.path().string() +
                                       " cannot be written (Read-only file system). Connect the drive or choose "
                                       "another folder in Settings.");
    EXPECT_FALSE(road.job_id);
    EXPECT_EQ(count("jobs"), 0);
    EXPECT_TRUE(names(disk.path()).empty());
}

// A file whose path is near the 4,095 bytes a copy allows, copied over SFTP
// and over FTPS from a deep data folder, restores through the window's
// service into a folder whose own path is long: the restore never depends on
// where the user restores to.
TEST_F(BackupRun, AFileWithANearlyFullPathRestoresIntoADeepFolder) {
    if (!PEERS->ftps) GTEST_SKIP() << tarnwick_test::vsftpd_unavailable();
    fs::path data = dir.path();
    for (int i = 0; i < 2; ++i) data /= "Пелко данные " + std::string(100, 'd');
    state = wick_desktop::open_app_state(data, store);
    ASSERT_TRUE(wick_desktop::prepare_startup_recovery(*state));
    std::string deep;
    for (int i = 0; i < 15; ++i) deep += std::string(250, static_cast<char>('a' + i)) + "/";
    deep += std::string(230, 'z') + ".bin";
    ASSERT_GT(deep.size(), 3990u);
    const std::string content = "deep file content";

    // Reads `relative` below `folder` one folder at a time: the whole path
    // is longer than the system takes at once.
    auto read_deep = [](const fs::path& folder, const std::string& relative) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::size_t start = 0;
        for (std::size_t slash; fd >= 0 && (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
            int next = ::openat(fd, relative.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        if (fd < 0) return std::string("<missing folder>");
        int file = ::openat(fd, relative.substr(start).c_str(), O_RDONLY | O_CLOEXEC);
        ::close(fd);
        if (file < 0) return std::string("<missing file>");
        std::string out(4096, '\0');
        ssize_t n = ::read(file, out.data(), out.size());
        ::close(file);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    };

    const fs::path served = PEERS->ftps->files() / ("site-" + wick_core::uuid::new_v4());
    std::vector<std::pair<std::string, std::string>> projects;  // kind, project id
    for (const fs::path& root : {site, served}) {
        ASSERT_LT(root.string().size() + 1 + deep.size(), 4095u) << root;
        fs::create_directories((root / deep).parent_path());
        tarnwick_test::write_file(root / deep, content);
        tarnwick_test::write_file(root / "index.html", "<html>");
    }
    for (auto& entry : fs::recursive_directory_iterator(served))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(served, fs::perms(0755));
    projects.emplace_back("sftp", save_sftp());
    Profile ftps;
    ftps.name = "Files over FTPS";
    ftps.source.kind = "ftps";
    ftps.source.root = served.string();
    ftps.source.host = "127.0.0.1";
    ftps.source.port = static_cast<std::uint16_t>(PEERS->ftps->port());
    ftps.source.username = PEERS->ftps->user();
    ftps.source.ftp.ca_certificate = PEERS->ca->root().string();
    ProfileSecrets secrets;
    secrets.source = wick_core::SecretString(PEERS->ftps->password());
    projects.emplace_back("ftps", save(ftps, secrets));

    for (const auto& [kind, id] : projects) {
        SCOPED_TRACE(kind);
        BackupRoad road = backup(id, Cancellation());
        ASSERT_TRUE(road.result) << road.result.error();
        ASSERT_TRUE(*road.result);
        EXPECT_EQ((*road.result)->snapshot.file_count, 2u);
        EXPECT_EQ((*road.result)->snapshot.excluded, 0u);

        const fs::path restore_folder = dir.path() / ("restored " + kind + " " + std::string(150, 'r'));
        fs::create_directory(restore_folder);
        auto restored = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
            return wick_desktop::inspect_archive(*state, (*road.result)->snapshot.path, std::nullopt, restore_folder);
        });
        ASSERT_TRUE(restored) << restored.error();
        ASSERT_TRUE(restored->restored);
        const fs::path published(*restored->restored);
        EXPECT_GT(published.string().size() + 1 + deep.size(), 4096u);
        EXPECT_EQ(read_deep(published, deep), content);
        EXPECT_EQ(tarnwick_test::read_file(published / "index.html"), "<html>");
        EXPECT_EQ(names(restore_folder), std::vector<std::string>{published.filename().string()});
        EXPECT_EQ(names(published), (std::vector<std::string>{std::string(250, 'a'), "index.html"}));
        fs::remove_all(restore_folder);
    }
    fs::remove_all(served);
}

// The archive folder's drive unplugged after it was chosen: the refusal
// names the folder.
TEST_F(BackupRun, AVanishedArchiveFolderIsNamed) {
    small_site();
    const std::string id = save_sftp();
    const fs::path chosen = dir.path() / "usb drive" / "archives";
    fs::create_directories(chosen);
    state->catalog.with([&](sqlite::Connection& c) { archive_settings::set_directory(c, root(), chosen, {}); });
    fs::remove_all(dir.path() / "usb drive");

    BackupRoad road = backup(id, Cancellation());
    ASSERT_FALSE(road.result);
    EXPECT_EQ(road.result.error(), "The archive folder " + chosen.string() +
                                       " is unavailable (No such file or directory). Connect the drive or choose "
                                       "another folder in Settings.");
    EXPECT_FALSE(road.job_id);
}

TEST_F(BackupRun, FtpsProjectListsThenCopies) {
    if (!PEERS->ftps) GTEST_SKIP() << tarnwick_test::vsftpd_unavailable();
    const fs::path served = PEERS->ftps->files() / ("site-" + wick_core::uuid::new_v4());
    auto put_served = [&](const std::string& relative, const std::string& content) {
        fs::create_directories((served / relative).parent_path());
        tarnwick_test::write_file(served / relative, content);
    };
    put_served("index.html", "<html>ftps</html>");
    put_served("Документы/счёт.pdf", std::string(200000, 'q'));
    put_served("media/clip.bin", std::string(3 << 20, 'c'));
    for (auto& entry : fs::recursive_directory_iterator(served))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(served, fs::perms(0755));

    Profile profile;
    profile.name = "Files over FTPS";
    profile.source.kind = "ftps";
    profile.source.root = served.string();
    profile.source.host = "127.0.0.1";
    profile.source.port = static_cast<std::uint16_t>(PEERS->ftps->port());
    profile.source.username = PEERS->ftps->user();
    profile.source.ftp.ca_certificate = PEERS->ca->root().string();
    ProfileSecrets secrets;
    secrets.source = wick_core::SecretString(PEERS->ftps->password());
    const std::string id = save(profile, secrets);

    BackupRoad road = backup(id, Cancellation());
    fs::remove_all(served);
    ASSERT_TRUE(road.result) << road.result.error();
    ASSERT_TRUE(*road.result);
    EXPECT_EQ((*road.result)->snapshot.file_count, 3u);
    std::vector<std::string> lines;
    for (const auto& entry : backup_log::tail(root(), *road.job_id).entries)
        if (entry.event.phase == "Job" && entry.event.status != "warning")
            lines.push_back(entry.event.status + ": " + entry.event.reason);
    EXPECT_EQ(lines, (std::vector<std::string>{"started: Backup started", "progress: Listing files",
                                               "progress: File list ready. Files to copy: 3",
                                               "completed: Archive verified and saved"}));
    tarnwick_test::TempDir target;
    auto restored = wick_core::snapshot::inspect((*road.result)->snapshot.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_EQ(tree(*restored.restored).size(), 3u);
    EXPECT_EQ(tree(*restored.restored)["media/clip.bin"], std::string(3 << 20, 'c'));
}

// A file whose name a restore could not create is left out of the copy,
// the rest is saved, and the job ends with a warning that names the file.
TEST(BackupRunLeftOut, AFileARestoreCouldNotCreateEndsTheJobWithAWarning) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string long_name;
    for (int i = 0; i < 152; ++i) long_name += "ж";
    fs::path data;
    for (int i = 0; i < 2; ++i) data /= "Пелко данные " + std::string(100, 'd');
    BackupFixture fixture(data);

    LongNameSite site(long_name);
    const std::string id = fixture.save(site.project(), site.secrets());

    BackupRoad road = fixture.backup(id, Cancellation());
    ASSERT_TRUE(road.result) << road.result.error();
    ASSERT_TRUE(*road.result);
    EXPECT_EQ((*road.result)->snapshot.file_count, 1u);
    EXPECT_EQ((*road.result)->snapshot.excluded, 1u);
    const std::string warning =
        "Left out of this backup because a restore could not create them (a name longer than 255 bytes, a path "
        "longer than 4,095 bytes, or one name for both a file and a folder): " + long_name;
    std::vector<std::string> warned;
    for (const auto& event : road.events)
        if (auto* notice = std::get_if<BackupEvent::Warning>(&event.value)) warned.push_back(notice->text);
    EXPECT_EQ(warned, std::vector<std::string>{warning});
    std::vector<std::string> lines;
    for (const auto& entry : backup_log::tail(fixture.root(), *road.job_id).entries)
        if (entry.event.phase == "Job") lines.push_back(entry.event.status + ": " + entry.event.reason);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "warning: " + warning);
    EXPECT_EQ(lines.back(), "completed: Archive verified and saved");

    tarnwick_test::TempDir target;
    auto restored = wick_core::snapshot::inspect((*road.result)->snapshot.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_EQ(tree(*restored.restored), (std::map<std::string, std::string>{{"index.html", "<html"}}));
}

// In a project with a site and a database the site's files left out are
// named in the warning with their place in the copy.
TEST_F(BackupRun, ASiteWithADumpNamesTheSitesLeftOutFiles) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(PEERS->mariadb) << "MariaDB could not be started";
    const std::string long_name = std::string(300, 'l') + ".txt";
    LongNameSite served(long_name);
    Profile profile = served.project();
    wick_core::database::DatabaseConfig database;
    database.engine = "mariadb";
    database.transport = "direct";
    database.tls_mode = "disable";
    database.host = "127.0.0.1";
    database.port = static_cast<std::uint16_t>(PEERS->mariadb->port());
    database.username = "backup";
    database.name = "shop";
    profile.database = database;
    ProfileSecrets secrets = served.secrets();
    secrets.database = wick_core::SecretString(DB_CANARY);
    const std::string id = save(profile, secrets);

    BackupRoad road = backup(id, Cancellation());
    ASSERT_TRUE(road.result) << road.result.error();
    ASSERT_TRUE(*road.result);
    EXPECT_EQ((*road.result)->snapshot.excluded, 1u);
    std::vector<std::string> warned;
    for (const auto& event : road.events)
        if (auto* notice = std::get_if<BackupEvent::Warning>(&event.value))
            if (notice->text.starts_with("Left out")) warned.push_back(notice->text);
    EXPECT_EQ(warned, std::vector<std::string>{
                          "Left out of this backup because a restore could not create them (a name longer than 255 "
                          "bytes, a path longer than 4,095 bytes, or one name for both a file and a folder): site/" +
                          long_name});
}

// A host that allows two connections per address: the four lanes of the
// project become two, the job log and the window say so once, and everything
// is copied.
TEST(BackupRunFtpLimit, LanesTheHostRefusesAreGivenUpAndTheLogSaysSoOnce) {
    if (auto why = tarnwick_test::vsftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::path data;
    for (int i = 0; i < 2; ++i) data /= "Пелко данные " + std::string(100, 'd');
    BackupFixture fixture(data);
    tarnwick_test::Vsftpd server({std::nullopt, false, {"max_per_ip=2"}});
    const fs::path served = server.files() / "site";
    fs::create_directories(served);
    fs::permissions(served, fs::perms(0755));
    std::map<std::string, std::string> files;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "page" + std::to_string(i) + ".html";
        files[name] = std::string(100000 + i, static_cast<char>('a' + i));
        tarnwick_test::write_file(served / name, files[name]);
        fs::permissions(served / name, fs::perms(0644));
    }

    Profile profile;
    profile.name = "Shared host";
    profile.source.kind = "ftp";
    profile.source.ftp.allow_insecure = true;
    profile.source.root = served.string();
    profile.source.host = "127.0.0.1";
    profile.source.port = static_cast<std::uint16_t>(server.port());
    profile.source.username = server.user();
    profile.source.parallel_downloads = 4;
    ProfileSecrets secrets;
    secrets.source = wick_core::SecretString(server.password());
    const std::string id = fixture.save(profile, secrets);

    BackupRoad road = fixture.backup(id, Cancellation());
    ASSERT_TRUE(road.result) << road.result.error() << server.log();
    ASSERT_TRUE(*road.result);
    std::vector<std::string> warnings;
    for (const auto& entry : backup_log::tail(fixture.root(), *road.job_id).entries)
        if (entry.event.phase == "Job" && entry.event.status == "warning" && entry.event.reason.find("FTP") != std::string::npos)
            warnings.push_back(entry.event.reason);
    EXPECT_EQ(warnings, (std::vector<std::string>{"The FTP server accepts no more connections from this address "
                                                  "(421). Parallel downloads: 2 instead of 4"}));
    // The window hears it too, once.
    std::vector<std::string> warned;
    for (const auto& event : road.events)
        if (auto* notice = std::get_if<BackupEvent::Warning>(&event.value)) warned.push_back(notice->text);
    EXPECT_EQ(warned, warnings);
    tarnwick_test::TempDir target;
    auto restored = wick_core::snapshot::inspect((*road.result)->snapshot.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_EQ(tree(*restored.restored), files);
}

TEST_F(BackupRun, WebProjectCrawlsIntoItsStoreAndReusesItsLastCopy) {
    tarnwick_test::Nginx nginx({});
    tarnwick_test::write_file(nginx.site() / "index.html",
                              "<!doctype html><link rel=stylesheet href=s.css><a href=a.html>a</a>");
    tarnwick_test::write_file(nginx.site() / "a.html", "<!doctype html><p>a</p>");
    tarnwick_test::write_file(nginx.site() / "s.css", "p { color: red }");
    Profile profile;
    profile.name = "Web site";
    profile.source.kind = "http";
    profile.source.root = nginx.url("/");
    const std::string id = save(profile, ProfileSecrets{});

    BackupRoad first = backup(id, Cancellation());
    ASSERT_TRUE(first.result) << first.result.error();
    ASSERT_TRUE(*first.result);
    const auto& snapshot = (*first.result)->snapshot;
    ASSERT_TRUE(snapshot.web);
    EXPECT_EQ(snapshot.web->resources, 3u);
    EXPECT_EQ(snapshot.web->entrypoint, "offline/index.html");
    EXPECT_TRUE(fs::is_directory(root() / "http-progress"));
    // Once the crawl has counted, its requests are shown with that count,
    // never as "files: 0".
    bool crawl_counted = false;
    std::size_t requests_shown = 0;
    for (const auto& event : first.events) {
        const auto* record = std::get_if<BackupEvent::Progress>(&event.value);
        if (!record) continue;
        crawl_counted = crawl_counted || record->progress.unit == "URL";
        const auto& request = record->progress.event;
        if (!crawl_counted || !request || request->phase != "Downloading over HTTP/HTTPS") continue;
        ++requests_shown;
        EXPECT_NE(record->progress.unit, "files") << record->progress.event->path;
        EXPECT_GT(record->progress.total, 0u) << record->progress.event->path;
    }
    EXPECT_GT(requests_shown, 0u);

    // The second backup starts a new crawl (its store is tied to the newest
    // copy) and takes every unchanged body from that copy.
    BackupRoad second = backup(id, Cancellation());
    ASSERT_TRUE(second.result) << second.result.error();
    ASSERT_TRUE(*second.result);
    tarnwick_test::TempDir target;
    auto restored = wick_core::snapshot::inspect((*second.result)->snapshot.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    auto report = wick_core::web::Report::parse(tarnwick_test::read_file(*restored.restored / "http-report.json"));
    EXPECT_EQ(report.previous_archive, snapshot.id);
    EXPECT_EQ(report.reused_count, 3u);
    EXPECT_EQ(tarnwick_test::read_file(*restored.restored / "offline" / "a.html").empty(), false);
}

// A completed web backup leaves no crawl store: after its only copy is
// deleted, the next backup of the changed site asks the site again and holds
// the change instead of the old crawl.
TEST_F(BackupRun, ACompletedWebBackupLeavesNoCrawlStore) {
    tarnwick_test::Nginx nginx({});
    tarnwick_test::write_file(nginx.site() / "index.html", "<!doctype html><p>first version</p>");
    Profile profile;
    profile.name = "Web site";
    profile.source.kind = "http";
    profile.source.root = nginx.url("/");
    const std::string id = save(profile, ProfileSecrets{});
    const fs::path store = wick_desktop::http_checkpoint_path(root(), id);

    BackupRoad first = backup(id, Cancellation());
    ASSERT_TRUE(first.result && *first.result) << first.result.error();
    EXPECT_FALSE(fs::exists(store));

    tarnwick_test::write_file(nginx.site() / "index.html", "<!doctype html><p>second version</p>");
    state->recovery_complete = true;
    ASSERT_TRUE(wick_desktop::deletion::archive(*state, (*first.result)->snapshot.id).ok());
    const std::size_t before = nginx.requests().size();
    BackupRoad second = backup(id, Cancellation());
    ASSERT_TRUE(second.result && *second.result) << second.result.error();
    EXPECT_GT(nginx.requests().size(), before);
    EXPECT_FALSE(fs::exists(store));
    tarnwick_test::TempDir target;
    auto restored = wick_core::snapshot::inspect((*second.result)->snapshot.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_NE(tarnwick_test::read_file(*restored.restored / "offline" / "index.html").find("second version"),
              std::string::npos);
}

// The data folder of a user whose home lies deep: the runs below keep their
// crawl store and work folders there.
void open_deep_data_folder(BackupFixture& fixture) {
    const fs::path deep = fixture.dir.path() / std::string(60, 'd') / std::string(60, 'e') / "data";
    ASSERT_GE(deep.string().size(), 120u);
    fixture.state = wick_desktop::open_app_state(deep, fixture.store);
    auto plan = wick_desktop::prepare_startup_recovery(*fixture.state);
    ASSERT_TRUE(plan) << plan.error();
}

// A web project of the site at `url`, saved.
std::string save_web(BackupFixture& fixture, const std::string& url) {
    Profile profile;
    profile.name = "Web site";
    profile.source.kind = "http";
    profile.source.root = url;
    return fixture.save(profile, ProfileSecrets{});
}

// The requests nginx logged since `from`, each as "URI status If-None-Match"
// (nginx writes a quote of the header as \x22).
std::vector<std::string> asked(const tarnwick_test::Nginx& nginx, std::size_t from) {
    std::vector<std::string> out;
    const auto lines = nginx.requests();
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::vector<std::string> parts;
        std::string line = lines[i];
        for (std::size_t at; (at = line.find(" | ")) != std::string::npos; line.erase(0, at + 3))
            parts.push_back(line.substr(0, at));
        parts.push_back(line);
        const std::string first = parts[0].substr(parts[0].find(' ') + 1);
        out.push_back(first + " " + (parts.size() > 3 ? parts[3] : ""));
    }
    return out;
}

// A backup stopped after its crawl had finished keeps that crawl in its
// store, but the next backup does not take it as today's copy: it asks the
// site again, with conditional requests for the bodies it holds, and saves
// the page that changed in between.
TEST_F(BackupRun, AStoppedWebBackupsCrawlIsAskedForAgainByTheNext) {
    open_deep_data_folder(*this);
    tarnwick_test::Nginx nginx({});
    tarnwick_test::write_file(nginx.site() / "index.html", "<!doctype html><a href=a.html>a</a><a href=b.html>b</a>");
    tarnwick_test::write_file(nginx.site() / "a.html", "<!doctype html><p>old</p>");
    tarnwick_test::write_file(nginx.site() / "b.html", "<!doctype html><p>unchanged</p>");
    const std::string id = save_web(*this, nginx.url("/"));
    const fs::path store = wick_desktop::http_checkpoint_path(root(), id);

    Cancellation cancellation;
    std::atomic<bool> asked_to_stop{false};
    BackupRoad stopped = backup(id, cancellation, [&](const BackupEvent& event) {
        auto* progress = std::get_if<BackupEvent::Progress>(&event.value);
        if (progress && progress->progress.phase == "Listing files" && !asked_to_stop.exchange(true))
            cancellation.request();
    });
    ASSERT_TRUE(asked_to_stop);
    ASSERT_TRUE(stopped.result) << stopped.result.error();
    EXPECT_FALSE(*stopped.result);
    EXPECT_EQ(job(*stopped.job_id)->status, "stopped");
    ASSERT_TRUE(fs::exists(store / "crawl.json"));

    tarnwick_test::write_file(nginx.site() / "a.html", "<!doctype html><p>changed since the stop</p>");
    const std::size_t before = nginx.requests().size();
    BackupRoad next = backup(id, Cancellation());
    ASSERT_TRUE(next.result && *next.result) << next.result.error();
    const auto requests = asked(nginx, before);
    auto asked_for = [&](const std::string& path) {
        return std::find_if(requests.begin(), requests.end(),
                            [&](const std::string& line) { return line.starts_with(path + " "); });
    };
    ASSERT_NE(asked_for("/a.html"), requests.end()) << testing::PrintToString(requests);
    EXPECT_TRUE(asked_for("/a.html")->starts_with("/a.html 200 \\x22")) << *asked_for("/a.html");
    ASSERT_NE(asked_for("/b.html"), requests.end()) << testing::PrintToString(requests);
    EXPECT_TRUE(asked_for("/b.html")->starts_with("/b.html 304 \\x22")) << *asked_for("/b.html");
    tarnwick_test::TempDir target;
    auto restored = wick_core::snapshot::inspect((*next.result)->snapshot.path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_NE(tarnwick_test::read_file(*restored.restored / "offline" / "a.html").find("changed since the stop"),
              std::string::npos);
    EXPECT_NE(tarnwick_test::read_file(*restored.restored / "offline" / "b.html").find("unchanged"), std::string::npos);

    // Writing the offline copy reports its own progress, page by page.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writing;
    for (const auto& event : next.events)
        if (auto* progress = std::get_if<BackupEvent::Progress>(&event.value))
            if (progress->progress.phase == "Writing the offline copy of the site") {
                EXPECT_EQ(progress->progress.unit, "pages");
                writing.emplace_back(progress->progress.done, progress->progress.total);
            }
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(writing, (std::vector<Pair>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

// A crawl that ends partial still saves its copy, and the run tells the user
// so, with the reason, as a warning and in the job's log.
TEST_F(BackupRun, APartialWebCopyEndsTheJobWithAWarning) {
    open_deep_data_folder(*this);
    tarnwick_test::Nginx nginx(tarnwick_test::Nginx::Options{std::nullopt, "location = /busy.html { return 503; }"});
    tarnwick_test::write_file(nginx.site() / "index.html", "<!doctype html><a href=busy.html>busy</a>");
    const std::string id = save_web(*this, nginx.url("/"));
    BackupRoad road = backup(id, Cancellation());
    ASSERT_TRUE(road.result && *road.result) << road.result.error();
    std::vector<std::string> warnings;
    for (const auto& event : road.events)
        if (auto* warning = std::get_if<BackupEvent::Warning>(&event.value)) warnings.push_back(warning->text);
    const std::string busy = nginx.url("/busy.html");
    EXPECT_EQ(warnings, std::vector<std::string>{"The site copy is partial: HTTP 503 (" + busy +
                                                 "); Stopped crawling because the server is overloaded (" + busy + ")"});
    const auto statuses = log_statuses(*road.job_id);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "warning"), statuses.end());
}

// A data folder as deep as a user's home and XDG data folder can make it.
class LongDataFolder : public ::testing::Test, public BackupFixture {
protected:
    LongDataFolder()
        : BackupFixture(fs::path("home") / "a-user-with-a-rather-long-name" / ".local" / "share" /
                        "tarnwick-backups-of-every-site-we-run" / "data-folder") {}

    // A start page whose text its script builds.
    static void serve_built_page(const tarnwick_test::Nginx& nginx) {
        tarnwick_test::write_file(nginx.site() / "index.html",
                                  "<!doctype html><title>Built</title><p id=out></p>"
                                  "<script>document.getElementById('out').textContent = 'made ' + 'by its script';"
                                  "</script>");
    }

    // A rendered backup of that page: its copy, restored, holds what the
    // script built, and nothing is missing.
    void back_up_built_page(const tarnwick_test::Nginx& nginx, const std::string& name = "Web site") {
        tarnwick_test::TempDir target;
        fs::path restored;
        wick_core::web::Report report;
        ASSERT_NO_FATAL_FAILURE(back_up_rendered(nginx, target.path(), restored, report, name));
        ASSERT_FALSE(report.resources.empty());
        EXPECT_TRUE(report.resources[0].rendered) << report.pretty();
        EXPECT_FALSE(report.partial) << report.pretty();
        EXPECT_NE(tarnwick_test::read_file(restored / "offline" / "index.html").find("made by its script"),
                  std::string::npos);
    }

    // A rendered backup of the site `nginx` serves, through the desktop run,
    // restored into `target`: the restored folder, and its report.
    void back_up_rendered(const tarnwick_test::Nginx& nginx, const fs::path& target, fs::path& restored,
                          wick_core::web::Report& report, const std::string& name = "Web site") {
        Profile profile;
        profile.name = name;
        profile.source.kind = "http";
        profile.source.root = nginx.url("/");
        profile.source.http.browser_render = true;
        const std::string id = save(profile, ProfileSecrets{});

        BackupRoad road = backup(id, Cancellation());
        ASSERT_TRUE(road.result) << road.result.error();
        ASSERT_TRUE(*road.result);
        auto inspected = wick_core::snapshot::inspect((*road.result)->snapshot.path, std::nullopt, target, tarnwick_test::member_checks());
        ASSERT_TRUE(inspected.restored);
        restored = *inspected.restored;
        report = wick_core::web::Report::parse(tarnwick_test::read_file(restored / "http-report.json"));
    }
};

// A rendered web backup from that folder: the browser starts, the copy
// holds what the page's script built, and the restored offline copy too.
TEST_F(LongDataFolder, RenderedWebBackupRestoresTheBuiltPage) {
    ASSERT_GE(root().string().size(), 120u) << root();
    tarnwick_test::Env chromium("TARNWICK_CHROMIUM", std::string(TARNWICK_SUPPORT_PROGRAMS) + "/chromium_no_sandbox.sh");
    tarnwick_test::Nginx nginx({});
    serve_built_page(nginx);
    back_up_built_page(nginx);
}

// The browser's singleton socket lies under the temporary folder, and a
// socket's path is short: a temporary folder of the longest length that is
// used as it is, one of a character more (which is not) and a very long one
// each give a rendered backup whose page holds what its script built.
TEST_F(LongDataFolder, RenderedBackupsStartTheBrowserUnderAnyTemporaryFolder) {
    tarnwick_test::Env chromium("TARNWICK_CHROMIUM", std::string(TARNWICK_SUPPORT_PROGRAMS) + "/chromium_no_sandbox.sh");
    tarnwick_test::Nginx nginx({});
    serve_built_page(nginx);
    tarnwick_test::TempDir base;
    for (const std::size_t length : {std::size_t{37}, std::size_t{38}, std::size_t{160}}) {
        SCOPED_TRACE("a temporary folder of " + std::to_string(length) + " characters");
        ASSERT_LT(base.path().native().size() + 1, length) << base.path();
        const fs::path temporary = base.path() / std::string(length - base.path().native().size() - 1, 't');
        fs::create_directory(temporary);
        ASSERT_EQ(temporary.native().size(), length);
        tarnwick_test::Env tmpdir("TMPDIR", temporary.string());
        back_up_built_page(nginx, "Site " + std::to_string(length));
    }
}

// A rendered backup on a desktop whose session bus carries the user's
// keyring: the browser stores nothing there and asks the session's
// services nothing, so no unlock prompt can come up.
TEST_F(LongDataFolder, RenderedBackupLeavesTheUsersKeyringAlone) {
    if (!tarnwick_test::dbus_unavailable().empty() || std::system("command -v gnome-keyring-daemon >/dev/null") != 0)
        GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
    tarnwick_test::Env chromium("TARNWICK_CHROMIUM", std::string(TARNWICK_SUPPORT_PROGRAMS) + "/chromium_no_sandbox.sh");
    tarnwick_test::Keyring keyring;
    const std::vector<std::string> before = keyring.labels();
    tarnwick_test::Env session("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    tarnwick_test::TempDir watch;
    const fs::path seen = watch.path() / "monitor.log";
    tarnwick_test::Child monitor = tarnwick_test::Child::spawn({"dbus-monitor", "--address", keyring.address()}, seen);
    // The monitor's own start is on the bus once it has said so.
    for (int i = 0; i < 500 && tarnwick_test::read_file(seen).find("NameAcquired") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tarnwick_test::Nginx nginx({});
    serve_built_page(nginx);
    back_up_built_page(nginx);
    monitor.stop();
    EXPECT_EQ(keyring.labels(), before);
    const std::string log = tarnwick_test::read_file(seen);
    std::vector<std::string> calls;
    for (std::size_t at = log.find("method call"); at != std::string::npos; at = log.find("method call", at + 1))
        calls.push_back(log.substr(at, log.find('\n', at) - at));
    // The monitor's own call to become one is all the bus carried.
    EXPECT_LE(calls.size(), 1u) << log;
}

// What the browser asks for by itself (its icon) or a script probes for
// and does not get is no gap in the copy; an image that the page names and
// the site lacks is, and the warning names where it is missing.
TEST_F(LongDataFolder, ARenderedCopyIsPartialOnlyForWhatItsPagesName) {
    tarnwick_test::Env chromium("TARNWICK_CHROMIUM", std::string(TARNWICK_SUPPORT_PROGRAMS) + "/chromium_no_sandbox.sh");
    tarnwick_test::Nginx nginx({});
    tarnwick_test::write_file(nginx.site() / "index.html",
                              "<!doctype html><title>Built</title><p id=out></p><img src=gone.png>"
                              "<script>fetch('/probe.json').then(() => { document.getElementById('out').textContent = "
                              "'made ' + 'by its script'; });</script>");
    Profile profile;
    profile.name = "Web site";
    profile.source.kind = "http";
    profile.source.root = nginx.url("/");
    profile.source.http.browser_render = true;
    const std::string id = save(profile, ProfileSecrets{});
    BackupRoad road = backup(id, Cancellation());
    ASSERT_TRUE(road.result && *road.result) << road.result.error();
    std::vector<std::string> warnings;
    for (const auto& event : road.events)
        if (auto* warning = std::get_if<BackupEvent::Warning>(&event.value)) warnings.push_back(warning->text);
    EXPECT_EQ(warnings, std::vector<std::string>{"The site copy is partial: HTTP 404 (" + nginx.url("/gone.png") + ")"});
}

// Several pages rendered at the same time from that folder: each page of the
// copy holds what its own script built, whichever settled first.
TEST_F(LongDataFolder, RenderedPagesOfOneBackupEachKeepTheirOwnScriptsWork) {
    tarnwick_test::Env chromium("TARNWICK_CHROMIUM", std::string(TARNWICK_SUPPORT_PROGRAMS) + "/chromium_no_sandbox.sh");
    tarnwick_test::Nginx nginx({});
    std::string index = "<!doctype html><title>Index</title>";
    for (int i = 1; i <= 4; ++i) {
        index += "<a href=\"/p" + std::to_string(i) + ".html\">page " + std::to_string(i) + "</a>";
        // The first page keeps changing for six seconds and so settles after
        // the pages behind it, which build their text at once.
        const std::string steps = i == 1 ? "20" : "1";
        tarnwick_test::write_file(nginx.site() / ("p" + std::to_string(i) + ".html"),
                                  "<!doctype html><title>Page</title><p id=out></p><script>let n = 0; const t = "
                                  "setInterval(() => { n++; document.getElementById('out').textContent = n < " +
                                      steps + " ? 'changing ' + n : 'built ' + 'page " + std::to_string(i) +
                                      "'; if (n >= " + steps + ") clearInterval(t); }, 300);</script>");
    }
    tarnwick_test::write_file(nginx.site() / "index.html", index);
    tarnwick_test::TempDir target;
    fs::path restored;
    wick_core::web::Report report;
    ASSERT_NO_FATAL_FAILURE(back_up_rendered(nginx, target.path(), restored, report));
    std::map<std::string, std::string> built;
    for (const auto& resource : report.resources) {
        if (resource.url.find("/p") == std::string::npos) continue;
        EXPECT_TRUE(resource.rendered) << resource.url;
        const std::string page = tarnwick_test::read_file(restored / resource.offline_path);
        const std::size_t at = page.find("built page ");
        built[resource.url] = at == std::string::npos ? page : page.substr(at, 12);
    }
    std::map<std::string, std::string> expected;
    for (int i = 1; i <= 4; ++i) expected[nginx.url("/p" + std::to_string(i) + ".html")] = "built page " + std::to_string(i);
    EXPECT_EQ(built, expected);
}

TEST_F(BackupRun, AConnectionKeptBySavingTheProjectIsReused) {
    small_site();
    const std::string id = save_sftp();
    const std::string other = save_sftp();
    auto accepted = [] {
        const std::string log = PEERS->sftp->sshd->log();
        std::size_t n = 0;
        for (std::size_t at = log.find("Accepted publickey"); at != std::string::npos;
             at = log.find("Accepted publickey", at + 1))
            ++n;
        return n;
    };
    auto keep_for = [&](const std::string& project) {
        auto session = wick_core::source::RemoteDirectorySession::open(sftp_project(*PEERS->sftp, site).source,
                                                                       wick_core::SecretString(KEY_CANARY));
        state->reusable_session.with([&](auto& slot) {
            slot = std::make_shared<wick_desktop::ReusableSession>(
                wick_desktop::ReusableSession{project, std::move(session)});
        });
    };
    auto connections_of_a_backup = [&] {
        const std::size_t before = accepted();
        BackupRoad road = backup(id, Cancellation());
        EXPECT_TRUE(road.result && *road.result) << road.result.error();
        return accepted() - before;
    };

    const std::size_t fresh = connections_of_a_backup();
    keep_for(id);
    EXPECT_EQ(connections_of_a_backup(), fresh - 1);
    EXPECT_FALSE(state->reusable_session.with([](auto& slot) { return slot != nullptr; }));

    // One kept for another project stays where it is.
    keep_for(other);
    EXPECT_EQ(connections_of_a_backup(), fresh);
    EXPECT_EQ(state->reusable_session.with([](auto& slot) { return slot ? slot->project_id : std::string(); }), other);
}

// A kept connection that is not the project's own is closed, never used: one
// to another server (here the same sshd behind a relay, so another port), or
// one signed in with a secret the project no longer has.
TEST_F(BackupRun, AKeptConnectionToAnotherPeerOrWithAnotherSecretIsNotUsed) {
    small_site();
    const std::string id = save_sftp();
    auto keep = [&](wick_core::source::SourceConfig source) {
        auto session = wick_core::source::RemoteDirectorySession::open(source, wick_core::SecretString(KEY_CANARY));
        state->reusable_session.with([&](auto& slot) {
            slot = std::make_shared<wick_desktop::ReusableSession>(wick_desktop::ReusableSession{id, std::move(session)});
        });
    };

    tarnwick_test::Relay relay(PEERS->sftp->sshd->port());
    auto elsewhere = sftp_project(*PEERS->sftp, site).source;
    elsewhere.port = static_cast<std::uint16_t>(relay.port());
    keep(elsewhere);
    BackupRoad road = backup(id, Cancellation());
    EXPECT_TRUE(road.result && *road.result) << road.result.error();
    EXPECT_FALSE(state->reusable_session.with([](auto& slot) { return slot != nullptr; }));

    // The project's key passphrase changed after the connection was made:
    // the backup signs in with the new one (which the key refuses) instead
    // of going on with the old sign-in.
    Profile changed = sftp_project(*PEERS->sftp, site);
    changed.id = id;
    ProfileSecrets secrets;
    secrets.source = wick_core::SecretString("a passphrase of later");
    save(changed, secrets);
    keep(sftp_project(*PEERS->sftp, site).source);
    road = backup(id, Cancellation());
    EXPECT_FALSE(road.result) << "the kept sign-in was used";
    EXPECT_FALSE(state->reusable_session.with([](auto& slot) { return slot != nullptr; }));
}

TEST_F(BackupRun, RetentionPolicyMakesIncrementalCopiesAndPrunesOldOnes) {
    small_site();
    const std::string id = save_sftp();
    state->recovery_complete = true;
    auto copy = [&] {
        BackupRoad road = backup(id, Cancellation());
        EXPECT_TRUE(road.result && *road.result) << road.result.error();
        return road.result && *road.result ? (*road.result)->snapshot : Snapshot{};
    };

    ASSERT_TRUE(backup_management::save(*state, id, backup_management::Policy{std::nullopt, true}));
    const Snapshot first = copy();
    put("pages/c.html", "c");
    const Snapshot second = copy();
    EXPECT_FALSE(first.base_id);
    EXPECT_EQ(second.base_id, first.id);
    EXPECT_EQ(job(second.id)->incremental_base, first.id);

    // Full copies kept to the newest one: the incremental chain goes too.
    ASSERT_TRUE(backup_management::save(*state, id, backup_management::Policy{1u, false}));
    const Snapshot third = copy();
    EXPECT_FALSE(third.base_id);
    EXPECT_EQ(count("snapshots"), 1);
    EXPECT_EQ(names(root() / "archives"), std::vector<std::string>{third.id + ".tar"});
    // The job whose retention removed the older copies says so; the earlier ones did not.
    auto said = [&](const std::string& job_id) {
        std::vector<std::string> reasons;
        for (const auto& entry : wick_desktop::backup_log::tail(root(), job_id).entries)
            if (entry.event.reason.find("retention") != std::string::npos) reasons.push_back(entry.event.reason);
        return reasons;
    };
    EXPECT_EQ(said(third.id), std::vector<std::string>{"The retention policy removed 2 older backups"});
    EXPECT_TRUE(said(second.id).empty());
}
