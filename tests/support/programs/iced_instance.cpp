// A window program without its window, for tests: opens the catalog of the
// data directory given as its argument, routes termination signals into the
// quit rule, and reports on standard output what the rule decided. Lines on
// standard input: "block" and "free" set the rule's blocked flag.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "support/memory_store.hpp"
#include "tarnwick_iced/system/catalog.hpp"
#include "tarnwick_iced/system/quit.hpp"
#include "tarnwick_iced/system/tray.hpp"

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::optional<tarnwick_iced::catalog::Opened> opened;
    try {
        opened.emplace(tarnwick_iced::catalog::open(argv[1], false, std::make_shared<tarnwick_test::MemoryStore>()));
    } catch (const wick_core::Error& error) {
        say("Error: " + error.full());
        return 1;
    }
    const int signals = tarnwick_iced::quit::install();
    say("ready");
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            if (tarnwick_iced::quit::handle_signals()) {
                say("terminating");
                return 0;
            }
            while (auto request = tarnwick_iced::tray::receive())
                say(*request == tarnwick_iced::tray::Request::Quit ? "quit requested" : "show window");
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char bytes[256];
            ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (count <= 0) return 3;
            pending.append(bytes, static_cast<std::size_t>(count));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                tarnwick_iced::quit::BLOCKED = line == "block";
                say(line == "block" ? "blocked" : "free");
            }
        }
    }
}
