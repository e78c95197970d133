#!/usr/bin/python3
'''What a bound slot shows while it is re-targeted, watched from outside
every millisecond.

    slotbind/bench/retarget.py [ROUNDS]      (default 10)

Slot 7 is bound to directory A. Each round then tries, in turn:
- one `slotbind 7 B` over the bound slot;
- `slotunbind 7; slotbind 7 B` in one shell inside the sandbox, then the
  same back to A.
While each runs, a thread stats the slot directory (through the sandbox's
root) and notes what it shows: A, B, or neither (the bare slot directory).
Prints the exit status and message of the single slotbind, the sequence of
states each way shows, and how long the slot shows neither during the
two-command way.
'''

import os
import statistics
import sys
import threading
import time

from sandboxed import boot_or_exit, ms, prepare, tools_dir


class Watcher:
    def __init__(self, path, names):
        self.path = path
        self.names = {(st.st_dev, st.st_ino): name
                      for name, st in ((n, os.stat(p)) for n, p in names.items())}
        self.seen = []          # (time, state), a state each time it changes
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def state(self):
        try:
            st = os.stat(self.path)
        except OSError:
            return "missing"
        return self.names.get((st.st_dev, st.st_ino), "neither")

    def _watch(self):
        while not self._stop.is_set():
            now, state = time.monotonic(), self.state()
            if not self.seen or self.seen[-1][1] != state:
                self.seen.append((now, state))
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def gaps(seen, state="neither"):
    '''How long each stretch of `state` lasted.'''
    out = []
    for i, (when, name) in enumerate(seen):
        if name == state and i + 1 < len(seen):
            out.append(seen[i + 1][0] - when)
    return out


def main(argv):
    rounds = int(argv[1]) if len(argv) > 1 else 10
    tools = tools_dir()
    slotbind, slotunbind = os.path.join(tools, "slotbind"), os.path.join(tools, "slotunbind")
    sb = boot_or_exit()
    with sb:
        datadir, a = prepare(sb)
        b = os.path.join(sb.scratch, "target-b")
        os.makedirs(b)
        env = {"KRD_DATADIR": datadir}
        source = "%s/filestore/7" % datadir
        sb.run([slotbind, "7", a], env=env, check=True)
        watched = {"A": a, "B": b}
        single, two_step, gap_times = [], [], []
        current = "A"
        for _ in range(rounds):
            other = "B" if current == "A" else "A"
            with Watcher(sb.path(source), watched) as w:
                res = sb.run([slotbind, "7", watched[other]], env=env)
            single.append((res.returncode, res.stderr.decode().strip(),
                           [s for _, s in w.seen]))
            with Watcher(sb.path(source), watched) as w:
                res = sb.run(["sh", "-c", '"$0" 7 && "$1" 7 "$2"', slotunbind, slotbind,
                              watched[other]], env=env)
                # The thread sees the last change a moment after the exit.
                time.sleep(0.01)
            if res.returncode != 0:
                sys.exit("re-target failed: %s" % res.stderr.decode(errors="replace"))
            two_step.append([s for _, s in w.seen])
            gap_times.extend(gaps(w.seen))
            current = other

    print("re-targeting bound slot 7, %d rounds" % rounds)
    statuses = sorted({(s, m) for s, m, _ in single})
    print("  one slotbind over the bound slot: %s" % "; ".join(
        "exit %d, \"%s\"" % (s, m.replace(source, "SLOT_DIR")) for s, m in statuses))
    print("    states the slot showed meanwhile: %s" % sorted(
        {" -> ".join(seq) for _, _, seq in single}))
    print("  slotunbind then slotbind: states the slot showed: %s" % sorted(
        {" -> ".join(seq) for seq in two_step}))
    if gap_times:
        print("    time showing neither target: median %s, min %s, max %s (%d stretches)" % (
            ms(statistics.median(gap_times)), ms(min(gap_times)), ms(max(gap_times)),
            len(gap_times)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
