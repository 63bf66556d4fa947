// The window program's data directory: which folder it picks, the lock files
// that keep a second program and the updater out, the one-time copy of the
// prototype catalog and the stored interface language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/memory_store.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "tarnwick_iced/system/catalog.hpp"
#include "tarnwick_iced/form/form.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/jobs/recovery.hpp"

namespace {

namespace catalog = tarnwick_iced::catalog;
namespace fs = std::filesystem;
namespace i18n = wick_core::i18n;
using wick_desktop::sqlite::Connection;

// Compared whole where a second window program is refused, and only as the beginning of the
// message where the desktop catalog lock is held.
constexpr const char* ANOTHER = "Another instance of Пелко is using this catalog";

using tarnwick_test::Env;

// Each opening gets a new MemoryStore, so nothing kept in one carries over to the next. What
// survives between openings comes from the directory.
catalog::Opened open(const fs::path& dir, bool for_update = false) {
    return catalog::open(dir, for_update, std::make_shared<tarnwick_test::MemoryStore>());
}

// Creates the parent folders too. The file stays empty, so default_dir() has to decide by which
// files exist and not by what they contain.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    tarnwick_test::write_file(path, "");
}

// A prototype catalog with two projects and three jobs.
void write_prototype(const fs::path& dir, const char* extra_sql = "") {
    fs::create_directories(dir);
    Connection proto = Connection::open(dir / "iced-catalog.sqlite", wick_desktop::sqlite::Mode::read_write_create);
    proto.execute(
        "CREATE TABLE projects(id TEXT, name TEXT, url TEXT);"
        "CREATE TABLE jobs(id TEXT, project_id TEXT, started INTEGER, status TEXT, error TEXT);"
        "INSERT INTO projects VALUES('p1','Blog','https://blog.example.org/'),('p2','Shop','https://shop.example.org/');"
        "INSERT INTO jobs VALUES('j1','p1',100,'completed',NULL),('j2','p1',200,'failed','timed out'),"
        "('j3','p2',300,'running',NULL);");
    // Runs after the tables are filled, so a test can add rows of its own to the standard ones,
    // such as a job with a null project_id.
    proto.execute(extra_sql);
}

// Reads the stored JSON through the opened catalog's own connection. An empty result means there
// is no such row, which the tests use to check deletions.
std::optional<wick_desktop::recovery::Job> job(catalog::Opened& opened, const char* id) {
    return opened.state->catalog.with([&](Connection& c) -> std::optional<wick_desktop::recovery::Job> {
        auto select = c.prepare("SELECT json FROM jobs WHERE id=?1");
        select.bind(1, id);
        if (!select.step()) return std::nullopt;
        return wick_desktop::recovery::Job::parse(select.text(0));
    });
}

std::optional<wick_desktop::Profile> project(catalog::Opened& opened, const char* id) {
    return opened.state->catalog.with([&](Connection& c) { return wick_desktop::profiles::find(c, id); });
}

}  // namespace

TEST(DataDirectory, DefaultFolder) {
    tarnwick_test::TempDir dir;
    const fs::path xdg = dir.path() / "xdg";
    const fs::path home = dir.path() / "home";
    {
        Env a("XDG_DATA_HOME", xdg.string()), b("HOME", home.string());
        // With both variables set, XDG_DATA_HOME wins over HOME.
        EXPECT_EQ(catalog::default_dir(), xdg / "app.tarnwick.iced.production");
    }
    // Unset, empty and relative values are all treated alike: the folder is then built from HOME
    // with .local/share.
    for (std::optional<std::string> ignored : {std::optional<std::string>(), std::optional<std::string>(""),
                                               std::optional<std::string>("relative/share")}) {
        Env a("XDG_DATA_HOME", ignored), b("HOME", home.string());
        EXPECT_EQ(catalog::default_dir(), home / ".local/share/app.tarnwick.iced.production");
    }
    {
        Env a("XDG_DATA_HOME", std::nullopt), b("HOME", std::nullopt);
        EXPECT_EQ(tarnwick_test::error_in_english([] { catalog::default_dir(); }), "Local data directory not found");
        // Called a second time because the line above compares only the message; this one checks
        // the type of the error.
        EXPECT_THROW(catalog::default_dir(), wick_core::Error);
    }
    // The earlier program's folder is used while only it has a catalog.
    Env a("XDG_DATA_HOME", xdg.string());
    // The current folder exists but is empty. That must not be enough to choose it over the
    // earlier program's folder, which has a catalog.
    fs::create_directories(xdg / "app.tarnwick.iced.production");
    touch(xdg / "app.tarnwick.desktop/catalog.sqlite");
    EXPECT_EQ(catalog::default_dir(), xdg / "app.tarnwick.desktop");
    // Now both folders hold a catalog and the current one wins, even though it has only the
    // prototype's file.
    touch(xdg / "app.tarnwick.iced.production/iced-catalog.sqlite");
    EXPECT_EQ(catalog::default_dir(), xdg / "app.tarnwick.iced.production");
    // Removed so that the last case rests on catalog.sqlite alone: either file name is enough to
    // keep the current folder.
    fs::remove(xdg / "app.tarnwick.iced.production/iced-catalog.sqlite");
    touch(xdg / "app.tarnwick.iced.production/catalog.sqlite");
    EXPECT_EQ(catalog::default_dir(), xdg / "app.tarnwick.iced.production");
}

TEST(DataDirectory, LocksKeepOtherProgramsOut) {
    tarnwick_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    {
        catalog::Opened first = open(data);
        // Only the owner may read, write or enter the folder, which is mode 0700. The mask leaves
        // just the nine permission bits to compare.
        EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
        // A second window program is refused, the first goes on.
        const std::string refused = tarnwick_test::error_in_english([&] { open(data); });
        EXPECT_EQ(refused, ANOTHER);
        // Writes to the catalog through the first instance, which shows that the refused attempt
        // left it usable.
        EXPECT_TRUE(catalog::set_language(*first.state, i18n::Language::English));
        // The shared update lock went when the opening ended.
        EXPECT_NO_THROW(catalog::lock_update(data, true));
    }
    {
        // While the updater holds update.lock, only the program it started opens.
        wick_desktop::LockFile updater = catalog::lock_update(data, true);
        EXPECT_EQ(tarnwick_test::error_in_english([&] { open(data); }),
                  "An update of Пелко is being installed. Start Пелко again when the installation has finished");
        // `updater` is still in scope here, so the opening succeeds because of its for_update
        // argument and not because the lock has gone.
        EXPECT_NO_THROW(open(data, true));
    }
    {
        // A failed opening releases the locks it took.
        wick_desktop::LockFile desktop = wick_desktop::lock_catalog(data);
        EXPECT_TRUE(tarnwick_test::error_in_english([&] { open(data); }).starts_with(ANOTHER));
        // Taking both window program locks directly shows that the refused opening kept neither,
        // although `desktop` is still held.
        EXPECT_NO_THROW(catalog::lock_iced(data));
        EXPECT_NO_THROW(catalog::lock_update(data, true));
    }
    // A symbolic link in place of the data directory is refused.
    fs::create_directory_symlink(data, dir.path() / "link");
    // The link leads to a directory that opened normally above, so the link itself is the only
    // reason left to refuse.
    EXPECT_EQ(tarnwick_test::error_in_english([&] { open(dir.path() / "link"); }), "Choose a working folder that is not a symbolic link");
}

TEST(DataDirectory, PrototypeCatalogIsCopiedOnce) {
    tarnwick_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    // Only the prototype file exists at this point; the opening below has to create the catalog
    // and fill it.
    write_prototype(data);
    {
        catalog::Opened opened = open(data);
        auto blog = project(opened, "p1");
        ASSERT_TRUE(blog);
        EXPECT_EQ(blog->name, "Blog");
        EXPECT_EQ(blog->source.kind, "http");
        // The prototype had a single url column. It becomes an http source whose root is that
        // address.
        EXPECT_EQ(blog->source.root, "https://blog.example.org/");
        EXPECT_FALSE(blog->database);
        auto completed = job(opened, "j1");
        ASSERT_TRUE(completed);
        EXPECT_EQ(completed->status, "running");  // checked again by start-up recovery
        EXPECT_EQ(completed->kind, "backup");
        EXPECT_EQ(completed->profile_id, "p1");
        EXPECT_EQ(completed->started_at, 100u);
        // The prototype's jobs table has no archive folder, so the copy fills it in from the
        // catalog's root.
        EXPECT_EQ(completed->archive_dir, opened.state->root / "archives");
        EXPECT_FALSE(completed->error);
        // Only the completed job changes its status for the new check; a failed one stays failed
        // and keeps its error text.
        EXPECT_EQ(job(opened, "j2")->status, "failed");
        EXPECT_EQ(job(opened, "j2")->error, "timed out");
        // The user renames one project and deletes another.
        opened.state->catalog.with([](Connection& c) {
            // These deletions tell a single copy from a repeated one. Copying whatever rows are
            // missing would bring p2 and j3 back at the next opening.
            c.execute("DELETE FROM profiles WHERE id='p2'; DELETE FROM jobs WHERE id='j3';");
        });
    }
    // The first `opened` has left its scope, so its locks are released. Were it still alive, this
    // opening would be refused as another instance.
    catalog::Opened again = open(data);
    EXPECT_FALSE(project(again, "p2"));
    EXPECT_FALSE(job(again, "j3"));
    // The prototype is read only.
    EXPECT_TRUE(fs::exists(data / "iced-catalog.sqlite"));
}

TEST(DataDirectory, PrototypeCopyNeverOverwritesAndRollsBackOnFailure) {
    tarnwick_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    // An existing project with a prototype's id stays as it is.
    {
        // There is no prototype yet. This opening must not count the copy as done, or the
        // prototype written below would never be picked up.
        catalog::Opened opened = open(data);
        wick_desktop::Profile mine{"p1", "Mine", "", tarnwick_iced::form::blank_source("sftp"), std::nullopt, false};
        opened.state->catalog.with([&](Connection& c) {
            c.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", mine.id, mine.compact());
        });
    }
    // A job without text where text is expected fails the whole copy.
    write_prototype(data, "INSERT INTO jobs VALUES('j4',NULL,400,'failed',NULL);");
    // "no error" is the helper's result when nothing was thrown, so this asks only that the
    // opening fails, whatever the message.
    EXPECT_NE(tarnwick_test::error_in_english([&] { open(data); }), "no error");
    {
        // Looks at the file directly and read only, because catalog::open() would start the copy
        // again and change what is being checked.
        Connection check = Connection::open(data / "catalog.sqlite", wick_desktop::sqlite::Mode::read_only);
        auto marker = check.prepare("SELECT count(*) FROM settings WHERE key='iced_prototype_migrated'");
        ASSERT_TRUE(marker.step());
        // count(*) yields a row even when nothing matches, so step() succeeds and the 0 is the
        // finding: the copy is not marked as done.
        EXPECT_EQ(marker.integer(0), 0);
        auto copied = check.prepare("SELECT count(*) FROM profiles WHERE id='p2'");
        ASSERT_TRUE(copied.step());
        // p2 is a valid row, yet it is absent because of the bad job j4. Projects, jobs and the
        // marker stand or fall together.
        EXPECT_EQ(copied.integer(0), 0);
    }
    // Mended, the next start copies it.
    {
        Connection proto = Connection::open(data / "iced-catalog.sqlite", wick_desktop::sqlite::Mode::read_write_create);
        proto.execute("DELETE FROM jobs WHERE id='j4';");
    }
    catalog::Opened opened = open(data);
    // The id clash skips p1 only: the user's "Mine" is kept over the prototype's "Blog", while p2
    // is still copied.
    EXPECT_EQ(project(opened, "p1")->name, "Mine");
    EXPECT_EQ(project(opened, "p2")->name, "Shop");
    EXPECT_EQ(job(opened, "j3")->status, "running");
}

TEST(DataDirectory, InterfaceLanguage) {
    tarnwick_test::TempDir dir;
    catalog::Opened opened = open(dir.path() / "data");
    // Dereferences the result, so it may be used only while reading succeeds; the poisoned case at
    // the end calls language() itself.
    auto stored = [&] { return *catalog::language(*opened.state); };
    EXPECT_EQ(stored(), i18n::Language::Russian);  // no row
    ASSERT_TRUE(catalog::set_language(*opened.state, i18n::Language::English));
    EXPECT_EQ(stored(), i18n::Language::English);
    // The stored value is matched with its case: 'EN' is not recognised, and an unrecognised value
    // reads as Russian instead of failing.
    opened.state->catalog.with([](Connection& c) { c.execute("UPDATE settings SET value='EN' WHERE key='ui_language'"); });
    EXPECT_EQ(stored(), i18n::Language::Russian);
    ASSERT_TRUE(catalog::set_language(*opened.state, i18n::Language::Russian));
    EXPECT_EQ(stored(), i18n::Language::Russian);
    opened.state->catalog.poison();
    // A poisoned catalog is reported as an error in the result. It is neither thrown nor hidden
    // behind the Russian default that a missing row gets.
    EXPECT_EQ(catalog::language(*opened.state).error(), "poisoned lock: another task failed inside");
}
