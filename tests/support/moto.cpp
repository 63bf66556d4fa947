/*
 * Runs two S3 peers over TLS on loopback: moto, and a Python server that answers from a list of
 * routes and checks signatures with botocore. Both constructors issue a certificate from their own
 * CA, then pick a port, spawn the process and wait, with up to three attempts. Tests drive moto
 * through boto3 scripts, and with authentication on, the constructor uses that same path to create
 * the keys later scripts sign with. The scripted server gets everything through a settings file
 * and reports back through a log of JSON lines.
 */
#include "support/moto.hpp"

#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace tarnwick_test {

namespace {

// The scripted server: routes from a JSON file, one log line per request
// with botocore's verdict on its signature.
constexpr const char* SCRIPTED_SERVER = R"PY(
import json, re, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote_to_bytes
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

settings = json.load(open(sys.argv[1]))
routes = settings["routes"]
used = [False] * len(routes)
lock = threading.Lock()
AUTH = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                  r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")

def decoded(text):
    return unquote_to_bytes(text).decode("utf-8")

def verify(method, target, headers):
    m = AUTH.match(headers.get("Authorization", ""))
    if not m:
        return False, "no SigV4 authorization"
    access, day, region, signed, signature = m.groups()
    names = signed.split(";")
    for needed in ("host", "x-amz-content-sha256", "x-amz-date"):
        if needed not in names:
            return False, "unsigned " + needed
    if names != sorted(names):
        return False, "signed headers out of order"
    path, _, query = target.partition("?")
    url = "https://" + headers["Host"] + quote(unquote_to_bytes(path), safe="/~")
    request = AWSRequest(method=method, url=url, headers={n: headers[n] for n in names})
    params = []
    if query:
        for pair in query.split("&"):
            k, _, v = pair.partition("=")
            params.append((decoded(k), decoded(v)))
    request.params = params
    request.context["timestamp"] = headers["x-amz-date"]
    if day != request.context["timestamp"][:8] or region != settings["region"]:
        return False, "wrong scope"
    auth = S3SigV4Auth(Credentials(access, settings["secret"]), "s3", region)
    canonical = auth.canonical_request(request)
    expected = auth.signature(auth.string_to_sign(request, canonical), request)
    return expected == signature, canonical

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        try:
            ok, canonical = verify(self.command, self.path, self.headers)
        except Exception as error:
            ok, canonical = False, "signer failed: %r" % (error,)
        entry = {"method": self.command, "target": self.path, "host": self.headers.get("Host"),
                 "signature_ok": ok, "canonical": "" if ok else canonical,
                 "if_match": self.headers.get("If-Match")}
        with lock:
            with open(settings["log"], "a") as log:
                log.write(json.dumps(entry) + "\n")
            answer = None
            for i, route in enumerate(routes):
                if route["method"] == self.command and self.path.startswith(route["path"]) and (route["repeat"] or not used[i]):
                    used[i] = True
                    answer = route
                    break
        if answer is None:
            body = b"<Error><Code>NoRoute</Code></Error>"
            self.send_response(400)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        body = answer["body"].encode("utf-8", "surrogateescape")
        mode = answer["mode"]
        self.send_response(answer["status"])
        for name, value in answer["headers"]:
            self.send_header(name, value)
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif mode == "close":
            self.send_header("Connection", "close")
        elif not any(n.lower() == "content-length" for n, _ in answer["headers"]):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if mode == "chunked":
            if body:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.write(b"0\r\n\r\n")
        elif mode == "stall":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(60)
        elif mode == "close":
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(body)

    do_GET = handle_any
    do_HEAD = handle_any

server = ThreadingHTTPServer(("127.0.0.1", settings["port"]), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(settings["cert"], settings["key"])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

// `log` is a callback so that the server's output is read only after the wait has failed, when it
// can hold the reason.
void wait_or_throw(int port, const std::string& what, const std::function<std::string()>& log) {
    if (!wait_for_port(port, 30000)) throw std::runtime_error(what + " did not start: " + log());
}

}  // namespace

// Imports all three modules in one interpreter run and looks only at the exit status, so the
// answer does not tell which one is missing.
std::string moto_unavailable() {
    if (run(std::string(MOTO_PYTHON) + " -c 'import moto.server, boto3, botocore' >/dev/null 2>&1") != 0)
        return "moto, boto3 or botocore is missing for python3.11 (see scripts/setup)";
    return {};
}

MotoServer::MotoServer(Options options) {
    const fs::path dir = dir_.path();
    // Issued once, ahead of the attempts: a certificate names hosts and not ports, so it stays
    // valid whichever port is chosen.
    TestCa::Issued tls = ca_.issue("moto", {"localhost"}, {"127.0.0.1"});
    // A port taken between the check and the start is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        // `exec` replaces the shell, and `env` in turn becomes Python, so the process held in
        // `child_` is the server itself. Without it, stopping the child could end the shell and
        // leave moto running.
        std::string command = "cd " + sh_quote(dir.string()) + " && exec env NO_PROXY='*' ";
        // Has to be added before the interpreter's path: `env` takes the leading NAME=value words
        // as variables and the first other word as the program.
        if (options.authentication) command += "INITIAL_NO_AUTH_ACTION_COUNT=3 ";
        command += std::string(MOTO_PYTHON) + " -m moto.server -H 127.0.0.1 -p " + std::to_string(port_) + " -c " +
                   sh_quote(tls.certificate.string()) + " -k " + sh_quote(tls.key.string());
        child_ = Child::spawn({"/bin/sh", "-c", command}, dir / "server.log");
        if (wait_for_port(port_, 30000)) break;
        child_.stop();
        // The third failure ends the constructor with the server's log in the message; the earlier
        // ones go round again with a new port.
        if (attempt == 2) throw std::runtime_error("moto did not start: " + log());
    }
    // The script must keep to exactly three requests: create_user, create_access_key and
    // put_user_policy. A fourth would already be checked against the "testing" keys. The `s3`
    // client that python() sets up beforehand does not count, since creating a boto3 client sends
    // nothing.
    if (options.authentication) {
        // The three requests moto lets through without signing create the
        // user that every later request signs as.
        std::string keys = python(R"PY(
iam = boto3.client("iam", endpoint_url=ENDPOINT, region_name="us-east-1", aws_access_key_id="testing",
                   aws_secret_access_key="testing", verify=CA)
iam.create_user(UserName="tarnwick")
key = iam.create_access_key(UserName="tarnwick")["AccessKey"]
iam.put_user_policy(UserName="tarnwick", PolicyName="all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
print(key["AccessKeyId"], key["SecretAccessKey"])
)PY");
        // The script prints the key id and the secret separated by a space. Once both are stored,
        // python() puts them into the `s3` client of each later script.
        std::istringstream in(keys);
        in >> access_key_ >> secret_;
    }
}

// The destructor's body runs before the members are destroyed, so the server has been told to stop
// before its folder goes away.
MotoServer::~MotoServer() { child_.stop(); }

std::string MotoServer::log() const { return read_file(dir_.path() / "server.log"); }

// Runs `body` after a prelude that defines ENDPOINT, CA and a ready `s3` client, and returns what
// it printed. The counter is shared by all instances, so script names do not repeat within the
// process and earlier scripts stay in the folder.
std::string MotoServer::python(const std::string& body) const {
    static int counter = 0;
    const fs::path script = dir_.path() / ("script-" + std::to_string(++counter) + ".py");
    // JSON quoting turns the paths and keys into valid Python string literals. The proxy variables
    // are dropped so that requests go straight to loopback. Path addressing keeps the bucket out
    // of the host name, which would otherwise not match the certificate's "localhost" and
    // 127.0.0.1.
    write_file(script, "import os, sys, json, boto3\n"
                       "from botocore.config import Config\n"
                       "for name in ('HTTP_PROXY', 'HTTPS_PROXY', 'http_proxy', 'https_proxy'): os.environ.pop(name, None)\n"
                       "ENDPOINT = " + nlohmann::json(endpoint()).dump() + "\n"
                       "CA = " + nlohmann::json(ca_.root().string()).dump() + "\n"
                       "s3 = boto3.client('s3', endpoint_url=ENDPOINT, region_name='us-east-1', "
                       "aws_access_key_id=" + nlohmann::json(access_key_).dump() +
                       ", aws_secret_access_key=" + nlohmann::json(secret_).dump() +
                       ", verify=CA, config=Config(s3={'addressing_style': 'path'}))\n" +
                       body);
    std::string output;
    // Standard error is merged into the output, so the exception carries the Python traceback when
    // a script fails.
    if (run(std::string(MOTO_PYTHON) + " " + sh_quote(script.string()) + " 2>&1", &output) != 0)
        throw std::runtime_error("boto3 script failed: " + output);
    return output;
}

// `secret` and `region` are what the server recomputes signatures with, so they must equal those
// the client under test signs with. `dns_names` lets the certificate cover further host names.
ScriptedS3::ScriptedS3(std::vector<Route> routes, std::string secret, std::string region,
                       std::vector<std::string> dns_names) {
    const fs::path dir = dir_.path();
    dns_names.push_back("localhost");
    TestCa::Issued tls = ca_.issue("scripted", dns_names, {"127.0.0.1"});
    // Order matters: the server takes the first route whose method is equal and whose path is a
    // prefix of the target, skipping used ones without `repeat`. With a single-use 500 followed by
    // a repeating 200 for the same path, the first request gets 500 and later ones 200. When
    // nothing matches, the answer is 400 with the code NoRoute.
    nlohmann::json list = nlohmann::json::array();
    for (const Route& route : routes) {
        // An array of pairs and not an object, so headers keep their order and a name may occur
        // twice. It must be [] when there are none, because the server loops over it.
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [name, value] : route.answer.headers) headers.push_back({name, value});
        // `mode` shapes the body: "chunked" sends it as one chunk, "close" gives no length and
        // ends the connection, and "stall" sends half and then waits 60 seconds, so a 10-byte body
        // announces 10 and delivers 5 first. Other modes send it whole. Except for "chunked" and
        // "close", a Content-Length among the headers replaces the computed one, which lets a test
        // announce a wrong size.
        list.push_back({{"method", route.method},
                        {"path", route.path_prefix},
                        {"status", route.answer.status},
                        {"headers", headers},
                        {"body", route.answer.body},
                        {"mode", route.answer.mode},
                        {"repeat", route.repeat}});
    }
    write_file(dir / "server.py", SCRIPTED_SERVER);
    // Created empty so that requests() has a file to read before the first request; the server
    // only appends to it.
    write_file(dir / "requests.log", "");
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        // Rebuilt in each attempt because the port is part of the settings the server reads at
        // startup.
        nlohmann::json settings = {{"routes", list},
                                   {"secret", secret},
                                   {"region", region},
                                   {"port", port_},
                                   {"cert", tls.certificate.string()},
                                   {"key", tls.key.string()},
                                   {"log", (dir / "requests.log").string()}};
        write_file(dir / "settings.json", settings.dump());
        child_ = Child::spawn({MOTO_PYTHON, (dir / "server.py").string(), (dir / "settings.json").string()},
                              dir / "server.log");
        if (wait_for_port(port_, 30000)) return;
        child_.stop();
    }
    wait_or_throw(port_, "the scripted S3 server", [&] { return read_file(dir / "server.log"); });
}

ScriptedS3::~ScriptedS3() { child_.stop(); }

// One JSON object per request, in the order logged. The server writes the line before it answers,
// so a client that has its reply finds its request here. A bad signature does not change the
// answer: it shows only as `signature_ok` false, with `canonical` holding the canonical request
// the server computed or the reason it could not check.
std::vector<std::string> ScriptedS3::requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.path() / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace tarnwick_test
