// Update packages: minisign signatures made by Debian's minisign, packages
// made by GNU tar and gzip, and hostile archives written with Python's
// tarfile module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "support/update_channel.hpp"
#include "tarnwick_iced/updater/update_package.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace {

namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using namespace tarnwick_iced::updater;
using tarnwick_test::read_file;
using tarnwick_test::write_file;

using tarnwick_test::error_of;

// The caller owns the descriptor. Close-on-exec keeps it out of the programs that the tests start,
// and throwing makes a missing file fail the test instead of passing -1 on.
int open_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

// Returns "no error" or the message. The default version and time match the fields that most tests
// sign, so a test names just the value it wants to differ.
std::string verify(const fs::path& file, const std::string& key, const std::string& signature,
                   const char* version = "0.3.0", std::uint64_t time = 1'700'000'000) {
    int fd = open_file(file);
    std::string result = error_of([&] { platform::verify_download(fd, key, signature, Version::parse(version), time); });
    ::close(fd);
    // error_of has turned an exception into text by now, which is why the close above is reached
    // for a refused package too.
    return result;
}

// Runs a Python body with `tarfile`, `io` and `out` (an open gzip TAR
// writer on `package`) at hand.
void python_package(const fs::path& package, const std::string& body) {
    // The script gets a folder of its own, because the test of hostile archives lists everything
    // next to the package and would count it as a stray file.
    tarnwick_test::TempDir dir;
    // The body lands inside the with block, so each of its lines needs an indent of four spaces.
    // Passing a size to add writes a header that claims that many bytes and no data after it.
    write_file(dir.path() / "make.py",
               "import io, tarfile\n"
               "def add(out, name, data=b'', kind=tarfile.REGTYPE, link='', size=None, mode=0o644):\n"
               "    info = tarfile.TarInfo(name)\n"
               "    info.type = kind\n"
               "    info.linkname = link\n"
               "    info.mode = mode\n"
               "    info.size = len(data) if size is None else size\n"
               "    out.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE and size is None else None)\n"
               "with tarfile.open('" + package.string() + "', 'w:gz', format=tarfile.GNU_FORMAT) as out:\n" +
                   body + "\n");
    // The output is kept so that a Python error shows up as the text of the exception.
    std::string output;
    if (tarnwick_test::run("/usr/bin/python3 " + (dir.path() / "make.py").string(), &output) != 0)
        throw std::runtime_error(output);
}

// The names of the entries of a folder tree, sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> names;
    // The iterator does not descend into links to folders. A link appears as one name, without the
    // files behind it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(entry.path(), root));
    // Folder order is not fixed, so the names are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a fresh folder with the package, the folder to unpack into and a sibling named
// outside, where an archive that escapes would leave its files.
class Package : public ::testing::Test {
protected:
    void SetUp() override {
        package = dir.path() / "package.tar.gz";
        // The test of hostile archives accepts stray names by the prefix "work", so a new name
        // here must be changed there too.
        destination = dir.path() / "work";
        fs::create_directories(destination);
        fs::create_directories(dir.path() / "outside");
    }
    // The destination is not emptied here. Several calls in one test unpack over each other unless
    // the test clears it.
    std::string unpack_error(const platform::UnpackLimits& limits = {}) {
        return error_of([&] { platform::unpack(open_file(package), destination, limits); });
    }
    tarnwick_test::TempDir dir;
    fs::path package;
    fs::path destination;
};

}  // namespace

TEST_F(Package, SignatureAndSignedReleaseFields) {
    tarnwick_test::SigningKey key, other;
    write_file(package, "the package's bytes");
    // The release fields travel in the signed comment of the minisign signature, as name:value
    // parts with tabs between them.
    const std::string good = "version:0.3.0\treleased_at:1700000000";
    const std::string signature = key.sign(package, good);
    EXPECT_EQ(verify(package, key.public_key(), signature), "no error");
    // White space around the texts does not matter; other comment parts are ignored.
    EXPECT_EQ(verify(package, "\n " + key.public_key() + " \n", " " + key.sign(package, "timestamp:1\t" + good + "\tfile:x")),
              "no error");

    i18n::with_language(i18n::Language::English, [&] {
        // A signature carries the id of its key, so a wrong key is reported as such and not as a
        // bad signature.
        EXPECT_NE(verify(package, other.public_key(), signature).find("key id mismatch"), std::string::npos);
        // From here to the date check the signature itself is good. What fails is the comparison
        // of the signed fields with the values from the manifest.
        EXPECT_EQ(verify(package, key.public_key(), signature, "0.3.1"),
                  "The signed package version differs from the manifest");
        // Build metadata counts in this comparison as well.
        EXPECT_EQ(verify(package, key.public_key(), signature, "0.3.0+b"),
                  "The signed package version differs from the manifest");
        EXPECT_EQ(verify(package, key.public_key(), signature, "0.3.0", 1'700'000'001),
                  "The signed release date differs from the manifest");
        // All of these comments are properly signed, so it is their content that is refused: a
        // missing field, a space before the version and a time that is not written in plain
        // digits.
        const std::pair<std::string, std::string> comments[] = {
            {"released_at:1700000000", "The package signature is missing the release version"},
            {"version:0.3.0", "The package signature is missing the release date"},
            {"version: 0.3.0\treleased_at:1700000000", "invalid semantic version"},
            {"version:0.3.0\treleased_at:17e8", "invalid release time"},
        };
        for (const auto& [comment, expected] : comments)
            EXPECT_NE(verify(package, key.public_key(), key.sign(package, comment)).find(expected), std::string::npos)
                << comment;
        // The last argument of sign asks for the legacy signature format, which is refused
        // although the fields are right.
        EXPECT_NE(verify(package, key.public_key(), key.sign(package, good, true)).find("legacy minisign format"),
                  std::string::npos);
        EXPECT_NE(verify(package, key.public_key(), "not base64!"), "no error");
        // This is valid base64, but the document inside ends after its first line.
        EXPECT_NE(verify(package, key.public_key(), tarnwick_test::base64("untrusted comment: x\n")), "no error");

        // Bytes changed after signing.
        write_file(package, "the package's bytes!");
        // The key and the fields still match, so this error can come from the package bytes alone.
        EXPECT_EQ(verify(package, key.public_key(), signature),
                  "The update package signature failed verification: signature verification failed");
    });
}

TEST_F(Package, TamperedTrustedComment) {
    tarnwick_test::SigningKey key;
    write_file(package, "bytes");
    std::string signature = key.sign(package, "version:0.3.0\treleased_at:1700000000");
    // Decode, change the trusted comment, encode again.
    tarnwick_test::TempDir scratch;
    write_file(scratch.path() / "s.b64", signature);
    std::string doc;
    // The signature text is base64 around the whole minisign document, so it must be decoded
    // before its comment can be edited.
    ASSERT_EQ(tarnwick_test::run("base64 -d " + (scratch.path() / "s.b64").string(), &doc), 0);
    auto at = doc.find("released_at:1700000000");
    // If the text were not found, the replace below would throw instead of failing with a clear
    // check.
    ASSERT_NE(at, std::string::npos);
    // 22 is the length of the replaced text, twelve characters of "released_at:" and ten digits.
    // The new text has the same length.
    doc.replace(at, 22, "released_at:1700000001");
    i18n::with_language(i18n::Language::English, [&] {
        // The expected time is the altered one, so comparing the fields would not object. The
        // package bytes are unchanged too. What stops this is the second signature in a minisign
        // document, which covers the comment.
        EXPECT_EQ(verify(package, key.public_key(), tarnwick_test::base64(doc), "0.3.0", 1'700'000'001),
                  "The update package signature failed verification: the trusted comment's signature failed "
                  "verification");
    });
}

TEST_F(Package, UnpacksOneProgramFolder) {
    const fs::path source = dir.path() / "source";
    // 120 characters do not fit the 100-byte name field of a tar header, so GNU tar stores the
    // name in an extra entry that the unpacker must read.
    const std::string long_name(120, 'n');
    fs::create_directories(source / "Tool.app" / "Contents" / "MacOS");
    fs::create_directories(source / "Tool.app" / "Contents" / "Resources" / long_name);
    write_file(source / "Tool.app" / "Contents" / "MacOS" / "tarnwick-iced", "#!/bin/sh\n");
    ::chmod((source / "Tool.app" / "Contents" / "MacOS" / "tarnwick-iced").c_str(), 04755);
    write_file(source / "Tool.app" / "Contents" / "Resources" / long_name / "data.txt", "resource");
    ::chmod((source / "Tool.app" / "Contents" / "Resources").c_str(), 0500);
    // A fixed time in the past, so that a restored file time differs from the time of unpacking.
    ASSERT_EQ(tarnwick_test::run("touch -d @1600000000 " + (source / "Tool.app/Contents/MacOS/tarnwick-iced").string()), 0);
    tarnwick_test::make_package(package, source, "Tool.app");
    // An earlier file of the same name is replaced.
    fs::create_directories(destination / "Tool.app" / "Contents" / "MacOS");
    write_file(destination / "Tool.app" / "Contents" / "MacOS" / "tarnwick-iced", "old");

    fs::path bundle = platform::unpack(open_file(package), destination);
    EXPECT_EQ(bundle, destination / "Tool.app");
    const fs::path exe = bundle / "Contents" / "MacOS" / "tarnwick-iced";
    EXPECT_EQ(read_file(exe), "#!/bin/sh\n");
    EXPECT_EQ(read_file(bundle / "Contents" / "Resources" / long_name / "data.txt"), "resource");
    struct stat info;
    ASSERT_EQ(::stat(exe.c_str(), &info), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison. With 0777 a surviving
    // set-user bit would go unseen.
    EXPECT_EQ(info.st_mode & 07777, 0755u);  // the set-user bit is dropped
    EXPECT_EQ(info.st_mtime, 1'600'000'000);
    ASSERT_EQ(::stat((bundle / "Contents" / "Resources").c_str(), &info), 0);
    // The folder ends up without write permission although a subfolder had to be created in it.
    // For an ordinary user this works if the mode is set after the contents.
    EXPECT_EQ(info.st_mode & 07777, 0500u);
}

TEST_F(Package, HostileArchivesAreRefused) {
    struct Case {
        const char* name;
        std::string python;
        std::string expected;
    };
    // A valid first entry, so that the cases built on it fail at a later one.
    const std::string app = "    add(out, 'A.app/Contents/x', b'x')\n";
    // The link case aims at the fixture's outside folder: from work/A.app, ../../outside leads
    // there. The link entry is refused itself, before the file behind it can be written.
    const Case cases[] = {
        {"parent", "    add(out, '../x', b'x')", "Invalid path in the update"},
        {"deep parent", "    add(out, 'A.app/../../outside/x', b'x')", "Invalid path in the update"},
        {"absolute", "    add(out, '/x.app/y', b'x')", "Invalid path in the update"},
        {"current folder", "    add(out, './A.app/x', b'x')", "Invalid path in the update"},
        {"inner current folder", "    add(out, 'A.app/./x', b'x')", "Invalid path in the update"},
        {"no bundle", "    add(out, 'Tool/x', b'x')", "Invalid path in the update"},
        {"bare extension", "    add(out, '.app/x', b'x')", "Invalid path in the update"},
        {"two bundles", app + "    add(out, 'B.app/y', b'y')", "The update contains multiple .app bundles"},
        {"link out", app + "    add(out, 'A.app/l', kind=tarfile.SYMTYPE, link='../../outside')\n"
                           "    add(out, 'A.app/l/x', b'x')",
         "The update contains an unsupported file type"},
        {"hard link", app + "    add(out, 'A.app/h', kind=tarfile.LNKTYPE, link='A.app/Contents/x')",
         "The update contains an unsupported file type"},
        {"fifo", "    add(out, 'A.app/f', kind=tarfile.FIFOTYPE)", "The update contains an unsupported file type"},
        {"file as bundle", "    add(out, 'X.app', b'x')", "Invalid Linux package format"},
        {"empty", "    pass", "The update archive is missing the .app bundle"},
        // A header that claims more than the limit is refused before its data is read.
        {"bomb", "    info = tarfile.TarInfo('A.app/big')\n    info.size = 2**31 + 1\n"
                 "    out.fileobj.write(info.tobuf(tarfile.GNU_FORMAT))",
         "The update package exceeds the size limit"},
    };
    i18n::with_language(i18n::Language::English, [&] {
        for (const auto& c : cases) {
            // Each case starts with an empty destination, so leftovers cannot hide or cause a
            // failure.
            fs::remove_all(destination);
            fs::create_directories(destination);
            python_package(package, c.python);
            EXPECT_NE(unpack_error().find(c.expected), std::string::npos) << c.name << ": " << unpack_error();
            EXPECT_EQ(tree(dir.path() / "outside"), std::vector<std::string>{}) << c.name;
            // Apart from the work folder, nothing but the package and the empty outside folder may
            // exist, so a file written anywhere else under the fixture's folder is noticed.
            for (const auto& name : tree(dir.path()))
                EXPECT_TRUE(name.starts_with("work") || name == "outside" || name == "package.tar.gz") << c.name << name;
        }
    });
}

TEST_F(Package, Limits) {
    i18n::with_language(i18n::Language::English, [&] {
        const std::string over = "The update package exceeds the size limit";
        python_package(package, "    for i in range(3): add(out, f'A.app/{i}', b'x' * (i + 2))");  // 2 + 3 + 4 bytes
        // Both limits include their own value: three files with 2 + 3 + 4 = 9 bytes pass, while
        // one entry or one byte less is refused. The size limit counts file contents, not headers.
        EXPECT_EQ(unpack_error({.entries = 3, .total_size = 9}), "no error");
        EXPECT_EQ(unpack_error({.entries = 2, .total_size = 9}), over);
        EXPECT_EQ(unpack_error({.entries = 3, .total_size = 8}), over);
        // The decompressed stream ends at the cap, inside the archive.
        python_package(package, "    add(out, 'A.app/big', b'z' * 100000)");
        // The data compresses to very little, so this cap must count bytes after decompression.
        // With header and padding the archive holds 102,400 bytes, above 50,000 and below 200,000.
        EXPECT_NE(unpack_error({.decompressed = 50'000}), "no error");
        EXPECT_EQ(unpack_error({.decompressed = 200'000}), "no error");
        // Not a gzip stream.
        write_file(package, "plain bytes");
        EXPECT_NE(unpack_error().find("gzip"), std::string::npos);
    });
    const platform::UnpackLimits defaults;
    // Fixes the defaults: 4 GiB of decompressed stream, twice the 2 GiB allowed for file contents,
    // and 40,000 entries.
    EXPECT_EQ(defaults.decompressed, 4'294'967'296u);
    EXPECT_EQ(defaults.entries, 40'000u);
    EXPECT_EQ(defaults.total_size, 2'147'483'648u);
}
