/*
 * Decides whether a crawl may fetch a URL in a given role and words the refusal in the thread's
 * language. The `Scope` constructor checks and collects the seeds and CDN origins; `blocked` then
 * tests site, downgrade, section and path filters in that order, and the first failed test gives
 * the reason. `set_canonical` replaces the start URL that later origin checks and `canonical_seed`
 * compare against. `validate_start` runs the same construction and check on the options before a
 * crawl.
 */
#include "wick_core/web/scope.hpp"

#include <array>

#include <fmt/format.h>

#include "wick_core/i18n.hpp"
#include "wick_core/text.hpp"
#include "wick_core/web/url_rules.hpp"

namespace wick_core::web::scope {

namespace {

// The order must match the declaration of `Role`: `name` indexes this table by the enum value and
// `role_named` casts the index back, so index 2 is both "Page" and `Role::Page`.
constexpr std::array<std::string_view, 7> kRoleNames = {"Start", "Seed", "Page", "Asset", "Runtime", "Sitemap",
                                                        "Robots"};
std::optional<Role> role_named(std::string_view text) {
    for (std::size_t i = 0; i < kRoleNames.size(); ++i)
        if (kRoleNames[i] == text) return static_cast<Role>(i);
    return std::nullopt;
}

Error unknown_variant(std::string_view text) {
    std::string expected;
    for (auto role : kRoleNames) {
        if (!expected.empty()) expected += ", ";
        expected += fmt::format("`{}`", role);
    }
    return Error(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// Percent-decoded, with ill-formed UTF-8 replaced by U+FFFD.
std::string decoded(std::string_view text) { return text::utf8_lossy(url::percent_decode(text)); }

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string outside_site() {
    return std::string(i18n::text("Переход за пределы сайта заблокирован", "Blocked a link outside the site"));
}
std::string downgrade() {
    return std::string(i18n::text("Переход с HTTPS на HTTP запрещён", "Blocked a redirect from HTTPS to HTTP"));
}
std::string outside_section() {
    return std::string(
        i18n::text("Переход за пределы раздела заблокирован", "Blocked a request outside the site section"));
}
std::string path_filter() {
    return std::string(i18n::text("URL исключён фильтром путей", "The URL is excluded by the path filter"));
}

}  // namespace

std::string_view name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

json::Ordered to_json(Role role) { return json::Ordered(std::string(name(role))); }

Role role_from_json(const json::Value& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (auto role = role_named(text)) return *role;
        throw unknown_variant(text);
    }
    if (value.is_object()) {
        // Checked before `begin()` is used, so an empty object fails here and its missing first
        // member is never read.
        if (value.size() != 1) throw json::invalid_value(value, "map with a single key");
        auto it = value.begin();
        auto role = role_named(it.key());
        if (!role) throw unknown_variant(it.key());
        if (!it.value().is_null()) throw json::invalid_type(it.value(), "unit variant");
        return *role;
    }
    throw json::invalid_type(value, "enum Role");
}

bool path_prefix(std::string_view rule, std::string_view path) {
    // Decoding both sides lets the rule "/%64ocs" cover the path "/docs". Letter case still
    // counts.
    std::string r = decoded(rule);
    std::string p = decoded(path);
    if (r == p) return true;
    if (!std::string_view(p).starts_with(r)) return false;
    // The index is in range: `p` starts with `r` and differs from it, so it is longer. Rule
    // "/docs" covers "/docs/a" but not "/docs2", where the character at index 5 is "2".
    return r.ends_with('/') || p[r.size()] == '/';
}

Scope::Scope(url::Url start, const HttpOptions& options) : start_(std::move(start)), options_(options) {
    // The start is the first seed, so the section test in `blocked` has at least one path to
    // compare with.
    seeds_.push_back(start_);
    for (const auto& entry : options.additional_urls) {
        url::Url url = validate_url(entry);
        if (!canonical_redirect(start_, url))
            throw Error(std::string(i18n::text("Дополнительный URL должен принадлежать сайту основного URL",
                                               "An additional start URL must belong to the same site as the primary URL")));
        std::string text = url.href();
        bool known = false;
        for (const auto& seed : seeds_)
            if (seed.href() == text) known = true;
        if (!known) seeds_.push_back(std::move(url));
    }
    for (const auto& entry : options.cdn_origins) cdn_.push_back(cdn_origin(entry));
}

bool Scope::on_cdn(const url::Url& url) const {
    for (const auto& cdn : cdn_)
        if (same_origin(cdn, url)) return true;
    return false;
}

std::optional<std::string> Scope::blocked(const url::Url& url, Role role) const {
    bool own_origin = same_origin(start_, url);
    bool site = false;
    switch (role) {
        case Role::Start: site = canonical_redirect(start_, url); break;
        case Role::Seed:
        case Role::Page:
        case Role::Sitemap:
        case Role::Robots: site = own_origin; break;
        case Role::Asset:
        case Role::Runtime: site = own_origin || on_cdn(url); break;
    }
    if (!site) return outside_site();
    // Takes effect for an HTTP CDN under an HTTPS start; the other ways through the site test
    // already rule out this downgrade.
    if (start_.scheme() == "https" && url.scheme() == "http") return downgrade();
    // Sitemap and robots requests end here, so "/sitemap.xml" stays reachable when the crawl is
    // restricted to "/docs/".
    if (role == Role::Sitemap || role == Role::Robots) return std::nullopt;

    std::string_view path = url.pathname();
    if (options_.restrict_to_section && (role == Role::Start || own_origin)) {
        bool inside = false;
        for (const auto& seed : seeds_)
            if (path_prefix(seed.pathname(), path)) {
                inside = true;
                break;
            }
        if (!inside) return outside_section();
    }
    // Exclusions apply to CDN files too and come before the inclusion list, so a path matching
    // both is refused.
    for (const auto& rule : options_.exclude_paths)
        if (path_prefix(rule, path)) return path_filter();
    // Inclusion rules narrow pages only; the start, the seeds and the assets a page needs may lie
    // elsewhere.
    if (role == Role::Page && !options_.include_paths.empty()) {
        bool included = false;
        for (const auto& rule : options_.include_paths)
            if (path_prefix(rule, path)) {
                included = true;
                break;
            }
        if (!included) return path_filter();
    }
    return std::nullopt;
}

bool Scope::resource_allowed(std::string_view content_type) const {
    // Parameters are cut off first: "text/css; charset=utf-8" is matched as "text/css". Without a
    // ";" the whole value is used.
    std::string_view media = trim_white_space(content_type.substr(0, content_type.find(';')));
    if (options_.resource_types.empty()) return true;
    std::size_t slash = media.find('/');
    for (const auto& entry : options_.resource_types) {
        std::string_view rule = entry;
        if (ascii_iequal(rule, media)) return true;
        if (rule.ends_with("/*") && slash != std::string_view::npos &&
            ascii_iequal(rule.substr(0, rule.size() - 2), media.substr(0, slash)))
            return true;
    }
    return false;
}

bool Scope::allows_robots_redirect(const url::Url& robots, const url::Url& target) const {
    if (same_origin(robots, target)) return true;
    // Until the canonical URL is known, robots.txt may move between forms of the start's site;
    // afterwards only the same origin is accepted.
    if (canonical_known_) return false;
    return canonical_redirect(start_, robots) && canonical_redirect(start_, target);
}

void Scope::set_canonical(url::Url canonical) {
    // `seeds_` is left as built, so the section test keeps using the original seed paths.
    start_ = std::move(canonical);
    canonical_known_ = true;
}

url::Url Scope::canonical_seed(const url::Url& seed) const {
    if (seed.scheme() == "https" && start_.scheme() != "https") throw Error(downgrade());
    auto moved = with_path_and_query(start_, seed.pathname(), seed.query());
    // Reparsing may rewrite the path. A changed path is refused, because the moved seed would then
    // name a different page.
    if (!moved || moved->pathname() != seed.pathname())
        throw Error(complete_url_message());
    return std::move(*moved);
}

void validate_start(const HttpOptions& options, std::string_view start_url) {
    options.validate();
    url::Url start = validate_url(start_url);
    if ((options.basic_auth || options.use_cookies) && start.scheme() != "https")
        throw Error(std::string(i18n::text("Для HTTP Basic и cookies укажите стартовый адрес HTTPS",
                                           "Use an HTTPS start URL for HTTP Basic and cookies")));
    Scope scope(start, options);
    // Catches options that exclude their own start, such as the exclusion "/docs" with a start at
    // "/docs/a".
    if (auto reason = scope.blocked(start, Role::Start)) throw Error(std::move(*reason));
}

}  // namespace wick_core::web::scope
