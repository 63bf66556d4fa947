// The self-updater's release channel: the built-in channel settings, the
// HTTPS client of every update download, semantic versions, the release
// manifest and the choice of the newer release for this computer.
//
// Every function blocks and runs on a background operation thread (or in the
// update supervisor); messages come out in the calling thread's language.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/url.hpp"

namespace tarnwick_iced::updater {

// This build's platform key in the manifest, and the key of a package that
// fits every Linux computer.
inline constexpr std::string_view TARGET = "linux";
inline constexpr std::string_view ARCH = "x86_64";
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
inline constexpr std::string_view FALLBACK_PLATFORM_KEY = "linux-universal";

inline constexpr std::size_t MAX_MANIFEST_BYTES = 262'144;

// Throws the message pair's text in the calling thread's language.
[[noreturn]] void fail(std::string_view russian, std::string_view english);

// A semantic version. Equal when every part is equal, build metadata
// included; ordered by precedence, then by build metadata.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers

    // Strict: three numbers without leading zeros, then optional "-pre" and
    // "+build" identifiers of ASCII letters, digits and hyphens. Throws the
    // parser's error.
    static Version parse(std::string_view text);
    std::string text() const;
    friend bool operator==(const Version&, const Version&) = default;
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Where updates come from. `built_in()` is the channel fixed when the program
// is built; tests give their own, with the certificate of their own
// authority as the only trust anchor.
struct Channel {
    std::string manifest_url;  // may hold {{current_version}}, {{target}}, {{arch}}
    std::string public_key;    // Base64 of a minisign public-key document
    std::optional<std::filesystem::path> ca_file;  // none: the system's trust store

    static Channel built_in();
    // Both settings, trimmed of white space, are non-empty.
    bool configured() const;
    // The trimmed address with its placeholders filled in.
    std::string manifest_address() const;
};

// "An update channel is not configured for this build." for an unconfigured
// channel, else nothing.
std::optional<std::string> unavailable_reason(const Channel& channel = Channel::built_in());

// Accepts an absolute URL with the scheme "https" and no credentials; throws
// the URL parser's error or "The update URL must use HTTPS".
wick_core::url::Url https(std::string_view text);

// One HTTPS client of the updater: connection time-out 10 s, `timeout` for
// each whole request, TLS verified, redirects followed only to HTTPS
// addresses and only while at most four addresses were requested.
class Client {
public:
    Client(std::chrono::milliseconds timeout, std::optional<std::filesystem::path> ca_file);

    // Sends a GET request and hands the final reply's body (unless its status
    // is 204 or 400 and more) to `body` chunk by chunk; `body` answers false to stop the transfer (then `get` returns
    // with `stopped` set). A transport failure or a redirect the rule
    // refuses throws; the status is returned as it is.
    struct Reply {
        long status = 0;
        bool stopped = false;
    };
    Reply get(const wick_core::url::Url& url, const std::function<bool(std::string_view)>& body) const;

private:
    std::chrono::milliseconds timeout_;
    std::optional<std::filesystem::path> ca_file_;
};

Client client(std::chrono::milliseconds timeout, const Channel& channel = Channel::built_in());

// The error of a reply whose status is 400 or more.
[[noreturn]] void status_error(long status, const wick_core::url::Url& url);

// One package of the manifest.
struct Asset {
    std::string url;
    std::string signature;
    friend bool operator==(const Asset&, const Asset&) = default;
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, Asset> platforms;
    std::optional<Asset> top_level;  // only when both keys are present

    // Throws the JSON reader's error, or "... is invalid" for a platform
    // entry without its url or signature.
    static Manifest parse(std::string_view json);
};

// A newer release offered to this computer.
struct Release {
    Version version;
    std::optional<std::string> notes;
    wick_core::url::Url url;
    std::string signature;
    std::uint64_t published_at = 0;
    friend bool operator==(const Release& a, const Release& b) {
        return a.version == b.version && a.notes == b.notes && a.url.href() == b.url.href() &&
               a.signature == b.signature && a.published_at == b.published_at;
    }
};

// An RFC 3339 date and time as whole Unix seconds (fractions dropped; may be
// negative). Throws "invalid RFC 3339 date ...".
std::int64_t parse_rfc3339(std::string_view text);

// The release for this computer, or none when the manifest's version is not
// newer than `current`.
std::optional<Release> release_from_manifest(const Manifest& manifest, const Version& current,
                                             std::string_view platform_key);

// Reads the channel's manifest; none means up to date.
std::optional<Release> check(const Channel& channel = Channel::built_in());

}  // namespace tarnwick_iced::updater
