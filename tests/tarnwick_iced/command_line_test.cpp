// The program's answers to its command line, run as a user runs it.
#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"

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
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(tarnwick_test::run(std::string(TARNWICK_ICED) + " " + c.arguments, &output), c.status)
            << c.arguments;
        EXPECT_EQ(output, c.output) << c.arguments;
    }
}
