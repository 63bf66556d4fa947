// Owners of sd-bus handles for the desktop's Linux services: a bus connection
// that is flushed and closed when it goes away, and a message released then.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace wick_desktop::bus {

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace wick_desktop::bus
