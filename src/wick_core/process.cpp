/*
 * Starts programs through posix_spawn and looks after them until they are reaped. Command edits a
 * list of "NAME=value" strings, spawn turns it into the child's environment, and the resulting
 * Child owns the process id, the group id and the parent's pipe ends. pid_ steers the rest: wait
 * and try_wait set it to -1 once the child is reaped, because the system may then reuse the
 * number, and the kill and destructor code tests it first. read_some and write_all are free
 * functions that carry data over plain descriptors, such as those given out by the take methods.
 */
#include "wick_core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wick_core/error.hpp"

extern char** environ;

namespace wick_core::process {

namespace {

// An entry without '=' is its own name, since find then gives npos. The view points into `entry`
// and must not outlive it.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The waits here do not ask for stopped children, so a status is either an exit or a signal.
// exit(3) gives code 3; a SIGKILL gives code 9 with `signaled` set.
ExitStatus decode(int status) {
    ExitStatus exit;
    if (WIFSIGNALED(status)) {
        exit.signaled = true;
        exit.code = WTERMSIG(status);
    } else {
        exit.code = WEXITSTATUS(status);
    }
    return exit;
}

// Closes both ends of the pipes made so far when spawning fails.
struct PipeSet {
    int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    // Also runs after a successful spawn. By then the parent's ends have been swapped for -1, so
    // this closes the child's ends; a write end left open here would keep the reader from ever
    // seeing end of file.
    ~PipeSet() {
        for (auto& pair : fds)
            for (int& fd : pair) close_fd(fd);
    }
};

}  // namespace

Command Command::inherit(std::filesystem::path program) {
    Command command;
    command.program = std::move(program);
    // environ can be null, for instance after clearenv; the environment is then empty.
    for (char** entry = environ; entry && *entry; ++entry) command.environment.emplace_back(*entry);
    return command;
}

void Command::set(std::string_view name, std::string_view value) {
    // Removing first also collapses duplicates of the name into the one new entry.
    remove_if([&](std::string_view other) { return other == name; });
    std::string entry(name);
    entry += '=';
    entry += value;
    environment.push_back(std::move(entry));
}

void Command::remove_if(const std::function<bool(std::string_view)>& drop) {
    std::erase_if(environment, [&](const std::string& entry) { return drop(name_of(entry)); });
}

// The size test rejects an entry that has no '='. For "A=" and name "A", 2 > 1 holds and the
// result is an empty string, which differs from an unset variable.
std::optional<std::string> Command::get(std::string_view name) const {
    for (const auto& entry : environment)
        if (name_of(entry) == name && entry.size() > name.size()) return entry.substr(name.size() + 1);
    return std::nullopt;
}

Child Child::spawn(const Command& command, Pipes pipes) {
    PipeSet set;
    const bool wanted[3] = {pipes.input, pipes.output, pipes.errors};
    for (int i = 0; i < 3; ++i)
        if (wanted[i] && ::pipe2(set.fds[i], O_CLOEXEC) != 0) throw os_error(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i) {
        if (wanted[i])
            posix_spawn_file_actions_adddup2(&actions, set.fds[i][i == 0 ? 0 : 1], i);
        else if (!pipes.inherit)
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // dup2 clears close-on-exec on the copy, so only the mapped numbers
    // reach the program.
    for (const auto& [from, to] : command.descriptors) posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is why
    // group_ can be set to pid below.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the child.
    posix_spawnattr_setsigmask(&attributes, &none);
    // Ignored signals also stay ignored across exec, so they are reset to their defaults. SIGKILL
    // and SIGSTOP are left out because their handling cannot be changed.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    const std::string program = command.program.string();
    // argv and envp only borrow pointers into `program` and `command`, which must stay unchanged
    // until the spawn call returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : command.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool search = program.find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
                    : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw os_error(rc);

    Child child;
    child.pid_ = pid;
    child.group_ = pid;
    if (pipes.input) std::swap(child.input_, set.fds[0][1]);
    if (pipes.output) std::swap(child.output_, set.fds[1][0]);
    if (pipes.errors) std::swap(child.errors_, set.fds[2][0]);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(std::exchange(other.group_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      errors_(std::exchange(other.errors_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Destroying the old value kills and reaps a child it still holds, so an assignment can
        // block for a moment.
        this->~Child();
        new (this) Child(std::move(other));
    }
    return *this;
}

Child::~Child() {
    close_pipes();
    if (pid_ > 0) {
        // The kill must come before the wait, or dropping a long-running child would block until
        // it ended by itself.
        kill_group();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void Child::close_pipes() noexcept {
    close_fd(input_);
    close_fd(output_);
    close_fd(errors_);
}

pid_t Child::release() noexcept {
    close_pipes();
    return std::exchange(pid_, -1);
}

int Child::take_input() { return std::exchange(input_, -1); }
int Child::take_output() { return std::exchange(output_, -1); }
int Child::take_errors() { return std::exchange(errors_, -1); }

// WNOHANG makes waitpid return 0 while the child runs. Once a status has been returned, a further
// call throws, so the caller must keep it.
std::optional<ExitStatus> Child::try_wait() {
    if (pid_ < 0) throw io_error(IoKind::invalid_input, "the child was already reaped");
    int status = 0;
    pid_t rc;
    do rc = ::waitpid(pid_, &status, WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) throw os_error(errno);
    if (rc == 0) return std::nullopt;
    pid_ = -1;
    return decode(status);
}

// A child blocked on a full output pipe does not exit, so piped output has to be drained before or
// during this wait.
ExitStatus Child::wait() {
    if (pid_ < 0) throw io_error(IoKind::invalid_input, "the child was already reaped");
    int status = 0;
    pid_t rc;
    do rc = ::waitpid(pid_, &status, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) throw os_error(errno);
    pid_ = -1;
    return decode(status);
}

void Child::kill_group() noexcept {
    // To kill and killpg, zero means the caller's own group and kill with -1 means every process
    // it may signal, so such values must not get through.
    if (pid_ <= 0) return;
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

void Child::kill_descendants() noexcept {
    if (group_ > 0) ::killpg(group_, SIGKILL);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::size_t read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw os_error(errno);
    }
}

// One write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
// remaining 6.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace wick_core::process
