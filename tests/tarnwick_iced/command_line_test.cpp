// The program's answers to its command line, run as a user runs it.
#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"

#include <filesystem>

namespace {

struct Case {
    const char* arguments;
    int status;
    const char* output;  // standard output and standard error together
};

}  // namespace

TEST(CommandLine, InformationalOptionsAndErrors) {
    const std::string help = "tarnwick-iced [--data-dir PATH | --version | --self-check]\n";
    const Case cases[] = {
        {"--version", 0, "Пелко 0.2.7\n"},
        {"--version --data-dir", 0, "Пелко 0.2.7\n"},  // later arguments are ignored
        {"-h", 0, help.c_str()},
        {"--help --version", 0, help.c_str()},
        // Command-line errors come out in Russian: the language is not known yet.
        {"--data-dir", 1, "Error: Укажите путь после --data-dir\n"},
        {"--data-dir one two", 1, "Error: Слишком много аргументов\n"},
        {"--self-check more", 1, "Error: Слишком много аргументов\n"},
        {"--Version", 1, "Error: Использование: tarnwick-iced [--data-dir PATH | --version | --self-check]\n"},
        {"--version=1", 1, "Error: Использование: tarnwick-iced [--data-dir PATH | --version | --self-check]\n"},
        {"--data-dir=/tmp/x", 1, "Error: Использование: tarnwick-iced [--data-dir PATH | --version | --self-check]\n"},
        // Exactly two keys, in alphabetical order, no spaces; this build has no update channel.
        {"--self-check", 0, "{\"update_channel_ready\":false,\"version\":\"0.2.7\"}\n"},
        // The update modes come first.
        {"--update-ready", 1, "Error: Использование: tarnwick-iced [--data-dir PATH | --version | --self-check]\n"},
        {"--wait-for-parent abc", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--wait-for-parent 4294967296", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--update-ready /tmp/m --wait-for-parent -1", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--wait-for-parent +1 --version", 0, "Пелко 0.2.7\n"},  // process 1 is not the parent
        {"--supervise-update", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--supervise-update 1 /a /b /c", 1, "Error: Некорректный PID родительского процесса\n"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(tarnwick_test::run(std::string(TARNWICK_ICED) + " " + c.arguments, &output), c.status)
            << c.arguments;
        EXPECT_EQ(output, c.output) << c.arguments;
    }
}

// Starts the program with `environment` and `arguments` on the offscreen
// platform, waits until its catalog exists at `catalog`, then asks it to end
// with SIGTERM until it does (the quit rule refuses while start-up runs).
// Answers the program's exit status and whether the catalog appeared.
std::pair<int, bool> open_window_until_catalog(const std::string& environment, const std::string& arguments,
                                               const std::filesystem::path& catalog) {
    const std::string script = "env " + environment + " QT_QPA_PLATFORM=offscreen " + TARNWICK_ICED + " " + arguments +
                               " >/dev/null 2>&1 & pid=$!; for i in $(seq 300); do [ -e '" + catalog.string() +
                               "' ] && break; sleep 0.05; done; sleep 0.2; "
                               "while kill -TERM $pid 2>/dev/null; do sleep 0.2; done; wait $pid";
    int status = tarnwick_test::run(script);
    return {status, std::filesystem::exists(catalog)};
}

TEST(CommandLine, DataDirectoryFromTheEnvironment) {
    tarnwick_test::TempDir dir;
    std::string output;
    // Neither variable: the error, before any window.
    EXPECT_EQ(tarnwick_test::run(std::string("env -u HOME -u XDG_DATA_HOME ") + TARNWICK_ICED, &output), 1);
    EXPECT_EQ(output, "Error: Не найден локальный каталог данных\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The window opens its catalog where the environment or the command line
    // says.
    const auto home = dir.path() / "home";
    const auto xdg = dir.path() / "xdg";
    const auto given = dir.path() / "given";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(xdg);
    struct Open {
        std::string environment;
        std::string arguments;
        std::filesystem::path catalog;
    } opens[] = {
        {"-u XDG_DATA_HOME HOME=" + home.string(), "", home / ".local/share/app.tarnwick.iced.production/catalog.sqlite"},
        {"XDG_DATA_HOME=" + xdg.string() + " HOME=" + home.string(), "", xdg / "app.tarnwick.iced.production/catalog.sqlite"},
        {"-u HOME -u XDG_DATA_HOME", "--data-dir " + given.string(), given / "catalog.sqlite"},
    };
    for (const auto& open : opens) {
        auto [status, found] = open_window_until_catalog(open.environment, open.arguments, open.catalog);
        EXPECT_TRUE(found) << open.catalog;
        EXPECT_EQ(status, 0) << open.catalog;
    }
}

TEST(CommandLine, ErrorCausesOnTheirOwnLines) {
    tarnwick_test::TempDir dir;
    // A folder that cannot be looked into: the existence test itself fails.
    std::filesystem::create_directory_symlink(dir.path() / "loop", dir.path() / "loop");
    const std::string looped = (dir.path() / "loop/app.tarnwick.iced.production/catalog.sqlite").string();
    std::string output;
    EXPECT_EQ(tarnwick_test::run("env XDG_DATA_HOME=" + (dir.path() / "loop").string() + " " + TARNWICK_ICED, &output), 1);
    EXPECT_EQ(output, "Error: " + looped + "\nCaused by:\n    Too many levels of symbolic links (os error 40)\n");
}

TEST(CommandLine, TheUpdatedProgramConfirmsOnceTheCatalogIsOpen) {
    tarnwick_test::TempDir dir;
    const std::string data = (dir.path() / "data").string();
    const std::filesystem::path marker = dir.path() / "ready";
    // The marker appears once the catalog is open; the window stays.
    auto [status, found] = open_window_until_catalog("", "--update-ready " + marker.string() + " --data-dir " + data, marker);
    EXPECT_TRUE(found);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "catalog.sqlite"));
    // A marker that cannot be created is no confirmation: the program says so
    // and ends by itself.
    std::string output;
    const int ended = tarnwick_test::run("timeout 60 env QT_QPA_PLATFORM=offscreen " + std::string(TARNWICK_ICED) +
                                             " --update-ready " + marker.string() + " --data-dir " + data,
                                         &output);
    EXPECT_NE(ended, 124) << output;
    EXPECT_NE(output.find(marker.string()), std::string::npos) << output;
}
