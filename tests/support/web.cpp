#include "support/web.hpp"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace tarnwick_test {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The scripted server. Scenarios by path:
//   /page, /              a small HTML page
//   /sitemap-one.xml      a sitemap listing /page
//   /chain/N              redirects to /chain/N-1 until /chain/0, a page
//   /location-nonascii    a redirect whose Location has the byte 0xE9
//   /out                  a redirect to http://127.0.0.2:<port>/
//   /bad-range            a strong ETag and 200; with Range, a 206 whose Content-Range is wrong
//   /precondition         with If-Range, 412; else the body
//   /unsatisfiable        with Range, 416; else the body
//   /not-modified         always 304
//   /huge-length          Content-Length of 10 GiB, then the connection closes
//   /early-close          declares 1000 bytes, sends 10, closes
//   /no-length            2 MiB without a declared length, ended by closing
//   /weak                 weak ETag, the body
//   /gzip                 a gzip body with Content-Encoding: gzip, whatever was asked
//   /vary-star            Vary: *, strong ETag
//   /status/N             answers status N
constexpr const char* SCRIPT = R"PY(
import gzip, json, socketserver, sys
from http.server import BaseHTTPRequestHandler, HTTPServer

settings = json.load(open(sys.argv[1]))
BODY = b"0123456789" * 100
PAGE = b"<!doctype html><title>t</title><p>hello</p>"

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=(), length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        with open(settings["log"], "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        path = self.path
        port = settings["port"]
        if path == "/robots.txt":
            robots = settings["robots"]
            if robots in ("404", "401", "403", "500"):
                return self.send(int(robots), b"no")
            if robots == "redirect_out":
                return self.send(301, b"", [("Location", "http://127.0.0.2:%d/robots.txt" % port)])
            if robots == "big":
                body = (b"User-agent: *\nDisallow: /private\n" + b"# " + b"x" * 1000 + b"\n") * 600
                return self.send(200, body, [("Content-Type", "text/plain")])
            return self.send(200, robots.replace("{port}", str(port)).encode("utf-8"), [("Content-Type", "text/plain")])
        if path in ("/", "/page"):
            return self.send(200, PAGE, [("Content-Type", "text/html")])
        if path == "/sitemap-one.xml":
            body = "<urlset><url><loc>http://127.0.0.1:%d/page</loc></url></urlset>" % port
            return self.send(200, body.encode(), [("Content-Type", "application/xml")])
        if path.startswith("/chain/"):
            n = int(path.split("/")[2])
            if n == 0:
                return self.send(200, PAGE, [("Content-Type", "text/html")])
            return self.send(302, b"", [("Location", "/chain/%d" % (n - 1))])
        if path == "/location-nonascii":
            return self.send(302, b"", [("Location", "/caf\u00e9")])
        if path == "/out":
            return self.send(302, b"", [("Location", "http://127.0.0.2:%d/" % port)])
        etag = [("ETag", '"v1"'), ("Content-Type", "application/octet-stream")]
        if path == "/bad-range":
            if "Range" in self.headers:
                return self.send(206, BODY[5:], etag + [("Content-Range", "bytes 5-999/2000")])
            return self.send(200, BODY, etag)
        if path == "/precondition":
            if "If-Range" in self.headers:
                return self.send(412, b"")
            return self.send(200, BODY, etag)
        if path == "/unsatisfiable":
            if "Range" in self.headers:
                return self.send(416, b"")
            return self.send(200, BODY, etag)
        if path == "/not-modified":
            return self.send(304, b"", [], 0)
        if path == "/huge-length":
            self.send(200, b"", [("Content-Type", "application/octet-stream")], 10 * 1024 ** 3)
            self.close_connection = True
            return
        if path == "/early-close":
            self.send(200, b"0123456789", [("Content-Type", "application/octet-stream")], 1000)
            self.close_connection = True
            return
        if path == "/no-length":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            for _ in range(32):
                self.wfile.write(b"x" * 65536)
            self.close_connection = True
            return
        if path == "/weak":
            return self.send(200, BODY, [("ETag", 'W/"v1"'), ("Content-Type", "application/octet-stream")])
        if path == "/gzip":
            return self.send(200, gzip.compress(BODY), etag + [("Content-Encoding", "gzip")])
        if path == "/vary-star":
            return self.send(200, BODY, etag + [("Vary", "*")])
        if path.startswith("/status/"):
            return self.send(int(path.split("/")[2]), b"status")
        return self.send(404, b"missing")

class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

Server(("127.0.0.1", settings["port"]), Handler).serve_forever()
)PY";

bool started(int port) {
    for (int i = 0; i < 200; ++i) {
        if (wait_for_port(port, 50)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace

std::string nginx_unavailable() {
    if (::access("/usr/sbin/nginx", X_OK) != 0) return "nginx is not installed (scripts/setup installs it)";
    return {};
}

Nginx::Nginx(Options options) : tls_(options.tls.has_value()) {
    const fs::path dir = dir_.path();
    fs::create_directories(site());
    fs::create_directories(dir / "tmp");
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        std::string listen = "listen 127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl;" : ";");
        std::string tls;
        if (options.tls)
            tls = "ssl_certificate " + options.tls->certificate.string() + "; ssl_certificate_key " +
                  options.tls->key.string() + ";";
        std::string tmp = (dir / "tmp").string();
        std::string config = "daemon off; master_process off; worker_processes 1; pid " + (dir / "nginx.pid").string() +
                             "; error_log " + (dir / "error.log").string() +
                             " info;\n"
                             "events { worker_connections 512; }\n"
                             "http {\n"
                             "  log_format probe '$request_method $request_uri $status | $http_range | $http_if_range "
                             "| $http_if_none_match | $http_accept_encoding | $http_authorization | $http_cookie';\n"
                             "  access_log " +
                             (dir / "access.log").string() +
                             " probe;\n"
                             "  client_body_temp_path " + tmp + "/body; proxy_temp_path " + tmp +
                             "/proxy; fastcgi_temp_path " + tmp + "/fastcgi; uwsgi_temp_path " + tmp +
                             "/uwsgi; scgi_temp_path " + tmp +
                             "/scgi;\n"
                             "  types { text/html html; text/css css; image/png png; image/gif gif; application/xml "
                             "xml; text/plain txt; application/gzip gz; application/pdf pdf; }\n"
                             "  default_type application/octet-stream;\n"
                             "  server {\n    " +
                             listen + "\n    " + tls + "\n    root " + site().string() + ";\n    " + options.server +
                             "\n  }\n}\n";
        write_file(dir / "nginx.conf", config);
        write_file(dir / "access.log", "");
        child_ = Child::spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                               (dir / "error.log").string()},
                              dir / "nginx.out");
        if (started(port_)) return;
        child_.stop();
    }
    throw std::runtime_error("nginx did not start: " + error_log() + read_file(dir / "nginx.out"));
}

Nginx::~Nginx() { stop(); }

void Nginx::stop() { child_.stop(); }

std::string Nginx::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> Nginx::requests() const { return lines_of(read_file(dir_.path() / "access.log")); }

std::string Nginx::error_log() const {
    std::error_code ec;
    if (!fs::exists(dir_.path() / "error.log", ec)) return {};
    return read_file(dir_.path() / "error.log");
}

ScriptedHttp::ScriptedHttp(Options options) {
    const fs::path dir = dir_.path();
    write_file(dir / "server.py", SCRIPT);
    write_file(dir / "requests.log", "");
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        nlohmann::json settings = {{"port", port_}, {"robots", options.robots}, {"log", (dir / "requests.log").string()}};
        write_file(dir / "settings.json", settings.dump());
        child_ = Child::spawn({"/usr/bin/python3", (dir / "server.py").string(), (dir / "settings.json").string()},
                              dir / "server.log");
        if (started(port_)) return;
        child_.stop();
    }
    throw std::runtime_error("the scripted HTTP server did not start: " + log());
}

ScriptedHttp::~ScriptedHttp() { child_.stop(); }

std::string ScriptedHttp::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedHttp::requests() const { return lines_of(read_file(dir_.path() / "requests.log")); }

std::string ScriptedHttp::log() const { return read_file(dir_.path() / "server.log"); }

}  // namespace tarnwick_test
