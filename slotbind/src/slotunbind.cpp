// slotunbind: releases a slot of the file store again. Trouble on the bus is
// reported and passed over, so that the unit file is removed in any case.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "manager_client.h"
#include "slot_lock.h"
#include "slot_naming.h"
#include "slot_options.h"
#include "unit_file.h"

namespace {

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [-v|--verbose] [-q|--quiet] <slot>\n"
                 "  -v, --verbose   print progress details (default: off)\n"
                 "  -q, --quiet     suppress progress details (default)\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "must be run as root\n");
        return 1;
    }
    if (!parse_options(argc, argv) || argc - optind != 1) {
        usage(argv[0]);
        return 1;
    }
    auto slot = parse_slot(argv[optind]);
    if (!slot)
        return 1;
    auto datadir = resolve_datadir();
    if (!datadir)
        return 1;
    auto source = build_source_path(*datadir, *slot);
    if (!source)
        return 1;
    auto unit_name = build_unit_name(*source);
    if (!unit_name)
        return 1;
    // Held to the end, stop job included: a bind of the same slot waits for
    // this run to finish rather than meeting it half-way.
    held_slot_lock slot_lock;
    if (!lock_unit(*unit_name, "slotunbind", slot_lock))
        return 1;
    auto unit_path = build_unit_path(*unit_name);
    if (!unit_path) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    if (g_verbose)
        std::fprintf(stderr, "target unit: %s (mount point %s)\n", unit_name->c_str(),
                     source->c_str());

    int had_warning = 0;
    sd_bus* raw_bus = nullptr;
    int r = sd_bus_open_system(&raw_bus);
    bus_ptr bus(r < 0 ? nullptr : raw_bus);
    if (!bus) {
        std::fprintf(stderr, "failed to connect to system bus: %s (skipping stop/disable/reload)\n",
                     std::strerror(-r));
        had_warning = 1;
    } else {
        if (subscribe(bus.get()) < 0)
            had_warning = 1;
        if (stop_unit(bus.get(), unit_name->c_str()) < 0)
            had_warning = 1;
        if (disable_unit(bus.get(), unit_name->c_str()) < 0)
            had_warning = 1;
    }

    int remove_rc = remove_unit_file(unit_path->c_str(), *unit_name);

    if (bus && reload_manager(bus.get()) < 0)
        had_warning = 1;
    bus.reset();

    if (remove_rc != 0)
        return remove_rc;
    if (had_warning)
        std::fprintf(stderr, "completed with warnings\n");
    return 0;
}
