/*
 * Converts the summary of a dump to a JSON object and back, using the same ten keys in both
 * directions; parse reads JSON text and passes the value on to from_json.
 */
#include "wick_core/database/summary.hpp"

namespace wick_core::database {

json::Ordered DatabaseSummary::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["engine"] = engine;
    out["name"] = name;
    out["format"] = format;
    out["path"] = path;
    out["bytes"] = bytes;
    out["sha256"] = sha256;
    out["tool_version"] = tool_version;
    out["started_at"] = started_at;
    out["completed_at"] = completed_at;
    out["warnings"] = warnings;
    return out;
}

DatabaseSummary DatabaseSummary::from_json(const json::Value& value) {
    // The key list here, the reads below and the writes in to_json have to change together, or a
    // summary written by one side no longer matches the other.
    json::Object object(value, "struct DatabaseSummary",
                        {"engine", "name", "format", "path", "bytes", "sha256", "tool_version", "started_at",
                         "completed_at", "warnings"});
    DatabaseSummary summary;
    summary.engine = object.required<std::string>("engine");
    summary.name = object.required<std::string>("name");
    summary.format = object.required<std::string>("format");
    summary.path = object.required<std::string>("path");
    summary.bytes = object.required<std::uint64_t>("bytes");
    summary.sha256 = object.required<std::string>("sha256");
    summary.tool_version = object.required<std::string>("tool_version");
    summary.started_at = object.required<std::uint64_t>("started_at");
    summary.completed_at = object.required<std::uint64_t>("completed_at");
    // Converts the elements one by one to strings, so the list keeps its order. The other nine
    // keys are read as single required values.
    summary.warnings = object.list("warnings", [](const json::Value& v) { return json::as<std::string>(v); });
    return summary;
}

DatabaseSummary DatabaseSummary::parse(std::string_view text) { return from_json(json::parse(text)); }

}  // namespace wick_core::database
