// Kubernetes capture speed: our capture (every object cleaned, encrypted and
// indexed, then archived) of a cluster of 10,000 config maps and Secrets of a
// few KiB from our loopback API server, against what a user would do
// instead, `kubectl get configmaps,secrets -A -o json` into a file, in the
// same run, with the same kubectl. A first run encrypts everything; a second
// run reuses every object of the first one's archive. TARNWICK_BENCH_OBJECTS
// changes the count, TARNWICK_BENCH_KUBECTL the kubectl program.
//
// Each of our runs happens in a child process so that its peak resident
// memory can be read, once more for a cluster a tenth of the size: it must
// not grow with the object count.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/kube_api.hpp"
#include "support/support.hpp"
#include "wick_core/kubernetes/capture.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/uuid.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;
using Json = nlohmann::json;

namespace {

const std::string PASSWORD = "benchmark password";

// `count` objects, half config maps and half Secrets, of about 3 KiB each.
Json cluster(std::size_t count) {
    Json maps = Json::array(), secrets = Json::array();
    const std::string filler(3000, 'x');
    for (std::size_t i = 0; i < count; ++i) {
        Json object = {{"metadata",
                        {{"name", fmt::format("object-{:06}", i)},
                         {"namespace", fmt::format("team-{}", i % 20)},
                         {"uid", uuid::new_v4()},
                         {"resourceVersion", std::to_string(1000 + i)}}},
                       {"data", {{"payload", filler + std::to_string(i)}}}};
        (i % 2 ? secrets : maps).push_back(object);
    }
    Json routes;
    routes["/api/v1"]["document"] = tarnwick_test::resource_list(
        "v1", {{"configmaps", "ConfigMap", true}, {"secrets", "Secret", true}, {"namespaces", "Namespace", false}});
    routes["/api/v1/configmaps"] = {{"items", maps}, {"kind", "ConfigMapList"}};
    routes["/api/v1/secrets"] = {{"items", secrets}, {"kind", "SecretList"}};
    routes["/api/v1/namespaces"]["items"] = Json::array();
    routes["/apis"]["document"] = {{"kind", "APIGroupList"}, {"groups", Json::array()}};
    // What kubectl's own discovery reads first.
    routes["/api"]["document"] = {{"kind", "APIVersions"}, {"versions", {"v1"}}};
    return {{"good", routes}};
}

struct Figures {
    ChildRun first, second;
    double bare = 0;
};

Figures measure(std::size_t count, const std::string& kubectl) {
    tarnwick_test::KubeApi server(cluster(count));
    tarnwick_test::TempDir work("tarnwick-kube-bench-");
    const fs::path archives = work.path() / "archives";
    fs::create_directories(archives);
    source::SourceConfig config;
    config.kind = "kubernetes";
    config.root = server.kubeconfig().string();
    config.username = "good";
    config.host = kubectl;
    const std::string profile = uuid::new_v4();
    const std::string first_id = uuid::new_v4();

    auto backup = [&](const std::optional<kubernetes::PreviousBackup>& previous, const std::string& id) {
        auto workspace = storage::workspace(work.path());
        storage::TempDir staging = kubernetes::capture(config, PASSWORD, previous, {});
        source::Source source(source::Source::Local{staging.path()});
        snapshot::create_incremental_with_progress(source, profile, "kubernetes", archives, id, std::nullopt,
                                                   [](const auto&) {});
    };
    Figures figures;
    figures.first = in_child([&] { backup(std::nullopt, first_id); });
    const kubernetes::PreviousBackup previous{archives / (first_id + ".tar"), first_id, profile};
    figures.second = in_child([&] { backup(previous, uuid::new_v4()); });

    const fs::path out = work.path() / "bare.json";
    figures.bare = seconds_of([&] {
        std::string output;
        const std::string command = fmt::format("'{}' --kubeconfig='{}' --context=good get configmaps,secrets -A -o json > '{}' 2> '{}.err'",
                                                kubectl, config.root, out.string(), out.string());
        if (tarnwick_test::run(command, &output) != 0) {
            std::fprintf(stderr, "%s\n", tarnwick_test::read_file(out.string() + ".err").c_str());
            std::exit(1);
        }
    });
    return figures;
}

}  // namespace

int main() {
    const char* objects = std::getenv("TARNWICK_BENCH_OBJECTS");
    const std::size_t count = objects ? std::strtoul(objects, nullptr, 10) : 10'000;
    const char* program = std::getenv("TARNWICK_BENCH_KUBECTL");
    const std::string kubectl = program ? program : "/usr/bin/kubectl";

    const Figures full = measure(count, kubectl);
    const Figures tenth = measure(std::max<std::size_t>(count / 10, 2), kubectl);
    std::printf("Kubernetes capture of %zu objects with %s\n", count, kubectl.c_str());
    std::printf("  kubectl get -A -o json  %8.2f s  %8.0f objects/s\n", full.bare, count / full.bare);
    for (auto [name, run] : {std::pair{"first run (all new)", full.first}, std::pair{"second run (reused)", full.second}})
        std::printf("  %-22s  %8.2f s  %8.0f objects/s  %5.2fx kubectl  peak %ld KiB\n", name, run.seconds,
                    count / run.seconds, run.seconds / full.bare, run.peak_kib);
    std::printf("  peak memory at a tenth of the objects: first run %ld KiB, second run %ld KiB\n",
                tenth.first.peak_kib, tenth.second.peak_kib);
    return 0;
}
