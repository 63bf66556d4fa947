#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/member_checks.hpp"
#include "support/age_tool.hpp"
#include "support/snapshot_archive.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/earlier.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;
using namespace wick_core::snapshot;
using namespace tarnwick_test::snapshot_archive;
namespace fs = std::filesystem;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

namespace {

std::string read_all(FileReader reader) {
    std::string out;
    std::vector<std::uint8_t> buffer(1000);
    while (std::size_t n = static_cast<io::Source&>(reader).read(buffer))
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    return out;
}

class Earlier : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::detail::set_language(i18n::Language::English);
        fs::create_directory(archives);
    }
    void TearDown() override { i18n::detail::set_language(i18n::Language::Russian); }

    TempDir dir{"tarnwick-earlier-"};
    fs::path archives = dir.path() / "archives";
    std::vector<File> web{{"http-report.json", "{\"pages\":2}"},
                          {"original/0a1b.body", pattern(90'000, 5)},
                          {"offline/index.html", "<html>offline</html>"}};
    std::vector<File> k8s{{"00-kubernetes-config.age", "sealed index"},
                          {"kubernetes-objects/" + uuid::new_v4() + ".age", pattern(70'000, 8)}};
};

}  // namespace

TEST_F(Earlier, ServesMembersOfALayerAndOfItsBase) {
    Manifest base = manifest(uuid::new_v4(), profile, "http", web);
    fs::path base_path = write_archive(archives, web, base);
    std::vector<File> now = web;
    now[0].data = "{\"pages\":3}";
    Manifest layer = manifest(uuid::new_v4(), profile, "http", now);
    layer.base_id = base.id;
    layer.inherited = {"original/0a1b.body", "offline/index.html"};
    write_archive(archives, {now[0]}, layer);

    HttpArchive earlier = inspect_http_archive(archives / (layer.id + ".tar"), layer.id, profile);
    EXPECT_EQ(earlier.layer().layers, 1u);
    EXPECT_EQ(read_all(earlier.read("http-report.json")), now[0].data);
    // Inherited data comes straight out of the base, and two readers are
    // independent of each other.
    FileReader body = earlier.read("original/0a1b.body");
    FileReader page = earlier.read("offline/index.html");
    EXPECT_EQ(*earlier.layer().entries.at("original/0a1b.body").archive, base_path);
    EXPECT_EQ(read_all(std::move(page)), web[2].data);
    EXPECT_EQ(read_all(std::move(body)), web[1].data);

    // Paths are given as in the manifest, without "files/".
    EXPECT_EQ(error_of([&] { earlier.read("files/http-report.json"); }), "Missing HTTP archive entry");
    EXPECT_EQ(error_of([&] { earlier.read("original/none"); }), "Missing HTTP archive entry");
}

TEST_F(Earlier, RefusesAnotherSnapshotProjectOrKindAndBrokenArchives) {
    Manifest m = manifest(uuid::new_v4(), profile, "http", web);
    fs::path path = write_archive(archives, web, m);
    EXPECT_EQ(error_of([&] { inspect_http_archive(path, uuid::new_v4(), profile); }),
              "Unexpected HTTP archive identity");
    EXPECT_EQ(error_of([&] { inspect_http_archive(path, m.id, "another-project"); }),
              "Unexpected HTTP archive identity");
    EXPECT_EQ(error_of([&] { kubernetes_archive(path, m.id, profile, tarnwick_test::member_checks()); }),
              "Kubernetes archive identity does not match");

    Manifest sftp = manifest(uuid::new_v4(), profile, "sftp", web);
    fs::path sftp_path = write_archive(archives, web, sftp);
    EXPECT_EQ(error_of([&] { inspect_http_archive(sftp_path, sftp.id, profile); }),
              "Unexpected HTTP archive identity");

    // The verifier's own verdict passes through unchanged.
    Manifest damaged = manifest(uuid::new_v4(), profile, "http", web);
    damaged.files[1].sha256 = sha256_hex("something else");
    fs::path damaged_path = write_archive(archives, web, damaged);
    EXPECT_EQ(error_of([&] { inspect_http_archive(damaged_path, damaged.id, profile); }),
              "Integrity failure: original/0a1b.body");

    // A legacy encrypted archive cannot be opened without its password.
    Manifest legacy = manifest(uuid::new_v4(), profile, "http", web);
    legacy.format = LEGACY_FORMAT;
    fs::path plain = dir.path() / "legacy.plain", sealed = archives / (legacy.id + ".tar");
    write_file(plain, archive(web, legacy));
    std::string output;
    ASSERT_EQ(tarnwick_test::age_encrypt(plain, sealed, "correct horse battery staple", &output), 0) << output;
    EXPECT_EQ(error_of([&] { inspect_http_archive(sealed, legacy.id, profile); }),
              "This legacy encrypted archive requires a password");
}

TEST_F(Earlier, CopiesKubernetesMembersVerified) {
    Manifest m = manifest(uuid::new_v4(), profile, "kubernetes", k8s);
    fs::path path = write_archive(archives, k8s, m);
    KubernetesArchive earlier = kubernetes_archive(path, m.id, profile, tarnwick_test::member_checks());
    EXPECT_EQ(read_all(earlier.read("00-kubernetes-config.age")), "sealed index");
    EXPECT_EQ(error_of([&] { earlier.read("kubernetes-objects/none.age"); }), "Kubernetes archive entry is missing");

    fs::path staging = dir.path() / "staging";
    fs::create_directory(staging);
    fs::path copy = staging / "object.age";
    earlier.copy_to(k8s[1].path, copy);
    EXPECT_EQ(read_file(copy), k8s[1].data);
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);

    // An existing file is left alone.
    write_file(staging / "taken.age", "mine");
    EXPECT_NE(error_of([&] { earlier.copy_to(k8s[1].path, staging / "taken.age"); }).find("File exists"),
              std::string::npos);
    EXPECT_EQ(read_file(staging / "taken.age"), "mine");

    EXPECT_EQ(error_of([&] { earlier.copy_to(k8s[1].path, "object.age"); }), "Missing archive staging directory");
    EXPECT_FALSE(fs::exists("object.age"));
    EXPECT_EQ(error_of([&] { earlier.copy_to("kubernetes-objects/none.age", staging / "none.age"); }),
              "Kubernetes archive entry is missing");
    EXPECT_FALSE(fs::exists(staging / "none.age"));

    // The archive changed after it was verified: the copy fails and leaves
    // no half-written object behind.
    const Location& location = earlier.layer().entries.at(k8s[1].path);
    std::string bytes = read_file(path);
    bytes[location.offset + 5] ^= 1;
    write_file(path, bytes);
    EXPECT_EQ(error_of([&] { earlier.copy_to(k8s[1].path, staging / "altered.age"); }),
              "Referenced archive file failed integrity verification");
    EXPECT_FALSE(fs::exists(staging / "altered.age"));

    // A stop request ends the copy the same way.
    cancel::Cancellation handle;
    auto scope = handle.enter();
    handle.request();
    std::string stopped = error_of([&] { earlier.copy_to("00-kubernetes-config.age", staging / "stopped.age"); });
    EXPECT_NE(stopped.find("stopped"), std::string::npos) << stopped;
    EXPECT_FALSE(fs::exists(staging / "stopped.age"));
}
