// Files a server lists but a restore could not create — a name longer than
// 255 bytes, a path longer than 4,095, a name that is a file and a folder at
// once — through the real writer and the restore: the rest of the source is
// archived and restores, and the files left out are excluded and reported.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "support/member_checks.hpp"
#include "support/ftpd.hpp"
#include "support/scripted_sftp.hpp"
#include "support/snapshot_archive.hpp"
#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/sftp/ssh.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;
namespace fs = std::filesystem;
using tarnwick_test::snapshot_archive::tree;

namespace {

std::string file_line(std::size_t size, std::string_view name) {
    return fmt::format("-rw-r--r-- 1 owner group {} Jan 01 2024 {}", size, name);
}

std::string folder_line(std::string_view name) { return fmt::format("drwxr-xr-x 2 owner group 0 Jan 01 2024 {}", name); }

void put(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

struct Case {
    std::string name;
    tarnwick_test::Pyftpd::Options server;
    std::vector<std::pair<std::string, std::string>> local;  // below files()
    std::vector<std::string> left_out;
    std::vector<std::pair<std::string, std::string>> restored;
};

Case long_name() {
    // 152 Cyrillic letters: 304 bytes, which an NTFS-backed server allows.
    std::string name;
    for (int i = 0; i < 152; ++i) name += "ж";
    name += ".txt";
    Case c{"a name of 308 bytes"};
    c.server.listings["/"] = {file_line(4, name), file_line(2, "ok.txt")};
    c.server.aliases["/" + name] = "long.txt";
    c.local = {{"long.txt", "long"}, {"ok.txt", "ok"}};
    c.left_out = {name};
    c.restored = {{"ok.txt", "ok"}};
    return c;
}

Case names_at_the_limit() {
    // 255 bytes is the longest name a restore can create; one more is not.
    const std::string longest = std::string(251, 'n') + ".txt";
    const std::string over = std::string(252, 'o') + ".txt";
    Case c{"names of 255 and 256 bytes"};
    c.server.listings["/"] = {file_line(7, longest), file_line(4, over)};
    c.server.aliases["/" + over] = "over.txt";
    c.local = {{longest, "longest"}, {"over.txt", "over"}};
    c.left_out = {over};
    c.restored = {{longest, "longest"}};
    return c;
}

Case file_and_folder() {
    Case c{"a name that is a file and a folder"};
    c.server.listings["/"] = {file_line(4, "same"), folder_line("same"), file_line(2, "ok.txt")};
    c.server.listings["/same"] = {file_line(5, "inner.txt")};
    c.server.behaviour = {"folder_also_file"};
    c.local = {{"same.as-file", "file"}, {"same/inner.txt", "inner"}, {"ok.txt", "ok"}};
    c.left_out = {"same"};
    c.restored = {{"ok.txt", "ok"}, {"same/inner.txt", "inner"}};
    return c;
}

Case long_path() {
    // Seventeen folders of 250 bytes: each name fits, the path does not.
    Case c{"a path of more than 4095 bytes"};
    c.server.listings["/"] = {folder_line(std::string(250, 'a')), file_line(2, "ok.txt")};
    std::string served;
    for (int level = 1; level <= 17; ++level) {
        served += "/" + std::string(250, static_cast<char>('a' + level - 1));
        c.server.aliases[served] = fmt::format("level{}", level);
        c.server.listings[served] = {level < 17 ? folder_line(std::string(250, static_cast<char>('a' + level)))
                                                : file_line(4, "deep.txt")};
        c.local.emplace_back(fmt::format("level{}/.keep", level), "");
    }
    c.local.emplace_back("level17/deep.txt", "deep");
    c.local.emplace_back("ok.txt", "ok");
    c.left_out = {served.substr(1) + "/deep.txt"};
    c.restored = {{"ok.txt", "ok"}};
    return c;
}

}  // namespace

TEST(LeftOutFiles, WhatARestoreCouldNotCreateStaysOutAndTheRestRestores) {
    if (auto why = tarnwick_test::pyftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const Case& c : {long_name(), names_at_the_limit(), file_and_folder(), long_path()}) {
        SCOPED_TRACE(c.name);
        tarnwick_test::Pyftpd server(c.server);
        for (const auto& [path, data] : c.local) put(server.files() / path, data);

        source::SourceConfig config;
        config.kind = "ftp";
        config.ftp.allow_insecure = true;
        config.host = "127.0.0.1";
        config.port = std::uint16_t(server.port());
        config.username = "tester";
        config.root = "/";
        config.parallel_downloads = 2;
        source::Source source = source::Source::connect(config, SecretString("secret"));

        tarnwick_test::TempDir archives;
        std::vector<std::string> reported;
        auto [path, manifest] = snapshot::create_incremental_with_progress(
            source, uuid::new_v4(), "ftp", archives.path(), uuid::new_v4(), std::nullopt,
            [&](const snapshot::ArchiveProgress& notice) {
                if (auto* gone = std::get_if<snapshot::ArchiveProgress::LeftOut>(&notice.value)) reported = gone->paths;
            });
        EXPECT_EQ(reported, c.left_out);
        EXPECT_EQ(manifest.excluded, c.left_out);

        tarnwick_test::TempDir target;
        snapshot::Inspected restored;
        ASSERT_NO_THROW(restored = snapshot::inspect(path, std::nullopt, target.path(), tarnwick_test::member_checks())) << server.log();
        ASSERT_TRUE(restored.restored);
        EXPECT_EQ(tree(*restored.restored), c.restored);
    }
}

// The SFTP walk hands its files to the writer as it finds them: the writer
// leaves out there what a restore could not create. A real server's file
// system cannot hold such names, so a scripted one serves them to the real
// client.
TEST(LeftOutFiles, TheStreamedSftpWalkLeavesOutWhatARestoreCouldNotCreate) {
    if (auto why = tarnwick_test::scripted_sftp_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string longest = std::string(251, 'n') + ".txt";
    const std::string over = std::string(252, 'o') + ".txt";
    std::string deep;
    for (int level = 0; level < 17; ++level) deep += std::string(250, static_cast<char>('a' + level)) + "/";
    deep += "deep.txt";
    tarnwick_test::ScriptedSftp server({{"ok.txt", "ok"}, {longest, "longest"}, {over, "over"}, {deep, "deep"}});

    source::SourceConfig config;
    config.kind = "sftp";
    config.host = "127.0.0.1";
    config.port = std::uint16_t(server.port());
    config.username = tarnwick_test::ScriptedSftp::user;
    config.host_key = source::inspect_host("127.0.0.1", config.port);
    config.auth.method = "password";
    config.root = "/";
    config.parallel_downloads = 2;
    source::Source source = source::Source::connect(config, SecretString(tarnwick_test::ScriptedSftp::password));
    ASSERT_TRUE(source.streams_sftp());

    tarnwick_test::TempDir archives;
    std::vector<std::string> reported;
    snapshot::Manifest manifest;
    fs::path path;
    ASSERT_NO_THROW(std::tie(path, manifest) = snapshot::create_incremental_with_progress(
                        source, uuid::new_v4(), "sftp", archives.path(), uuid::new_v4(), std::nullopt,
                        [&](const snapshot::ArchiveProgress& notice) {
                            if (auto* gone = std::get_if<snapshot::ArchiveProgress::LeftOut>(&notice.value))
                                reported = gone->paths;
                        }))
        << server.log();
    std::sort(reported.begin(), reported.end());
    std::vector<std::string> excluded = manifest.excluded;
    std::sort(excluded.begin(), excluded.end());
    const std::vector<std::string> left_out{deep, over};
    EXPECT_EQ(reported, left_out);
    EXPECT_EQ(excluded, left_out);

    tarnwick_test::TempDir target;
    snapshot::Inspected restored;
    ASSERT_NO_THROW(restored = snapshot::inspect(path, std::nullopt, target.path(), tarnwick_test::member_checks()));
    ASSERT_TRUE(restored.restored);
    EXPECT_EQ(tree(*restored.restored),
              (std::vector<std::pair<std::string, std::string>>{{longest, "longest"}, {"ok.txt", "ok"}}));
}

TEST(LeftOutFiles, TheWarningNamesTheFirstTenAndCountsTheRest) {
    std::vector<std::string> paths;
    for (int i = 1; i <= 12; ++i) paths.push_back(fmt::format("f{}", i));
    const std::string warning = i18n::with_language(i18n::Language::English, [&] {
        return snapshot::left_out_warning(std::span(paths).first(1)) + "\n" + snapshot::left_out_warning(paths);
    });
    EXPECT_EQ(warning,
              "Left out of this backup because a restore could not create them (a name longer than 255 bytes, a path "
              "longer than 4,095 bytes, or one name for both a file and a folder): f1\n"
              "Left out of this backup because a restore could not create them (a name longer than 255 bytes, a path "
              "longer than 4,095 bytes, or one name for both a file and a folder): f1, f2, f3, f4, f5, f6, f7, f8, f9, "
              "f10 and 2 more");
}
