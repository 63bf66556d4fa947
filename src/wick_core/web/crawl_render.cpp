// The rendering hooks of the crawl while the headless-browser renderer is
// not part of the build: starting a browser fails with the message of a
// missing browser, so a crawl with rendering on stops before fetching.
#include "wick_core/web/crawl.hpp"

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::web::browser {

class Renderer {};

void RendererEnd::operator()(Renderer* renderer) const { delete renderer; }

RendererHandle start_renderer(Fetcher&) {
    throw Error(std::string(i18n::text("Установите Chrome или Chromium для браузерного режима",
                                       "Install Chrome or Chromium to use browser mode")));
}

boost::asio::awaitable<Rendering> render(Renderer&, RenderContext&, const url::Url&, MainAnswer, bool) {
    throw Error(std::string(i18n::text("Не удалось запустить Chromium для копирования",
                                       "Could not start Chromium for capture")));
    co_return Rendering{};
}

bool has_script(std::string_view) { return false; }

}  // namespace wick_core::web::browser
