/*
 * Ties HttpOptions to its JSON form through one field table and checks its limits. Writing and
 * reading share that table, and the parse overloads end in from_json. Reading does not call
 * validate(), so a caller has to do so before relying on the ranges. validate_start() adds the
 * checks that need the start address.
 */
#include "wick_core/web/options.hpp"

#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/web.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

namespace {

// Every key is optional; `parallel_downloads` is written only when it is
// not the default 4.
using H = HttpOptions;
// The quoted names are the keys of the stored JSON, so renaming one makes options saved earlier
// fall back to the default for that field.
constexpr auto HTTP_OPTIONS =
    json::record<H>("struct HttpOptions",
                    json::field("max_pages", &H::max_pages).defaulted(),
                    json::field("max_depth", &H::max_depth).defaulted(),
                    json::field("max_megabytes", &H::max_megabytes).defaulted(),
                    json::field("parallel_downloads", &H::parallel_downloads).defaulted().omit_default(),
                    json::field("respect_robots", &H::respect_robots).defaulted(),
                    json::field("restrict_to_section", &H::restrict_to_section).defaulted(),
                    json::field("use_sitemap", &H::use_sitemap).defaulted(),
                    json::field("additional_urls", &H::additional_urls).defaulted(),
                    json::field("include_paths", &H::include_paths).defaulted(),
                    json::field("exclude_paths", &H::exclude_paths).defaulted(),
                    json::field("resource_types", &H::resource_types).defaulted(),
                    json::field("cdn_origins", &H::cdn_origins).defaulted(),
                    json::field("basic_auth", &H::basic_auth).defaulted(),
                    json::field("use_cookies", &H::use_cookies).defaulted(),
                    json::field("browser_render", &H::browser_render).defaulted());

}  // namespace

json::Ordered HttpOptions::to_json() const { return HTTP_OPTIONS.write(*this); }

std::string HttpOptions::compact() const { return HTTP_OPTIONS.compact(*this); }
std::string HttpOptions::pretty() const { return HTTP_OPTIONS.pretty(*this); }

HttpOptions HttpOptions::from_json(const json::Value& value) { return HTTP_OPTIONS.read(value); }

HttpOptions HttpOptions::parse(std::string_view text) { return from_json(json::parse(text)); }

// Views the bytes as text without copying them; they have to stay alive for the length of the
// call.
HttpOptions HttpOptions::parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Throws at the first limit that fails, with a message in the user's language. Both ends of each
// range are allowed: 1000 pages pass and 1001 do not, and a depth of 0 is valid.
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
    // Runs first so that the Scope below is built from rules that have already been checked.
    validate();
    url::Url start = validate_url(start_url);
    // Over plain HTTP, Basic credentials and cookies would travel readable by anyone on the way.
    if ((basic_auth || use_cookies) && start.scheme() != "https")
        throw Error(std::string(i18n::text("Для HTTP Basic и cookies укажите стартовый адрес HTTPS",
                                           "Use an HTTPS start URL for HTTP Basic and cookies")));
    scope::Scope scope(start, *this);
    // A start address that the user's own rules exclude is refused here, with the scope's reason
    // as the message.
    if (auto reason = scope.blocked(start, scope::Role::Start)) throw Error(std::move(*reason));
}

}  // namespace wick_core::web
