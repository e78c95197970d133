'''slotbind and slotunbind against the Debian systemd itself.

A substitute manager only answers the way we believe systemd answers.  Here
the manager is the real one, so the unit file has to load, the mount has to
happen, and the change records, error texts and job results are systemd's.
'''

import os
import time

import pytest

from conftest import UNIT_DIR, manager_says, mount_points, same_directory, unit_properties


def expect_quiet_success(res):
    assert (res.returncode, res.stdout.decode(), res.stderr.decode()) == (0, "", "")


def test_bind_enables_starts_and_mounts_recursively(sb, slots, target):
    # A mount below the target, made before the bind: only a recursive bind
    # carries it over to the slot.
    below = os.path.join(target, "below")
    os.mkdir(below)
    sb.run(["mount", "-t", "tmpfs", "krd-below", below], check=True)
    sb.run(["sh", "-c", 'echo "on a mount below the target" > "$1/note"', "sh",
            below], check=True)

    expect_quiet_success(slots.bind("7", target))

    unit, source = slots.unit(7), slots.source(7)
    assert unit_properties(sb, unit, "LoadState", "ActiveState", "UnitFileState",
                           "FragmentPath", "Where") == {
        "LoadState": "loaded", "ActiveState": "active", "UnitFileState": "enabled",
        "FragmentPath": UNIT_DIR + "/" + unit, "Where": source}
    assert os.readlink(slots.wants_link(7)) == UNIT_DIR + "/" + unit

    points = mount_points(sb)
    assert source in points
    assert source + "/below" in points
    assert same_directory(sb.path(source), target)
    assert sb.run(["cat", source + "/greeting"]).stdout == b"hello from the target\n"
    assert sb.run(["cat", source + "/below/note"]).stdout == \
        b"on a mount below the target\n"


def test_bind_of_a_slot_already_mounted_sees_its_instant_job(sb, slots, target):
    # The second start job ends as soon as it is queued; a client that
    # listens for JobRemoved only after StartUnit returns never sees it and
    # fails after its 30 s wait.  Binding the same target again is what
    # scripts do to make sure of a slot: it must go on succeeding.
    expect_quiet_success(slots.bind("7", target))
    before = system_state(sb, slots)
    expect_quiet_success(slots.bind("7", target))
    expect_quiet_success(slots.bind("7", target + "/"))
    assert unit_properties(sb, slots.unit(7), "ActiveState") == {"ActiveState": "active"}
    after = system_state(sb, slots)
    assert after["mounts"] == before["mounts"]
    assert same_directory(sb.path(slots.source(7)), target)


def test_unbind_stops_disables_and_removes_everything(sb, slots, target):
    expect_quiet_success(slots.bind("7", target))
    assert slots.source(7) in mount_points(sb)

    expect_quiet_success(slots.unbind("7"))

    assert unit_properties(sb, slots.unit(7), "LoadState", "ActiveState") == {
        "LoadState": "not-found", "ActiveState": "inactive"}
    assert not os.path.lexists(slots.wants_link(7))
    assert not os.path.lexists(slots.unit_file(7))
    assert slots.source(7) not in mount_points(sb)
    # The target itself is left as it was.
    with open(os.path.join(target, "greeting")) as f:
        assert f.read() == "hello from the target\n"


@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_unbind_of_a_slot_never_bound(sb, slots, verbose):
    # systemd 252 refuses DisableUnitFiles for a unit without a file.  That
    # is a failed bus operation, so it is reported and ends in a warning;
    # the unloaded unit and the missing file are not.
    unit, source = slots.unit(5), slots.source(5)
    refusal = "DisableUnitFiles failed: %s\n" % manager_says(sb, "no_file", unit)
    if verbose:
        expected = ("target unit: %s (mount point %s)\n" % (unit, source)
                    + "unit %s not loaded, nothing to stop\n" % unit
                    + refusal
                    + "unit file already absent: %s/%s\n" % (UNIT_DIR, unit)
                    + "completed with warnings\n")
    else:
        expected = refusal + "completed with warnings\n"

    res = slots.unbind(*(["-v"] if verbose else []), "5")

    assert (res.returncode, res.stdout.decode(), res.stderr.decode()) == (0, "", expected)
    assert os.listdir(sb.unit_dir) == []


def test_start_that_really_fails_then_unbind_cleans_up(sb, slots):
    # The manager cannot create a directory below a regular file, so the
    # mount fails and the job ends "failed".
    regular = os.path.join(sb.scratch, "not-a-directory")
    with open(regular, "w") as f:
        f.write("a file\n")
    os.makedirs(slots.source(4))
    unit = slots.unit(4)

    res = slots.bind("4", regular + "/below")

    assert (res.returncode, res.stdout.decode(), res.stderr.decode()) == (
        1, "", "unit %s failed to start: job result=failed\n" % unit)
    assert unit_properties(sb, unit, "ActiveState", "UnitFileState") == {
        "ActiveState": "failed", "UnitFileState": "enabled"}
    assert os.path.exists(slots.unit_file(4))

    # The stop job of a failed unit can end as soon as it is queued; it must
    # still be seen, or the clean-up ends with a time-out warning.
    expect_quiet_success(slots.unbind("4"))
    assert not os.path.lexists(slots.unit_file(4))
    assert not os.path.lexists(slots.wants_link(4))
    assert slots.source(4) not in mount_points(sb)


def system_state(sb, slots):
    '''What a refused bind must leave as it was: the sandbox's mounts, its unit
    files and their contents, every name below the scratch directory, and what
    slot 7 shows inside.'''
    slot = sb.path(slots.source(7))
    shown = sorted(os.listdir(slot)) if os.path.isdir(slot) else os.path.lexists(slot)
    units = {}
    for dirpath, _, filenames in os.walk(sb.unit_dir):
        for path in (os.path.join(dirpath, name) for name in filenames):
            if os.path.islink(path):
                units[path] = os.readlink(path)
            else:
                with open(path, "rb") as f:
                    units[path] = f.read()
    names = []
    for dirpath, dirnames, filenames in os.walk(sb.scratch):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != sb.private_dir]
        names += [(os.path.join(dirpath, n), os.path.isdir(os.path.join(dirpath, n)))
                  for n in dirnames + filenames]
    return {"mounts": sb.mounts(), "units": units, "names": sorted(names), "shown": shown}


def _bound_to_other(sb, slots, target):
    other = os.path.join(sb.scratch, "other")
    os.mkdir(other)
    expect_quiet_success(slots.bind("7", target))
    return other


def _foreign_tmpfs(sb, slots, target):
    os.makedirs(slots.source(7))
    sb.run(["mount", "-t", "tmpfs", "foreign", slots.source(7)], check=True)
    sb.run(["touch", slots.source(7) + "/foreign-file"], check=True)
    return target


def _regular_file(sb, slots, target):
    regular = os.path.join(sb.scratch, "regular")
    with open(regular, "w") as f:
        f.write("a file\n")
    return regular


def _regular_file_slot_present(sb, slots, target):
    os.makedirs(slots.source(7))
    return _regular_file(sb, slots, target)


def _suffixed(suffix):
    def prepare(sb, slots, target):
        os.makedirs(slots.source(7))
        return target + suffix
    return prepare


def _spelled(spelling):
    '''The target spelled in a way that systemd 252 refuses to load in What=
    (it says so only at the start, after the unit was written and enabled)
    or, for bytes that are not UTF-8, to enable.'''
    def prepare(sb, slots, target):
        os.makedirs(slots.source(7))
        return spelling(target)
    return prepare


REALPATH = "target must be given as realpath prints it\n"


def _in_use(slots):
    return "slot 7 is already in use: %s is a mount point\n" % slots.source(7)


NOT_A_DIRECTORY = "target must be a directory\n"
TRAILING = "target must not end with a backslash or white space\n"


# Each of these once ended with status 0 and a slot that did not show the
# target: an active unit's start job ends "done" at once; a foreign mount hides
# the bind and is later taken down by slotunbind; a regular file turns a missing
# slot directory into a file; a final backslash swallows the Where= line and a
# final blank is dropped, so that another directory is mounted.
@pytest.mark.parametrize("prepare, message", [
    pytest.param(_bound_to_other, _in_use, id="rebind"),
    pytest.param(_foreign_tmpfs, _in_use, id="foreign-tmpfs"),
    pytest.param(_regular_file, lambda slots: NOT_A_DIRECTORY, id="regular-file"),
    pytest.param(_regular_file_slot_present, lambda slots: NOT_A_DIRECTORY,
                 id="regular-file-slot-present"),
    pytest.param(_suffixed("\\"), lambda slots: TRAILING, id="backslash"),
    pytest.param(_suffixed(" "), lambda slots: TRAILING, id="space"),
    pytest.param(_suffixed("\t"), lambda slots: TRAILING, id="tab"),
    pytest.param(_spelled(lambda t: t + "/../target"), lambda slots: REALPATH, id="dotdot"),
    pytest.param(_spelled(lambda t: t + "/.."), lambda slots: REALPATH, id="trailing-dotdot"),
    pytest.param(_spelled(lambda t: t + "/" + "n" * 256), lambda slots: REALPATH,
                 id="name-256"),
    pytest.param(_spelled(lambda t: t + ("/" + "d" * 200) * 21), lambda slots: REALPATH,
                 id="path-4096-or-more"),
    pytest.param(_spelled(lambda t: os.fsencode(t) + b"/caf\xe9"), lambda slots: REALPATH,
                 id="not-utf8"),
])
def test_refused_bind_leaves_the_system_as_it_was(sb, slots, target, prepare, message):
    asked = prepare(sb, slots, target)
    before = system_state(sb, slots)

    res = slots.bind("7", asked)

    assert (res.returncode, res.stdout.decode(), res.stderr.decode()) == (
        1, "", message(slots))
    assert system_state(sb, slots) == before


def _linked_data_directory(scratch):
    os.symlink(scratch + "/data", scratch + "/linked-data")
    return scratch + "/linked-data", scratch + "/data"


def _link_above(scratch):
    os.symlink(".", scratch + "/up")
    return scratch + "/up/data", scratch + "/data"


def _linked_filestore(scratch):
    os.makedirs(scratch + "/store/filestore")
    os.symlink(scratch + "/store/filestore", scratch + "/data/filestore")
    return scratch + "/data", scratch + "/store"


# The manager finds "Mount path ... is not canonical (contains a symlink)"
# only when it starts the unit: such a bind once ended with status 1, the
# unit written, enabled and failed, and slotunbind left to clean up.
@pytest.mark.parametrize("prepare", [_linked_data_directory, _link_above, _linked_filestore],
                         ids=["data-directory", "relative-above", "filestore"])
def test_slot_through_a_link_is_refused_and_its_canonical_spelling_binds(sb, slots, target,
                                                                         prepare):
    linked, canonical = prepare(sb.scratch)
    slots.datadir = linked
    before = system_state(sb, slots)

    res = slots.bind("7", target)

    assert (res.returncode, res.stdout.decode(), res.stderr.decode()) == (
        1, "", "slot 7 cannot be mounted: %s goes through a symbolic link\n" % slots.source(7))
    assert system_state(sb, slots) == before
    assert unit_properties(sb, slots.unit(7), "LoadState") == {"LoadState": "not-found"}

    # The same directory, spelled without the link, binds; the slot then
    # shows the target whichever way it is reached.
    slots.datadir = canonical
    expect_quiet_success(slots.bind("7", target))
    assert unit_properties(sb, slots.unit(7), "ActiveState", "UnitFileState") == {
        "ActiveState": "active", "UnitFileState": "enabled"}
    assert slots.source(7) in mount_points(sb)
    assert same_directory(sb.path(slots.source(7)), target)
    assert sb.run(["cat", linked + "/filestore/7/greeting"]).stdout == \
        b"hello from the target\n"
    expect_quiet_success(slots.unbind("7"))
    assert os.listdir(sb.unit_dir) == []


def test_verbose_shows_the_managers_change_records(sb, slots, target):
    unit, source = slots.unit(7), slots.source(7)
    unit_file = "%s/%s" % (UNIT_DIR, unit)
    link = "%s/multi-user.target.wants/%s" % (UNIT_DIR, unit)

    bound = slots.bind("-v", "7", target)
    unbound = slots.unbind("-v", "7")

    assert (bound.returncode, bound.stdout.decode(), bound.stderr.decode()) == (0, "", (
        "wrote unit file: %s\n" % unit_file
        + "symlink: %s -> %s\n" % (link, unit_file)
        + "mount unit %s enabled and started\n" % unit))
    assert (unbound.returncode, unbound.stdout.decode(), unbound.stderr.decode()) == (0, "", (
        "target unit: %s (mount point %s)\n" % (unit, source)
        + "unlink: %s -> \n" % link
        + "removed unit file: %s\n" % unit_file))


# Data directories with bytes that the naming rules escape or drop, below the
# scratch directory, because everything else is read-only in the sandbox.
NAMING_CASES = [
    pytest.param("/my-data", 12, id="hyphen"),
    pytest.param("/my data", 3, id="space"),
    pytest.param("//./data/", 0, id="unnormalised"),
    pytest.param("/a:b_c", 42, id="passthrough"),
    pytest.param("/.../x", 6, id="three-dots"),
    pytest.param("/.store", 2, id="dot-component"),
    pytest.param("/data%1", 5, id="percent"),
    pytest.param("/a\\b", 9, id="backslash"),
    pytest.param("/dätä", 1, id="utf8"),
]


def managers_mount_unit(sb, where):
    '''The Id of the mount unit that the manager holds for a mount point.'''
    out = sb.run(["systemctl", "show", "-p", "Where", "-p", "Id", "--", "*.mount"],
                 check=True)
    for block in out.stdout.decode().split("\n\n"):
        props = dict(line.partition("=")[::2] for line in block.splitlines())
        if props.get("Where") == where:
            return props["Id"]
    return None


@pytest.mark.parametrize("suffix, slot", NAMING_CASES)
def test_derived_unit_name_is_the_managers_name_for_the_mount(sb, slots, target,
                                                             suffix, slot):
    slots.datadir = sb.scratch + suffix
    source = slots.source(slot)
    where = "/" + "/".join(c for c in source.split("/") if c not in ("", "."))

    res = slots.bind("-v", str(slot), target)

    assert res.returncode == 0, res.stderr.decode()
    last = res.stderr.decode().splitlines()[-1]
    assert last.startswith("mount unit ") and last.endswith(" enabled and started")
    derived = last[len("mount unit "):-len(" enabled and started")]
    assert managers_mount_unit(sb, where) == derived
    assert unit_properties(sb, derived, "ActiveState", "FragmentPath") == {
        "ActiveState": "active", "FragmentPath": "%s/%s" % (UNIT_DIR, derived)}

    # slotunbind derives the same name again from the same data directory.
    expect_quiet_success(slots.unbind(str(slot)))
    assert os.listdir(sb.unit_dir) == []
    assert where not in mount_points(sb)


@pytest.mark.parametrize("name", [
    pytest.param("my target", id="space"),
    pytest.param("50%off", id="percent"),
    pytest.param("a\\b", id="backslash"),
    pytest.param("tab\there", id="tab"),
    pytest.param("dätä", id="utf8"),
    pytest.param("trailing/", id="trailing-slash"),
    # Spellings that the manager loads, and mounts as the kernel reads them.
    pytest.param("dot/./in", id="dot"),
    pytest.param("double//slash", id="double-slash"),
    pytest.param("trailing-dot/.", id="trailing-dot"),
    pytest.param("n" * 255, id="name-255"),
])
def test_target_with_unusual_bytes_is_the_directory_bound(sb, slots, name):
    # The unit file carries the target as written ("%" doubled); the manager
    # must read it back as the same directory.
    target = os.path.join(sb.scratch, name)
    os.makedirs(target)
    with open(os.path.join(target, "name"), "w") as f:
        f.write(name)

    expect_quiet_success(slots.bind("3", target))

    assert same_directory(sb.path(slots.source(3)), target)
    assert sb.run(["cat", slots.source(3) + "/name"]).stdout.decode() == name
    expect_quiet_success(slots.unbind("3"))
    assert slots.source(3) not in mount_points(sb)


def test_bind_of_a_masked_slot_leaves_the_null_device_alone(sb, slots, target):
    # A masked unit file is a link to /dev/null, and opening the unit file
    # follows it. The sandbox's /dev is its own, so the device here is not
    # the host's.
    unit = slots.unit(7)
    sb.run(["systemctl", "mask", "--", unit], check=True)

    res = slots.bind("7", target)

    assert (res.returncode, res.stdout.decode(), res.stderr.decode()) == (
        1, "", "EnableUnitFiles failed: %s\n" % manager_says(sb, "masked",
                                                            UNIT_DIR + "/" + unit))
    assert sb.run(["stat", "-c", "%F %a %t:%T", "/dev/null"]).stdout == \
        b"character special file 666 1:3\n"
    assert os.readlink(slots.unit_file(7)) == "/dev/null"
    assert slots.source(7) not in mount_points(sb)


def test_start_job_that_outlives_the_wait_is_cancelled(sb, slots, target):
    # A drop-in orders the slot's mount after a oneshot that takes 40 s, so
    # that the start job waits in the queue past slotbind's 30 s.  A job left
    # there would mount the slot once the oneshot ended, after the run had
    # reported its failure.
    unit = slots.unit(7)
    with open(os.path.join(sb.unit_dir, "krd-slow.service"), "w") as f:
        # Without default dependencies: 257 leaves out a unit that would
        # come after sysinit.target, which the sandbox does not have.
        f.write("[Unit]\nDefaultDependencies=no\n\n"
                "[Service]\nType=oneshot\nExecStart=/bin/sleep 40\n")
    os.mkdir(os.path.join(sb.unit_dir, unit + ".d"))
    with open(os.path.join(sb.unit_dir, unit + ".d", "after-slow.conf"), "w") as f:
        f.write("[Unit]\nWants=krd-slow.service\nAfter=krd-slow.service\n")

    res = slots.bind("7", target)

    assert (res.returncode, res.stdout.decode(), res.stderr.decode()) == (
        1, "", "waiting for start job failed: Connection timed out\n"
               "start job of %s cancelled\n" % unit)
    assert unit_properties(sb, unit, "ActiveState", "UnitFileState", "Job") == {
        "ActiveState": "inactive", "UnitFileState": "enabled", "Job": ""}
    # The oneshot runs on to its end; afterwards nothing is queued, and the
    # slot is still empty.
    deadline = time.monotonic() + 60
    while unit_properties(sb, "krd-slow.service", "ActiveState")["ActiveState"] != "inactive":
        assert time.monotonic() < deadline, "the 40 s oneshot did not end within 60 s"
        time.sleep(0.5)
    jobs = sb.run(["systemctl", "list-jobs", "--no-legend"], check=True).stdout
    assert jobs == b""
    assert slots.source(7) not in mount_points(sb)
    assert unit_properties(sb, unit, "ActiveState", "UnitFileState") == {
        "ActiveState": "inactive", "UnitFileState": "enabled"}


def test_unbind_with_the_bus_stopped_then_again_as_the_page_shows(sb, slots, target):
    # slotunbind(8)'s example, step by step: the bus stopped by its own
    # units, the unbind that can only delete the file, the bus started
    # again, and the run that finishes the release.
    expect_quiet_success(slots.bind("7", target))
    sb.run(["systemctl", "stop", "dbus.socket", "dbus.service"], check=True)

    res = slots.unbind("7")

    assert (res.returncode, res.stdout.decode(), res.stderr.decode()) == (
        0, "", "failed to connect to system bus: Connection refused "
               "(skipping stop/disable/reload)\ncompleted with warnings\n")
    assert not os.path.lexists(slots.unit_file(7))
    assert slots.source(7) in mount_points(sb)

    sb.run(["systemctl", "start", "dbus.socket", "dbus.service"], check=True)
    res = slots.unbind("7")

    expect_quiet_success(res)
    assert slots.source(7) not in mount_points(sb)
    assert not os.path.lexists(slots.wants_link(7))
