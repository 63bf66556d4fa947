#include "support/dbus.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarnwick_test {

namespace fs = std::filesystem;

namespace {

bool wait_until(const std::function<bool()>& ready, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

std::string trimmed_file(const fs::path& path) {
    std::string text = read_file(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::string dbus_unavailable() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed (package dbus-daemon)";
    if (access("/usr/bin/dbus-run-session", X_OK) != 0) return "dbus-run-session is not installed";
    return {};
}

bool bus_name_has_owner(const std::string& address, const std::string& name) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool owned = false;
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0) {
            int value = 0;
            if (sd_bus_message_read(reply, "b", &value) >= 0) owned = value != 0;
            sd_bus_message_unref(reply);
        }
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return owned;
}

PrivateBus::PrivateBus() : folder_("tarnwick-bus-") {
    const fs::path socket = folder_.path() / "bus";
    const fs::path config = folder_.path() / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>tarnwick-test</type>\n"
               "  <listen>unix:path=" + socket.string() + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    address_ = "unix:path=" + socket.string();
    daemon_ = Child::spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                           folder_.path() / "daemon.log");
    if (!wait_until([&] { return bus_name_has_owner(address_, "org.freedesktop.DBus"); }, 10000))
        throw std::runtime_error("the private bus did not start: " + read_file(folder_.path() / "daemon.log"));
}

FakeLogind::FakeLogind(const PrivateBus& bus, Mode mode) : folder_("tarnwick-logind-") {
    record_ = folder_.path() / "record";
    const char* name = mode == Mode::grant ? "grant" : mode == Mode::refuse ? "refuse" : "unlisted";
    process_ = Child::spawn({TARNWICK_FAKE_LOGIND, bus.address(), record_.string(), name},
                            folder_.path() / "logind.log");
    if (!wait_until([&] { return read_file(record_).starts_with("ready\n"); }, 10000))
        throw std::runtime_error("the fake logind did not start: " + read_file(folder_.path() / "logind.log"));
}

std::vector<std::string> FakeLogind::records() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
        if (line != "ready") lines.push_back(line);
    return lines;
}

bool FakeLogind::wait_for(const std::string& line, int timeout_ms) const {
    return wait_until(
        [&] {
            for (const auto& one : records())
                if (one == line) return true;
            return false;
        },
        timeout_ms);
}

Keyring::Keyring() : folder_("tarnwick-keyring-") { start(); }

void Keyring::stop() { session_.stop(); }

void Keyring::start() {
    const fs::path home = folder_.path();
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path address_file = home / "address";
    fs::remove(address_file);
    // The session bus's address is written for the test before the daemon
    // starts; the daemon reads its unlock password on standard input.
    const std::string script = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + address_file.string() +
                               ".new' && mv '" + address_file.string() + ".new' '" + address_file.string() +
                               "' && printf %s tarnwick-test-password | "
                               "exec gnome-keyring-daemon --foreground --unlock --components=secrets";
    session_ = Child::spawn({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.string(),
                             "XDG_RUNTIME_DIR=" + runtime.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                             "XDG_CONFIG_HOME=" + (home / "config").string(),
                             "XDG_CACHE_HOME=" + (home / "cache").string(), "/usr/bin/dbus-run-session", "--",
                             "/bin/sh", "-c", script},
                            home / "keyring.log");
    if (!wait_until([&] { return fs::exists(address_file); }, 10000))
        throw std::runtime_error("dbus-run-session did not start: " + read_file(home / "keyring.log"));
    address_ = trimmed_file(address_file);
    if (!wait_until([&] { return bus_name_has_owner(address_, "org.freedesktop.secrets"); }, 10000))
        throw std::runtime_error("gnome-keyring-daemon did not start: " + read_file(home / "keyring.log"));
}

}  // namespace tarnwick_test
