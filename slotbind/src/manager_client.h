// Requests to the systemd service manager over the system bus.
// Every operation borrows the caller's connection, prints its own failure
// message on stderr and returns 0 on success or a negative errno-style value.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct bus_unref {
    void operator()(sd_bus* bus) const { sd_bus_unref(bus); }
};
// The connection each tool opens once and releases on every way out.
using bus_ptr = std::unique_ptr<sd_bus, bus_unref>;

// The system bus; none, once "failed to connect to system bus: ..." is on
// stderr, when it cannot be had.
bus_ptr connect_system_bus();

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

// What the manager holds for one unit, as slotlist lists it.
struct manager_unit {
    // cppcheck-suppress unusedStructMember ; read through std::optional, which cppcheck does not follow
    std::string load_state;
    // cppcheck-suppress unusedStructMember ; read through std::optional, which cppcheck does not follow
    std::string active_state;
    // cppcheck-suppress unusedStructMember ; read through std::optional, which cppcheck does not follow
    std::string sub_state;
};

// The units of the given names that the manager holds in memory now, by
// name (ListUnitsByPatterns); it loads none.
int list_units(sd_bus* bus, const std::vector<std::string>& names,
               std::map<std::string, manager_unit>& units);
// The enablement of each unit file of the given names that the manager
// would find, by unit name (ListUnitFilesByPatterns).
int list_unit_files(sd_bus* bus, const std::vector<std::string>& names,
                    std::map<std::string, std::string>& states);
// When the manager last read its unit files, in microseconds of the
// real-time clock; 0 where it cannot say.
uint64_t units_load_usec(sd_bus* bus);
