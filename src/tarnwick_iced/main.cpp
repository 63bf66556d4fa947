// Program entry: reads the command line and answers the informational
// options. The window is not part of this build yet; where it would open, the
// program prints its help line.
#include <cstdio>
#include <string>
#include <string_view>

#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"

namespace {

namespace i18n = wick_core::i18n;

// Not translated: the same in every language.
constexpr std::string_view HELP_LINE = "tarnwick-iced [--data-dir PATH | --version | --self-check]";

int print(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

int fail(std::string_view message) {
    std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    wick_core::platform::ignore_sigpipe();
    // The interface language is read from the catalog once it is open, so the
    // texts of the command line are those of a new thread: Russian.
    if (argc < 2) return print(HELP_LINE);
    std::string_view first = argv[1];
    if (first == "-h" || first == "--help") return print(HELP_LINE);
    if (first == "--version") return print(std::string(i18n::DISPLAY_NAME) + " " + TARNWICK_VERSION);
    if (first == "--data-dir") {
        if (argc < 3) return fail(i18n::text("Укажите путь после --data-dir", "Specify a path after --data-dir"));
        if (argc > 3) return fail(i18n::text("Слишком много аргументов", "Too many arguments"));
        return print(HELP_LINE);
    }
    if (first == "--self-check") {
        if (argc > 2) return fail(i18n::text("Слишком много аргументов", "Too many arguments"));
        return print(HELP_LINE);
    }
    return fail(i18n::text("Использование: tarnwick-iced [--data-dir PATH | --version | --self-check]",
                           "Usage: tarnwick-iced [--data-dir PATH | --version | --self-check]"));
}
