#!/usr/bin/python3
'''One bind plus unbind cycle with slotbind and slotunbind, against the same
steps done with systemctl, in the same sandbox, timed from one driver inside.

    slotbind/bench/cycle_time.py [PAIRS] [FLOOR_ROUNDS] [GAP_SECONDS]

Every timed cycle starts after a pause (default 1.1 s): systemd 252 reads
the mount table at most five times a second, and a cycle that runs into that
limit waits for the next second whichever side it belongs to.

Prints both sides, the median of the per-pair ratios (goal: 0.5 or less),
and the floor: the manager's own two Reloads plus its start and stop jobs,
taken directly over the bus, and how close the tools come to it.
'''

import statistics
import sys

from sandboxed import boot_or_exit, drive, ms, summary


def main(argv):
    pairs = int(argv[1]) if len(argv) > 1 else 40
    rounds = int(argv[2]) if len(argv) > 2 else 40
    gap = argv[3] if len(argv) > 3 else "1.1"
    with boot_or_exit() as sb:
        cycles = drive(sb, "cycle", "--pairs", str(pairs), "--gap", gap)
        floor = drive(sb, "floor", "--rounds", str(rounds), "--gap", gap)
    if "error" in cycles:
        sys.exit("a cycle failed: %s" % cycles)

    tools = [p["tools"] for p in cycles["pairs"]]
    manual = [p["systemctl"] for p in cycles["pairs"]]
    ratios = [p["tools"] / p["systemctl"] for p in cycles["pairs"]]
    parts = {k: [r[k] for r in floor["rounds"]] for k in ("reload1", "reload2", "start", "stop")}
    floors = [r["reload1"] + r["reload2"] + r["start"] + r["stop"] for r in floor["rounds"]]
    floor_median = statistics.median(floors)
    tools_median = statistics.median(tools)

    print("cycle time, %d alternating pairs, one driver inside the sandbox,"
          " %s s pause before each cycle" % (pairs, gap))
    print("  slotbind + slotunbind:          %s" % summary(tools))
    print("  systemctl (write, daemon-reload, enable, start; stop, disable, rm, daemon-reload):")
    print("                                  %s" % summary(manual))
    print("  median per-pair ratio tools/systemctl: %.3f (goal <= 0.5)" % statistics.median(ratios))
    print("floor, %d rounds of the manager's own calls over the bus" % rounds)
    print("  Reload (bind side):   %s" % summary(parts["reload1"]))
    print("  start job:            %s" % summary(parts["start"]))
    print("  stop job:             %s" % summary(parts["stop"]))
    print("  Reload (unbind side): %s" % summary(parts["reload2"]))
    print("  floor (2 Reloads + start + stop): %s" % summary(floors))
    print("  tools' median cycle is %.2f x the floor, %s above it"
          % (tools_median / floor_median, ms(tools_median - floor_median)))
    bind = statistics.median(p["tools_bind"] for p in cycles["pairs"])
    unbind = statistics.median(p["tools_unbind"] for p in cycles["pairs"])
    bind_floor = statistics.median(r["reload1"] + r["start"] for r in floor["rounds"])
    unbind_floor = statistics.median(r["stop"] + r["reload2"] for r in floor["rounds"])
    print("  slotbind   median %s against Reload + start job %s" % (ms(bind), ms(bind_floor)))
    print("  slotunbind median %s against stop job + Reload  %s" % (ms(unbind), ms(unbind_floor)))
    print("sandbox booted in %s" % ms(sb.boot_seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
