#include "wick_core/web/report.hpp"

#include <fmt/format.h>

namespace wick_core::web {

namespace {

std::vector<std::string> strings(const json::Value& value) {
    return json::Object::list_of(value, [](const json::Value& item) { return json::as<std::string>(item); });
}

template <class T, class F>
std::vector<T> defaulted_list(const json::Object& object, std::string_view key, F&& read) {
    const json::Value* field = object.find(key);
    if (!field) return {};
    return json::Object::list_of(*field, read);
}

std::pair<std::string, std::string> header_pair(const json::Value& value) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    if (!value.is_array()) throw json::invalid_type(value, kExpected);
    if (value.size() != 2) throw Error(fmt::format("invalid length {}, expected {}", value.size(), kExpected));
    return {json::as<std::string>(value[0]), json::as<std::string>(value[1])};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A UUID in its hyphenated, simple, braced or URN form, written back in the
// hyphenated lower-case form.
std::optional<std::string> canonical_uuid(std::string_view text) {
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        int digit = hex_digit(digits[i]);
        if (digit < 0) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back("0123456789abcdef"[digit]);
    }
    return out;
}

std::optional<std::string> optional_uuid(const json::Object& object, std::string_view key) {
    const json::Value* field = object.find(key);
    if (!field || field->is_null()) return std::nullopt;
    auto text = json::as<std::string>(*field);
    auto uuid = canonical_uuid(text);
    if (!uuid) throw json::invalid_value(*field, "a UUID");
    return uuid;
}

url::Url parsed_url(const std::string& text) { return url::Url::parse_or_throw(text); }

}  // namespace

// ---- Issue

json::Ordered Issue::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["url"] = url;
    out["reason"] = reason;
    return out;
}

std::string Issue::compact() const { return json::compact(to_json()); }
std::string Issue::pretty() const { return json::pretty(to_json()); }

Issue Issue::from_json(const json::Value& value) {
    json::Object object(value, "struct Issue", {"url", "reason"});
    Issue issue{object.need<std::string>("url"), object.need<std::string>("reason")};
    object.finish();
    return issue;
}

Issue Issue::parse(std::string_view text) { return from_json(json::parse(text)); }

// ---- Resource

json::Ordered Resource::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["url"] = url;
    out["final_url"] = final_url;
    if (!aliases.empty()) out["aliases"] = aliases;
    out["original_path"] = original_path;
    out["offline_path"] = offline_path;
    out["status"] = status;
    out["content_type"] = content_type;
    out["bytes"] = bytes;
    out["sha256"] = sha256;
    if (etag) out["etag"] = *etag;
    if (last_modified) out["last_modified"] = *last_modified;
    if (reused) out["reused"] = true;
    out["rendered"] = rendered;
    if (!browser_headers.empty()) {
        json::Ordered pairs = json::Ordered::array();
        for (const auto& [name, value] : browser_headers) pairs.push_back(json::Ordered::array({name, value}));
        out["browser_headers"] = std::move(pairs);
    }
    if (!request_headers.is_empty()) out["request_headers"] = request_headers.to_json();
    return out;
}

std::string Resource::compact() const { return json::compact(to_json()); }
std::string Resource::pretty() const { return json::pretty(to_json()); }

Resource Resource::from_json(const json::Value& value) {
    json::Object object(value, "struct Resource",
                        {"url", "final_url", "aliases", "original_path", "offline_path", "status", "content_type",
                         "bytes", "sha256", "etag", "last_modified", "reused", "rendered", "browser_headers",
                         "request_headers"});
    Resource resource;
    resource.url = object.need<std::string>("url");
    resource.final_url = object.need<std::string>("final_url");
    if (const auto* field = object.find("aliases")) resource.aliases = strings(*field);
    resource.original_path = object.need<std::string>("original_path");
    resource.offline_path = object.need<std::string>("offline_path");
    resource.status = object.need<std::uint16_t>("status");
    resource.content_type = object.need<std::string>("content_type");
    resource.bytes = object.need<std::uint64_t>("bytes");
    resource.sha256 = object.need<std::string>("sha256");
    resource.etag = object.optional<std::string>("etag");
    resource.last_modified = object.optional<std::string>("last_modified");
    resource.reused = object.defaulted<bool>("reused", false);
    resource.rendered = object.defaulted<bool>("rendered", false);
    resource.browser_headers =
        defaulted_list<std::pair<std::string, std::string>>(object, "browser_headers", header_pair);
    if (const auto* field = object.find("request_headers"))
        resource.request_headers = browser::RequestHeaders::from_json(*field);
    object.finish();
    return resource;
}

Resource Resource::parse(std::string_view text) { return from_json(json::parse(text)); }

// ---- Report

json::Ordered Report::to_json() const {
    auto list = [](const auto& items) {
        json::Ordered out = json::Ordered::array();
        for (const auto& item : items) out.push_back(item.to_json());
        return out;
    };
    json::Ordered out = json::Ordered::object();
    out["format"] = format;
    out["kind"] = kind;
    out["start_url"] = start_url;
    out["canonical_url"] = canonical_url;
    out["created_at"] = created_at;
    out["limits"] = limits.to_json();
    out["resources"] = list(resources);
    out["issues"] = list(issues);
    out["omissions"] = list(omissions);
    out["omitted_count"] = omitted_count;
    out["skipped_external"] = skipped_external;
    out["depth_limited"] = depth_limited;
    out["partial"] = partial;
    out["entrypoint"] = entrypoint;
    if (previous_archive) out["previous_archive"] = *previous_archive;
    out["reused_count"] = reused_count;
    if (auth_version) out["auth_version"] = *auth_version;
    return out;
}

std::string Report::compact() const { return json::compact(to_json()); }
std::string Report::pretty() const { return json::pretty(to_json()); }

Report Report::from_json(const json::Value& value) {
    json::Object object(value, "struct Report",
                        {"format", "kind", "start_url", "canonical_url", "created_at", "limits", "resources", "issues",
                         "omissions", "omitted_count", "skipped_external", "depth_limited", "partial", "entrypoint",
                         "previous_archive", "reused_count", "auth_version"});
    Report report;
    report.format = object.need<std::uint32_t>("format");
    report.kind = object.need<std::string>("kind");
    report.start_url = object.need<std::string>("start_url");
    report.canonical_url = object.need<std::string>("canonical_url");
    report.created_at = object.need<std::uint64_t>("created_at");
    if (const json::Value* limits = object.need_field("limits")) report.limits = HttpOptions::from_json(*limits);
    report.resources = object.need_list("resources", Resource::from_json);
    report.issues = object.need_list("issues", Issue::from_json);
    report.omissions = defaulted_list<Issue>(object, "omissions", Issue::from_json);
    report.omitted_count = object.defaulted<std::uint64_t>("omitted_count", 0);
    report.skipped_external = object.need<std::uint64_t>("skipped_external");
    report.depth_limited = object.need<std::uint64_t>("depth_limited");
    report.partial = object.need<bool>("partial");
    report.entrypoint = object.need<std::string>("entrypoint");
    report.previous_archive = object.optional<std::string>("previous_archive");
    report.reused_count = object.defaulted<std::uint64_t>("reused_count", 0);
    report.auth_version = optional_uuid(object, "auth_version");
    object.finish();
    return report;
}

Report Report::parse(std::string_view text) { return from_json(json::parse(text)); }

// ---- Job

json::Ordered Job::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["url"] = url.href();
    out["depth"] = depth;
    out["role"] = scope::to_json(role);
    out["headers"] = headers.to_json();
    return out;
}

std::string Job::compact() const { return json::compact(to_json()); }

Job Job::from_json(const json::Value& value) {
    json::Object object(value, "struct Job", {"url", "depth", "role", "headers"});
    Job job;
    if (const json::Value* url = object.need_field("url")) job.url = parsed_url(json::as<std::string>(*url));
    job.depth = object.need<std::uint64_t>("depth");
    if (const json::Value* role = object.need_field("role")) job.role = scope::role_from_json(*role);
    if (const auto* field = object.find("headers")) job.headers = browser::RequestHeaders::from_json(*field);
    object.finish();
    return job;
}

Job Job::parse(std::string_view text) { return from_json(json::parse(text)); }

// ---- Checkpoint

json::Ordered Checkpoint::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["report"] = report.to_json();
    json::Ordered jobs = json::Ordered::array();
    for (const auto& job : queue) jobs.push_back(job.to_json());
    out["queue"] = std::move(jobs);
    json::Ordered keys = json::Ordered::array();
    for (const auto& key : seen) keys.push_back(key.to_json());
    out["seen"] = std::move(keys);
    out["attempted"] = attempted;
    out["finished"] = finished;
    return out;
}

std::string Checkpoint::compact() const { return json::compact(to_json()); }

Checkpoint Checkpoint::from_json(const json::Value& value) {
    json::Object object(value, "struct Checkpoint", {"report", "queue", "seen", "attempted", "finished"});
    Checkpoint checkpoint;
    if (const json::Value* report = object.need_field("report")) checkpoint.report = Report::from_json(*report);
    checkpoint.queue = object.need_list("queue", Job::from_json);
    for (auto& key : object.need_list("seen", persistence::RequestKey::from_json))
        checkpoint.seen.insert(std::move(key));
    checkpoint.attempted = object.need<std::uint64_t>("attempted");
    checkpoint.finished = object.need<bool>("finished");
    object.finish();
    return checkpoint;
}

Checkpoint Checkpoint::parse(std::string_view text) { return from_json(json::parse(text)); }

// ---- WebSummary

json::Ordered WebSummary::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["resources"] = resources;
    out["issues"] = issues;
    out["partial"] = partial;
    out["entrypoint"] = entrypoint;
    return out;
}

std::string WebSummary::compact() const { return json::compact(to_json()); }

WebSummary WebSummary::from_json(const json::Value& value) {
    json::Object object(value, "struct WebSummary", {"resources", "issues", "partial", "entrypoint"});
    WebSummary summary{object.need<std::uint64_t>("resources"), object.need<std::uint64_t>("issues"),
                       object.need<bool>("partial"), object.need<std::string>("entrypoint")};
    object.finish();
    return summary;
}

WebSummary WebSummary::parse(std::string_view text) { return from_json(json::parse(text)); }

// ---- Operations

void issue(Report& report, const url::Url& url, std::string reason) {
    report.partial = true;
    if (report.issues.size() < kMaxReportEntries) report.issues.push_back(Issue{url.href(), std::move(reason)});
}

void omit(Report& report, const Job& job, std::string reason) {
    ++report.omitted_count;
    if (report.omissions.size() < kMaxReportEntries)
        report.omissions.push_back(Issue{job.url.href(), std::move(reason)});
}

std::unordered_map<persistence::RequestKey, Resource> conditional_resources(const Report& report,
                                                                            const MemberLookup& member) {
    std::unordered_map<persistence::RequestKey, Resource> kept;
    for (const auto& resource : report.resources) {
        if (!resource.etag && !resource.last_modified) continue;
        if (resource.original_path.size() < 9 || !resource.original_path.starts_with("original/")) continue;
        const ArchiveMember* stored = member(resource.original_path);
        if (!stored || stored->size != resource.bytes || stored->sha256 != resource.sha256) continue;
        auto url = url::Url::parse(resource.url);
        if (!url) continue;
        kept.insert_or_assign(persistence::RequestKey{std::move(*url), resource.request_headers}, resource);
    }
    return kept;
}

}  // namespace wick_core::web
