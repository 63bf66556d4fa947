// Remote folder sessions of the project form: while the user fills in an
// SFTP, FTP or FTPS project, the form browses the server's folders through
// one open session kept in the state (`AppState::folder_session`), known to
// the user interface by a random UUID. When the project is saved, an SFTP
// connection that still fits the saved settings is kept in
// `AppState::reusable_session` for the project's next backup, which then
// needs no new SSH handshake; every other connection is closed.
//
// Sessions no longer wanted are dropped on short-lived detached threads, so
// no caller waits for a server to say goodbye. The state's mutexes are held
// only for bookkeeping; each connection has a mutex of its own, so listing
// one session blocks neither other services nor the opening of another.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/live/remote_folders.hpp"
#include "wick_core/source/config.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/profiles.hpp"

namespace wick_desktop {

// An open folder-browser connection behind its own mutex.
using FolderConnection = Guarded<wick_core::source::RemoteDirectorySession>;

// The content of `AppState::folder_session`. `session` changes only under
// that mutex.
struct RemoteFolderSession {
    std::string profile_id;  // the project the form edited (empty: unsaved)
    std::string id;          // the UUID the user interface holds
    std::shared_ptr<FolderConnection> session;  // none while still opening
    bool typed_secret = false;  // opened with a secret typed in the form
};

// The content of `AppState::reusable_session`: an SFTP connection kept for
// one project's next backup.
struct ReusableSession {
    std::string project_id;
    wick_core::source::RemoteDirectorySession session;
};

// Opens a session for the source as edited in the form, replacing the
// current one: the typed secret, else the stored one (only while the stored
// project's peer is unchanged; otherwise the secret must be typed). Refuses
// at once with "Previous credential or server requests are still finishing.
// Try again later." while four preparations are active. A stop request of
// the thread's cancellation ends it with the stop message. Answers the new
// session's id, or "The remote folder browsing session ended" when another
// opening or a close replaced it meanwhile. Runs on a worker thread.
Result<std::string> open_remote_directory(AppState& state, const std::string& project_id,
                                          const wick_core::source::SourceConfig& source,
                                          std::optional<Secret> typed);

// Lists `path` ("/" when none) of the current session `id` within 30 s;
// "The remote folder browsing session ended" when `id` is not current or not
// open yet. A listing error keeps the session open.
Result<wick_core::source::RemoteDirectory> list_remote_directory(AppState& state, const std::string& id,
                                                                 const std::optional<std::string>& path);

// Removes session `id` when it is the current one (its connection closes
// when its last user lets go); any other id changes nothing. Fails only on a
// poisoned mutex.
Result<Done> close_remote_directory(AppState& state, const std::string& id);

// After a project's deletion: the folder session of the form that edited
// `project_id`, and a connection kept for its next backup, are taken out of
// the state and closed in the background. Never fails.
void close_project_sessions(AppState& state, std::string_view project_id);

// The project save's hand-over, after its commit: the session `session_id`
// (opened for `form_id`, the id the form had before the save) is kept for the
// saved project's next backup when it is an SFTP connection that matches the
// saved source and the secret situation is unchanged (both stored, or both
// typed and equal), else closed; without one, a connection kept for the same
// project stays only while it still matches and no different secret came
// with the save. Never fails.
void hand_off_folder_session(AppState& state, const std::optional<std::string>& session_id,
                             const std::string& form_id, const Profile& saved, const std::optional<Secret>& typed);

}  // namespace wick_desktop
