// Program entry: reads the command line, answers the informational options,
// settles the data directory and opens the window on it. Every way out ends
// the process through `end_process`: the main thread tears down what it owns,
// flushes and leaves with `_exit`, whatever background thread still runs.
#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/system/catalog.hpp"
#include "tarnwick_iced/program/command_line.hpp"
#include "tarnwick_iced/system/process_exit.hpp"
#include "tarnwick_iced/updater/update_restart.hpp"
#include "tarnwick_iced/qt/runtime.hpp"
#include "tarnwick_iced/qt/style.hpp"
#include "tarnwick_iced/view/window_view.hpp"
#include "wick_core/error.hpp"
#include "wick_core/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

namespace command_line = tarnwick_iced::command_line;
namespace app = tarnwick_iced::app;
namespace qt = tarnwick_iced::qt;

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

// Runs the window until the App exits, then ends the process with the App
// torn down on this thread.
[[noreturn]] void open_window(int& argc, char** argv, const std::filesystem::path& data_dir,
                              app::Handshake handshake) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarnwick-iced"));
    QApplication::setApplicationDisplayName(QStringLiteral("Пелко"));
    QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the program
    qt::apply_looks(application);
    auto [built, boot] = app::App::boot(app::Context{app::desktop_services()}, data_dir, std::move(handshake));
    auto app = std::make_unique<app::App>(std::move(built));
    auto runtime = std::make_unique<qt::QtRuntime>(*app, qt::Options{tarnwick_iced::view::render, {}, {}});
    runtime->start(std::move(boot));
    if (!runtime->exited()) QApplication::exec();
    tarnwick_iced::end_process(0, [&] {
        runtime.reset();
        app.reset();
    });
}

int run(int& argc, char** argv, const std::vector<std::string>& all) {
    // The interface language is read from the catalog once it is open, so
    // these texts are those of a new thread: Russian.
    // The update modes come first: the supervisor ends here.
    auto outcome = tarnwick_iced::updater::startup(all);
    if (std::holds_alternative<tarnwick_iced::updater::StartupOutcome::Done>(outcome.value)) return 0;
    auto& handshake = std::get<tarnwick_iced::updater::StartupOutcome::Continue>(outcome.value);
    const std::vector<std::string>& arguments = handshake.remaining;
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
    open_window(argc, argv, data_dir, app::Handshake{handshake.ready_marker, handshake.rolled_back});
}

}  // namespace

int main(int argc, char** argv) {
    wick_core::platform::ignore_sigpipe();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = 0;
    try {
        status = run(argc, argv, arguments);
    } catch (const wick_core::Error& error) {
        status = report(error);
    }
    tarnwick_iced::end_process(status);
}
