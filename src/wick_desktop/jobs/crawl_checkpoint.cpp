/*
 * Names a web project's checkpoint folder, finds the newest copy with a web summary, and deletes
 * the checkpoint. Naming is pure computation and the lookup runs on the shared catalog connection.
 * Removal inspects the parent folder and then the entry itself, both without following links,
 * before it deletes anything.
 */
#include "wick_desktop/jobs/crawl_checkpoint.hpp"

#include <system_error>

#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/storage.hpp"

namespace wick_desktop {

namespace fs = std::filesystem;
using wick_core::Error;

std::string http_checkpoint_path(const fs::path& data_root, std::string_view project_id) {
    return (data_root / "http-progress" / wick_core::sha256_hex(project_id)).string();
}

Result<std::optional<Snapshot>> latest_http_snapshot(AppState& state, std::string_view project_id) {
    return answer([&] {
        return state.catalog.with([&](sqlite::Connection& connection) -> std::optional<Snapshot> {
            // Asking for the type 'object' passes over copies whose `web` is absent or null.
            auto& query = connection.cached(
                "SELECT json FROM snapshots WHERE json_extract(json,'$.profile_id')=?1\n"
                "         AND json_type(json,'$.web')='object' ORDER BY created_at DESC,rowid DESC LIMIT 1");
            query.bind_all(project_id);
            std::optional<Snapshot> found;
            if (query.step()) found = Snapshot::parse(query.text(0));
            query.reset();
            return found;
        });
    });
}

namespace {

// The entry's own status (links not followed); none when it does not exist.
std::optional<fs::file_status> entry_status(const fs::path& path) {
    std::error_code code;
    fs::file_status status = fs::symlink_status(path, code);
    // Tested before `code`, because a missing entry also sets the error code and would otherwise
    // be thrown.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (code) throw wick_core::os_error(code.value(), path.string());
    return status;
}

}  // namespace

void clear_http_checkpoint(const fs::path& checkpoint) {
    const fs::path parent = checkpoint.parent_path();
    // The parent is examined first: if it were a link, the checkpoint path would lead into
    // whatever folder the link names.
    std::optional<fs::file_status> folder = entry_status(parent);
    if (!folder) return;
    if (folder->type() != fs::file_type::directory)
        throw Error(std::string(wick_core::i18n::text("Рабочая папка не должна быть символьной ссылкой",
                                                      "Choose a working folder that is not a symbolic link")));
    std::optional<fs::file_status> entry = entry_status(checkpoint);
    if (!entry) return;
    std::error_code code;
    // remove_all never follows a link, neither at the top nor inside.
    if (entry->type() == fs::file_type::directory)
        fs::remove_all(checkpoint, code);
    else
        fs::remove(checkpoint, code);
    if (code) throw wick_core::os_error(code.value(), checkpoint.string());
    // Makes the removal itself durable, so the entry does not come back after a power loss.
    wick_core::storage::sync_dir(parent);
}

}  // namespace wick_desktop
