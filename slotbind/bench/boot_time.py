#!/usr/bin/python3
'''How long the sandbox takes to boot until the manager answers "running",
and to power off again.

    slotbind/bench/boot_time.py [BOOTS]      (default 20)
'''

import sys

from sandboxed import boot_or_exit, summary


def main(argv):
    boots = int(argv[1]) if len(argv) > 1 else 20
    up, down, forced = [], [], 0
    for _ in range(boots):
        sb = boot_or_exit()
        with sb:
            pass
        up.append(sb.boot_seconds)
        if sb.poweroff_seconds is None:
            forced += 1
        else:
            down.append(sb.poweroff_seconds)
    print("sandbox, %d boots" % boots)
    print("  boot until SystemState is running: %s" % summary(up))
    if down:
        print("  poweroff after SIGRTMIN+4:          %s" % summary(down))
    print("  poweroffs that needed SIGKILL: %d" % forced)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
