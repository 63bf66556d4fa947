/*
 * Answers a termination request from the `BLOCKED` flag, queuing a tray Quit request whenever it
 * refuses.
 */
#include "tarnwick_iced/system/quit.hpp"

#include "tarnwick_iced/system/tray.hpp"

namespace tarnwick_iced::quit {

std::atomic<bool> BLOCKED{false};

Reply should_terminate() {
    if (!BLOCKED.load(std::memory_order_acquire)) return Reply::TerminateNow;
    tray::send(tray::Request::Quit);
    return Reply::Cancel;
}

}  // namespace tarnwick_iced::quit
