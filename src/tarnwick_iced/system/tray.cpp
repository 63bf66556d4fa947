#include "tarnwick_iced/system/tray.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tarnwick_iced::tray {

namespace {

// Created on first use by either side, never closed while the process runs.
struct Channel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Request> queue;
};

Channel& channel() {
    static Channel* the = new Channel;  // outlives every thread that may still send
    return *the;
}

}  // namespace

void send(Request request) {
    Channel& c = channel();
    {
        std::lock_guard lock(c.mutex);
        c.queue.push_back(request);
    }
    c.arrived.notify_one();
}

std::optional<Request> receive(std::chrono::milliseconds timeout) {
    Channel& c = channel();
    std::unique_lock lock(c.mutex);
    if (!c.arrived.wait_for(lock, timeout, [&] { return !c.queue.empty(); })) return std::nullopt;
    Request request = c.queue.front();
    c.queue.pop_front();
    return request;
}

}  // namespace tarnwick_iced::tray
