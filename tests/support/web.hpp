// Real HTTP peers for the web capture's tests: nginx with its own
// configuration, folders and site, and a scripted server (Python's standard
// library) for answers nginx does not give on request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/ftpd.hpp"
#include "support/support.hpp"

namespace tarnwick_test {

// nginx on 127.0.0.1 with a free port, serving `site()`; started without a
// master process, so the child is nginx itself, stopped by its process id.
class Nginx {
public:
    struct Options {
        // HTTPS with this certificate, else plain HTTP.
        std::optional<TestCa::Issued> tls;
        // Directives inside the server block (locations, limit_rate...).
        std::string server;
    };
    explicit Nginx(Options options);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`, or https with a certificate.
    std::string url(const std::string& path = "/") const;
    // The served folder; create files in it before or while requests run.
    std::filesystem::path site() const { return dir_.path() / "site"; }
    // One line per request: method, URI, status, the Range, If-Range,
    // If-None-Match, Accept-Encoding, Authorization and Cookie headers,
    // separated by " | ".
    std::vector<std::string> requests() const;
    std::string error_log() const;
    void stop();

private:
    TempDir dir_{"tarnwick-nginx-"};
    int port_ = 0;
    bool tls_ = false;
    Child child_;
};

// A scripted HTTP server on 127.0.0.1. Paths name scenarios (see web.cpp);
// `robots` chooses the robots.txt answer: "404", "401", "403", "500",
// "redirect_out", "big" (600 KiB) or a text served with 200, "{port}" in it
// replaced by the server's port.
class ScriptedHttp {
public:
    struct Options {
        std::string robots = "404";
    };
    explicit ScriptedHttp(Options options);
    ~ScriptedHttp();
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    // The requests received, one JSON object a line: {"path", "headers"}.
    std::vector<std::string> requests() const;
    std::string log() const;

private:
    TempDir dir_{"tarnwick-scripted-http-"};
    int port_ = 0;
    Child child_;
};

// Empty when nginx can run here, else why not.
std::string nginx_unavailable();

}  // namespace tarnwick_test
