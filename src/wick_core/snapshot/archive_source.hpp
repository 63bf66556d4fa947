// What the archive writer reads one backup from: its items, their bytes and
// lanes (`source::ItemSource`), and what the manifest records of the capture
// besides its files. The live source implements it for every kind.
#pragma once

#include <filesystem>
#include <optional>

#include "wick_core/snapshot/database_summary.hpp"
#include "wick_core/snapshot/web_summary.hpp"
#include "wick_core/source/item_source.hpp"

namespace wick_core::snapshot {

// Called from the writer's thread, as `source::ItemSource`.
class ArchiveSource : public source::ItemSource {
public:
    // The summary of a web capture among the items; none for other kinds.
    virtual std::optional<web::WebSummary> web_summary() const = 0;
    // The dump's summary of a database among the items; none without one.
    virtual std::optional<database::DatabaseSummary> database_summary() const = 0;
    // Whether the items are a database dump alone, without a site.
    virtual bool database_only() const = 0;
    // Refuses (throws an Error) an archive folder inside a folder the
    // source reads on this machine.
    virtual void validate_store(const std::filesystem::path& archive_folder) const = 0;
};

}  // namespace wick_core::snapshot
