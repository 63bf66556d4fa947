// Sleep prevention on Linux: a "sleep" inhibitor of logind
// (org.freedesktop.login1.Manager.Inhibit over the system bus, through
// sd-bus). logind holds the inhibitor for as long as the descriptor it hands
// out stays open anywhere.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/system/bus_linux.hpp"
#include "wick_desktop/system/power.hpp"

namespace wick_desktop::power {

namespace {

using wick_core::Error;

constexpr const char* LOGIND = "org.freedesktop.login1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/login1";
constexpr const char* MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* MODE = "block";
// A logind that does not answer within this time fails the request.
constexpr std::uint64_t CALL_TIMEOUT_USEC = 10'000'000;

using bus::Bus;
using Reply = bus::Message;

// A bus error freed when it goes away.
struct BusError {
    // `sd_bus_error` can own its strings, which is why copying is deleted below: two copies would
    // free them twice.
    sd_bus_error value = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&value); }

    std::string text(int code) const {
        // The bus error is preferred, as "name: message" or the name alone. When the call failed
        // without filling it in, the return code is used; sd-bus returns negative errno values, so
        // -13 becomes the text for 13, "Permission denied".
        if (sd_bus_error_is_set(&value)) {
            std::string out = value.name ? value.name : "";
            if (value.message && *value.message) out += (out.empty() ? "" : ": ") + std::string(value.message);
            return out;
        }
        return std::strerror(code < 0 ? -code : code);
    }
    // logind is simply not there: nothing owns its name, nothing can start it.
    bool no_logind() const {
        if (!sd_bus_error_is_set(&value) || !value.name) return false;
        const std::string_view name = value.name;
        // The "Spawn." prefix covers the bus failing to start the service. Other errors, such as
        // denied access, come back false and make the request fail instead of giving an inactive
        // guard.
        return name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
               name.starts_with("org.freedesktop.DBus.Error.Spawn.");
    }
};

// The system bus, or the bus at `address`; none when it cannot be reached.
Bus connect(const std::string* address) {
    sd_bus* raw = nullptr;
    if (!address) {
        if (sd_bus_open_system(&raw) < 0) return nullptr;
        // Wrapped as soon as it exists, so that each later return closes the connection.
        Bus bus(raw);
        sd_bus_set_method_call_timeout(bus.get(), CALL_TIMEOUT_USEC);
        return bus;
    }
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    // The order matters: address and client mode must be set before the start. Client mode makes
    // sd-bus register with the bus daemon, without which calls to logind would not be routed.
    if (sd_bus_set_address(bus.get(), address->c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
        sd_bus_start(bus.get()) < 0)
        return nullptr;
    sd_bus_set_method_call_timeout(bus.get(), CALL_TIMEOUT_USEC);
    return bus;
}

std::string refused_text(const std::string& detail) {
    return wick_core::i18n::format("logind не разрешил защиту от автоматического сна ({})",
                                   "logind could not prevent automatic sleep ({})", detail);
}

std::string unconfirmed_text() {
    return std::string(wick_core::i18n::text("logind не подтвердил защиту от сна",
                                             "logind did not confirm that automatic sleep is disabled"));
}

std::string unavailable_text() {
    return std::string(
        wick_core::i18n::text("Защита от сна недоступна: logind не найден на системной шине D-Bus",
                              "Sleep prevention is not available: logind is not reachable on the system D-Bus"));
}

bool lists_what(std::string_view list, std::string_view wanted) {
    // Compares whole entries of a colon-separated list, so "sleep" does not match inside a longer
    // word. For "idle:sleep" the first round compares "idle" and drops five characters, and the
    // second finds "sleep"; an empty list gives false.
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (list.substr(0, colon) == wanted) return true;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

// Whether logind lists a sleep inhibitor of this process with our reason.
bool listed(sd_bus* bus) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, LOGIND, MANAGER_PATH, MANAGER, "ListInhibitors", &error.value, &raw, "") < 0)
        return false;
    Reply reply(raw);
    if (sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)") < 0) return false;
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (;;) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        std::uint32_t uid = 0, pid = 0;
        int r = sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        // Zero is the end of the array and a negative value a read error; both count as not
        // listed.
        if (r <= 0) return false;
        // The strings belong to the reply and are compared while it is still alive. The process id
        // tells this process's inhibitor from that of another running copy of the program.
        if (lists_what(what, "sleep") && std::string_view(who) == WHO && std::string_view(why) == WHY &&
            std::string_view(mode) == MODE && pid == self)
            return true;
    }
}

}  // namespace

Awake Awake::acquire() { return acquire_on_bus(nullptr); }

Awake Awake::acquire_on(const std::string& address) { return acquire_on_bus(&address); }

Awake Awake::acquire_on_bus(const std::string* address) {
    Bus bus = connect(address);
    // An unreachable bus gives an inactive guard with a notice, whereas a refusal by a logind that
    // is present throws further down.
    if (!bus) return Awake(-1, unavailable_text());

    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus.get(), LOGIND, MANAGER_PATH, MANAGER, "Inhibit", &error.value, &raw, "ssss",
                               "sleep", WHO, WHY, MODE);
    if (r < 0) {
        if (error.no_logind()) return Awake(-1, unavailable_text());
        throw Error(refused_text(error.text(r)));
    }
    Reply reply(raw);
    // The message keeps ownership of this descriptor, so it must not be closed here. The copy made
    // below is numbered 3 or higher, clear of the standard streams, and is close-on-exec, so that
    // a program started later does not inherit it and keep the inhibitor alive.
    int borrowed = -1;
    r = sd_bus_message_read(reply.get(), "h", &borrowed);
    if (r < 0) throw Error(refused_text(std::strerror(-r)));
    // The reply owns its descriptor; keep a copy of our own.
    const int fd = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw Error(refused_text(std::strerror(errno)));
    // From here the guard owns the copy, and an exception closes it.
    Awake awake(fd, std::nullopt);
    // logind ends the inhibitor only when the last copy of the descriptor is closed, so the
    // reply's copy goes first; `release` below then really gives it up.
    reply.reset();

    if (!listed(bus.get())) {
        awake.release();
        throw Error(unconfirmed_text());
    }
    // The bus connection closes on return, but the inhibitor depends on the descriptor and stays.
    return awake;
}

// The source is set to -1 so that only one guard closes the descriptor.
Awake::Awake(Awake&& other) noexcept : fd_(other.fd_), notice_(std::move(other.notice_)) { other.fd_ = -1; }

Awake& Awake::operator=(Awake&& other) noexcept {
    // Without this test a self-move would release the inhibitor the guard is meant to keep.
    if (this != &other) {
        release();
        fd_ = other.fd_;
        notice_ = std::move(other.notice_);
        other.fd_ = -1;
    }
    return *this;
}

Awake::~Awake() { release(); }

void Awake::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Resetting makes a second call harmless: after an explicit release the destructor would
    // otherwise close a number that may by then belong to another file.
    fd_ = -1;
}

}  // namespace wick_desktop::power
