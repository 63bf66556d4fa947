// Test labels: concurrency
// Test shards: 3
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/member_checks.hpp"
#include "support/snapshot_archive.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/member_hashes.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/restore.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/text.hpp"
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

const std::string CUT =
    "This backup is damaged: its archive file is cut short and part of its data is lost. Make a new backup; delete "
    "this one, or remove it from the list if it cannot be deleted";

class Reader : public ::testing::Test {
protected:
    void SetUp() override { i18n::detail::set_language(i18n::Language::English); }
    void TearDown() override { i18n::detail::set_language(i18n::Language::Russian); }

    fs::path put(const std::string& name, const std::string& bytes) {
        fs::path path = dir.path() / name;
        write_file(path, bytes);
        return path;
    }

    std::string inspect_error(const fs::path& path) {
        return error_of([&] { inspect(path, std::nullopt, std::nullopt, tarnwick_test::member_checks()); });
    }

    TempDir dir{"tarnwick-reader-"};
    std::vector<File> files{{"a.txt", "alpha\n"}, {"dir/b.bin", pattern(1000)}};
    std::string id = uuid::new_v4();
    Manifest full = manifest(id, profile, "sftp", files);
};

}  // namespace

TEST_F(Reader, VerifiesAnArchiveThatGnuTarReads) {
    files.push_back({std::string(120, 'n') + "/long-name-" + std::string(40, 'x') + ".txt", "long"});
    files.push_back({"empty", ""});
    full = manifest(id, profile, "sftp", files);
    full.excluded = {"link"};
    fs::path path = write_archive(dir.path(), files, full);

    Inspected result = inspect(path, std::nullopt, std::nullopt, tarnwick_test::member_checks());
    EXPECT_EQ(result.manifest, full);
    EXPECT_FALSE(result.restored);
    EXPECT_FALSE(is_encrypted(path));
    EXPECT_FALSE(requires_password(path));

    Layer layer = inspect_layer(path, std::nullopt, std::nullopt, "", 0, tarnwick_test::member_checks());
    EXPECT_EQ(layer.layers, 0u);
    ASSERT_EQ(layer.entries.size(), files.size());
    for (const auto& file : files) {
        const Location& location = layer.entries.at(file.path);
        EXPECT_TRUE(location.matches(record(file)));
        FileReader reader = location.open();
        std::string data(file.data.size() + 10, '\0');
        std::size_t n = io::read_full(static_cast<io::Source&>(reader),
                                      io::MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
        EXPECT_EQ(data.substr(0, n), file.data) << file.path;
    }

    // GNU tar sees the same members and data.
    std::string listing;
    ASSERT_EQ(run("tar -tf " + path.string(), &listing), 0) << listing;
    std::string expected;
    for (const auto& file : files) expected += "files/" + file.path + "\n";
    EXPECT_EQ(listing, expected + "manifest.json\n");
    fs::path out = dir.path() / "gnu";
    fs::create_directory(out);
    ASSERT_EQ(run("tar -xf " + path.string() + " -C " + out.string()), 0);
    for (const auto& file : files) EXPECT_EQ(read_file(out / "files" / file.path), file.data);
    EXPECT_EQ(read_file(out / "manifest.json"), full.compact());
}

TEST_F(Reader, RefusesHostileArchives) {
    auto with_manifest_text = [&](const std::string& text) {
        std::string out = members(files, text);
        end(out);
        return out;
    };
    auto with_manifest = [&](const Manifest& m) { return archive(files, m); };
    std::string valid = archive(files, full);

    struct Case {
        std::string name;
        std::function<std::string()> bytes;
        std::string error;
    };
    std::vector<Case> cases = {
        {"member after the manifest",
         [&] {
             std::string out = members(files, full.compact());
             member(out, "files/late", "late");
             end(out);
             return out;
         },
         "Manifest must be the final archive entry"},
        {"long-name entry after the manifest",
         [&] {
             std::string out = members(files, full.compact());
             member(out, "files/" + std::string(200, 'l'), "late");
             end(out);
             return out;
         },
         "Manifest must be the final archive entry"},
        {"garbage after the end", [&] { return valid + std::string(512, 'x'); }, "Invalid data after TAR end marker"},
        {"a non-zero byte deep in the trailer",
         [&] { return valid + std::string(1000, '\0') + "\x01" + std::string(23, '\0'); },
         "Invalid data after TAR end marker"},
        {"zeros past 1 MiB after the first zero block",
         [&] { return valid + std::string(1'048'576 - 512 + 512, '\0'); }, "Invalid data after TAR end marker"},
        {"a single closing zero block", [&] { return valid.substr(0, valid.size() - 512); },
         "Missing TAR end marker"},
        {"no end at all", [&] { return valid.substr(0, valid.size() - 1024); }, "Missing TAR end marker"},
        {"zeros that are not whole blocks", [&] { return valid + std::string(100, '\0'); }, "Missing TAR end marker"},
        {"two long-name entries in a row",
         [&] {
             std::string out;
             long_name_entry(out, "files/" + std::string(150, 'a') + '\0');
             member(out, "files/" + std::string(150, 'b'), "b");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Invalid long archive filename"},
        {"a long-name entry of size 1",
         [&] {
             std::string out;
             long_name_entry(out, std::string(1, '\0'));
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Invalid long archive filename"},
        {"a long name without its NUL",
         [&] {
             std::string out;
             long_name_entry(out, "files/a.txt");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Missing archive filename terminator"},
        {"a long name and then the end",
         [&] {
             std::string out;
             for (const auto& file : files) member(out, "files/" + file.path, file.data);
             long_name_entry(out, "files/" + std::string(150, 'a') + '\0');
             end(out);
             return out;
         },
         "Missing file after long archive filename"},
        // A long name left pending is named before the end is judged.
        {"a long name and then a single zero block",
         [&] {
             std::string out;
             for (const auto& file : files) member(out, "files/" + file.path, file.data);
             long_name_entry(out, "files/" + std::string(150, 'a') + '\0');
             return out + std::string(512, '\0');
         },
         "Missing file after long archive filename"},
        {"a long name and then data after the end",
         [&] {
             std::string out;
             for (const auto& file : files) member(out, "files/" + file.path, file.data);
             long_name_entry(out, "files/" + std::string(150, 'a') + '\0');
             end(out);
             return out + "x";
         },
         "Missing file after long archive filename"},
        {"a long name that is not UTF-8",
         [&] {
             std::string out;
             long_name_entry(out, "files/\xff\xfe" + std::string(100, 'u') + '\0');
             member(out, "files/" + std::string(100, 'u'), "x");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "invalid UTF-8 at byte 6"},
        {"a path with ..",
         [&] {
             std::string out;
             member(out, "files/../escape", "x");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Unsafe archive path: files/../escape"},
        {"an absolute path",
         [&] {
             std::string out;
             member(out, "/etc/passwd", "x");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Unsafe archive path: /etc/passwd"},
        {"a NUL inside a long name",
         [&] {
             std::string out;
             long_name_entry(out, "files/a.txt" + std::string(1, '\0') + std::string(100, 'z') + '\0');
             member(out, "files/a.txt", "alpha\n");
             out += members({files[1]}, full.compact());
             end(out);
             return out;
         },
         "Filename is not portable: files/a.txt\\u0000" + std::string(100, 'z')},
        // A name is quoted with its control characters escaped, so that the
        // job log and the window get one line of visible text.
        {"a tab in a name",
         [&] {
             std::string out;
             member(out, "files/a\tb", "x");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Filename is not portable: files/a\\tb"},
        {"a C1 control in a name",
         [&] {
             std::string out;
             member(out, "files/a\u0085b\x7f", "x");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Filename is not portable: files/a\\u0085b\\u007f"},
        {"a line break in an unsafe name",
         [&] {
             std::string out;
             member(out, "files/x\r\n/../y", "x");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Unsafe archive path: files/x\\r\\n/../y"},
        {"a name that is not UTF-8",
         [&] {
             std::string out;
             member(out, "files/\xff\xfe", "x");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Invalid filename"},
        {"a directory member",
         [&] {
             std::string out;
             tar::Header header = tar::Header::gnu(0, 0, 0755);
             header.set_type('5');
             raw(out, header, "files/dir/", "");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Only regular files are accepted"},
        {"a symbolic link member",
         [&] {
             std::string out;
             tar::Header header = tar::Header::gnu(0, 0, 0777);
             header.set_type('2');
             raw(out, header, "files/link", "");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Only regular files are accepted"},
        {"a member outside files/",
         [&] {
             std::string out;
             member(out, "notes.txt", "x");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Unexpected archive entry"},
        {"a member twice",
         [&] {
             std::string out;
             member(out, "files/a.txt", "alpha\n");
             out += members(files, full.compact());
             end(out);
             return out;
         },
         "Duplicate filename or file count limit"},
        {"members that together exceed 100 GiB",
         [&] {
             std::string out;
             member(out, "files/a.txt", "alpha\n");
             raw(out, tar::Header::gnu(MAX_DATA - 5, 0), "files/big.bin", "");
             return out;  // refused before the missing data is missed
         },
         "Archive exceeds 100 GiB"},
        {"records that together exceed 100 GiB",
         [&] {
             Manifest m = full;
             m.files[1].size = MAX_DATA - 5;
             return with_manifest(m);
         },
         "Archive exceeds 100 GiB"},
        {"data shorter than its header",
         [&] {
             std::string out;
             member(out, "files/a.txt", "alpha\n");
             tar::Header header = tar::Header::gnu(1000, 0);
             header.set_name("files/dir/b.bin");
             out.append(reinterpret_cast<const char*>(header.bytes().data()), 512);
             out += files[1].data.substr(0, 10);
             return out;
         },
         CUT + ": Truncated archive file: dir/b.bin"},
        {"a damaged header checksum",
         [&] {
             std::string out = valid;
             out[0] = 'X';
             return out;
         },
         "Invalid TAR header checksum"},
        {"no manifest",
         [&] {
             std::string out;
             for (const auto& file : files) member(out, "files/" + file.path, file.data);
             end(out);
             return out;
         },
         "Missing manifest"},
        {"a manifest over 16 MiB",
         [&] {
             std::string out;
             for (const auto& file : files) member(out, "files/" + file.path, file.data);
             tar::Header header = tar::Header::gnu(MAX_MANIFEST + 1, 0);
             header.set_name("manifest.json");
             out.append(reinterpret_cast<const char*>(header.bytes().data()), 512);
             return out;  // refused before its data is read
         },
         "Invalid or oversized manifest"},
        {"a manifest key twice",
         [&] {
             std::string text = full.compact();
             text.insert(1, "\"id\":\"" + id + "\",");
             return with_manifest_text(text);
         },
         "duplicate field `id`"},
        {"a manifest without excluded",
         [&] {
             json::Ordered value = full.to_json();
             value.erase("excluded");
             return with_manifest_text(json::compact(value));
         },
         "missing field `excluded`"},
        {"a record of the wrong type",
         [&] {
             json::Ordered value = full.to_json();
             value["files"][0] = "a.txt";
             return with_manifest_text(json::compact(value));
         },
         "expected struct FileRecord"},
        {"a size that does not match the manifest",
         [&] {
             Manifest m = full;
             m.files[0].size += 1;
             return with_manifest(m);
         },
         "Integrity failure: a.txt"},
        {"a digest that does not match",
         [&] {
             Manifest m = full;
             m.files[1].sha256 = sha256_hex("other");
             return with_manifest(m);
         },
         "Integrity failure: dir/b.bin"},
        {"files empty",
         [&] {
             Manifest m = full;
             m.files.clear();
             return archive({}, m);
         },
         "Unsupported or incomplete snapshot"},
        {"format 1 in a plain archive",
         [&] {
             Manifest m = full;
             m.format = 1;
             return with_manifest(m);
         },
         "Unsupported or incomplete snapshot"},
        {"a stored member the manifest does not count",
         [&] {
             Manifest m = full;
             m.files.pop_back();
             return with_manifest(m);
         },
         "Unsupported or incomplete snapshot"},
        {"a record without a member",
         [&] {
             Manifest m = full;
             m.files[1].path = "dir/c.bin";
             return with_manifest(m);
         },
         "Missing or duplicate file"},
        {"inherited without base_id",
         [&] {
             Manifest m = full;
             m.files.push_back(FileRecord{"old", 3, sha256_hex("old"), 0});
             m.inherited = {"old"};
             return with_manifest(m);
         },
         "Missing archive dependency"},
        {"base_id without inherited",
         [&] {
             Manifest m = full;
             m.base_id = uuid::new_v4();
             return with_manifest(m);
         },
         "Invalid incremental archive"},
        {"a base_id in upper case",
         [&] {
             Manifest m = full;
             std::string base = uuid::new_v4();
             for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             put(base + ".tar", valid);
             m.files.push_back(FileRecord{"old", 3, sha256_hex("old"), 0});
             m.base_id = base;
             m.inherited = {"old"};
             return with_manifest(m);
         },
         "Invalid archive dependency"},
        {"a base_id without hyphens",
         [&] {
             Manifest m = full;
             std::string base = uuid::new_v4();
             std::erase(base, '-');
             m.files.push_back(FileRecord{"old", 3, sha256_hex("old"), 0});
             m.base_id = base;
             m.inherited = {"old"};
             return with_manifest(m);
         },
         "Invalid archive dependency"},
        {"a base_id that is no UUID",
         [&] {
             Manifest m = full;
             m.files.push_back(FileRecord{"old", 3, sha256_hex("old"), 0});
             m.base_id = "../../etc/passwd";
             m.inherited = {"old"};
             return with_manifest(m);
         },
         "Invalid UUID: ../../etc/passwd"},
        {"a base_id with a control character",
         [&] {
             Manifest m = full;
             m.files.push_back(FileRecord{"old", 3, sha256_hex("old"), 0});
             m.base_id = "\x1b[2J" + uuid::new_v4();
             m.inherited = {"old"};
             return with_manifest(m);
         },
         "Invalid UUID: \\u001b[2J"},
        {"a manifest key with a control character twice",
         [&] {
             std::string text = full.compact();
             text.insert(1, "\"a\\u0000\":1,\"a\\u0000\":2,");
             return with_manifest_text(text);
         },
         "duplicate field `a\\u0000`"},
        // The manifest is written without a byte order mark; one in front of
        // it is a stray byte like any other.
        {"a manifest behind a byte order mark",
         [&] { return with_manifest_text("\xEF\xBB\xBF" + full.compact()); },
         "malformed JSON: byte order mark before the value"},
        {"a manifest behind another leading byte", [&] { return with_manifest_text("\x01" + full.compact()); },
         "syntax error while parsing value"},
        {"a manifest cut inside a character",
         [&] { return with_manifest_text("{\"format\":2,\"id\":\"\xD0"); },
         "ill-formed UTF-8 byte; last read: '\"\\xd0' (at byte 20)"},
        {"Kubernetes files that are not an index and objects",
         [&] {
             Manifest m = full;
             m.source_kind = "kubernetes";
             return with_manifest(m);
         },
         "Invalid Kubernetes archive contents"},
        {"an S3 archive without its index",
         [&] {
             Manifest m = full;
             m.source_kind = "s3";
             return with_manifest(m);
         },
         "The S3 index is invalid or does not match the archive contents"},
    };
    for (const auto& c : cases) {
        fs::path path = put(id + ".tar", c.bytes());
        std::string error = inspect_error(path);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        // Whatever the archive names, the message carries no control character.
        for (std::size_t i = 0; i < error.size(); ++i) {
            const auto byte = static_cast<unsigned char>(error[i]);
            const bool c1 = byte == 0xC2 && i + 1 < error.size() && static_cast<unsigned char>(error[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(error[i + 1]) <= 0x9F;
            EXPECT_FALSE(byte < 0x20 || byte == 0x7F || c1) << c.name << ": byte " << i << " of " << error;
        }
        EXPECT_TRUE(wick_core::text::is_utf8(error)) << c.name << ": " << error;
    }
}

TEST_F(Reader, AcceptsTheLimitsThemselves) {
    // Exactly 1 MiB of zero bytes after the first zero block.
    std::string bytes = archive(files, full);
    bytes += std::string(1'048'576 - 512, '\0');
    EXPECT_NO_THROW(inspect(put(id + ".tar", bytes), std::nullopt, std::nullopt, tarnwick_test::member_checks()));

    // A manifest of exactly 16 MiB; one byte more is refused.
    Manifest big = full;
    big.consistency.clear();
    std::size_t length = big.compact().size();
    big.consistency = std::string(MAX_MANIFEST - length, 'c');
    // The large text is written once (each writing is costly under the
    // sanitizers); one more "c" in it makes it one byte too long.
    std::string text = big.compact();
    ASSERT_EQ(text.size(), MAX_MANIFEST);
    std::string exact = members(files, text);
    end(exact);
    EXPECT_EQ(inspect(put(id + ".tar", exact), std::nullopt, std::nullopt, tarnwick_test::member_checks()).manifest, big);
    text.insert(text.find("\"consistency\":\"") + 15, "c");
    std::string over = members(files, text);
    end(over);
    EXPECT_NE(inspect_error(put(id + ".tar", over)).find("Invalid or oversized manifest"), std::string::npos);

    // Members of exactly 100 GiB in all pass the size limit; this one then
    // fails for its missing data.
    std::string whole;
    member(whole, "files/a.txt", "alpha\n");
    raw(whole, tar::Header::gnu(MAX_DATA - 6, 0), "files/big.bin", "");
    EXPECT_EQ(inspect_error(put(id + ".tar", whole)), CUT + ": Truncated archive file: big.bin");
    // The user is told in their language that the copy is damaged and what
    // to do; the verifier's own words follow.
    EXPECT_EQ(i18n::with_language(i18n::Language::Russian, [&] { return inspect_error(put(id + ".tar", whole)); }),
              "Копия повреждена: файл архива обрезан, часть данных потеряна. Сделайте новую копию, а эту удалите или, если она не удаляется, уберите из истории: Truncated archive file: big.bin");
}

TEST_F(Reader, HoldsALayerToOneHundredThousandMembers) {
    std::vector<File> many;
    for (std::size_t i = 0; i < MAX_FILES; ++i) many.push_back({fmt::format("m/{:06}", i), ""});
    Manifest m = manifest(id, profile, "sftp", many);
    // Both archives share the members and the manifest, built once.
    std::string stored;
    for (const auto& file : many) member(stored, "files/" + file.path, file.data);
    const std::string text = m.compact();
    std::string exact = stored;
    member(exact, std::string(MANIFEST_NAME), text);
    end(exact);
    EXPECT_EQ(inspect(put(id + ".tar", exact), std::nullopt, std::nullopt, tarnwick_test::member_checks()).manifest.files.size(), MAX_FILES);

    // One member more is refused at its header, whatever the manifest says.
    std::string over = std::move(stored);
    member(over, "files/m/one-more", "");
    member(over, std::string(MANIFEST_NAME), text);
    end(over);
    EXPECT_EQ(inspect_error(put(id + ".tar", over)), "Duplicate filename or file count limit");
}

TEST_F(Reader, VerifiesAFileOfMoreThanEightGibibytes) {
    // The member's size needs the base-256 form. The archive is written with
    // a hole where the zeros go, so almost nothing lands on disk.
    const std::uint64_t size = (std::uint64_t{8} << 30) + 3;
    const std::string tail = "end";
    // SHA-256 of 8 GiB of zeros and "end", from coreutils' sha256sum; a third
    // of the test's time went into hashing them here as well.
    const std::string digest = "c3a0fcc6029c6247aa4aa1213e1a5ad8d42715f64dc206897ba1f39925f718f9";
    std::vector<File> small{files[0]};
    Manifest m = manifest(id, profile, "sftp", small);
    m.files.push_back(FileRecord{"huge.bin", size, digest, 1'700'000'000});

    std::string head;
    member(head, "files/" + small[0].path, small[0].data, small[0].modified);
    tar::Header header = tar::Header::gnu(size, 1'700'000'000);
    header.set_name("files/huge.bin");
    head.append(reinterpret_cast<const char*>(header.bytes().data()), tar::block_size);
    std::string rest = tail + std::string(tar::padding(size), '\0');
    member(rest, std::string(MANIFEST_NAME), m.compact());
    end(rest);

    fs::path path = dir.path() / (id + ".tar");
    write_file(path, head);
    {
        std::FILE* file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(::fseeko(file, static_cast<off_t>(head.size() + size - tail.size()), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(rest.data(), 1, rest.size(), file), rest.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
    Layer layer = inspect_layer(path, std::nullopt, std::nullopt, "", 0, tarnwick_test::member_checks());
    EXPECT_EQ(layer.manifest, m);
    EXPECT_EQ(layer.entries.at("huge.bin").size, size);
    EXPECT_EQ(layer.entries.at("huge.bin").offset, head.size());

    // GNU tar agrees on the size.
    std::string listing;
    ASSERT_EQ(run("tar -tvf " + path.string(), &listing), 0) << listing;
    EXPECT_NE(listing.find(std::to_string(size)), std::string::npos) << listing;
}

TEST_F(Reader, ReadsManifestRecordsStrictly) {
    Manifest m = full;
    m.web = web::WebSummary{12, 1, true, "offline/index.html"};
    m.database = database::DatabaseSummary{"mysql", "shop", "sql", "database/mysql.sql", 10, sha256_hex("x"),
                                           "8.0", 1, 2, {"warn"}};
    m.base_id = uuid::new_v4();
    m.inherited = {"a.txt", "dir/b.bin"};
    EXPECT_EQ(Manifest::parse(m.compact()), m);

    // Extra keys are ignored, nulls mean none, inherited duplicates collapse.
    json::Ordered value = full.to_json();
    value["later"] = {{"x", 1}};
    value["web"] = nullptr;
    value["base_id"] = nullptr;
    value["inherited"] = {"a.txt", "a.txt"};
    Manifest read = Manifest::parse(json::compact(value));
    EXPECT_FALSE(read.web);
    EXPECT_FALSE(read.base_id);
    EXPECT_EQ(read.inherited, std::set<std::string>{"a.txt"});
    EXPECT_NE(error_of([&] { Manifest::parse("[]"); }).find("missing field `format`"), std::string::npos);
    EXPECT_NE(error_of([&] { Manifest::parse("\"x\""); }).find("struct Manifest"), std::string::npos);

    auto identity = check_archive_identity::Identity::parse(m.compact());
    EXPECT_EQ(identity.id, m.id);
    EXPECT_EQ(identity.profile_id, profile);
    EXPECT_NE(error_of([&] { check_archive_identity::Identity::parse("{\"format\":2,\"id\":\"x\"}"); })
                  .find("missing field `profile_id`"),
              std::string::npos);
}

TEST_F(Reader, ResolvesChainsOfAtMostEightArchives) {
    Chain chain = tarnwick_test::snapshot_archive::chain(dir.path(), 7);
    Layer newest = inspect_layer(chain.paths.back(), std::nullopt, std::nullopt, "", 0, tarnwick_test::member_checks());
    EXPECT_EQ(newest.layers, 7u);
    EXPECT_EQ(newest.manifest.base_id, chain.paths[6].stem().string());
    // Inherited entries point into the archive that holds their data.
    EXPECT_EQ(*newest.entries.at("three").archive, chain.paths.front());
    EXPECT_EQ(*newest.entries.at("one").archive, chain.paths.back());

    TempDir nine_dir("tarnwick-chain-");
    Chain nine = tarnwick_test::snapshot_archive::chain(nine_dir.path(), 8);
    EXPECT_NE(inspect_error(nine.paths.back()).find("Archive dependency chain is too long or contains a cycle"),
              std::string::npos);
    EXPECT_NO_THROW(inspect(nine.paths[7], std::nullopt, std::nullopt, tarnwick_test::member_checks()));
}

TEST_F(Reader, ChecksEveryBase) {
    std::vector<File> base_files = files;
    Manifest base = manifest(uuid::new_v4(), profile, "sftp", base_files);
    fs::path base_path_ = write_archive(dir.path(), base_files, base);

    auto layer_on = [&](const Manifest& below, std::vector<File> changed) {
        std::vector<File> all = files;
        all[0] = changed[0];
        Manifest m = manifest(uuid::new_v4(), profile, "sftp", all);
        m.base_id = below.id;
        m.inherited = {"dir/b.bin"};
        return std::pair{m, write_archive(dir.path(), changed, m)};
    };
    auto [good, good_path] = layer_on(base, {{"a.txt", "new alpha"}});
    EXPECT_EQ(inspect(good_path, std::nullopt, std::nullopt, tarnwick_test::member_checks()).manifest, good);

    // Two archives that name each other.
    Manifest a = manifest(uuid::new_v4(), profile, "sftp", files);
    Manifest b = manifest(uuid::new_v4(), profile, "sftp", files);
    a.base_id = b.id;
    b.base_id = a.id;
    a.inherited = b.inherited = {"dir/b.bin"};
    fs::path a_path = write_archive(dir.path(), {files[0]}, a);
    write_archive(dir.path(), {files[0]}, b);
    EXPECT_NE(inspect_error(a_path).find("Archive dependency chain is too long or contains a cycle"),
              std::string::npos);

    // A base of another project.
    Manifest foreign = manifest(uuid::new_v4(), "other-project", "sftp", files);
    write_archive(dir.path(), files, foreign);
    auto [on_foreign, on_foreign_path] = layer_on(foreign, {{"a.txt", "new alpha"}});
    EXPECT_NE(inspect_error(on_foreign_path).find("Incremental archive dependency does not match"),
              std::string::npos);

    // A base whose file of the inherited path differs.
    Manifest other = manifest(uuid::new_v4(), profile, "sftp", {files[0], {"dir/b.bin", "different"}});
    write_archive(dir.path(), {files[0], {"dir/b.bin", "different"}}, other);
    auto [on_other, on_other_path] = layer_on(other, {{"a.txt", "new alpha"}});
    EXPECT_NE(inspect_error(on_other_path).find("Integrity failure: dir/b.bin"), std::string::npos);

    // A base replaced by a symbolic link, and a deleted base.
    fs::path moved = dir.path() / "moved.tar";
    fs::rename(base_path_, moved);
    fs::create_symlink(moved, base_path_);
    EXPECT_NE(inspect_error(good_path).find("Missing incremental archive dependency: " + base.id), std::string::npos);
    fs::remove(base_path_);
    EXPECT_NE(inspect_error(good_path).find("Missing incremental archive dependency: " + base.id), std::string::npos);
}

TEST_F(Reader, AnswersTheDialogQuestions) {
    fs::path plain = write_archive(dir.path(), files, full);
    EXPECT_FALSE(is_encrypted(plain));
    EXPECT_FALSE(requires_password(plain));

    fs::path sealed = put("sealed.tar", "age-encryption.org/v1\n-> scrypt abc 18\n");
    EXPECT_TRUE(is_encrypted(sealed));
    EXPECT_TRUE(requires_password(sealed));
    EXPECT_FALSE(is_encrypted(put("short", "age-encryption.org/v1")));

    fs::path zeros = put("zeros.tar", std::string(1024, '\0'));
    EXPECT_FALSE(requires_password(zeros));
    EXPECT_FALSE(requires_password(put("empty.tar", "")));

    std::string k8s;
    member(k8s, "files/00-kubernetes-config.age", "index");
    end(k8s);
    EXPECT_TRUE(requires_password(put("k8s.tar", k8s)));
    EXPECT_FALSE(is_encrypted(dir.path() / "k8s.tar"));

    EXPECT_NE(error_of([&] { is_encrypted(dir.path()); }).find("Choose a regular archive file"), std::string::npos);
    EXPECT_NE(error_of([&] { open_archive(dir.path() / "missing.tar"); }).find("No such file"), std::string::npos);
    // A link to a regular file is followed.
    fs::create_symlink(plain, dir.path() / "link.tar");
    EXPECT_NO_THROW(inspect(dir.path() / "link.tar", std::nullopt, std::nullopt, tarnwick_test::member_checks()));
}

TEST_F(Reader, StopsOnRequest) {
    fs::path path = write_archive(dir.path(), files, full);
    cancel::Cancellation handle;
    auto scope = handle.enter();
    handle.request();
    try {
        inspect(path, std::nullopt, std::nullopt, tarnwick_test::member_checks());
        FAIL() << "not stopped";
    } catch (const Error& error) {
        EXPECT_TRUE(cancel::is_cancelled(error)) << error.full();
    }
}

// Members are hashed on several threads at once; every digest must still be
// checked against its own record, and a damaged member named as itself.
TEST_F(Reader, ChecksEachMemberAgainstItsOwnRecord) {
    std::vector<File> many;
    const std::size_t sizes[] = {0, 1, 511, 512, 513, 70'000, (1u << 20) + 1, (3u << 20) - 7};
    for (std::size_t i = 0; i < 40; ++i)
        many.push_back({fmt::format("m/{:02}.bin", i), pattern(sizes[i % std::size(sizes)], static_cast<std::uint32_t>(i))});
    Manifest m = manifest(id, profile, "sftp", many);
    fs::path path = write_archive(dir.path(), many, m);
    Layer layer = inspect_layer(path, std::nullopt, std::nullopt, "", 0, tarnwick_test::member_checks());
    for (const auto& file : many) EXPECT_EQ(layer.entries.at(file.path).sha256, sha256_hex(file.data)) << file.path;

    const std::string intact = read_file(path);
    for (std::size_t damaged : {std::size_t{1}, std::size_t{6}, std::size_t{23}, std::size_t{39}}) {
        std::string bytes = intact;
        std::uint64_t offset = layer.entries.at(many[damaged].path).offset + many[damaged].data.size() / 2;
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x20);
        EXPECT_EQ(inspect_error(put(id + ".tar", bytes)), "Integrity failure: " + many[damaged].path);
    }
}

// A stop while a large member is being hashed ends the verification with the
// stop, and the hashing threads end with it.
TEST_F(Reader, StopsWhileMembersAreHashed) {
    const std::uint64_t size = std::uint64_t{8} << 30;
    Manifest m = manifest(id, profile, "sftp", {});
    m.files.push_back(FileRecord{"huge.bin", size, std::string(64, '0'), 1'700'000'000});
    std::string head;
    tar::Header header = tar::Header::gnu(size, 1'700'000'000);
    header.set_name("files/huge.bin");
    head.append(reinterpret_cast<const char*>(header.bytes().data()), tar::block_size);
    std::string rest;
    member(rest, std::string(MANIFEST_NAME), m.compact());
    end(rest);
    fs::path path = dir.path() / (id + ".tar");
    write_file(path, head);
    fs::resize_file(path, head.size() + size);  // a hole: nothing lands on disk
    {
        std::FILE* file = std::fopen(path.c_str(), "ab");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(rest.data(), 1, rest.size(), file), rest.size());
        ASSERT_EQ(std::fclose(file), 0);
    }

    // The stop comes while a hashing thread runs; none is left afterwards.
    auto hashing = [] {
        for (const auto& task : fs::directory_iterator("/proc/self/task"))
            if (read_file(task.path() / "comm").starts_with("tarnwick-verify")) return true;
        return false;
    };
    cancel::Cancellation handle;
    std::string error;
    std::atomic<bool> done{false};
    std::thread verifier([&] {
        auto scope = handle.enter();
        error = tarnwick_test::error_in_english([&] { inspect(path, std::nullopt, std::nullopt, tarnwick_test::member_checks()); });
        done = true;
    });
    while (!done && !hashing()) std::this_thread::yield();
    handle.request();
    verifier.join();
    EXPECT_FALSE(hashing());
    EXPECT_EQ(error, "The user stopped the backup");
}

TEST_F(Reader, ParsesIdentifiers) {
    std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (std::string text : {canonical, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                             std::string("0f8fad5bd9cb469fa16570867728950e"), "{" + canonical + "}",
                             "urn:uuid:" + canonical})
        EXPECT_EQ(parse_uuid(text), canonical) << text;
    for (std::string text : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165_70867728950e",
                             "0f8fad5b-d9cb-469f-a165-70867728950g", "../x"})
        EXPECT_NE(error_of([&] { parse_uuid(text); }).find("Invalid UUID"), std::string::npos) << text;
    EXPECT_EQ(base_path("/a", canonical), fs::path("/a/" + canonical + ".tar"));
    EXPECT_NE(error_of([&] { base_path("/a", "{" + canonical + "}"); }).find("Invalid archive dependency"),
              std::string::npos);
    EXPECT_NE(error_of([&] { inspect_with_job(dir.path() / "x.tar", std::nullopt, std::nullopt, "job", tarnwick_test::member_checks()); })
                  .find("Invalid UUID: job"),
              std::string::npos);
}

TEST_F(Reader, IdentityCheckReadsOnlyAsFarAsTheManifest) {
    auto check = [&](const std::string& bytes, const std::string& snapshot, const std::string& project) {
        return error_of([&] {
            io::MemorySource source(bytes);
            check_archive_identity(source, snapshot, project);
        });
    };
    std::string valid = archive(files, full);
    EXPECT_EQ(check(valid, id, profile), "no error");
    ArchiveFile file = open_archive(put("a.tar", valid));
    EXPECT_NO_THROW(check_archive_identity(file, id, profile));

    // Corrupt data is not its concern.
    std::string corrupt = valid;
    corrupt[512] ^= 0x20;
    EXPECT_EQ(check(corrupt, id, profile), "no error");

    // Nor is the tail after the manifest, as long as no header follows it: a
    // damaged end must not keep an archive from being recognised.
    std::string open_end = members(files, full.compact());
    for (const std::string& tail : {std::string(), std::string(512, '\0'), std::string(1024, '\0') + "junk"})
        EXPECT_EQ(check(open_end + tail, id, profile), "no error") << tail.size();
    std::string no_end;
    member(no_end, "files/a.txt", "a");
    EXPECT_EQ(check(no_end, id, profile), "Missing manifest");

    EXPECT_EQ(check(valid, uuid::new_v4(), profile), "Archive identity does not match the catalog");
    EXPECT_EQ(check(valid, id, "other"), "Archive identity does not match the catalog");
    Manifest old = full;
    old.format = 1;
    EXPECT_EQ(check(archive(files, old), id, profile), "Archive identity does not match the catalog");

    std::string after = members(files, full.compact());
    member(after, "files/late", "x");
    end(after);
    EXPECT_EQ(check(after, id, profile), "Manifest must be the final archive entry");

    std::string none;
    member(none, "files/a.txt", "a");
    end(none);
    EXPECT_EQ(check(none, id, profile), "Missing manifest");

    // A long name that ends in "manifest.json" does not count as the manifest.
    std::string disguised;
    member(disguised, std::string(120, 'd') + "/manifest.json", full.compact());
    end(disguised);
    EXPECT_EQ(check(disguised, id, profile), "Missing manifest");

    std::string two;
    long_name_entry(two, std::string(150, 'a') + '\0');
    long_name_entry(two, std::string(150, 'b') + '\0');
    two += valid;
    EXPECT_EQ(check(two, id, profile), "Invalid long archive filename");

    std::string directory;
    tar::Header header = tar::Header::gnu(0, 0, 0755);
    header.set_type('5');
    raw(directory, header, "files/d/", "");
    directory += valid;
    EXPECT_EQ(check(directory, id, profile), "Unexpected archive entry type");

    std::string oversized;
    tar::Header big = tar::Header::gnu(MAX_MANIFEST + 1, 0);
    big.set_name("manifest.json");
    oversized.append(reinterpret_cast<const char*>(big.bytes().data()), 512);
    EXPECT_EQ(check(oversized, id, profile), "Invalid or oversized manifest");

    std::string marked = members(files, "\xEF\xBB\xBF" + full.compact());
    end(marked);
    EXPECT_EQ(check(marked, id, profile), "malformed JSON: byte order mark before the value");

    EXPECT_NE(check("age-encryption.org/v1\n" + std::string(1000, 'x'), id, profile), "no error");
}

// The writer has its members read back while it writes; the final walk takes
// those digests only for a member found at the place it was read from, in the
// same file, and reads every other member itself. What counts is what the
// file holds: data changed on disk fails however it was queued.
TEST_F(Reader, TakesDigestsReadBackEarlyOnlyWhereTheWalkFindsTheirMembers) {
    // "a.txt" has its data at 512, "dir/b.bin" at 1,536.
    struct Queued {
        std::uint64_t offset;
        std::uint64_t size;
        std::string path;
    };
    struct Case {
        std::string name;
        std::vector<Queued> queued;
        bool other_file = false;  // queued on a copy, not the archive
        std::string damage;       // written over b.bin's first bytes of the file queued on
        std::string expected;
    };
    const std::uint64_t b = 1000;
    const std::vector<Case> cases{
        {"both where they are", {{512, 6, "a.txt"}, {1536, b, "dir/b.bin"}}, false, "", "no error"},
        {"none", {}, false, "", "no error"},
        {"only the first", {{512, 6, "a.txt"}}, false, "", "no error"},
        {"a wrong place past the end", {{512, 6, "a.txt"}, {1 << 30, b, "dir/b.bin"}}, false, "", "no error"},
        {"a wrong size", {{512, 5, "a.txt"}, {1536, b, "dir/b.bin"}}, false, "", "no error"},
        {"a wrong name", {{512, 6, "b.txt"}, {1536, b, "dir/b.bin"}}, false, "", "no error"},
        {"more than the archive holds", {{512, 6, "a.txt"}, {1536, b, "dir/b.bin"}, {1 << 20, 9, "c"}}, false, "",
         "no error"},
        {"queued on a damaged copy", {{512, 6, "a.txt"}, {1536, b, "dir/b.bin"}}, true, "XX", "no error"},
        {"damaged before reading back", {{512, 6, "a.txt"}, {1536, b, "dir/b.bin"}}, false, "XX",
         "Integrity failure: dir/b.bin"},
        {"damaged, nothing queued", {}, false, "XX", "Integrity failure: dir/b.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder{"tarnwick-early-"};
        fs::path path = write_archive(folder.path(), files, full);
        fs::path read_from = path;
        if (c.other_file) {
            read_from = folder.path() / "copy.tar";
            fs::copy_file(path, read_from);
        }
        if (!c.damage.empty()) {
            int fd = ::open(read_from.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, c.damage.data(), c.damage.size(), 1536), static_cast<ssize_t>(c.damage.size()));
            ::close(fd);
        }
        int fd = ::open(read_from.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        MemberHashes early(fd, true);
        for (const auto& q : c.queued) early.add(q.offset, q.size, q.path, false);
        std::string outcome = error_of([&] { EXPECT_EQ(inspect_written(path, early, tarnwick_test::member_checks()), full); });
        EXPECT_EQ(outcome, c.expected);
    }
}
