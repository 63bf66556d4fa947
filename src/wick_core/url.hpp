// URL parsing and serialisation after the WHATWG URL Standard.
//
// `Url::parse` runs the basic URL parser (with an optional base URL) and
// yields the URL record; `href()` is its serialisation and the other getters
// are the URL API's attributes. Input is UTF-8; ill-formed sequences are read
// as U+FFFD. International host names go through UTS #46 processing (ICU).
//
// The serialised text is stable: stored data is named by hashing `href()`,
// so every character of it follows the standard exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wick_core::url {

// How the host of a URL was written. `empty` is the empty host of file URLs
// and of non-special URLs such as "sc:///x".
enum class HostKind : std::uint8_t { domain, ipv4, ipv6, opaque, empty };

// The percent-encode sets of the standard. Each includes every code point
// above U+007E, so non-ASCII text is always percent-encoded as UTF-8 bytes.
enum class EncodeSet : std::uint8_t {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
};

// Appends `input` to `out`, percent-encoding the bytes in `set`.
void percent_encode(std::string_view input, EncodeSet set, std::string& out);
std::string percent_encode(std::string_view input, EncodeSet set);

// Replaces each "%XY" (two hex digits) by its byte; other bytes stay.
std::string percent_decode(std::string_view input);

// The standard's "domain to ASCII" (UTS #46 ToASCII, non-transitional,
// CheckBidi and CheckJoiners on, STD3 rules and DNS length checks off unless
// `be_strict`). Input is UTF-8. Fails on an empty result and on a result
// holding a forbidden domain code point. No percent-decoding happens here.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

class Url {
public:
    // The special schemes; `none` for every other scheme.
    enum class Special : std::uint8_t { none, http, https, ws, wss, ftp, file };

    // Parses `input`, resolving it against `base` when one is given. Returns
    // nothing when the input is not a valid URL.
    static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
    // Like `parse`, but a failure throws wick_core::Error ("Invalid URL: ...").
    static Url parse_or_throw(std::string_view input, const Url* base = nullptr);
    // Whether `input` parses (against `base`).
    static bool can_parse(std::string_view input, const Url* base = nullptr);

    // The serialisation of the whole URL.
    std::string href() const;
    // A hash of `href()`'s bytes, without building it: equal serialisations
    // hash alike.
    std::size_t href_hash() const noexcept;
    // The ASCII serialisation of the origin; "null" for an opaque origin.
    std::string origin() const;

    // The URL API's attributes.
    std::string protocol() const;          // scheme followed by ":"
    std::string_view username() const { return username_; }
    std::string_view password() const { return password_; }
    std::string host() const;              // hostname and ":port" when a port is set
    std::string_view hostname() const;     // "" without a host; IPv6 in brackets
    std::string port() const;              // decimal, "" when none (default ports are dropped)
    std::string_view pathname() const { return path_; }
    std::string search() const;            // "?query", "" when the query is empty or absent
    std::string hash() const;              // "#fragment", "" when empty or absent

    // The URL record.
    std::string_view scheme() const { return scheme_; }
    bool is_special() const { return special_ != Special::none; }
    Special special() const { return special_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    bool has_host() const { return host_kind_.has_value(); }
    std::optional<HostKind> host_kind() const { return host_kind_; }
    std::optional<std::uint16_t> port_number() const { return port_; }
    // The port, or the scheme's default port (80, 443, 21) when none is set.
    std::optional<std::uint16_t> port_or_default() const;
    bool has_opaque_path() const { return opaque_path_; }
    // The path's segments (without their slashes); empty for an opaque path.
    std::vector<std::string_view> path_segments() const;
    // Query and fragment without their "?" / "#"; nothing when absent, which
    // differs from present but empty ("http://a/?" keeps its "?").
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    // The same URL without its fragment, as parsing its serialisation cut
    // before the "#" gives it.
    Url without_fragment() const&;
    Url without_fragment() &&;

    friend bool operator==(const Url& a, const Url& b) = default;

private:
    friend class Parser;

    // Writes the serialisation into `out` (text and characters appended by +=).
    template <class Sink>
    void serialise(Sink& out) const;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;                   // serialised host; meaningful when host_kind_ is set
    std::string path_;                   // opaque text, or "/" + segment for each segment
    std::string query_;
    std::string fragment_;
    std::optional<HostKind> host_kind_;
    std::optional<std::uint16_t> port_;
    Special special_ = Special::none;
    bool opaque_path_ = false;
    bool has_query_ = false;
    bool has_fragment_ = false;
};

}  // namespace wick_core::url
