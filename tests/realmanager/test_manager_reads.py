'''What the real manager, 252 and 257 alike, makes of what slotbind leaves:
its unit files read back as written, no unit left changed on disk, and the
targets slotbind refuses being exactly those the manager cannot mount.'''

import json
import os

import pytest

from conftest import (MANAGER_TEXTS, SOURCE_DIR, UNIT_DIR, mount_points, page_quote,
                      same_directory, unit_properties)

UNTOUCHED = "dbus.service"


def need_daemon_reload(sb, units):
    return {u: unit_properties(sb, u, "NeedDaemonReload")["NeedDaemonReload"] for u in units}


def bus_property(sb, unit, name):
    '''A unit's property as the manager holds it, not as systemctl prints it.'''
    def busctl(*args):
        out = sb.run(["busctl", "--json=short", *args], check=True).stdout
        return json.loads(out)["data"]
    path = busctl("call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                  "org.freedesktop.systemd1.Manager", "LoadUnit", "s", unit)[0]
    return busctl("get-property", "org.freedesktop.systemd1", path,
                  "org.freedesktop.systemd1.Unit", name)


def verify(sb, unit):
    '''systemd-analyze verify of a unit file in the sandbox's unit directory,
    over the sandbox's own unit path: its status and all it printed.'''
    res = sb.run(["systemd-analyze", "verify", "--man=no", UNIT_DIR + "/" + unit],
                 env={"SYSTEMD_UNIT_PATH": UNIT_DIR + ":/run/krd-sandbox/units"})
    return res.returncode, (res.stdout + res.stderr).decode(errors="backslashreplace")


def test_no_unit_is_left_changed_on_disk(sb, slots, target):
    # 257 marks the slot's unit, multi-user.target and units the run never
    # touched as changed on disk after an enable with no reload after it.
    regular = os.path.join(sb.scratch, "not-a-directory")
    with open(regular, "w") as f:
        f.write("a file\n")
    units = [slots.unit(4), "multi-user.target", UNTOUCHED]
    seen = {}
    for step, res in (("first bind", lambda: slots.bind("4", target)),
                      ("re-bind", lambda: slots.bind("4", target))):
        assert res().returncode == 0, step
        seen[step] = need_daemon_reload(sb, units)
    assert slots.unbind("4").returncode == 0
    seen["unbind"] = need_daemon_reload(sb, units)
    # A start that fails: nothing can be made below a regular file.
    failed = slots.bind("5", regular + "/below")
    assert failed.returncode == 1, failed.stderr
    seen["failed start"] = need_daemon_reload(sb, [slots.unit(5)] + units[1:])

    assert {step: set(flags.values()) for step, flags in seen.items()} == {
        "first bind": {"no"}, "re-bind": {"no"}, "unbind": {"no"}, "failed start": {"no"}}, seen


# Targets with each byte that the RequiresMountsFor= line reads otherwise
# than What= does.
QUOTED_TARGETS = [
    pytest.param("my target", id="space"),
    pytest.param("tab\there", id="tab"),
    pytest.param('say "hi"', id="double-quote"),
    pytest.param("it's", id="single-quote"),
    pytest.param("a\\b", id="backslash"),
    pytest.param("50%off", id="percent"),
    pytest.param("%n%%", id="percent-specifiers"),
    pytest.param("d\u00e4t\u20ac\U0001f4c1", id="utf8"),
    pytest.param("-lead", id="leading-dash"),
    pytest.param("ctl\x01\x1f\x7f", id="control-bytes"),
    pytest.param("a \"b\" 'c' \\d %e\tf", id="all"),
]


@pytest.mark.parametrize("name", QUOTED_TARGETS)
def test_requires_mounts_for_names_the_target_as_one_path(sb, slots, name):
    target = os.path.join(sb.scratch, name)
    os.makedirs(target)
    res = slots.bind("3", target)
    assert (res.returncode, res.stderr.decode()) == (0, "")
    unit = slots.unit(3)

    assert verify(sb, unit) == (0, "")
    # Besides the target, the manager adds the mount point's parent itself.
    paths = bus_property(sb, unit, "RequiresMountsFor")
    assert sorted(paths) == sorted([target, os.path.dirname(slots.source(3))])
    assert same_directory(sb.path(slots.source(3)), target)


# Every kind of unit file slotbind writes: plain, with the target quoted on
# its RequiresMountsFor= line, with "%" doubled in the target and in the slot
# directory, with a data directory spelled unnormalised, and each again on a
# re-bind over a file of another target.
UNIT_KINDS = [
    pytest.param("data", "plain", id="plain"),
    pytest.param("data", "quoted target", id="quoted"),
    pytest.param("data", "50%off", id="percent-target"),
    pytest.param("da%ta", "plain", id="percent-datadir"),
    pytest.param("./data//", "plain", id="unnormalised-datadir"),
    pytest.param("da ta", "my \"odd\" \\ target%", id="odd-datadir-and-target"),
]


@pytest.mark.parametrize("datadir, name", UNIT_KINDS)
def test_every_kind_of_unit_file_verifies_clean(sb, slots, datadir, name):
    os.makedirs(os.path.join(sb.scratch, datadir), exist_ok=True)
    slots.datadir = os.path.join(sb.scratch, datadir)
    first = os.path.join(sb.scratch, "first")
    target = os.path.join(sb.scratch, name)
    os.makedirs(first, exist_ok=True)
    os.makedirs(target, exist_ok=True)
    unit = slots.unit(6)
    for run in (first, target):
        res = slots.bind("6", run)
        assert (res.returncode, res.stderr.decode()) == (0, "")
        assert verify(sb, unit) == (0, ""), run
        assert unit_properties(sb, unit, "LoadState", "ActiveState") == {
            "LoadState": "loaded", "ActiveState": "active"}
        if run == first:
            assert slots.unbind("6").returncode == 0


def hand_written_unit_mounts(sb, slots, slot, target):
    '''Whether the manager loads and mounts a unit written by hand for target,
    in the syntax each line takes, through systemctl as an admin would.'''
    unit = slots.unit(slot)
    escaped = target.replace("%", "%%")
    quoted = '"%s"' % escaped.replace("\\", "\\\\").replace('"', '\\"')
    text = ("[Unit]\nRequiresMountsFor=%s\n\n[Mount]\nWhat=%s\nWhere=%s\nType=none\n"
            "Options=rbind\n" % (quoted, escaped, slots.source(slot)))
    with open(os.path.join(sb.unit_dir, unit), "wb") as f:
        f.write(text.encode("utf-8", "surrogateescape"))
    try:
        sb.run(["systemctl", "daemon-reload"], check=True)
        started = sb.run(["systemctl", "start", "--", unit], timeout=60).returncode == 0
        mounted = slots.source(slot) in mount_points(sb)
        sb.run(["systemctl", "stop", "--", unit], timeout=60)
        return started and mounted
    finally:
        os.remove(os.path.join(sb.unit_dir, unit))
        sb.run(["systemctl", "daemon-reload"], check=True)


NAME_MAX = 255
# Targets below the scratch directory, by name: what slotbind must accept
# (True) or refuse (False), each checked against the manager.
TARGET_FORMS = [
    ("plain", "plain", True),
    ("control bytes", "c\x01\x1b\x7f", True),
    ("U+FFFD", "r\ufffd", True),
    ("U+FDCF", "a\ufdcf", True),
    ("U+FDF0", "a\ufdf0", True),
    ("U+10FFFD", "a\U0010fffd", True),
    ("U+1FFFD", "a\U0001fffd", True),
    ("U+FFFE", "a\ufffe", False),
    ("U+FFFF", "a\uffff", False),
    ("U+FDD0", "a\ufdd0", False),
    ("U+FDEF", "a\ufdef", False),
    ("U+1FFFF", "a\U0001ffff", False),
    ("U+10FFFF", "a\U0010ffff", False),
    ("not UTF-8", os.fsdecode(b"a\xff"), False),
    ("surrogate", os.fsdecode(b"a\xed\xa0\x80"), False),
    ("name of 255 bytes", "n" * NAME_MAX, True),
    ("dot-dot", "x/../plain", False),
]
REFUSAL = "target must be given as realpath prints it\n"


def test_refused_targets_are_those_the_manager_cannot_mount(sb, slots):
    os.makedirs(os.path.join(sb.scratch, "x"))
    wrong = []
    for slot, (label, name, accepted) in enumerate(TARGET_FORMS):
        target = os.path.join(sb.scratch, name)
        if ".." not in name:
            os.makedirs(target)
        res = slots.bind(str(slot), target)
        err = res.stderr.decode(errors="surrogateescape")
        said = (res.returncode, err) == (0, "") if accepted else \
            (res.returncode, err) == (1, REFUSAL)
        if res.returncode == 0:
            assert slots.unbind(str(slot)).returncode == 0
        mounts = hand_written_unit_mounts(sb, slots, slot, target)
        if not said or mounts != accepted:
            wrong.append((label, res.returncode, err, "manager mounts" if mounts
                          else "manager does not mount"))
    assert os.listdir(sb.unit_dir) == []
    assert wrong == []


@pytest.mark.parametrize("manager", sorted(MANAGER_TEXTS))
@pytest.mark.parametrize("page, what", [("slotunbind.8.in", "no_file"),
                                        ("slotbind.8.in", "masked")])
def test_the_pages_quote_each_managers_own_text(manager, page, what):
    # The texts above are the ones the tests see each manager send.
    with open(SOURCE_DIR / "man" / page) as f:
        assert page_quote(manager, what) in f.read()
