#include "wick_core/web/options.hpp"

#include "wick_core/i18n.hpp"
#include "wick_core/web.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

namespace {

constexpr std::uint64_t kDefaultParallelDownloads = 4;

std::vector<std::string> strings(const json::Object& object, std::string_view key) {
    const json::Value* field = object.find(key);
    if (!field) return {};
    return json::Object::list_of(*field, [](const json::Value& item) { return json::as<std::string>(item); });
}

}  // namespace

json::Ordered HttpOptions::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["max_pages"] = max_pages;
    out["max_depth"] = max_depth;
    out["max_megabytes"] = max_megabytes;
    if (parallel_downloads != kDefaultParallelDownloads) out["parallel_downloads"] = parallel_downloads;
    out["respect_robots"] = respect_robots;
    out["restrict_to_section"] = restrict_to_section;
    out["use_sitemap"] = use_sitemap;
    out["additional_urls"] = additional_urls;
    out["include_paths"] = include_paths;
    out["exclude_paths"] = exclude_paths;
    out["resource_types"] = resource_types;
    out["cdn_origins"] = cdn_origins;
    out["basic_auth"] = basic_auth;
    out["use_cookies"] = use_cookies;
    out["browser_render"] = browser_render;
    return out;
}

std::string HttpOptions::compact() const { return json::compact(to_json()); }
std::string HttpOptions::pretty() const { return json::pretty(to_json()); }

HttpOptions HttpOptions::from_json(const json::Value& value) {
    json::Object object(value, "struct HttpOptions",
                        {"max_pages", "max_depth", "max_megabytes", "parallel_downloads", "respect_robots",
                         "restrict_to_section", "use_sitemap", "additional_urls", "include_paths", "exclude_paths",
                         "resource_types", "cdn_origins", "basic_auth", "use_cookies", "browser_render"});
    HttpOptions defaults;
    HttpOptions options;
    options.max_pages = object.defaulted<std::uint64_t>("max_pages", defaults.max_pages);
    options.max_depth = object.defaulted<std::uint64_t>("max_depth", defaults.max_depth);
    options.max_megabytes = object.defaulted<std::uint64_t>("max_megabytes", defaults.max_megabytes);
    options.parallel_downloads = object.defaulted<std::uint64_t>("parallel_downloads", defaults.parallel_downloads);
    options.respect_robots = object.defaulted<bool>("respect_robots", defaults.respect_robots);
    options.restrict_to_section = object.defaulted<bool>("restrict_to_section", defaults.restrict_to_section);
    options.use_sitemap = object.defaulted<bool>("use_sitemap", defaults.use_sitemap);
    options.additional_urls = strings(object, "additional_urls");
    options.include_paths = strings(object, "include_paths");
    options.exclude_paths = strings(object, "exclude_paths");
    options.resource_types = strings(object, "resource_types");
    options.cdn_origins = strings(object, "cdn_origins");
    options.basic_auth = object.defaulted<bool>("basic_auth", defaults.basic_auth);
    options.use_cookies = object.defaulted<bool>("use_cookies", defaults.use_cookies);
    options.browser_render = object.defaulted<bool>("browser_render", defaults.browser_render);
    return options;
}

HttpOptions HttpOptions::parse(std::string_view text) { return from_json(json::parse(text)); }

HttpOptions HttpOptions::parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void HttpOptions::validate() const {
    if (max_pages < 1 || max_pages > 1000)
        throw Error(std::string(i18n::text("HTTP: от 1 до 1000 страниц", "Set an HTTP page limit between 1 and 1000")));
    if (max_depth > 10)
        throw Error(std::string(i18n::text("HTTP: глубина от 0 до 10", "Set an HTTP link depth between 0 and 10")));
    if (max_megabytes < 1 || max_megabytes > 2048)
        throw Error(std::string(
            i18n::text("HTTP: от 1 до 2048 МиБ", "Set an HTTP download limit between 1 and 2048 MiB")));
    if (parallel_downloads < 1 || parallel_downloads > 16)
        throw Error(std::string(i18n::text("Число параллельных загрузок HTTP должно быть от 1 до 16",
                                           "Set between 1 and 16 parallel HTTP downloads")));
    scope::validate_rules(*this);
}

void HttpOptions::validate_start(std::string_view start_url) const {
    validate();
    url::Url start = validate_url(start_url);
    if ((basic_auth || use_cookies) && start.scheme() != "https")
        throw Error(std::string(i18n::text("Для HTTP Basic и cookies укажите стартовый адрес HTTPS",
                                           "Use an HTTPS start URL for HTTP Basic and cookies")));
    scope::Scope scope(start, *this);
    if (auto reason = scope.blocked(start, scope::Role::Start)) throw Error(std::move(*reason));
}

}  // namespace wick_core::web
