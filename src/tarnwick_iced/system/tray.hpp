// The process-wide channel that carries the status-bar menu's clicks and the
// session's quit requests into the App. Senders may be on any thread; the
// App's subscription is the one receiver and turns each request into its
// message (ShowWindow or Quit).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick_iced::tray {

enum class Request : std::uint8_t { ShowWindow, Quit };

// Appends a request and wakes the receiver. Any thread; not from a signal
// handler (the quit hook's self-pipe is for those).
void send(Request request);

// The oldest waiting request, waiting at most `timeout` for one; none when
// nothing arrived. Requests come out in the order they were sent.
std::optional<Request> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace tarnwick_iced::tray
