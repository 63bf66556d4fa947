/*
 * Refuses a crawl preview request by throwing the localised "not available in this build" error,
 * without looking at its arguments or returning a Preview.
 */
#include "wick_core/web/preview.hpp"

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::web {

Preview preview_profile(std::string_view, const HttpOptions&, const auth::HttpAuth&) {
    throw Error(i18n::format("{}: этот вид источника недоступен в этой сборке программы",
                             "{}: this kind of source is not available in this build", "HTTP/HTTPS"));
}

}  // namespace wick_core::web
