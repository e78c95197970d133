#!/usr/bin/python3
'''Bind+unbind cycles of this build against another build of the tools (for
instance the last release, before a change), alternating in one sandbox.

    slotbind/bench/versus.py OTHER_BUILD_DIR [PAIRS] [GAP_SECONDS]

Prints the median of the per-pair ratios this/other of the tools' own CPU
time (user + system, from the driver's children) with the wall-time ratio
beside it, and the median cycle of each side.
'''

import os
import statistics
import sys

from sandboxed import boot_or_exit, drive, ms, summary


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    other_build = os.path.abspath(argv[1])
    other = os.path.join(other_build, "slotbind")
    pairs = argv[2] if len(argv) > 2 else "30"
    gap = argv[3] if len(argv) > 3 else "1.1"
    with boot_or_exit(visible=(other_build,)) as sb:
        result = drive(sb, "versus", "--other", other, "--pairs", pairs, "--gap", gap)
    if "error" in result:
        sys.exit("a cycle failed: %s" % result)
    rows = result["pairs"]
    print("bind+unbind cycle, %s alternating pairs, %s s pause before each cycle" % (pairs, gap))
    print("  this build:  %s, CPU %s" % (summary([r["tools"] for r in rows]),
                                        ms(statistics.median(r["tools_cpu"] for r in rows))))
    print("  other build: %s, CPU %s" % (summary([r["other"] for r in rows]),
                                        ms(statistics.median(r["other_cpu"] for r in rows))))
    print("  median per-pair ratio this/other: CPU %.3f, wall %.3f" % (
        statistics.median(r["tools_cpu"] / r["other_cpu"] for r in rows),
        statistics.median(r["tools"] / r["other"] for r in rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
