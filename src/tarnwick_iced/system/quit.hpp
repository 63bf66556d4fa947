// The quit rule: whether a request from outside the window (the tray's quit,
// a session's terminate request, SIGTERM, SIGINT or SIGHUP) may end the
// program now. While a command runs, a file dialog is open or a backup is
// live, the request is refused and handed to the App as a Quit request
// instead, so the App can ask the user and decide when to exit.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick_iced::quit {

// False at start; `App::update` rewrites it after every message.
extern std::atomic<bool> BLOCKED;

enum class Reply : std::uint8_t { Cancel = 0, TerminateNow = 1 };

// Terminate now while not blocked; otherwise sends tray::Request::Quit and
// cancels. Any thread but a signal handler.
Reply should_terminate();

// Routes SIGTERM, SIGINT and SIGHUP into a self-pipe (the handlers only write
// one byte) and answers the pipe's read end, which the event loop watches.
// The first call installs; later calls answer the same descriptor. Throws
// the system error when the pipe or a handler cannot be set up.
int install();

// Reads every pending signal from the self-pipe without waiting and puts
// each through `should_terminate`; true when one of them may end the
// program now. Call when the descriptor of `install` is readable.
bool handle_signals();

}  // namespace tarnwick_iced::quit
