/*
 * Moves connection secrets between their JSON form and the system credential store, with the
 * catalog recording the account names that lead to them. Reading goes from `locate`, which needs
 * the catalog, to `find` or `fetch`, which need only the store, so the two can run apart. Saving
 * goes through `Pending`: `write` puts a secret under a fresh account, `record` points the catalog
 * at it, then `commit` deletes the replaced item or `roll_back` the new one. Items the store
 * refuses to delete wait in `credential_deletions` for `delete_queued`.
 */
#include "wick_desktop/projects/credentials.hpp"

#include <sodium.h>

#include <cstdio>
#include <utility>

#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace wick_desktop {

namespace json = wick_core::json;
using wick_core::Error;
using wick_core::i18n::text;

namespace {

// A growing text whose every buffer is wiped before it is given back.
class WipedText {
public:
    explicit WipedText(std::size_t capacity) { bytes_.reserve(capacity); }
    ~WipedText() { wipe(); }
    // A copy would be a second buffer holding the same secret.
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;

    void push(char c) {
        // Growth is done by hand because a vector that reallocates itself frees the old buffer
        // with the secret still in it. A full buffer of 64 bytes moves to one of 144 (64 * 2 +
        // 16), is wiped, and is freed when `larger` goes out of scope.
        if (bytes_.size() == bytes_.capacity()) {
            std::vector<char> larger;
            larger.reserve(bytes_.capacity() * 2 + 16);
            larger.assign(bytes_.begin(), bytes_.end());
            wipe();
            bytes_.swap(larger);
        }
        bytes_.push_back(c);
    }
    void append(std::string_view part) {
        for (char c : part) push(c);
    }
    // A JSON string literal of `value`, escaped as the catalog's JSON writer
    // escapes (UTF-8 kept as it is).
    void quoted(std::string_view value) {
        push('"');
        for (char c : value) {
            // Where `char` is signed, the bytes of UTF-8 text are negative and would pass the `<
            // 0x20` test. Unsigned, they are 0x80 or more and are copied unchanged.
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
                case '"': append("\\\""); break;
                case '\\': append("\\\\"); break;
                case '\b': append("\\b"); break;
                case '\f': append("\\f"); break;
                case '\n': append("\\n"); break;
                case '\r': append("\\r"); break;
                case '\t': append("\\t"); break;
                default:
                    if (byte < 0x20) {
                        char escape[8];
                        std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                        append(escape);
                    } else {
                        push(c);
                    }
            }
        }
        push('"');
    }
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

private:
    void wipe() noexcept {
        // Clears `size()` bytes, which is the whole used part. `sodium_memzero` is used because a
        // plain `memset` before a free may be optimised away.
        if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    }
    std::vector<char> bytes_;
};

// Wipes every string held in a parsed JSON value.
void wipe_strings(json::Value& value) {
    // Walks arrays and objects down to their strings. For objects the loop visits the values, so
    // the key names are left as they are.
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (!text.empty()) sodium_memzero(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto& element : value) wipe_strings(element);
    }
}

}  // namespace
}  // namespace wick_desktop

// A secret is read straight from the parsed string into its wiped buffer.
template <>
struct wick_core::json::Convert<wick_desktop::Secret> {
    static wick_desktop::Secret read(const Value& value) {
        // A `null` or a number is refused instead of being read as an empty secret.
        if (!value.is_string()) throw invalid_type(value, "a string");
        return wick_desktop::Secret(value.get_ref<const std::string&>());
    }
    // Records of secrets are written by `BackupCredentials::to_json_text`
    // into wiped buffers, never through a JSON value.
    static Ordered write(const wick_desktop::Secret&) { return Ordered(nullptr); }
};

namespace wick_desktop {
namespace {

// These names must match the keys that `BackupCredentials::to_json_text` writes by hand, or a
// record written there could not be read back.
const auto CREDENTIALS = json::record<BackupCredentials>("struct BackupCredentials",
                                                         json::field("source", &BackupCredentials::source),
                                                         json::field("database", &BackupCredentials::database),
                                                         json::field("database_ssh", &BackupCredentials::database_ssh));

}  // namespace

Secret BackupCredentials::to_json_text() const {
    // The fixed text and quotes take 45 bytes with a database password and 47 with `null`, so 64
    // leaves some room for escapes. A secret that needs more makes the buffer grow in `push`, so
    // the estimate affects speed, not correctness.
    WipedText out(source.view().size() + database_ssh.view().size() +
                  (database ? database->view().size() : 0) + 64);
    out.append("{\"source\":");
    out.quoted(source.view());
    out.append(",\"database\":");
    if (database)
        out.quoted(database->view());
    else
        out.append("null");
    out.append(",\"database_ssh\":");
    out.quoted(database_ssh.view());
    out.push('}');
    return Secret(out.view());
}

BackupCredentials BackupCredentials::from_json(const json::Value& value) { return CREDENTIALS.read(value); }

BackupCredentials BackupCredentials::parse(std::string_view text) {
    return json::read(text, [](const json::Value& value) {
        // The parsed document is the reader's own; its copies of the secrets
        // are wiped before it goes away.
        auto& document = const_cast<json::Value&>(value);
        // The wipe has to happen on both ways out: a record with a wrong field type throws after
        // the parser has already copied the other secrets.
        try {
            BackupCredentials credentials = CREDENTIALS.read(value);
            wipe_strings(document);
            return credentials;
        } catch (...) {
            wipe_strings(document);
            throw;
        }
    });
}

namespace credentials {

Locked::Locked()
    : text_(wick_core::i18n::text("Хранилище паролей ОС заблокировано: разблокируйте его и повторите",
                                  "The system credential store is locked: unlock it and try again")) {}

std::string_view source_service(const wick_core::source::SourceConfig& source) {
    const std::string& kind = source.kind;
    if (kind == "s3") return S3;
    if (kind == "ftp") return FTP;
    if (kind == "ftps") return FTPS;
    if (kind == "http") return HTTP;
    if (kind == "kubernetes") return KUBERNETES;
    // SFTP has two services because a key's secret and a login password are kept apart. Password
    // logins, and kinds not named here, fall through to `SFTP`.
    if (kind == "sftp" && source.auth.method == "key") return SSH_KEY;
    return SFTP;
}

void init(sqlite::Connection& connection) {
    // The first primary key allows one account per project and service, and the upsert in
    // `Pending::record` depends on it. The second lets the same deletion be queued again without a
    // duplicate row.
    connection.execute(
        "CREATE TABLE IF NOT EXISTS profile_credentials ("
        "profile_id TEXT NOT NULL, service TEXT NOT NULL, account TEXT NOT NULL, "
        "PRIMARY KEY(profile_id, service));"
        "CREATE TABLE IF NOT EXISTS credential_deletions ("
        "service TEXT NOT NULL, account TEXT NOT NULL, PRIMARY KEY(service, account))");
}

std::optional<std::string> account(sqlite::Connection& connection, std::string_view service,
                                   std::string_view project_id) {
    sqlite::Statement& query =
        connection.cached("SELECT account FROM profile_credentials WHERE profile_id=?1 AND service=?2");
    query.bind_all(project_id, service);
    std::optional<std::string> found;
    // The text is copied into `found` before the reset, after which the column's value is no
    // longer valid.
    if (query.step()) found = query.text(0);
    query.reset();
    return found;
}

std::string new_account(std::string_view project_id) {
    // The random part makes each save a new item. For project `p1` the account is `p1/` followed
    // by a UUID, so it never equals the bare `p1` that `locate` falls back to.
    return std::string(project_id) + "/" + wick_core::uuid::new_v4();
}

Location locate(sqlite::Connection& connection, std::string_view service, std::string_view project_id,
                std::optional<std::string_view> older_service) {
    Location location;
    location.entry.service = std::string(service);
    // A recorded account is the only place to look. Without one, the item is expected under the
    // bare project ID, and `older_service` offers a second service name to try there.
    if (auto recorded = account(connection, service, project_id)) {
        location.entry.account = std::move(*recorded);
    } else {
        location.entry.account = std::string(project_id);
        if (older_service) location.older = Entry{std::string(*older_service), std::string(project_id)};
    }
    return location;
}

namespace {

std::string_view read_failed() {
    return text("Не удалось прочитать пароль подключения из хранилища ОС",
                "Could not read the connection password from the system credential store");
}

}  // namespace

std::optional<Secret> find(Store& store, const Location& location) {
    return wick_core::with_context(read_failed(), [&] {
        std::optional<Secret> secret = store.get(location.entry);
        // The older place is tried only when the store answers that the first item is absent. An
        // error such as a locked store is thrown instead, so it cannot pass for a missing
        // password.
        if (!secret && location.older) secret = store.get(*location.older);
        return secret;
    });
}

Secret fetch(Store& store, const Location& location, bool required) {
    std::optional<Secret> secret = find(store, location);
    if (secret) return std::move(*secret);
    // A missing optional secret comes back empty, so a caller who must tell missing from empty
    // should use `find`.
    if (!required) return Secret();
    throw Error(std::string(text("Пароль не найден в хранилище", "No such item in the credential store")))
        .context(std::string(read_failed()));
}

Secret read(Store& store, sqlite::Connection& connection, std::string_view service, std::string_view project_id,
            bool required, std::optional<std::string_view> older_service) {
    // `locate` finishes with the catalog before the store is asked. Callers that must not hold the
    // catalog during a store prompt can call `locate` and `fetch` separately.
    return fetch(store, locate(connection, service, project_id, older_service), required);
}

std::string item_label(std::string_view project_name, std::string_view service) {
    constexpr std::string_view prefix = "app.tarnwick.desktop.";
    // Only the part after the prefix is shown. Project `Blog` with the prefix followed by `sftp`
    // gives a label ending in ` · Blog (sftp)`; an empty name or service leaves out its part.
    if (service.starts_with(prefix)) service.remove_prefix(prefix.size());
    std::string label = "Пелко";
    if (!project_name.empty()) label += " · " + std::string(project_name);
    if (!service.empty()) label += " (" + std::string(service) + ")";
    return label;
}

Pending::Pending(std::shared_ptr<Store> store, Queue queue, std::string project_name)
    : store_(std::move(store)), queue_(std::move(queue)), project_name_(std::move(project_name)) {}

Pending::Pending(Pending&& other) noexcept
    : store_(std::move(other.store_)),
      queue_(std::move(other.queue_)),
      project_name_(std::move(other.project_name_)),
      writes_(std::move(other.writes_)) {
    // The source object's destructor also rolls back, so it must hold no writes, or it would
    // delete items that now belong to this object.
    other.writes_.clear();
}

// Leaving scope without `commit`, for example through an exception, deletes the new items. After
// `commit` the list is empty and this does nothing.
Pending::~Pending() { roll_back(); }

void Pending::write(std::string_view service, std::string_view project_id, std::string_view secret) {
    // Writing to a new account leaves the item in use untouched, so the old password still works
    // if the save fails later.
    Entry written{std::string(service), new_account(project_id)};
    wick_core::with_context(text("Не удалось сохранить пароль подключения в хранилище ОС",
                                 "Could not save the connection password to the system credential store"),
                            [&] { store_->set(written, secret, item_label(project_name_, service)); });
    // Noted only after the store has accepted the item, so a rollback does not try to delete
    // something that was never written.
    writes_.push_back(Write{std::string(project_id), std::move(written), std::nullopt});
}

void Pending::record(sqlite::Connection& connection) {
    for (Write& write : writes_) {
        const std::string& service = write.written.service;
        auto current = account(connection, service, write.project_id);
        // Remembers what the catalog pointed at before the update, so this must run before the
        // upsert. Without a row, the item under the bare project ID is the one replaced. If one
        // service was written twice, the second write replaces the first, and `commit` then
        // deletes the first.
        write.replaced = Entry{service, current ? *current : write.project_id};
        connection.run(
            "INSERT INTO profile_credentials(profile_id,service,account) VALUES(?1,?2,?3) "
            "ON CONFLICT(profile_id,service) DO UPDATE SET account=excluded.account",
            write.project_id, service, write.written.account);
    }
}

void Pending::commit() noexcept {
    // Taking the list first means that the destructor finds nothing to roll back. Call this only
    // once the catalog change is final, because the old secrets cannot be restored afterwards.
    std::vector<Write> writes = std::move(writes_);
    writes_.clear();
    std::vector<Entry> replaced;
    // A write that was never recorded has no `replaced` and deletes nothing. The comparison keeps
    // the item just written from being deleted when the catalog already pointed at it.
    for (const Write& write : writes)
        if (write.replaced && *write.replaced != write.written) replaced.push_back(*write.replaced);
    remove(replaced);
}

void Pending::roll_back() noexcept {
    std::vector<Write> writes = std::move(writes_);
    writes_.clear();
    std::vector<Entry> written;
    // Only the new items are deleted here. Catalog rows set by `record` are not reverted, so that
    // change has to be undone by the caller's transaction.
    for (const Write& write : writes) written.push_back(write.written);
    remove(written);
}

void Pending::remove(const std::vector<Entry>& items) noexcept {
    std::vector<Entry> refused;
    for (const Entry& item : items) {
        // Each item has its own `try`, so one refusal does not keep the others from being deleted.
        // The refused ones are handed to the queue together.
        try {
            store_->remove(item);
        } catch (...) {
            refused.push_back(item);
        }
    }
    if (refused.empty() || !queue_) return;
    try {
        queue_(refused);
    } catch (...) {
        // The catalog refused too: at worst a stale item stays in the store.
    }
}

void delete_account(Store& store, const Entry& entry) { store.remove(entry); }

std::vector<std::string> older_services(const wick_core::source::SourceConfig& source, bool has_database,
                                        bool database_own_ssh, std::string_view database_ssh_method) {
    std::vector<std::string> services;
    if (source.kind == "sftp" || source.kind == "ftp" || source.kind == "ftps") {
        services.emplace_back(source_service(source));
        // An FTPS project may have its password under the FTP service as well, so both places have
        // to be cleared.
        if (source.kind == "ftps") services.emplace_back(FTP);
    }
    if (has_database) {
        services.emplace_back(DATABASE);
        // A database that shares the source's SSH login has no SSH item of its own, so none is
        // listed.
        if (database_own_ssh) services.emplace_back(database_ssh_method == "key" ? DATABASE_SSH_KEY : DATABASE_SSH);
    }
    return services;
}

std::vector<Entry> project_items(sqlite::Connection& connection, std::string_view project_id) {
    sqlite::Statement& query = connection.cached("SELECT service, account FROM profile_credentials WHERE profile_id=?1");
    query.bind_all(project_id);
    std::vector<Entry> items;
    while (query.step()) items.push_back(Entry{query.text(0), query.text(1)});
    query.reset();
    return items;
}

void delete_items(Store& store, const std::vector<Entry>& items, std::string_view project_id,
                  const std::vector<std::string>& older) {
    // The first refusal throws and leaves the remaining items in place. Older items carry the bare
    // project ID as their account, the same place where `locate` looks for them.
    for (const Entry& item : items) delete_account(store, item);
    for (const std::string& service : older) delete_account(store, Entry{service, std::string(project_id)});
}

void forget_project(sqlite::Connection& connection, std::string_view project_id) {
    connection.run("DELETE FROM profile_credentials WHERE profile_id=?1", project_id);
}

void delete_project(Store& store, sqlite::Connection& connection, std::string_view project_id,
                    const std::vector<std::string>& older) {
    // The store goes first: if it refuses, the rows remain and still name the accounts, so the
    // deletion can be repeated. With the rows gone first, the items could no longer be found.
    delete_items(store, project_items(connection, project_id), project_id, older);
    forget_project(connection, project_id);
}

void queue_deletions(sqlite::Connection& connection, const std::vector<Entry>& items) {
    for (const Entry& item : items)
        connection.run("INSERT OR IGNORE INTO credential_deletions(service,account) VALUES(?1,?2)", item.service,
                       item.account);
}

bool delete_queued(AppState& state, std::optional<Error>* refusal) {
    // The queue is copied out so that the catalog is not held while the store is called, which may
    // be slow or wait for the user.
    std::vector<Entry> queued = state.catalog.with([](sqlite::Connection& connection) {
        sqlite::Statement& query = connection.cached("SELECT service, account FROM credential_deletions ORDER BY rowid");
        // Resets the shared statement on every way out, including when a step throws.
        sqlite::Reset reset(query);
        std::vector<Entry> items;
        while (query.step()) items.push_back(Entry{query.text(0), query.text(1)});
        return items;
    });
    bool empty = true;
    for (const Entry& item : queued) {
        try {
            delete_account(*state.credentials, item);
        } catch (const Error& error) {
            // Only the first refusal is reported, since `empty` turns false right after it.
            if (empty && refusal) *refusal = error;
            empty = false;
            // A locked item refuses alone (its collection may be the only
            // one locked); a store that does not answer refuses them all.
            if (error.has<Locked>()) continue;
            return false;
        }
        // The row goes only after the store has deleted the item, so an interruption in between
        // leads to another attempt, not to a forgotten secret. With three items queued and the
        // second locked, the first and third are removed, the second stays and the answer is
        // false.
        state.catalog.with([&](sqlite::Connection& connection) {
            connection.run("DELETE FROM credential_deletions WHERE service=?1 AND account=?2", item.service, item.account);
        });
    }
    return empty;
}

void drain_queue(AppState& state) noexcept {
    try {
        delete_queued(state);
    } catch (...) {
        // The catalog refused: the queue stays for the store's next answer.
    }
}

void relabel_project(AppState& state, std::string_view project_id, std::string_view project_name) noexcept {
    try {
        std::vector<Entry> items = state.catalog.with(
            [&](sqlite::Connection& connection) { return project_items(connection, project_id); });
        // The names were read in one catalog access that has already ended. Items are then
        // relabelled one by one, so a refusal affects only that item.
        for (const Entry& item : items) {
            try {
                state.credentials->relabel(item, item_label(project_name, item.service));
            } catch (...) {
                // A locked or silent store keeps the old label; the secret is untouched.
            }
        }
    } catch (...) {
    }
}

Peer source_peer(const wick_core::source::SourceConfig& source) {
    // S3 has no host and port of its own in the profile, so the endpoint stands in for the host
    // and the port is fixed at 0.
    if (source.kind == "s3") return Peer{source.kind, source.s3.endpoint, 0, source.username};
    return Peer{source.kind, source.host, source.port, source.username};
}

bool may_reuse(std::string_view service, const std::optional<Peer>& stored, const Peer& edited) {
    // These secrets unlock something on this computer (a key file, the
    // archive's encryption) or carry their own binding (the HTTP record is
    // bound to one origin and user); they are never handed to a new peer.
    if (service == SSH_KEY || service == DATABASE_SSH_KEY || service == HTTP || service == KUBERNETES) return true;
    // With nothing saved there is no earlier server whose password could end up at the wrong
    // place.
    if (!stored) return true;
    return *stored == edited;
}

void require_reusable(std::string_view service, const std::optional<Peer>& stored, const Peer& edited) {
    // Throws only when a saved secret would go to a changed peer. The rest of the function picks
    // the message for the field to fill in again; the last one covers the source services not
    // named above.
    if (may_reuse(service, stored, edited)) return;
    if (service == S3)
        throw Error(std::string(text("Введите секретный ключ для этого подключения S3",
                                     "Enter the secret access key for this S3 connection")));
    if (service == DATABASE)
        throw Error(std::string(
            text("Введите пароль базы данных ещё раз: изменились тип, сервер, порт или пользователь базы данных",
                 "Enter the database password again: the database engine, server, port or user changed")));
    if (service == DATABASE_SSH)
        throw Error(std::string(
            text("Введите пароль SSH-сервера базы данных ещё раз: изменились его адрес, порт или пользователь",
                 "Enter the password of the database's SSH server again: its server, port or user changed")));
    throw Error(std::string(
        text("Введите пароль подключения ещё раз: изменились тип подключения, сервер, порт или пользователь",
             "Enter the connection password again: the connection type, server, port or user changed")));
}

}  // namespace credentials
}  // namespace wick_desktop
