// Test labels: concurrency
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/member_checks.hpp"
#include "support/snapshot_archive.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/database/capture.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/s3/index.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/sftp/ssh.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/transfer.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;
namespace fs = std::filesystem;
using tarnwick_test::snapshot_archive::pattern;

namespace {

// Small disks need the program's own mount namespace, made before any thread.
const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

void put(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string writer_error_of(const std::function<void()>& call) {
    return i18n::with_language(i18n::Language::English, [&] {
        try {
            call();
        } catch (const Error& error) {
            return error.full();
        }
        return std::string("ok");
    });
}

struct Fixture {
    tarnwick_test::TempDir site;
    tarnwick_test::TempDir archives;
    std::string profile = uuid::new_v4();
    std::string kind = "sftp";

    std::pair<fs::path, snapshot::Manifest> backup(std::string id, std::optional<std::string> base = std::nullopt,
                                                   std::vector<std::string>* progress = nullptr) {
        source::Source source(source::Source::Local{site.path()});
        return snapshot::create_incremental_with_progress(
            source, profile, kind, archives.path(), id, base, [&](const snapshot::ArchiveProgress& p) {
                if (!progress) return;
                if (auto* c = std::get_if<snapshot::ArchiveProgress::Copying>(&p.value))
                    progress->push_back(fmt::format("copy {}/{}", c->done, c->total));
            });
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(archives.path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The tree a restored folder holds, path → content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            out[fs::relative(entry.path(), root).string()] = tarnwick_test::read_file(entry.path());
    return out;
}

}  // namespace

TEST(ArchiveWriter, PublishesAVerifiedArchiveThatGnuTarReads) {
    Fixture f;
    put(f.site.path() / "index.html", "<html>");
    put(f.site.path() / "Документы" / "отчёт.txt", std::string(70000, 'x'));
    put(f.site.path() / "empty", "");
    // Large enough to be hashed on a helper thread while it is written.
    std::string large;
    for (std::size_t i = 0; large.size() < (3u << 20) + 5; ++i) large += std::to_string(i * 7919) + ',';
    put(f.site.path() / "large.bin", large);
    std::string id = uuid::new_v4();
    std::vector<std::string> progress;
    auto [path, manifest] = f.backup(id, std::nullopt, &progress);

    EXPECT_EQ(path, f.archives.path() / (id + ".tar"));
    EXPECT_EQ(progress,
              (std::vector<std::string>{"copy 0/4", "copy 1/4", "copy 2/4", "copy 3/4", "copy 4/4"}));
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{id + ".tar"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(manifest.files.size(), 4u);
    EXPECT_EQ(manifest.files[0].path, "empty");
    EXPECT_EQ(manifest.files[0].sha256, sha256_hex(""));
    EXPECT_EQ(manifest.files[2].path, "large.bin");
    EXPECT_EQ(manifest.files[2].sha256, sha256_hex(large));
    EXPECT_NE(manifest.consistency.find("SFTP"), std::string::npos);

    // GNU tar lists the members and extracts the same bytes.
    std::string listing;
    ASSERT_EQ(tarnwick_test::run("tar -tf " + path.string(), &listing), 0) << listing;
    EXPECT_EQ(listing,
              "files/empty\nfiles/index.html\nfiles/large.bin\nfiles/Документы/отчёт.txt\nmanifest.json\n");
    tarnwick_test::TempDir out;
    ASSERT_EQ(tarnwick_test::run("tar -xf " + path.string() + " -C " + out.path().string()), 0);
    EXPECT_EQ(tree_of(out.path() / "files"), tree_of(f.site.path()));

    // Verification agrees with the writer's manifest.
    EXPECT_EQ(snapshot::inspect(path, std::nullopt, std::nullopt, tarnwick_test::member_checks()).manifest, manifest);
}

// Members are read back while later ones are written and small files are
// hashed beside the writing: with hundreds of files (long names among them,
// and files large enough for the helper thread) every digest still lands on
// its own file, and a stop among them leaves nothing behind.
TEST(ArchiveWriter, ManyFilesKeepTheirDigestsWhileHashedAndReadBackAlongside) {
    Fixture f;
    std::map<std::string, std::string> contents;
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e');
    for (int i = 0; i < 700; ++i) {
        std::string path = fmt::format("{}/{:03}.txt", i % 3 == 0 ? deep : "pages", i);
        contents[path] = pattern(static_cast<std::size_t>(i * 37 % 5000)) + std::to_string(i);
    }
    contents["media/large-1.bin"] = pattern((1 << 20) + 3);
    contents["media/large-2.bin"] = pattern((2 << 20) + 511);
    contents["media/empty"] = "";
    for (const auto& [path, data] : contents) put(f.site.path() / path, data);

    auto [path, manifest] = f.backup(uuid::new_v4());
    ASSERT_EQ(manifest.files.size(), contents.size());
    for (const auto& record : manifest.files) EXPECT_EQ(record.sha256, sha256_hex(contents.at(record.path))) << record.path;
    EXPECT_EQ(snapshot::inspect(path, std::nullopt, std::nullopt, tarnwick_test::member_checks()).manifest, manifest);

    cancel::Cancellation job;
    auto scope = job.enter();
    int completed = 0;
    auto observation = transfer::observe([&](const transfer::Event& e) {
        if (e.status == "completed" && ++completed == 400) job.request();
    });
    EXPECT_EQ(tarnwick_test::error_in_english([&] { f.backup(uuid::new_v4()); }), "The user stopped the backup");
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{path.filename()});
}

// The sentence is stored in every archive for good, in the writing thread's language.
TEST(ArchiveWriter, ConsistencySentenceByKindAndLanguage) {
    constexpr std::string_view files = "This file snapshot excludes the database and was taken while the site was running";
    constexpr std::string_view sftp = ". If an SFTP file grows during the backup, Пелко saves its original length and "
                                      "checks the saved range again with SHA-256";
    struct Case {
        i18n::Language language;
        std::string_view kind;
        std::string expected;
    };
    const Case cases[] = {
        {i18n::Language::English, "local", std::string(files)},
        {i18n::Language::English, "sftp", std::string(files) + std::string(sftp)},
        {i18n::Language::Russian, "sftp",
         "Файловый снимок без остановки сайта; БД не включена. При дописывании SFTP-файла сохраняется "
         "первоначальная длина; содержимое диапазона повторно проверяется по SHA-256"},
        {i18n::Language::English, "s3",
         "S3 objects and versions were read in sequence. Original keys and metadata are stored in the index."},
        {i18n::Language::Russian, "kubernetes",
         "Конфигурация Kubernetes собрана по типам ресурсов без единого момента чтения."},
    };
    tarnwick_test::TempDir folder;
    source::Source source(source::Source::Local{folder.path()});
    for (const auto& c : cases)
        EXPECT_EQ(i18n::with_language(c.language, [&] { return snapshot::consistency_text(source, c.kind); }),
                  c.expected)
            << c.kind;
}

TEST(ArchiveWriter, NeverReplacesAnExistingArchive) {
    Fixture f;
    put(f.site.path() / "a.txt", "a");
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "without an exclusive rename" : "with the exclusive rename");
        tarnwick_test::snapshot_archive::RenameFallback way(fallback);
        std::string id = uuid::new_v4();
        put(f.archives.path() / (id + ".tar"), "precious");
        EXPECT_EQ(writer_error_of([&] { f.backup(id); }), "File exists");
        EXPECT_EQ(tarnwick_test::read_file(f.archives.path() / (id + ".tar")), "precious");
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{id + ".tar"});
        fs::remove(f.archives.path() / (id + ".tar"));
        EXPECT_EQ(f.backup(id).first, f.archives.path() / (id + ".tar"));
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{id + ".tar"});
        fs::remove(f.archives.path() / (id + ".tar"));
    }

    // Two writers with one identifier: exactly one wins.
    std::string shared = uuid::new_v4();
    std::atomic<int> won{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&] {
            try {
                f.backup(shared);
                ++won;
            } catch (const Error&) {
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{shared + ".tar"});
}

TEST(ArchiveWriter, StopBeforePublishingLeavesNothingAfterItPublishes) {
    Fixture f;
    put(f.site.path() / "a.txt", "a");
    cancel::Cancellation job;
    {
        auto scope = job.enter();
        job.request();
        EXPECT_EQ(writer_error_of([&] { f.backup(uuid::new_v4()); }), "The user stopped the backup");
    }
    EXPECT_TRUE(f.leftovers().empty());

    cancel::Cancellation finalized;
    auto scope = finalized.enter();
    finalized.finalize();
    finalized.request();  // past the point of no return: ignored
    EXPECT_EQ(writer_error_of([&] { f.backup(uuid::new_v4()); }), "ok");
    EXPECT_EQ(f.leftovers().size(), 1u);
}

// A stop ends the file being read at its next read, not after its last byte.
TEST(ArchiveWriter, StopInsideAFileEndsItThere) {
    Fixture f;
    put(f.site.path() / "a.bin", std::string(4 << 20, 'a'));
    put(f.site.path() / "b.bin", "b");
    cancel::Cancellation job;
    auto scope = job.enter();
    std::vector<std::string> events;
    auto observation = transfer::observe([&](const transfer::Event& e) {
        events.push_back(e.path + " " + e.status);
        if (e.status == "started") job.request();
    });
    EXPECT_EQ(tarnwick_test::error_in_english([&] { f.backup(uuid::new_v4()); }),
              "Could not copy a.bin: The user stopped the backup");
    EXPECT_EQ(events, (std::vector<std::string>{"a.bin started", "a.bin stopped"}));
    EXPECT_TRUE(f.leftovers().empty());
}

TEST(ArchiveWriter, EstimateRaisesEachFileToWholeBlocks) {
    struct Case {
        std::vector<source::Item> items;
        std::uint64_t estimate;
    };
    const Case cases[] = {
        {{}, 16384},
        {{{"a", 0, 0}}, 16384 + 1 + 0 + 1024},
        {{{"a", 1, 0}}, 16384 + 1 + 512 + 1024},
        {{{"a", 512, 0}}, 16384 + 1 + 512 + 1024},
        {{{"a", 513, 0}}, 16384 + 1 + 1024 + 1024},
        {{{"ab", 1, 0}, {"c/d", 1000, 0}}, 16384 + (2 + 512 + 1024) + (3 + 1024 + 1024)},
    };
    for (const Case& c : cases) EXPECT_EQ(snapshot::size_estimate(c.items), c.estimate) << c.items.size();

    // Sums beyond 64 bits, also through the rounding alone.
    const std::uint64_t top_block = UINT64_MAX - 511;  // the largest multiple of 512
    for (const auto& items : {std::vector<source::Item>{{"a", top_block + 1, 0}},
                              std::vector<source::Item>{{"a", top_block, 0}},
                              std::vector<source::Item>{{"a", top_block / 2, 0}, {"b", top_block / 2, 0}}})
        EXPECT_EQ(tarnwick_test::error_in_english([&] { snapshot::size_estimate(items); }),
                  "The archive size exceeds the supported range")
            << items.front().size;
}

// The consistency sentence, from the capture and the source kind.
TEST(ArchiveWriter, ConsistencySentenceFollowsTheCapture) {
    const std::string files = "This file snapshot excludes the database and was taken while the site was running";
    const std::string separately =
        "Site files and the database were copied separately while the site was running. They may represent "
        "different points in time";
    tarnwick_test::TempDir folder;
    auto dump = [] {
        database::DatabaseSummary summary;
        summary.path = "database/shop.sql";
        return std::make_unique<database::DumpCapture>(
            database::DumpCapture{summary, storage::temp_dir("tarnwick-dump-")});
    };
    auto web = [] {
        return source::Source(source::Source::Http{std::make_unique<source::WebCapture>(
            source::WebCapture{web::Report{}, storage::temp_dir("tarnwick-http-")})});
    };
    auto local = [&] { return source::Source(source::Source::Local{folder.path()}); };
    auto bundle = [&](std::unique_ptr<source::Source> site) {
        source::Source::Bundle b;
        b.site = std::move(site);
        b.dump = dump();
        return source::Source(std::move(b));
    };
    struct Case {
        std::string name;
        std::function<source::Source()> source;
        std::string kind;
        std::string sentence;
        bool sftp_growth = false;  // the SFTP sentence follows
    };
    const Case cases[] = {
        {"server files", local, "ftp", files},
        {"SFTP server files", local, "sftp", files, true},
        {"a web capture", web, "http", "This HTTP archive contains public responses and excludes server files and "
                                       "the database"},
        {"a database alone", [&] { return bundle(nullptr); }, "database",
         "One logical database dump. See database/metadata.json for details and limitations"},
        {"SFTP server files with a database",
         [&] { return bundle(std::make_unique<source::Source>(local())); }, "sftp", separately, true},
        {"a web capture with a database", [&] { return bundle(std::make_unique<source::Source>(web())); }, "http",
         separately},
        {"an S3 bucket", local, "s3",
         "S3 objects and versions were read in sequence. Original keys and metadata are stored in the index."},
        {"a Kubernetes cluster", local, "kubernetes",
         "Kubernetes configuration was collected by resource type at different times."},
    };
    for (const Case& c : cases) {
        source::Source source = c.source();
        std::string text =
            i18n::with_language(i18n::Language::English, [&] { return snapshot::consistency_text(source, c.kind); });
        if (c.sftp_growth) {
            EXPECT_TRUE(text.starts_with(c.sentence + ". If an SFTP file grows during the backup, ")) << c.name << ": "
                                                                                                      << text;
        } else {
            EXPECT_EQ(text, c.sentence) << c.name;
        }
    }
    source::Source alone = bundle(nullptr);
    EXPECT_EQ(i18n::with_language(i18n::Language::Russian,
                                  [&] { return snapshot::consistency_text(alone, "database"); }),
              "Логический дамп одной БД; подробности и ограничения — database/metadata.json");
}

namespace {

// A file whose digest was taken where it was made, against what is on disk
// when the archive is written.
struct MadeCase {
    std::string name;
    std::string on_disk;
    std::uint64_t counted;  // the byte count taken with the digest
    std::string result;     // "ok" or the error's start
};

// The cases of a file made as `made`: as made, changed on disk since, and
// one whose count is not the file's, which says nothing about it (the file
// is hashed as it is copied, like any other).
std::vector<MadeCase> made_cases(const std::string& made, const std::string& path) {
    std::string altered = made;
    altered[made.size() / 2] ^= 1;
    return {{"as made", made, made.size(), "ok"},
            {"changed on disk since", altered, made.size(), "Integrity failure: " + path},
            {"another count", altered, made.size() - 1, "ok"}};
}

// Archives `source`, expecting `c.result`; on success the archive holds
// `files` files, the last of them `path` under the digest of what was on disk.
void expect_archived(source::Source& source, std::string_view kind, const MadeCase& c, std::size_t files,
                     const std::string& path) {
    tarnwick_test::TempDir archives;
    snapshot::Manifest manifest;
    std::string result = writer_error_of([&] {
        manifest = snapshot::create_incremental_with_progress(source, uuid::new_v4(), std::string(kind),
                                                              archives.path(), uuid::new_v4(), std::nullopt,
                                                              [](const auto&) {})
                       .second;
    });
    EXPECT_TRUE(result.starts_with(c.result)) << c.name << ": " << result;
    if (c.result != "ok") {
        EXPECT_TRUE(fs::is_empty(archives.path())) << c.name;
        return;
    }
    ASSERT_EQ(manifest.files.size(), files) << c.name;
    EXPECT_EQ(manifest.files.back().path, path);
    EXPECT_EQ(manifest.files.back().sha256, sha256_hex(c.on_disk)) << c.name;
}

}  // namespace

// A dump file enters the archive under the digest its dump took of the
// utility's output, and a web body under the digest its crawl recorded; the
// verification holds the archived data to that digest, so a file that
// changed on disk since (same size and time) fails the backup instead of
// being archived under a digest of its own.
TEST(ArchiveWriter, DumpFileIsHeldToTheDigestItsDumpTook) {
    const std::string dumped(17 << 20, 'd');  // read back while it is copied
    for (const MadeCase& c : made_cases(dumped, "database/shop.sql")) {
        database::DatabaseSummary summary;
        summary.engine = "postgresql";
        summary.path = "database/shop.sql";
        summary.bytes = c.counted;
        summary.sha256 = sha256_hex(dumped);
        auto dump = std::make_unique<database::DumpCapture>(
            database::DumpCapture{summary, storage::temp_dir("tarnwick-dump-")});
        put(dump->folder.path() / "shop.sql", c.on_disk);
        put(dump->folder.path() / "metadata.json", "{}");
        source::Source::Bundle bundle;
        bundle.dump = std::move(dump);
        source::Source source{std::move(bundle)};
        expect_archived(source, "database", c, 2, "database/shop.sql");
    }
}

TEST(ArchiveWriter, WebBodyIsHeldToTheDigestItsCrawlRecorded) {
    const std::string fetched = "<!doctype html><title>fetched</title>";
    for (const MadeCase& c : made_cases(fetched, "original/page.html")) {
        web::Report report;
        web::Resource resource;
        resource.url = resource.final_url = "http://site.test/";
        resource.original_path = "original/page.html";
        resource.bytes = c.counted;
        resource.sha256 = sha256_hex(fetched);
        report.resources.push_back(resource);
        auto capture = std::make_unique<source::WebCapture>(
            source::WebCapture{std::move(report), storage::temp_dir("tarnwick-http-")});
        put(capture->dir.path() / "original" / "page.html", c.on_disk);
        source::Source source{source::Source::Http{std::move(capture)}};
        expect_archived(source, "http", c, 1, "original/page.html");
    }
}

TEST(ArchiveWriter, RefusesBadIdentifiersAndSourcesThatChange) {
    Fixture f;
    put(f.site.path() / "a.txt", "a");
    EXPECT_NE(writer_error_of([&] { f.backup("not-a-uuid"); }), "ok");
    source::Source inside(source::Source::Local{f.site.path()});
    EXPECT_EQ(writer_error_of([&] {
                  snapshot::create_incremental_with_progress(inside, f.profile, "sftp", f.site.path(), uuid::new_v4(),
                                                             std::nullopt, [](const auto&) {});
              }),
              "Archive storage must be outside the source directory");
    EXPECT_TRUE(f.leftovers().empty());
}

// Each listed file is held to its listing: a file that shrank or grew, a
// path twice and a path the archive may not hold fail the member.
TEST(ArchiveWriter, FilesMustMatchTheirListing) {
    tarnwick_test::TempDir site;
    put(site.path() / "a.txt", "abcd");
    put(site.path() / "Отчёт.txt", "abcd");
    // Files from 1 MiB on are hashed on a helper thread while they are written.
    const std::uint64_t big = (2u << 20) + 3;
    put(site.path() / "big.bin", pattern(big));
    auto mtime_of = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(::stat((site.path() / name).c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.st_mtime);
    };
    const auto mtime = mtime_of("a.txt"), big_mtime = mtime_of("big.bin");
    struct Case {
        std::vector<source::Item> items;
        std::string message;
    };
    const Case cases[] = {
        {{{"a.txt", 4, mtime}}, "no error"},
        {{{"Отчёт.txt", 4, mtime}}, "no error"},
        {{{"a.txt", 6, mtime}}, "Source shrank while reading a.txt"},
        {{{"a.txt", 3, mtime}}, "Source changed while reading a.txt; snapshot discarded"},
        {{{"big.bin", big, big_mtime}}, "no error"},
        {{{"big.bin", big + 1, big_mtime}}, "Source shrank while reading big.bin"},
        {{{"big.bin", big - 1, big_mtime}}, "Source changed while reading big.bin; snapshot discarded"},
        {{{"a.txt", 4, mtime}, {"a.txt", 4, mtime}}, "Duplicate filename: a.txt"},
        {{{"missing.txt", 1, mtime}}, "Could not open missing.txt"},
        {{{std::string("bad\xff", 4), 1, mtime}}, "Non-UTF-8 filenames are unsupported in MVP"},
    };
    for (const Case& c : cases) {
        std::string out;
        tar::StringSink sink(out);
        tar::Writer writer(sink);
        source::Source source(source::Source::Local{site.path()});
        snapshot::NameSet names;
        source::Lanes lanes;
        std::vector<snapshot::FileRecord> records;
        std::string message = writer_error_of([&] {
            i18n::Reset reset(i18n::current());
            i18n::detail::set_language(i18n::Language::English);
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                auto batch = snapshot::append_batch(writer, source, names, lanes,
                                                    std::span<const source::Item>(&c.items[i], 1), i + 1,
                                                    c.items.size());
                records.insert(records.end(), batch.begin(), batch.end());
            }
        });
        if (message == "ok") message = "no error";
        EXPECT_TRUE(message.starts_with(c.message)) << c.items.front().path << ": " << message;
        if (c.message == "no error") {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].sha256, sha256_hex(tarnwick_test::read_file(site.path() / c.items[0].path)));
        }
    }
}

TEST(Incremental, LayersInheritUnchangedFilesAndRestoreLikeAFullArchive) {
    Fixture f;
    put(f.site.path() / "big.bin", std::string(200000, 'b'));
    put(f.site.path() / "keep.txt", "same");
    put(f.site.path() / "change.txt", "one");
    std::string first = uuid::new_v4();
    f.backup(first);

    put(f.site.path() / "change.txt", "two");
    std::string second = uuid::new_v4();
    auto [layer_path, layer] = f.backup(second, first);
    ASSERT_EQ(layer.base_id, first);
    EXPECT_EQ(layer.inherited, (std::set<std::string>{"big.bin", "keep.txt"}));
    EXPECT_LT(fs::file_size(layer_path), fs::file_size(f.archives.path() / (first + ".tar")));

    // The restored chain equals the current tree.
    tarnwick_test::TempDir target;
    auto restored = snapshot::inspect(layer_path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_EQ(tree_of(*restored.restored), tree_of(f.site.path()));

    // A missing base gives a full archive; a malformed identifier fails.
    std::string third = uuid::new_v4();
    auto [full_path, full] = f.backup(third, uuid::new_v4());
    EXPECT_FALSE(full.base_id);
    std::string upper = first;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(writer_error_of([&] { f.backup(uuid::new_v4(), upper); }), "Invalid archive dependency");
}

namespace {

// A file path of 1,529 bytes made of double quotes (and a digit at the end):
// its JSON form in the manifest is twice as long as its name in the TAR
// stream, so inheriting it grows the manifest by more than the layer saves.
std::string quoted_path(int n) {
    std::string path;
    for (int i = 0; i < 5; ++i) path += std::string(254, '"') + "/";
    return path + std::string(253, '"') + std::to_string(n);
}

// An S3 capture's folder: the index and the body of one object.
void s3_capture(const fs::path& folder, const std::string& data) {
    s3::index::IndexEntry entry;
    entry.key = "site/a.txt";
    entry.last_modified = "2026-01-02T03:04:05Z";
    entry.body = s3::index::IndexBody{s3::index::file_name(entry.key, std::nullopt), data.size(), "\"etag\"",
                                      sha256_hex(data), {}, {}};
    std::string index;
    tar::StringSink sink(index);
    s3::index::write_record(sink, s3::index::IndexHeader{1, "bucket", "site/", "eu-west-1", false});
    s3::index::write_record(sink, entry);
    put(folder / std::string(s3::index::INDEX_FILE), index);
    put(folder / entry.body->file, data);
}

}  // namespace

// An incremental request yields a layer only when the base can serve and the
// layer saves space; otherwise the complete archive, and the backup succeeds.
TEST(Incremental, FallsBackToTheCompleteArchiveWhenALayerWouldNotHelp) {
    struct Case {
        std::string name;
        // Writes the site and the archives the backup meets; returns the base.
        std::function<std::string(Fixture&)> prepare;
        std::optional<std::set<std::string>> inherited;  // none: the complete archive
    };
    auto first_backup = [](Fixture& f) {
        std::string id = uuid::new_v4();
        f.backup(id);
        return id;
    };
    auto chain_below = [](std::size_t layers) {
        return [layers](Fixture& f) {
            auto chain = tarnwick_test::snapshot_archive::chain(f.archives.path(), layers, f.profile);
            for (const auto& file : chain.files) put(f.site.path() / file.path, file.data);
            put(f.site.path() / "one", "changed again");
            return chain.paths.back().stem().string();
        };
    };
    const std::string object = s3::index::file_name("site/a.txt", std::nullopt);
    const Case cases[] = {
        {"every file changed",
         [&](Fixture& f) {
             put(f.site.path() / "a.txt", "one");
             std::string base = first_backup(f);
             put(f.site.path() / "a.txt", "two");
             return base;
         },
         std::nullopt},
        {"only empty files unchanged",
         [&](Fixture& f) {
             put(f.site.path() / "a.txt", "one");
             put(f.site.path() / "empty", "");
             put(f.site.path() / "d/empty", "");
             std::string base = first_backup(f);
             put(f.site.path() / "a.txt", "two");
             return base;
         },
         std::nullopt},
        {"a layer no smaller than the complete archive",
         [&](Fixture& f) {
             put(f.site.path() / "a.txt", "one");
             put(f.site.path() / "keep.bin", "k");
             for (int i = 0; i < 8; ++i) put(f.site.path() / quoted_path(i), "");
             std::string base = first_backup(f);
             put(f.site.path() / "a.txt", "two");
             return base;
         },
         std::nullopt},
        {"the same files without the quotes make a layer",
         [&](Fixture& f) {
             put(f.site.path() / "a.txt", "one");
             put(f.site.path() / "keep.bin", "k");
             for (int i = 0; i < 8; ++i) put(f.site.path() / "q" / std::to_string(i), "");
             std::string base = first_backup(f);
             put(f.site.path() / "a.txt", "two");
             return base;
         },
         std::set<std::string>{"keep.bin", "q/0", "q/1", "q/2", "q/3", "q/4", "q/5", "q/6", "q/7"}},
        {"a base at the top of a chain of 8", chain_below(7), std::nullopt},
        {"a base with 6 bases below", chain_below(6), std::set<std::string>{"two/deep.txt", "three"}},
        {"a base of another project",
         [&](Fixture& f) {
             put(f.site.path() / "a.txt", "same");
             std::string mine = f.profile;
             f.profile = uuid::new_v4();
             std::string base = first_backup(f);
             f.profile = mine;
             return base;
         },
         std::nullopt},
        {"a damaged base",
         [&](Fixture& f) {
             put(f.site.path() / "a.txt", "same");
             std::string base = first_backup(f);
             fs::path path = f.archives.path() / (base + ".tar");
             std::string bytes = tarnwick_test::read_file(path);
             bytes[512] ^= 1;  // the first member's data
             tarnwick_test::write_file(path, bytes);
             return base;
         },
         std::nullopt},
        {"an S3 capture whose index did not change",
         [&](Fixture& f) {
             f.kind = "s3";
             s3_capture(f.site.path(), "object data");
             return first_backup(f);
         },
         std::set<std::string>{object}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string base = c.prepare(f);
        std::vector<std::string> before = f.leftovers();
        std::string id = uuid::new_v4();
        snapshot::Manifest manifest;
        ASSERT_EQ(writer_error_of([&] { manifest = f.backup(id, base).second; }), "ok");
        EXPECT_EQ(manifest.base_id.has_value(), c.inherited.has_value());
        EXPECT_EQ(manifest.inherited, c.inherited.value_or(std::set<std::string>{}));
        before.push_back(id + ".tar");
        std::sort(before.begin(), before.end());
        EXPECT_EQ(f.leftovers(), before);
    }
}

// --- the road from an SFTP server to a restored folder ---------------------------

namespace {

struct SftpPeer {
    std::unique_ptr<tarnwick_test::Sshd> sshd;
    tarnwick_test::SshKey key;
    std::string host_key;
};

SftpPeer* PEER = nullptr;

class SftpEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!tarnwick_test::Sshd::unavailable().empty()) return;
        PEER = new SftpPeer;
        PEER->sshd = std::make_unique<tarnwick_test::Sshd>();
        PEER->key = PEER->sshd->authorized_key("writer");
        PEER->host_key = source::inspect_host("127.0.0.1", std::uint16_t(PEER->sshd->port()));
    }
    void TearDown() override {
        delete PEER;
        PEER = nullptr;
    }
};

const auto* const SFTP = ::testing::AddGlobalTestEnvironment(new SftpEnvironment);

class SftpRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PEER) GTEST_SKIP() << tarnwick_test::Sshd::unavailable();
        site = PEER->sshd->files() / ("site-" + uuid::new_v4());
        fs::create_directories(site);
    }
    void TearDown() override {
        if (!site.empty()) fs::remove_all(site);
    }

    source::SourceConfig config(std::uint64_t lanes) const {
        source::SourceConfig c;
        c.kind = "sftp";
        c.root = site.string();
        c.host = "127.0.0.1";
        c.port = std::uint16_t(PEER->sshd->port());
        c.username = tarnwick_test::current_user();
        c.host_key = PEER->host_key;
        c.auth.method = "key";
        c.auth.private_key = PEER->key.private_key.string();
        c.parallel_downloads = lanes;
        return c;
    }

    std::pair<fs::path, snapshot::Manifest> backup(const source::SourceConfig& c, const fs::path& folder,
                                                   std::vector<std::string>* progress = nullptr) {
        source::Source source = source::Source::connect(c, SecretString());
        return snapshot::create_incremental_with_progress(
            source, uuid::new_v4(), "sftp", folder, uuid::new_v4(), std::nullopt,
            [&](const snapshot::ArchiveProgress& p) {
                if (!progress) return;
                if (auto* s = std::get_if<snapshot::ArchiveProgress::Streaming>(&p.value))
                    progress->push_back(fmt::format("stream {}", s->done));
                if (auto* c = std::get_if<snapshot::ArchiveProgress::Copying>(&p.value))
                    progress->push_back(fmt::format("copy {}/{}", c->done, c->total));
            });
    }

    fs::path site;
};

}  // namespace

TEST_F(SftpRoad, ArchivesVerifiesAndRestoresByteForByte) {
    put(site / "index.html", "<html>");
    put(site / "empty", "");
    put(site / "Документы" / "счёт.pdf", std::string(300000, 'p'));
    std::string mixed;
    for (int i = 0; i < 200000; ++i) mixed.push_back(static_cast<char>(i * 7919 % 251));
    put(site / "media" / "clip.bin", mixed);
    for (int i = 0; i < 9; ++i) put(site / "pages" / fmt::format("p{}.html", i), std::string(i * 1000, 'a' + i));
    fs::create_symlink(site / "index.html", site / "link.html");

    // One connection, and four lanes: the same records, the same tree.
    std::optional<std::vector<snapshot::FileRecord>> first_records;
    for (std::uint64_t lanes : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} lanes", lanes));
        tarnwick_test::TempDir archives;
        std::vector<std::string> progress;
        auto [path, manifest] = backup(config(lanes), archives.path(), &progress);
        ASSERT_EQ(manifest.files.size(), 13u);
        EXPECT_EQ(manifest.excluded, std::vector<std::string>{"link.html"});
        EXPECT_EQ(progress.front(), "stream 0");
        EXPECT_EQ(progress.back(), "copy 13/13");
        EXPECT_EQ(progress.size(), 15u);
        if (first_records) {
            EXPECT_EQ(manifest.files, *first_records);
        }
        first_records = manifest.files;

        tarnwick_test::TempDir target;
        auto restored = snapshot::inspect(path, std::nullopt, target.path(), tarnwick_test::member_checks());
        ASSERT_TRUE(restored.restored);
        fs::remove(site / "link.html");
        EXPECT_EQ(tree_of(*restored.restored), tree_of(site));
        fs::create_symlink(site / "index.html", site / "link.html");
    }
}

TEST_F(SftpRoad, FullDiskWhileStreamingFailsAndLeavesNoTemporaryFile) {
    tarnwick_test::Tmpfs disk(40 << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    put(site / "a.bin", std::string(12 << 20, 'a'));
    put(site / "b.bin", std::string(12 << 20, 'b'));
    std::string message = i18n::with_language(i18n::Language::English, [&] {
        try {
            backup(config(1), disk.path());
        } catch (const Error& error) {
            return storage::explain(error);
        }
        return std::string("no error");
    });
    // The guard refuses the write that would eat into the reserve.
    EXPECT_TRUE(message.starts_with("Could not copy a.bin: Insufficient disk space")) << message;
    EXPECT_TRUE(fs::is_empty(disk.path()));
}

// A site with its database: the dump's files come first (the dump itself
// leading), each on its own, then the site's files through the lanes.
TEST_F(SftpRoad, BundleWritesTheDumpFirstThenTheSite) {
    for (int i = 0; i < 5; ++i) put(site / fmt::format("page{}.html", i), std::string(5000 + i, 'a' + i));
    database::DatabaseSummary summary;
    summary.engine = "postgresql";
    summary.name = "shop";
    summary.format = "plain";
    summary.path = "database/shop.sql";
    summary.bytes = 12;
    summary.sha256 = sha256_hex("CREATE shop;");
    auto dump = std::make_unique<database::DumpCapture>(
        database::DumpCapture{summary, storage::temp_dir("tarnwick-dump-")});
    put(dump->folder.path() / "RESTORE.txt", "how to restore");
    put(dump->folder.path() / "metadata.json", "{}");
    put(dump->folder.path() / "shop.sql", "CREATE shop;");

    source::Source::Bundle bundle;
    bundle.site = std::make_unique<source::Source>(source::Source::connect(config(4), SecretString()));
    bundle.dump = std::move(dump);
    source::Source source{std::move(bundle)};
    tarnwick_test::TempDir archives;
    auto [path, manifest] = snapshot::create_incremental_with_progress(
        source, uuid::new_v4(), "sftp", archives.path(), uuid::new_v4(), std::nullopt, [](const auto&) {});

    // The site's files come in the order the server lists them.
    std::vector<std::string> paths;
    for (const auto& record : manifest.files) paths.push_back(record.path);
    ASSERT_EQ(paths.size(), 8u);
    std::sort(paths.begin() + 3, paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"database/shop.sql", "database/RESTORE.txt", "database/metadata.json",
                                               "site/page0.html", "site/page1.html", "site/page2.html",
                                               "site/page3.html", "site/page4.html"}));
    EXPECT_EQ(manifest.database, summary);
    EXPECT_EQ(manifest.consistency,
              "Файлы и БД получены раздельно без остановки сайта; общая атомарность не гарантируется. При "
              "дописывании SFTP-файла сохраняется первоначальная длина; содержимое диапазона повторно проверяется по "
              "SHA-256");
    tarnwick_test::TempDir target;
    auto restored = snapshot::inspect(path, std::nullopt, target.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(restored.restored);
    EXPECT_EQ(tree_of(*restored.restored / "site"), tree_of(site));
    EXPECT_EQ(tarnwick_test::read_file(*restored.restored / "database" / "shop.sql"), "CREATE shop;");
}

// The dump's entries reach the writer before the site's walk, whose own
// budget never sees them: the writer holds both to one limit of 100,000.
TEST_F(SftpRoad, DumpAndSiteEntriesShareOneEntryLimit) {
    put(site / "index.html", "<html>");
    database::DatabaseSummary summary;
    summary.path = "database/shop.sql";
    auto dump = std::make_unique<database::DumpCapture>(
        database::DumpCapture{summary, storage::temp_dir("tarnwick-dump-")});
    put(dump->folder.path() / "shop.sql", "CREATE shop;");
    // With the dump and the site's page, 100,000 entries.
    const fs::path links = dump->folder.path();
    for (int i = 0; i < 99'998; ++i) fs::create_symlink("shop.sql", links / fmt::format("l{}", i));

    tarnwick_test::TempDir archives;
    snapshot::Manifest manifest;
    auto backup_bundle = [&] {
        source::Source::Bundle bundle;
        bundle.site = std::make_unique<source::Source>(source::Source::connect(config(1), SecretString()));
        bundle.dump = std::move(dump);
        source::Source source{std::move(bundle)};
        std::string message = writer_error_of([&] {
            manifest = snapshot::create_incremental_with_progress(source, uuid::new_v4(), "sftp", archives.path(),
                                                                  uuid::new_v4(), std::nullopt, [](const auto&) {})
                           .second;
        });
        dump = std::move(std::get<source::Source::Bundle>(source.value()).dump);
        return message;
    };
    EXPECT_EQ(backup_bundle(), "ok");
    EXPECT_EQ(manifest.files.size(), 2u);
    EXPECT_EQ(manifest.excluded.size(), 99'998u);

    fs::create_symlink("shop.sql", links / "one-more");
    EXPECT_EQ(backup_bundle(), "File count limit exceeded");
    EXPECT_EQ(std::distance(fs::directory_iterator(archives.path()), fs::directory_iterator()), 1);
}
