#include "wick_core/snapshot/manifest.hpp"

namespace wick_core::snapshot {

json::Ordered FileRecord::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["path"] = path;
    out["size"] = size;
    out["sha256"] = sha256;
    out["modified"] = modified;
    return out;
}

FileRecord FileRecord::from_json(const json::Value& value) {
    json::Object object(value, "struct FileRecord", {"path", "size", "sha256", "modified"});
    FileRecord record;
    record.path = object.required<std::string>("path");
    record.size = object.required<std::uint64_t>("size");
    record.sha256 = object.required<std::string>("sha256");
    record.modified = object.required<std::uint64_t>("modified");
    return record;
}

json::Ordered Manifest::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["format"] = format;
    out["id"] = id;
    out["profile_id"] = profile_id;
    out["created_at"] = created_at;
    out["source_kind"] = source_kind;
    out["consistency"] = consistency;
    json::Ordered list = json::Ordered::array();
    for (const auto& record : files) list.push_back(record.to_json());
    out["files"] = std::move(list);
    out["excluded"] = excluded;
    if (web) out["web"] = web->to_json();
    if (database) out["database"] = database->to_json();
    if (base_id) out["base_id"] = *base_id;
    if (!inherited.empty()) {
        json::Ordered paths = json::Ordered::array();
        for (const auto& path : inherited) paths.push_back(path);
        out["inherited"] = std::move(paths);
    }
    return out;
}

std::string Manifest::compact() const { return json::compact(to_json()); }

Manifest Manifest::from_json(const json::Value& value) {
    json::Object object(value, "struct Manifest",
                        {"format", "id", "profile_id", "created_at", "source_kind", "consistency", "files",
                         "excluded", "web", "database", "base_id", "inherited"});
    auto text = [](const json::Value& element) { return json::as<std::string>(element); };
    Manifest manifest;
    manifest.format = object.required<std::uint32_t>("format");
    manifest.id = object.required<std::string>("id");
    manifest.profile_id = object.required<std::string>("profile_id");
    manifest.created_at = object.required<std::uint64_t>("created_at");
    manifest.source_kind = object.required<std::string>("source_kind");
    manifest.consistency = object.required<std::string>("consistency");
    manifest.files = object.list("files", FileRecord::from_json);
    manifest.excluded = object.list("excluded", text);
    if (const json::Value* web = object.find("web"); web && !web->is_null())
        manifest.web = web::WebSummary::from_json(*web);
    if (const json::Value* database = object.find("database"); database && !database->is_null())
        manifest.database = database::DatabaseSummary::from_json(*database);
    manifest.base_id = object.optional<std::string>("base_id");
    if (const json::Value* inherited = object.find("inherited")) {
        for (auto& path : json::Object::list_of(*inherited, text)) manifest.inherited.insert(std::move(path));
    }
    return manifest;
}

Manifest Manifest::parse(std::string_view text) { return from_json(json::parse(text)); }

check_archive_identity::Identity check_archive_identity::Identity::from_json(const json::Value& value) {
    json::Object object(value, "struct Identity", {"format", "id", "profile_id"});
    Identity identity;
    identity.format = object.required<std::uint32_t>("format");
    identity.id = object.required<std::string>("id");
    identity.profile_id = object.required<std::string>("profile_id");
    return identity;
}

check_archive_identity::Identity check_archive_identity::Identity::parse(std::string_view text) {
    return from_json(json::parse(text));
}

}  // namespace wick_core::snapshot
