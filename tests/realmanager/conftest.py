'''Fixtures for the tests against the real service manager.

Each test gets a systemd of its own, booted as PID 1 of fresh namespaces by
tests/rig/sandbox.py, and a scratch directory that is the only writable place
of the host inside it.  The slot tools run inside through nsenter, as root,
with KRD_DATADIR in the scratch directory; they reach the sandbox's manager
as the ordinary system bus.

The session takes a snapshot of the host before the first test; the last
test of the session compares the host with it.
'''

import contextlib
import os
import subprocess
from pathlib import Path

import pytest

import hostcheck
import sandbox

UNIT_DIR = "/etc/systemd/system"
WANTS_DIR = UNIT_DIR + "/multi-user.target.wants"
SOURCE_DIR = Path(os.environ.get("KRD_SOURCE_DIR",
                                 Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("KRD_BUILD_DIR", SOURCE_DIR / "build"))
HOST_CHECK_TEST = "test_host_is_unchanged_after_the_session"


def program(name):
    path = BUILD_DIR / "slotbind" / name
    if not os.access(path, os.X_OK):
        pytest.fail("%s is not built (run scripts/build.sh or set KRD_BUILD_DIR)"
                    % path, pytrace=False)
    return str(path)


def unit_name_for(path):
    '''The manager's own name for a mount point, from systemd-escape.'''
    out = subprocess.run(["systemd-escape", "--path", "--suffix=mount", "--", path],
                         stdout=subprocess.PIPE, check=True)
    return os.fsdecode(out.stdout.rstrip(b"\n"))


class Slots:
    '''The slot tools, run inside one sandbox with one data directory.'''

    def __init__(self, sb, datadir):
        self.sb = sb
        self.datadir = datadir
        self.slotbind = program("slotbind")
        self.slotunbind = program("slotunbind")

    def env(self):
        env = {"KRD_DATADIR": self.datadir}
        # A sanitizer build reports through these; keep its settings.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def bind(self, *args):
        return self.sb.run([self.slotbind, *args], env=self.env())

    def unbind(self, *args):
        return self.sb.run([self.slotunbind, *args], env=self.env())

    def source(self, slot):
        return "%s/filestore/%d" % (self.datadir, slot)

    def unit(self, slot):
        return unit_name_for(self.source(slot))

    def unit_file(self, slot):
        '''Where the sandbox's unit file lies, seen from the host.'''
        return os.path.join(self.sb.unit_dir, self.unit(slot))

    def wants_link(self, slot):
        return os.path.join(self.sb.unit_dir, "multi-user.target.wants",
                            self.unit(slot))


# Two refusals the manager words differently by version, as it says them and
# as the pages quote them (roff source).
MANAGER_TEXTS = {
    "252": {
        "no_file": ("Unit file %s does not exist.",
                    '.BI "DisableUnitFiles failed: Unit file " name " does not exist."'),
        "masked": ("Unit file %s is masked.",
                   ".B Unit file\n.I \"unit file\"\n.B is masked.\n"),
    },
    "257": {
        "no_file": ("Unit %s does not exist",
                    '.BI "DisableUnitFiles failed: Unit " name " does not exist"'),
        "masked": ("Unit %s is masked",
                   ".B Unit\n.I \"unit file\"\n.B is masked\n"),
    },
}


def manager_says(sb, what, name):
    '''The text of sb's manager for the refusal `what` about name.'''
    return MANAGER_TEXTS[sb.manager][what][0] % name


def page_quote(manager, what):
    return MANAGER_TEXTS[manager][what][1]


def unit_properties(sb, unit, *names):
    out = sb.run(["systemctl", "show", "-p", ",".join(names), "--", unit],
                 check=True)
    props = {}
    for line in out.stdout.decode().splitlines():
        key, _, value = line.partition("=")
        props[key] = value
    return props


def mount_points(sb):
    return [m.point for m in sb.mounts()]


def same_directory(a, b):
    sa, sb_ = os.stat(a), os.stat(b)
    return (sa.st_dev, sa.st_ino) == (sb_.st_dev, sb_.st_ino)


@contextlib.contextmanager
def next_boot(sb):
    '''The next boot of the machine that sb stands for: a second systemd PID 1
    of fresh namespaces, booted over a copy of sb's /etc/systemd/system as it
    stands now (as sb's PID 1 sees it, so a disk mounted there inside counts),
    whose boot target wants multi-user.target.  sb's scratch directory, with
    the targets and the data directory, is visible inside it, read-only.
    A unit that fails at this boot leaves it "degraded", not failed: the
    caller looks at what it mounted.'''
    box = sandbox.Sandbox(units_from=sb.path(UNIT_DIR), multi_user=True,
                          visible=[sb.scratch])
    box.boot()
    try:
        yield box
    finally:
        box.shutdown()


@pytest.fixture(scope="session", autouse=True)
def host_before():
    snap = hostcheck.snapshot()
    yield snap
    # The comparing test removes the canary; a session that stopped before
    # it must not leave it behind either.
    hostcheck.discard(snap)


def require_sandbox():
    '''Skips the test where the machine cannot boot the sandbox.

    KRD_REQUIRE_SANDBOX=1 makes that a failure instead, for the machines on
    which these tests must run.
    '''
    reason = sandbox.unavailable_reason()
    if reason is None:
        return
    message = "cannot boot a sandboxed systemd here: " + reason
    if os.environ.get("KRD_REQUIRE_SANDBOX") == "1":
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def booted(**options):
    """A sandbox booted with options, for a fixture to yield from; shut down
    on every way out."""
    require_sandbox()
    box = sandbox.Sandbox(**options)
    box.boot()
    try:
        yield box
    finally:
        box.shutdown()


def slots_in(box):
    """The slot tools of a sandbox, with a data directory of its own."""
    datadir = os.path.join(box.scratch, "data")
    os.mkdir(datadir)
    return Slots(box, datadir)


@pytest.fixture
def sb():
    yield from booted()


@pytest.fixture
def slots(sb):
    return slots_in(sb)


@pytest.fixture
def target(sb):
    '''A directory holding one file, to be bound to a slot.'''
    path = os.path.join(sb.scratch, "target")
    os.mkdir(path)
    with open(os.path.join(path, "greeting"), "w") as f:
        f.write("hello from the target\n")
    return path


def pytest_sessionfinish(session, exitstatus):
    # A run that skipped for want of a sandbox must not count as a pass.
    if exitstatus == 0 and sandbox.unavailable_reason() is not None:
        session.exitstatus = 77


def pytest_collection_modifyitems(items):
    # The host comparison has to see the whole session, so it runs last.
    last = [i for i in items if i.name == HOST_CHECK_TEST]
    items[:] = [i for i in items if i.name != HOST_CHECK_TEST] + last
