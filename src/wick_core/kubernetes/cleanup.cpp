/*
 * Turns an object read from the cluster into the form that is kept. It throws when the object
 * lacks its identity, returns nothing when the cluster makes such an object by itself, and
 * otherwise strips the fields tied to the running instance. The decisions to leave an object out
 * come before the stripping, because they read owner references that the stripping removes. Rules
 * for all groups run first, then those for single core resources.
 */
#include "wick_core/kubernetes/cleanup.hpp"

namespace wick_core::kubernetes {

namespace {

// The member `key` of `value` when `value` is an object holding it.
json::Value* member(json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// Accepts null and non-objects, so a lookup that found nothing can be passed straight in.
void erase(json::Value* value, std::string_view key) {
    if (value && value->is_object()) value->erase(std::string(key));
}

bool non_empty_string(const json::Value* value) {
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Left out because a controller owns it: the first owner reference marked as
// the controller decides, and only for the resources controllers recreate.
bool owned_by_controller(bool core, std::string_view group, std::string_view resource, json::Value& metadata) {
    const json::Value* owners = member(metadata, "ownerReferences");
    if (!owners || !owners->is_array() || owners->empty()) return false;
    for (const json::Value& owner : *owners) {
        if (!owner.is_object()) continue;
        auto controller = owner.find("controller");
        // Only a JSON true counts, not the string "true". The first such owner settles it: a pod
        // is left out, while a deployment with a controller stays.
        if (controller == owner.end() || *controller != json::Value(true)) continue;
        return (core && resource == "pods") ||
               (group == "apps" && (resource == "replicasets" || resource == "controllerrevisions")) ||
               (group == "batch" && resource == "jobs");
    }
    return false;
}

}  // namespace

std::optional<json::Value> cleanup(std::string_view group, const Resource& resource, json::Value object) {
    if (!object.is_object()) throw Error("Invalid Kubernetes object");
    const bool core = group.empty();
    const std::string_view name = resource.name;
    const json::Value* type = member(object, "type");
    const bool token_secret =
        core && name == "secrets" && type && type->is_string() && *type == "kubernetes.io/service-account-token";

    // This pointer and `annotations` are used across later erases of sibling keys, which relies on
    // erase leaving other members in place.
    json::Value* metadata = member(object, "metadata");
    if (!metadata || !metadata->is_object()) throw Error("Missing Kubernetes object metadata");
    if (!non_empty_string(member(*metadata, "name")) ||
        (resource.namespaced && !non_empty_string(member(*metadata, "namespace"))))
        throw Error("Missing Kubernetes object identity");

    json::Value* annotations = member(*metadata, "annotations");
    // A mirror pod only reflects a static pod, which the kubelet runs from its own configuration
    // on the node.
    if (core && name == "pods" && annotations && annotations->is_object() &&
        annotations->contains("kubernetes.io/config.mirror"))
        return std::nullopt;
    if (owned_by_controller(core, group, name, *metadata)) return std::nullopt;
    if (core && name == "configmaps" && (*metadata)["name"] == "kube-root-ca.crt") return std::nullopt;

    // The capture hashes the cleaned text, so a resourceVersion left in would make an otherwise
    // unchanged object count as new.
    for (std::string_view key : {"uid", "resourceVersion", "creationTimestamp", "generation", "managedFields",
                                 "deletionTimestamp", "deletionGracePeriodSeconds", "selfLink", "ownerReferences",
                                 "finalizers"})
        erase(metadata, key);
    if (annotations && annotations->is_object()) {
        // This annotation holds a copy of the applied manifest and could bring back fields removed
        // here.
        annotations->erase("kubectl.kubernetes.io/last-applied-configuration");
        if (token_secret) annotations->erase("kubernetes.io/service-account.uid");
        if (core && name == "persistentvolumeclaims") {
            for (auto it = annotations->begin(); it != annotations->end();) {
                // Drops binding marks such as "pv.kubernetes.io/bind-completed", which describe a
                // volume the claim had in this cluster.
                if (it.key().starts_with("pv.kubernetes.io/") || it.key().starts_with("volume.kubernetes.io/"))
                    it = annotations->erase(it);
                else
                    ++it;
            }
        }
    }
    object.erase("status");
    // Other groups may use the same resource names, so the rules below must not reach them.
    if (!core) return object;

    json::Value* spec = member(object, "spec");
    if (name == "pods") {
        // A kept nodeName would tie the pod to that node and bypass the scheduler.
        erase(spec, "nodeName");
        erase(spec, "ephemeralContainers");
    } else if (name == "secrets" && token_secret) {
        // The control plane issues the token for the service account named in the annotations, so
        // type and annotations stay.
        object.erase("data");
        object.erase("stringData");
    } else if (name == "services") {
        const json::Value* cluster_ip = spec ? member(*spec, "clusterIP") : nullptr;
        if (!(cluster_ip && *cluster_ip == "None")) {
            erase(spec, "clusterIP");
            erase(spec, "clusterIPs");
        }
        erase(spec, "healthCheckNodePort");
    } else if (name == "serviceaccounts") {
        if (json::Value* secrets = member(object, "secrets"); secrets && secrets->is_array()) {
            json::Value kept = json::Value::array();
            for (json::Value& entry : *secrets) {
                const json::Value* entry_name = member(entry, "name");
                // Entries without a string name are dropped; the others keep their order.
                if (entry_name && entry_name->is_string()) kept.push_back(std::move(entry));
            }
            *secrets = std::move(kept);
        }
    } else if (name == "persistentvolumes") {
        // The claim's namespace and name stay, so the volume remains reserved for it; the old uid
        // would not match a recreated claim.
        json::Value* claim = spec ? member(*spec, "claimRef") : nullptr;
        erase(claim, "uid");
        erase(claim, "resourceVersion");
    } else if (name == "persistentvolumeclaims") {
        erase(spec, "volumeName");
    }
    return object;
}

}  // namespace wick_core::kubernetes
