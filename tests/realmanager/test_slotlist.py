'''slotlist against the Debian systemd itself.

The listing is only as good as what it asks: the manager's own view of its
units (over the bus), the kernel's mount table and lock table, and the unit
files on disk.  Each slot state is made here the way an admin's day makes it,
with the real tools and the real manager, and the listing must name it.

The sandbox boots as a machine does, with multi-user.target started, so that
an enabled unit stays loaded when it is stopped, as it does on a host.
'''

import json
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import booted, program, slots_in

SLOT_COUNT = 100


@pytest.fixture
def msb():
    yield from booted(multi_user=True)


@pytest.fixture
def lslots(msb):
    return slots_in(msb)


def directory(sb, name):
    path = os.path.join(sb.scratch, name)
    os.mkdir(path)
    return path


def slotlist(slots, *args, user=None):
    argv = [program("slotlist"), *args]
    if user is not None:
        # A copy the caller can reach: the build may lie in root's 0700 home.
        copy = os.path.join(slots.sb.scratch, "slotlist")
        if not os.path.exists(copy):
            shutil.copy(argv[0], copy)
            os.chmod(copy, 0o755)
        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                copy, *args]
    res = slots.sb.run(argv, env=slots.env())
    return res.returncode, res.stdout.decode(), res.stderr.decode()


def listing_json(slots, *args, user=None):
    status, out, err = slotlist(slots, "--json", *args, user=user)
    assert err == ""
    return status, {o["slot"]: o for o in json.loads(out)}


def parse_table(text):
    '''The rows of the listing, each with its drift lines, by slot.'''
    lines = text.splitlines()
    assert re.split(r"\s{2,}", lines[0]) == [
        "SLOT", "STATE", "TARGET", "ACTIVE", "ENABLED", "MOUNTED"]
    rows = {}
    current = None
    for line in lines[1:]:
        if line[:1].isdigit():
            fields = re.split(r"\s{2,}", line)
            current = {"fields": fields[1:], "drift": []}
            rows[int(fields[0])] = current
        else:
            assert line.lstrip().startswith("drift: "), line
            current["drift"].append(line.lstrip()[len("drift: "):])
    return rows


def write_unit_like(slots, model_slot, slot, target):
    '''The file slotbind would write for slot and target, put there without
    the manager being told: a bind that was killed after its write, or an
    admin's copy.'''
    with open(slots.unit_file(model_slot)) as f:
        text = f.read()
    text = text.replace(slots.source(model_slot), slots.source(slot))
    text = re.sub(r"(?m)^(What|RequiresMountsFor)=.*$", r"\1=" + target, text)
    text = text.replace("slot %d " % model_slot, "slot %d " % slot)
    with open(slots.unit_file(slot), "w") as f:
        f.write(text)
    os.chmod(slots.unit_file(slot), 0o644)


def test_five_slots_in_five_states_are_each_named(msb, lslots):
    sb, slots = msb, lslots
    t1, t3, t5, other = (directory(sb, n) for n in ("t1", "t3", "t5", "other"))
    regular = os.path.join(sb.scratch, "a-file")
    with open(regular, "w") as f:
        f.write("not a directory\n")

    # 1 bound; 2 a start that failed; 3 enabled, then stopped by an admin;
    # 4 a unit file the manager was never told of; 5 bound, then another
    # directory mounted over it.
    assert slots.bind("1", t1).returncode == 0
    assert slots.bind("2", regular + "/below").returncode == 1
    assert slots.bind("3", t3).returncode == 0
    sb.run(["systemctl", "stop", "--", slots.unit(3)], check=True)
    write_unit_like(slots, 1, 4, t1)
    assert slots.bind("5", t5).returncode == 0
    sb.run(["mount", "--bind", other, slots.source(5)], check=True)
    # findmnt's own words for what slot 5 shows now: the file system's
    # source and, in brackets, the directory of it that is mounted.
    shown5 = sb.run(["findmnt", "-n", "-o", "SOURCE", "--", slots.source(5)],
                    check=True).stdout.decode().splitlines()[-1]
    assert shown5.endswith("[%s]" % other)

    status, out, err = slotlist(slots)

    assert (status, err) == (1, "")
    rows = parse_table(out)
    assert rows == {
        1: {"fields": ["bound", t1, "active", "enabled", t1], "drift": []},
        2: {"fields": ["drifting", regular + "/below", "failed", "enabled", "-"],
            "drift": ["enabled but not mounted"]},
        3: {"fields": ["drifting", t3, "inactive", "enabled", "-"],
            "drift": ["enabled but not mounted"]},
        4: {"fields": ["drifting", t1, "-", "disabled", "-"],
            "drift": ["the manager has not loaded the unit file"]},
        5: {"fields": ["drifting", t5, "active", "enabled", shown5],
            "drift": ["another target is mounted: %s, not %s" % (shown5, t5)]},
    }

    status, objects = listing_json(slots)
    assert status == 1
    expected = {
        1: ("bound", t1, "loaded", "active", "mounted", "enabled", t1, []),
        2: ("drifting", regular + "/below", "loaded", "failed", "failed", "enabled", None,
            ["enabled-not-mounted"]),
        3: ("drifting", t3, "loaded", "inactive", "dead", "enabled", None,
            ["enabled-not-mounted"]),
        4: ("drifting", t1, None, None, None, "disabled", None, ["not-loaded"]),
        5: ("drifting", t5, "loaded", "active", "mounted", "enabled", shown5,
            ["other-target"]),
    }
    assert set(objects) == set(expected)
    for slot, (state, target, load, active, sub, enablement, mounted, drift) in \
            expected.items():
        assert objects[slot] == {
            "slot": slot, "state": state, "unit": slots.unit(slot),
            "unit_file": "/etc/systemd/system/" + slots.unit(slot), "target": target,
            "load_state": load, "active_state": active, "sub_state": sub,
            "enablement": enablement, "mounted": mounted, "lock": None, "drift": drift}

    # Named slots only, a free one among them; the status is theirs.
    status, objects = listing_json(slots, "1", "9")
    assert status == 0
    assert objects[9]["state"] == "free" and objects[9]["unit_file"] is None
    assert sorted(objects) == [1, 9]
    assert slotlist(slots, "-q", "1") == (0, "", "")
    assert slotlist(slots, "-q", "1", "3") == (1, "", "")

    # Any user sees the same, without the right to read the lock files.
    assert listing_json(slots, user=65534) == listing_json(slots)


def test_a_unit_file_changed_after_the_manager_loaded_it(msb, lslots):
    sb, slots = msb, lslots
    t6, t6b = directory(sb, "t6"), directory(sb, "t6b")
    assert slots.bind("6", t6).returncode == 0
    assert listing_json(slots, "6")[1][6]["drift"] == []

    # The file's clock ticks coarsely; step past the manager's reload. An
    # edit that keeps the target (Options=, say) is a change all the same.
    time.sleep(0.05)
    write_unit_like(slots, 6, 6, t6)
    status, objects = listing_json(slots, "6")
    assert (status, objects[6]["drift"], objects[6]["state"]) == (
        1, ["changed-on-disk"], "drifting")
    write_unit_like(slots, 6, 6, t6b)
    status, objects = listing_json(slots, "6")
    assert (status, objects[6]["drift"], objects[6]["target"]) == (
        1, ["changed-on-disk", "other-target"], t6b)

    # Reloaded, the manager holds the new file, but the mount is still the
    # old target's until the unit is restarted.
    sb.run(["systemctl", "daemon-reload"], check=True)
    status, objects = listing_json(slots, "6")
    assert (status, objects[6]["drift"], objects[6]["mounted"]) == (
        1, ["other-target"], objects[6]["mounted"])
    assert objects[6]["mounted"] != t6b


def test_a_mount_without_a_unit_file(msb, lslots):
    sb, slots = msb, lslots
    elsewhere = directory(sb, "elsewhere")
    os.makedirs(slots.source(8))
    sb.run(["mount", "--bind", elsewhere, slots.source(8)], check=True)

    status, out, err = slotlist(slots)

    assert (status, err) == (1, "")
    rows = parse_table(out)
    assert list(rows) == [8]
    assert rows[8]["fields"][:2] == ["drifting", "-"]
    assert rows[8]["drift"] == ["mounted without a unit file"]
    assert listing_json(slots)[1][8]["drift"] == ["mount-without-unit-file"]


def test_a_held_lock_names_its_run_and_a_record_left_behind_does_not(msb, lslots):
    sb, slots = msb, lslots
    t7 = directory(sb, "t7")
    lock_file = sb.path("/run/korandi/" + slots.unit(7))
    # The run holds its lock while its connection to the bus waits 3 s.
    cmd = sb.enter + ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                      "inject=connect:delay_enter=3000000:when=1", "--",
                      program("slotbind"), "7", t7]
    run = subprocess.Popen(cmd, env=dict(slots.env(), PATH="/usr/sbin:/usr/bin:/sbin:/bin"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        record = ""
        while not record.endswith(" slotbind\n") and time.monotonic() < deadline:
            time.sleep(0.02)
            try:
                # The holder's line, before the NUL that ends what older
                # builds read of the record.
                with open(lock_file) as f:
                    record = f.read().split("\0")[0]
            except FileNotFoundError:
                pass
        pid = int(record.split()[0])

        status, objects = listing_json(slots, "7")
        assert status == 1
        assert objects[7]["lock"] == {"pid": pid, "tool": "slotbind"}
        assert "locked" in objects[7]["drift"]
        rows = parse_table(slotlist(slots, "7")[1])
        assert "locked by slotbind (PID %d)" % pid in rows[7]["drift"]
        # Without the right to read the record, the kernel's word for the
        # holder and its own name.
        assert listing_json(slots, "7", user=65534)[1][7]["lock"] == {
            "pid": pid, "tool": "slotbind"}
    finally:
        out, err = run.communicate(timeout=120)
    assert (run.returncode, err) == (0, b"")

    # The run empties its record as it lets go.  A killed run's record
    # stays (here one as an older build leaves it), and nobody holds the
    # lock: the listing names none.
    with open(lock_file) as f:
        assert f.read() == ""
    with open(lock_file, "w") as f:
        f.write("%d slotbind\n" % pid)
    status, objects = listing_json(slots, "7")
    assert (status, objects[7]["lock"], objects[7]["drift"], objects[7]["state"]) == (
        0, None, [], "bound")


def test_one_bus_call_each_for_all_hundred_slots(msb, lslots):
    '''Whatever the number of slots, the listing asks the manager the same
    three things: the units it holds, their files' enablement, and when it
    last loaded its units.'''
    sb, slots = msb, lslots
    t1 = directory(sb, "t1")
    assert slots.bind("1", t1).returncode == 0
    log = os.path.join(sb.scratch, "monitor.json")
    # The host's busctl watches the sandbox's bus from outside, through its
    # socket: 257's busctl, writing to a file, holds its output back.
    with open(log, "w") as out:
        monitor = subprocess.Popen(
            ["busctl", "--address=" + sb.bus_address, "monitor", "--json=short"],
            stdout=out, stderr=subprocess.DEVNULL)
    try:
        # The monitor is in place once it shows a call made after it.
        deadline = time.monotonic() + 30
        while not _shows_ping(log):
            assert monitor.poll() is None and time.monotonic() < deadline, \
                "busctl monitor never showed a call"
            sb.run(["busctl", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.Peer", "Ping"])
            time.sleep(0.1)
        status, _, err = slotlist(slots)
        assert (status, err) == (0, "")
        time.sleep(0.3)
    finally:
        monitor.terminate()
        monitor.wait(timeout=30)

    with open(log) as f:
        messages = [json.loads(line) for line in f if line.strip()]
    hello = [m for m in messages if m.get("type") == "method_call"
             and m.get("member") == "Hello"]
    # The bus stamps each call with its sender's unique name, the Hello too;
    # the last Hello is the listing's (the Pings' connections came first).
    sender = hello[-1]["sender"]
    calls = [m for m in messages if m.get("type") == "method_call"
             and m.get("sender") == sender]
    assert [(c["destination"], c["member"]) for c in calls] == [
        ("org.freedesktop.DBus", "Hello"),
        ("org.freedesktop.systemd1", "ListUnitsByPatterns"),
        ("org.freedesktop.systemd1", "ListUnitFilesByPatterns"),
        ("org.freedesktop.systemd1", "Get"),
    ]
    names = [slots.unit(0), slots.unit(1), slots.unit(99)]
    for call in calls[1:3]:
        states, patterns = call["payload"]["data"]
        assert states == [] and len(patterns) == SLOT_COUNT
        assert [patterns[0], patterns[1], patterns[99]] == names
    assert calls[3]["payload"]["data"] == [
        "org.freedesktop.systemd1.Manager", "UnitsLoadTimestamp"]


def _shows_ping(log: str) -> bool:
    with open(log) as f:
        return any('"Ping"' in line for line in f)


@pytest.mark.parametrize("args, env, expected", [
    (["100"], {}, "slot out of range (must be 0-99): 100\n"),
    (["x"], {}, "invalid slot: x\n"),
    ([], {"KRD_DATADIR": "relative"}, "bad setup\n"),
    ([], {"KRD_DATADIR": "/srv/../data"},
     "failed to derive unit name from /srv/../data/filestore/0\n"),
], ids=["out-of-range", "not-a-number", "relative-datadir", "dotdot-datadir"])
def test_refusals_before_the_bus(msb, lslots, args, env, expected):
    res = msb.run([program("slotlist"), *args], env={**lslots.env(), **env})
    assert (res.returncode, res.stdout, res.stderr.decode()) == (2, b"", expected)


def test_without_a_bus(msb, lslots):
    res = msb.run([program("slotlist")],
                  env={**lslots.env(), "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert (res.returncode, res.stdout, res.stderr.decode()) == (
        2, b"", "failed to connect to system bus: No such file or directory\n")


# slotlist(8)'s script, word for word but for the slot number.
PAGE_SCRIPT = r'''
state=$(slotlist --json "$1" | sed -n 's/.*"state": "\([a-z]*\)".*/\1/p')
slotunbind "$1"
[ "$state" = free ] && echo "slot $1 was not bound"
'''


def test_the_pages_script_tells_a_released_slot_from_one_never_bound(msb, lslots):
    sb, slots = msb, lslots
    assert slots.bind("3", directory(sb, "t3")).returncode == 0
    tools = os.path.dirname(program("slotlist"))
    env = dict(slots.env(), PATH=tools + ":/usr/sbin:/usr/bin:/sbin:/bin")
    for slot, said in ((3, ""), (4, "slot 4 was not bound\n")):
        res = sb.run(["sh", "-c", PAGE_SCRIPT, "sh", str(slot)], env=env)
        assert (res.returncode, res.stdout.decode()) == (0 if said else 1, said)
    # Released or never bound, the slot is free afterwards.
    assert [o["state"] for o in listing_json(slots, "3", "4")[1].values()] == ["free", "free"]
