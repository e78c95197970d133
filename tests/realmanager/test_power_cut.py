'''A power cut right after a slot tool's exit 0, on the real manager.

The sandbox's unit directory is put on a small ext4 on a loop device, inside
the sandbox's own mount namespace.  Right after the tool's exit 0 the file
system is shut down without flushing its log (the shutdown ioctl that
file-system test suites use to cut the power), then mounted again, which
replays the log as a boot after a cut would.  Then the next boot: a second
systemd, booted over a copy of what the disk now holds, starts
multi-user.target and mounts what the disk says.  The slot must be bound or
empty there as the command said.

Nothing of this reaches the host: the image lies in the scratch directory,
the device node lives in the sandbox's own /dev, the mount in its own
namespace, and the loop device is detached on every way out.
'''

import fcntl
import os
import struct
import subprocess

import pytest

from conftest import UNIT_DIR, mount_points, next_boot, same_directory

SLOT = 14
TRIALS = 5
IMAGE_BYTES = 32 * 1024 * 1024
DEVICE = "/dev/krd-units"
# FS_IOC_GOINGDOWN (_IOR('X', 125, __u32)), the same number for ext4 and xfs,
# with the flag that shuts down without flushing the log.
GOINGDOWN = 0x8004587D
GOING_NOLOGFLUSH = 0x2


class UnitDisk:
    '''The sandbox's /etc/systemd/system on an ext4 of its own.'''

    def __init__(self, sb):
        self.sb = sb
        self.image = os.path.join(sb.scratch, "units.img")
        self.loop = None

    def attach(self):
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True,
                       stdout=subprocess.DEVNULL)
        out = subprocess.run(["losetup", "--find", "--show", self.image], check=True,
                             stdout=subprocess.PIPE, text=True)
        self.loop = out.stdout.strip()
        rdev = os.stat(self.loop).st_rdev
        self.sb.run(["mknod", "-m", "0600", DEVICE, "b", str(os.major(rdev)),
                     str(os.minor(rdev))], check=True)
        self.mount()
        self.sb.run(["systemctl", "daemon-reload"], check=True)

    def mount(self):
        self.sb.run(["mount", "-t", "ext4", DEVICE, UNIT_DIR], check=True)

    def mounted(self):
        return any(m.point == UNIT_DIR and m.fstype == "ext4" for m in self.sb.mounts())

    def settle(self):
        '''Everything so far on the disk, so that only the command under test
        can lose anything.'''
        self.sb.run(["sync", "-f", UNIT_DIR], check=True)

    def cut(self):
        fd = os.open(self.sb.path(UNIT_DIR), os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(fd, GOINGDOWN, struct.pack("I", GOING_NOLOGFLUSH))
        finally:
            os.close(fd)
        self.sb.run(["umount", UNIT_DIR], check=True)
        # Mounting again replays the log: what a boot after the cut sees.
        self.mount()

    def detach(self):
        if self.sb.pid is not None and self.mounted():
            self.sb.run(["umount", UNIT_DIR])
        if self.loop is not None:
            subprocess.run(["losetup", "-d", self.loop], check=False)
            self.loop = None
        if os.path.exists(self.image):
            os.unlink(self.image)


@pytest.fixture
def disk(sb):
    unit_disk = UnitDisk(sb)
    try:
        unit_disk.attach()
        yield unit_disk
    finally:
        unit_disk.detach()


@pytest.fixture
def targets(sb):
    made = {}
    for name in ("A", "C"):
        path = os.path.join(sb.scratch, name)
        os.mkdir(path)
        with open(os.path.join(path, "which"), "w") as f:
            f.write(name)
        made[name] = path
    return made


class CutSlot:
    '''One slot, looked at inside the sandbox, where the small disk is.'''

    def __init__(self, sb, slots):
        self.sb, self.slots = sb, slots
        self.source = slots.source(SLOT)
        self.unit = slots.unit(SLOT)

    def inside(self, *parts):
        return self.sb.path(os.path.join(UNIT_DIR, *parts))

    def state(self, target, booted):
        '''The unit files on the disk after the cut, and what the boot over
        them mounted.'''
        unit_file = self.inside(self.unit)
        mounted = self.source in mount_points(booted)
        return {
            "unit file": os.path.exists(unit_file),
            "names target": os.path.exists(unit_file) and
            ("What=%s\n" % target) in open(unit_file).read(),
            "wants link": os.path.lexists(self.inside("multi-user.target.wants", self.unit)),
            "mounted": mounted,
            "shows target": mounted and same_directory(booted.path(self.source), target),
        }

    def clear(self):
        self.sb.run([self.slots.slotunbind, str(SLOT)], env=self.slots.env())
        self.sb.run(["systemctl", "reset-failed"])


BOUND = dict.fromkeys(("unit file", "names target", "wants link", "mounted",
                       "shows target"), True)
EMPTY = dict.fromkeys(BOUND, False)


def fresh_bind(slots, targets):
    return [], [slots.slotbind, str(SLOT), targets["A"]], BOUND


def retarget_through_unbind(slots, targets):
    before = [[slots.slotbind, str(SLOT), targets["C"]], [slots.slotunbind, str(SLOT)]]
    return before, [slots.slotbind, str(SLOT), targets["A"]], BOUND


def unbind(slots, targets):
    return [[slots.slotbind, str(SLOT), targets["A"]]], [slots.slotunbind, str(SLOT)], EMPTY


@pytest.mark.parametrize("case", [fresh_bind, retarget_through_unbind, unbind],
                         ids=["bind-fresh", "retarget-through-unbind", "unbind"])
def test_exit_0_survives_a_power_cut_right_after_it(sb, slots, disk, targets, case):
    slot = CutSlot(sb, slots)
    before, command, expected = case(slots, targets)
    wrong = []
    for trial in range(TRIALS):
        for argv in before:
            assert sb.run(argv, env=slots.env()).returncode == 0
        disk.settle()
        res = sb.run(command, env=slots.env())
        assert res.returncode == 0, res.stderr.decode()
        disk.cut()
        with next_boot(sb) as booted:
            seen = slot.state(targets["A"], booted)
        if seen != expected:
            wrong.append((trial, seen))
        slot.clear()
        disk.settle()
    assert wrong == [], "%d of %d trials lost what the exit 0 said: %r" % (
        len(wrong), TRIALS, wrong)
