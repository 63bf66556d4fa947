/*
 * Starts D-Bus peers as child processes and polls until each one reports ready, so a constructor
 * either leaves a usable peer behind or throws with that peer's log. PrivateBus comes first where
 * FakeLogind is wanted, since the fake needs its address; Keyring is independent and brings its
 * own session bus. What the fake logind sees travels through a record file that is read back on
 * demand. The Keyring calls open a short-lived connection through Bus, and those that carry a
 * secret first open a transfer session on that same connection.
 */
#include "support/dbus.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarnwick_test {

namespace fs = std::filesystem;

namespace {

// Polls `ready` every 20 ms against the steady clock, so a change of the system time cannot
// stretch or cut the wait. A call of `ready` is not interrupted, so a slow one can overrun the
// timeout.
bool wait_until(const std::function<bool()>& ready, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline catches a condition that came true during the final sleep;
    // with a timeout of 0 it is the check that decides.
    return ready();
}

std::string trimmed_file(const fs::path& path) {
    std::string text = read_file(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Used in three places that must agree: piped to the daemon at start, set as the password of new
// collections, and sent again by `unlock`.
constexpr const char* PASSWORD = "tarnwick-test-password";
constexpr const char* SECRETS = "org.freedesktop.secrets";
constexpr const char* SERVICE_PATH = "/org/freedesktop/secrets";
constexpr const char* SERVICE = "org.freedesktop.Secret.Service";

// One client connection, closed with the object. The message pointers that `call` and `send`
// return are owned by the caller, who must unref them or hand them on to `send`.
struct Bus {
    explicit Bus(const std::string& address) {
        // Marking the connection as a bus client makes sd-bus say Hello to the daemon and get a
        // unique name, without which the daemon routes no calls for it. It has to be set before
        // the start.
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0)
            throw std::runtime_error("could not connect to the bus " + address);
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Sends `call` (its reference taken over) and gives the reply.
    sd_bus_message* send(sd_bus_message* call, const char* what) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // A timeout of 0 means sd-bus's default timeout, not an immediate return.
        int result = sd_bus_call(bus, call, 0, &error, &reply);
        sd_bus_message_unref(call);
        // The text belongs to `error`, so it is copied before the free. Call and error are both
        // released before the throw, so a failed call leaks neither.
        std::string message = error.message ? error.message : "";
        sd_bus_error_free(&error);
        if (result < 0) throw std::runtime_error(std::string(what) + " failed: " + message);
        return reply;
    }
    sd_bus_message* call(const char* interface, const char* method) {
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(bus, &message, SECRETS, SERVICE_PATH, interface, method) < 0)
            throw std::runtime_error(std::string("could not build ") + method);
        return message;
    }
    // Asks the service which collection the alias "default" stands for. The Secret Service answers
    // "/" when there is none, and that becomes an exception here instead of a path that later
    // calls would fail on less clearly.
    std::string default_collection() {
        sd_bus_message* message = call(SERVICE, "ReadAlias");
        sd_bus_message_append(message, "s", "default");
        sd_bus_message* reply = send(message, "ReadAlias");
        const char* path = nullptr;
        sd_bus_message_read(reply, "o", &path);
        // `path` points into the reply, so the string has to be copied before the unref.
        std::string collection = path ? path : "/";
        sd_bus_message_unref(reply);
        if (collection == "/") throw std::runtime_error("the keyring has no default collection");
        return collection;
    }

    sd_bus* bus = nullptr;
};

}  // namespace

std::string dbus_unavailable() {
    // Both programs are checked at the fixed paths from which they are spawned below; a copy
    // elsewhere in PATH would not help.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed (package dbus-daemon)";
    if (access("/usr/bin/dbus-run-session", X_OK) != 0) return "dbus-run-session is not installed";
    return {};
}

// Gives false for any failure as well, such as a socket that does not exist yet. That lets the
// start-up code call it repeatedly while the daemon is still coming up; each call makes a fresh
// connection.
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
            // sd-bus stores a "b" as a four-byte int, so a C++ bool here would be overrun.
            int value = 0;
            if (sd_bus_message_read(reply, "b", &value) >= 0) owned = value != 0;
            sd_bus_message_unref(reply);
        }
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return owned;
}

// Writes a bus configuration, starts the daemon on it and returns once the bus answers. The socket
// lies in the object's own folder, so several buses can run side by side.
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
    // With --nofork the spawned process is the daemon itself, so stopping `daemon_` reaches it.
    daemon_ = Child::spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                           folder_.path() / "daemon.log");
    // The bus driver owns this name from the beginning, so the answer is true as soon as the
    // daemon handles calls at all.
    if (!wait_until([&] { return bus_name_has_owner(address_, "org.freedesktop.DBus"); }, 10000))
        throw std::runtime_error("the private bus did not start: " + read_file(folder_.path() / "daemon.log"));
}

// Passes the bus address, the record file and the mode's name to the fake as its arguments. The
// bus must already be up and has to outlive this object for the fake to stay connected.
FakeLogind::FakeLogind(const PrivateBus& bus, Mode mode) : folder_("tarnwick-logind-") {
    record_ = folder_.path() / "record";
    const char* name = mode == Mode::grant ? "grant" : mode == Mode::refuse ? "refuse" : "unlisted";
    process_ = Child::spawn({TARNWICK_FAKE_LOGIND, bus.address(), record_.string(), name},
                            folder_.path() / "logind.log");
    // The newline is part of the check, so a half-written "ready" does not count.
    if (!wait_until([&] { return read_file(record_).starts_with("ready\n"); }, 10000))
        throw std::runtime_error("the fake logind did not start: " + read_file(folder_.path() / "logind.log"));
}

// Reads the whole record file anew on each call, so the result grows while the fake runs. A file
// that cannot be opened gives an empty list.
std::vector<std::string> FakeLogind::records() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
        if (line != "ready") lines.push_back(line);
    return lines;
}

// Looks through the record from its beginning each time, so a line written before this call counts
// too. Waiting for a second, identical line therefore returns at once.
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

// The folder stays, and `address_` keeps naming the dead bus until `start` replaces it.
void Keyring::stop() { session_.stop(); }

// Waits in two stages: first for the session bus to leave its address, then for the keyring daemon
// to own its name on that bus.
void Keyring::start() {
    const fs::path home = folder_.path();
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    // XDG_RUNTIME_DIR has to belong to the user with mode 0700.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path address_file = home / "address";
    // After a restart the file of the previous bus would end the first wait at once and hand out a
    // dead address.
    fs::remove(address_file);
    // The session bus's address is written for the test before the daemon
    // starts; the daemon reads its unlock password on standard input.
    const std::string script = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + address_file.string() +
                               ".new' && mv '" + address_file.string() + ".new' '" + address_file.string() +
                               "' && printf %s " + std::string(PASSWORD) + " | "
                               "exec gnome-keyring-daemon --foreground --unlock --components=secrets";
    // `env -i` drops the caller's environment, so neither the developer's own session bus nor the
    // real home and keyrings are reached; the daemon sees just the throw-away folders listed here.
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

void Keyring::lock(const std::string& collection) {
    Bus bus(address_);
    const std::string path = collection.empty() ? bus.default_collection() : collection;
    sd_bus_message* message = bus.call(SERVICE, "Lock");
    // In "ao" the 1 is the number of array elements that follow.
    sd_bus_message_append(message, "ao", 1, path.c_str());
    sd_bus_message_unref(bus.send(message, "Lock"));
}

namespace {

// A plain (unencrypted) transfer session, as the daemon's own tools open.
std::string plain_session(Bus& bus) {
    // The session is tied to the connection that opened it, so its path must be used on the same
    // `bus` and while that is open.
    sd_bus_message* open = bus.call(SERVICE, "OpenSession");
    sd_bus_message_append(open, "sv", "plain", "s", "");
    sd_bus_message* opened = bus.send(open, "OpenSession");
    const char* session = nullptr;
    // The reply is a variant with the algorithm's output, then the session path. The plain
    // algorithm has no output to use, so the variant is skipped to reach the path.
    sd_bus_message_skip(opened, "v");
    sd_bus_message_read(opened, "o", &session);
    std::string path = session ? session : "/";
    sd_bus_message_unref(opened);
    return path;
}

// Appends the Secret Service's secret structure: session path, parameters, value, content type.
// The caller must be at the place in its message where the method expects it.
void append_secret(sd_bus_message* message, const std::string& session, std::string_view secret) {
    sd_bus_message_open_container(message, 'r', "oayays");
    sd_bus_message_append(message, "o", session.c_str());
    // The parameters would hold a cipher's initial vector; a plain session has none, but the empty
    // array must still be there to match the signature.
    sd_bus_message_append_array(message, 'y', "", 0);
    sd_bus_message_append_array(message, 'y', secret.data(), secret.size());
    sd_bus_message_append(message, "s", "text/plain");
    sd_bus_message_close_container(message);
}

}  // namespace

// Uses the daemon's own interface, which takes the master password in the message, because the
// standard CreateCollection may ask for it with a prompt.
std::string Keyring::create_collection(const std::string& label) {
    Bus bus(address_);
    const std::string session = plain_session(bus);
    sd_bus_message* message =
        bus.call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword");
    sd_bus_message_append(message, "a{sv}", 1, "org.freedesktop.Secret.Collection.Label", "s", label.c_str());
    append_secret(message, session, PASSWORD);
    sd_bus_message* reply = bus.send(message, "CreateWithMasterPassword");
    const char* path = nullptr;
    sd_bus_message_read(reply, "o", &path);
    std::string collection = path ? path : "/";
    sd_bus_message_unref(reply);
    return collection;
}

void Keyring::store(const std::string& collection, const std::vector<std::pair<std::string, std::string>>& attributes,
                    std::string_view secret) {
    Bus bus(address_);
    const std::string session = plain_session(bus);
    sd_bus_message* message = nullptr;
    // Built by hand because CreateItem is called on the collection's object, while `Bus::call`
    // addresses the service's path.
    if (sd_bus_message_new_method_call(bus.bus, &message, SECRETS, collection.c_str(),
                                       "org.freedesktop.Secret.Collection", "CreateItem") < 0)
        throw std::runtime_error("could not build CreateItem");
    // The properties form an a{sv} with two entries. The label fits one append; the attributes are
    // opened level by level, since their number is known only at run time: entry, variant, inner
    // array. The four closes below undo inner array, variant, entry and outer array, in that
    // order.
    sd_bus_message_open_container(message, 'a', "{sv}");
    sd_bus_message_append(message, "{sv}", "org.freedesktop.Secret.Item.Label", "s", "test item");
    sd_bus_message_open_container(message, 'e', "sv");
    sd_bus_message_append(message, "s", "org.freedesktop.Secret.Item.Attributes");
    sd_bus_message_open_container(message, 'v', "a{ss}");
    sd_bus_message_open_container(message, 'a', "{ss}");
    for (const auto& [name, value] : attributes) sd_bus_message_append(message, "{ss}", name.c_str(), value.c_str());
    sd_bus_message_close_container(message);
    sd_bus_message_close_container(message);
    sd_bus_message_close_container(message);
    sd_bus_message_close_container(message);
    append_secret(message, session, secret);
    // The replace flag: an item with the same attributes is overwritten instead of added a second
    // time.
    sd_bus_message_append(message, "b", 1);
    sd_bus_message_unref(bus.send(message, "CreateItem"));
}

std::vector<std::string> Keyring::labels() {
    Bus bus(address_);
    const std::string collection = bus.default_collection();
    // Reads one property and returns the reply, which the caller must unref. sd-bus has already
    // entered the property's variant, so reading starts directly at a value of `type`.
    auto property = [&](const std::string& path, const char* interface, const char* name, const char* type) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int result = sd_bus_get_property(bus.bus, SECRETS, path.c_str(), interface, name, &error, &reply, type);
        std::string message = error.message ? error.message : "";
        sd_bus_error_free(&error);
        if (result < 0) throw std::runtime_error(std::string("reading ") + name + " failed: " + message);
        return reply;
    };
    sd_bus_message* items = property(collection, "org.freedesktop.Secret.Collection", "Items", "ao");
    // The paths are copied out first, because the strings read from `items` end with that message.
    std::vector<std::string> paths;
    sd_bus_message_enter_container(items, 'a', "o");
    const char* path = nullptr;
    while (sd_bus_message_read(items, "o", &path) > 0) paths.emplace_back(path);
    sd_bus_message_unref(items);
    std::vector<std::string> labels;
    for (const std::string& item : paths) {
        sd_bus_message* label = property(item, "org.freedesktop.Secret.Item", "Label", "s");
        const char* text = nullptr;
        sd_bus_message_read(label, "s", &text);
        labels.emplace_back(text ? text : "");
        sd_bus_message_unref(label);
    }
    return labels;
}

// Works for collections whose password is PASSWORD: the default one and those from
// `create_collection`.
void Keyring::unlock(const std::string& collection) {
    Bus bus(address_);
    const std::string path = collection.empty() ? bus.default_collection() : collection;
    const std::string session = plain_session(bus);
    sd_bus_message* message =
        bus.call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword");
    sd_bus_message_append(message, "o", path.c_str());
    append_secret(message, session, PASSWORD);
    sd_bus_message_unref(bus.send(message, "UnlockWithMasterPassword"));
}

}  // namespace tarnwick_test
