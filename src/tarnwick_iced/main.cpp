// Program entry: reads the command line, answers the informational options
// and settles the data directory. The window is not part of this build yet;
// where it would open, the program says so and ends. Every way out ends the
// process through `end_process`: the main thread tears down what it owns,
// flushes and leaves with `_exit`, whatever background thread still runs.
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick_iced/catalog.hpp"
#include "tarnwick_iced/command_line.hpp"
#include "tarnwick_iced/process_exit.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"

namespace {

namespace command_line = tarnwick_iced::command_line;
namespace i18n = wick_core::i18n;

static_assert(command_line::VERSION == TARNWICK_VERSION, "the program version is the project's version");

void print(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
}

// "Error: " and the outermost message, then every underlying cause indented
// below "Caused by:".
int report(const wick_core::Error& error) {
    std::vector<std::string> messages;
    for (const auto& cause : error.chain())
        if (std::string text = cause->message(); !text.empty()) messages.push_back(std::move(text));
    if (messages.empty()) messages.emplace_back();
    print(stderr, "Error: " + messages.front());
    if (messages.size() > 1) {
        print(stderr, "Caused by:");
        for (std::size_t i = 1; i < messages.size(); ++i) print(stderr, "    " + messages[i]);
    }
    return 1;
}

int run(const std::vector<std::string>& arguments) {
    // The interface language is read from the catalog once it is open, so
    // these texts are those of a new thread: Russian.
    command_line::Request request = command_line::parse(arguments);
    std::filesystem::path data_dir;
    if (std::holds_alternative<command_line::Help>(request)) {
        print(stdout, command_line::HELP_LINE);
        return 0;
    }
    if (std::holds_alternative<command_line::Version>(request)) {
        print(stdout, command_line::version_line());
        return 0;
    }
    if (std::holds_alternative<command_line::SelfCheck>(request)) {
        print(stdout, command_line::self_check_line());
        return 0;
    }
    if (auto* given = std::get_if<command_line::Run>(&request)) {
        data_dir = given->data_dir;
    } else {
        data_dir = tarnwick_iced::catalog::default_dir();
    }
    print(stdout, i18n::format("Окна программы в этой сборке ещё нет; каталог данных: {}",
                               "This build has no program window yet; data directory: {}", data_dir.string()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    wick_core::platform::ignore_sigpipe();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = 0;
    try {
        status = run(arguments);
    } catch (const wick_core::Error& error) {
        status = report(error);
    }
    tarnwick_iced::end_process(status);
}
