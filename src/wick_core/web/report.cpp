/*
 * Converts the crawl's records to and from JSON through one constant field table per type, so that
 * reading and writing share the same keys. The record methods hand over to these tables, and each
 * `parse` first turns its text into a JSON value and then takes the same route as `from_json`. The
 * functions at the end work on a Report: two append problems and omissions to capped lists, and
 * one picks the resources of a report that can be asked for again conditionally, keyed by request.
 */
#include "wick_core/web/report.hpp"

#include "wick_core/json_record.hpp"
#include "wick_core/web/url_rules.hpp"

namespace wick_core::web {

namespace {

// Gives -1 for a character that is no hex digit, which `canonical_uuid` takes as a refusal. Both
// cases give the same value, 'B' and 'b' both 11, and so the output is lower-case whatever the
// input was.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A UUID in its hyphenated, simple, braced or URN form, written back in the
// hyphenated lower-case form.
std::optional<std::string> canonical_uuid(std::string_view text) {
    // The URN prefix is matched in lower case only, and what follows it may be hyphenated or
    // simple. Braces are stripped only at 38 characters, so a braced UUID must be hyphenated
    // inside: 32 bare digits in braces make 34 characters and are refused below.
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing hyphen at one of the four places and a hyphen anywhere else,
            // so exactly 32 characters are left in `digits`. Whether they are hex is checked
            // later.
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        // Nothing is checked here but the length; a stray hyphen among the 32 characters fails in
        // `hex_digit`.
        digits = text;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        int digit = hex_digit(digits[i]);
        if (digit < 0) return std::nullopt;
        // These places count digits alone, unlike the text positions above. The second hyphen
        // stands at text position 13, after 12 digits and one earlier hyphen, hence 12 here.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back("0123456789abcdef"[digit]);
    }
    return out;
}

// Accepts any form `canonical_uuid` knows but keeps only the canonical text, so two spellings of
// one UUID compare equal as strings after reading.
std::string read_uuid(const json::Value& value) {
    auto uuid = canonical_uuid(json::as<std::string>(value));
    if (!uuid) throw json::invalid_value(value, "a UUID");
    return std::move(*uuid);
}
json::Ordered write_text(const std::string& text) { return text; }

// Each record reports a wrong value anywhere before a missing key.

constexpr auto ISSUE = json::record<Issue>("struct Issue", json::field("url", &Issue::url),
                                           json::field("reason", &Issue::reason));

using Res = Resource;
// The key strings are the stored format and stand apart from the member names: a member can be
// renamed freely, while a changed key no longer matches JSON written earlier.
constexpr auto RESOURCE =
    json::record<Res>("struct Resource",
                      json::field("url", &Res::url),
                      json::field("final_url", &Res::final_url),
                      json::field("aliases", &Res::aliases).defaulted().omit_default(),
                      json::field("original_path", &Res::original_path),
                      json::field("offline_path", &Res::offline_path),
                      json::field("status", &Res::status),
                      json::field("content_type", &Res::content_type),
                      json::field("bytes", &Res::bytes),
                      json::field("sha256", &Res::sha256),
                      json::field("etag", &Res::etag).omit_default(),
                      json::field("last_modified", &Res::last_modified).omit_default(),
                      json::field("reused", &Res::reused).defaulted().omit_default(),
                      json::field("rendered", &Res::rendered).defaulted(),
                      json::field("browser_headers", &Res::browser_headers).defaulted().omit_default(),
                      json::field("request_headers", &Res::request_headers).defaulted().omit_default());

using Rep = Report;
// `auth_version` is normalised on reading only; `write_text` puts out the member as it stands, so
// code that sets it directly must supply the canonical form itself.
constexpr auto REPORT =
    json::record<Rep>("struct Report",
                      json::field("format", &Rep::format),
                      json::field("kind", &Rep::kind),
                      json::field("start_url", &Rep::start_url),
                      json::field("canonical_url", &Rep::canonical_url),
                      json::field("created_at", &Rep::created_at),
                      json::field("limits", &Rep::limits),
                      json::field("resources", &Rep::resources),
                      json::field("issues", &Rep::issues),
                      json::field("omissions", &Rep::omissions).defaulted(),
                      json::field("omitted_count", &Rep::omitted_count).defaulted(),
                      json::field("skipped_external", &Rep::skipped_external),
                      json::field("depth_limited", &Rep::depth_limited),
                      json::field("partial", &Rep::partial),
                      json::field("entrypoint", &Rep::entrypoint),
                      json::field("previous_archive", &Rep::previous_archive).omit_default(),
                      json::field("reused_count", &Rep::reused_count).defaulted(),
                      json::field("auth_version", &Rep::auth_version).with(read_uuid, write_text).omit_default());

constexpr auto JOB = json::record<Job>("struct Job",
                                       json::field("url", &Job::url).with(url_from_json, url_to_json),
                                       json::field("depth", &Job::depth),
                                       json::field("role", &Job::role).with(scope::role_from_json, scope::to_json),
                                       json::field("headers", &Job::headers).defaulted());

constexpr auto CHECKPOINT = json::record<Checkpoint>("struct Checkpoint",
                                                     json::field("report", &Checkpoint::report),
                                                     json::field("queue", &Checkpoint::queue),
                                                     json::field("seen", &Checkpoint::seen),
                                                     json::field("attempted", &Checkpoint::attempted),
                                                     json::field("finished", &Checkpoint::finished));

}  // namespace

// ---- Records

json::Ordered Issue::to_json() const { return ISSUE.write(*this); }
std::string Issue::compact() const { return ISSUE.compact(*this); }
std::string Issue::pretty() const { return ISSUE.pretty(*this); }
Issue Issue::from_json(const json::Value& value) { return ISSUE.read(value); }
Issue Issue::parse(std::string_view text) { return from_json(json::parse(text)); }

json::Ordered Resource::to_json() const { return RESOURCE.write(*this); }
std::string Resource::compact() const { return RESOURCE.compact(*this); }
std::string Resource::pretty() const { return RESOURCE.pretty(*this); }
Resource Resource::from_json(const json::Value& value) { return RESOURCE.read(value); }
Resource Resource::parse(std::string_view text) { return from_json(json::parse(text)); }

json::Ordered Report::to_json() const { return REPORT.write(*this); }
std::string Report::compact() const { return REPORT.compact(*this); }
std::string Report::pretty() const { return REPORT.pretty(*this); }
Report Report::from_json(const json::Value& value) { return REPORT.read(value); }
Report Report::parse(std::string_view text) { return from_json(json::parse(text)); }

json::Ordered Job::to_json() const { return JOB.write(*this); }
std::string Job::compact() const { return JOB.compact(*this); }
Job Job::from_json(const json::Value& value) { return JOB.read(value); }
Job Job::parse(std::string_view text) { return from_json(json::parse(text)); }

json::Ordered Checkpoint::to_json() const { return CHECKPOINT.write(*this); }
std::string Checkpoint::compact() const { return CHECKPOINT.compact(*this); }
Checkpoint Checkpoint::from_json(const json::Value& value) { return CHECKPOINT.read(value); }
Checkpoint Checkpoint::parse(std::string_view text) { return from_json(json::parse(text)); }

// ---- Operations

void issue(Report& report, const url::Url& url, std::string reason) {
    // Set before the cap is looked at, so a report whose list is full is still marked partial
    // although the new reason is dropped.
    report.partial = true;
    if (report.issues.size() < kMaxReportEntries) report.issues.push_back(Issue{url.href(), std::move(reason)});
}

void omit(Report& report, const Job& job, std::string reason) {
    // Counts every omission, listed or not, so the unlisted ones are `omitted_count` minus the
    // size of the list. With the list full and three more omitted, the count is the cap plus 3.
    // Unlike `issue`, this leaves `partial` alone.
    ++report.omitted_count;
    if (report.omissions.size() < kMaxReportEntries)
        report.omissions.push_back(Issue{job.url.href(), std::move(reason)});
}

// A resource that fails a test is skipped without an error, so the result may be empty. The map
// holds copies and does not depend on the report's lifetime.
std::unordered_map<persistence::RequestKey, Resource> conditional_resources(const Report& report,
                                                                            const MemberLookup& member) {
    std::unordered_map<persistence::RequestKey, Resource> kept;
    for (const auto& resource : report.resources) {
        // A conditional request needs an entity tag or a modification date to send; either one is
        // enough.
        if (!resource.etag && !resource.last_modified) continue;
        if (resource.original_path.size() < 9 || !resource.original_path.starts_with("original/")) continue;
        const ArchiveMember* stored = member(resource.original_path);
        // An unchanged answer brings no body, so the archived member must exist and agree with the
        // record in both size and hash before it can stand in for one.
        if (!stored || stored->size != resource.bytes || stored->sha256 != resource.sha256) continue;
        auto url = url::Url::parse(resource.url);
        if (!url) continue;
        // The key is the requested URL with its request headers, not `final_url`, so a lookup
        // works before any redirect is followed. When two resources share a key, the later one in
        // the report wins.
        kept.insert_or_assign(persistence::RequestKey{std::move(*url), resource.request_headers}, resource);
    }
    return kept;
}

}  // namespace wick_core::web
