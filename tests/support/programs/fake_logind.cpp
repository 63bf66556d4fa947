// A stand-in for logind on a private test bus: owns org.freedesktop.login1
// and answers Manager.Inhibit and Manager.ListInhibitors. Every request and
// every release of a handed-out inhibitor is written as one line to the
// record file, so the tests see who asked and when the descriptor closed.
//
//   fake_logind ADDRESS RECORD MODE
// MODE: "grant" hands out inhibitors and lists them; "refuse" answers Inhibit
// with AccessDenied; "unlisted" hands them out but never lists them.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One granted lock: the pipe's read end stays here while the caller holds the write end, so a
// hang-up on `read_end` means the lock was let go. The strings and ids are kept so that `list` can
// repeat them.
struct Inhibitor {
    int read_end;
    std::string what, who, why, mode;
    std::uint32_t uid, pid;
};

// Filled by `inhibit` and emptied by the loop in `main`. The handlers run inside `sd_bus_process`
// on that same thread, so no lock is needed.
std::vector<Inhibitor> held;
std::string mode;
FILE* record = nullptr;

void note(const std::string& line) {
    std::fprintf(record, "%s\n", line.c_str());
    // Flushed line by line, because a test reads the file while this process is still running.
    std::fflush(record);
}

int inhibit(sd_bus_message* message, void*, sd_bus_error* error) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *how = nullptr;
    int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &how);
    if (r < 0) return r;
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    uid_t uid = 0;
    // If the credentials cannot be had, pid and uid stay 0 and the request is still answered.
    if (sd_bus_query_sender_creds(message, SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID, &creds) >= 0) {
        sd_bus_creds_get_pid(creds, &pid);
        sd_bus_creds_get_euid(creds, &uid);
        sd_bus_creds_unref(creds);
    }
    // Written before the mode is looked at, so a refused request is recorded too. A line looks
    // like "inhibit sleep|app|busy|block|4242".
    note(std::string("inhibit ") + what + "|" + who + "|" + why + "|" + how + "|" + std::to_string(pid));
    // Returns a negative errno made from the error name, which sd-bus turns into the error reply.
    if (mode == "refuse") return sd_bus_error_set_const(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    // The message takes its own duplicate of the descriptor, so the local write end is closed
    // whether or not the reply went out. If it stayed open here, the read end would never see a
    // hang-up.
    r = sd_bus_reply_method_return(message, "h", ends[1]);
    ::close(ends[1]);
    if (r < 0) {
        ::close(ends[0]);
        return r;
    }
    // Kept only once the reply has been sent. The texts point into the message's memory, so they
    // are copied into strings that outlive it.
    held.push_back(Inhibitor{ends[0], what, who, why, how, static_cast<std::uint32_t>(uid),
                             static_cast<std::uint32_t>(pid)});
    // A positive result tells sd-bus that the call has been handled and answered.
    return 1;
}

int list(sd_bus_message* message, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(message, &reply);
    if (r < 0) return r;
    sd_bus_message_open_container(reply, 'a', "(ssssuu)");
    // In "unlisted" mode the array is still opened and closed, so the caller gets a valid but
    // empty list.
    if (mode != "unlisted")
        for (const auto& one : held)
            sd_bus_message_append(reply, "(ssssuu)", one.what.c_str(), one.who.c_str(), one.why.c_str(),
                                  one.mode.c_str(), one.uid, one.pid);
    sd_bus_message_close_container(reply);
    // With a null bus the reply goes out on the bus the message belongs to.
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

const sd_bus_vtable MANAGER[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", list, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fake_logind ADDRESS RECORD MODE\n");
        return 2;
    }
    mode = argv[3];
    record = std::fopen(argv[2], "a");
    if (!record) return 1;
    sd_bus* bus = nullptr;
    // Address, client role and credentials must be set before `sd_bus_start`, as sd-bus refuses to
    // change them on a started connection.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_negotiate_creds(bus, 1, SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID) < 0 || sd_bus_start(bus) < 0) {
        std::fprintf(stderr, "fake_logind: cannot connect to %s\n", argv[1]);
        return 1;
    }
    // The methods are registered before the name is requested, so a client that sees the name
    // appear can already call them.
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", MANAGER,
                                 nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        std::fprintf(stderr, "fake_logind: cannot own the logind name\n");
        return 1;
    }
    note("ready");
    for (;;) {
        // Each call does one piece of work. Messages already read into sd-bus's queue no longer
        // make the descriptor readable, so the queue is drained before waiting.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        std::vector<pollfd> fds;
        // Slot 0 is the bus and the held pipes follow from slot 1, which is why the scan below
        // starts at 1.
        fds.push_back(pollfd{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
        for (const auto& one : held) fds.push_back(pollfd{one.read_end, POLLIN, 0});
        // An interrupted wait leaves every `revents` at 0, so the scan finds nothing and the loop
        // starts over.
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return 1;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLHUP | POLLIN | POLLERR))) continue;
            // Looked up by descriptor, since erasing shifts `held` but not `fds`: once the first
            // of three is gone, the second sits at index 0 while its slot is still 2.
            for (auto it = held.begin(); it != held.end(); ++it)
                if (it->read_end == fds[i].fd) {
                    note("released " + std::to_string(it->pid));
                    ::close(it->read_end);
                    held.erase(it);
                    // The erase invalidated `it`, so the search has to end here.
                    break;
                }
        }
    }
}
