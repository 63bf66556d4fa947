// Child processes of the engine: each starts through posix_spawn in a process
// group of its own, with an explicit environment and the null device as its
// standard input unless a pipe is asked for; a failure or a stop kills the
// whole group.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wick_core::process {

// What to start. The environment is exactly `environment`, "NAME=value"
// entries; `inherit` fills it from this process's environment.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // without argv[0]
    std::vector<std::string> environment;
    // Further descriptors the child receives: (descriptor of this process,
    // number in the child), such as a pipe end given as descriptor 3. The
    // parent's descriptors should lie above every child number, so that one
    // mapping cannot overwrite the source of another; the parent keeps its own.
    std::vector<std::pair<int, int>> descriptors;

    // A command for `program` with this process's environment.
    static Command inherit(std::filesystem::path program);
    // Sets (or replaces) one variable.
    void set(std::string_view name, std::string_view value);
    // Drops every variable whose name `drop` accepts.
    void remove_if(const std::function<bool(std::string_view name)>& drop);
    // The value of one variable, if set.
    std::optional<std::string> get(std::string_view name) const;
};

struct ExitStatus {
    // Exit code, or the number of the signal that ended the child.
    int code = 0;
    bool signaled = false;
    bool success() const { return !signaled && code == 0; }
};

struct Pipes {
    bool input = false;   // standard input from a pipe, else the null device
    bool output = false;  // standard output to a pipe, else the null device
    bool errors = false;  // standard error to a pipe, else the null device
    // Streams that are not piped are this process's own, not the null device.
    bool inherit = false;
};

// One started child. Dropping an unreaped child kills its group and reaps it.
class Child {
public:
    // Throws the operating system's error when the child cannot be started.
    // A program name without a slash is looked up on this process's PATH.
    static Child spawn(const Command& command, Pipes pipes);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes; -1 when not piped or already taken.
    // The caller owns a taken descriptor.
    int take_input();
    int take_output();
    int take_errors();

    // Whether the child has exited, without waiting. Throws the system error.
    std::optional<ExitStatus> try_wait();
    // Waits for the child's exit.
    ExitStatus wait();
    // SIGKILL to the child's whole process group, then to the child itself
    // (errors ignored).
    void kill_group() noexcept;
    // SIGKILL to the child's process group, also after the child was reaped:
    // descendants it left running (holding its pipes open, say) go with it.
    void kill_descendants() noexcept;
    bool reaped() const { return pid_ < 0; }
    // Lets the child run on by itself: the value forgets it (its pipes are
    // closed), so dropping it neither kills nor waits. Returns its id.
    pid_t release() noexcept;

private:
    Child() = default;
    void close_pipes() noexcept;

    pid_t pid_ = -1;
    pid_t group_ = -1;  // kept after reaping
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
};

// Reads from `fd`, retrying reads interrupted by a signal. Returns the count
// (0 at end of file); throws the system error otherwise.
std::size_t read_some(int fd, void* buffer, std::size_t size);
// Writes everything, retrying interrupted writes; throws the system error.
void write_all(int fd, std::string_view bytes);

}  // namespace wick_core::process
