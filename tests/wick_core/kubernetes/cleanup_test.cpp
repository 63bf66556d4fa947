// The clean-up of listed objects: one table of object -> cleaned object (in
// tests/data/kubernetes/cleanup), left out, or error.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "wick_core/kubernetes/cleanup.hpp"

using namespace wick_core;
using Json = nlohmann::json;

namespace {

// The name field does double duty. A value ending in ".json" names a file that holds the expected
// output, while other text is itself the expected result, so "skipped" and an error message need
// no field of their own.
struct Case {
    std::string name;    // the expected output's file, "skipped" or the error
    std::string group;   // empty: the core group
    std::string resource;
    // Decides whether a missing namespace is an error. With true, the kube-root-ca.crt row whose
    // namespace is "" fails on identity; with false, the PersistentVolume row has no namespace and
    // is still cleaned.
    bool namespaced;
    std::string object;  // as listed, kind and apiVersion already stamped
};

// Several rows differ in one point to pin down one rule. The mirror annotation leaves a pod out
// even when its value is "", so its presence counts, but with no namespace the same annotation
// gives an error, so identity is checked before the reasons for leaving out. The group matters
// too: a "pods" object of example.com with that annotation is kept. A controlling owner is not
// enough for each resource: the ReplicaSet, Job and ControllerRevision with one are left out, the
// Deployment is kept. The name kube-root-ca.crt must match exactly; kube-root-ca is kept.
const Case CASES[] = {
    {"skipped", "", "pods", true,
     R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","namespace":"d","ownerReferences":[
        {"kind":"ReplicaSet","name":"r","controller":true}]}})"},
    {"pod-owner-not-controller.json", "", "pods", true,
     R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","namespace":"d","labels":{"app":"a"},"uid":"u",
        "resourceVersion":"5","creationTimestamp":"t","generation":2,"managedFields":[],"selfLink":"/x",
        "finalizers":["f"],"deletionTimestamp":"t","deletionGracePeriodSeconds":30,
        "ownerReferences":[{"kind":"ReplicaSet","name":"r","controller":false}]},
        "spec":{"nodeName":"n1","ephemeralContainers":[],"containers":[{"name":"c","image":"nginx"}]},
        "status":{"phase":"Running"}})"},
    {"skipped", "", "pods", true,
     R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","namespace":"d",
        "annotations":{"kubernetes.io/config.mirror":""}}})"},
    {"Missing Kubernetes object identity", "", "pods", true,
     R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","annotations":{"kubernetes.io/config.mirror":"x"}}})"},
    {"Missing Kubernetes object identity", "", "configmaps", true,
     R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"kube-root-ca.crt","namespace":""}})"},
    {"Missing Kubernetes object identity", "", "namespaces", false, R"({"kind":"Namespace","metadata":{"name":""}})"},
    {"Missing Kubernetes object metadata", "", "namespaces", false, R"({"kind":"Namespace","metadata":[]})"},
    {"Invalid Kubernetes object", "", "namespaces", false, R"([1])"},
    // The first entry that is the controller decides; "controller": "true" is not.
    {"skipped", "apps", "replicasets", true,
     R"({"kind":"ReplicaSet","apiVersion":"apps/v1","metadata":{"name":"r","namespace":"d","ownerReferences":[
        {"controller":false},{"controller":"true"},{"kind":"Deployment","controller":true}]}})"},
    {"deployment-owned.json", "apps", "deployments", true,
     R"({"kind":"Deployment","apiVersion":"apps/v1","metadata":{"name":"web","namespace":"d",
        "annotations":{"keep":"yes","kubectl.kubernetes.io/last-applied-configuration":"{}"},
        "ownerReferences":[{"kind":"Thing","controller":true}]},"spec":{"replicas":2},"status":{}})"},
    {"skipped", "apps", "controllerrevisions", true,
     R"({"kind":"ControllerRevision","metadata":{"name":"c","namespace":"d","ownerReferences":[{"controller":true}]}})"},
    {"skipped", "batch", "jobs", true,
     R"({"kind":"Job","metadata":{"name":"j","namespace":"d","ownerReferences":[{"kind":"CronJob","controller":true}]}})"},
    {"service-headless.json", "", "services", true,
     R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"s","namespace":"d"},
        "spec":{"clusterIP":"None","clusterIPs":["None"],"healthCheckNodePort":31000,"ports":[{"port":80}]}})"},
    {"service-normal.json", "", "services", true,
     R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"s","namespace":"d"},
        "spec":{"clusterIP":"10.0.0.1","clusterIPs":["10.0.0.1"],"healthCheckNodePort":31000,"ports":[{"port":80}],
        "type":"LoadBalancer"}})"},
    {"secret-token.json", "", "secrets", true,
     R"({"kind":"Secret","apiVersion":"v1","type":"kubernetes.io/service-account-token","data":{"token":"x"},
        "stringData":{"a":"b"},"metadata":{"name":"t","namespace":"d","annotations":{
        "kubernetes.io/service-account.uid":"u","kubernetes.io/service-account.name":"default"}}})"},
    {"secret-opaque.json", "", "secrets", true,
     R"({"kind":"Secret","apiVersion":"v1","type":"Opaque","data":{"password":"aHVudGVyMg=="},
        "metadata":{"name":"o","namespace":"d","annotations":{"kubernetes.io/service-account.uid":"u"}}})"},
    {"skipped", "", "configmaps", true,
     R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"kube-root-ca.crt","namespace":"other"}})"},
    {"cluster-root-ca-elsewhere.json", "", "configmaps", true,
     R"({"kind":"ConfigMap","apiVersion":"v1","data":{"ca.crt":"x"},"metadata":{"name":"kube-root-ca","namespace":"d"}})"},
    {"pod-other-group.json", "example.com", "pods", true,
     R"({"kind":"Pod","apiVersion":"example.com/v1","metadata":{"name":"p","namespace":"d",
        "annotations":{"kubernetes.io/config.mirror":"x"}},"spec":{"nodeName":"n1"}})"},
    {"claim.json", "", "persistentvolumeclaims", true,
     R"({"kind":"PersistentVolumeClaim","apiVersion":"v1","metadata":{"name":"c","namespace":"d","annotations":{
        "pv.kubernetes.io/bind-completed":"yes","volume.kubernetes.io/selected-node":"n","other.io/x":"1"}},
        "spec":{"volumeName":"pv-1","resources":{"requests":{"storage":"1Gi"}}}})"},
    {"service-account.json", "", "serviceaccounts", true,
     R"({"kind":"ServiceAccount","apiVersion":"v1","metadata":{"name":"sa","namespace":"d"},
        "secrets":[{"name":"kept"},{"uid":"x"},{"name":5}]})"},
    {"volume.json", "", "persistentvolumes", false,
     R"({"kind":"PersistentVolume","apiVersion":"v1","metadata":{"name":"pv"},
        "spec":{"claimRef":{"name":"c","namespace":"d","uid":"u","resourceVersion":"9"},
        "capacity":{"storage":"1Gi"}}})"},
};

}  // namespace

TEST(Cleanup, TableOfObjects) {
    for (const Case& c : CASES) {
        // The second field and the verbs are the same for each row, so a difference in outcome can
        // only come from the group, the resource name, the namespaced flag or the object.
        kubernetes::Resource resource{c.resource, "", c.namespaced, {"create", "list"}};
        std::string got;
        // Only the library's own Error becomes a result to compare. A typing mistake in a row's
        // JSON makes Json::parse throw its own exception type, which passes this handler and fails
        // the test instead of looking like an expected error.
        try {
            auto cleaned = kubernetes::cleanup(c.group, resource, Json::parse(c.object));
            // An empty result means the object is left out. The word cannot be confused with a
            // cleaned object, because dump() of an object starts with a brace.
            got = cleaned ? cleaned->dump() : "skipped";
        } catch (const Error& error) {
            got = error.full();
        }
        std::string expected = c.name;
        if (c.name.ends_with(".json")) {
            // dump() without arguments writes one line with no spaces and no final newline. The
            // stored file must have that compact form, and only newlines at its end are forgiven.
            expected = tarnwick_test::read_testdata("kubernetes/cleanup/" + c.name);
            while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        }
        // A mismatch does not stop the loop, so one run reports every wrong row. The object is
        // printed as well because several rows share the name "skipped" or the same error text.
        EXPECT_EQ(got, expected) << c.name << " " << c.object;
    }
}
