/*
 * Asks the update channel for its JSON manifest and turns it into a `Release` when it names a
 * newer version. `check` drives the flow: it refuses an unconfigured channel, fills in the
 * address, downloads through `Client::get` under a size limit, and hands the parsed manifest to
 * `release_from_manifest`, which compares versions and picks a package. The manifest address,
 * redirect targets and the chosen package's address all pass through `https`. An empty result
 * means there is nothing newer; problems are thrown as errors.
 */
#include "tarnwick_iced/updater/update_check.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wick_core/calendar.hpp"
#include "wick_core/curl_easy.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_desktop/jobs/overview.hpp"

// The update channel is fixed at build time; a build without these settings
// has no update channel.
#ifndef TARNWICK_UPDATE_MANIFEST_URL
#define TARNWICK_UPDATE_MANIFEST_URL ""
#endif
#ifndef TARNWICK_UPDATE_PUBLIC_KEY
#define TARNWICK_UPDATE_PUBLIC_KEY ""
#endif

namespace tarnwick_iced::updater {

namespace {

namespace i18n = wick_core::i18n;
using wick_core::Error;

bool numeric(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for an empty text too, which is why `identifiers` rejects empty parts before calling it.
bool identifier_chars(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

[[noreturn]] void bad_version(std::string_view text, std::string_view why) {
    throw Error(fmt::format("invalid semantic version \"{}\": {}", text, why));
}

// Takes digits only, without a leading zero and within 64 bits: "0" and "10" pass, while "", "01"
// and 18446744073709551616 fail. `whole` serves only the error message.
std::uint64_t version_number(std::string_view whole, std::string_view part, std::string_view name) {
    if (!numeric(part)) bad_version(whole, fmt::format("the {} version is not a number", name));
    if (part.size() > 1 && part[0] == '0') bad_version(whole, fmt::format("the {} version has a leading zero", name));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size())
        bad_version(whole, fmt::format("the {} version is too large", name));
    return value;
}

// Splits at the dots: "rc.1" gives "rc", then the search resumes at index 3, gives "1" and ends.
// An empty part fails, so "", "a..b" and "a." are refused. The leading-zero rule holds for
// pre-release lists alone, and only for all-digit parts: "01" fails there, "0a" does not.
std::vector<std::string> identifiers(std::string_view whole, std::string_view part, bool pre) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = part.find('.', start);
        std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) bad_version(whole, "empty identifier");
        if (!identifier_chars(id)) bad_version(whole, fmt::format("invalid character in identifier \"{}\"", id));
        if (pre && numeric(id) && id.size() > 1 && id[0] == '0')
            bad_version(whole, fmt::format("pre-release identifier \"{}\" has a leading zero", id));
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers compare as numbers and before alphanumeric ones, which
// compare as ASCII text; a shorter list that is a prefix comes first.
std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const std::string& x = a[i];
        const std::string& y = b[i];
        bool xn = numeric(x), yn = numeric(y);
        if (xn && yn) {
            // Numbers are compared as digit strings, so their size cannot overflow: without
            // leading zeros the longer one is larger, as 10 is over 9. For an all-zero text the
            // search finds nothing, and `min` turns that into an empty view. Equal values are then
            // ordered by full length, "7" before "007".
            std::string_view xs = std::string_view(x).substr(std::min(x.find_first_not_of('0'), x.size()));
            std::string_view ys = std::string_view(y).substr(std::min(y.find_first_not_of('0'), y.size()));
            if (auto c = xs.size() <=> ys.size(); c != 0) return c;
            if (auto c = xs <=> ys; c != 0) return c;
            if (auto c = x.size() <=> y.size(); c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    return a.size() <=> b.size();
}

std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    // The search goes on after the inserted value, so a value that contains the placeholder is not
    // expanded again and the loop ends.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// What `on_body` shares with `Client::get` during one request. `body` points to the caller's
// function and is not owned.
struct Transfer {
    CURL* handle = nullptr;
    const std::function<bool(std::string_view)>* body = nullptr;
    bool stopped = false;
    std::exception_ptr failure;  // thrown by `body`, carried across the C library
};

// Other 3xx codes, such as 304, are not followed; `get` returns them as the final status.
bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Called by libcurl for pieces of the response body. Exceptions must not unwind through C frames,
// so one thrown by `body` is stored for `get` to rethrow.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // The bodies of redirects, of "no content" and of failures are not wanted.
    if (redirect_status(status) || status == 204 || status >= 400) return size * count;
    try {
        if ((*transfer->body)(std::string_view(data, size * count))) return size * count;
        transfer->stopped = true;
    } catch (...) {
        transfer->failure = std::current_exception();
    }
    // A count other than the one offered makes libcurl abort the transfer with a write error;
    // `stopped` or `failure` tells `get` the reason.
    return 0;
}

}  // namespace

void fail(std::string_view russian, std::string_view english) {
    throw Error(std::string(i18n::text(russian, english)));
}

Version Version::parse(std::string_view text) {
    Version v;
    std::string_view rest = text;
    // The build part is cut off first because it may itself contain '-'. "1.2.3-rc.1+a-b" gives
    // build "a-b", then pre-release "rc" and "1" from the first '-', and leaves "1.2.3".
    std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = identifiers(text, rest.substr(plus + 1), false);
        rest = rest.substr(0, plus);
    }
    std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        v.pre = identifiers(text, rest.substr(dash + 1), true);
        rest = rest.substr(0, dash);
    }
    std::size_t first = rest.find('.');
    std::size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    // The order of these tests matters: `second + 1` is a usable position only once the second dot
    // is known to exist.
    if (first == std::string_view::npos || second == std::string_view::npos ||
        rest.find('.', second + 1) != std::string_view::npos)
        bad_version(text, "expected three numbers separated by dots");
    v.major = version_number(text, rest.substr(0, first), "major");
    // In "1.20.3" the dots are at 1 and 4, so the length is 4 - 1 - 1 = 2 and the part is "20".
    v.minor = version_number(text, rest.substr(first + 1, second - first - 1), "minor");
    v.patch = version_number(text, rest.substr(second + 1), "patch");
    return v;
}

// The reverse of `parse`: a parsed version gives back the same text, since leading zeros in
// numbers were refused and build identifiers are kept as written.
std::string Version::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    auto join = [&](char lead, const std::vector<std::string>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            out += i == 0 ? lead : '.';
            out += ids[i];
        }
    };
    join('-', pre);
    join('+', build);
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A pre-release comes before the release itself.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
    // Build identifiers decide last, so versions that differ only there are still ordered: 1.0.0,
    // then 1.0.0+1, then 1.0.0+2.
    return compare_ids(a.build, b.build);
}

Channel Channel::built_in() { return Channel{TARNWICK_UPDATE_MANIFEST_URL, TARNWICK_UPDATE_PUBLIC_KEY, std::nullopt}; }

// A setting of white space alone counts as not set.
bool Channel::configured() const {
    return !wick_core::web::trim_white_space(manifest_url).empty() &&
           !wick_core::web::trim_white_space(public_key).empty();
}

// The result is only text; `check` validates it with `https` after the placeholders are filled.
std::string Channel::manifest_address() const {
    std::string address(wick_core::web::trim_white_space(manifest_url));
    address = fill(std::move(address), "{{current_version}}", wick_desktop::PROGRAM_VERSION);
    address = fill(std::move(address), "{{target}}", TARGET);
    return fill(std::move(address), "{{arch}}", ARCH);
}

std::optional<std::string> unavailable_reason(const Channel& channel) {
    if (channel.configured()) return std::nullopt;
    return std::string(i18n::text("В этой сборке не настроен канал обновлений.",
                                  "An update channel is not configured for this build."));
}

// A user name or password in the address is refused with the same message as a wrong scheme.
wick_core::url::Url https(std::string_view text) {
    auto url = wick_core::url::Url::parse(text);
    if (!url) throw Error(fmt::format("invalid URL \"{}\"", text));
    if (url->scheme() != "https" || !url->username().empty() || !url->password().empty())
        fail("Адрес обновления должен использовать HTTPS", "The update URL must use HTTPS");
    return *url;
}

Client::Client(std::chrono::milliseconds timeout, std::optional<std::filesystem::path> ca_file)
    : timeout_(timeout), ca_file_(std::move(ca_file)) {
    // libcurl's global set-up has to come before the first handle is made in `get`.
    wick_core::curl_easy::global_init();
}

Client client(std::chrono::milliseconds timeout, const Channel& channel) { return Client(timeout, channel.ca_file); }

// Follows redirects itself, so that each target goes through `https` before it is requested.
// `body` sees no data from redirects, 204 replies or failures. The reply holds the last status, or
// status 0 and the stopped mark when `body` returned false.
Client::Reply Client::get(const wick_core::url::Url& start, const std::function<bool(std::string_view)>& body) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw Error("could not create an HTTP client");
    wick_core::url::Url url = start;
    for (int requested = 1;; ++requested) {
        // Clears the options of the previous request but keeps open connections, so all options
        // are set again on each round.
        curl_easy_reset(handle.get());
        CURL* h = handle.get();
        const std::string address = url.href();
        // libcurl keeps bare pointers to `transfer` and `detail`, so both must live until the
        // transfer returns. Each round starts with fresh ones.
        Transfer transfer{h, &body, false, nullptr};
        std::array<char, CURL_ERROR_SIZE> detail{};
        wick_core::curl_easy::direct_only(h);
        curl_easy_setopt(h, CURLOPT_URL, address.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its time-outs, which does not suit a process with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
        // The limit holds for one request, not for the whole chain: the 30 seconds given by
        // `check` can add up to 150 over five requests. Zero would mean no limit.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (ca_file_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_->c_str());
        // The temporary string may die after this statement because libcurl copies string options.
        curl_easy_setopt(h, CURLOPT_USERAGENT, ("tarnwick-iced/" + std::string(wick_desktop::PROGRAM_VERSION)).c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
        CURLcode rc = curl_easy_perform(h);
        // These two tests come before `rc`, because a stop in `on_body` makes `rc` an error as
        // well. In the other order a deliberate stop, or the exception from `body`, would be
        // reported as a failed request.
        if (transfer.failure) std::rethrow_exception(transfer.failure);
        if (transfer.stopped) return Reply{0, true};
        if (rc != CURLE_OK) {
            std::string why = detail[0] ? std::string(detail.data()) : curl_easy_strerror(rc);
            throw Error(fmt::format("error sending request for url ({}): {}", address, why));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // Gives the absolute address of the redirect target. The text belongs to the handle, so it
        // is parsed before the next round resets it.
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!redirect_status(status) || !location) return Reply{status, false};
        // Counting starts at 1, so four redirects are followed and a fifth fails.
        if (requested > 4) fail("Недопустимое перенаправление при обновлении", "Invalid update redirect");
        try {
            url = https(location);
        } catch (const Error&) {
            fail("Недопустимое перенаправление при обновлении", "Invalid update redirect");
        }
    }
}

void status_error(long status, const wick_core::url::Url& url) {
    throw Error(fmt::format("HTTP status {} for url ({})", status, url.href()));
}

Manifest Manifest::parse(std::string_view json) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    if (!doc.is_object()) throw Error("invalid type: the update manifest is not a JSON object");
    // An absent or null optional field gives none. A required field throws in both cases, so its
    // result can be dereferenced directly.
    auto text = [&](const nlohmann::json& object, const char* key, bool required) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || (!required && found->is_null())) {
            if (required) throw Error(fmt::format("missing field `{}`", key));
            return std::nullopt;
        }
        if (!found->is_string()) throw Error(fmt::format("invalid type: field `{}` is not a string", key));
        return found->get<std::string>();
    };
    Manifest m;
    m.version = *text(doc, "version", true);
    m.notes = text(doc, "notes", false);
    m.pub_date = text(doc, "pub_date", false);
    if (auto found = doc.find("platforms"); found != doc.end() && !found->is_null()) {
        if (!found->is_object()) throw Error("invalid type: field `platforms` is not an object");
        // Entries for other platforms are checked too, so one malformed entry fails the whole
        // manifest.
        for (const auto& [key, value] : found->items()) {
            if (!value.is_object()) throw Error(fmt::format("invalid type: platform `{}` is not an object", key));
            m.platforms[key] = Asset{*text(value, "url", true), *text(value, "signature", true)};
        }
    }
    auto url = text(doc, "url", false);
    auto signature = text(doc, "signature", false);
    // One of the pair without the other is ignored, not an error.
    if (url && signature) m.top_level = Asset{*url, *signature};
    return m;
}

// Reads fixed positions up to the seconds, then an optional fraction and a required zone. The
// result is in UTC: 12:00:00+02:00 counts 43200 - 7200 = 36000 seconds into the day, the same as
// 10:00:00Z.
std::int64_t parse_rfc3339(std::string_view s) {
    auto bad = [&]() -> std::int64_t { throw Error(fmt::format("invalid RFC 3339 date \"{}\"", s)); };
    auto digits = [&](std::size_t at, std::size_t n) -> unsigned {
        // Tested before reading, so a text that is cut short fails instead of being read past its
        // end.
        if (at + n > s.size()) bad();
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') bad();
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
        }
        return v;
    };
    auto expect = [&](std::size_t at, std::string_view any) {
        if (at >= s.size() || any.find(s[at]) == std::string_view::npos) bad();
    };
    unsigned year = digits(0, 4);
    expect(4, "-");
    unsigned month = digits(5, 2);
    expect(7, "-");
    unsigned day = digits(8, 2);
    expect(10, "Tt ");
    unsigned hour = digits(11, 2);
    expect(13, ":");
    unsigned minute = digits(14, 2);
    expect(16, ":");
    unsigned second = digits(17, 2);
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        // A fraction needs at least one digit and is then dropped, without rounding.
        std::size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == start) bad();
    }
    std::int64_t offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else {
        expect(at, "+-");
        int sign = s[at] == '-' ? -1 : 1;
        unsigned oh = digits(at + 1, 2);
        expect(at + 3, ":");
        unsigned om = digits(at + 4, 2);
        if (oh > 23 || om > 59) bad();
        // Positive east of UTC: "+05:30" gives 19800, which is subtracted at the end.
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
        at += 6;
    }
    if (at != s.size()) bad();
    const auto days = wick_core::calendar::days_since_epoch(static_cast<int>(year), month, day);
    if (!days) bad();
    // A leap second counts as the second before it.
    if (hour > 23 || minute > 59 || second > 60) bad();
    if (second == 60) second = 59;
    return *days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::optional<Release> release_from_manifest(const Manifest& manifest, const Version& current,
                                             std::string_view platform_key) {
    std::string_view text = manifest.version;
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    Version version = Version::parse(text);
    // Decided before the package and date are looked at, so a program that is up to date gets no
    // error from a manifest lacking them.
    if (!(version > current)) return std::nullopt;

    // The exact platform key wins over the fallback key. The top-level package counts only when no
    // platforms are listed at all, so a manifest listing only other platforms fails. The pointer
    // refers into `manifest`.
    const Asset* asset = nullptr;
    if (auto found = manifest.platforms.find(std::string(platform_key)); found != manifest.platforms.end())
        asset = &found->second;
    else if (auto fallback = manifest.platforms.find(std::string(FALLBACK_PLATFORM_KEY));
             fallback != manifest.platforms.end())
        asset = &fallback->second;
    else if (manifest.platforms.empty() && manifest.top_level)
        asset = &*manifest.top_level;
    if (!asset) fail("Для этой архитектуры нет пакета обновления", "No update package is available for this architecture");

    if (!manifest.pub_date) fail("В обновлении отсутствует дата выпуска", "The update is missing its release date");
    std::int64_t published = parse_rfc3339(*manifest.pub_date);
    // A negative time would turn into a huge number in the unsigned cast below.
    if (published < 0) fail("Некорректная дата выпуска", "Invalid release date");
    // Only its presence is tested here; the text goes into the `Release` as it stands.
    if (asset->signature.empty()) fail("Отсутствует подпись обновления", "Missing update signature");
    wick_core::url::Url url = https(asset->url);
    return Release{std::move(version), manifest.notes, std::move(url), asset->signature,
                   static_cast<std::uint64_t>(published)};
}

std::optional<Release> check(const Channel& channel) {
    if (auto reason = unavailable_reason(channel)) throw Error(*reason);
    const Version current = Version::parse(wick_desktop::PROGRAM_VERSION);
    Client http = client(std::chrono::seconds(30), channel);
    wick_core::url::Url address = https(channel.manifest_address());
    std::string body;
    bool too_large = false;
    Client::Reply reply = http.get(address, [&](std::string_view chunk) {
        body.append(chunk);
        // The piece is appended before the test, so a body of exactly the limit passes and `body`
        // may briefly exceed it by one piece.
        if (body.size() > MAX_MANIFEST_BYTES) {
            too_large = true;
            return false;
        }
        return true;
    });
    // Comes before the status tests, since a stopped transfer reports status 0 and would otherwise
    // go on to parsing a cut-off body.
    if (too_large) fail("Манифест обновления слишком велик", "The update manifest is too large");
    if (reply.status == 204) return std::nullopt;
    // The error names the address first asked for, even when a redirect led elsewhere.
    if (reply.status >= 400) status_error(reply.status, address);
    return release_from_manifest(Manifest::parse(body), current, PLATFORM_KEY);
}

}  // namespace tarnwick_iced::updater
