// Project files against the `age` tool: what we export opens with `age -d`
// and the password, what `age -p` sealed imports; foreign paths are emptied on
// import, Kubernetes projects refused, the size limits and every refusal of a
// hostile or damaged file hold, and a failed import leaves no folder behind.
// Then the attachment folders: which paths register, and deletion that
// removes a folder only with its last project and never a user's own files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/age_tool.hpp"
#include "support/catalog_fixture.hpp"
#include "support/messages.hpp"
#include "wick_core/age.hpp"
#include "wick_core/io.hpp"
#include "wick_core/json.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/projects/project_files.hpp"
#include "wick_desktop/projects/project_save.hpp"
#include "wick_desktop/jobs/recovery.hpp"

namespace {

// Runs once right after this program's next stat() of `swap_after_stat`.
std::string swap_after_stat;
std::function<void()> swap;
// While set, the names in this folder at each data-only sync.
std::filesystem::path watched;
std::vector<std::vector<std::string>> seen_at_sync;

}  // namespace

// A data-only sync shows what the watched folder holds while a written file
// is complete but not yet given its name.
extern "C" int fdatasync(int fd) {
    if (!watched.empty()) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(watched)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        seen_at_sync.push_back(std::move(names));
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

// stat() of this program goes through here, so a test can swap a file
// between the check of its path and its opening.
extern "C" int stat(const char* __restrict path, struct stat* __restrict info) noexcept {
    const int result = ::fstatat(AT_FDCWD, path, info, 0);
    if (!swap_after_stat.empty() && swap_after_stat == path) {
        swap_after_stat.clear();
        std::exchange(swap, nullptr)();
    }
    return result;
}

namespace {

namespace fs = std::filesystem;
namespace project_file = wick_desktop::project_file;
using tarnwick_test::CatalogFixture;
using tarnwick_test::error_in_english;
using tarnwick_test::read_file;
using tarnwick_test::write_file;
using wick_core::SecretString;
using wick_desktop::Profile;
using wick_desktop::ProfileSecrets;

const std::string PASSWORD = "correct horse battery";
const std::string HOST_KEY = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";

Profile sftp_key(const std::string& key_path) {
    Profile p;
    p.name = "Shop";
    p.domain = "shop.example.test";
    p.source.kind = "sftp";
    p.source.root = "/var/www";
    p.source.host = "files.example.test";
    p.source.port = 22;
    p.source.username = "deploy";
    p.source.host_key = HOST_KEY;
    p.source.auth.method = "key";
    p.source.auth.private_key = key_path;
    return p;
}

Profile ftps(const std::string& ca_path) {
    Profile p;
    p.name = "Files";
    p.source.kind = "ftps";
    p.source.root = "/";
    p.source.host = "ftp.example.test";
    p.source.port = 21;
    p.source.username = "user";
    p.source.ftp.ca_certificate = ca_path;
    return p;
}

wick_core::database::DatabaseConfig database(std::string transport) {
    wick_core::database::DatabaseConfig d;
    d.transport = std::move(transport);
    d.tls_mode = "disable";
    d.name = "shop";
    d.username = "shop";
    return d;
}

std::string bytes_json(const std::string& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]";
}

// The plaintext of a project file made by hand.
std::string plaintext(const Profile& profile, const std::string& credentials, const std::string& attachments = "{}",
                      const std::string& version = "1") {
    return R"({"schema":"tarnwick.project","version":)" + version + R"(,"profile":)" + profile.compact() +
           R"(,"credentials":)" + credentials + R"(,"attachments":)" + attachments + "}";
}

struct ProjectFiles : ::testing::Test {
    CatalogFixture fixture;
    tarnwick_test::TempDir outside{"tarnwick-project-files-"};

    fs::path files() const { return fixture.state->root / "project-files"; }
    std::vector<fs::path> project_folders() const {
        std::vector<fs::path> out;
        if (fs::exists(files()))
            for (const auto& entry : fs::directory_iterator(files())) out.push_back(entry.path());
        return out;
    }
    std::string store(Profile profile, ProfileSecrets secrets = {}) {
        return wick_desktop::store_profile(*fixture.state, std::move(profile), secrets);
    }
    Profile find(const std::string& id) {
        return *fixture.catalog([&](auto& c) { return wick_desktop::profiles::find(c, id); });
    }
    // Seals a plaintext with our own encryptor, at a low work factor so that
    // the many refusals stay quick (import accepts any factor up to 18).
    fs::path seal(const std::string& text, const std::string& name = "project.tarnwick") {
        std::string sealed;
        wick_core::io::StringSink sink(sealed);
        wick_core::age::Encryptor encryptor(sink, PASSWORD, 10);
        encryptor.write(text);
        encryptor.finish();
        fs::path path = outside.path() / name;
        write_file(path, sealed);
        return path;
    }
    std::string import_error(const fs::path& path, const std::string& password = PASSWORD) {
        return error_in_english([&] { project_file::import_project(*fixture.state, path, SecretString(password)); });
    }
    std::string export_error(const std::string& id, const fs::path& target, const std::string& password = PASSWORD) {
        return error_in_english(
            [&] { project_file::export_project(*fixture.state, id, target, SecretString(password)); });
    }
    std::vector<std::string> attachment_rows() {
        return fixture.catalog([](auto& c) {
            std::vector<std::string> out;
            auto& s = c.cached("SELECT profile_id || ' ' || folder FROM project_attachments ORDER BY 1");
            while (s.step()) out.push_back(s.text(0));
            return out;
        });
    }
};

TEST_F(ProjectFiles, ExportOpensWithTheAgeToolAndCarriesTheKeyWithoutLocalPaths) {
    fs::path key = outside.path() / "id_ed25519";
    write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nkey bytes\n");
    Profile p = sftp_key(key.string());
    auto d = database("ssh");
    d.use_source_ssh = true;
    d.client_path = "/usr/local/bin/mysqldump";
    p.database = d;
    ProfileSecrets secrets;
    secrets.source = SecretString("key passphrase");
    secrets.database = SecretString("db password");
    std::string id = store(p, secrets);

    fs::path target = outside.path() / "shop.tarnwick";
    write_file(target, "an older export");
    watched = outside.path();
    ASSERT_EQ(export_error(id, target), "no error");
    watched.clear();
    // Until it was complete, nothing of the new file had a name there.
    EXPECT_EQ(seen_at_sync, (std::vector<std::vector<std::string>>{{"id_ed25519", "shop.tarnwick"}}));
    std::string sealed = read_file(target);
    EXPECT_TRUE(sealed.starts_with("age-encryption.org/v1\n-> scrypt ")) << sealed.substr(0, 80);
    EXPECT_NE(sealed.find(" 18\n"), std::string::npos) << "work factor 18";
    for (const auto& entry : fs::directory_iterator(outside.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();

    fs::path opened = outside.path() / "opened.json";
    std::string output;
    ASSERT_EQ(tarnwick_test::age_decrypt(target, opened, PASSWORD, &output), 0) << output;
    auto document = wick_core::json::parse(read_file(opened));
    EXPECT_EQ(document["schema"], "tarnwick.project");
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["profile"]["id"], "");
    EXPECT_EQ(document["profile"]["source"]["auth"]["private_key"], "");
    EXPECT_EQ(document["profile"]["database"]["client_path"], "");
    EXPECT_EQ(document["credentials"]["source"], "key passphrase");
    EXPECT_EQ(document["credentials"]["database"], "db password");
    EXPECT_EQ(document["attachments"].size(), 1u);
    EXPECT_EQ(document["attachments"]["source_key"].dump(),
              bytes_json("-----BEGIN OPENSSH PRIVATE KEY-----\nkey bytes\n"));

    // The catalog's project keeps its own path.
    EXPECT_EQ(find(id).source.auth.private_key, key.string());
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

TEST_F(ProjectFiles, ImportsWhatTheAgeToolSealedAndEmptiesForeignPaths) {
    // An FTPS project with its CA certificate, and a database reached
    // "direct" with a CA of its own; the paths name the other computer.
    Profile p = ftps("/home/other/ftps-ca.pem");
    auto d = database("direct");
    d.tls_mode = "verify-full";
    d.ca_certificate = "/home/other/db-ca.pem";
    d.client_path = "/home/other/bin/mysqldump";
    d.ssh.auth.method = "key";
    d.ssh.auth.private_key = "/home/other/.ssh/id_rsa";
    p.database = d;
    p.id = "4f8c4b51-0f1e-4a53-9d43-3f5f3c3a9a11";
    std::string text = plaintext(p, R"({"source":"ftp secret","database":"db secret","database_ssh":""})",
                                 R"({"ftp_ca":)" + bytes_json("FTPS CA\n") + R"(,"database_ca":)" +
                                     bytes_json("DB CA\n") + "}");
    fs::path in = outside.path() / "plain.json";
    fs::path sealed = outside.path() / "sealed.tarnwick";
    write_file(in, text);
    std::string output;
    ASSERT_EQ(tarnwick_test::age_encrypt(in, sealed, PASSWORD, &output), 0) << output;

    auto imported = project_file::import_project(*fixture.state, sealed, SecretString(PASSWORD));
    EXPECT_NE(imported.id, p.id);
    EXPECT_FALSE(imported.uses_ssh_agent);
    Profile stored = find(imported.id);
    auto folders = project_folders();
    ASSERT_EQ(folders.size(), 1u);
    fs::path folder = folders.front();
    EXPECT_TRUE(folder.filename().string().starts_with("project-"));
    EXPECT_EQ(stored.source.ftp.ca_certificate, (folder / "ftps-ca.pem").string());
    EXPECT_EQ(stored.database->ca_certificate, (folder / "database-ca.pem").string());
    EXPECT_EQ(read_file(folder / "ftps-ca.pem"), "FTPS CA\n");
    EXPECT_EQ(read_file(folder / "database-ca.pem"), "DB CA\n");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "ftps-ca.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(files().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(stored.database->client_path, "");
    EXPECT_EQ(stored.database->ssh.auth.private_key, "");
    EXPECT_EQ(attachment_rows(), std::vector<std::string>{imported.id + " " + folder.filename().string()});
    EXPECT_EQ(fixture.store->secrets_of("app.tarnwick.desktop.ftps"), std::vector<std::string>{"ftp secret"});
    EXPECT_EQ(fixture.store->secrets_of("app.tarnwick.desktop.database"), std::vector<std::string>{"db secret"});

    // The same file again: a second project with a folder of its own.
    auto again = project_file::import_project(*fixture.state, sealed, SecretString(PASSWORD));
    EXPECT_NE(again.id, imported.id);
    EXPECT_EQ(project_folders().size(), 2u);
}

// An import killed after it wrote the imported key and before its project
// was stored: the next start-up recovery removes the key, registered nowhere.
TEST_F(ProjectFiles, AKilledImportLeavesNoKeyAfterTheNextStart) {
    fs::path key = outside.path() / "key";
    write_file(key, "site key");
    std::string id = store(sftp_key(key.string()), [] {
        ProfileSecrets s;
        s.source = SecretString("");
        return s;
    }());
    fs::path file = outside.path() / "shop.tarnwick";
    ASSERT_EQ(export_error(id, file), "no error");
    const fs::path root = fixture.state->root;
    fixture.state.reset();

    fs::path log = outside.path() / "child.log";
    auto child = tarnwick_test::Child::spawn({TARNWICK_CATALOG_CHILD, "import", root.string(), file.string(), PASSWORD},
                                             log);
    bool reached = false;
    for (int i = 0; i < 400 && !reached; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        reached = read_file(log).find("step attachments written") != std::string::npos;
    }
    ::kill(child.pid(), SIGKILL);
    child.wait();
    ASSERT_TRUE(reached) << read_file(log);
    auto folders = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "project-files")) names.push_back(entry.path().filename());
        return names;
    };
    ASSERT_EQ(folders().size(), 1u);  // the imported key, registered nowhere

    fixture.reopen();
    auto plan = wick_desktop::prepare_startup_recovery(*fixture.state);
    ASSERT_TRUE(plan.ok()) << plan.error();
    plan->run(*fixture.state, [](const fs::path&) {}, [&](const wick_desktop::recovery::RecoveryUpdate& update) {
        return fixture.catalog([&](auto& db) { return update.apply(db); });
    });
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(fixture.catalog([](auto& db) { return wick_desktop::profiles::all(db).size(); }), 1u);
}

TEST_F(ProjectFiles, ExportRoundTripsThroughImport) {
    fs::path key = outside.path() / "key";
    write_file(key, "site key");
    Profile p = sftp_key(key.string());
    auto d = database("ssh");
    d.ssh.host = "db.example.test";
    d.ssh.port = 22;
    d.ssh.username = "db";
    d.ssh.host_key = HOST_KEY;
    d.ssh.auth.method = "agent";
    p.database = d;
    ProfileSecrets secrets;
    secrets.source = SecretString("");
    secrets.database = SecretString("db password");
    std::string id = store(p, secrets);
    fs::path target = outside.path() / "round.tarnwick";
    ASSERT_EQ(export_error(id, target), "no error");
    auto imported = project_file::import_project(*fixture.state, target, SecretString(PASSWORD));
    EXPECT_TRUE(imported.uses_ssh_agent);
    Profile back = find(imported.id);
    EXPECT_EQ(read_file(back.source.auth.private_key), "site key");
    // Beside the project it came from, the imported one has a name of its own.
    EXPECT_EQ(back.name, "Shop (2)");
    EXPECT_EQ(back.database->ssh.auth.method, "agent");
    EXPECT_EQ(find(project_file::import_project(*fixture.state, target, SecretString(PASSWORD)).id).name, "Shop (3)");
    EXPECT_EQ(find(id).name, "Shop");
}

TEST_F(ProjectFiles, ExportRefusals) {
    fs::path key = outside.path() / "key";
    write_file(key, "k");
    std::string sftp_id = store(sftp_key(key.string()), [] {
        ProfileSecrets s;
        s.source = SecretString("");
        return s;
    }());
    fs::path empty_ca = outside.path() / "empty.pem";
    write_file(empty_ca, "");
    ProfileSecrets ftp_secret;
    ftp_secret.source = SecretString("pw");
    std::string empty_ca_id = store(ftps(empty_ca.string()), ftp_secret);
    std::string no_ca_id = store(ftps(""), ftp_secret);
    fs::path target = outside.path() / "out.tarnwick";

    EXPECT_EQ(export_error(sftp_id, target, "eleven char"),
              "The project file password must contain at least 12 characters");
    EXPECT_EQ(export_error(sftp_id, target, "пароль-длинн"), "no error") << "12 Cyrillic characters";
    EXPECT_EQ(export_error("no-such-project", target), "Project not found");
    EXPECT_EQ(export_error(empty_ca_id, target), "The connection file is empty or exceeds 1 MiB");
    EXPECT_EQ(export_error(no_ca_id, target), "no error");

    write_file(key, std::string(project_file::ATTACHMENT_LIMIT + 1, 'k'));
    EXPECT_EQ(export_error(sftp_id, target),
              "Could not open connection file site-ssh.key: Choose a regular file within the size limit");
    fs::remove(key);
    EXPECT_TRUE(export_error(sftp_id, target).starts_with("Could not open connection file site-ssh.key: ")) << "missing key";

    // A Kubernetes project (stored directly: its archive password rules are
    // not what this test is about).
    Profile cluster;
    cluster.id = "0b6f3d0e-7c1b-4a51-8d1c-0d7d9a0e8a10";
    cluster.name = "Cluster";
    cluster.source.kind = "kubernetes";
    fixture.catalog([&](auto& c) {
        c.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", cluster.id, cluster.compact());
    });
    EXPECT_EQ(export_error(cluster.id, target),
              "A Kubernetes profile uses a local kubeconfig. Create the profile manually on the other computer.");
    EXPECT_EQ(fixture.store->calls_under_mutex(), 0);
}

TEST_F(ProjectFiles, ImportRefusals) {
    fs::path key = outside.path() / "key";
    write_file(key, "k");
    Profile with_key = sftp_key(key.string());
    const std::string secrets = R"({"source":"","database":null,"database_ssh":""})";
    Profile cluster;
    cluster.name = "Cluster";
    cluster.source.kind = "kubernetes";
    Profile ssh_db = ftps("");
    ssh_db.database = database("ssh");
    ssh_db.database->ssh.host = "db.example.test";
    ssh_db.database->ssh.username = "db";
    ssh_db.database->ssh.host_key = HOST_KEY;
    ssh_db.database->ssh.auth.method = "password";

    std::string good = plaintext(with_key, secrets, R"({"source_key":[107]})");
    std::string sealed_good = read_file(seal(good, "sealed-good"));
    std::string damaged = sealed_good;
    damaged[damaged.size() - 5] ^= 1;
    std::string harder = sealed_good;
    harder.replace(harder.find(" 10\n"), 4, " 19\n");

    fs::path identity = outside.path() / "identity";
    ASSERT_EQ(tarnwick_test::run("age-keygen -o '" + identity.string() + "' 2>/dev/null"), 0);
    fs::path plain_file = outside.path() / "plain.json";
    write_file(plain_file, good);
    fs::path to_key = outside.path() / "to-key.tarnwick";
    ASSERT_EQ(tarnwick_test::run("age -e -i '" + identity.string() + "' -o '" + to_key.string() + "' '" +
                                 plain_file.string() + "'"),
              0);

    fs::path big = outside.path() / "big";
    {
        std::string bytes(project_file::FILE_LIMIT + 1, 'x');
        write_file(big, bytes);
    }

    struct Case {
        const char* name;
        fs::path file;
        std::string password;
        std::string error;
    };
    const Case cases[] = {
        {"wrong password", seal(good), "another password", "Could not open the project file. Check the password and file integrity: The password does not open this file"},
        {"damaged payload", [&] { fs::path p = outside.path() / "damaged"; write_file(p, damaged); return p; }(), PASSWORD, "The encrypted project file is damaged: age: payload authentication failed; the file is truncated or corrupted"},
        {"work factor 19", [&] { fs::path p = outside.path() / "harder"; write_file(p, harder); return p; }(), PASSWORD, "Could not open the project file. Check the password and file integrity: age: scrypt work factor 19 is above the limit of 18"},
        {"key recipient", to_key, PASSWORD, "The project file must be password-protected"},
        {"not age", [&] { fs::path p = outside.path() / "text"; write_file(p, "{}\n"); return p; }(), PASSWORD, "Invalid project file format: age: not an age v1 file"},
        {"over 25 MiB", big, PASSWORD, "Could not open the project file: Choose a regular file within the size limit"},
        {"a folder", outside.path(), PASSWORD, "Could not open the project file: Choose a regular file within the size limit"},
        {"plaintext over 24 MiB", seal(std::string(project_file::PLAINTEXT_LIMIT + 1, ' '), "large"), PASSWORD, "The project file is too large"},
        {"not JSON", seal("{\"schema\":", "json"), PASSWORD, "Invalid project file"},
        {"key twice", seal(R"({"schema":"tarnwick.project",)" + good.substr(1), "twice"), PASSWORD, "Invalid project file"},
        {"missing attachments", seal(R"({"schema":"tarnwick.project","version":1,"profile":)" + with_key.compact() + R"(,"credentials":)" + secrets + "}", "missing"), PASSWORD, "Invalid project file"},
        {"byte above 255", seal(plaintext(with_key, secrets, R"({"source_key":[256]})"), "byte"), PASSWORD, "Invalid project file"},
        {"version 2", seal(plaintext(with_key, secrets, R"({"source_key":[107]})", "2"), "v2"), PASSWORD, "Unsupported project file version"},
        {"Kubernetes", seal(plaintext(cluster, secrets), "cluster"), PASSWORD, "A Kubernetes profile uses a local kubeconfig. Create the profile manually on the other computer."},
        {"database without password", seal(plaintext(ssh_db, secrets), "nodb"), PASSWORD, "The project file is missing database or project connection details"},
        {"password without database", seal(plaintext(with_key, R"({"source":"","database":"pw","database_ssh":""})", R"({"source_key":[107]})"), "nodbp"), PASSWORD, "The project file is missing database or project connection details"},
        {"missing key", seal(plaintext(with_key, secrets), "nokey"), PASSWORD, "The project file is missing its SSH key"},
        {"empty key", seal(plaintext(with_key, secrets, R"({"source_key":[]})"), "emptykey"), PASSWORD, "The connection file is empty or exceeds 1 MiB"},
        {"CA for a database over SSH", seal(plaintext([&] { Profile p = ssh_db; p.database->ca_certificate = "/x/ca.pem"; return p; }(), R"({"source":"","database":"pw","database_ssh":"pw"})", R"({"database_ca":[67]})"), "sshca"), PASSWORD, "The project file contains unexpected connection files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(import_error(c.file, c.password), c.error) << c.name;
        EXPECT_TRUE(project_folders().empty()) << c.name << ": no folder left";
    }
    // A wrong password is said in plain words in Russian too.
    EXPECT_EQ(tarnwick_test::error_in_both([&] {
                  project_file::import_project(*fixture.state, cases[0].file, SecretString("another password"));
              }).first,
              "Не удалось открыть конфиг. Проверьте пароль и целостность файла: Пароль не подходит к этому файлу");
    EXPECT_EQ(fixture.catalog([](auto& c) {
                  auto& s = c.cached("SELECT count(*) FROM profiles");
                  s.step();
                  return s.integer(0);
              }),
              0)
        << "no project stored";
    EXPECT_TRUE(fixture.store->items().empty());

    // The good file imports.
    EXPECT_EQ(import_error(seal(good, "good")), "no error");
}

// The file opened is checked again: one put in place of the checked file
// before the open is refused, not read.
TEST(ProjectFileRules, AFileSwappedAfterItsCheckIsRefused) {
    tarnwick_test::TempDir dir;
    const fs::path chosen = dir.path() / "project.tarnwick";
    const fs::path larger = dir.path() / "larger";
    write_file(chosen, "small");
    write_file(larger, std::string(4096, 'x'));
    EXPECT_EQ(error_in_english([&] { project_file::read_regular(chosen, 1024); }), "no error");
    swap_after_stat = chosen.string();
    swap = [&] { ASSERT_EQ(std::rename(larger.c_str(), chosen.c_str()), 0); };
    EXPECT_EQ(error_in_english([&] { project_file::read_regular(chosen, 1024); }),
              "Choose a regular file within the size limit");
    EXPECT_TRUE(swap_after_stat.empty()) << "the path was never checked";
}

TEST_F(ProjectFiles, RegistrablePaths) {
    fs::path base = files();
    fs::path home_key = outside.path() / "id_rsa";
    struct Case {
        const char* name;
        std::string path;
        bool registered;
    };
    const Case cases[] = {
        {"imported folder", (base / "project-abc123/site-ssh.key").string(), true},
        {"a folder deeper", (base / "project-abc123/deeper/site-ssh.key").string(), false},
        {"another file name", (base / "project-abc123/other.key").string(), false},
        {"not letters and digits", (base / "project-a_b/site-ssh.key").string(), false},
        {"the bare prefix", (base / "project-/site-ssh.key").string(), false},
        {"the user's home", home_key.string(), false},
    };
    for (const auto& c : cases) {
        Profile p = sftp_key(home_key.string());
        p.source.auth.private_key = c.path;
        p.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
        fixture.catalog([&](auto& conn) {
            conn.run("DELETE FROM project_attachments");
            project_file::remember_attachments(conn, fixture.state->root, p);
        });
        EXPECT_EQ(attachment_rows().size(), c.registered ? 1u : 0u) << c.name;
    }
}

TEST_F(ProjectFiles, DeletionRemovesAFolderOnlyWithItsLastProject) {
    fs::path folder = files() / "project-shared1";
    fs::create_directories(folder);
    ::chmod(files().c_str(), 0700);
    write_file(folder / "site-ssh.key", "k");
    write_file(folder / "ftps-ca.pem", "ca");
    fs::path home_key = outside.path() / "id_rsa";
    write_file(home_key, "k");
    ProfileSecrets none;
    none.source = SecretString("");
    std::string first = store(sftp_key((folder / "site-ssh.key").string()), none);
    std::string second = store(sftp_key((folder / "site-ssh.key").string()), none);
    std::string foreign = store(sftp_key(home_key.string()), none);
    EXPECT_EQ(attachment_rows().size(), 2u);

    auto remove = [&](const std::string& id) {
        return error_in_english([&] {
            fixture.catalog([&](auto& c) { project_file::delete_attachments(c, fixture.state->root, id); });
        });
    };
    EXPECT_EQ(remove(first), "no error");
    EXPECT_TRUE(fs::exists(folder / "site-ssh.key")) << "the second project still uses it";
    EXPECT_EQ(attachment_rows(), std::vector<std::string>{second + " project-shared1"});
    write_file(folder / "notes.txt", "the user's own");
    EXPECT_EQ(remove(second), "no error");
    EXPECT_FALSE(fs::exists(folder / "site-ssh.key"));
    EXPECT_FALSE(fs::exists(folder / "ftps-ca.pem"));
    EXPECT_EQ(read_file(folder / "notes.txt"), "the user's own");
    EXPECT_TRUE(attachment_rows().empty());
    EXPECT_EQ(remove(foreign), "no error");
    EXPECT_TRUE(fs::exists(home_key));

    // `project-files` replaced by a link: refused, rows kept; missing: rows go.
    auto registered = [&](const std::string& id) {
        fixture.catalog([&](auto& c) {
            c.run("INSERT INTO project_attachments(profile_id,folder) VALUES(?1,'project-gone1')", id);
        });
    };
    registered(first);
    fs::rename(files(), outside.path() / "moved");
    fs::create_directory_symlink(outside.path() / "moved", files());
    EXPECT_EQ(remove(first), "The project files folder is unavailable");
    EXPECT_EQ(attachment_rows().size(), 1u);
    fs::remove(files());
    EXPECT_EQ(remove(first), "no error");
    EXPECT_TRUE(attachment_rows().empty());

    // A stored folder name that is not of the project form.
    fs::create_directory(files());
    fixture.catalog([&](auto& c) {
        c.run("INSERT INTO project_attachments(profile_id,folder) VALUES(?1,'../elsewhere')", first);
    });
    EXPECT_EQ(remove(first), "The project files folder is unavailable");
    EXPECT_EQ(attachment_rows().size(), 1u);
}

TEST_F(ProjectFiles, RegistrationOfOlderFoldersRunsOnce) {
    fs::path key = files() / "project-old123" / "site-ssh.key";
    Profile p = sftp_key(key.string());
    p.id = "3f2b8a51-6a0c-4f3e-9b7e-2a1d4c5e6f70";
    fixture.catalog([&](auto& c) {
        c.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", p.id, p.compact());
        c.run("DELETE FROM settings WHERE key='project_attachments_migrated'");
    });
    fixture.reopen();
    EXPECT_EQ(attachment_rows(), std::vector<std::string>{p.id + " project-old123"});
    // With the marker present the projects are not read again.
    fixture.catalog([&](auto& c) { c.run("DELETE FROM project_attachments"); });
    fixture.reopen();
    EXPECT_TRUE(attachment_rows().empty());
}

TEST(ProjectFileRules, UsesSshAgent) {
    Profile p = sftp_key("/k");
    EXPECT_FALSE(project_file::uses_ssh_agent(p));
    p.source.auth.method = "agent";
    EXPECT_TRUE(project_file::uses_ssh_agent(p));
    p.source.auth.method = "password";
    p.database = database("ssh-tunnel");
    p.database->ssh.auth.method = "agent";
    EXPECT_TRUE(project_file::uses_ssh_agent(p));
    p.database->use_source_ssh = true;
    EXPECT_FALSE(project_file::uses_ssh_agent(p));
    p.database->use_source_ssh = false;
    p.database->transport = "direct";
    EXPECT_FALSE(project_file::uses_ssh_agent(p));
}

}  // namespace
