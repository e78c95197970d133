// Requests to the systemd service manager over the system bus.
// Every operation borrows the caller's connection, prints its own failure
// message on stderr and returns 0 on success or a negative errno-style value.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

struct bus_unref {
    void operator()(sd_bus* bus) const { sd_bus_unref(bus); }
};
// The connection each tool opens once and releases on every way out.
using bus_ptr = std::unique_ptr<sd_bus, bus_unref>;

int subscribe(sd_bus* bus);
int reload_manager(sd_bus* bus);
int enable_unit(sd_bus* bus, const char* unit_name);
int disable_unit(sd_bus* bus, const char* unit_name);
// Succeeds when the start job ends with the result "done". A job still
// there after the 30 s wait is cancelled and the unit stopped, and the start
// fails. One that ended just then, without a JobRemoved seen, also counts as
// success: the caller must then judge by what the slot shows. SIGINT,
// SIGTERM and SIGHUP during the wait end it as the time-out does, except
// that the unit is stopped whatever the job came to, and the start fails.
int start_unit(sd_bus* bus, const char* unit_name);
// Succeeds when the stop job ends with "done" or the unit is not loaded.
int stop_unit(sd_bus* bus, const char* unit_name);
