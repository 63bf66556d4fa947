// Helpers shared by the test programs: throw-away folders, free loopback
// ports, child processes stopped by process id, and the shared test data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "wick_core/process.hpp"

namespace tarnwick_test {

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tarnwick-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets or unsets an environment variable for the life of the value.
class Env {
public:
    Env(const char* name, std::optional<std::string> value);
    ~Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Folder of the public test vectors copied into tests/data.
std::filesystem::path testdata();
// The contents of one test-vector file below tests/data, such as
// "url/urltestdata.json"; a missing or unreadable file throws an error that
// names it.
std::string read_testdata(const std::string& relative);

// A child process started through the engine's process helper (a process
// group of its own, this process's environment), asked to end (SIGTERM to
// its group, then SIGKILL) and reaped when the value goes away.
class Child {
public:
    Child() = default;
    // Starts `argv` (argv[0] is looked up in PATH). Output goes to `log` when
    // given, else to /dev/null.
    static Child spawn(const std::vector<std::string>& argv, const std::filesystem::path& log = {});
    Child(Child&& other) noexcept : child_(std::exchange(other.child_, std::nullopt)) {}
    Child& operator=(Child&& other) noexcept;
    ~Child();
    // -1 once the child was reaped.
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // Waits for the child to end and returns its exit status (or -signal).
    int wait();
    void stop();

private:
    std::optional<wick_core::process::Child> child_;
};

// Single-quoted for /bin/sh.
std::string sh_quote(const std::string& text);

// Runs a command through /bin/sh and returns its exit status; output is
// captured into `output` when given.
int run(const std::string& command, std::string* output = nullptr);

// Reads a whole file.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);

// Every process's command line and environment, one line each (the NULs
// inside kept), for tests that look for a secret where it must not be.
std::string all_process_texts();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms = 10000);

}  // namespace tarnwick_test
