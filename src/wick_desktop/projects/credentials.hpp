// The credential store: every secret of a project (connection passwords, key
// passphrases, the S3 secret access key, the Kubernetes archive password, the
// HTTP credentials record) lives in the system's credential store, never in
// the catalog. The catalog's `profile_credentials` table only remembers which
// item (service, account) holds the current secret of each project.
//
// A credential-store call may wait for the user (an unlock prompt) for a long
// time, so nothing here that talks to the store runs under the catalog mutex:
// a save writes its new items first (`Pending::write`), then points the rows
// at them inside its catalog transaction (`Pending::record`), and after the
// commit deletes the items they replaced (`Pending::commit`). A read looks its
// item up under the mutex (`locate`) and fetches the secret after releasing
// it (`fetch`).
//
// Secrets travel only in wiped buffers (`Secret`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/error.hpp"
#include "wick_core/json.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/secret.hpp"

namespace wick_desktop::sqlite {
class Connection;
}

namespace wick_desktop {

struct AppState;

// A secret text in a buffer that is wiped when it goes away.
using Secret = wick_core::SecretString;

// The secrets of one backup run, also the `credentials` member of a project
// file. JSON form, compact, keys in this order: "source" (string, required),
// "database" (string or null; missing or null = none), "database_ssh"
// (string, required); other keys are skipped.
struct BackupCredentials {
    Secret source;                   // empty when the source needs none
    std::optional<Secret> database;  // none when the project has no database
    Secret database_ssh;             // empty when none is needed

    // The compact JSON text, built straight into a wiped buffer.
    Secret to_json_text() const;
    // Reads the JSON form; a wrong value names "struct BackupCredentials".
    // The parsed strings are wiped before the parser's values go away.
    static BackupCredentials parse(std::string_view text);
    static BackupCredentials from_json(const wick_core::json::Value& value);
};

namespace credentials {

// Service names, one per kind of secret.
inline constexpr std::string_view SFTP = "app.tarnwick.desktop.sftp";
inline constexpr std::string_view SSH_KEY = "app.tarnwick.desktop.ssh-key";
inline constexpr std::string_view FTP = "app.tarnwick.desktop.ftp";
inline constexpr std::string_view FTPS = "app.tarnwick.desktop.ftps";
inline constexpr std::string_view S3 = "app.tarnwick.desktop.s3";
inline constexpr std::string_view HTTP = "app.tarnwick.desktop.http";
inline constexpr std::string_view KUBERNETES = "app.tarnwick.desktop.kubernetes";
inline constexpr std::string_view DATABASE = "app.tarnwick.desktop.database";
inline constexpr std::string_view DATABASE_SSH = "app.tarnwick.desktop.database-ssh";
inline constexpr std::string_view DATABASE_SSH_KEY = "app.tarnwick.desktop.database-ssh-key";

// The service of a source's secret by kind and SSH sign-in method: "s3",
// "ftp", "ftps", "http", "kubernetes" by kind, "sftp" with method "key" the
// key-passphrase service, every other source the SFTP service.
std::string_view source_service(const wick_core::source::SourceConfig& source);

// One item of the credential store.
struct Entry {
    std::string service;
    std::string account;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The platform's credential store, addressed by (service, account). Calls
// block the calling thread, possibly for as long as the user takes to answer
// an unlock prompt; never call them under the catalog mutex. Implementations
// are safe to call from any thread.
class Store {
public:
    virtual ~Store() = default;
    // The item's secret, or none when no such item exists. Other failures
    // (no store reachable, a locked store the user did not unlock) throw.
    virtual std::optional<Secret> get(const Entry& entry) = 0;
    // Creates the item or replaces its secret. Failures (a locked store the
    // user did not unlock among them) throw.
    virtual void set(const Entry& entry, std::string_view secret) = 0;
    // The same, with the label the system's password manager shows for the
    // item; a store without labels ignores it.
    virtual void set(const Entry& entry, std::string_view secret, std::string_view label) {
        (void)label;
        set(entry, secret);
    }
    // Deletes the item: true when it existed, false when there was none.
    // Other failures (a locked store the user did not unlock among them)
    // throw: a locked item is never reported as missing.
    virtual bool remove(const Entry& entry) = 0;
    // Gives every item of `entry` a new label (a project was renamed); a
    // store without labels ignores it. Failures throw, as `remove`'s do.
    virtual void relabel(const Entry& entry, std::string_view label) {
        (void)entry;
        (void)label;
    }
};

// The label of a project's item: the display name, the project's name and
// the kind of secret (the service without its common prefix).
std::string item_label(std::string_view project_name, std::string_view service);

// The Secret Service of the user's session (over the session D-Bus). When no
// Secret Service is reachable every call fails with a message that says so;
// nothing is ever kept in a file instead.
std::shared_ptr<Store> system_store();

// The text of that failure, in the calling thread's language.
std::string unreachable_text();

// The cause of a call refused because the store, or the item, is locked and
// stayed so (the user did not unlock it, or no prompt could be shown).
// Its text is chosen when the cause is made, as the context messages above
// it are, so that the chain keeps one language wherever it is shown.
class Locked final : public wick_core::Cause {
public:
    Locked();
    std::string message() const override { return text_; }

private:
    std::string text_;
};

// Creates `profile_credentials` (profile_id, service, account; primary key
// (profile_id, service)) if it does not exist. Part of the catalog schema
// transaction.
void init(sqlite::Connection& connection);

// The account recorded for (project, service), or none.
std::optional<std::string> account(sqlite::Connection& connection, std::string_view service,
                                   std::string_view project_id);

// A new account of the current form: the project id, "/", a fresh UUID.
std::string new_account(std::string_view project_id);

// Where a project's secret of one service is: the recorded item, or, for a
// project saved before the account table existed, (service, project id);
// with an older service given and no row recorded, (older, project id) is the
// item to try when the first one is missing.
struct Location {
    Entry entry;
    std::optional<Entry> older;
};

// The account lookup of a read: one catalog query, run under the catalog
// mutex by the caller. SQL errors are returned as they are.
Location locate(sqlite::Connection& connection, std::string_view service, std::string_view project_id,
                std::optional<std::string_view> older_service = std::nullopt);

// Fetches the secret of `location` from the store, outside the catalog mutex.
// A missing item that is not required reads as an empty secret; any other
// failure, or a missing required item, fails with the context "Could not
// read the connection password from the system credential store".
Secret fetch(Store& store, const Location& location, bool required);
// `fetch` that tells a missing item (none) from a stored empty secret.
std::optional<Secret> find(Store& store, const Location& location);

// `locate` then `fetch`, for a caller with a connection of its own (not the
// shared catalog connection, whose mutex must not be held across `fetch`).
Secret read(Store& store, sqlite::Connection& connection, std::string_view service, std::string_view project_id,
            bool required, std::optional<std::string_view> older_service = std::nullopt);

// The credential-store writes of one project save, in three steps:
//   1. `write` for each secret that changed, before the catalog mutex is
//      taken: the secret goes into a new item under a fresh account;
//   2. `record` inside the catalog transaction: each row of (project,
//      service) now names its new item, and the item it named before is
//      remembered as replaced;
//   3. `commit` after the transaction committed: the replaced items are
//      deleted.
// Dropping a Pending that was not committed deletes the new items again (the
// rolled-back rows still name the old ones). An item the store refuses to
// delete (locked, or not answering) is handed to `queue`, which puts it into
// `credential_deletions` for `delete_queued`; a row never names a missing
// item. A Pending belongs to the one save that made it.
class Pending {
public:
    // Called outside the catalog mutex with the items the store refused to
    // delete; expected to queue them (`queue_deletions`). Its own failures
    // are swallowed: at worst a stale item stays in the store.
    using Queue = std::function<void(const std::vector<Entry>& refused)>;
    // `project_name` labels the items written (`item_label`).
    Pending(std::shared_ptr<Store> store, Queue queue, std::string project_name);
    Pending(Pending&& other) noexcept;
    Pending& operator=(Pending&&) = delete;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending();

    // Stores `secret` under a new account of `project_id` for `service`.
    // Fails with "Could not save the connection password to the system
    // credential store" above the store's error; nothing is remembered then.
    void write(std::string_view service, std::string_view project_id, std::string_view secret);

    // Points each written service's row at its new item and remembers the
    // item it replaces (the recorded one, or the older form (service, project
    // id) when there is no row). Run inside the caller's catalog transaction;
    // SQL errors are returned, and the save is then abandoned.
    void record(sqlite::Connection& connection);

    // After the catalog commit: deletes the replaced items, queueing those
    // the store refuses. Afterwards dropping the Pending deletes nothing.
    void commit() noexcept;

    bool empty() const { return writes_.empty(); }

private:
    struct Write {
        std::string project_id;
        Entry written;
        std::optional<Entry> replaced;  // known once recorded
    };
    void roll_back() noexcept;
    // Deletes `items`, queueing those the store refuses.
    void remove(const std::vector<Entry>& items) noexcept;

    std::shared_ptr<Store> store_;
    Queue queue_;
    std::string project_name_;
    std::vector<Write> writes_;
};

// Deletes one item; a missing item counts as success.
void delete_account(Store& store, const Entry& entry);

// What `delete_project` needs of a project besides its id: the services of
// the older-form items (plain project id as account) it may still have.
// Built by `older_services`.
std::vector<std::string> older_services(const wick_core::source::SourceConfig& source, bool has_database,
                                        bool database_own_ssh, std::string_view database_ssh_method);

// The recorded items of a project: every (service, account) row.
std::vector<Entry> project_items(sqlite::Connection& connection, std::string_view project_id);

// Deletes every item of a project: the recorded ones, then the older-form
// items of `older` (see `older_services`), then the rows. The first failed
// deletion stops it, leaving the remaining items and all rows, so it can run
// again. Under the catalog mutex only the two catalog steps run: the caller
// reads `project_items` and deletes the rows (`forget_project`) under it and
// calls `delete_items` outside it.
void delete_items(Store& store, const std::vector<Entry>& items, std::string_view project_id,
                  const std::vector<std::string>& older);
void forget_project(sqlite::Connection& connection, std::string_view project_id);
// All three steps on a connection the caller owns.
void delete_project(Store& store, sqlite::Connection& connection, std::string_view project_id,
                    const std::vector<std::string>& older);

// Items of deleted projects still to be deleted from the store, kept in the
// catalog table `credential_deletions` (service, account) so that no secret
// outlives its project when the store is locked or absent at the deletion.
// `queue_deletions` runs inside the deletion's catalog transaction.
void queue_deletions(sqlite::Connection& connection, const std::vector<Entry>& items);
// Deletes the queued items from the store, each leaving the queue once it is
// gone (a missing item counts as gone). Store calls run outside the catalog
// mutex. A locked item stays queued and the round goes on with the next one
// (another collection may be open); any other refusal stops the round (a
// store that does not answer would refuse every item, maybe each after a
// prompt). Answers whether the queue is empty now; with `refusal`, the
// store's first refusal is put there. Catalog errors are thrown; store
// errors are not.
bool delete_queued(AppState& state, std::optional<wick_core::Error>* refusal = nullptr);
// `delete_queued` after the store answered a call of its own (a save, a
// backup's read of its secrets, the start-up recovery); every failure leaves
// the queue for the next answer. Never under the catalog mutex.
void drain_queue(AppState& state) noexcept;

// Gives the project's recorded items the label of its new name. Failures
// leave the old label. Never under the catalog mutex.
void relabel_project(AppState& state, std::string_view project_id, std::string_view project_name) noexcept;

// Who a stored secret was given to: the secret may serve an edited project
// only while these stay the same. For a source: its kind, host, port and user
// name (for S3: the endpoint and the access key ID; the bucket may change);
// for a database: its engine, host, port and user; for the database's SSH
// server: its host, port and user.
struct Peer {
    std::string kind;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    friend bool operator==(const Peer&, const Peer&) = default;
};

// The peer of a source description, as above.
Peer source_peer(const wick_core::source::SourceConfig& source);

// Whether the stored secret of `service` may be used for `edited` without
// typing it again, given the `stored` project's peer (none for a project that
// is not stored yet: there is nothing to reuse, so nothing is refused). Key
// passphrases, the HTTP record (bound to its origin by its own rule) and the
// Kubernetes archive password never leave this computer and are always
// reused; every other secret only when the peers are equal.
bool may_reuse(std::string_view service, const std::optional<Peer>& stored, const Peer& edited);

// `may_reuse`, failing with the message that asks for the secret again: the
// S3 text "Enter the secret access key for this S3 connection", or the
// password texts of the source, the database and the database's SSH server.
void require_reusable(std::string_view service, const std::optional<Peer>& stored, const Peer& edited);

}  // namespace credentials
}  // namespace wick_desktop
