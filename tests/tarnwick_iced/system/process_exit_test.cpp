// The end of the process with a background operation still running: the
// teardown runs on the main thread, what was written reaches a pipe, the
// status is the one given, and no static destructor runs under the thread.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "tarnwick_iced/system/process_exit.hpp"
#include "tarnwick_iced/app/worker.hpp"

namespace {

// Reads everything the child writes to its standard output, then its status.
std::pair<std::string, int> run_child(void (*body)()) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        body();
        ::_exit(99);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)};
}

// A static whose destructor would fail the run if it ran while the worker
// still uses it.
struct Watched {
    std::atomic<bool> alive{true};
    ~Watched() {
        alive = false;
        std::fputs(" destroyed", stdout);
    }
};

void with_a_running_worker() {
    static Watched watched;
    std::string error;
    tarnwick_iced::app::start_detached(
        "tarnwick-test",
        [] {
            for (;;)
                if (!watched.alive) std::abort();
        },
        error);
    // Buffered, not yet written: the flush must bring it out.
    std::fputs("written", stdout);
    tarnwick_iced::end_process(7, [] { std::fputs(" torn down", stdout); });
}

}  // namespace

TEST(ProcessExit, EndsWithAWorkerStillRunning) {
    auto [out, status] = run_child(with_a_running_worker);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(out, "written torn down");
}
