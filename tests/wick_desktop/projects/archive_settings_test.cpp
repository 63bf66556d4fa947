// The archive folder setting: the default, canonical choices, the folders it
// must stay out of, read-only and small volumes, and going back to the
// default. A refused choice leaves the setting as it was.
#include <sys/mount.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/copies.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "support/tmpfs.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/projects/archive_settings.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace settings = wick_desktop::archive_settings;
using tarnwick_test::error_in_english;

// Runs the archive folder setting against real folders and small tmpfs volumes, comparing each
// refusal's full text and then reading the setting back. Most tests call the settings functions
// directly on a bare catalog through `ArchiveFolder`; the last one goes through
// `set_archive_directory` with a whole application state, where the operation lock and the
// projects' source folders count too. The environment registered here has to exist before the
// tests run, as several of them mount and remount volumes. GoogleTest takes ownership of the
// object, so it must not be deleted.
const auto* const MOUNTS = ::testing::AddGlobalTestEnvironment(new tarnwick_test::PrivateMounts);

class ArchiveFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonical from the start, because the tests compare `root` with the canonical paths that
        // the setting returns. `data` is appended afterwards, as `canonical` fails on a path that
        // does not exist yet.
        root = fs::canonical(dir.path()) / "data";
        fs::create_directories(root / "archives");
        fs::create_directories(root / "work" / "job");
        catalog.emplace(wick_desktop::sqlite::Connection::open(root / "catalog.sqlite",
                                                               wick_desktop::sqlite::Mode::read_write_create));
        settings::init(*catalog);
    }
    // `std::nullopt` asks for the default folder. A refusal is thrown, and `stay_out` holds the
    // folders the choice must not be in.
    fs::path set(const std::optional<fs::path>& chosen, const std::vector<fs::path>& stay_out = {}) {
        return settings::set_directory(*catalog, root, chosen, stay_out);
    }
    // Names in `folder` other than the ones the test made.
    static std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> names;
        // Looks only for names with the write check's prefix, directly in `folder`. An empty
        // result means the check has removed its own file, whatever else lies there.
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(".tarnwick-write-check-"))
                names.push_back(entry.path().filename());
        return names;
    }

    tarnwick_test::TempDir dir;
    fs::path root;
    // Optional because the connection can be opened only once `SetUp` has made the folder.
    // Declared after `dir`, it is closed before `dir` is destroyed.
    std::optional<wick_desktop::sqlite::Connection> catalog;
};

TEST_F(ArchiveFolder, DefaultsToTheArchivesFolderOfTheDataRoot) {
    EXPECT_EQ(settings::directory(*catalog, root), root / "archives");
}

TEST_F(ArchiveFolder, StoresTheCanonicalFolderOfAChoice) {
    const fs::path target = dir.path() / "backups";
    fs::create_directories(target);
    fs::create_directory_symlink(target, dir.path() / "link");
    // The link is resolved when the choice is stored, so pointing it elsewhere later does not move
    // the archives.
    EXPECT_EQ(set(dir.path() / "link"), fs::canonical(target));
    EXPECT_EQ(settings::directory(*catalog, root), fs::canonical(target));
    EXPECT_TRUE(leftovers(target).empty());

    // The data root itself is allowed; its work folder is not.
    EXPECT_EQ(set(root), root);
    EXPECT_EQ(settings::directory(*catalog, root), root);
}

TEST_F(ArchiveFolder, RefusalsLeaveTheSettingAsItWas) {
    // A folder other than the default is set first. Otherwise a refusal that wrongly reset the
    // setting would look the same as one that left it alone.
    const fs::path kept = dir.path() / "kept";
    fs::create_directories(kept);
    set(kept);
    const fs::path site = dir.path() / "site";
    fs::create_directories(site / "public");
    tarnwick_test::write_file(dir.path() / "file", "x");

    struct Case {
        fs::path chosen;
        std::vector<fs::path> stay_out;
        std::string message;
    };
    // The folder itself is refused as well as anything below it, both for `work` and for a source
    // folder. `gone` does not exist: such an entry must neither raise an error nor keep the next
    // one, `site`, from being checked.
    const Case cases[] = {
        {root / "work", {}, "Choose an archive folder outside the app's temporary files"},
        {root / "work" / "job", {}, "Choose an archive folder outside the app's temporary files"},
        {site / "public", {dir.path() / "gone", site}, "Choose an archive folder outside the site's source folder"},
        {site, {site}, "Choose an archive folder outside the site's source folder"},
        {dir.path() / "file", {}, "Choose an archive folder"},
        {dir.path() / "missing",
         {},
         "The archive folder is unavailable. Choose an existing folder.: No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_in_english([&] { set(c.chosen, c.stay_out); }), c.message) << c.chosen;
        EXPECT_EQ(settings::directory(*catalog, root), fs::canonical(kept));
    }
    // A folder that only shares a name prefix with the work folder is fine.
    fs::create_directories(root / "workspace");
    // Holds only if paths are compared by whole components; as plain text, `workspace` begins with
    // `work`.
    EXPECT_EQ(set(root / "workspace"), root / "workspace");
}

TEST_F(ArchiveFolder, ReadOnlyAndSmallVolumesAreRefused) {
    // At 1 MiB this volume is both read-only and below the 32 MiB needed, so the message shows
    // which check comes first. The second volume has only the size against it, and the third, with
    // 64 MiB, has room enough.
    tarnwick_test::Tmpfs read_only(1 << 20);
    if (!read_only.refusal().empty()) GTEST_SKIP() << read_only.refusal();
    ASSERT_EQ(::mount(nullptr, read_only.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    tarnwick_test::Tmpfs writable_but_small(1 << 20);
    tarnwick_test::Tmpfs large(64ull << 20);

    // A small read-only volume is refused for what it is, not for its size;
    // a small one in the setting's words, not a job's.
    EXPECT_EQ(error_in_english([&] { set(read_only.path()); }),
              "Cannot write to the archive folder: Read-only file system");
    EXPECT_EQ(error_in_english([&] { set(writable_but_small.path()); }),
              "The drive of this folder is too full: Пелко needs at least 32 MiB of free space there. Choose a folder "
              "on another drive or free up space.");
    // The refusal for lack of space must leave no check file behind either.
    EXPECT_TRUE(leftovers(writable_but_small.path()).empty());
    EXPECT_EQ(settings::directory(*catalog, root), root / "archives");
    EXPECT_EQ(set(large.path()), large.path());
    EXPECT_TRUE(leftovers(large.path()).empty());
}

TEST_F(ArchiveFolder, GoingBackToTheDefaultDeletesTheRowAfterTheSameChecks) {
    const fs::path chosen = dir.path() / "chosen";
    fs::create_directories(chosen);
    set(chosen);
    // The default folder is missing: going back is refused like any choice.
    fs::remove(root / "archives");
    EXPECT_EQ(error_in_english([&] { set(std::nullopt); }),
              "The archive folder is unavailable. Choose an existing folder.: No such file or directory");
    // The row is still there: it may be deleted only after the default folder has passed the
    // checks.
    EXPECT_EQ(settings::directory(*catalog, root), fs::canonical(chosen));

    fs::create_directories(root / "archives");
    EXPECT_EQ(set(std::nullopt), root / "archives");
    // Asks the table itself, since `directory` gives the same answer for no row and for a row that
    // holds the default path.
    auto& rows = catalog->cached("SELECT COUNT(*) FROM settings WHERE key='archive_dir'");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.integer(0), 0);
    // The cached statement belongs to the connection and has stopped on a row. Until it is reset,
    // it keeps its read transaction open.
    rows.reset();
}

// The settings page's change: refused at once while another operation
// runs, kept out of every local project's source folder, and a full disk
// refused in the setting's words.
TEST(ArchiveFolderSetting, RefusalsOfTheSettingsPage) {
    tarnwick_test::CatalogFixture fixture;
    auto& state = *fixture.state;
    const fs::path site = fs::canonical(fixture.dir.path()) / "site";
    fs::create_directories(site / "public");
    auto local = tarnwick_test::sftp_project("6b1e2d3c-4a5f-4e6d-8c7b-9a0b1c2d3e4f");
    // A local source makes `site` a folder the archives must stay out of; here the function takes
    // it from the catalog instead of from an argument.
    local.source.kind = "local";
    local.source.root = site.string();
    tarnwick_test::insert_project(state, local);
    tarnwick_test::Tmpfs disk(64ull << 20);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    // Room for the reserve but no file left to create.
    ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT, "size=64m,nr_inodes=2"), 0);
    tarnwick_test::write_file(disk.path() / "last", "x");

    struct Case {
        const char* name;
        fs::path chosen;
        bool busy;
        std::string message;
    };
    const Case cases[] = {
        {"another operation", site.parent_path(), true,
         "You can change the archive folder when the current operation finishes"},
        {"a local project's source", site / "public", false,
         "Choose an archive folder outside the site's source folder"},
        {"a full disk", disk.path(), false,
         "The drive of this folder is too full: Пелко needs at least 32 MiB of free space there. Choose a folder on "
         "another drive or free up space."},
    };
    for (const auto& c : cases) {
        // Held until the end of this pass through the loop, so the lock is free again for the next
        // case.
        auto held = c.busy ? state.operation_lock.try_acquire() : std::nullopt;
        auto changed = wick_core::i18n::with_language(wick_core::i18n::Language::English,
                                                      [&] { return wick_desktop::set_archive_directory(state, c.chosen); });
        EXPECT_EQ(changed.error(), c.message) << c.name;
        EXPECT_EQ(fixture.catalog([&](auto& db) { return settings::directory(db, state.root); }), state.root / "archives")
            << c.name;
    }
    // The same folder that was refused while the lock was held, so the lock alone was the reason.
    // It also shows that a folder containing a project's source is allowed, while one inside it is
    // not.
    EXPECT_TRUE(wick_desktop::set_archive_directory(state, site.parent_path()).ok());
    EXPECT_TRUE(state.operation_lock.try_acquire()) << "the change kept the operation lock";
}

}  // namespace
