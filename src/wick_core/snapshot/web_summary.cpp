/*
 * Converts the summary of a web capture to and from JSON. Writing, compact text and reading share
 * the table WEB_SUMMARY, so they agree on field names.
 */
#include "wick_core/snapshot/web_summary.hpp"

#include "wick_core/json_record.hpp"

namespace wick_core::web {

namespace {

constexpr auto WEB_SUMMARY = json::record<WebSummary>("struct WebSummary",
                                                      json::field("resources", &WebSummary::resources),
                                                      json::field("issues", &WebSummary::issues),
                                                      json::field("partial", &WebSummary::partial),
                                                      json::field("entrypoint", &WebSummary::entrypoint));

}  // namespace

json::Ordered WebSummary::to_json() const { return WEB_SUMMARY.write(*this); }
std::string WebSummary::compact() const { return WEB_SUMMARY.compact(*this); }
WebSummary WebSummary::from_json(const json::Value& value) { return WEB_SUMMARY.read(value); }
// Text is parsed to a JSON value first and then read by from_json, so both entries apply the same
// field rules.
WebSummary WebSummary::parse(std::string_view text) { return from_json(json::parse(text)); }

}  // namespace wick_core::web
