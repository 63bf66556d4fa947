// Termination signals reach the quit rule through a self-pipe: the handler
// only writes a byte, and the event loop reads it outside the handler.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tarnwick_iced/system/quit.hpp"
#include "wick_core/error.hpp"

namespace tarnwick_iced::quit {

namespace {

int pipe_fds[2] = {-1, -1};

extern "C" void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request: dropping this one loses nothing.
    [[maybe_unused]] ssize_t written = ::write(pipe_fds[1], &byte, 1);
    errno = saved;
}

}  // namespace

int install() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw wick_core::os_error(errno, "self-pipe");
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            if (::sigaction(signal, &action, nullptr) != 0) throw wick_core::os_error(errno, "sigaction");
    });
    return pipe_fds[0];
}

bool handle_signals() {
    bool terminate = false;
    char bytes[64];
    for (;;) {
        ssize_t count = ::read(pipe_fds[0], bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) terminate = should_terminate() == Reply::TerminateNow || terminate;
    }
    return terminate;
}

}  // namespace tarnwick_iced::quit
