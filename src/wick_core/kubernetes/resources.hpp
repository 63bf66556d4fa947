// The records of a cluster's discovery replies: which groups, versions and
// resources the API offers. Below the walk that reads them and the clean-up
// that needs a resource's scope, so neither depends on the other for them.
#pragma once

#include <string>
#include <vector>

#include "wick_core/json.hpp"

namespace wick_core::kubernetes {

// Discovery replies. Every key named is required, a key twice is refused,
// other keys are ignored.
struct Version {
    std::string group_version;  // "groupVersion", such as "apps/v1"
    static Version from_json(const json::Value& value);
};

struct Group {
    Version preferred_version;  // "preferredVersion"
    std::vector<Version> versions;
    static Group from_json(const json::Value& value);
};

struct GroupList {  // the reply of /apis
    std::vector<Group> groups;
    static GroupList from_json(const json::Value& value);
};

struct Resource {
    std::string name;  // plural; a name holding a slash is a subresource
    std::string kind;
    bool namespaced = false;
    std::vector<std::string> verbs;
    static Resource from_json(const json::Value& value);
};

struct ResourceList {  // the reply of /api/v1 and of each group version
    std::vector<Resource> resources;
    static ResourceList from_json(const json::Value& value);
};

}  // namespace wick_core::kubernetes
