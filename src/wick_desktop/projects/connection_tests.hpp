// Connection tests and the crawl preview of the project form. A test checks
// the settings exactly as a save would, takes the secrets the form did not
// supply from the credential store (only while the stored project's peer is
// unchanged), tests the source and the database with the engine, and on
// success locks the saved project's connection type. The preview shows what
// a crawl of a web project would capture. Both run on a worker thread of the
// user interface and answer a ready-to-show message on failure; no network
// work and no credential-store call runs under the catalog mutex.
#pragma once

#include <optional>
#include <string>

#include "wick_core/source/config.hpp"
#include "wick_core/web/crawl/preview.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/projects/profiles.hpp"

namespace wick_desktop {

// Tests `profile` as edited in the form with the typed secrets (an absent one
// is read from the store). A database whose password is neither typed nor
// stored is not tested, and the test still succeeds on the source's result.
// A project that is not saved yet gains no catalog row.
Result<Done> test_connection(AppState& state, Profile profile, const ProfileSecrets& typed);

// The crawl preview of `source` (a web source) with the project's HTTP
// credentials: the typed draft, else the stored record of `project_id`
// (empty for an unsaved project). A start address over 4096 bytes is refused
// before anything else. Changes nothing in the catalog.
Result<wick_core::web::Preview> preview_http(AppState& state, const std::string& project_id,
                                             const wick_core::source::SourceConfig& source,
                                             std::optional<Secret> typed);

}  // namespace wick_desktop
