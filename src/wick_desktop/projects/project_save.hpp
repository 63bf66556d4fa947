// The project save: a project validated and stored with its secrets, its
// attachment folders recorded and the form's folder-browsing session handed
// over. It sits above the project record and the services it coordinates.
#pragma once

#include <optional>
#include <string>

#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/profiles.hpp"

namespace wick_desktop {

// Validates and stores a project: its name and domain limits, the connection
// rules, the connection-type lock, the rules for reusing stored secrets. A
// web project's HTTP credentials are stored as the record bound to its start
// address (the typed draft over the stored record). New
// secrets go into fresh credential-store items before the catalog mutex is
// taken, the project row and the credential rows change in one transaction,
// and only after the commit are the replaced items deleted (on failure the
// new ones). Answers the project id (a new UUID for a project without one).
// No credential-store call runs under the catalog mutex.
// After the commit the form's folder-browsing session (`folder_session`, the
// id the form used) is handed over for the project's next backup or closed.
std::string store_profile(AppState& state, Profile profile, const ProfileSecrets& secrets,
                          const std::optional<std::string>& folder_session = std::nullopt);

// `store_profile` for the project form: the source and database SSH secrets
// count only when not empty, the database password whenever given; errors
// as their text.
Result<std::string> save_profile(AppState& state, Profile profile, ProfileSecrets secrets,
                                 const std::optional<std::string>& folder_session = std::nullopt);

}  // namespace wick_desktop
