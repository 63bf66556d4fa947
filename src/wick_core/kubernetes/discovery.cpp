#include "wick_core/kubernetes/discovery.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/kubernetes/cleanup.hpp"

namespace wick_core::kubernetes {

namespace {

// One name/value pair of an application/x-www-form-urlencoded query.
void form_encode(std::string_view text, std::string& out) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
}

struct Skipped {
    std::string_view group;
    std::initializer_list<std::string_view> resources;  // empty: the whole group
};

const Skipped SKIPPED[] = {
    {"", {"nodes", "endpoints", "events"}},
    {"events.k8s.io", {}},
    {"metrics.k8s.io", {}},
    {"discovery.k8s.io", {}},
    {"coordination.k8s.io", {}},
    {"storage.k8s.io", {"csinodes", "csistoragecapacities", "volumeattachments"}},
    {"resource.k8s.io", {"resourceslices"}},
    {"certificates.k8s.io", {"certificatesigningrequests"}},
};

bool has(const std::vector<std::string>& verbs, std::string_view verb) {
    return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// Splits "group/version" at its first slash.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view group_version) {
    const std::size_t slash = group_version.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::pair{group_version.substr(0, slash), group_version.substr(slash + 1)};
}

// Lists one resource page by page into the recorder.
void list_resource(const Cluster& cluster, std::string_view path, std::string_view group, const Resource& resource,
                   std::string_view api_version, Recorder& recorder) {
    std::unordered_set<std::string> used;
    std::string token;
    for (;;) {
        std::string query = "limit=";
        query += PAGE_SIZE;
        if (!token.empty()) {
            query += "&continue=";
            form_encode(token, query);
        }
        json::Value page = cluster.raw<json::Value>(fmt::format("{}/{}?{}", path, resource.name, query));
        auto items = page.find("items");
        if (!page.is_object() || items == page.end() || !items->is_array())
            throw Error("Kubernetes API response has no items");
        for (json::Value& item : *items) {
            cancel::check();
            if (!item.is_object()) throw Error("Invalid Kubernetes item");
            item["kind"] = resource.kind;
            item["apiVersion"] = api_version;
            std::optional<json::Value> cleaned = cleanup(group, resource, std::move(item));
            if (!cleaned) continue;
            if (recorder.recorded() >= MAX_OBJECTS) throw Error("Kubernetes object limit exceeded");
            recorder.record(std::move(*cleaned));
        }
        token.clear();
        if (auto metadata = page.find("metadata"); metadata != page.end() && metadata->is_object())
            if (auto next = metadata->find("continue"); next != metadata->end() && next->is_string())
                token = next->get<std::string>();
        if (token.empty()) return;
        if (token.size() > MAX_TOKEN || used.size() >= MAX_TOKENS || !used.insert(token).second)
            throw Error("Invalid Kubernetes pagination");
    }
}

}  // namespace

Version Version::from_json(const json::Value& value) {
    json::Object object(value, "struct Version");
    return {object.required<std::string>("groupVersion")};
}

Group Group::from_json(const json::Value& value) {
    json::Object object(value, "struct Group");
    const json::Value* preferred = object.find("preferredVersion");
    if (!preferred) throw json::missing_field("preferredVersion");
    Group group;
    group.preferred_version = Version::from_json(*preferred);
    group.versions = object.list("versions", Version::from_json);
    return group;
}

GroupList GroupList::from_json(const json::Value& value) {
    json::Object object(value, "struct GroupList");
    return {object.list("groups", Group::from_json)};
}

Resource Resource::from_json(const json::Value& value) {
    json::Object object(value, "struct Resource");
    Resource resource;
    resource.name = object.required<std::string>("name");
    resource.kind = object.required<std::string>("kind");
    resource.namespaced = object.required<bool>("namespaced");
    resource.verbs = object.list("verbs", json::as<std::string>);
    return resource;
}

ResourceList ResourceList::from_json(const json::Value& value) {
    json::Object object(value, "struct ResourceList");
    return {object.list("resources", Resource::from_json)};
}

bool identifier(std::string_view name) {
    if (name.empty() || name.size() > 253 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

bool skip_resource(std::string_view group, std::string_view resource) {
    for (const Skipped& entry : SKIPPED)
        if (entry.group == group)
            return entry.resources.size() == 0 ||
                   std::find(entry.resources.begin(), entry.resources.end(), resource) != entry.resources.end();
    return false;
}

namespace {

// Lists the chosen resources of one group version whose discovery reply has
// been read.
void list_resources(const Cluster& cluster, std::string_view path, std::string_view group, ResourceList list,
                    std::set<std::string>& captured, Recorder& recorder) {
    std::stable_sort(list.resources.begin(), list.resources.end(),
                     [](const Resource& a, const Resource& b) { return a.name < b.name; });
    const std::string_view api_version =
        path.starts_with("/apis/") ? path.substr(6) : path.substr(std::string_view("/api/").size());
    for (const Resource& resource : list.resources) {
        if (resource.name.find('/') != std::string::npos || skip_resource(group, resource.name) ||
            !has(resource.verbs, "list") || !has(resource.verbs, "create") || !captured.insert(resource.name).second)
            continue;
        if (!identifier(resource.name)) throw Error("Invalid Kubernetes resource name");
        list_resource(cluster, path, group, resource, api_version, recorder);
    }
}

// Whether the skip table drops every resource of the group.
bool skip_group(std::string_view group) {
    for (const Skipped& entry : SKIPPED)
        if (entry.group == group) return entry.resources.size() == 0;
    return false;
}

}  // namespace

void capture_resources(const Cluster& cluster, std::string_view path, std::string_view group,
                       std::set<std::string>& captured, Recorder& recorder) {
    cancel::check();
    list_resources(cluster, path, group, cluster.raw<ResourceList>(path), captured, recorder);
}

void walk(const Cluster& cluster, Recorder& recorder, const Unavailable& unavailable) {
    {
        std::set<std::string> core;
        capture_resources(cluster, "/api/v1", "", core, recorder);
    }
    cancel::check();
    GroupList list = cluster.raw<GroupList>("/apis");
    for (const Group& group : list.groups) {
        auto preferred = split(group.preferred_version.group_version);
        if (!preferred || !identifier(preferred->first) || !identifier(preferred->second))
            throw Error("Invalid Kubernetes API group");
        const std::string name(preferred->first);
        const bool skipped = skip_group(name);
        std::set<std::string> captured;
        std::set<std::string> walked;
        std::vector<const Version*> order{&group.preferred_version};
        for (const Version& version : group.versions) order.push_back(&version);
        for (const Version* version : order) {
            if (!walked.insert(version->group_version).second) continue;
            auto parts = split(version->group_version);
            if (!parts || parts->first != name || !identifier(parts->second))
                throw Error("Invalid Kubernetes API version");
            // A group whose every resource is skipped is not even asked for
            // its resources: its server may well be down (metrics-server).
            if (skipped) continue;
            const std::string path = fmt::format("/apis/{}/{}", name, parts->second);
            cancel::check();
            std::optional<ResourceList> resources;
            try {
                resources = cluster.raw<ResourceList>(path);
            } catch (const Error& error) {
                // An aggregated API that is not ready answers 503; like
                // kubectl, the backup goes on without that group version.
                if (!error.has<ServiceUnavailable>()) throw;
                if (unavailable) unavailable(version->group_version);
                continue;
            }
            list_resources(cluster, path, name, std::move(*resources), captured, recorder);
        }
    }
}

}  // namespace wick_core::kubernetes
