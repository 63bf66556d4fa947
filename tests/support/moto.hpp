// S3 peers for the tests: moto's S3 server on this machine's Python 3.11
// (over HTTPS with a certificate of the test CA, in a throw-away folder,
// stopped by process id), with boto3 scripts that fill its buckets, and a
// scripted HTTPS server (Python's standard library) for answers moto will
// not give. The scripted server re-signs every request it gets with botocore,
// an independent signer, and records whether the signatures agreed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/ftpd.hpp"
#include "support/support.hpp"

namespace tarnwick_test {

// The Python that has moto, boto3 and botocore.
inline constexpr const char* MOTO_PYTHON = "python3.11";

// Empty when moto can run here, else why not.
std::string moto_unavailable();

// moto's S3 server on 127.0.0.1 with a free port.
class MotoServer {
public:
    struct Options {
        // IAM authentication on: the server then refuses unknown keys and
        // wrong secrets. A user with full S3 rights is created first, and its
        // key is `access_key()` / `secret()`.
        bool authentication = false;
    };
    explicit MotoServer(Options options);
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& ca() const { return ca_.root(); }
    const std::string& access_key() const { return access_key_; }
    const std::string& secret() const { return secret_; }

    // Runs `body` as Python 3.11 with `s3` a boto3 client of this server
    // (and `os`, `sys`, `json` imported); its standard output is the answer.
    // A failing script throws with its output.
    std::string python(const std::string& body) const;
    std::string log() const;

private:
    TempDir dir_{"tarnwick-moto-"};
    TestCa ca_;
    int port_ = 0;
    std::string access_key_ = "testing";
    std::string secret_ = "testing";
    Child child_;
};

// One canned answer of the scripted server.
struct ScriptedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Body delivery: "plain" (Content-Length), "chunked" (no length), "stall"
    // (headers, then the body's first half, then silence), "close" (the body
    // without a length, then the connection is closed).
    std::string mode = "plain";
};

// A scripted S3 server over HTTPS on 127.0.0.1. Answers are matched in order
// by method and by the start of the request path with its query; each answer
// serves one request unless `repeat` is set.
class ScriptedS3 {
public:
    struct Route {
        std::string method;
        std::string path_prefix;  // raw request target, for example "/bucket?list-type=2"
        ScriptedAnswer answer;
        bool repeat = false;
    };
    // `secret` is the secret key the botocore check signs with; `region` its
    // region.
    ScriptedS3(std::vector<Route> routes, std::string secret = "testing", std::string region = "us-east-1",
               std::vector<std::string> dns_names = {});
    ~ScriptedS3();
    ScriptedS3(const ScriptedS3&) = delete;
    ScriptedS3& operator=(const ScriptedS3&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& ca() const { return ca_.root(); }
    // One JSON object per request received: "method", "target", "host",
    // "signature_ok" (botocore's verdict), "canonical" (botocore's canonical
    // request when they disagree).
    std::vector<std::string> requests() const;

private:
    TempDir dir_{"tarnwick-scripted-s3-"};
    TestCa ca_;
    int port_ = 0;
    Child child_;
};

}  // namespace tarnwick_test
