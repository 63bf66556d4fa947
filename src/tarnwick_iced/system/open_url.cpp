/*
 * Runs an opener program with the URL as its argument and waits for it, giving a failed start and
 * an unsuccessful exit the same translated message.
 */
#include "tarnwick_iced/system/open_url.hpp"

#include <string>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/process.hpp"

namespace tarnwick_iced::browser {

namespace {

std::string failure() {
    return std::string(wick_core::i18n::text("Не удалось открыть сайт в браузере", "Could not open the website in your browser"));
}

}  // namespace

void open(std::string_view url) { open_with("/usr/bin/xdg-open", url); }

void open_with(const std::filesystem::path& opener, std::string_view url) {
    wick_core::process::Command command = wick_core::process::Command::inherit(opener);
    command.arguments = {std::string(url)};
    std::optional<wick_core::process::Child> child;
    try {
        // Only the start is inside the `try`, so an error thrown by `wait` would pass on without
        // the translated message.
        child.emplace(wick_core::process::Child::spawn(command, {}));
    } catch (wick_core::Error& error) {
        throw std::move(error).context(failure());
    }
    if (!child->wait().success()) throw wick_core::Error(failure());
}

}  // namespace tarnwick_iced::browser
