// A Kubernetes API server of our own for the tests that run the real
// kubectl: HTTPS on a free loopback port with a throw-away test CA, a
// kubeconfig naming it, and the routes a test describes (see
// programs/kube_api.py). Stopped by process id when the value goes away.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace tarnwick_test {

class KubeApi {
public:
    // `clusters` maps a cluster name to its routes. The kubeconfig has a
    // context of each name (with a token that may read everything of it),
    // and, when a cluster "good" is given, " prod " (the same), "no-secrets"
    // (403 on Secrets only) and "refused" (a token the server refuses, 401).
    // HOME is pointed at a private folder, so kubectl's cache stays out of
    // the user's.
    explicit KubeApi(const nlohmann::json& clusters);

    const std::filesystem::path& kubeconfig() const { return kubeconfig_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    int port() const { return port_; }
    // The requests so far, "path?query token" each.
    std::vector<std::string> requests() const;
    void clear_requests() const;

private:
    TempDir dir_{"tarnwick-kube-"};
    std::filesystem::path kubeconfig_;
    std::filesystem::path log_;
    int port_ = 0;
    Child server_;
};

// Debian's kubectl 1.20, unpacked by scripts/setup into a private folder
// (it would collide with an installed kubectl).
std::filesystem::path debian_kubectl();

// A discovery reply of one group version: resources as {name, kind,
// namespaced} with the verbs list, create, get.
nlohmann::json resource_list(const std::string& group_version,
                             const std::vector<std::tuple<std::string, std::string, bool>>& resources);

}  // namespace tarnwick_test
