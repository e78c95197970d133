'''Slot tools that meet each other, and runs that die half-way, on the real
manager.

Runs that meet: two runs of the same slot start on one FIFO and are released
together.  Whatever the timing, every run that ends 0 must have told the
truth: the sandbox then shows what some serial order of the successful runs
would have left, and the unit file is always one run's whole text.

Runs that die: strace kills a run with SIGKILL at one system call, each call
of the write and of the bus conversation in turn.  The unit file must then
hold the old text or the new one, never a mix, an empty file or a cut one;
the next boot (a second systemd booted over a copy of the unit directory,
starting multi-user.target) must mount what that file says; and one re-run of
the same command, on the manager that saw the kill, must repair the state.
'''

import os
import re
import subprocess
import time

import pytest

from conftest import (UNIT_DIR, manager_says, mount_points, next_boot, same_directory,
                      unit_properties)

SLOT = 12
MEET_TRIALS = 20
# Calls whose K-th occurrence a run is killed at.  openat and the mounts of
# the loader are left out below: only the calls on our own paths count.
KILL_CALLS = ("openat", "mkdir", "flock", "write", "fchmod", "ftruncate", "renameat",
              "fsync", "rename", "renameat2", "unlink", "unlinkat", "sendmsg", "ppoll")
OWN_PATHS = (UNIT_DIR, "/run/korandi")


def unit_text(slot, target, source):
    esc = lambda s: s.replace("%", "%%")
    return ("[Unit]\n"
            "Description=Recursive bind mount slot %d in korandi filestore\n"
            "RequiresMountsFor=%s\n\n"
            "[Mount]\nWhat=%s\nWhere=%s\nType=none\nOptions=rbind\n\n"
            "[Install]\nWantedBy=multi-user.target\n"
            % (slot, esc(target), esc(target), esc(source))).encode()


@pytest.fixture
def two_targets(sb):
    '''A short target and a long one, so that a mixed file shows.'''
    short = os.path.join(sb.scratch, "A")
    long_ = os.path.join(sb.scratch, "B" + "-a-much-longer-second-target" * 4)
    for path in (short, long_):
        os.mkdir(path)
        with open(os.path.join(path, "which"), "w") as f:
            f.write(os.path.basename(path)[:1])
    return short, long_


class Slot:
    '''What one slot of the sandbox shows, read from the host.'''

    def __init__(self, sb, slots, slot=SLOT):
        self.sb, self.slots, self.slot = sb, slots, slot
        self.source = slots.source(slot)
        self.unit = slots.unit(slot)
        self.unit_file = slots.unit_file(slot)
        self.wants = slots.wants_link(slot)

    def text(self, target):
        return unit_text(self.slot, target, self.source)

    def file_bytes(self):
        if not os.path.lexists(self.unit_file):
            return None
        with open(self.unit_file, "rb") as f:
            return f.read()

    def mounted(self):
        return self.source in mount_points(self.sb)

    def shows(self, target):
        return self.mounted() and same_directory(self.sb.path(self.source), target)

    def bound_to(self, target):
        return (self.shows(target) and self.file_bytes() == self.text(target)
                and os.path.lexists(self.wants))

    def clean(self):
        return (not self.mounted() and self.file_bytes() is None
                and not os.path.lexists(self.wants))

    def describe(self):
        shown = None
        if self.mounted():
            shown = os.listdir(self.sb.path(self.source))
        return {"mounts": mount_points(self.sb).count(self.source), "shown": shown,
                "file": self.file_bytes(), "wants": os.path.lexists(self.wants),
                "temporaries": [n for n in os.listdir(self.sb.unit_dir)
                                if n.startswith(".")]}

    def reset(self):
        '''Back to a slot that was never bound, by the manager's own means.'''
        for _ in range(4):
            if not self.mounted():
                break
            self.sb.run(["systemctl", "stop", "--", self.unit])
            self.sb.run(["umount", self.source])
        for path in (self.unit_file, self.wants):
            if os.path.lexists(path):
                os.unlink(path)
        for name in os.listdir(self.sb.unit_dir):
            if name.startswith("."):
                os.unlink(os.path.join(self.sb.unit_dir, name))
        self.sb.run(["systemctl", "daemon-reload"], check=True)
        self.sb.run(["systemctl", "reset-failed"])
        assert self.clean(), self.describe()

    def at_next_boot(self):
        '''What the next boot mounts on the slot: None, or the status of the
        directory it shows there.'''
        with next_boot(self.sb) as booted:
            if self.source not in mount_points(booted):
                return None
            return os.stat(booted.path(self.source))


def same_inode(st, path):
    other = os.stat(path)
    return (st.st_dev, st.st_ino) == (other.st_dev, other.st_ino)


def released_together(sb, slots, runs):
    '''Starts every run on one FIFO inside the sandbox, then releases them.'''
    fifo = os.path.join(sb.scratch, "release")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    # Held open for writing from here, so that each reader's open returns at
    # once and the reader shows among the FIFO's holders while it waits.
    held = os.open(fifo, os.O_RDWR)
    procs = []
    try:
        for program, args in runs:
            cmd = ["nsenter", "-t", str(sb.pid), "-m", "-p", "--",
                   "/bin/sh", "-c", 'read _ < "$0"; exec "$@"', fifo, program, *args]
            procs.append(subprocess.Popen(
                cmd, env=dict(slots.env(), PATH="/usr/sbin:/usr/bin:/sbin:/bin", LANG="C"),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        # Every reader must be waiting before the lines go out, or the late
        # one would start on its own.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and _fifo_holders(fifo) < len(runs) + 1:
            time.sleep(0.002)
        os.write(held, b"go\n" * len(runs))
    finally:
        os.close(held)
    results = []
    for proc in procs:
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            jobs = sb.job_list()
            for other in procs:
                other.kill()
                other.communicate()
            pytest.fail("a run released together did not end within 120 s; the manager's"
                        " jobs then:\n" + jobs, pytrace=False)
        results.append((proc.returncode, out.decode(), err.decode()))
    os.unlink(fifo)
    return results


def _fifo_holders(fifo):
    st = os.stat(fifo)
    count = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                fst = os.stat("/proc/%s/fd/%s" % (pid, fd))
                if (fst.st_dev, fst.st_ino) == (st.st_dev, st.st_ino):
                    count += 1
        except OSError:
            continue
    return count


# ------------------------------------------------------------ runs that meet

# Both runs' first writes held, the short target's 100 ms and the long one's
# 50 ms: without a lock, both empty the file, the long text is written, and
# the short text then lands over the start of it.
def held_write(micro_seconds, argv):
    return ("strace", ["-f", "-qq", "-o", "/dev/null", "-e",
                       "inject=write:delay_enter=%d:when=1" % micro_seconds, "--", *argv])


@pytest.mark.parametrize("hold", [False, True], ids=["natural", "held-writes"])
def test_two_binds_of_one_slot_with_different_targets(sb, slots, two_targets, hold):
    slot = Slot(sb, slots)
    a, b = two_targets
    in_use = "slot %d is already in use: %s is a mount point\n" % (SLOT, slot.source)
    runs = [(slots.slotbind, [str(SLOT), a]), (slots.slotbind, [str(SLOT), b])]
    if hold:
        runs = [held_write(100000, [slots.slotbind, str(SLOT), a]),
                held_write(50000, [slots.slotbind, str(SLOT), b])]
    untruthful = []
    for trial in range(MEET_TRIALS):
        results = released_together(sb, slots, runs)
        won = [t for t, (status, _, _) in zip((a, b), results) if status == 0]
        # In any serial order the second bind finds the first one's mount.
        right_state = len(won) == 1 and slot.bound_to(won[0])
        quiet = all(r == ((0, "", "") if r[0] == 0 else (1, "", in_use)) for r in results)
        whole = slot.file_bytes() in (slot.text(a), slot.text(b))
        if not (right_state and quiet and whole):
            untruthful.append((trial, results, right_state, whole, quiet, slot.describe()))
        slot.reset()
    assert untruthful == [], (
        "%d of %d trials: %d left a state no serial order gives, %d a mixed unit file, "
        "%d a run whose status or message a serial order would not give" % (
            len(untruthful), MEET_TRIALS, sum(1 for u in untruthful if not u[2]),
            sum(1 for u in untruthful if not u[3]), sum(1 for u in untruthful if not u[4])))


@pytest.mark.parametrize("bound_before", [False, True], ids=["fresh", "bound-before"])
def test_bind_and_unbind_of_one_slot_at_once(sb, slots, two_targets, bound_before):
    slot = Slot(sb, slots)
    a, _ = two_targets
    untruthful = []
    never_bound = ("DisableUnitFiles failed: %s\n"
                   "completed with warnings\n" % manager_says(sb, "no_file", slot.unit))
    for trial in range(MEET_TRIALS):
        if bound_before:
            assert slots.bind(str(SLOT), a).returncode == 0
        results = released_together(sb, slots, [(slots.slotbind, [str(SLOT), a]),
                                                (slots.slotunbind, [str(SLOT)])])
        # bind then unbind leaves the slot clean, unbind then bind leaves it
        # bound; a run that failed has no say.
        allowed = allowed_states(results)
        state = ("bound" if slot.bound_to(a) else "clean" if slot.clean() else "other")
        whole = slot.file_bytes() in (None, slot.text(a))
        # An unbind that comes first on a fresh slot finds no unit file to
        # disable and says so; the bind after it then leaves the slot bound.
        said = [results[0][1:] == ("", ""),
                results[1][1:] == ("", "") or (
                    not bound_before and results[1][1:] == ("", never_bound) and state == "bound")]
        quiet = all(ok for ok, (status, _, _) in zip(said, results) if status == 0)
        if state not in allowed or not whole or not quiet:
            untruthful.append((trial, results, state, whole, quiet, slot.describe()))
        slot.reset()
    wrong_state = sum(1 for u in untruthful if u[2] not in allowed_states(u[1]))
    assert untruthful == [], (
        "%d of %d trials: %d left a state no serial order gives, %d a mixed unit file, "
        "%d a successful run with messages of a meeting" % (
            len(untruthful), MEET_TRIALS, wrong_state,
            sum(1 for u in untruthful if not u[3]), sum(1 for u in untruthful if not u[4])))


def allowed_states(results):
    return ["bound"] * (results[0][0] == 0) + ["clean"] * (results[1][0] == 0)


# ------------------------------------------------------------- runs that die

def traced_calls(sb, slots, argv):
    '''The calls of KILL_CALLS that one plain run makes, as (call, K) pairs
    in the order made, K counting that call from the program's start.'''
    log = os.path.join(sb.scratch, "trace")
    res = sb.run(["strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=" + ",".join(KILL_CALLS),
                  "--", *argv], env=slots.env())
    assert res.returncode == 0, res.stderr.decode()
    seen, points = {}, []
    with open(log) as f:
        for line in f:
            m = re.match(r"(?:\d+\s+)?(\w+)\((.*)", line)
            if not m or m.group(1) not in KILL_CALLS:
                continue
            call = m.group(1)
            seen[call] = seen.get(call, 0) + 1
            if call == "openat" and not any(p in m.group(2) for p in OWN_PATHS):
                continue
            points.append((call, seen[call]))
    os.unlink(log)
    return points


def killed_at(sb, slots, argv, call, k):
    res = sb.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                  "inject=%s:signal=SIGKILL:when=%d" % (call, k), "--", *argv],
                 env=slots.env())
    return res.returncode


def _bound(slots, slot, target):
    assert slots.bind(str(SLOT), target).returncode == 0
    assert slot.bound_to(target)


def _stopped(slots, slot, target):
    '''Bound to the target and enabled, but stopped: an admin's retarget.'''
    _bound(slots, slot, target)
    slot.sb.run(["systemctl", "stop", "--", slot.unit], check=True)
    assert not slot.mounted()


# (state before, command, what the old and the new state are)
KILLS = [
    pytest.param("bound", "rebind", id="rebind-of-a-bound-slot"),
    pytest.param("stopped", "retarget", id="retarget-of-a-stopped-slot"),
    pytest.param("bound", "unbind", id="unbind-of-a-bound-slot"),
]


@pytest.mark.parametrize("before, command", KILLS)
def test_killed_run_leaves_old_or_new_and_a_rerun_repairs(sb, slots, two_targets,
                                                          before, command):
    slot = Slot(sb, slots)
    a, b = two_targets
    prepare = {"bound": _bound, "stopped": _stopped}[before]
    target = a if command in ("rebind", "unbind") else b
    if command == "unbind":
        argv, old, new = [slots.slotunbind, str(SLOT)], slot.text(a), None
    else:
        argv, old, new = [slots.slotbind, str(SLOT), target], slot.text(a), slot.text(target)

    prepare(slots, slot, a)
    points = traced_calls(sb, slots, argv)
    slot.reset()
    assert points, "the traced run made none of the calls"

    broken = []
    for call, k in points:
        prepare(slots, slot, a)
        status = killed_at(sb, slots, argv, call, k)
        left = slot.file_bytes()
        problems = []
        if left not in (old, new):
            problems.append("unit file neither old nor new")

        booted = slot.at_next_boot()
        shows = lambda t: booted is not None and same_inode(booted, t)
        if command == "unbind":
            # Half an unbind may leave the file of a unit already disabled:
            # the next boot mounts the slot as before, or not at all.
            if booted is not None and not shows(a):
                problems.append("boot mounted something else")
            if left is None and booted is not None:
                problems.append("boot mounted a slot without a unit file")
        elif not ((left == old and shows(a)) or (left == new and shows(target))):
            problems.append("boot did not mount what the unit file names")
        if command == "retarget":
            # The retarget began on a stopped slot; so does its re-run.
            sb.run(["systemctl", "stop", "--", slot.unit])
        rerun = sb.run(argv, env=slots.env())
        repaired = slot.clean() if command == "unbind" else slot.bound_to(target)
        if rerun.returncode != 0 or not repaired:
            problems.append("re-run did not repair: %r" % (rerun.stderr,))
        if problems:
            broken.append(((call, k), status, problems, slot.describe()))
        slot.reset()
    assert broken == [], "%d of %d kill points" % (len(broken), len(points))


# ------------------------------------------------- what no lock can catch

def test_slot_mounted_by_other_means_during_the_run_is_reported(sb, slots, two_targets):
    # An admin's mount (or a bind under another spelling of the data
    # directory) lands on the slot after the in-use check: the manager then
    # holds the unit active, and its start job ends "done" at once without
    # mounting the target.  The run is held 1 s at its first look into the
    # unit directory after that check (the look at the slot's mount root).
    slot = Slot(sb, slots)
    a, b = two_targets
    argv = [slots.slotbind, str(SLOT), a]
    log = os.path.join(sb.scratch, "trace")
    sb.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=openat,statx", "--", *argv],
           env=slots.env(), check=True)
    with open(log) as f:
        calls = [line for line in f if re.match(r"(?:\d+\s+)?(openat|statx)\(", line)]
    os.unlink(log)
    checked = next(i for i, line in enumerate(calls)
                   if "statx(" in line and '"%s"' % slot.source in line)
    k = 1 + sum(1 for line in calls[:checked] if "openat(" in line) + next(
        i for i, line in enumerate(line for line in calls[checked:] if "openat(" in line)
        if UNIT_DIR in line)
    slot.reset()

    os.makedirs(sb.path(slot.source), exist_ok=True)
    cmd = ["nsenter", "-t", str(sb.pid), "-m", "-p", "--", "strace", "-f", "-qq",
           "-o", "/dev/null", "-e", "inject=openat:delay_enter=1000000:when=%d" % k, "--",
           *argv]
    run = subprocess.Popen(cmd, env=dict(slots.env(), PATH="/usr/sbin:/usr/bin:/sbin:/bin"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)
    sb.run(["mount", "--bind", b, slot.source], check=True)
    try:
        out, err = run.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        jobs = sb.job_list()
        run.kill()
        run.communicate()
        pytest.fail("the held run did not end within 120 s; the manager's jobs then:\n"
                    + jobs, pytrace=False)

    assert (run.returncode, out, err.decode()) == (
        1, b"", "slot %d does not show %s after the start job\n" % (SLOT, a))
    assert slot.shows(b)
