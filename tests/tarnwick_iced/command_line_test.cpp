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
        {"--data-dir relative/data", 0, "Окна программы в этой сборке ещё нет; каталог данных: relative/data\n"},
        // The update modes come first.
        {"--update-ready", 1, "Error: Использование: tarnwick-iced [--data-dir PATH | --version | --self-check]\n"},
        {"--wait-for-parent abc", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--wait-for-parent 4294967296", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--update-ready /tmp/m --wait-for-parent -1", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--wait-for-parent +1 --version", 0, "Пелко 0.2.7\n"},  // process 1 is not the parent
        {"--supervise-update", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--supervise-update 1 /a /b /c", 1, "Error: Некорректный PID родительского процесса\n"},
        {"--update-rolled-back --data-dir relative/data", 0,
         "Не удалось запустить обновлённое приложение «Пелко». Предыдущая версия восстановлена\n"
         "Окна программы в этой сборке ещё нет; каталог данных: relative/data\n"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(tarnwick_test::run(std::string(TARNWICK_ICED) + " " + c.arguments, &output), c.status)
            << c.arguments;
        EXPECT_EQ(output, c.output) << c.arguments;
    }
}

TEST(CommandLine, DataDirectoryFromTheEnvironment) {
    tarnwick_test::TempDir dir;
    const std::string program = std::string(TARNWICK_ICED);
    const std::string window = "Окна программы в этой сборке ещё нет; каталог данных: ";
    const Case cases[] = {
        {"env -u HOME -u XDG_DATA_HOME", 1, "Error: Не найден локальный каталог данных\n"},
        {"env -u XDG_DATA_HOME HOME=/nonexistent/home", 0, ""},
        {"env XDG_DATA_HOME=/nonexistent/xdg HOME=/nonexistent/home", 0, ""},
        // A data directory given on the command line needs no per-user folder.
        {"env -u HOME -u XDG_DATA_HOME", 0, ""},
    };
    const std::string outputs[] = {
        cases[0].output,
        window + "/nonexistent/home/.local/share/app.tarnwick.iced.production\n",
        window + "/nonexistent/xdg/app.tarnwick.iced.production\n",
        window + dir.path().string() + "\n",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string command = std::string(cases[i].arguments) + " " + program;
        if (i == 3) command += " --data-dir " + dir.path().string();
        std::string output;
        EXPECT_EQ(tarnwick_test::run(command, &output), cases[i].status) << command;
        EXPECT_EQ(output, outputs[i]) << command;
    }
    // Nothing is created before the window opens.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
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
    const std::string marker = (dir.path() / "ready").string();
    std::string output;
    EXPECT_EQ(tarnwick_test::run(std::string(TARNWICK_ICED) + " --update-ready " + marker + " --data-dir " + data, &output),
              0)
        << output;
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "catalog.sqlite"));
    // A marker that cannot be created is an error, not a confirmation.
    EXPECT_EQ(tarnwick_test::run(std::string(TARNWICK_ICED) + " --update-ready " + marker + " --data-dir " + data, &output),
              1);
}
