/*
 * Starts a scripted Kubernetes API on loopback for kubectl. The constructor makes the
 * certificates, writes routes and tokens to JSON, spawns the Python server on a free port and only
 * then writes the kubeconfig, which needs the final port. One table of contexts feeds both the
 * server's token list and the kubeconfig, so the two agree except where a refusal is wanted. The
 * server and this class share the request log, which tests read back and empty between steps.
 */
#include "support/kube_api.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwick_test {

namespace fs = std::filesystem;

namespace {

// The parentheses make an && chain one compound command, so a failure of any step gives a non-zero
// status and throws with the command and its output.
void must(const std::string& command) {
    std::string output;
    if (run("(" + command + ")", &output) != 0) throw std::runtime_error(command + ": " + output);
}

}  // namespace

KubeApi::KubeApi(const nlohmann::json& clusters) {
    const fs::path dir = dir_.path();
    const std::string d = dir.string();
    // The steps build on each other: the CA, the server's key and request, the extension file,
    // then the signing. The address goes into subjectAltName because TLS clients match an IP
    // address there.
    must("cd '" + d +
         "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
         "-days 2 -subj /CN=tarnwick-test-ca && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
         "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && printf "
         "'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > server.ext && "
         "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
         "-extfile server.ext");
    // Contexts and their tokens: (context, token, cluster, access).
    std::vector<std::array<std::string, 4>> users;
    for (const auto& [name, routes] : clusters.items()) users.push_back({name, name + "-token", name, "all"});
    if (clusters.contains("good")) {
        users.push_back({" prod ", "good-token", "good", "all"});
        users.push_back({"no-secrets", "no-secrets-token", "good", "no-secrets"});
        users.push_back({"refused", "refused-token", "good", "all"});
    }
    nlohmann::json config = {{"clusters", clusters}, {"tokens", nlohmann::json::object()}};
    // "refused" gets no entry here but keeps its token in the kubeconfig, so the server meets a
    // token it does not know. " prod " repeats "good-token" with the same value.
    for (const auto& [context, token, cluster, access] : users)
        if (context != "refused") config["tokens"][token] = {cluster, access};
    write_file(dir / "routes.json", config.dump());

    log_ = dir / "requests.log";
    write_file(log_, "");
    // The port is only known to be free when checked, so a failed start tries another one. The
    // port is an argument, so routes.json serves every attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        server_ = Child::spawn({"/usr/bin/python3", std::string(TARNWICK_SUPPORT_PROGRAMS) + "/kube_api.py",
                                (dir / "routes.json").string(), std::to_string(port_), (dir / "server.crt").string(),
                                (dir / "server.key").string(), log_.string()},
                               dir / "server.log");
        if (wait_for_port(port_, 10000)) break;
        server_.stop();
    }

    // Only kubectl runs with this HOME.
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);

    // All contexts share the cluster entry "test"; the token alone selects the routes and access.
    // The quotes keep the spaces of " prod ", whose user becomes " prod -user".
    std::ostringstream yaml;
    yaml << "apiVersion: v1\nkind: Config\nclusters:\n- name: test\n  cluster:\n    server: https://127.0.0.1:"
         << port_ << "\n    certificate-authority: " << (dir / "ca.crt").string() << "\nusers:\n";
    for (const auto& [context, token, cluster, access] : users)
        yaml << "- name: \"" << context << "-user\"\n  user:\n    token: " << token << "\n";
    yaml << "contexts:\n";
    for (const auto& [context, token, cluster, access] : users)
        yaml << "- name: \"" << context << "\"\n  context:\n    cluster: test\n    user: \"" << context
             << "-user\"\n";
    kubeconfig_ = dir / "kubeconfig";
    write_file(kubeconfig_, yaml.str());
}

std::vector<std::string> KubeApi::requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void KubeApi::clear_requests() const { write_file(log_, ""); }

fs::path debian_kubectl() {
    if (const char* given = std::getenv("TARNWICK_DEBIAN_KUBECTL")) return given;
    return "/opt/tarnwick-test-tools/kubernetes-client/usr/bin/kubectl";
}

nlohmann::json resource_list(const std::string& group_version,
                             const std::vector<std::tuple<std::string, std::string, bool>>& resources) {
    // The explicit array makes an empty `resources` come out as [] and not null.
    nlohmann::json list = {{"kind", "APIResourceList"}, {"groupVersion", group_version}, {"resources", nlohmann::json::array()}};
    for (const auto& [name, kind, namespaced] : resources)
        list["resources"].push_back({{"name", name},
                                     {"singularName", ""},
                                     {"kind", kind},
                                     {"namespaced", namespaced},
                                     {"verbs", {"create", "get", "list", "watch"}}});
    return list;
}

}  // namespace tarnwick_test
