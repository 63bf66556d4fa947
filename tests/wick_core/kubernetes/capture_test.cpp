// The Kubernetes capture end to end: the real kubectl against our loopback
// API server, the discovery walk and paging, the encrypted objects and their
// index, reuse of the previous archive, the export for `kubectl apply`, and
// the ways a capture or an export must fail.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "support/member_checks.hpp"
#include "support/kube_api.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/age.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/io.hpp"
#include "wick_core/kubernetes/archive.hpp"
#include "wick_core/kubernetes/capture.hpp"
#include "wick_core/kubernetes/export.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarnwick_test::error_of;
using tarnwick_test::read_file;
using tarnwick_test::resource_list;
using tarnwick_test::write_file;

namespace {

// Long enough for the minimum of 12 characters, so tests that use it get past the length check.
const std::string PASSWORD = "correct horse battery";
const std::string PASSWORD_MESSAGE =
    "Пароль копии Kubernetes должен содержать не менее 12 символов / Use at least 12 characters";

// Builds an object as a cluster would return it, including the uid and status that a capture has
// to remove. An empty namespace leaves the key out, which suits cluster-wide objects and also
// serves the case of a lost identity.
Json object(const std::string& name, const std::string& ns, Json extra = Json::object()) {
    Json metadata = {{"name", name}, {"uid", "uid-" + name}, {"resourceVersion", "7"},
                     {"creationTimestamp", "2026-01-01T00:00:00Z"}};
    if (!ns.empty()) metadata["namespace"] = ns;
    Json value = {{"metadata", metadata}, {"status", {{"phase", "Active"}}}};
    // The flag merges nested objects. Without it, an extra with "metadata" would replace the whole
    // block and lose the name.
    value.update(extra, true);
    return value;
}

// Splits at the slash: "apps/v1" gives the name "apps" and the version "v1". Without a slash, find
// returns npos, the name is the whole text, and npos + 1 wraps to 0, so the version is the whole
// text too. The group-without-slash cluster relies on this.
Json group(const std::string& preferred, std::vector<std::string> versions) {
    Json list = Json::array();
    for (const auto& v : versions) list.push_back({{"groupVersion", v}, {"version", v.substr(v.find('/') + 1)}});
    return {{"name", preferred.substr(0, preferred.find('/'))},
            {"preferredVersion", {{"groupVersion", preferred}}},
            {"versions", list}};
}

Json groups(std::vector<Json> list) { return {{"document", {{"kind", "APIGroupList"}, {"groups", list}}}}; }
// Carries a complete reply body, unlike items(), which hands over the bare objects of a listing.
Json doc(Json value) { return {{"document", value}}; }
Json items(std::vector<Json> list) { return {{"items", list}}; }

// The cluster most tests read: 261 config maps (more than one page), the
// objects the clean-up leaves out, a resource offered by two versions of a
// group and by a second group, a skipped group, and a job.
Json main_cluster() {
    Json routes;
    Json core = resource_list("v1", {{"configmaps", "ConfigMap", true},
                                     {"namespaces", "Namespace", false},
                                     {"nodes", "Node", false},
                                     {"events", "Event", true},
                                     {"pods", "Pod", true},
                                     {"pods/log", "Pod", true},
                                     {"secrets", "Secret", true},
                                     {"componentstatuses", "ComponentStatus", false}});
    // back() means componentstatuses, so that entry has to stay last in the list above. It gets
    // verbs for reading alone, and the first test expects that it is never listed.
    core["resources"].back()["verbs"] = {"get", "list", "watch"};
    routes["/api/v1"] = doc(core);
    std::vector<Json> maps;
    // With the two maps added below, 262 are served. At 250 a page the second page holds 12, and
    // kube-root-ca.crt is dropped from them, which leaves 261.
    for (int i = 0; i < 260; ++i)
        maps.push_back(object(fmt::format("cm-{:03}", i), "default", {{"data", {{"n", std::to_string(i)}}}}));
    maps.push_back(object("kube-root-ca.crt", "default", {{"data", {{"ca.crt", "x"}}}}));
    maps.push_back(object("cluster-info", "kube-public", {{"data", {{"kubeconfig", "y"}}}}));
    routes["/api/v1/configmaps"] = items(maps);
    routes["/api/v1/namespaces"] = items({object("default", "")});
    // web-1 belongs to a controller and is left out of the backup. solo has no owner and is kept,
    // but must lose its nodeName.
    routes["/api/v1/pods"] = items(
        {object("web-1", "default",
                Json::parse(R"({"metadata":{"ownerReferences":[{"kind":"ReplicaSet","name":"web","controller":true}]}})")),
         object("solo", "default", {{"spec", {{"nodeName", "n1"}, {"containers", Json::array()}}}})});
    // sa-token must lose its data and the uid annotation but keep the annotation "keep". plain is
    // an ordinary Secret and must come through with its data.
    routes["/api/v1/secrets"] = items(
        {object("sa-token", "default",
                Json::parse(R"({"type":"kubernetes.io/service-account-token","data":{"token":"c2VjcmV0"},
                    "metadata":{"annotations":{"kubernetes.io/service-account.uid":"u","keep":"me"}}})")),
         object("plain", "default", {{"type", "Opaque"}, {"data", {{"password", "aHVudGVyMg=="}}}})});
    // apps names v1beta1 twice, so a walk that does not allow for repeats would visit it twice.
    routes["/apis"] = groups({group("apps/v1", {"apps/v1", "apps/v1beta1", "apps/v1beta1"}),
                              group("events.k8s.io/v1", {"events.k8s.io/v1"}), group("batch/v1", {"batch/v1"}),
                              group("example.com/v1", {"example.com/v1"})});
    routes["/apis/apps/v1"] = doc(resource_list("apps/v1", {{"deployments", "Deployment", true}}));
    // Only daemonsets is new in this version. deployments is already offered by apps/v1 and must
    // not be listed a second time.
    routes["/apis/apps/v1beta1"] = doc(
        resource_list("apps/v1beta1", {{"deployments", "Deployment", true}, {"daemonsets", "DaemonSet", true}}));
    // Here the owner does not lead to the object being left out as it does for the pod web-1; just
    // the ownerReferences go. The kind "Old" must give way to the "Deployment" named by discovery.
    routes["/apis/apps/v1/deployments"] = items({object(
        "web", "default",
        Json::parse(R"({"kind":"Old","metadata":{"ownerReferences":[{"kind":"Thing","name":"t","controller":true}]}})"))});
    routes["/apis/apps/v1beta1/daemonsets"] = items({});
    routes["/apis/events.k8s.io/v1"] = doc(resource_list("events.k8s.io/v1", {{"events", "Event", true}}));
    routes["/apis/batch/v1"] = doc(resource_list("batch/v1", {{"jobs", "Job", true}}));
    // The selector and the labels controller-uid and job-name are tied to the old Job. The restore
    // test expects them gone and "app" kept.
    routes["/apis/batch/v1/jobs"] = items({object("once", "default", Json::parse(R"({"spec":{
        "selector":{"matchLabels":{"controller-uid":"u1"}},
        "template":{"metadata":{"labels":{"controller-uid":"u1","job-name":"once","app":"once"}}}}})"))});
    // Same resource name as in apps but another group, so this is a separate resource and has to
    // be captured too.
    routes["/apis/example.com/v1"] = doc(resource_list("example.com/v1", {{"deployments", "Deployment", true}}));
    routes["/apis/example.com/v1/deployments"] = items({object("widget", "default")});
    return routes;
}

Json clusters() {
    // The keys are the context names that tests pass to settings(), and each value maps request
    // paths to replies. Most clusters after "good" carry one fault that a test expects by its
    // message.
    Json all;
    all["good"] = main_cluster();
    const Json empty_core = doc(resource_list("v1", {}));
    // Discovery succeeds, but it offers nothing except nodes and events, which the walk skips. The
    // capture therefore ends for lack of objects and not because of a failed request.
    all["empty"]["/api/v1"] = doc(resource_list("v1", {{"nodes", "Node", false}, {"events", "Event", true}}));
    all["empty"]["/apis"] = groups({group("events.k8s.io/v1", {"events.k8s.io/v1"})});
    all["empty"]["/apis/events.k8s.io/v1"] = doc(resource_list("events.k8s.io/v1", {{"events", "Event", true}}));
    all["group-without-slash"]["/api/v1"] = empty_core;
    all["group-without-slash"]["/apis"] = groups({group("v1", {"v1"})});
    all["foreign-version"]["/api/v1"] = empty_core;
    // The group apps lists a version that belongs to batch, so the prefix of the version
    // contradicts the group.
    all["foreign-version"]["/apis"] = groups({group("apps/v1", {"batch/v1"})});
    all["foreign-version"]["/apis/apps/v1"] = doc(resource_list("apps/v1", {}));
    const Json maps = doc(resource_list("v1", {{"configmaps", "ConfigMap", true}}));
    std::vector<Json> many;
    // At 250 a page, 800 objects take four pages, enough for a continue token to come back. The
    // walk must then stop with an error, since following the token again could go on forever.
    for (int i = 0; i < 800; ++i) many.push_back(object(fmt::format("m{}", i), "default"));
    all["repeated-token"]["/api/v1"] = maps;
    all["repeated-token"]["/api/v1/configmaps"] = {{"items", many}, {"repeat", true}};
    all["no-items"]["/api/v1"] = maps;
    // The inner braces make an object {"a":1}, so "items" is present but is not a list.
    all["no-items"]["/api/v1/configmaps"] = doc({{"kind", "List"}, {"items", {{"a", 1}}}});
    all["bad-item"]["/api/v1"] = maps;
    all["bad-item"]["/api/v1/configmaps"] = items({5});
    // The text breaks off inside the list, so it is no valid JSON.
    all["malformed"]["/api/v1"] = {{"text", "{\"resources\": ["}};
    all["duplicate"]["/api/v1"] = maps;
    all["duplicate"]["/api/v1/configmaps"] = items({object("same", "default"), object("same", "default")});
    all["no-identity"]["/api/v1"] = maps;
    // Config maps are declared as namespaced here, and this one has no namespace, so its identity
    // is incomplete.
    all["no-identity"]["/api/v1/configmaps"] = items({object("lost", "")});

    // A half-broken cluster: metrics-server and another aggregated API are
    // not ready (503), the rest answers.
    const Json unavailable = {{"status", 503}};
    all["half-broken"]["/api/v1"] = maps;
    all["half-broken"]["/api/v1/configmaps"] = items({object("kept", "default")});
    all["half-broken"]["/apis"] =
        groups({group("metrics.k8s.io/v1beta1", {"metrics.k8s.io/v1beta1"}),
                group("custom.example.com/v2", {"custom.example.com/v2", "custom.example.com/v1"}),
                group("apps/v1", {"apps/v1"})});
    all["half-broken"]["/apis/metrics.k8s.io/v1beta1"] = unavailable;
    all["half-broken"]["/apis/custom.example.com/v2"] = unavailable;
    all["half-broken"]["/apis/custom.example.com/v1"] =
        doc(resource_list("custom.example.com/v1", {{"widgets", "Widget", true}}));
    // These objects can only be found if the walk goes on to v1 after the preferred version has
    // failed.
    all["half-broken"]["/apis/custom.example.com/v1/widgets"] = items({object("w", "default")});
    all["half-broken"]["/apis/apps/v1"] = doc(resource_list("apps/v1", {{"deployments", "Deployment", true}}));
    all["half-broken"]["/apis/apps/v1/deployments"] = items({object("web", "default")});
    // Only a group's discovery may be unavailable; the core group, a listing
    // or another refusal end the backup.
    all["core-unavailable"]["/api/v1"] = unavailable;
    all["list-unavailable"]["/api/v1"] = maps;
    all["list-unavailable"]["/api/v1/configmaps"] = unavailable;
    all["group-forbidden"]["/api/v1"] = maps;
    // The core group is complete here, so the capture has something to store and must still fail
    // on the 403 below.
    all["group-forbidden"]["/api/v1/configmaps"] = items({object("kept", "default")});
    all["group-forbidden"]["/apis"] = groups({group("custom.example.com/v1", {"custom.example.com/v1"})});
    // A refusal for lack of rights is not treated like a 503: the group is not left out with a
    // warning.
    all["group-forbidden"]["/apis/custom.example.com/v1"] = {{"status", 403}};
    return all;
}

// Maps paths relative to the root to file contents, so that two folders can be compared whatever
// their location. Empty directories do not show up.
std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    return files;
}

// The password opens the index, and the index holds the key that open_object needs, so tests call
// this first.
kubernetes::Index open_index(const fs::path& staging, const std::string& password) {
    std::string sealed = read_file(staging / "00-kubernetes-config.age");
    io::MemorySource source(sealed);
    kubernetes::IndexDecryptor decrypted(source, password);
    return kubernetes::read_index(decrypted);
}

std::string open_object(const fs::path& file, const age::X25519Identity& identity) {
    std::string sealed = read_file(file);
    io::MemorySource source(sealed);
    age::Decryptor decrypted(source, identity);
    std::string plain;
    // read gives the number of bytes placed in the buffer and 0 at the end. Longer objects take
    // several rounds, and the last piece may be short, so n bytes are appended and not the whole
    // buffer.
    std::uint8_t buffer[4096];
    while (std::size_t n = decrypted.read(buffer)) plain.append(reinterpret_cast<char*>(buffer), n);
    return plain;
}

// One API server serves the whole suite, while the folders, the workspace and the profile are made
// anew for each test. The usual path is capture(), then archive(), then a second capture() or a
// restore that is given the result.
class Capture : public ::testing::Test {
protected:
    // The server also keeps the log of requests across tests, so a test that inspects the log
    // clears it first.
    static void SetUpTestSuite() { server = new tarnwick_test::KubeApi(clusters()); }
    static void TearDownTestSuite() { delete server; }

    tarnwick_test::TempDir work{"tarnwick-kube-work-"};
    tarnwick_test::TempDir archives{"tarnwick-kube-archives-"};
    // Declared after work, because members are initialized in order and this one needs the path.
    // It is also destroyed first.
    storage::Workspace workspace = storage::workspace(work.path());
    const std::string profile = uuid::new_v4();

    // Debian's kubectl by default: it starts twice as fast as the installed
    // one, which the first test runs as well.
    source::SourceConfig settings(const std::string& context,
                                  const std::string& kubectl = tarnwick_test::debian_kubectl().string()) {
        // A Kubernetes source reuses the general fields: root is the kubeconfig file, username the
        // context, and host the kubectl program to run.
        source::SourceConfig config;
        config.kind = "kubernetes";
        config.root = server->kubeconfig().string();
        config.username = context;
        config.host = kubectl;
        return config;
    }

    // Runs a capture with optional outputs. progress ends up with the last count reported, and
    // warnings collects the reasons why a previous backup was not reused. Either pointer may be
    // null, which the handlers check on each call.
    storage::TempDir capture(const std::string& context, const std::string& password = PASSWORD,
                             std::optional<kubernetes::PreviousBackup> previous = std::nullopt,
                             std::vector<std::string>* warnings = nullptr, std::size_t* progress = nullptr) {
        kubernetes::CaptureEvents events;
        events.progress = [progress](std::size_t n) {
            if (progress) *progress = n;
        };
        events.reuse_abandoned = [warnings](const Error& why) {
            if (warnings) warnings->push_back(why.full());
        };
        return kubernetes::capture(settings(context), password, previous, events);
    }

    // Archives a staging folder as the backup run does; gives the previous
    // backup it makes.
    kubernetes::PreviousBackup archive(const storage::TempDir& staging) {
        source::Source source(source::Source::Local{staging.path()});
        const std::string id = uuid::new_v4();
        auto [path, manifest] = snapshot::create_incremental_with_progress(source, profile, "kubernetes",
                                                                           archives.path(), id, std::nullopt,
                                                                           [](const auto&) {});
        // The id and profile are the ones the archive was made with, and they travel together with
        // its path.
        return {path, id, profile};
    }

    static tarnwick_test::KubeApi* server;
};

// The static member needs a definition outside the class. SetUpTestSuite gives it its value before
// the first test runs.
tarnwick_test::KubeApi* Capture::server = nullptr;

}  // namespace

TEST_F(Capture, FirstRunWalksTheClusterWithEitherKubectl) {
    for (const std::string& kubectl : {std::string("/usr/bin/kubectl"), tarnwick_test::debian_kubectl().string()}) {
        ASSERT_TRUE(fs::exists(kubectl)) << kubectl << " is missing: run scripts/setup";
        // The checks at the end must see the requests of this round alone, not those of the other
        // kubectl.
        server->clear_requests();
        kubernetes::CaptureEvents events;
        std::size_t progress = 0;
        events.progress = [&](std::size_t n) { progress = n; };
        // The context has a space on each side, and the capture must find the cluster all the
        // same.
        storage::TempDir staging = kubernetes::capture(settings(" prod ", kubectl), PASSWORD, std::nullopt, events);
        kubernetes::Index index = open_index(staging.path(), PASSWORD);
        EXPECT_EQ(index.format, "tarnwick-kubernetes-v1");
        age::X25519Identity identity = kubernetes::parse_identity(index.identity.view());

        std::vector<Json> stored;
        for (const auto& record : index.objects) {
            EXPECT_TRUE(kubernetes::object_path(record.file)) << record.file;
            std::string text = open_object(staging.path() / record.file, identity);
            // The hash covers the decrypted text and not the stored file, so it can only be
            // compared after the object has been opened.
            EXPECT_EQ(sha256_hex(text), record.hash);
            Json value = Json::parse(text);
            EXPECT_EQ(value.dump(), text);  // compact, keys in byte order
            stored.push_back(value);
        }
        // 261 config maps (kube-root-ca.crt left out), the namespace, the pod
        // without a controller, two Secrets, the apps deployment, the job and
        // the other group's deployments; nothing from apps/v1beta1's
        // deployments, from events or from nodes.
        ASSERT_EQ(stored.size(), 268u);
        // The last count reported equals the number of objects stored: 261 + 1 + 1 + 2 + 1 + 1 + 1
        // = 268.
        EXPECT_EQ(progress, 268u);
        EXPECT_EQ(files_of(staging.path() / "kubernetes-objects").size(), 268u);
        // Names an object by its place in the index. The places follow the walk: the core
        // resources in the order discovery lists them, then the groups. Reordering the lists in
        // main_cluster moves the numbers below.
        auto name_of = [&](std::size_t i) {
            return stored[i]["apiVersion"].get<std::string>() + " " + stored[i]["kind"].get<std::string>() + " " +
                   stored[i]["metadata"]["name"].get<std::string>();
        };
        EXPECT_EQ(name_of(0), "v1 ConfigMap cm-000");
        // cm-000 to cm-259 take places 0 to 259. kube-root-ca.crt takes none, so cluster-info
        // follows directly.
        EXPECT_EQ(name_of(260), "v1 ConfigMap cluster-info");
        EXPECT_EQ(name_of(261), "v1 Namespace default");
        EXPECT_EQ(name_of(262), "v1 Pod solo");
        EXPECT_EQ(name_of(263), "v1 Secret sa-token");
        EXPECT_EQ(name_of(264), "v1 Secret plain");
        EXPECT_EQ(name_of(265), "apps/v1 Deployment web");
        EXPECT_EQ(name_of(266), "batch/v1 Job once");
        EXPECT_EQ(name_of(267), "example.com/v1 Deployment widget");
        EXPECT_FALSE(stored[262]["spec"].contains("nodeName"));
        EXPECT_FALSE(stored[263].contains("data"));
        EXPECT_EQ(stored[263]["metadata"]["annotations"], Json({{"keep", "me"}}));
        EXPECT_EQ(stored[264]["data"]["password"], "aHVudGVyMg==");
        EXPECT_FALSE(stored[265]["metadata"].contains("ownerReferences"));
        for (const Json& value : stored) {
            EXPECT_FALSE(value.contains("status"));
            EXPECT_FALSE(value["metadata"].contains("uid"));
        }

        // The second page was asked for with the token of the first; nothing
        // was listed that the walk skips.
        const auto requests = server->requests();
        // The token contains "+/=", which must be percent-encoded: a bare "+" in a query is
        // commonly read as a space, and the server would get another token.
        EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                               [](const std::string& r) {
                                   return r.starts_with("/api/v1/configmaps?continue=o%2B%2F%3D") &&
                                          r.find("limit=250") != std::string::npos;
                               }),
                  requests.end());
        // The "?" appended to each path limits the match to listings. Discovery paths such as
        // /apis/events.k8s.io/v1 may be requested and do not count.
        for (const std::string& request : requests)
            for (std::string skipped : {"/nodes", "/events", "/api/v1/pods/log", "/componentstatuses",
                                        "/apis/apps/v1beta1/deployments"})
                EXPECT_EQ(request.find(skipped + "?"), std::string::npos) << request;
    }
}

TEST_F(Capture, SecondRunReusesUnchangedObjects) {
    storage::TempDir first = capture("good");
    kubernetes::PreviousBackup previous = archive(first);
    const auto before = files_of(first.path());

    std::vector<std::string> warnings;
    storage::TempDir second = capture("good", PASSWORD, previous, &warnings);
    EXPECT_TRUE(warnings.empty());
    auto after = files_of(second.path());
    ASSERT_EQ(after.size(), before.size());
    // Encrypting again would change the bytes even for equal content, so equal names and bytes
    // show that the files were taken from the earlier archive. The index is sealed anew on each
    // run.
    for (const auto& [name, bytes] : before) {
        if (name == "00-kubernetes-config.age")
            EXPECT_NE(after[name], bytes);
        else
            EXPECT_EQ(after[name], bytes) << name;
    }
    // The key has to stay the same, because the reused files are sealed to it and the new index
    // must still open them.
    EXPECT_EQ(open_index(second.path(), PASSWORD).identity.view(), open_index(first.path(), PASSWORD).identity.view());

    // Another password: the earlier index stays shut, everything is new, and
    // that is no damage worth a warning.
    storage::TempDir third = capture("good", "another long password", previous, &warnings);
    EXPECT_TRUE(warnings.empty());
    // Objects are stored under fresh random names, so a name known from the first run would mean
    // that a file was reused.
    for (const auto& [name, bytes] : files_of(third.path()))
        if (name != "00-kubernetes-config.age") { EXPECT_EQ(before.count(name), 0u) << name; }
    EXPECT_NE(open_index(third.path(), "another long password").identity.view(),
              open_index(first.path(), PASSWORD).identity.view());
}

TEST_F(Capture, DamagedPreviousArchiveIsReportedAndNotReused) {
    storage::TempDir first = capture("good");
    kubernetes::PreviousBackup previous = archive(first);
    std::string bytes = read_file(previous.archive);
    // One flipped bit in the middle of the archive. The capture must still succeed, with a single
    // warning and new files for the objects.
    bytes[bytes.size() / 2] ^= 1;
    write_file(previous.archive, bytes);
    std::vector<std::string> warnings;
    storage::TempDir second = capture("good", PASSWORD, previous, &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    const auto before = files_of(first.path());
    for (const auto& [name, content] : files_of(second.path()))
        if (name != "00-kubernetes-config.age") { EXPECT_EQ(before.count(name), 0u) << name; }
}

TEST_F(Capture, PreviousIndexWithADamagedKeyEndsTheBackup) {
    // An index that opens and passes every check, whose key does not parse.
    tarnwick_test::TempDir staging;
    // One object under a canonical path, so the archive meets the rule of one index and at least
    // one object.
    const std::string file = "kubernetes-objects/" + uuid::new_v4() + ".age";
    fs::create_directories(staging.path() / "kubernetes-objects");
    write_file(staging.path() / file, "object");
    // The format, the hash length and the path are all valid, which leaves the identity as the one
    // part that can fail.
    Json index = {{"format", "tarnwick-kubernetes-v1"},
                  {"identity", "AGE-SECRET-KEY-1NOTAKEY"},
                  {"objects", {{{"hash", std::string(64, 'a')}, {"file", file}}}}};
    std::string sealed;
    io::StringSink sink(sealed);
    age::Encryptor encryptor(sink, PASSWORD, 10);
    encryptor.write(index.dump());
    // Must come before the file is written: finish adds the closing chunk of the age stream, and
    // without it the index would read as cut off.
    encryptor.finish();
    write_file(staging.path() / "00-kubernetes-config.age", sealed);
    source::Source source(source::Source::Local{staging.path()});
    const std::string id = uuid::new_v4();
    auto [path, manifest] = snapshot::create_incremental_with_progress(source, profile, "kubernetes", archives.path(),
                                                                       id, std::nullopt, [](const auto&) {});
    // Unlike a damaged archive, which costs a warning and a full capture, this error reaches the
    // caller and ends the run.
    EXPECT_EQ(error_of([&] { capture("good", PASSWORD, kubernetes::PreviousBackup{path, id, profile}); }),
              "Invalid Kubernetes archive key");
    EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST_F(Capture, FailuresLeaveNothingBehind) {
    struct Case {
        std::string context, password, error;
    };
    // Both short passwords have eleven characters. The Cyrillic one takes 22 bytes in UTF-8, so a
    // check that counted bytes would let it pass. Errors are compared by their beginning, because
    // some go on with details.
    const Case cases[] = {
        {"good", "eleven char", PASSWORD_MESSAGE},
        {"good", "одиннадцать", PASSWORD_MESSAGE},
        {"empty", PASSWORD, "Kubernetes backup contains no objects"},
        {"group-without-slash", PASSWORD, "Invalid Kubernetes API group"},
        {"foreign-version", PASSWORD, "Invalid Kubernetes API version"},
        {"repeated-token", PASSWORD, "Invalid Kubernetes pagination"},
        {"no-items", PASSWORD, "Kubernetes API response has no items"},
        {"bad-item", PASSWORD, "Invalid Kubernetes item"},
        {"malformed", PASSWORD, "Invalid Kubernetes API response: "},
        {"duplicate", PASSWORD, "Duplicate Kubernetes object"},
        {"no-identity", PASSWORD, "Missing Kubernetes object identity"},
        {"refused", PASSWORD, "Kubernetes API request failed: /api/v1"},
        {"core-unavailable", PASSWORD, "Kubernetes API request failed: /api/v1"},
        {"list-unavailable", PASSWORD, "Kubernetes API request failed: /api/v1/configmaps"},
        {"group-forbidden", PASSWORD, "Kubernetes API request failed: /apis/custom.example.com/v1"},
    };
    for (const Case& c : cases) {
        // If a capture succeeds unexpectedly, error_of gives "no error", which matches none of the
        // beginnings.
        std::string error = error_of([&] { capture(c.context, c.password); });
        EXPECT_TRUE(error.starts_with(c.error)) << c.context << ": " << error;
        // Checked after each case, so leftovers are blamed on the context that made them.
        EXPECT_TRUE(fs::is_empty(work.path())) << c.context;
    }
    // Twelve Cyrillic letters are twelve characters.
    EXPECT_NO_THROW(capture("good", "двенадцатьбу"));
}

TEST_F(Capture, AStopDuringTheWalkEndsItAndLeavesNothingBehind) {
    // Pages and object files are on their way on other threads when the
    // stop comes.
    cancel::Cancellation job;
    // capture has no parameter for the job. The entered scope is what connects the two, so it must
    // live until the capture has returned.
    auto scope = job.enter();
    kubernetes::CaptureEvents events;
    events.progress = [&](std::size_t recorded) {
        // Ten out of 268 objects is early enough that much of the work is still to come. The
        // equality makes the request a single one.
        if (recorded == 10) job.request();
    };
    // The caller must see the message about the stop, not some later error from work that was
    // broken off.
    EXPECT_EQ(error_of([&] { kubernetes::capture(settings("good"), PASSWORD, std::nullopt, events); }),
              "Копирование остановлено пользователем");
    EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST_F(Capture, AnUnavailableApiGroupIsLeftOutWithAWarning) {
    server->clear_requests();
    std::vector<std::string> unavailable;
    kubernetes::CaptureEvents events;
    events.group_unavailable = [&](const std::string& group_version) { unavailable.push_back(group_version); };
    storage::TempDir staging = kubernetes::capture(settings("half-broken"), PASSWORD, std::nullopt, events);
    // Just one warning is expected: v2 failed, v1 of the same group answered, and the skipped
    // metrics group is never asked.
    EXPECT_EQ(unavailable, std::vector<std::string>{"custom.example.com/v2"});
    kubernetes::Index index = open_index(staging.path(), PASSWORD);
    age::X25519Identity identity = kubernetes::parse_identity(index.identity.view());
    std::vector<std::string> names;
    for (const auto& record : index.objects) {
        Json value = Json::parse(open_object(staging.path() / record.file, identity));
        names.push_back(value["apiVersion"].get<std::string>() + " " + value["metadata"]["name"].get<std::string>());
    }
    // Objects from the older version of the group are kept, and the groups after it are still
    // walked in order.
    EXPECT_EQ(names, (std::vector<std::string>{"v1 kept", "custom.example.com/v1 w", "apps/v1 web"}));
    // A group the walk skips whole is never asked for.
    for (const std::string& request : server->requests())
        EXPECT_EQ(request.find("metrics.k8s.io"), std::string::npos) << request;
}

TEST_F(Capture, RestoreExportsManifestsForApply) {
    storage::TempDir staging = capture("good");
    kubernetes::PreviousBackup previous = archive(staging);
    EXPECT_TRUE(snapshot::requires_password(previous.archive));
    tarnwick_test::TempDir restore;
    // A wrong password must fail before anything is written, which the next line confirms on the
    // target folder.
    EXPECT_NE(error_of([&] { snapshot::inspect(previous.archive, "wrong password!", restore.path(), tarnwick_test::member_checks()); }), "no error");
    EXPECT_TRUE(fs::is_empty(restore.path()));

    snapshot::Inspected inspected = snapshot::inspect(previous.archive, PASSWORD, restore.path(), tarnwick_test::member_checks());
    ASSERT_TRUE(inspected.restored);
    const fs::path root = *inspected.restored;
    auto files = files_of(root);
    // The 268 objects plus RESTORE.txt. The index and the encrypted folder are gone from the
    // result.
    EXPECT_EQ(files.size(), 269u);
    EXPECT_EQ(files["RESTORE.txt"], kubernetes::RESTORE_TEXT);
    // Pins the length of the text, so an edit to it has to change this number as well.
    EXPECT_EQ(kubernetes::RESTORE_TEXT.size(), 2031u);
    EXPECT_FALSE(fs::exists(root / "kubernetes-objects"));
    EXPECT_FALSE(fs::exists(root / "00-kubernetes-config.age"));
    // The number in a file name is the place in the index counted from 1 and runs on across the
    // folders: cm-000 at place 0 becomes 000001, and cluster-info at place 260 becomes 000261 in
    // another folder.
    EXPECT_EQ(Json::parse(files["03-configuration/000001.json"])["metadata"]["name"], "cm-000");
    EXPECT_EQ(Json::parse(files["manual-bootstrap/000261.json"])["metadata"]["name"], "cluster-info");
    EXPECT_EQ(Json::parse(files["01-namespaces/000262.json"])["kind"], "Namespace");
    EXPECT_EQ(Json::parse(files["04-workloads/000263.json"])["kind"], "Pod");
    EXPECT_TRUE(files.count("03-configuration/000264.json"));
    EXPECT_TRUE(files.count("04-workloads/000268.json"));
    Json job = Json::parse(files["04-workloads/000267.json"]);
    EXPECT_EQ(job["kind"], "Job");
    // Kubernetes generates the selector and these labels from the uid of a Job, so values from the
    // old one would conflict with those of the new Job.
    EXPECT_FALSE(job["spec"].contains("selector"));
    EXPECT_EQ(job["spec"]["template"]["metadata"]["labels"], Json({{"app", "once"}}));
    EXPECT_EQ(files["04-workloads/000267.json"], job.dump());
    // The exported files hold Secrets in readable form, so nobody but the owner may read or write
    // them.
    EXPECT_EQ(fs::status(root / "03-configuration/000001.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Capture, ExportRefusesTamperedFolders) {
    storage::TempDir staging = capture("good");
    kubernetes::Index index = open_index(staging.path(), PASSWORD);
    tarnwick_test::TempDir dir;
    int copies = 0;
    // Gives each case its own intact copy under a new number, so that one kind of tampering cannot
    // affect the next.
    auto copy = [&] {
        fs::path folder = dir.path() / std::to_string(++copies);
        fs::copy(staging.path(), folder, fs::copy_options::recursive);
        return folder;
    };
    const auto& objects = index.objects;

    fs::path wrong = copy();
    const auto before = files_of(wrong);
    EXPECT_EQ(error_of([&] { kubernetes::export_payload(wrong, "wrong password!"); }), "age: incorrect passphrase");
    // A failed export must leave the folder byte for byte as it was, so that a second try with the
    // right password still works.
    EXPECT_EQ(files_of(wrong), before);
    // The length rule applies before any decryption, so this is a different message from the one
    // for a wrong password.
    EXPECT_EQ(error_of([&] { kubernetes::export_payload(wrong, "short"); }), PASSWORD_MESSAGE);

    fs::path swapped = copy();
    // Swapped by way of "x", since renaming straight onto an existing file would replace it. Both
    // files still open with the key and both names are in the index, so only the hash of the
    // content tells them apart.
    fs::rename(swapped / objects[0].file, swapped / "x");
    fs::rename(swapped / objects[1].file, swapped / objects[0].file);
    fs::rename(swapped / "x", swapped / objects[1].file);
    EXPECT_EQ(error_of([&] { kubernetes::export_payload(swapped, PASSWORD); }),
              "Kubernetes archive object failed integrity verification");

    fs::path changed = copy();
    std::string bytes = read_file(changed / objects[5].file);
    // The file ends with the authentication tag of its last chunk. A flipped bit there makes
    // decryption itself fail, so the error comes from age and not from the hash comparison.
    bytes[bytes.size() - 3] ^= 1;
    write_file(changed / objects[5].file, bytes);
    EXPECT_TRUE(error_of([&] { kubernetes::export_payload(changed, PASSWORD); }).starts_with("age: "));

    fs::path extra = copy();
    // The file is empty and harmless to the other objects, but its name is not in the index.
    write_file(extra / "kubernetes-objects" / "extra", "");
    EXPECT_EQ(error_of([&] { kubernetes::export_payload(extra, PASSWORD); }), "Unexpected Kubernetes archive objects");

    // An index must be sealed with the password, not to a key.
    fs::path keyed = copy();
    std::string sealed;
    io::StringSink sink(sealed);
    // A well-formed age file, sealed to a fresh public key. Nothing is written into it, because
    // the kind of protection must be refused before the contents matter.
    age::Encryptor encryptor(sink, age::X25519Recipient(age::X25519Identity::generate().public_key()));
    encryptor.finish();
    write_file(keyed / "00-kubernetes-config.age", sealed);
    EXPECT_EQ(error_of([&] { kubernetes::export_payload(keyed, PASSWORD); }), "Invalid Kubernetes archive protection");
}
