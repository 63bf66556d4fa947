// The credential store on Linux: the freedesktop Secret Service of the user's
// session, through libsecret. Items are generic secrets of the schema
// "app.tarnwick.desktop.Credential" with the attributes `service` and
// `account`, in the default collection.
//
// Every call also sees locked items: a locked item is unlocked through the
// Secret Service (the desktop asks the user), and one that stays locked (the
// user said no, or no prompt can be shown) fails the call. A locked item is
// never taken for a missing one.
// The D-Bus path calls (the store's own search answer, locked items listed
// apart) are outside libsecret's stable set, unchanged since 0.16.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "wick_core/i18n.hpp"
#include "wick_desktop/projects/credentials.hpp"

namespace wick_desktop::credentials {

namespace {

using wick_core::Error;

const SecretSchema* schema() {
    static const SecretSchema value = {
        "app.tarnwick.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct HashUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Errors of a call that mean the Secret Service went away: nothing on the
// bus owns (or can start) it any more, or the bus connection closed.
bool unreachable(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
            case G_DBUS_ERROR_BAD_ADDRESS:
                return true;
            default:
                return false;
        }
    }
    return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

Error failure(GError* raw) {
    ErrorPtr error(raw);
    std::string detail = error ? error->message : "unknown error";
    if (error && unreachable(error.get())) return Error(unreachable_text() + " (" + detail + ")");
    return Error(detail);
}

Error locked() { return Error::make<Locked>(); }

// The session's Secret Service; libsecret keeps one per process.
ServicePtr service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        ErrorPtr owned(error);
        std::string detail = owned ? owned->message : "unknown error";
        throw Error(unreachable_text() + " (" + detail + ")");
    }
    return ServicePtr(service);
}

AttributesPtr attributes(const Entry& entry) {
    return AttributesPtr(secret_attributes_build(schema(), "service", entry.service.c_str(), "account",
                                                 entry.account.c_str(), nullptr));
}

// The items of `entry`, locked ones included, after asking the Secret
// Service to unlock those that are locked; fails while any stays locked.
ItemsPtr items(SecretService* session, const Entry& entry, SecretSearchFlags load) {
    GError* error = nullptr;
    AttributesPtr wanted = attributes(entry);
    ItemsPtr found(secret_service_search_sync(
        session, schema(), wanted.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | load), nullptr, &error));
    if (error) throw failure(error);
    for (GList* item = found.get(); item; item = item->next)
        if (secret_item_get_locked(SECRET_ITEM(item->data))) throw locked();
    if (!found) {
        // After unlock prompts the user refused, gnome-keyring may stop
        // matching a locked item by its schema name, so that the search
        // leaves it out while the store still holds it: nothing found means
        // missing only when no locked item has the entry's attributes either.
        gchar** open = nullptr;
        gchar** closed = nullptr;
        if (!secret_service_search_for_dbus_paths_sync(session, nullptr, wanted.get(), nullptr, &open, &closed,
                                                       &error))
            throw failure(error);
        const bool held = closed && *closed;
        g_strfreev(open);
        g_strfreev(closed);
        if (held) throw locked();
    }
    return found;
}

class SecretServiceStore final : public Store {
public:
    std::optional<Secret> get(const Entry& entry) override {
        ServicePtr session = service();
        ItemsPtr found = items(session.get(), entry, SECRET_SEARCH_LOAD_SECRETS);
        if (!found) return std::nullopt;
        SecretItem* item = SECRET_ITEM(found->data);
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {
            // The search loads the secrets of unlocked items; one it could
            // not load is asked for again, for the store's own error.
            GError* error = nullptr;
            if (!secret_item_load_secret_sync(item, nullptr, &error)) throw failure(error);
            value.reset(secret_item_get_secret(item));
            if (!value) throw locked();
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return Secret(std::string_view(bytes, length));
    }

    void set(const Entry& entry, std::string_view secret) override { set(entry, secret, {}); }

    void set(const Entry& entry, std::string_view secret, std::string_view label) override {
        ServicePtr session = service();
        // libsecret copies the bytes into its own non-pageable memory and
        // wipes them when the value goes away.
        ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        const std::string shown = label.empty() ? std::string("Пелко") : std::string(label);
        GError* error = nullptr;
        // A locked collection is unlocked through the Secret Service first;
        // one that stays locked is refused.
        if (!secret_service_store_sync(session.get(), schema(), attributes(entry).get(), SECRET_COLLECTION_DEFAULT,
                                       shown.c_str(), value.get(), nullptr, &error)) {
            if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
                g_error_free(error);
                throw locked();
            }
            throw failure(error);
        }
    }

    bool remove(const Entry& entry) override {
        ServicePtr session = service();
        ItemsPtr found = items(session.get(), entry, SECRET_SEARCH_NONE);
        for (GList* item = found.get(); item; item = item->next) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(SECRET_ITEM(item->data), nullptr, &error)) throw failure(error);
        }
        return found != nullptr;
    }

    void relabel(const Entry& entry, std::string_view label) override {
        ServicePtr session = service();
        ItemsPtr found = items(session.get(), entry, SECRET_SEARCH_NONE);
        const std::string shown(label);
        for (GList* item = found.get(); item; item = item->next) {
            GError* error = nullptr;
            if (!secret_item_set_label_sync(SECRET_ITEM(item->data), shown.c_str(), nullptr, &error))
                throw failure(error);
        }
    }
};

}  // namespace

std::string unreachable_text() {
    return std::string(wick_core::i18n::text(
        "Хранилище паролей ОС недоступно: в сеансе не запущена служба Secret Service",
        "The system credential store is not available: no Secret Service is running in this session"));
}

std::shared_ptr<Store> system_store() {
    static const std::shared_ptr<Store> store = std::make_shared<SecretServiceStore>();
    return store;
}

}  // namespace wick_desktop::credentials
