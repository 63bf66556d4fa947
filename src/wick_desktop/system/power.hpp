// Sleep prevention while a backup, a verification, a restore or start-up
// recovery runs: a guard that holds the system's promise not to sleep.
//
// On Linux the promise is a "sleep" inhibitor of the login manager (logind),
// asked for over the system D-Bus and held for as long as the file descriptor
// it hands out stays open. A computer without a reachable login manager (a
// server, a container) has no sleep to prevent: the guard is then inactive
// and carries a notice for the job log instead of failing the job.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace wick_desktop::power {

// The reason the inhibitor is asked for, as the login manager lists it.
inline constexpr const char* WHO = "Tarnwick";
inline constexpr const char* WHY = "Tarnwick: backup, verification or recovery in progress";

class Awake {
public:
    // Asks the login manager on the system bus for a sleep inhibitor and
    // checks that it lists it. Fails with "logind could not prevent automatic
    // sleep ({})" (the bus error's name and text) when the request is refused
    // and with "logind did not confirm that automatic sleep is disabled" when
    // the inhibitor is not listed afterwards (it is released first). No bus or
    // no login manager on it: an inactive guard. Safe from any thread; several
    // guards may be held at once.
    static Awake acquire();
    // The same on the bus at `address` (a D-Bus address such as
    // "unix:path=/run/dbus/system_bus_socket").
    static Awake acquire_on(const std::string& address);

    Awake(Awake&& other) noexcept;
    Awake& operator=(Awake&& other) noexcept;
    Awake(const Awake&) = delete;
    Awake& operator=(const Awake&) = delete;
    // Releases the inhibitor; never fails.
    ~Awake();

    // Whether sleep is actually prevented.
    bool active() const { return fd_ >= 0; }
    // For an inactive guard, the text the job's log shows once (as a
    // "warning" job line) that sleep prevention is not available, in the
    // language of the thread that acquired the guard; none when active.
    const std::optional<std::string>& notice() const { return notice_; }

private:
    static Awake acquire_on_bus(const std::string* address);
    Awake(int fd, std::optional<std::string> notice) : fd_(fd), notice_(std::move(notice)) {}
    void release() noexcept;

    int fd_ = -1;
    std::optional<std::string> notice_;
};

}  // namespace wick_desktop::power
