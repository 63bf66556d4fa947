#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/member_checks.hpp"
#include "support/age_tool.hpp"
#include "support/snapshot_archive.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/age.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/restore.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;
using namespace wick_core::snapshot;
using namespace tarnwick_test::snapshot_archive;
namespace fs = std::filesystem;
using tarnwick_test::read_file;
using tarnwick_test::run;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

namespace {

// Small disks need the program's own mount namespace, made before any thread.
const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

const std::string passphrase = "correct horse battery staple";


std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::pair<std::string, std::string>> as_tree(const std::vector<File>& files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : files) out.emplace_back(file.path, file.data);
    std::sort(out.begin(), out.end());
    return out;
}

class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::detail::set_language(i18n::Language::English);
        fs::create_directory(archives);
        fs::create_directory(target);
    }
    void TearDown() override { i18n::detail::set_language(i18n::Language::Russian); }

    // Restores `archive` into `target` under `job`; returns the restored folder.
    fs::path restore(const fs::path& archive, std::optional<std::string_view> password = std::nullopt) {
        Inspected result = inspect_with_job(archive, password, target, job, tarnwick_test::member_checks());
        EXPECT_TRUE(result.restored);
        return result.restored.value_or(fs::path());
    }
    std::string restore_error(const fs::path& archive, std::optional<std::string_view> password = std::nullopt) {
        return error_of([&] { inspect_with_job(archive, password, target, job, tarnwick_test::member_checks()); });
    }

    TempDir dir{"tarnwick-restore-test-"};
    fs::path archives = dir.path() / "archives";
    fs::path target = dir.path() / "target";
    std::string job = uuid::new_v4();
    fs::path published = target / (std::string(RESTORE_FINAL_PREFIX) + job);
    std::vector<File> files{{"index.html", "<html></html>"},
                            {"assets/css/site.css", pattern(5000, 3)},
                            {"assets/" + std::string(130, 'L') + ".bin", pattern(70'000, 4)},
                            {"empty", ""}};
};

}  // namespace

TEST_F(Restore, PublishesTheVerifiedTree) {
    Manifest m = manifest(uuid::new_v4(), profile, "sftp", files);
    fs::path path = write_archive(archives, files, m);
    fs::path restored = restore(path);
    EXPECT_EQ(restored, published);
    EXPECT_EQ(tree(restored), as_tree(files));
    // The folder's name is the same in every language.
    EXPECT_EQ(names(target), std::vector<std::string>{"Пелко-восстановление-" + job});
    struct stat info {};
    ASSERT_EQ(::stat((restored / "index.html").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // GNU tar extracts the same tree from the same archive.
    fs::path gnu = dir.path() / "gnu";
    fs::create_directory(gnu);
    ASSERT_EQ(run("tar -xf " + path.string() + " -C " + gnu.string()), 0);
    EXPECT_EQ(tree(gnu / "files"), tree(restored));
}

TEST_F(Restore, ChainOfLayersGivesTheTreeOfAFullArchive) {
    // Full archive, then three layers, each changing some files and
    // inheriting the rest from whichever archive holds them.
    std::vector<File> current = files;
    Manifest m = manifest(uuid::new_v4(), profile, "sftp", current);
    write_archive(archives, current, m);
    for (int i = 1; i <= 3; ++i) {
        current[0].data = "<html>" + std::to_string(i) + "</html>";
        if (i == 2) current[1].data = pattern(6000, 11);
        current[2].modified += 60;  // a new time, the same content: still inherited
        if (i == 3) current.push_back({"new/file.txt", "added in layer 3"});
        Manifest layer = manifest(uuid::new_v4(), profile, "sftp", current);
        layer.base_id = m.id;
        std::vector<File> stored;
        for (const auto& file : current) {
            bool same = std::any_of(m.files.begin(), m.files.end(), [&](const FileRecord& r) {
                return r.path == file.path && r.sha256 == record(file).sha256;
            });
            if (same) layer.inherited.insert(file.path);
            else stored.push_back(file);
        }
        write_archive(archives, stored, layer);
        m = layer;
    }
    fs::path newest = archives / (m.id + ".tar");
    fs::path from_chain = restore(newest);

    Manifest whole = manifest(uuid::new_v4(), profile, "sftp", current);
    fs::path full_path = write_archive(dir.path(), current, whole);
    TempDir other("tarnwick-restore-full-");
    Inspected from_full = inspect(full_path, std::nullopt, other.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(from_full.restored);
    EXPECT_EQ(tree(from_chain), tree(*from_full.restored));
    EXPECT_EQ(tree(from_chain), as_tree(current));
}

// Both ways of publishing, the exclusive rename and the way taken where the
// file system has none, refuse every entry that stands at the final name.
TEST_F(Restore, NeverTouchesAnExistingTarget) {
    Manifest m = manifest(uuid::new_v4(), profile, "sftp", files);
    fs::path path = write_archive(archives, files, m);

    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "without an exclusive rename" : "with the exclusive rename");
        tarnwick_test::snapshot_archive::RenameFallback way(fallback);
        fs::create_directory(published);
        write_file(published / "keep.txt", "mine");
        std::string error = restore_error(path);
        EXPECT_NE(error.find("Could not save the restored folder"), std::string::npos) << error;
        EXPECT_EQ(tree(published), (std::vector<std::pair<std::string, std::string>>{{"keep.txt", "mine"}}));
        EXPECT_EQ(names(target), std::vector<std::string>{published.filename().string()});

        // An empty folder or a plain file of that name is not replaced either.
        fs::remove_all(published);
        fs::create_directory(published);
        EXPECT_NE(restore_error(path).find("Could not save the restored folder"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(published));
        fs::remove(published);
        write_file(published, "a file");
        EXPECT_NE(restore_error(path).find("Could not save the restored folder"), std::string::npos);
        EXPECT_EQ(read_file(published), "a file");
        EXPECT_EQ(names(target), std::vector<std::string>{published.filename().string()});

        // With the name free the restore is published.
        fs::remove(published);
        EXPECT_EQ(restore(path), published);
        EXPECT_EQ(tree(published), as_tree(files));
        EXPECT_EQ(names(target), std::vector<std::string>{published.filename().string()});
        fs::remove_all(published);
    }
}

// The restore folder's volume must hold the archive's size (plus the
// reserve) before anything is extracted, even where the data alone would fit.
TEST_F(Restore, RefusesAVolumeWithoutRoomForTheArchive) {
    tarnwick_test::Tmpfs disk(40 << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    std::vector<File> big{{"big.bin", pattern(9 << 20, 5)}};
    fs::path path = write_archive(archives, big, manifest(uuid::new_v4(), profile, "sftp", big));
    const std::uint64_t mib = 1 << 20;
    const std::uint64_t required = (fs::file_size(path) + storage::RESERVE + mib - 1) / mib;
    std::string error = error_of([&] { inspect_with_job(path, std::nullopt, disk.path(), job, tarnwick_test::member_checks()); });
    EXPECT_TRUE(error.starts_with("Insufficient disk space")) << error;
    EXPECT_NE(error.find(fmt::format("required at least {} MiB", required)), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(disk.path()));
}

TEST_F(Restore, LeavesNothingWhenVerificationFails) {
    Manifest m = manifest(uuid::new_v4(), profile, "sftp", files);
    m.files.back().sha256 = sha256_hex("not empty");
    fs::path path = write_archive(archives, files, m);
    EXPECT_NE(restore_error(path).find("Integrity failure: empty"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(target));

    // Stopped half-way.
    m = manifest(uuid::new_v4(), profile, "sftp", files);
    path = write_archive(archives, files, m);
    cancel::Cancellation handle;
    auto scope = handle.enter();
    handle.request();
    EXPECT_NE(restore_error(path).find("stopped"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Restore, CopiesInheritedDataOnlyWhenItStillMatches) {
    Manifest base = manifest(uuid::new_v4(), profile, "sftp", files);
    fs::path base_file = write_archive(archives, files, base);
    Layer layer = inspect_layer(base_file, std::nullopt, std::nullopt, "", 0, tarnwick_test::member_checks());
    const Location& location = layer.entries.at(files[2].path);

    RestoreTarget temp(target, job);
    restore_inherited(temp, "copy/one.bin", location);
    EXPECT_EQ(read_file(temp.temp() / "copy/one.bin"), files[2].data);
    // An existing file is never overwritten.
    EXPECT_NE(error_of([&] { restore_inherited(temp, "copy/one.bin", location); })
                  .find("Could not extract copy/one.bin"),
              std::string::npos);

    // A symbolic link in the temporary folder is never followed, to a
    // folder or to a file.
    fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, temp.temp() / "link");
    fs::create_symlink(elsewhere / "file.bin", temp.temp() / "copy" / "file.bin");
    for (std::string path : {"link/one.bin", "link/deeper/one.bin", "copy/file.bin"})
        EXPECT_NE(error_of([&] { restore_inherited(temp, path, location); }).find("Could not extract " + path),
                  std::string::npos)
            << path;
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // The base changed after it was verified.
    std::string bytes = read_file(base_file);
    bytes[location.offset + 100] ^= 1;
    write_file(base_file, bytes);
    EXPECT_EQ(error_of([&] { restore_inherited(temp, "copy/two.bin", location); }),
              "Referenced archive file failed integrity verification");
    ::truncate(base_file.c_str(), static_cast<off_t>(location.offset + 10));
    EXPECT_EQ(error_of([&] { restore_inherited(temp, "copy/three.bin", location); }),
              "Referenced archive file failed integrity verification");
}

// A real Kubernetes restore is tested with the capture; here the export's
// refusal of a damaged index leaves nothing behind.
TEST_F(Restore, KubernetesRestoreNeedsTheIndexToOpen) {
    std::vector<File> k8s{{"00-kubernetes-config.age", "sealed index"},
                          {"kubernetes-objects/" + uuid::new_v4() + ".age", "sealed object"}};
    Manifest m = manifest(uuid::new_v4(), profile, "kubernetes", k8s);
    fs::path path = write_archive(archives, k8s, m);
    EXPECT_TRUE(requires_password(path));
    EXPECT_NO_THROW(inspect(path, std::nullopt, std::nullopt, tarnwick_test::member_checks()));
    EXPECT_EQ(restore_error(path), "This legacy encrypted archive requires a password");
    EXPECT_EQ(restore_error(path, passphrase), "age: malformed header: unexpected end of the header");
    EXPECT_TRUE(fs::is_empty(target));
}

class LegacyRestore : public Restore {
protected:
    // Encrypts `plain` with the age tool into the archive folder.
    fs::path seal(const std::string& plain, const std::string& name) {
        fs::path in = dir.path() / (name + ".plain");
        fs::path out = archives / name;
        write_file(in, plain);
        std::string output;
        EXPECT_EQ(tarnwick_test::age_encrypt(in, out, passphrase, &output), 0) << output;
        return out;
    }
};

TEST_F(LegacyRestore, RestoresWithTheRightPasswordOnly) {
    Manifest m = manifest(uuid::new_v4(), profile, "sftp", files);
    m.format = LEGACY_FORMAT;
    fs::path path = seal(archive(files, m), m.id + ".tar");
    EXPECT_TRUE(is_encrypted(path));
    EXPECT_TRUE(requires_password(path));

    EXPECT_EQ(restore_error(path), "This legacy encrypted archive requires a password");
    EXPECT_EQ(restore_error(path, "elevenchars"), "The archive password must contain at least 12 characters");
    // Characters, not bytes: 11 Cyrillic letters are 22 bytes and still too short.
    EXPECT_EQ(restore_error(path, "парольодинн"), "The archive password must contain at least 12 characters");
    EXPECT_TRUE(fs::is_empty(target));

    try {
        inspect_with_job(path, std::string_view("wrong password, long enough"), target, job, tarnwick_test::member_checks());
        ADD_FAILURE() << "opened with a wrong password";
    } catch (const Error& error) {
        const auto* cause = error.find<age::DecryptError>();
        ASSERT_TRUE(cause) << error.full();
        EXPECT_EQ(cause->failure(), age::Failure::wrong_passphrase);
    }
    EXPECT_TRUE(fs::is_empty(target));

    fs::path restored = restore(path, passphrase);
    EXPECT_EQ(tree(restored), as_tree(files));

    // The identity check refuses it: its bytes are no TAR stream.
    ArchiveFile file = open_archive(path);
    EXPECT_NE(error_of([&] { check_archive_identity(file, m.id, profile); }), "no error");
}

TEST_F(LegacyRestore, RefusesCutAndCostlyFiles) {
    Manifest m = manifest(uuid::new_v4(), profile, "sftp", files);
    m.format = LEGACY_FORMAT;
    fs::path path = seal(archive(files, m), "sealed.age");
    std::string sealed = read_file(path);

    // Cut inside the last chunk, and cut at a chunk boundary: either way the
    // final chunk is missing, which is an error and never a shorter archive.
    std::size_t header_end = sealed.find('\n', sealed.find("\n---")) + 1;
    std::size_t first_chunk_end = header_end + age::nonce_size + age::chunk_size + age::tag_size;
    ASSERT_GT(sealed.size(), first_chunk_end + age::tag_size);
    for (std::size_t keep : {sealed.size() - 100, first_chunk_end}) {
        write_file(archives / "cut.tar", sealed.substr(0, keep));
        std::string error = restore_error(archives / "cut.tar", passphrase);
        EXPECT_NE(error, "no error") << keep;
        EXPECT_TRUE(fs::is_empty(target)) << error;
    }

    // A format-2 manifest inside an encrypted file is refused.
    Manifest plain = manifest(uuid::new_v4(), profile, "sftp", files);
    fs::path wrong_format = seal(archive(files, plain), "format2.tar");
    EXPECT_EQ(restore_error(wrong_format, passphrase), "Unsupported or incomplete snapshot");

    // The scrypt work factor comes from the file: one above the limit is
    // refused before any key derivation.
    std::size_t stanza = sealed.find("-> scrypt ");
    ASSERT_NE(stanza, std::string::npos);
    std::size_t line_end = sealed.find('\n', stanza);
    std::size_t factor = sealed.rfind(' ', line_end) + 1;
    std::string costly = sealed.substr(0, factor) + "23" + sealed.substr(line_end);
    write_file(archives / "costly.tar", costly);
    try {
        inspect(archives / "costly.tar", passphrase, std::nullopt, tarnwick_test::member_checks());
        ADD_FAILURE() << "opened a file with work factor 23";
    } catch (const Error& error) {
        const auto* cause = error.find<age::DecryptError>();
        ASSERT_TRUE(cause) << error.full();
        EXPECT_EQ(cause->failure(), age::Failure::excessive_work);
    }
}
