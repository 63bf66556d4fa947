/*
 * Turns parsed discovery replies into plain records, with each list reader handing its elements to
 * the reader of the record below: group list to group to version, and resource list to resource.
 * An error in one element leaves through the outermost call, so a caller never gets a partial
 * list.
 */
#include "wick_core/kubernetes/resources.hpp"

namespace wick_core::kubernetes {

Version Version::from_json(const json::Value& value) {
    json::Object object(value, "struct Version");
    return {object.required<std::string>("groupVersion")};
}

Group Group::from_json(const json::Value& value) {
    json::Object object(value, "struct Group");
    // The value is itself a record, so it is looked up raw and passed to Version's reader; its
    // absence is reported here, under its own key.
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

}  // namespace wick_core::kubernetes
