/*
 * Opens, lists and closes the remote folder connection behind a project form, and can pass that
 * connection on when the project is saved. Opening first puts a new id without a connection into
 * `state.folder_session`, then connects with no lock held, and installs the result if that id is
 * still current. Listing and closing must present the same id, so a newer open or a close makes
 * older ids useless. A save may move an SFTP connection from there into `state.reusable_session`.
 * Connections leave either slot under its lock but are destroyed after the lock is released, since
 * a goodbye to a server can take long.
 */
#include "wick_desktop/projects/folder_sessions.hpp"

#include <thread>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/uuid.hpp"
#include "wick_desktop/projects/preparations.hpp"
#include "wick_desktop/projects/run_secrets.hpp"

namespace wick_desktop {

using wick_core::Error;
using wick_core::i18n::text;
using wick_core::source::RemoteDirectorySession;

namespace {

std::string session_ended() {
    return std::string(
        text("Сессия просмотра папок завершилась", "The remote folder browsing session ended"));
}

// Drops `value` on a detached thread of its own, so that the caller never
// waits for the server's goodbye. Failures there are nobody's business.
template <class T>
void close_in_background(T value) {
    // The value belongs to the closure, so if the thread cannot start, unwinding destroys it on
    // the calling thread. For a shared pointer this drops one reference, and the connection stays
    // open while a listing holds another.
    try {
        std::thread([owned = std::move(value)]() mutable {
            wick_core::platform::name_thread("tarnwick-folder-close");
            try {
                owned = T();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No thread could be started: the connection closes here instead.
    }
}

// The open connection of the current session `id`, or null.
std::shared_ptr<FolderConnection> current_connection(AppState& state, const std::string& id) {
    // The copied pointer keeps the connection alive after the lock is released, even if the
    // session is closed meanwhile. A session that is still connecting also gives null.
    return state.folder_session.with([&](std::shared_ptr<RemoteFolderSession>& current) {
        return current && current->id == id ? current->session : nullptr;
    });
}

// The connection of the edited source, opened without any of the state's
// mutexes: the stored project and its secret come through a read-only
// catalog connection of its own.
RemoteDirectorySession connect(AppState& state, const std::string& project_id,
                               const wick_core::source::SourceConfig& source, const std::optional<Secret>& typed) {
    sqlite::Connection catalog = open_catalog(state.root, sqlite::Mode::read_only);
    std::optional<Profile> stored;
    // An empty id means a project that is not stored yet, so `stored` stays empty.
    if (!project_id.empty()) stored = profiles::find(catalog, project_id);
    Profile edited;
    edited.source = source;
    // Runs before the stored secret is looked up, so a refused reuse ends here with no
    // credential-store call and no connection.
    check_secret_reuse(stored, edited, ProfileSecrets{typed, std::nullopt, std::nullopt});
    bool stored_ftps = stored && stored->source.kind == "ftps";
    Secret secret = profile_source_secret(*state.credentials, catalog, project_id, source, typed, stored_ftps);
    // The secret lookup may have waited on an unlock prompt; a request cancelled during it ends
    // here without contacting the server. The check after the open drops the new connection in the
    // same way.
    wick_core::cancel::check();
    RemoteDirectorySession session = RemoteDirectorySession::open(source, secret);
    wick_core::cancel::check();
    return session;
}

}  // namespace

Result<std::string> open_remote_directory(AppState& state, const std::string& project_id,
                                          const wick_core::source::SourceConfig& source,
                                          std::optional<Secret> typed) {
    // Held until the function returns, so a request stuck on a prompt or a server keeps occupying
    // its slot.
    std::optional<PreparationSlot> slot = PreparationSlot::take();
    if (!slot)
        return Result<std::string>::failure(std::string(
            text("Предыдущие запросы к хранилищу паролей или серверу ещё завершаются. Повторите позже.",
                 "Previous credential or server requests are still finishing. Try again later.")));
    const std::string id = wick_core::uuid::new_v4();
    std::optional<Error> failure;
    std::optional<RemoteDirectorySession> opened;
    try {
        wick_core::cancel::check();
        std::shared_ptr<RemoteFolderSession> replaced =
            state.folder_session.with([&](std::shared_ptr<RemoteFolderSession>& current) {
                // Checked again under the lock because waiting for it takes time: a request
                // cancelled by then must not push out the session that is current.
                wick_core::cancel::check();
                auto fresh = std::make_shared<RemoteFolderSession>();
                fresh->profile_id = project_id;
                fresh->id = id;
                // Recorded now because `typed` is wiped below, while the hand-off at save time
                // needs to know whether the secret was typed.
                fresh->typed_secret = typed.has_value();
                return std::exchange(current, std::move(fresh));
            });
        // The replaced session goes here; its connection closes once a
        // listing still using it ends.
        replaced.reset();
    } catch (const Error& error) {
        return Result<std::string>::failure(err(error));
    }
    try {
        opened.emplace(connect(state, project_id, source, typed));
    } catch (const Error& error) {
        // Kept instead of returned, because the entry published above still has to be removed
        // under the lock.
        failure = error;
    }
    // The connection attempt is over, so the typed secret is wiped before waiting for the lock
    // again.
    typed.reset();
    std::optional<RemoteDirectorySession> stale;
    try {
        bool current = state.folder_session.with([&](std::shared_ptr<RemoteFolderSession>& session) {
            // Example: open A publishes its id, open B replaces it, then A finishes connecting. A
            // sees B's id, leaves B's session alone, moves its own connection to `stale` and
            // reports that the session ended, even if its connect had failed.
            if (!session || session->id != id) {
                stale = std::move(opened);
                return false;
            }
            if (failure)
                session.reset();
            else
                session->session = std::make_shared<FolderConnection>(std::move(*opened));
            return true;
        });
        if (!current) {
            if (stale) close_in_background(std::move(stale));
            return Result<std::string>::failure(session_ended());
        }
    } catch (const Error& error) {
        // The lock could not be used, so the connection was never installed and is still owned
        // here.
        if (opened) close_in_background(std::move(opened));
        return Result<std::string>::failure(err(error));
    }
    if (failure) return Result<std::string>::failure(core_err(*failure));
    return id;
}

Result<wick_core::source::RemoteDirectory> list_remote_directory(AppState& state, const std::string& id,
                                                                 const std::optional<std::string>& path) {
    using Listing = Result<wick_core::source::RemoteDirectory>;
    // The state lock is held just for the lookup; the listing runs on this reference, so a slow
    // server does not block opening or closing sessions.
    std::shared_ptr<FolderConnection> connection;
    try {
        connection = current_connection(state, id);
    } catch (const Error& error) {
        return Listing::failure(err(error));
    }
    if (!connection) return Listing::failure(session_ended());
    try {
        return connection->with([&](RemoteDirectorySession& session) { return session.list(path); });
    } catch (const Error& error) {
        return Listing::failure(core_err(error));
    }
}

Result<Done> close_remote_directory(AppState& state, const std::string& id) {
    return answer([&] {
        // An unknown or outdated id changes nothing and still succeeds. Closing during a connect
        // removes the entry, so that open later finds its id gone and discards its connection.
        std::shared_ptr<RemoteFolderSession> closed =
            state.folder_session.with([&](std::shared_ptr<RemoteFolderSession>& current) {
                return current && current->id == id ? std::exchange(current, nullptr) : nullptr;
            });
        closed.reset();
        return Done{};
    });
}

void close_project_sessions(AppState& state, std::string_view project_id) {
    try {
        auto form = state.folder_session.with([&](std::shared_ptr<RemoteFolderSession>& current) {
            return current && current->profile_id == project_id ? std::exchange(current, nullptr) : nullptr;
        });
        if (form) close_in_background(std::move(form));
    } catch (const Error&) {
    }
    // A separate try, so that a failure on the form's slot does not leave the project's kept
    // connection open.
    try {
        auto kept = state.reusable_session.with([&](std::shared_ptr<ReusableSession>& slot) {
            return slot && slot->project_id == project_id ? std::exchange(slot, nullptr) : nullptr;
        });
        if (kept) close_in_background(std::move(kept));
    } catch (const Error&) {
    }
}

namespace {

bool same_secret(std::string_view a, std::string_view b) { return a == b; }

// Whether a kept connection may serve the saved project: an SFTP session of
// the same peer and sign-in, and no other secret typed with the save.
bool still_fits(const RemoteDirectorySession& session, const Profile& saved, const std::optional<Secret>& typed) {
    const wick_core::source::SftpSession* sftp = session.sftp();
    if (!sftp || !sftp->matches(saved.source)) return false;
    // With nothing typed the save brought no new secret to compare, so the matching peer and
    // sign-in are enough.
    return !typed || same_secret(typed->view(), sftp->secret());
}

// The connection of the session the form used, taken out of the state when
// it is that form's session and no listing holds it. Poisoned mutexes give
// nothing.
std::optional<RemoteDirectorySession> take_form_session(AppState& state, const std::string& session_id,
                                                        const std::string& form_id, bool& typed_secret) {
    std::shared_ptr<RemoteFolderSession> taken;
    try {
        taken = state.folder_session.with([&](std::shared_ptr<RemoteFolderSession>& current) {
            bool ours = current && current->id == session_id && current->profile_id == form_id;
            return ours ? std::exchange(current, nullptr) : nullptr;
        });
    } catch (const Error&) {
        return std::nullopt;
    }
    // There is no connection yet if the form is saved while still connecting; the entry is gone by
    // now, so that open discards its own result.
    if (!taken || !taken->session) return std::nullopt;
    typed_secret = taken->typed_secret;
    // Moved, not copied: a copy left in `taken` would make the count below 2 even with no listing
    // running. The session has already left the state, so no new listing can obtain a reference
    // and a count of 1 stays 1.
    std::shared_ptr<FolderConnection> handle = std::move(taken->session);
    // A listing still running keeps its own reference; it closes the
    // connection when it ends.
    if (handle.use_count() != 1) return std::nullopt;
    try {
        return handle->with([](RemoteDirectorySession& session) { return std::move(session); });
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

void hand_off_folder_session(AppState& state, const std::optional<std::string>& session_id,
                             const std::string& form_id, const Profile& saved, const std::optional<Secret>& typed) {
    std::optional<RemoteDirectorySession> keep;
    if (session_id) {
        bool opened_typed = false;
        keep = take_form_session(state, *session_id, form_id, opened_typed);
        if (keep) {
            const wick_core::source::SftpSession* sftp = keep->sftp();
            // Both sides must have used a typed secret, or neither. Opened with the stored secret
            // but saved with a typed one gives false == true, so the connection is closed without
            // comparing texts; if both were typed, the texts must be equal.
            bool secrets_agree = opened_typed == typed.has_value() &&
                                 (!typed || (sftp && same_secret(typed->view(), sftp->secret())));
            if (!sftp || !sftp->matches(saved.source) || !secrets_agree) {
                close_in_background(std::move(keep));
                keep.reset();
            }
        }
    }
    std::shared_ptr<ReusableSession> closed;
    try {
        state.reusable_session.with([&](std::shared_ptr<ReusableSession>& kept) {
            if (keep) {
                // There is one slot for all projects, so this may push out another project's
                // connection. The new one is filed under the saved id, which can differ from
                // `form_id`.
                closed = std::exchange(kept, std::make_shared<ReusableSession>(
                                                 ReusableSession{saved.id, std::move(*keep)}));
                // A moved-from optional still counts as filled; without this reset the code after
                // the lock would take it for a connection that was not stored.
                keep.reset();
            } else if (kept && kept->project_id == saved.id && !still_fits(kept->session, saved, typed)) {
                // Without a new connection, the kept one is dropped just when it belongs to this
                // project and no longer fits; another project's stays.
                closed = std::exchange(kept, nullptr);
            }
        });
    } catch (const Error&) {
        // A poisoned slot keeps nothing new.
    }
    // Still filled here when the slot's lock failed before the connection could be stored.
    if (keep) close_in_background(std::move(keep));
    if (closed) close_in_background(std::move(closed));
}

}  // namespace wick_desktop
