#!/usr/bin/python3
'''What the slot's lock and the syncs add to a bind and unbind cycle: the
file steps alone, made inside the sandbox on its unit directory (the scratch
directory's file system), alternating their order from round to round.

    slotbind/bench/write_cost.py [ROUNDS]        (default 200)

Prints the median of each: taking the lock, writing the unit file in place
(as before) and replacing it through a synced dot-file with a rename and a
synced directory (as now), removing it with and without syncing the
directory, and the syncs after the manager's link step: the link's directory
and the unit directory fsynced (as now) against a syncfs of the whole file
system (the other way considered).  Compare the differences with
cycle_time.py's cycle.
'''

import statistics
import sys

from sandboxed import boot_or_exit, drive


def ms(seconds):
    return "%.3f ms" % (seconds * 1000)


def summary(values):
    values = sorted(values)
    return "median %s, min %s, max %s" % (ms(statistics.median(values)),
                                         ms(values[0]), ms(values[-1]))


def main(argv):
    rounds = int(argv[1]) if len(argv) > 1 else 200
    with boot_or_exit() as sb:
        times = drive(sb, "writecost", "--rounds", str(rounds))
    med = {name: statistics.median(values) for name, values in times.items()}
    print("file steps of one cycle, %d rounds, inside the sandbox" % rounds)
    print("  lock (mkdir, open, openat, flock):        %s" % summary(times["lock"]))
    print("  unit file written in place (before):      %s" % summary(times["in_place"]))
    print("  unit file replaced, fsync x2 + rename:    %s" % summary(times["replaced"]))
    print("  unlink (before):                          %s" % summary(times["unlink"]))
    print("  unlink + fsync of the directory:          %s" % summary(times["unlink_synced"]))
    print("  link made, then its directory and the unit directory fsynced:")
    print("                                            %s" % summary(times["enable_dirs_synced"]))
    print("  link made, then syncfs of the unit directory's file system:")
    print("                                            %s" % summary(times["enable_syncfs"]))
    print("  link removed, then both directories fsynced:")
    print("                                            %s" % summary(times["disable_dirs_synced"]))
    added = (med["lock"] * 2 + med["replaced"] - med["in_place"]
             + med["unlink_synced"] - med["unlink"])
    print("  added per bind+unbind cycle (two locks, the unit file syncs): %s" % ms(added))
    link_syncs = med["enable_dirs_synced"] + med["disable_dirs_synced"]
    print("  added by the link syncs (bind and unbind):  %s" % ms(link_syncs))
    print("  all the file steps add per cycle:           %s" % ms(added + link_syncs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
