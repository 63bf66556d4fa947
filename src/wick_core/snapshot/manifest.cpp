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

}  // namespace wick_core::snapshot
