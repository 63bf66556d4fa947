/*
 * Produces what the update tests download: an nginx serving HTTPS on loopback with a certificate
 * from a throw-away authority, minisign signatures, and app bundles packed as tar.gz. HttpsServer
 * has to make the authority before the server certificate, and both before nginx starts, because
 * each step reads the files of the one before. SigningKey keeps its key pair in a temporary folder
 * and returns the public key and signatures as base64 of the whole minisign files.
 */
#include "support/update_channel.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <stdexcept>

#include <fmt/format.h>

namespace tarnwick_test {

namespace fs = std::filesystem;

namespace {

void must(const std::string& command) {
    std::string output;
    if (run(command, &output) != 0) throw std::runtime_error(command + " failed: " + output);
}

}  // namespace

HttpsServer::HttpsServer(const std::string& locations) {
    const fs::path d = dir_.path();
    www_ = d / "www";
    fs::create_directories(www_);
    fs::create_directories(d / "tmp");
    ca_ = d / "ca.pem";
    // With -nodes the private keys carry no passphrase, so neither openssl nor nginx stops to ask
    // for one.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    must(fmt::format("cd {} && openssl req -x509 {} -keyout ca.key -out ca.pem -days 2 -subj /CN=tarnwick-test-ca "
                     "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                     sh_quote(d.string()), ec));
    // Clients check an address against the IP entries of subjectAltName, so the common name alone
    // would not match 127.0.0.1.
    write_file(d / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    must(fmt::format("cd {} && openssl req {} -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
                     "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                     "-days 2 -extfile server.ext",
                     sh_quote(d.string()), ec));
    // Another process can take the port between free_port() and nginx's bind, so each attempt
    // picks a new one. Five attempts of up to 5 seconds each limit the wait to about 25 seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        const std::string p = d.string();
        // Doubled braces come out as single ones; {0} is the folder, {1} the port and {2} the
        // caller's locations, which are not parsed again and so use plain braces. "daemon off"
        // keeps nginx as the process that nginx_ holds, and the temp paths keep it out of system
        // folders that need other rights.
        write_file(d / "nginx.conf",
                   fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
error_log {0}/error.log;
pid {0}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  types {{ application/json json; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1} ssl;
    server_name 127.0.0.1;
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    root {0}/www;
    {2}
  }}
}}
)",
                               p, port_, locations));
        nginx_ = Child::spawn({"/usr/sbin/nginx", "-p", p, "-c", p + "/nginx.conf"}, d / "nginx.log");
        if (wait_for_port(port_, 5000)) return;
        nginx_.stop();
    }
    throw std::runtime_error("nginx did not start: " + read_file(d / "error.log"));
}

HttpsServer::~HttpsServer() { nginx_.stop(); }

std::string HttpsServer::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

SigningKey::SigningKey() {
    // -W makes a secret key without a password, so this call and the later signing run without a
    // prompt.
    must(fmt::format("minisign -G -W -p {} -s {}", sh_quote((dir_.path() / "key.pub").string()),
                     sh_quote((dir_.path() / "key.sec").string())));
}

std::string SigningKey::public_key() const { return base64(read_file(dir_.path() / "key.pub")); }

std::string SigningKey::sign(const fs::path& file, const std::string& comment, bool legacy) const {
    const fs::path signature = dir_.path() / "signature.minisig";
    // Each call uses the same path, so the old signature is removed first and cannot be returned
    // as the new one.
    fs::remove(signature);
    // -l asks for the legacy format, which signs the file itself and not its hash. The comment
    // given with -t is the trusted one, which the signature covers.
    must(fmt::format("minisign -S {} -s {} -m {} -x {} -t {}", legacy ? "-l" : "",
                     sh_quote((dir_.path() / "key.sec").string()), sh_quote(file.string()), sh_quote(signature.string()),
                     sh_quote(comment)));
    return base64(read_file(signature));
}

std::string base64(const std::string& bytes) {
    // The length from libsodium includes the terminating NUL: 3 bytes need 4 characters and the
    // NUL, so 5, and the resize below leaves 4. Empty input gives 1 and ends as an empty string.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string info_plist(const std::string& identifier, const std::string& executable, const std::string& version) {
    // The values go into the XML as they are, so they must not contain characters such as & or <.
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>{}</string>
  <key>CFBundleExecutable</key><string>{}</string>
  <key>CFBundleShortVersionString</key><string>{}</string>
</dict>
</plist>
)",
                       identifier, executable, version);
}

fs::path make_bundle(const fs::path& parent, const std::string& name, const fs::path& executable,
                     const std::string& version, const std::string& behaviour) {
    const fs::path bundle = parent / name;
    fs::create_directories(bundle / "Contents" / "MacOS");
    // Overwriting allows a bundle to be made again in the same place, for example with another
    // version.
    fs::copy_file(executable, bundle / "Contents" / "MacOS" / "tarnwick-iced", fs::copy_options::overwrite_existing);
    ::chmod((bundle / "Contents" / "MacOS" / "tarnwick-iced").c_str(), 0755);
    write_file(bundle / "Contents" / "Info.plist", info_plist("app.tarnwick.iced", "tarnwick-iced", version));
    if (!behaviour.empty()) write_file(bundle / "Contents" / "behaviour", behaviour);
    return bundle;
}

void make_package(const fs::path& package, const fs::path& folder, const std::string& names) {
    // names is left unquoted so that the shell splits it: "a b" packs two entries. With -C they
    // are stored relative to folder, without its path.
    must(fmt::format("tar --format=gnu -czf {} -C {} {}", sh_quote(package.string()), sh_quote(folder.string()), names));
}

}  // namespace tarnwick_test
