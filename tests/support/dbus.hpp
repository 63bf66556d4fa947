// D-Bus peers for the tests: a private bus started by dbus-daemon, a fake
// logind on it, and a real Secret Service (gnome-keyring-daemon, unlocked
// with a test password) inside dbus-run-session, each in throw-away folders
// and stopped by process id.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace tarnwick_test {

// Why the D-Bus tests cannot run here (empty when they can).
std::string dbus_unavailable();

// Whether `name` has an owner on the bus at `address`.
bool bus_name_has_owner(const std::string& address, const std::string& name);

// A dbus-daemon listening on a socket in a throw-away folder; anyone may own
// any name and send anything.
class PrivateBus {
public:
    PrivateBus();
    const std::string& address() const { return address_; }

private:
    TempDir folder_;
    std::string address_;
    Child daemon_;
};

// The fake logind (tests/support/programs/fake_logind.cpp) on a bus.
class FakeLogind {
public:
    enum class Mode { grant, refuse, unlisted };
    FakeLogind(const PrivateBus& bus, Mode mode);
    // The lines the fake wrote after "ready": "inhibit what|who|why|mode|pid"
    // per request and "released pid" when a handed-out descriptor closed.
    std::vector<std::string> records() const;
    // Waits until `records()` has a line equal to `line`.
    bool wait_for(const std::string& line, int timeout_ms = 5000) const;
    void stop() { process_.stop(); }

private:
    TempDir folder_;
    std::filesystem::path record_;
    Child process_;
};

// gnome-keyring-daemon with only its Secret Service, unlocked with a test
// password, in its own dbus-run-session with a throw-away HOME and XDG
// folders. `address()` is the session bus the tests point libsecret at.
class Keyring {
public:
    Keyring();
    const std::string& address() const { return address_; }
    const std::filesystem::path& home() const { return folder_.path(); }
    // Stops the daemon and its session bus; `start` runs them again on the
    // same folders, so the stored items are back (on a new bus address).
    void stop();
    void start();
    // Locks the default collection, as a locking policy or the daemon's
    // restart after a crash does; `unlock` opens it again with the test
    // password, without a prompt. Unlocking through the Secret Service needs
    // a prompt, which cannot be shown here: it is refused.
    // A collection's object path locks or unlocks that one instead.
    void lock(const std::string& collection = {});
    void unlock(const std::string& collection = {});
    // A second collection, unlocked with the test password; its object path.
    std::string create_collection(const std::string& label);
    // Stores an item with these attributes in `collection` (an object path),
    // replacing one with the same attributes there.
    void store(const std::string& collection, const std::vector<std::pair<std::string, std::string>>& attributes,
               std::string_view secret);
    // The labels of the default collection's items, as a password manager
    // shows them.
    std::vector<std::string> labels();

private:
    TempDir folder_;
    std::string address_;
    Child session_;
};

}  // namespace tarnwick_test
