#!/usr/bin/python3
'''Runs inside the sandbox: times bind and unbind cycles against the manager.

Started once through nsenter by cycle_time.py, stress.py and the
stress test, so that no cycle pays for entering the namespaces.  It prints
one JSON object on standard output; the callers turn it into figures.

    driver.py cycle  --tools DIR --datadir D --target T --slot N --pairs P [--gap S]
    driver.py floor  --tools DIR --datadir D --target T --slot N --rounds R [--gap S]
    driver.py stress --tools DIR --datadir D --target T --slots A,B --cycles C
    driver.py writecost --tools DIR --datadir D --target T --slot N --rounds R
    driver.py versus --tools DIR --other DIR2 --datadir D --target T --slot N --pairs P [--gap S]
'''

import argparse
import ctypes
import fcntl
import json
import os
import subprocess
import sys
import time

UNIT_DIR = "/etc/systemd/system"
TIMEOUT_TEXT = os.strerror(110)     # what a job wait that ran out prints


def now():
    return time.perf_counter()


def run(argv, env=None):
    return subprocess.run(argv, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def unit_name(source):
    out = run(["systemd-escape", "--path", "--suffix=mount", "--", source])
    return out.stdout.rstrip("\n")


def mounted(point):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == point for line in f)


class Tools:
    def __init__(self, args):
        self.slotbind = os.path.join(args.tools, "slotbind")
        self.slotunbind = os.path.join(args.tools, "slotunbind")
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                    "KRD_DATADIR": args.datadir}
        self.datadir = args.datadir
        self.target = args.target

    def bind(self, slot):
        return run([self.slotbind, str(slot), self.target], env=self.env)

    def unbind(self, slot):
        return run([self.slotunbind, str(slot)], env=self.env)

    def source(self, slot):
        return "%s/filestore/%d" % (self.datadir, slot)


def problem(step, res):
    '''None for a clean run, else a short record of what went wrong.'''
    if res.returncode == 0 and res.stderr == "" and res.stdout == "":
        return None
    return {"step": step, "status": res.returncode, "stderr": res.stderr,
            "timed_out": TIMEOUT_TEXT in res.stderr}


def unit_text(tools, slot):
    '''The unit file that slotbind writes, taken from slotbind itself.'''
    unit = unit_name(tools.source(slot))
    res = tools.bind(slot)
    if problem("bind", res):
        sys.exit("warm-up bind failed: %s" % res.stderr)
    with open(os.path.join(UNIT_DIR, unit)) as f:
        text = f.read()
    if problem("unbind", tools.unbind(slot)):
        sys.exit("warm-up unbind failed")
    return unit, text


def systemctl_cycle(unit, text):
    '''The same bind and unbind, done the way an admin would by hand.'''
    path = os.path.join(UNIT_DIR, unit)
    with open(path, "w") as f:
        f.write(text)
    steps = [["daemon-reload"], ["enable", unit], ["start", unit],
             ["stop", unit], ["disable", unit], None, ["daemon-reload"]]
    for step in steps:
        if step is None:
            os.remove(path)
            continue
        res = run(["systemctl", "--quiet"] + step)
        if res.returncode != 0:
            return {"step": "systemctl " + " ".join(step), "status": res.returncode,
                    "stderr": res.stderr}
    return None


def tools_cycle(tools, slot, split):
    started = now()
    failed = problem("bind", tools.bind(slot))
    split["bind"] = now() - started
    if failed:
        return failed
    started = now()
    failed = problem("unbind", tools.unbind(slot))
    split["unbind"] = now() - started
    return failed


def cmd_cycle(args):
    tools = Tools(args)
    unit, text = unit_text(tools, args.slot)
    split = {}
    sides = {"tools": lambda: tools_cycle(tools, args.slot, split),
             "systemctl": lambda: systemctl_cycle(unit, text)}
    pairs = []
    for i in range(args.pairs):
        # Alternate which side goes first, so that neither always inherits
        # the other's after-effects.
        order = ("tools", "systemctl") if i % 2 == 0 else ("systemctl", "tools")
        times = {}
        for side in order:
            time.sleep(args.gap)
            started = now()
            failed = sides[side]()
            times[side] = now() - started
            if failed:
                return {"error": failed, "side": side, "pair": i}
        times.update(("tools_" + k, v) for k, v in split.items())
        pairs.append(times)
    return {"pairs": pairs}


def cmd_floor(args):
    '''The manager's own share of a cycle: two Reloads, a start and a stop job.'''
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = dbus.Interface(bus.get_object("org.freedesktop.systemd1",
                                            "/org/freedesktop/systemd1"),
                             "org.freedesktop.systemd1.Manager")
    manager.Subscribe()
    ended = {}
    bus.add_signal_receiver(lambda _id, job, _unit, result: ended.__setitem__(str(job), (now(), str(result))),
                            signal_name="JobRemoved",
                            dbus_interface="org.freedesktop.systemd1.Manager",
                            path="/org/freedesktop/systemd1")
    context = GLib.MainContext.default()

    def job(method, unit):
        started = now()
        path = str(getattr(manager, method)(unit, "replace"))
        while path not in ended:
            context.iteration(True)
        finished, result = ended.pop(path)
        if result != "done":
            sys.exit("%s %s ended %s" % (method, unit, result))
        return finished - started

    def reload():
        started = now()
        manager.Reload()
        return now() - started

    tools = Tools(args)
    unit, text = unit_text(tools, args.slot)
    path = os.path.join(UNIT_DIR, unit)
    rounds = []
    for _ in range(args.rounds):
        time.sleep(args.gap)
        with open(path, "w") as f:
            f.write(text)
        r1 = reload()
        manager.EnableUnitFiles([unit], False, False)
        start = job("StartUnit", unit)
        stop = job("StopUnit", unit)
        manager.DisableUnitFiles([unit], False)
        os.remove(path)
        r2 = reload()
        rounds.append({"reload1": r1, "start": start, "stop": stop, "reload2": r2})
    return {"rounds": rounds}


def cmd_writecost(args):
    '''The file steps of a cycle alone, the way the tools make them now and
    the way they made them before the lock and the syncs: the lock, the unit
    file written in place or replaced through a synced dot-file, and the
    removal with or without syncing the directory.'''
    tools = Tools(args)
    unit, text = unit_text(tools, args.slot)
    data = text.encode()
    path = os.path.join(UNIT_DIR, unit)
    temp = "." + unit[:-len(".mount")] + ".new"

    def lock():
        os.makedirs("/run/korandi", mode=0o755, exist_ok=True)
        d = os.open("/run/korandi", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        os.fstat(d)
        fd = os.open(unit, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600, dir_fd=d)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.close(d)
        os.close(fd)

    def in_place():
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        os.fchmod(fd, 0o644)
        os.ftruncate(fd, 0)
        os.write(fd, data)
        os.close(fd)

    def replaced():
        d = os.open(UNIT_DIR, os.O_RDONLY | os.O_DIRECTORY)
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644,
                     dir_fd=d)
        os.fchmod(fd, 0o644)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.rename(temp, unit, src_dir_fd=d, dst_dir_fd=d)
        os.fsync(d)
        os.close(d)

    def unlinked():
        os.unlink(path)

    def unlinked_synced():
        d = os.open(UNIT_DIR, os.O_RDONLY | os.O_DIRECTORY)
        os.unlink(path)
        os.fsync(d)
        os.close(d)

    wants = os.path.join(UNIT_DIR, "multi-user.target.wants")
    link = os.path.join(wants, unit)
    os.makedirs(wants, exist_ok=True)
    libc = ctypes.CDLL(None, use_errno=True)

    # The manager's own steps, untimed: the link made or removed with a plain
    # symlink() or unlink(), as EnableUnitFiles and DisableUnitFiles do.
    def linked():
        os.symlink(path, link)

    def link_removed():
        os.unlink(link)

    def fsync_dir(name):
        d = os.open(name, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(d)
        os.close(d)

    # What the tools add after the manager's step now: the link's directory
    # and the unit directory synced.
    def dirs_synced():
        fsync_dir(wants)
        fsync_dir(UNIT_DIR)

    # The other way considered: the whole file system of the unit directory.
    def fs_synced():
        d = os.open(UNIT_DIR, os.O_RDONLY | os.O_DIRECTORY)
        if libc.syncfs(d) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
        os.close(d)

    steps = {"lock": (lock, None), "in_place": (in_place, unlinked),
             "replaced": (replaced, unlinked), "unlink": (in_place, unlinked),
             "unlink_synced": (in_place, unlinked_synced),
             "enable_dirs_synced": (linked, dirs_synced, link_removed),
             "enable_syncfs": (linked, fs_synced, link_removed),
             "disable_dirs_synced": (link_removed, dirs_synced, linked)}
    times = {name: [] for name in steps}
    for i in range(args.rounds):
        names = list(steps) if i % 2 == 0 else list(reversed(steps))
        for name in names:
            if len(steps[name]) == 3:
                # Untimed step before, timed sync, untimed step to undo.
                before, timed, undo = steps[name]
                if name.startswith("disable"):
                    undo()
                before()
                started = now()
                timed()
                times[name].append(now() - started)
                if not name.startswith("disable"):
                    undo()
                continue
            first, then = steps[name]
            timed = then if name.startswith("unlink") else first
            if name.startswith("unlink"):
                first()
            started = now()
            timed()
            times[name].append(now() - started)
            if then is not None and not name.startswith("unlink"):
                then()
    return times


def cmd_versus(args):
    '''Bind+unbind cycles of two builds of the tools, alternating which goes
    first: wall time and the tools' own CPU time (user + system) of each.'''
    import resource

    sides = {"tools": Tools(args), "other": Tools(args)}
    sides["other"].slotbind = os.path.join(args.other, "slotbind")
    sides["other"].slotunbind = os.path.join(args.other, "slotunbind")
    pairs = []
    for i in range(args.pairs):
        order = ("tools", "other") if i % 2 == 0 else ("other", "tools")
        times = {}
        for side in order:
            time.sleep(args.gap)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = now()
            failed = tools_cycle(sides[side], args.slot, {})
            wall = now() - started
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            if failed:
                return {"error": failed, "side": side, "pair": i}
            times[side] = wall
            times[side + "_cpu"] = (after.ru_utime - before.ru_utime
                                    + after.ru_stime - before.ru_stime)
        pairs.append(times)
    return {"pairs": pairs}


def cmd_stress(args):
    tools = Tools(args)
    slots = [int(s) for s in args.slots.split(",")]
    failures = []
    timeouts = 0
    durations = []
    for i in range(args.cycles):
        slot = slots[i % len(slots)]
        source = tools.source(slot)
        started = now()
        bound = tools.bind(slot)
        failed = problem("bind", bound)
        if not failed and not mounted(source):
            failed = {"step": "bind", "status": 0, "stderr": "", "timed_out": False,
                      "note": "no mount at " + source}
        unbound = tools.unbind(slot)
        failed_unbind = problem("unbind", unbound)
        if not failed_unbind and mounted(source):
            failed_unbind = {"step": "unbind", "status": 0, "stderr": "",
                             "timed_out": False, "note": "still mounted: " + source}
        durations.append(now() - started)
        for f in (failed, failed_unbind):
            if f:
                f["cycle"] = i
                timeouts += f["timed_out"]
                failures.append(f)
    return {"cycles": args.cycles, "failures": failures, "timeouts": timeouts,
            "durations": durations}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["cycle", "floor", "stress", "writecost", "versus"])
    parser.add_argument("--other", help="versus: the other build's slotbind directory")
    parser.add_argument("--tools", required=True)
    parser.add_argument("--datadir", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--slot", type=int, default=7)
    parser.add_argument("--slots", default="7,8")
    parser.add_argument("--pairs", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--cycles", type=int, default=500)
    # systemd 252 reads the mount table at most 5 times a second; a faster
    # succession of mounts makes a job wait for the next window, up to a
    # second.  A pause before each timed cycle keeps that out of a
    # comparison of cycle times; the stress run has none on purpose.
    parser.add_argument("--gap", type=float, default=1.1)
    args = parser.parse_args()
    result = {"cycle": cmd_cycle, "floor": cmd_floor, "stress": cmd_stress,
              "writecost": cmd_writecost, "versus": cmd_versus}[args.mode](args)
    json.dump(result, sys.stdout)
    print()
    return 1 if result.get("error") else 0


if __name__ == "__main__":
    sys.exit(main())
