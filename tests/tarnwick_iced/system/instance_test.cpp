// Window programs as separate processes on one data directory: a second one
// is refused, and SIGTERM, SIGINT and SIGHUP go through the quit rule — they
// end a program that is not busy and become a quit request while it is.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <string>

#include "support/support.hpp"
#include "wick_core/process.hpp"

namespace {

using wick_core::process::Child;

// One program with its standard input and output.
struct Instance {
    Child child;
    int input = -1;
    int output = -1;
    std::string buffered;

    explicit Instance(const std::filesystem::path& data)
        : child(Child::spawn(
              [&] {
                  auto command = wick_core::process::Command::inherit(ICED_INSTANCE);
                  command.arguments = {data.string()};
                  return command;
              }(),
              {.input = true, .output = true})) {
        input = child.take_input();
        output = child.take_output();
    }
    ~Instance() {
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
    }

    // The next line it writes; "" at its end or when nothing comes for long
    // enough to mean it hangs.
    std::string line() {
        for (;;) {
            if (auto end = buffered.find('\n'); end != std::string::npos) {
                std::string out = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return out;
            }
            pollfd fd{output, POLLIN, 0};
            if (::poll(&fd, 1, 30000) <= 0) return "";
            char bytes[256];
            std::size_t count = wick_core::process::read_some(output, bytes, sizeof bytes);
            if (count == 0) return "";
            buffered.append(bytes, count);
        }
    }
    void send(const std::string& text) { wick_core::process::write_all(input, text + "\n"); }
    void signal(int number) { ASSERT_EQ(::kill(child.pid(), number), 0); }
};

}  // namespace

TEST(Instance, SecondProgramOnTheSameDataDirectoryIsRefused) {
    tarnwick_test::TempDir dir;
    Instance first(dir.path() / "data");
    ASSERT_EQ(first.line(), "ready");
    Instance second(dir.path() / "data");
    // Russian: nothing has read the catalog's language yet.
    EXPECT_EQ(second.line(), "Error: Каталог уже открыт в другом экземпляре приложения «Пелко»");
    EXPECT_EQ(second.child.wait().code, 1);
    // The first goes on, and once it ends the directory opens again.
    first.send("free");
    EXPECT_EQ(first.line(), "free");
    first.signal(SIGTERM);
    EXPECT_EQ(first.line(), "terminating");
    EXPECT_TRUE(first.child.wait().success());
    Instance third(dir.path() / "data");
    EXPECT_EQ(third.line(), "ready");
}

TEST(Instance, TerminationSignalsFollowTheQuitRule) {
    tarnwick_test::TempDir dir;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        Instance program(dir.path() / "data");
        ASSERT_EQ(program.line(), "ready");
        program.send("block");
        ASSERT_EQ(program.line(), "blocked");
        // Busy: each request is refused and reaches the App as a quit request.
        program.signal(number);
        EXPECT_EQ(program.line(), "quit requested") << number;
        program.signal(number);
        EXPECT_EQ(program.line(), "quit requested") << number;
        EXPECT_FALSE(program.child.try_wait()) << number;
        // Free again: the next request ends it.
        program.send("free");
        ASSERT_EQ(program.line(), "free");
        program.signal(number);
        EXPECT_EQ(program.line(), "terminating") << number;
        EXPECT_TRUE(program.child.wait().success()) << number;
    }
}
