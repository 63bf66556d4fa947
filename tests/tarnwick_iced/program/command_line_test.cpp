// The program's answers to its command line, run as a user runs it.
#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"
#include "tarnwick_iced/system/catalog.hpp"
#include "wick_core/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
    EXPECT_EQ(output, "Error: " + looped + "\nCaused by:\n    Слишком много уровней символических ссылок\n");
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

namespace {

// Whether the process has its own SIGTERM handler yet: from then on SIGTERM
// goes through the quit rule, which refuses while the catalog is opening.
bool catches_sigterm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// The window program on `data` as program entry starts it, offscreen. `open`
// runs while it is up; then SIGTERM is repeated until the quit rule lets it
// go, which it does only once the opening has answered. Answers the exit
// status.
wick_core::process::ExitStatus run_window(const std::filesystem::path& data,
                                          const std::function<void(pid_t)>& open = {}) {
    auto command = wick_core::process::Command::inherit(TARNWICK_ICED);
    command.arguments = {"--data-dir", data.string()};
    command.set("QT_QPA_PLATFORM", "offscreen");
    auto child = wick_core::process::Child::spawn(command, {});
    for (int i = 0; i < 3000 && !catches_sigterm(child.pid()); ++i) ::usleep(10'000);
    if (open) open(child.pid());
    for (int i = 0; i < 3000; ++i) {
        ::kill(child.pid(), SIGTERM);
        ::usleep(20'000);
        if (auto ended = child.try_wait()) return *ended;
    }
    return child.wait();
}

}  // namespace

TEST(CommandLine, TheWindowTakesTheCatalogLocks) {
    tarnwick_test::TempDir dir;
    const auto data = dir.path() / "data";
    {
        // While the updater replaces the program, a window started by hand
        // touches nothing.
        std::filesystem::create_directories(data);
        wick_desktop::LockFile updater = tarnwick_iced::catalog::lock_update(data, true);
        EXPECT_TRUE(run_window(data).success());
        EXPECT_FALSE(std::filesystem::exists(data / "catalog.sqlite"));
        EXPECT_FALSE(std::filesystem::exists(data / "iced-catalog.lock"));
    }
    // Once open, the window keeps its lock against a second window (the
    // catalog file appears after the lock is taken).
    bool held = false;
    EXPECT_TRUE(run_window(data, [&](pid_t) {
                    for (int i = 0; i < 3000 && !std::filesystem::exists(data / "catalog.sqlite"); ++i)
                        ::usleep(10'000);
                    try {
                        tarnwick_iced::catalog::lock_iced(data);
                    } catch (const wick_core::Error&) {
                        held = true;
                    }
                }).success());
    EXPECT_TRUE(held);
    EXPECT_NO_THROW(tarnwick_iced::catalog::lock_iced(data));
}

TEST(CommandLine, TheWindowCopiesThePrototypeCatalog) {
    tarnwick_test::TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    {
        auto proto = wick_desktop::sqlite::Connection::open(data / "iced-catalog.sqlite",
                                                            wick_desktop::sqlite::Mode::read_write_create);
        proto.execute(
            "CREATE TABLE projects(id TEXT, name TEXT, url TEXT);"
            "CREATE TABLE jobs(id TEXT, project_id TEXT, started INTEGER, status TEXT, error TEXT);"
            "INSERT INTO projects VALUES('p1','Blog','https://blog.example.org/');"
            "INSERT INTO jobs VALUES('j1','p1',100,'failed','timed out');");
    }
    EXPECT_TRUE(run_window(data).success());
    auto catalog = wick_desktop::sqlite::Connection::open(data / "catalog.sqlite", wick_desktop::sqlite::Mode::read_only);
    for (const char* count : {"SELECT count(*) FROM profiles WHERE id='p1'", "SELECT count(*) FROM jobs WHERE id='j1'",
                              "SELECT count(*) FROM settings WHERE key='iced_prototype_migrated' AND value='1'"}) {
        auto query = catalog.prepare(count);
        ASSERT_TRUE(query.step());
        EXPECT_EQ(query.integer(0), 1) << count;
    }
}
