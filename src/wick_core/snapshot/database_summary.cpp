/*
 * Turns a database dump's summary into JSON and back through one constant table that pairs each
 * key with its member, so writing and reading cannot drift apart.
 */
#include "wick_core/snapshot/database_summary.hpp"

#include "wick_core/json_record.hpp"

namespace wick_core::database {

namespace {

using S = DatabaseSummary;
// The order of the fields here is the order of the keys in the written JSON. Reading requires each
// of these keys, so one added here as it stands would make summaries stored earlier unreadable.
constexpr auto SUMMARY = json::record<S>("struct DatabaseSummary",
                                     json::field("engine", &S::engine),
                                     json::field("name", &S::name),
                                     json::field("format", &S::format),
                                     json::field("path", &S::path),
                                     json::field("bytes", &S::bytes),
                                     json::field("sha256", &S::sha256),
                                     json::field("tool_version", &S::tool_version),
                                     json::field("started_at", &S::started_at),
                                     json::field("completed_at", &S::completed_at),
                                     json::field("warnings", &S::warnings))
                         .missing_at_once();

}  // namespace

json::Ordered DatabaseSummary::to_json() const { return SUMMARY.write(*this); }

DatabaseSummary DatabaseSummary::from_json(const json::Value& value) { return SUMMARY.read(value); }

DatabaseSummary DatabaseSummary::parse(std::string_view text) { return SUMMARY.parse(text); }

}  // namespace wick_core::database
