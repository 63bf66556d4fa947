/*
 * Builds backup copies directly, without running a backup: a one-file archive on disk and a
 * matching catalog row. The query helpers then read the catalog back as lists of text, so a test
 * can compare what is left after a deletion with what it expected. The project row is inserted
 * separately, and adding copies does not create it.
 */
#include "support/copies.hpp"

#include "support/snapshot_archive.hpp"
#include "wick_core/uuid.hpp"

namespace tarnwick_test {

namespace fs = std::filesystem;
using wick_desktop::Snapshot;

wick_desktop::Profile sftp_project(const std::string& id) {
    wick_desktop::Profile p;
    p.id = id;
    p.name = "Site";
    p.domain = "example.test";
    p.source.kind = "sftp";
    p.source.root = "/var/www";
    p.source.host = "files.example.test";
    p.source.port = 22;
    p.source.username = "deploy";
    p.source.host_key = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    return p;
}

void insert_project(wick_desktop::AppState& state, const wick_desktop::Profile& project) {
    state.catalog.with([&](auto& db) {
        db.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", project.id, project.compact());
    });
}

// The id goes into the archived page, so two copies never have the same content. The archive is
// written before the row, because the row records its path and its size on disk.
Snapshot add_copy(wick_desktop::AppState& state, const std::string& project, const fs::path& folder,
                  std::uint64_t created_at, const std::optional<std::string>& base_id, bool pinned, bool partial_web) {
    namespace archive = snapshot_archive;
    std::string id = wick_core::uuid::new_v4();
    std::vector<archive::File> files = {{"index.html", "copy " + id}};
    auto manifest = archive::manifest(id, project, "sftp", files);
    manifest.base_id = base_id;
    Snapshot s;
    s.id = id;
    s.profile_id = project;
    s.created_at = created_at;
    s.file_count = 1;
    s.path = archive::write_archive(folder, files, manifest).string();
    s.bytes = fs::file_size(s.path);
    s.pinned = pinned;
    s.base_id = base_id;
    if (partial_web) s.web = wick_core::web::WebSummary{1, 1, true, "index.html"};
    state.catalog.with([&](auto& db) { wick_desktop::insert_snapshot(db, s, false); });
    return s;
}

std::vector<Snapshot> add_copies(wick_desktop::AppState& state, const std::string& project,
                                 const std::vector<CopySpec>& specs) {
    std::vector<Snapshot> out;
    for (const CopySpec& spec : specs) {
        std::optional<std::string> base;
        // A base must come earlier in `specs`, since only copies already made can be looked up; a
        // later index makes `at` throw. Times follow the position: the first copy gets 1000, the
        // third 1002.
        if (spec.base) base = out.at(*spec.base).id;
        out.push_back(add_copy(state, project, state.root / "archives", 1000 + out.size(), base, spec.pinned,
                               spec.partial_web));
    }
    return out;
}

namespace {

std::vector<std::string> column(wick_desktop::AppState& state, const std::string& sql, const std::string& bound) {
    return state.catalog.with([&](wick_desktop::sqlite::Connection& db) {
        auto statement = db.prepare(sql);
        // An empty `bound` means the statement has no parameter to fill.
        if (!bound.empty()) statement.bind(1, bound);
        std::vector<std::string> out;
        while (statement.step()) out.push_back(statement.text(0));
        return out;
    });
}

}  // namespace

// Copies with equal times come out in the order they were inserted, because rowid breaks the tie.
std::vector<std::string> rows_of(wick_desktop::AppState& state, const std::string& project) {
    return column(state,
                  "SELECT id FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 ORDER BY created_at, rowid",
                  project);
}

std::vector<std::string> tombstones(wick_desktop::AppState& state) {
    return column(state, "SELECT id FROM deleted_snapshots ORDER BY rowid", "");
}

// Rows are checked at the path they record, wherever that is, but tombstones only against
// "<id>.tar" in the data root's `archives`. The ids and paths are collected first, so the disk is
// read outside the catalog call.
std::string disagreements(wick_desktop::AppState& state) {
    std::string out;
    for (const std::string& path : column(state, "SELECT json_extract(json,'$.path') FROM snapshots", ""))
        if (!fs::exists(path)) out += "row without archive " + path + "\n";
    for (const std::string& id : tombstones(state))
        if (fs::exists(state.root / "archives" / (id + ".tar"))) out += "tombstone with archive " + id + "\n";
    return out;
}

}  // namespace tarnwick_test
