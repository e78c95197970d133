#!/usr/bin/python3
'''The bind+unbind cycle of cycle_time.py on both managers at once: a
sandbox of the host's systemd 252 and one of the Debian 13 tree's 257, booted
side by side, taking turns a few pairs at a time, each pair the tools against
the hand-written systemctl sequence on the same manager.

    slotbind/bench/managers.py [PAIRS] [CHUNK] [GAP_SECONDS]

Prints, per manager, both sides and the median of the per-pair ratios
tools/systemctl of wall time (goal: 0.5 or less), and the slotbind and
slotunbind medians.
'''

import statistics
import sys

from sandboxed import drive, ms, sandbox, summary

MANAGERS = ("252", "257")


def main(argv):
    pairs = int(argv[1]) if len(argv) > 1 else 40
    chunk = int(argv[2]) if len(argv) > 2 else 4
    gap = argv[3] if len(argv) > 3 else "1.1"
    for manager in MANAGERS:
        reason = sandbox.unavailable_reason(manager)
        if reason:
            sys.exit("cannot boot a sandboxed systemd %s here: %s" % (manager, reason))
    boxes = {}
    try:
        for manager in MANAGERS:
            boxes[manager] = sandbox.Sandbox(manager=manager).boot()
        rows = {m: [] for m in MANAGERS}
        turn = 0
        while any(len(r) < pairs for r in rows.values()):
            order = MANAGERS if turn % 2 == 0 else MANAGERS[::-1]
            turn += 1
            for manager in order:
                want = min(chunk, pairs - len(rows[manager]))
                if want <= 0:
                    continue
                result = drive(boxes[manager], "cycle", "--pairs", str(want), "--gap", gap)
                if "error" in result:
                    sys.exit("a cycle on %s failed: %s" % (manager, result))
                rows[manager].extend(result["pairs"])
    finally:
        for box in boxes.values():
            box.shutdown()

    print("bind+unbind cycle, %d alternating pairs per manager, in turns of %d,"
          " %s s pause before each cycle" % (pairs, chunk, gap))
    for manager in MANAGERS:
        cycles = rows[manager]
        print("systemd %s" % manager)
        print("  slotbind + slotunbind: %s" % summary([p["tools"] for p in cycles]))
        print("  systemctl sequence:    %s" % summary([p["systemctl"] for p in cycles]))
        print("  median per-pair ratio tools/systemctl: %.3f (goal <= 0.5)"
              % statistics.median(p["tools"] / p["systemctl"] for p in cycles))
        print("  slotbind median %s, slotunbind median %s" % (
            ms(statistics.median(p["tools_bind"] for p in cycles)),
            ms(statistics.median(p["tools_unbind"] for p in cycles))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
