// kubectl access: the settings rules, the limits of one request with small
// fake kubectl scripts, and the real kubectl programs against our loopback
// API server.
#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/kube_api.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/kubernetes/capture.hpp"
#include "wick_core/kubernetes/cluster.hpp"
#include "wick_core/kubernetes/discovery.hpp"
#include "wick_core/live/source.hpp"

using namespace wick_core;
namespace fs = std::filesystem;
using tarnwick_test::error_of;
using tarnwick_test::read_file;
using tarnwick_test::write_file;

namespace {

// Names starting with a dot are passed over, which drops "." and "..". When the folder is
// /proc/self/fd, the descriptor opened here for reading is counted too; that adds one to each
// count, so counts taken before and after still compare.
std::size_t entries(const char* folder) {
    std::size_t count = 0;
    DIR* dir = ::opendir(folder);
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// Puts a shell script in the place of kubectl, so a test can choose the output, exit status and
// running time of a request. The folder is new for each test.
class FakeKubectl : public ::testing::Test {
protected:
    tarnwick_test::TempDir dir{"tarnwick-fake-kubectl-"};

    // A second call in the same test overwrites the same script, so settings returned earlier then
    // run the new one. Mode 0644 gives a program that exists but cannot be executed.
    source::SourceConfig config(const std::string& script, mode_t mode = 0755) {
        fs::path program = dir.path() / "kubectl";
        write_file(program, "#!/bin/sh\n" + script + "\n");
        ::chmod(program.c_str(), mode);
        // The scripts do not read this file, but the settings rules demand an absolute path to an
        // existing kubeconfig.
        write_file(dir.path() / "kubeconfig", "apiVersion: v1\n");
        source::SourceConfig config;
        config.kind = "kubernetes";
        config.root = (dir.path() / "kubeconfig").string();
        // The context travels in username and the kubectl path in host. The spaces around the name
        // are deliberate: they must reach kubectl unchanged.
        config.username = " prod ";
        config.host = program.string();
        return config;
    }
};

}  // namespace

TEST(ClusterSettings, RulesInOrder) {
    tarnwick_test::TempDir dir;
    const fs::path file = dir.path() / "kubeconfig";
    write_file(file, "x");
    fs::create_directories(dir.path() / "folder");
    const std::string kubeconfig_message = "Укажите абсолютный путь к файлу kubeconfig / Select an absolute kubeconfig path";
    const std::string context_message = "Укажите имя контекста Kubernetes / Enter a Kubernetes context";
    const std::string kubectl_message = "Укажите абсолютный путь к kubectl / Select an absolute kubectl path";
    struct Case {
        std::string root, context, host, error;
    };
    // The last row breaks all three rules and expects the kubeconfig message, which fixes the
    // order of the checks. Spaces around a context are accepted, but a context of spaces alone is
    // not. U+0085 is a control character that takes two bytes in UTF-8, so looking for ASCII
    // control bytes would not find it.
    const Case cases[] = {
        {file.string(), " prod ", "", ""},
        {file.string(), "ctx", file.string(), ""},
        {"kubeconfig", "ctx", "", kubeconfig_message},
        {(dir.path() / "missing").string(), "ctx", "", kubeconfig_message},
        {(dir.path() / "folder").string(), "ctx", "", kubeconfig_message},
        {file.string(), "   ", "", context_message},
        {file.string(), "", "", context_message},
        {file.string(), "a\tb", "", context_message},
        {file.string(), "a\nb", "", context_message},
        {file.string(), "a\u0085b", "", context_message},
        {file.string(), "ctx", "kubectl", kubectl_message},
        {file.string(), "ctx", (dir.path() / "none").string(), kubectl_message},
        {"relative", "\t", "relative", kubeconfig_message},
    };
    for (const Case& c : cases) {
        source::SourceConfig config;
        config.kind = "kubernetes";
        config.root = c.root;
        config.username = c.context;
        config.host = c.host;
        EXPECT_EQ(error_of([&] { kubernetes::validate(config); }), c.error.empty() ? "no error" : c.error)
            << c.root << " | " << c.context << " | " << c.host;
    }
    source::SourceConfig config;
    config.root = file.string();
    config.username = " prod ";
    kubernetes::Cluster cluster(config);
    EXPECT_EQ(cluster.context(), " prod ");
    EXPECT_EQ(cluster.program(), "kubectl");  // no kubectl in /usr/local/bin here: PATH decides
}

TEST_F(FakeKubectl, PassesItsArgumentsWithoutAShell) {
    // The script writes one argument per line to a file beside itself, then prints a valid reply.
    // An argument split at a space would show up as an extra line.
    auto settings = config("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; echo '{\"a\":1}'");
    kubernetes::Cluster cluster(settings);
    // The space, the semicolon and $(x) would each be acted on by a shell, so finding them intact
    // in the file shows that none was in between.
    json::Value reply = cluster.raw<json::Value>("/api/v1/pods?limit=250&continue=a b;$(x)");
    EXPECT_EQ(reply["a"], 1);
    EXPECT_EQ(read_file(dir.path() / "args"), "--kubeconfig=" + settings.root +
                                                  "\n--context= prod \n--request-timeout=30s\nget\n--raw\n"
                                                  "/api/v1/pods?limit=250&continue=a b;$(x)\n");
}

TEST_F(FakeKubectl, LimitsOfOneRequest) {
    const auto fetch_size = [&](const std::string& script) {
        return kubernetes::Cluster(config(script)).fetch("/api/v1", std::chrono::seconds(60)).size();
    };
    // 134217728 is 128 * 1024 * 1024, exactly the limit, and is accepted. One byte more is
    // refused, and the size error is reported even though that script also exits with 1.
    EXPECT_EQ(fetch_size("head -c 134217728 /dev/zero"), kubernetes::MAX_REPLY);
    EXPECT_EQ(error_of([&] { fetch_size("head -c 134217729 /dev/zero; exit 1"); }),
              "Kubernetes response size limit exceeded: /api/v1");

    const std::string path = "/api/v1/pods?limit=250&continue=abc";
    struct Case {
        std::string script, error;
    };
    // Valid output does not save a request whose program exits with 1 or dies from a signal. The
    // texts are compared as prefixes, since details from the JSON parser may follow.
    const Case cases[] = {
        {"echo '{}'; exit 1", "Kubernetes API request failed: /api/v1/pods"},
        {"kill -9 $$", "Kubernetes API request failed: /api/v1/pods"},
        {"echo '{\"a\":'", "Invalid Kubernetes API response: "},
        {"echo '[]'", "Invalid Kubernetes API response: invalid type: sequence, expected struct ResourceList"},
        {"echo '{}'", "Invalid Kubernetes API response: missing field `resources`"},
        {"echo '{\"resources\":[],\"resources\":[]}'", "Invalid Kubernetes API response: "},
    };
    for (const Case& c : cases) {
        kubernetes::Cluster cluster(config(c.script));
        std::string error = error_of([&] { cluster.raw<kubernetes::ResourceList>(path); });
        EXPECT_TRUE(error.starts_with(c.error)) << c.script << ": " << error;
        // The continue value in the query must not leak into an error text; messages name the path
        // only up to the question mark.
        EXPECT_EQ(error.find("abc"), std::string::npos) << error;
    }
}

TEST_F(FakeKubectl, GivesUpAtTheDeadlineAndLeavesNothingBehind) {
    // Counted before and after: threads and descriptors of this process.
    const std::size_t threads = entries("/proc/self/task");
    const std::size_t fds = entries("/proc/self/fd");
    const fs::path pid_file = dir.path() / "pid";
    // With exec, kubectl itself is the sleeper. In the second script kubectl exits at once with 0,
    // but the background sleep inherits its output and keeps it open, so waiting for the end of
    // output would take 100 seconds.
    for (std::string script : {std::string("exec sleep 100"),
                               "sleep 100 & echo $! > '" + pid_file.string() + "'; exit 0"}) {
        kubernetes::Cluster cluster(config(script));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { cluster.fetch("/api/v1?watch=1", std::chrono::milliseconds(400)); }),
                  "Kubernetes API timeout: /api/v1");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        // The cluster object is still alive here, so helper threads and pipes must be gone when
        // fetch throws, not later in a destructor.
        EXPECT_EQ(entries("/proc/self/task"), threads) << script;
        EXPECT_EQ(entries("/proc/self/fd"), fds) << script;
    }
    // The process kubectl left holding its output was killed with it.
    pid_t left = std::atoi(read_file(pid_file).c_str());
    // atoi gives 0 for an empty file, and /proc/0 does not exist, so without this check a missing
    // pid would pass as a process that is gone.
    ASSERT_GT(left, 0);
    bool gone = false;
    // Killing takes effect a little later, so this polls for up to 100 * 20 ms, about 2 seconds. A
    // state such as "123 (sleep) Z" is a dead process not yet collected by its parent and counts
    // as gone.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::string stat = read_file("/proc/" + std::to_string(left) + "/stat");
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST_F(FakeKubectl, StopRequestEndsTheRequest) {
    kubernetes::Cluster cluster(config("exec sleep 100"));
    cancel::Cancellation job;
    // raw() is not handed the job; it is tied to it by this scope, which must stay open during the
    // request.
    auto scope = job.enter();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        job.request();
    });
    bool stopped = false;
    try {
        cluster.raw<json::Value>("/api/v1");
    } catch (const Error& error) {
        stopped = cancel::is_cancelled(error);
    }
    // Joined whether or not raw() threw, because destroying a thread that is still joinable
    // terminates the program.
    stopper.join();
    EXPECT_TRUE(stopped);
}

TEST_F(FakeKubectl, ProgramThatCannotStart) {
    auto settings = config("echo '{}'", 0644);
    std::string error = error_of([&] { kubernetes::Cluster(settings).raw<json::Value>("/api/v1"); });
    EXPECT_TRUE(error.starts_with("Не удалось запустить kubectl / Could not start kubectl: ")) << error;

    // An empty setting runs the bare name, found on PATH or not at all.
    settings.host.clear();
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", dir.path().c_str(), 1);
    // Only the file matters here, not the returned settings. The script gets by with the shell's
    // built-in echo, as PATH now holds nothing but this folder.
    config("echo '{\"found\":true}'");
    EXPECT_EQ(kubernetes::Cluster(settings).raw<json::Value>("/api/v1")["found"], true);
    fs::remove(dir.path() / "kubectl");
    // The error is stored and checked after PATH is restored, so the rest of the process does not
    // keep the changed value.
    error = error_of([&] { kubernetes::Cluster(settings).raw<json::Value>("/api/v1"); });
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(error.starts_with("Не удалось запустить kubectl / Could not start kubectl: ")) << error;
}

// The real kubectl programs against the loopback API server.
class RealKubectl : public ::testing::TestWithParam<std::string> {
protected:
    // Runs once for the suite, so both kubectl programs share one server and its request log.
    static void SetUpTestSuite() {
        nlohmann::json routes;
        routes["/api/v1"]["document"] = tarnwick_test::resource_list("v1", {{"secrets", "Secret", true}});
        routes["/api/v1/secrets"]["items"] = nlohmann::json::array();
        server = new tarnwick_test::KubeApi(nlohmann::json{{"good", routes}});
    }
    static void TearDownTestSuite() { delete server; }

    source::SourceConfig settings(const std::string& context) const {
        source::SourceConfig config;
        config.kind = "kubernetes";
        config.root = server->kubeconfig().string();
        config.username = context;
        config.host = GetParam();
        return config;
    }

    static tarnwick_test::KubeApi* server;
};

tarnwick_test::KubeApi* RealKubectl::server = nullptr;

TEST_P(RealKubectl, ConnectionCheck) {
    ASSERT_TRUE(fs::exists(GetParam())) << GetParam() << " is missing: run scripts/setup";
    const std::string password = "twelve chars";
    EXPECT_NO_THROW(source::check_connection(settings(" prod "), SecretString(password)));
    const auto requests = server->requests();
    // Stops the test here, since back() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    // kubectl adds its time-out to the query and sends the token over TLS.
    EXPECT_EQ(requests.back(), "/api/v1/secrets?limit=1&timeout=30s good-token");

    // The failing paths show the order of the check: "refused" fails at /api/v1, while
    // "no-secrets" gets past it and fails at /api/v1/secrets.
    EXPECT_EQ(error_of([&] { kubernetes::check(settings("refused"), password); }),
              "Kubernetes API request failed: /api/v1");
    EXPECT_EQ(error_of([&] { kubernetes::check(settings("no-secrets"), password); }),
              "Kubernetes API request failed: /api/v1/secrets");
    EXPECT_EQ(error_of([&] { kubernetes::check(settings("missing-context"), password); }),
              "Kubernetes API request failed: /api/v1");

    // Emptying the log first lets the last line prove that an 11-character password is refused
    // before a request is sent. "twelve chars" has exactly 12 characters and passes.
    server->clear_requests();
    EXPECT_EQ(error_of([&] { kubernetes::check(settings("good"), "eleven char"); }),
              "Пароль копии Kubernetes должен содержать не менее 12 символов / Use at least 12 characters");
    EXPECT_TRUE(server->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, RealKubectl,
                         ::testing::Values(std::string("/usr/bin/kubectl"), tarnwick_test::debian_kubectl().string()));
