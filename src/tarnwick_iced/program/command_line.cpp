/*
 * Turns the arguments into one Request value and builds the version and self-check lines. The
 * first argument alone picks the case, and argument counts are checked within it; parse acts on
 * nothing itself, leaving that to its caller.
 */
#include "tarnwick_iced/program/command_line.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick_iced/updater/update_check.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"


namespace tarnwick_iced::command_line {

namespace {

namespace i18n = wick_core::i18n;

[[noreturn]] void fail(std::string_view russian, std::string_view english) {
    // The language is settled here, at the throw, not where the error is caught.
    throw wick_core::Error(std::string(i18n::text(russian, english)));
}

[[noreturn]] void too_many() { fail("Слишком много аргументов", "Too many arguments"); }

}  // namespace

Request parse(std::span<const std::string> arguments) {
    if (arguments.empty()) return RunDefault{};
    const std::string& first = arguments[0];
    // Later arguments are ignored after the informational options.
    if (first == "-h" || first == "--help") return Help{};
    if (first == "--version") return Version{};
    if (first == "--self-check") {
        if (arguments.size() > 1) too_many();
        return SelfCheck{};
    }
    if (first == "--data-dir") {
        // This must precede the read of arguments[1]; an empty string still counts as a given
        // path.
        if (arguments.size() < 2) fail("Укажите путь после --data-dir", "Specify a path after --data-dir");
        if (arguments.size() > 2) too_many();
        return Run{arguments[1]};
    }
    // No return follows, so usage() must not come back.
    usage();
}

std::string version_line() { return std::string(i18n::DISPLAY_NAME) + " " + std::string(VERSION); }

std::string self_check_line() {
    const bool ready = !updater::unavailable_reason().has_value();
    // nlohmann's object keeps its keys sorted, as the line wants them.
    nlohmann::json line = {{"version", VERSION}, {"update_channel_ready", ready}};
    return line.dump();
}

}  // namespace tarnwick_iced::command_line
