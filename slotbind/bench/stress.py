#!/usr/bin/python3
'''Consecutive bind and unbind cycles, alternating slots, against the real
manager in one sandbox, driven from inside it.

    slotbind/bench/stress.py [CYCLES]        (default 500; goal: 0 time-outs in 500)

A time-out is a job wait of either tool that ran out (30 s); a failure is any
other exit status, any output, or a mount that is missing after a bind or
still there after an unbind.
'''

import statistics
import sys

from sandboxed import boot_or_exit, drive, ms, summary


def main(argv):
    cycles = int(argv[1]) if len(argv) > 1 else 500
    with boot_or_exit() as sb:
        result = drive(sb, "stress", "--cycles", str(cycles), "--slots", "7,8")
    durations = result["durations"]
    print("stress: %d bind+unbind cycles, slots 7 and 8 alternating" % result["cycles"])
    print("  time-outs: %d" % result["timeouts"])
    print("  failures:  %d" % len(result["failures"]))
    print("  cycle time: %s, total %.1f s" % (summary(durations), sum(durations)))
    if len(durations) >= 100:
        print("  99th percentile: %s" % ms(statistics.quantiles(durations, n=100)[98]))
    for failure in result["failures"][:10]:
        print("  cycle %(cycle)d, %(step)s: status %(status)d %(stderr)r" % failure,
              failure.get("note", ""))
    return 1 if result["failures"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
