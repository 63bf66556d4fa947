/*
 * Exercises listing, reading and change detection of backup sources against real temporary
 * folders, then connection dispatch and the final listing checks without a server. The usual path
 * is to build a folder, wrap it in a source, list it, and hand the resulting items back to that
 * source for reading or comparison. Items are snapshots of path, size and modification time, so a
 * test can alter the disk or a copied item afterwards and see the mismatch noticed. Refusals are
 * compared by their exact English text in nearly all cases, which also shows which check fired
 * first.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/transfer.hpp"

using namespace wick_core;
using namespace wick_core::source;
namespace fs = std::filesystem;

namespace {

// Yields the text of the error a call throws, or "no error" when it returns normally, so accepted
// and refused cases can share one comparison.
constexpr auto* error_of = &tarnwick_test::error_in_english;

// Parent folders are created first because an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the bytes can be read back as soon as this
// returns.
void touch(const fs::path& path, const std::string& data = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

Source local(const fs::path& folder) { return Source(Source::Local{folder}); }

// Fills in only what the dispatch cases need and leaves the other settings at their defaults, so
// each kind stops at its first unmet requirement. The root doubles as the start address for the
// web kind, which is why "/srv" appears in that error text.
SourceConfig config(std::string kind) {
    SourceConfig c;
    c.kind = std::move(kind);
    c.root = "/srv";
    c.host = "127.0.0.1";
    return c;
}

}  // namespace

TEST(LocalSource, ListsFilesSortedAndSkipsLinksAndSpecialFiles) {
    tarnwick_test::TempDir dir;
    touch(dir.path() / "a" / "z", "zz");
    touch(dir.path() / "a b", "ab");
    touch(dir.path() / "Папка" / "файл.txt", "х");
    // The link targets a folder that holds a file. If links were followed, "link/z" would turn up
    // as an extra item.
    fs::create_symlink(dir.path() / "a", dir.path() / "link");
    // Opening a pipe for reading blocks until a writer appears, so the listing has to judge this
    // entry by its type.
    ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    std::vector<transfer::Event> events;
    auto observation = transfer::observe([&](const transfer::Event& e) { events.push_back(e); });
    std::vector<std::uint64_t> progress;
    // The skip reasons are worded while the listing runs, so the language must be set around this
    // call and not around the later comparisons.
    Listing listing = i18n::with_language(i18n::Language::English, [&] {
        return local(dir.path()).list_with_progress([&](std::uint64_t n) { progress.push_back(n); });
    });
    std::vector<std::string> paths;
    for (const auto& item : listing.items) paths.push_back(item.path);
    // Order goes by path component, not by raw bytes: "a" sorts before "a b", so "a/z" comes
    // first. A plain string comparison would reverse the two, because a space is smaller than a
    // slash.
    EXPECT_EQ(paths, (std::vector<std::string>{"a/z", "a b", "Папка/файл.txt"}));
    EXPECT_EQ(listing.items[0].size, 2u);
    // Progress is the running number of files found. The link and the pipe add no call.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{1, 2, 3}));
    // Folder iteration order is unspecified, so skipped names and reasons are sorted before
    // comparing.
    std::sort(listing.skipped.begin(), listing.skipped.end());
    EXPECT_EQ(listing.skipped, (std::vector<std::string>{"link", "pipe"}));
    std::vector<std::string> reasons;
    for (const auto& e : events) reasons.push_back(e.path + ":" + e.reason);
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::string>{"link:Symbolic link", "pipe:Special file"}));
}

TEST(LocalSource, ListingLimits) {
    tarnwick_test::TempDir only_links;
    fs::create_symlink("/etc", only_links.path() / "l");
    EXPECT_EQ(error_of([&] { local(only_links.path()).list(); }),
              "No regular files found; empty snapshots are not published");

    tarnwick_test::TempDir deep;
    fs::path p = deep.path();
    // Adds 63 folders, levels 1 to 63, which leaves the file itself at level 64, the deepest one
    // accepted.
    for (int level = 1; level < 64; ++level) p /= "d";
    touch(p / "f");  // level 64
    EXPECT_EQ(local(deep.path()).list().items.size(), 1u);
    fs::create_directories(p / "e");  // a folder at level 64 is fine, its entries are level 65
    touch(p / "e" / "g");
    EXPECT_EQ(error_of([&] { local(deep.path()).list(); }), "Directory nesting limit exceeded");

    tarnwick_test::TempDir bad_name;
    touch(bad_name.path() / "a:b");
    // One unacceptable name fails the whole listing instead of being skipped. Only the fact of an
    // error is checked, not its wording.
    EXPECT_NE(error_of([&] { local(bad_name.path()).list(); }), "no error");
}

TEST(LocalSource, FileCountLimitCountsSkippedEntries) {
    tarnwick_test::TempDir dir;
    for (int i = 0; i < 100000; ++i) {
        // Each descriptor is closed straight away, so creating 100,000 files does not run into the
        // limit on open files.
        int fd = ::open((dir.path() / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(local(dir.path()).list().items.size(), 100000u);
    // The link is no regular file, yet it is entry 100,001 and pushes the folder over the limit.
    fs::create_symlink("/etc", dir.path() / "link");
    EXPECT_EQ(error_of([&] { local(dir.path()).list(); }), "File count limit exceeded");
}

TEST(LocalSource, ReadsChecksAndRefusesReplacedFiles) {
    tarnwick_test::TempDir dir;
    touch(dir.path() / "f.txt", "hello");
    Source source = local(dir.path());
    Item item = source.list().items.at(0);
    auto reader = source.read(item);
    // The buffer is larger than the file on purpose: the read stops at the end of the file and
    // returns 5, and the resize trims the 16 bytes to "hello".
    std::string data(16, '\0');
    data.resize(io::read_full(*reader, io::MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()), data.size())));
    EXPECT_EQ(data, "hello");
    EXPECT_TRUE(source.unchanged(item));
    auto digest = Sha256();
    digest.update("hello");
    auto bytes = digest.finish();
    EXPECT_TRUE(source.matches_after_read(item, bytes));

    Item moved = item;
    // Path, size and content still match, so a different modification time alone is enough to
    // count as changed.
    moved.modified += 1;
    EXPECT_FALSE(source.unchanged(moved));
    EXPECT_FALSE(source.matches_after_read(moved, bytes));  // only SFTP re-reads

    fs::remove(dir.path() / "f.txt");
    // The item still names this path, but a link leading outside the root now sits there. Reading
    // must refuse it, and the comparison throws instead of returning false because the entry is no
    // longer a regular file.
    fs::create_symlink("/etc/hostname", dir.path() / "f.txt");
    EXPECT_EQ(error_of([&] { source.read(item); }), "Source changed or left root");
    EXPECT_EQ(error_of([&] { source.unchanged(item); }), "Source type changed");
}

TEST(LocalSource, ArchiveFolderMustLieOutside) {
    tarnwick_test::TempDir dir;
    fs::create_directories(dir.path() / "src" / "archives");
    fs::create_directories(dir.path() / "src-archives");
    Source source = local(dir.path() / "src");
    EXPECT_EQ(error_of([&] { source.validate_store(dir.path() / "src"); }),
              "Archive storage must be outside the source directory");
    EXPECT_EQ(error_of([&] { source.validate_store(dir.path() / "src" / "archives"); }),
              "Archive storage must be outside the source directory");
    // This sibling shares the leading text "src" with the source but is not inside it, so
    // containment has to be decided by whole path components.
    EXPECT_EQ(error_of([&] { source.validate_store(dir.path() / "src-archives"); }), "no error");
}

TEST(BundleSource, PrefixesSiteAndDatabaseAndRoutesReads) {
    tarnwick_test::TempDir site;
    touch(site.path() / "index.html", "page");
    auto dump = storage::temp_dir("tarnwick-db-");
    touch(dump.path() / "mysql.sql", "dump");
    database::DatabaseSummary summary;
    summary.path = "database/mysql.sql";
    Source::Bundle bundle;
    bundle.site = std::make_unique<Source>(local(site.path()));
    // The capture takes ownership of the temporary folder, so the dump file has to be written
    // before this move.
    bundle.dump = std::make_unique<database::DumpCapture>(database::DumpCapture{summary, std::move(dump)});
    Source source(std::move(bundle));
    Listing listing = source.list();
    ASSERT_EQ(listing.items.size(), 2u);
    EXPECT_EQ(listing.items[0].path, "database/mysql.sql");
    EXPECT_EQ(listing.items[1].path, "site/index.html");
    EXPECT_TRUE(source.unchanged(listing.items[0]));
    EXPECT_TRUE(source.unchanged(listing.items[1]));
    // The "site/" prefix exists only in the bundle's listing. It is removed to get the path the
    // inner site source knows.
    EXPECT_EQ(source.remote_item(listing.items[1]).path, "index.html");
    EXPECT_FALSE(source.is_sftp_item(listing.items[1]));
    EXPECT_FALSE(source.streams_sftp());
    EXPECT_EQ(source.database_summary()->path, "database/mysql.sql");

    // A site without files fails although the dump has files.
    tarnwick_test::TempDir empty;
    Source::Bundle hollow;
    hollow.site = std::make_unique<Source>(local(empty.path()));
    auto dump2 = storage::temp_dir("tarnwick-db-");
    touch(dump2.path() / "mysql.sql", "dump");
    hollow.dump = std::make_unique<database::DumpCapture>(database::DumpCapture{summary, std::move(dump2)});
    EXPECT_EQ(error_of([&] { Source(std::move(hollow)).list(); }),
              "No regular files found; empty snapshots are not published");
}

TEST(Dispatch, KindsThatConnectOrTestNothingHere) {
    struct Case {
        std::string kind;
        std::string connect;
        std::string check;
    };
    // Each row gives the kind, the error from connecting and the error from the connection check.
    // The two calls dispatch separately, so a kind can fail differently in each.
    const Case cases[] = {
        // The Kubernetes check refuses a short password before anything runs.
        {"kubernetes", "Source protocol not implemented in this version",
         "Пароль копии Kubernetes должен содержать не менее 12 символов / Use at least 12 characters"},
        {"database", "Source protocol not implemented in this version", "This connection type is no longer supported"},
        {"local", "Source protocol not implemented in this version", "This connection type is no longer supported"},
        // FTP checks its settings before any network traffic.
        {"ftps", "Enter the FTP username", "Enter the FTP username"},
        // The web capture checks its start URL before any network traffic.
        {"http", "Enter a complete URL such as https://example.com/: Invalid URL: \"/srv\"",
         "Enter a complete URL such as https://example.com/: Invalid URL: \"/srv\""},
        // S3 checks its settings before any network traffic.
        {"s3", "Enter the S3 region", "Enter the S3 region"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { Source::connect(config(c.kind), SecretString()); }), c.connect) << c.kind;
        EXPECT_EQ(error_of([&] { check_connection(config(c.kind), SecretString()); }), c.check) << c.kind;
    }
    // SFTP checks its settings before any network traffic.
    SourceConfig sftp = config("sftp");
    EXPECT_EQ(error_of([&] { Source::connect(sftp, SecretString()); }), "Confirm the server fingerprint first");
    sftp.parallel_downloads = 17;
    // The fingerprint is still unconfirmed here, so this message shows that the download count is
    // checked before it. The relative root below likewise wins over the missing fingerprint.
    EXPECT_EQ(error_of([&] { Source::connect(sftp, SecretString()); }), "Set between 1 and 16 parallel downloads");
    sftp.parallel_downloads = 4;
    sftp.root = "relative";
    EXPECT_EQ(error_of([&] { Source::connect(sftp, SecretString()); }),
              "Choose a folder on the server or enter an absolute path");
}

// The final checks of every listing, over made-up listings: no disk needed
// for 100 GiB or 100,000 entries.
TEST(Listing, FinalChecksHoldTheSnapshotLimits) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> sizes;
        std::size_t files = 0;  // further files of 0 bytes
        std::size_t skipped = 0;
        std::string error;
    };
    // Limits are inclusive, and skipped entries count: 99,999 files plus one link make exactly
    // 100,000. In the 64-bit case, 1 + UINT64_MAX would wrap to 0 and look tiny, so the total must
    // be guarded against overflow.
    const Case cases[] = {
        {"exactly 100 GiB", {MAX_SNAPSHOT_BYTES}, 0, 0, "no error"},
        {"exactly 100 GiB in two files", {MAX_SNAPSHOT_BYTES - 1, 1}, 0, 0, "no error"},
        {"one byte more", {MAX_SNAPSHOT_BYTES, 1}, 0, 0, "MVP snapshot limit: 100 GiB"},
        {"a sum beyond 64 bits", {1, UINT64_MAX}, 0, 0, "MVP snapshot limit: 100 GiB"},
        {"100,000 entries", {}, MAX_ENTRIES - 1, 1, "no error"},
        {"one entry more", {}, MAX_ENTRIES, 1, "File count limit exceeded"},
        {"only skipped entries", {}, 0, 1, "No regular files found; empty snapshots are not published"},
    };
    for (const Case& c : cases) {
        Listing listing;
        // Naming items after their size keeps the paths distinct within a case, as no row repeats
        // a size.
        for (std::uint64_t size : c.sizes) listing.items.push_back(Item{"f" + std::to_string(size), size, 0});
        for (std::size_t i = 0; i < c.files; ++i) listing.items.push_back(Item{"n/" + std::to_string(i), 0, 0});
        for (std::size_t i = 0; i < c.skipped; ++i) listing.skipped.push_back("link" + std::to_string(i));
        EXPECT_EQ(error_of([&] { finish_listing(listing); }), c.error) << c.name;
    }

    // What passes comes back in the listing order.
    Listing listing{{Item{"b", 1, 0}, Item{"a/z", 1, 0}, Item{"a b", 1, 0}}, {}};
    // Sorting happens in place on the listing passed in, so the result is read from the same
    // object.
    finish_listing(listing);
    std::vector<std::string> paths;
    for (const auto& item : listing.items) paths.push_back(item.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a/z", "a b", "b"}));
}
