// A local update channel for the updater's tests: an HTTPS nginx on
// 127.0.0.1 with a certificate of a throw-away authority, a minisign key made
// with `minisign -G -W`, and program folders and packages built with GNU tar
// and gzip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace tarnwick_test {

// An HTTPS server over `www()`; extra nginx `location` blocks may be given.
// The certificate names 127.0.0.1; `ca_file()` is its authority.
class HttpsServer {
public:
    explicit HttpsServer(const std::string& locations = "");
    ~HttpsServer();
    const std::filesystem::path& www() const { return www_; }
    const std::filesystem::path& ca_file() const { return ca_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    TempDir dir_{"tarnwick-nginx-"};
    std::filesystem::path www_;
    std::filesystem::path ca_;
    int port_ = 0;
    Child nginx_;
};

// A minisign key pair without a password.
class SigningKey {
public:
    SigningKey();
    // The Base64 text of the public-key document, as the channel holds it.
    std::string public_key() const;
    // Signs `file` (prehashed, or legacy) with `comment` as the trusted
    // comment and returns the Base64 text of the signature document.
    std::string sign(const std::filesystem::path& file, const std::string& comment, bool legacy = false) const;

private:
    TempDir dir_{"tarnwick-minisign-"};
};

// The Base64 text of `bytes`.
std::string base64(const std::string& bytes);

// Builds a program folder `<parent>/<name>` with an executable copied from
// `executable`, `Contents/Info.plist` naming `version`, and optionally a
// `Contents/behaviour` text for the test program.
std::filesystem::path make_bundle(const std::filesystem::path& parent, const std::string& name,
                                  const std::filesystem::path& executable, const std::string& version,
                                  const std::string& behaviour = "");

// The Info.plist text of a program folder.
std::string info_plist(const std::string& identifier, const std::string& executable, const std::string& version);

// `tar czf package -C folder names...` with GNU tar.
void make_package(const std::filesystem::path& package, const std::filesystem::path& folder, const std::string& names);

}  // namespace tarnwick_test
