// The credential store against a real Secret Service (gnome-keyring-daemon in
// its own dbus-run-session, unlocked with a test password): items written,
// read, replaced and deleted through libsecret; the two-phase writes of a
// save, committed and abandoned; older-form items; project deletion; and no
// secret in the clear in any file afterwards. Failures of the store itself
// are driven through the in-memory store.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/dbus.hpp"
#include "support/memory_store.hpp"
#include "support/messages.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"
#include "wick_core/uuid.hpp"
#include "support/copies.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/jobs/backup_run.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/jobs/deletion.hpp"
#include "wick_desktop/projects/project_save.hpp"
#include "wick_desktop/jobs/recovery.hpp"
#include "wick_desktop/catalog/sqlite.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace wick_desktop::credentials {
// Failures name the items, not their bytes.
void PrintTo(const Entry& entry, std::ostream* out) { *out << entry.service << " " << entry.account; }
}  // namespace wick_desktop::credentials

namespace {

namespace fs = std::filesystem;
namespace credentials = wick_desktop::credentials;
using credentials::Entry;
using tarnwick_test::error_in_english;
using wick_desktop::Secret;
using wick_desktop::sqlite::Connection;

// The canary: a secret that must never be found in the clear in a file.
constexpr std::string_view CANARY = "canary-Секрет-\"quoted\"-7f3a9c";

// One daemon serves the whole suite, while each test gets its own data folder, catalog and project
// id. Items left by one test stay in the shared keyring, so a test may count on its own project's
// items but not on an empty keyring.
class KeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning early leaves keyring null, which SetUp reads as the sign to skip the test.
        if (!tarnwick_test::dbus_unavailable().empty() || std::system("command -v gnome-keyring-daemon >/dev/null") != 0)
            return;
        keyring = new tarnwick_test::Keyring();
        // libsecret finds the Secret Service through this variable, so it has to point at the
        // private bus before a test touches the store. Otherwise the items would go to the keyring
        // of whoever runs the tests.
        session = new tarnwick_test::EnvGuard("DBUS_SESSION_BUS_ADDRESS", keyring->address());
    }
    static void TearDownTestSuite() {
        // The guard goes first, so the variable stops naming the private bus before the daemon
        // behind it is stopped.
        delete session;
        delete keyring;
        session = nullptr;
        keyring = nullptr;
    }
    void TearDown() override {
        // A test may end or fail with the keyring locked, and the daemon is shared, so the next
        // test would find it locked. After a skipped SetUp the flag is still false and the null
        // keyring is not touched.
        if (locked) keyring->unlock();
    }
    void lock() {
        keyring->lock();
        locked = true;
    }
    void unlock() {
        keyring->unlock();
        locked = false;
    }
    void SetUp() override {
        if (!keyring) GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
        catalog.emplace(Connection::open(data.path() / "catalog.sqlite", wick_desktop::sqlite::Mode::read_write_create));
        // In WAL mode recent changes may sit in a separate log beside the catalog, which is why
        // the search for clear text at the end covers the whole folder and not just one file.
        catalog->execute("PRAGMA journal_mode=WAL");
        credentials::init(*catalog);
    }

    // The catalog holds the account name under which the secret is stored, not the secret. No
    // value means that no save has recorded one for this service.
    std::optional<std::string> row(std::string_view service) { return credentials::account(*catalog, service, project); }
    // Keeps a missing item (no value) apart from one that holds an empty string. Errors of the
    // store, such as a locked keyring, pass through as exceptions.
    std::optional<std::string> secret_of(const Entry& entry) {
        auto secret = store->get(entry);
        return secret ? std::optional<std::string>(std::string(secret->view())) : std::nullopt;
    }
    // The credential writes of one save of the project, queueing what the
    // store refuses to delete into the catalog.
    credentials::Pending pending_save() {
        // Pending calls the function with the entries it could not delete, from commit() or from
        // its destructor. The function uses this fixture's catalog, so a Pending must not outlive
        // it. The last argument is the project name that goes into the item labels.
        return credentials::Pending(
            store, [this](const std::vector<Entry>& refused) { credentials::queue_deletions(*catalog, refused); },
            "Shop");
    }
    std::vector<Entry> queued() {
        // Rows are read in the order they were queued, and tests that address an entry by its
        // position depend on that.
        auto query = catalog->prepare("SELECT service, account FROM credential_deletions ORDER BY rowid");
        std::vector<Entry> out;
        while (query.step()) out.push_back(Entry{query.text(0), query.text(1)});
        return out;
    }
    // One project save: items first, the rows inside the transaction, the
    // replaced items deleted after the commit.
    void save(std::string_view service, std::string_view secret) {
        credentials::Pending pending = pending_save();
        pending.write(service, project, secret);
        // Declared after pending, so it is destroyed before it. If record() throws, the rows are
        // rolled back first and the new item is dropped afterwards.
        wick_desktop::sqlite::Transaction transaction(*catalog);
        pending.record(*catalog);
        transaction.commit();
        // Has to follow the catalog's commit. Deleting the replaced item earlier would lose the
        // password if the transaction then failed, because the old row would name an item that is
        // gone.
        pending.commit();
    }

    // Static, because the suite-level functions create and destroy them once, outside of any test
    // object.
    static inline tarnwick_test::Keyring* keyring = nullptr;
    static inline tarnwick_test::EnvGuard* session = nullptr;
    // Follows lock() and unlock() of this fixture. A test that locks the keyring object directly
    // bypasses it, and TearDown then does not know about the lock.
    bool locked = false;
    std::shared_ptr<credentials::Store> store = credentials::system_store();
    // Declared before catalog, so the connection is closed before its folder is removed.
    tarnwick_test::TempDir data;
    std::optional<Connection> catalog;
    // A new id per test keeps the accounts of different tests apart in the shared keyring.
    const std::string project = wick_core::uuid::new_v4();
};

TEST_F(KeyringTest, ItemsAreWrittenReadReplacedAndDeleted) {
    const Entry entry{std::string(credentials::SFTP), project + "/" + wick_core::uuid::new_v4()};
    EXPECT_EQ(secret_of(entry), std::nullopt);
    // Removing an item that does not exist is reported by the result and not by an exception,
    // which lets callers tell "nothing there" from "the store refused".
    EXPECT_FALSE(store->remove(entry));

    store->set(entry, CANARY);
    EXPECT_EQ(secret_of(entry), std::string(CANARY));
    // Another service or account is another item.
    EXPECT_EQ(secret_of(Entry{std::string(credentials::FTP), entry.account}), std::nullopt);
    // The bare project id is an account of its own, used by older items. Lookups have to match the
    // whole name, or the two forms would be mixed up.
    EXPECT_EQ(secret_of(Entry{entry.service, project}), std::nullopt);

    store->set(entry, "second");
    EXPECT_EQ(secret_of(entry), "second");
    // One removal is enough after two writes to the same entry. Had the second write added an item
    // beside the first, the read below would still find one.
    EXPECT_TRUE(store->remove(entry));
    EXPECT_EQ(secret_of(entry), std::nullopt);
    // delete_account wants the item gone, so one that is already gone counts as done.
    EXPECT_NO_THROW(credentials::delete_account(*store, entry));
}

TEST_F(KeyringTest, SavingTwiceKeepsOneItemUnderAFreshAccount) {
    save(credentials::SFTP, "first");
    const auto first = row(credentials::SFTP);
    ASSERT_TRUE(first);
    // An account is the project id, a slash and a new UUID. The next check skips the id and the
    // slash, hence size() + 1.
    EXPECT_TRUE(first->starts_with(project + "/"));
    EXPECT_TRUE(wick_core::uuid::is_canonical(first->substr(project.size() + 1)));

    save(credentials::SFTP, CANARY);
    const auto second = row(credentials::SFTP);
    ASSERT_TRUE(second);
    // A new account per save lets the old and the new item exist side by side until the catalog
    // has committed. With one fixed name the write would overwrite the old password before it is
    // certain that the save succeeds.
    EXPECT_NE(*second, *first);
    EXPECT_EQ(secret_of(Entry{std::string(credentials::SFTP), *first}), std::nullopt);
    // The last argument says that the secret is required, so a missing item would be an error here
    // and not an empty string.
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::SFTP, project, true).view(), CANARY);
    EXPECT_EQ(credentials::project_items(*catalog, project),
              (std::vector<Entry>{{std::string(credentials::SFTP), *second}}));
}

TEST_F(KeyringTest, AnAbandonedSaveKeepsTheOldItemAndRemovesTheNewOne) {
    save(credentials::DATABASE, "old password");
    const auto old_account = row(credentials::DATABASE);
    std::string new_account;
    {
        credentials::Pending pending = pending_save();
        pending.write(credentials::DATABASE, project, "new password");
        // The order of these two objects matters. At the end of the block the transaction rolls
        // back first, and then pending drops its item. The other way round, a refused deletion
        // would be queued inside the transaction and lost with it.
        wick_desktop::sqlite::Transaction transaction(*catalog);
        pending.record(*catalog);
        // The uncommitted row is visible on the same connection, so the new account can be noted
        // before the rollback takes it away.
        new_account = *row(credentials::DATABASE);
        EXPECT_EQ(secret_of(Entry{std::string(credentials::DATABASE), new_account}), "new password");
        // The project row is refused here: no commit, both are dropped.
    }
    EXPECT_EQ(row(credentials::DATABASE), old_account);
    EXPECT_EQ(secret_of(Entry{std::string(credentials::DATABASE), new_account}), std::nullopt);
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::DATABASE, project, true).view(), "old password");

    // Written but never recorded (the catalog was never reached): dropped too.
    {
        // There is no record() and no transaction here, so the destructor has to know the item
        // from write() alone.
        credentials::Pending pending = pending_save();
        pending.write(credentials::DATABASE, project, "never recorded");
    }
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::DATABASE, project, true).view(), "old password");
}

TEST_F(KeyringTest, OlderFormItemsAreReadAndMovedByTheNextSave) {
    // Saved before the account table existed: the plain project id.
    const Entry older{std::string(credentials::FTP), project};
    // Written straight to the store, so no catalog row points to it. read() can find it only by
    // falling back to the bare project id as the account.
    store->set(older, "ftp password");
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::FTP, project, true).view(), "ftp password");
    // An FTPS project whose password still sits under the FTP service.
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::FTPS, project, true, credentials::FTP).view(),
              "ftp password");
    // Without the fallback service the same lookup fails, so the FTP item is used for FTPS only
    // when the caller asks for it.
    EXPECT_EQ(error_in_english([&] { credentials::read(*store, *catalog, credentials::FTPS, project, true); }),
              "Could not read the connection password from the system credential store: "
              "No such item in the credential store");

    // The save writes to a fresh account and its commit also deletes the item under the bare id.
    // Otherwise the superseded password would stay in the keyring with nothing naming it.
    save(credentials::FTP, "moved");
    EXPECT_EQ(secret_of(older), std::nullopt);
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::FTP, project, true).view(), "moved");
    // With a row recorded, the older service is no longer looked at.
    store->set(Entry{std::string(credentials::FTP), project}, "stale");
    save(credentials::FTPS, "ftps password");
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::FTPS, project, true, credentials::FTP).view(),
              "ftps password");
    // No row names this item, and the keyring outlives the test, so it is removed by hand.
    store->remove(Entry{std::string(credentials::FTP), project});
}

TEST_F(KeyringTest, MissingItemsReadAsEmptyOnlyWhenNotRequired) {
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::SSH_KEY, project, false).view(), "");
    EXPECT_EQ(error_in_english([&] { credentials::read(*store, *catalog, credentials::S3, project, true); }),
              "Could not read the connection password from the system credential store: "
              "No such item in the credential store");
    // A row naming an item that was removed behind our back reads as missing.
    save(credentials::S3, "s3 secret");
    // The catalog row stays behind and names an item that no longer exists, as if the user had
    // deleted it in a password manager.
    store->remove(Entry{std::string(credentials::S3), *row(credentials::S3)});
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::S3, project, false).view(), "");
}

// The store's own text. read() and write() put their context in front of it, while remove() and
// delete_account() pass it on bare, which is why the tests compare it both ways.
const std::string LOCKED = "The system credential store is locked: unlock it and try again";

// The collection locked (by a locking policy, or the daemon restarted after a
// crash): unlocking needs a prompt, which cannot be shown here, so every call
// fails as locked, none reads an item as missing, and nothing is lost.
TEST_F(KeyringTest, ALockedStoreIsNeverTakenForAMissingItem) {
    save(credentials::SFTP, "site password");
    // The account is noted while the store is open, so the item can be found again after later
    // saves have replaced the row.
    const Entry saved{std::string(credentials::SFTP), *row(credentials::SFTP)};
    auto labels = keyring->labels();
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Пелко · Shop (sftp)"), labels.end());

    lock();
    // Even an optional read has to fail. An empty string would look like a project without a
    // password, and the caller would go on without it.
    for (bool required : {true, false})
        EXPECT_EQ(error_in_english([&] { credentials::read(*store, *catalog, credentials::SFTP, project, required); }),
                  "Could not read the connection password from the system credential store: " + LOCKED);
    // Throws instead of returning false, since false means that there was no such item and a
    // caller would then forget one that still exists.
    EXPECT_EQ(error_in_english([&] { store->remove(saved); }), LOCKED);
    EXPECT_EQ(error_in_english([&] { credentials::delete_account(*store, saved); }), LOCKED);
    {
        credentials::Pending pending = pending_save();
        EXPECT_EQ(error_in_english([&] { pending.write(credentials::SFTP, project, "refused"); }),
                  "Could not save the connection password to the system credential store: " + LOCKED);
        // The refused write leaves nothing to record or roll back, so no row can come to name an
        // item that was never stored.
        EXPECT_TRUE(pending.empty());
    }

    // Locked between a save's write and its commit: the replaced item is
    // queued; locked before an abandoned save's roll-back: its new one is.
    unlock();
    {
        credentials::Pending pending = pending_save();
        pending.write(credentials::SFTP, project, "new password");
        wick_desktop::sqlite::Transaction transaction(*catalog);
        pending.record(*catalog);
        transaction.commit();
        // Locked after the catalog has committed. The save already stands at this point, so
        // commit() may not throw and has to hand the old item to the queue.
        lock();
        pending.commit();
    }
    EXPECT_EQ(queued(), std::vector<Entry>{saved});
    unlock();
    {
        credentials::Pending pending = pending_save();
        pending.write(credentials::DATABASE, project, "abandoned");
        // The destructor at the end of the block meets the locked store. It must not throw, so the
        // new item goes to the queue instead of being dropped.
        lock();
    }
    unlock();
    const auto waiting = queued();
    // The first entry is the replaced SFTP item and the second the abandoned database one. The
    // checks below show that both still exist in the store.
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(secret_of(saved), "site password");
    EXPECT_EQ(secret_of(waiting[1]), "abandoned");
    EXPECT_EQ(credentials::read(*store, *catalog, credentials::SFTP, project, true).view(), "new password");
    for (const auto& item : waiting) store->remove(item);
}

// A refusal made in one language and shown in the other (a worker's error
// in a window switched meanwhile) reads in one language.
TEST_F(KeyringTest, ALockedStoresRefusalKeepsTheLanguageItWasMadeIn) {
    using wick_core::i18n::Language;
    lock();
    const std::pair<Language, std::string> cases[] = {
        {Language::Russian,
         "Не удалось сохранить пароль подключения в хранилище ОС: Хранилище паролей ОС заблокировано: разблокируйте "
         "его и повторите"},
        {Language::English, "Could not save the connection password to the system credential store: " + LOCKED},
    };
    // Each round makes the refusal in one language and then shows it in both, expecting the same
    // text. If the outer sentence were translated when shown and the cause when made, a mixed
    // message would come out.
    for (const auto& [made, expected] : cases) {
        credentials::Pending pending = pending_save();
        std::optional<wick_core::Error> refusal;
        wick_core::i18n::with_language(made, [&] {
            try {
                pending.write(credentials::SFTP, project, "refused");
            } catch (const wick_core::Error& error) {
                // Copied out of the handler, because the error has to be rendered later, outside
                // the language it was made in.
                refusal = error;
            }
        });
        ASSERT_TRUE(refusal);
        for (Language shown : {Language::Russian, Language::English})
            EXPECT_EQ(wick_core::i18n::with_language(shown, [&] { return refusal->full(); }), expected);
    }
}

// The desktop state on a data folder with a long path, start-up recovery
// done, as the window has it when the user deletes a project.
std::shared_ptr<wick_desktop::AppState> desktop_state(const fs::path& data, std::shared_ptr<credentials::Store> store) {
    fs::path root = data;
    // Six folder names of 41 characters with their separators make the path 252 characters longer
    // than the temporary folder's.
    for (int i = 0; i < 6; ++i) root /= "a folder with a rather long name, level " + std::to_string(i);
    auto state = wick_desktop::open_app_state(root, std::move(store));
    EXPECT_TRUE(wick_desktop::prepare_startup_recovery(*state));
    // These flags are set by hand in place of the steps that follow preparation at start-up, so
    // that deletions and backups find recovery finished.
    state->recovery_planned = true;
    state->recovery_complete = true;
    return state;
}

std::string save_sftp_project(wick_desktop::AppState& state, const std::string& id, const std::string& secret) {
    wick_desktop::ProfileSecrets secrets;
    // The source secret is the only one set, so a save leaves a single SFTP item for the project.
    secrets.source = Secret(secret);
    wick_desktop::Profile project = tarnwick_test::sftp_project(id);
    project.source.host = "127.0.0.1";
    return wick_desktop::store_profile(state, project, secrets);
}

// The account is dereferenced unchecked, so the project has to have a stored SFTP password when
// this is called. Tests call it before a deletion, which takes the row away.
Entry saved_item(wick_desktop::AppState& state, const std::string& id) {
    return Entry{std::string(credentials::SFTP),
                 *state.catalog.with([&](Connection& c) { return credentials::account(c, credentials::SFTP, id); })};
}

// Reads the queue through the state's own catalog, a different database from the one the fixture
// opens.
std::vector<Entry> queue_of(wick_desktop::AppState& state) {
    return state.catalog.with([](Connection& c) {
        auto query = c.prepare("SELECT service, account FROM credential_deletions ORDER BY rowid");
        std::vector<Entry> out;
        while (query.step()) out.push_back(Entry{query.text(0), query.text(1)});
        return out;
    });
}

// The attributes by which the store looks an item up. Writing them through the keyring directly
// makes an item that the application takes for its own, in a collection it would not have chosen.
std::vector<std::pair<std::string, std::string>> attributes_of(const Entry& entry) {
    return {{"xdg:schema", "app.tarnwick.desktop.Credential"}, {"service", entry.service}, {"account", entry.account}};
}

// The road a user walks with a locked keyring, from a data folder with a
// long path: a backup stops on the locked store, not on a missing password,
// and a deleted project's passwords stay queued with a note until the store
// is unlocked, when the next save removes them.
TEST_F(KeyringTest, ALockedStoreStopsTheBackupAndKeepsTheDeletedProjectsPasswords) {
    tarnwick_test::TempDir nowhere;
    // Points the system bus at a socket that does not exist, so the test cannot depend on a
    // service of the machine. The guard restores the variable when the test ends.
    tarnwick_test::EnvGuard system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "none").string());
    fs::path root = data.path();
    for (int i = 0; i < 6; ++i) root /= "a folder with a rather long name, level " + std::to_string(i);
    auto state = wick_desktop::open_app_state(root, store);
    ASSERT_TRUE(wick_desktop::prepare_startup_recovery(*state));
    state->recovery_planned = true;
    state->recovery_complete = true;
    wick_desktop::ProfileSecrets secrets;
    secrets.source = Secret("site password");
    const std::string id = wick_desktop::store_profile(*state, tarnwick_test::sftp_project(project), secrets);
    const Entry saved{std::string(credentials::SFTP), *state->catalog.with([&](Connection& c) {
                          return credentials::account(c, credentials::SFTP, id);
                      })};

    // The project was saved while the store was open, so the catalog row and the item both exist.
    // The failure below therefore comes from the lock and nothing else.
    lock();
    std::string failure = wick_core::i18n::with_language(wick_core::i18n::Language::English, [&] {
        auto prepared = wick_desktop::prepare_backup(state, id);
        // The locked store may be noticed while the backup is prepared or when it runs. Either
        // error is taken, and "no error" stands for a run that wrongly succeeded.
        if (!prepared) return prepared.error();
        auto ran = wick_desktop::run_backup(state, std::move(*prepared), wick_core::cancel::Cancellation(),
                                           [](const wick_desktop::BackupEvent&) {});
        return ran ? std::string("no error") : ran.error();
    });
    EXPECT_NE(failure.find(LOCKED), std::string::npos) << failure;
    EXPECT_EQ(failure.find("No such item"), std::string::npos) << failure;

    auto deleted = wick_core::i18n::with_language(wick_core::i18n::Language::English,
                                                  [&] { return wick_desktop::deletion::project(*state, id); });
    // A locked store does not block the deletion. The project goes and the note tells the user
    // what is left behind.
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    ASSERT_EQ(deleted->notes.size(), 1u);
    EXPECT_EQ(deleted->notes.front(),
              "The project's passwords could not be removed from the system credential store yet: it is locked. "
              "Пелко removes them once the store is unlocked.");
    const auto waiting = state->catalog.with([](Connection& c) {
        auto query = c.prepare("SELECT service, account FROM credential_deletions ORDER BY rowid");
        std::vector<Entry> out;
        while (query.step()) out.push_back(Entry{query.text(0), query.text(1)});
        return out;
    });
    // Searched for and not compared with the whole queue, because what matters is that this item
    // was not forgotten.
    EXPECT_NE(std::find(waiting.begin(), waiting.end(), saved), waiting.end());

    unlock();
    EXPECT_EQ(secret_of(saved), "site password");
    // The result is true when the queue could be worked off. The item was still readable just
    // before, so this call is what removes it.
    EXPECT_TRUE(wick_desktop::credentials::delete_queued(*state));
    EXPECT_EQ(secret_of(saved), std::nullopt);
    EXPECT_TRUE(queue_of(*state).empty());
}

// An account may hold an item in more than one collection (a password
// manager's copy, a collection restored from a backup): every one goes with
// its project, and nothing stays queued.
TEST_F(KeyringTest, EveryItemOfADeletedProjectsAccountIsRemoved) {
    const std::string other = keyring->create_collection("Other " + project);
    auto state = desktop_state(data.path(), store);
    const std::string id = save_sftp_project(*state, project, "site password");
    const Entry saved = saved_item(*state, id);
    // A second item with the same attributes in another collection. The lookup in secret_of()
    // could return either, so finding none after the deletion shows that both are gone.
    keyring->store(other, attributes_of(saved), "the same password, kept twice");

    auto deleted = wick_desktop::deletion::project(*state, id);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(deleted->notes.empty());
    EXPECT_EQ(secret_of(saved), std::nullopt);
    EXPECT_TRUE(queue_of(*state).empty());
}

// One collection locked through the Secret Service, the default one open: a
// deleted project's items in the open one go at once, whatever waits in the
// queue before them; the locked one's item stays queued, and goes as soon as
// the store answers again, here a backup's read of its secrets.
TEST_F(KeyringTest, ALockedCollectionHoldsBackOnlyItsOwnItems) {
    const std::string other = keyring->create_collection("Locked " + project);
    auto state = desktop_state(data.path(), store);
    // Belongs to an account that no project row names, as after an earlier deletion. The queue is
    // the only trace of it.
    const Entry stale{std::string(credentials::SFTP), project + "/deleted-earlier"};
    keyring->store(other, attributes_of(stale), "an earlier project's password");
    const std::string id = save_sftp_project(*state, project, "site password");
    const Entry saved = saved_item(*state, id);
    // A second project that survives the deletion. Its backup is what later brings the store into
    // use again.
    const std::string kept = save_sftp_project(*state, wick_core::uuid::new_v4(), "kept password");
    keyring->lock(other);
    // An earlier deletion left the locked collection's item queued.
    state->catalog.with([&](Connection& c) { credentials::queue_deletions(c, {stale}); });
    auto deleted = wick_core::i18n::with_language(wick_core::i18n::Language::English,
                                                  [&] { return wick_desktop::deletion::project(*state, id); });
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    // The note appears although this project's own item was removed, because the queue still holds
    // an entry from the locked collection.
    EXPECT_EQ(deleted->notes, std::vector<std::string>{
                            "The project's passwords could not be removed from the system credential store yet: it "
                            "is locked. Пелко removes them once the store is unlocked."});
    EXPECT_EQ(secret_of(saved), std::nullopt);
    // The stale entry was queued first, yet the deleted project's item is gone and this one
    // remains. A failure at the head of the queue must not stop the entries behind it.
    EXPECT_EQ(queue_of(*state), std::vector<Entry>{stale});

    // Unlocking does not empty the queue by itself. The stale entry waits until the application
    // next reads from the store.
    keyring->unlock(other);
    auto prepared = wick_desktop::prepare_backup(state, kept);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    wick_core::cancel::Cancellation stop;
    stop.request();  // the run ends at once; its secrets were read already
    (void)wick_desktop::run_backup(state, std::move(*prepared), stop, [](const wick_desktop::BackupEvent&) {});
    EXPECT_TRUE(queue_of(*state).empty());
    EXPECT_EQ(secret_of(stale), std::nullopt);
    // Working off the queue must not touch the item of a living project, even though it has the
    // same service.
    EXPECT_EQ(secret_of(saved_item(*state, kept)), "kept password");
}

// A queued removal in a locked collection, tried again and again through
// refused unlock prompts while other projects' passwords are written and
// read: the store stops handing out the locked item, yet it is still there,
// so it stays queued until the collection is unlocked, and goes then.
TEST_F(KeyringTest, AQueuedRemovalOutlivesRefusedUnlockPrompts) {
    const std::string other = keyring->create_collection("Refusing " + project);
    auto state = desktop_state(data.path(), store);
    const Entry stale{std::string(credentials::SFTP), project + "/deleted-earlier"};
    keyring->store(other, attributes_of(stale), "an earlier project's password");
    keyring->lock(other);
    state->catalog.with([&](Connection& c) { credentials::queue_deletions(c, {stale}); });
    // The repetition matters: a store that drops the locked item from its answers after some
    // refusals would make it look deleted, and the entry would leave the queue while the password
    // still exists.
    for (int round = 0; round < 20; ++round) {
        const Entry written{std::string(credentials::SFTP), project + "/written " + std::to_string(round)};
        // Written under an account of its own in the open collection, so a locked collection
        // elsewhere must not hinder ordinary writes and reads.
        store->set(written, "round " + std::to_string(round));
        EXPECT_EQ(secret_of(written), "round " + std::to_string(round));
        credentials::drain_queue(*state);
        // Asserted in each round, so the loop stops at the first one that loses the entry and
        // names it.
        ASSERT_EQ(queue_of(*state), std::vector<Entry>{stale}) << "round " << round;
    }
    keyring->unlock(other);
    credentials::drain_queue(*state);
    EXPECT_TRUE(queue_of(*state).empty());
    EXPECT_EQ(secret_of(stale), std::nullopt);
}

// The password manager lists items by label: a renamed project's items show
// its new name, also those the save did not write again.
TEST_F(KeyringTest, ARenamedProjectsItemsCarryTheNewName) {
    auto state = desktop_state(data.path(), store);
    const std::string id = save_sftp_project(*state, project, "site password");
    // Counts the labels instead of looking for one, because other tests of the suite may have left
    // items for projects of the same name in the shared keyring.
    const auto named = [&](const std::string& label) {
        const auto labels = keyring->labels();
        return std::count(labels.begin(), labels.end(), label);
    };
    const auto before = named("Пелко · Site (sftp)");
    wick_desktop::Profile renamed = tarnwick_test::sftp_project(id);
    // The same host as in the first save. A different one would make it another peer, and the save
    // below, which types no password, could not keep the stored one.
    renamed.source.host = "127.0.0.1";
    renamed.name = "Renamed " + project;
    // No secret is typed, so the save has no item to write. The new label can only come from
    // relabelling the existing one.
    wick_desktop::store_profile(*state, renamed, wick_desktop::ProfileSecrets{});
    EXPECT_EQ(named("Пелко · Renamed " + project + " (sftp)"), 1);
    // One fewer than before, whatever other tests left behind: the item was renamed, not copied
    // under a second label.
    EXPECT_EQ(named("Пелко · Site (sftp)"), before - 1);
    EXPECT_EQ(secret_of(saved_item(*state, id)), "site password");
}

TEST_F(KeyringTest, DeletingAProjectRemovesItsItemsAndRows) {
    save(credentials::SFTP, "a");
    save(credentials::DATABASE, "b");
    const Entry older{std::string(credentials::DATABASE_SSH), project};
    // This item has no catalog row, so the list below has two entries and not three. It can be
    // deleted only by trying its service with the bare project id.
    store->set(older, "c");
    const auto items = credentials::project_items(*catalog, project);
    ASSERT_EQ(items.size(), 2u);

    wick_core::source::SourceConfig source;
    source.kind = "sftp";
    // Names the services under which items of the older form may sit for this set-up.
    // delete_project needs them because no row leads to such items.
    const auto older_services = credentials::older_services(source, true, true, "password");
    EXPECT_EQ(older_services, (std::vector<std::string>{"app.tarnwick.desktop.sftp", "app.tarnwick.desktop.database",
                                                        "app.tarnwick.desktop.database-ssh"}));
    credentials::delete_project(*store, *catalog, project, older_services);
    for (const auto& item : items) EXPECT_EQ(secret_of(item), std::nullopt);
    EXPECT_EQ(secret_of(older), std::nullopt);
    EXPECT_TRUE(credentials::project_items(*catalog, project).empty());

    // Items already gone: still succeeds.
    save(credentials::SFTP, "d");
    // The row remains while its item is gone. Deleting the project has to clear the row all the
    // same, or a half-finished deletion could not be repeated.
    store->remove(Entry{std::string(credentials::SFTP), *row(credentials::SFTP)});
    EXPECT_NO_THROW(credentials::delete_project(*store, *catalog, project, older_services));
    EXPECT_TRUE(credentials::project_items(*catalog, project).empty());
}

TEST_F(KeyringTest, NoSecretIsInTheClearInAnyFile) {
    save(credentials::SFTP, CANARY);
    wick_desktop::BackupCredentials run{Secret(CANARY), Secret(CANARY), Secret(CANARY)};
    // The secrets survive the trip through JSON. The text is read from a view and never written to
    // the folders searched below.
    EXPECT_EQ(wick_desktop::BackupCredentials::parse(run.to_json_text().view()).source.view(), CANARY);
    catalog.reset();  // closes the catalog (checkpointing its log)

    // The catalog, its WAL, and the keyring's own files (encrypted with the
    // unlock password).
    std::vector<fs::path> searched;
    // Both the application's data folder and the keyring's home are searched, since a secret could
    // leak from either side.
    for (const fs::path& root : {data.path(), keyring->home()})
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file()) {
                searched.push_back(entry.path());
                EXPECT_EQ(tarnwick_test::read_file(entry.path()).find(CANARY), std::string::npos) << entry.path();
            }
    // Shows that the search really met the catalog. An empty or wrong folder would contain no
    // secret either and would let the test pass without proving anything.
    EXPECT_TRUE(std::any_of(searched.begin(), searched.end(),
                            [](const fs::path& p) { return p.filename() == "catalog.sqlite"; }));
    // The same proof for the keyring's side, whose file holds the secret in encrypted form.
    EXPECT_TRUE(std::any_of(searched.begin(), searched.end(),
                            [](const fs::path& p) { return p.extension() == ".keyring"; }));
}

// --- Store failures, through the in-memory store ---------------------------------

class PendingFailures : public ::testing::Test {
protected:
    void SetUp() override {
        catalog.emplace(Connection::open(dir.path() / "catalog.sqlite", wick_desktop::sqlite::Mode::read_write_create));
        credentials::init(*catalog);
    }
    credentials::Pending pending_save() {
        return credentials::Pending(
            store, [this](const std::vector<Entry>& refused) { credentials::queue_deletions(*catalog, refused); },
            "Shop");
    }
    std::size_t queued() {
        auto query = catalog->prepare("SELECT count(*) FROM credential_deletions");
        // count(*) without grouping yields one row even for an empty table, so a single step is
        // enough before reading the number.
        query.step();
        return static_cast<std::size_t>(query.integer(0));
    }
    tarnwick_test::TempDir dir;
    std::optional<Connection> catalog;
    // Kept under its concrete type so that tests can switch failures on and count the entries,
    // which the Store interface used elsewhere is not asked for.
    std::shared_ptr<tarnwick_test::MemoryStore> store = std::make_shared<tarnwick_test::MemoryStore>();
};

TEST_F(PendingFailures, ARefusedWriteRemembersNothing) {
    store->fail_writes = true;
    credentials::Pending pending = pending_save();
    EXPECT_EQ(error_in_english([&] { pending.write(credentials::KUBERNETES, "p", "archive password"); }),
              "Could not save the connection password to the system credential store: the test store refuses writes");
    EXPECT_TRUE(pending.empty());
    // Recording an empty Pending has to leave the catalog alone. A row written here would name an
    // item the store never took.
    pending.record(*catalog);
    EXPECT_TRUE(credentials::project_items(*catalog, "p").empty());
}

TEST_F(PendingFailures, RefusedDeletionsAreQueuedUntilTheStoreTakesThem) {
    {
        credentials::Pending pending = pending_save();
        pending.write(credentials::HTTP, "p", "one");
        // There is no transaction around these calls, so the rows are in effect at once. The tests
        // look at the store's failures, not at a rollback.
        pending.record(*catalog);
        pending.commit();
    }
    const auto first = *credentials::account(*catalog, credentials::HTTP, "p");
    // Stays on for the rest of the test, so neither the commit nor the roll-back nor the project
    // deletion below can remove an item.
    store->fail_removals = true;
    {
        credentials::Pending pending = pending_save();
        pending.write(credentials::HTTP, "p", "two");
        pending.record(*catalog);
        // The catalog already names the new item by now, so an error would report a failed save
        // that has in fact succeeded. The item that could not be deleted is queued instead.
        EXPECT_NO_THROW(pending.commit());
    }
    // The replaced first item is queued; the row names the second.
    EXPECT_EQ(store->entries().size(), 2u);
    EXPECT_EQ(queued(), 1u);
    EXPECT_NE(*credentials::account(*catalog, credentials::HTTP, "p"), first);
    {
        credentials::Pending pending = pending_save();
        // Neither recorded nor committed, so the end of the block tries to remove it, is refused,
        // and queues it.
        pending.write(credentials::HTTP, "p", "three");
    }  // the rolled-back item is queued too
    // The store holds the first, second and third item. The queue holds the first and the third,
    // while the second is the one the row names and must not be in it.
    EXPECT_EQ(store->entries().size(), 3u);
    EXPECT_EQ(queued(), 2u);

    // Deleting a project stops at the first failure and keeps every row.
    EXPECT_NE(error_in_english([&] { credentials::delete_project(*store, *catalog, "p", {}); }), "no error");
    // The row still leads to the item, so the deletion can be tried again later. Without it the
    // password would stay in the store with nothing naming it.
    EXPECT_EQ(credentials::project_items(*catalog, "p").size(), 1u);
}

// --- The secrets of a run as JSON ---------------------------------------------

TEST(BackupCredentialsJson, WritesCompactKeysInOrderAsTheJsonWriterEscapes) {
    // Mixes characters that need an escape (quote, backslash, control characters with and without
    // a short form) with ones that may stay as they are, such as the slash and Cyrillic letters.
    const std::string awkward = std::string("q\"b\\s/\n\t\x01\x1f") + "Пароль";
    wick_desktop::BackupCredentials full{Secret(awkward), Secret("db"), Secret("")};
    wick_core::json::Ordered expected = wick_core::json::Ordered::object();
    expected["source"] = awkward;
    expected["database"] = "db";
    expected["database_ssh"] = "";
    // Compared with the text of the general JSON writer, so both have to agree on the key order
    // and on every escape in this string.
    EXPECT_EQ(full.to_json_text().view(), wick_core::json::compact(expected));

    wick_desktop::BackupCredentials none{Secret("s"), std::nullopt, Secret("k")};
    // An absent database secret is written as null and its key is kept. An empty one is written as
    // "", so the two stay distinguishable.
    EXPECT_EQ(none.to_json_text().view(), R"({"source":"s","database":null,"database_ssh":"k"})");

    auto back = wick_desktop::BackupCredentials::parse(full.to_json_text().view());
    EXPECT_EQ(back.source.view(), awkward);
    ASSERT_TRUE(back.database);
    EXPECT_EQ(back.database->view(), "db");
}

// The database secret may be null or left out, keys may come in another order and an unknown one
// is ignored. A missing required key, a wrong type or a repeated key is refused.
TEST(BackupCredentialsJson, ReadsStrictly) {
    struct Case {
        std::string text;
        std::string outcome;  // the error, or "database none" / "database <text>"
    };
    // The offsets point at the offending value, counted from 0. In the first type error the brace
    // takes byte 0, the quoted key bytes 1 to 8 and the colon byte 9, so the 5 is at byte 10.
    const Case cases[] = {
        {R"({"source":"s","database_ssh":"k"})", "database none"},
        {R"({"database_ssh":"k","database":null,"source":"s","extra":1})", "database none"},
        {R"({"source":"s","database":"d","database_ssh":"k"})", "database d"},
        {R"({"source":"s","database":"d"})", "missing field `database_ssh`"},
        {R"({"source":5,"database_ssh":"k"})", "invalid type: integer `5`, expected a string (at byte 10)"},
        {R"({"source":"s","database":false,"database_ssh":"k"})",
         "invalid type: boolean `false`, expected a string (at byte 25)"},
        {R"("s")", "invalid type: string \"s\", expected struct BackupCredentials (at byte 0)"},
        {R"({"source":"s","source":"t","database_ssh":"k"})", "duplicate field `source`"},
    };
    for (const auto& c : cases) {
        std::string outcome;
        try {
            auto read = wick_desktop::BackupCredentials::parse(c.text);
            outcome = read.database ? "database " + std::string(read.database->view()) : "database none";
        } catch (const wick_core::Error& error) {
            // Errors and results go into one string, so a text that is wrongly accepted shows up
            // as a mismatch and not as an absent exception.
            outcome = error.full();
        }
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }
}

// --- Which stored secret may serve an edited project ----------------------------

TEST(SecretReuse, OnlyTheSamePeerGetsTheStoredPassword) {
    using credentials::Peer;
    // The fields are kind, host, port and user. Together they say where a stored password was
    // meant to go.
    const Peer sftp{"sftp", "files.example.org", 22, "deploy"};
    const Peer database{"mysql", "127.0.0.1", 3306, "shop"};
    struct Case {
        std::string_view service;
        std::optional<Peer> stored;
        Peer edited;
        bool reused;
    };
    // In the refused cases one field differs from the stored peer, so each of the four is shown to
    // matter by itself. A change from ftps to ftp is refused even with the same host and port,
    // since it would send the password unencrypted.
    const Case cases[] = {
        {credentials::SFTP, sftp, sftp, true},
        {credentials::SFTP, sftp, {"sftp", "evil.example.net", 22, "deploy"}, false},
        {credentials::SFTP, sftp, {"sftp", "files.example.org", 2222, "deploy"}, false},
        {credentials::SFTP, sftp, {"sftp", "files.example.org", 22, "root"}, false},
        {credentials::FTP, Peer{"ftps", "files.example.org", 21, "deploy"}, {"ftp", "files.example.org", 21, "deploy"},
         false},
        {credentials::SFTP, std::nullopt, sftp, true},  // a new project has nothing stored
        {credentials::DATABASE, database, database, true},
        {credentials::DATABASE, database, {"postgresql", "127.0.0.1", 3306, "shop"}, false},
        {credentials::DATABASE, database, {"mysql", "db.example.net", 3306, "shop"}, false},
        {credentials::DATABASE_SSH, sftp, {"sftp", "jump.example.net", 22, "deploy"}, false},
        // Secrets that never leave this computer or carry their own binding.
        {credentials::SSH_KEY, sftp, {"sftp", "evil.example.net", 22, "deploy"}, true},
        {credentials::DATABASE_SSH_KEY, sftp, {"sftp", "evil.example.net", 22, "x"}, true},
        {credentials::HTTP, Peer{"http", "a", 0, "u"}, {"http", "b", 0, "v"}, true},
        {credentials::KUBERNETES, Peer{"kubernetes", "/usr/bin/kubectl", 22, "prod"},
         {"kubernetes", "/usr/bin/kubectl", 22, "staging"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(credentials::may_reuse(c.service, c.stored, c.edited), c.reused)
            << c.service << " " << c.edited.host << ":" << c.edited.port << " " << c.edited.user;
        // The throwing form has to agree with the yes-or-no form in every case. If they drifted
        // apart, one caller would refuse what another allows.
        EXPECT_EQ(tarnwick_test::error_of([&] { credentials::require_reusable(c.service, c.stored, c.edited); }) ==
                      "no error",
                  c.reused);
    }
}

TEST(SecretReuse, S3KeepsTheSecretForTheSameEndpointAndKeyOnly) {
    wick_core::source::SourceConfig stored;
    stored.kind = "s3";
    // The host of an S3 source is its bucket. source_peer() must not treat it as the server, or
    // moving to another bucket under the same key would ask for the secret again.
    stored.host = "bucket-a";
    stored.username = "AKIAEXAMPLE";
    stored.s3.endpoint = "https://s3.example.org";
    auto other_bucket = stored;
    other_bucket.host = "bucket-b";
    auto other_endpoint = stored;
    other_endpoint.s3.endpoint = "https://s3.example.net";
    auto other_key = stored;
    other_key.username = "AKIAOTHER";
    const auto peer = credentials::source_peer(stored);
    EXPECT_TRUE(credentials::may_reuse(credentials::S3, peer, credentials::source_peer(other_bucket)));
    // A different endpoint would send signed requests to another server, and a different key id
    // does not belong to the stored secret, so both ask for it again.
    for (const auto* edited : {&other_endpoint, &other_key})
        EXPECT_EQ(error_in_english([&] {
                      credentials::require_reusable(credentials::S3, peer, credentials::source_peer(*edited));
                  }),
                  "Enter the secret access key for this S3 connection");
}

TEST(SecretReuse, EachKindOfSecretAsksForItselfAgain) {
    const credentials::Peer stored{"sftp", "a", 22, "u"};
    // Only the host differs, which is enough for a refusal in all three cases. What is compared is
    // the wording chosen by the service.
    const credentials::Peer edited{"sftp", "b", 22, "u"};
    const std::pair<std::string_view, std::string> cases[] = {
        {credentials::SFTP, "Enter the connection password again: the connection type, server, port or user changed"},
        {credentials::DATABASE, "Enter the database password again: the database engine, server, port or user changed"},
        {credentials::DATABASE_SSH,
         "Enter the password of the database's SSH server again: its server, port or user changed"},
    };
    for (const auto& [service, message] : cases)
        EXPECT_EQ(error_in_english([&] { credentials::require_reusable(service, stored, edited); }), message);
}

// The sign-in method matters only for SFTP, where "key" selects the service for the key. FTP with
// "key" still gives FTP. The kinds "database" and "local" have no service of their own and fall
// back to the SFTP one.
TEST(SourceService, ByKindAndSignInMethod) {
    const std::pair<std::pair<std::string, std::string>, std::string_view> cases[] = {
        {{"sftp", "password"}, credentials::SFTP}, {{"sftp", "key"}, credentials::SSH_KEY},
        {{"sftp", "agent"}, credentials::SFTP},    {{"ftp", "key"}, credentials::FTP},
        {{"ftps", "password"}, credentials::FTPS}, {{"s3", "password"}, credentials::S3},
        {{"http", "password"}, credentials::HTTP}, {{"kubernetes", "password"}, credentials::KUBERNETES},
        {{"database", "key"}, credentials::SFTP},  {{"local", "password"}, credentials::SFTP},
    };
    for (const auto& [input, service] : cases) {
        // A new source per case, so the kind and method of an earlier case cannot carry over.
        wick_core::source::SourceConfig source;
        source.kind = input.first;
        source.auth.method = input.second;
        EXPECT_EQ(credentials::source_service(source), service) << input.first << " " << input.second;
    }
}

}  // namespace

