"""A directory removed and made again while the walk has let it go.

Deeper than 64 levels the walk closes shallow directories and opens them
again by name on its way back up, and must find the very directory it
listed.  ext4 gives a directory made right after another was removed the
old one's inode number, so device and inode do not tell them apart: the
walk also compares the birth time, or where the file system keeps none, the
file handle with the inode's generation.  Where it gives neither (overlayfs
over an ext4 with 128-byte inodes), a directory opened again cannot be told
from a new one, and keeps its owner.

Each file system is a loop device of the test's, mounted only in a mount
namespace that a holder process keeps; the runs and krd6's moves are made
in copies of that namespace, and the test reaches the files through the
holder's /proc/PID/root."""

from __future__ import annotations

import dataclasses
import os
import subprocess

import pytest

import accounts as acc
from handover_rig import ACCOUNTS, NEW_OWNER, RECEIVER, Entry, make_tree, owners
from test_races import run_held

KRDGROUP = ACCOUNTS.gid("krdgroup")
KRD6 = ACCOUNTS.uid("krd6")
IMAGE_BYTES = 64 * 1024 * 1024
DEPTH = 70  # below X, where the walk is held

# How the tree's file system is made: mkfs.ext4 options, and whether an
# overlay over it holds the tree.  Which identity each gives beyond device
# and inode, checked on this kernel: both a birth time and a handle; a
# handle only; neither.
FILE_SYSTEMS = {"ext4": ([], False), "ext4-128-byte-inodes": (["-I", "128"], False),
                "overlay-on-ext4-128": (["-I", "128"], True)}

HOLDER = """set -e
mount -t ext4 "$0" "$1"
base=$1
if [ "$2" = overlay ]; then
  mkdir "$1/lower" "$1/upper" "$1/work" "$1/tree-root"
  mount -t overlay krd-test -o lowerdir="$1/lower",upperdir="$1/upper",workdir="$1/work" \\
    "$1/tree-root"
  base=$1/tree-root
fi
chmod 0755 "$1" "$base"
echo "$base"
exec sleep 3600
"""


@dataclasses.dataclass
class Disk:
    base: str  # where the tree lies, as the namespace sees it
    holder: subprocess.Popen

    def path(self, path: str) -> str:
        """path (inside the namespace) as the test reaches it."""
        return f"/proc/{self.holder.pid}/root{path}"

    @property
    def enter(self) -> tuple[str, ...]:
        return ("nsenter", "-t", str(self.holder.pid), "-m", "--")


@pytest.fixture
def disk(workdir, request):
    options, overlay = request.param
    image = os.path.join(workdir, "disk.img")
    mountpoint = os.path.join(workdir, "disk")
    os.mkdir(mountpoint, 0o755)
    loop = holder = None
    try:
        with open(image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        subprocess.run(["mkfs.ext4", "-q", "-F", *options, image], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        loop = subprocess.run(["losetup", "--find", "--show", image], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
        holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", HOLDER, loop,
             mountpoint, "overlay" if overlay else "ext4"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        base = holder.stdout.readline().strip()
        assert base, "the holder could not mount the disk"
        yield Disk(base, holder)
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        if loop is not None:
            subprocess.run(["losetup", "-d", loop], check=False)
        os.unlink(image)


@pytest.mark.parametrize("disk", FILE_SYSTEMS.values(), ids=FILE_SYSTEMS.keys(), indirect=True)
def test_a_directory_made_again_in_place_of_one_let_go_is_not_handed_over(handover, workdir,
                                                                          disk):
    """krd8 hands over their tree, which holds krd6's shared directory X
    with a chain 70 levels deep.  Held at its bottom, X let go, krd6 moves
    X's contents out, removes X and makes a new X (mode 0700, with a private
    file), which gets X's inode number.  The new X was never listed: it
    keeps krd6."""
    chain = "X" + "/d" * DEPTH
    entries = [Entry("tree", "dir"), Entry("stash", "dir", owner=KRD6),
               *(Entry(f"tree/{chain[:2 + 2 * level]}", "dir", owner=KRD6)
                 for level in range(DEPTH + 1)),
               Entry(f"tree/{chain}/f", "file", owner=KRD6)]
    make_tree(disk.path(disk.base), entries)
    # Shared: krdgroup may make and remove names in it.
    os.chmod(disk.path(f"{disk.base}/tree"), 0o2775)
    before = owners(disk.path(disk.base))
    tree = os.path.join(disk.base, "tree")
    inodes = {}

    def reset() -> None:
        for entry, (uid, _, _) in before.items():
            os.lchown(os.path.join(disk.path(disk.base), entry), uid, -1)

    def remake() -> None:
        inodes["old"] = os.lstat(disk.path(f"{tree}/X")).st_ino
        subprocess.run([*disk.enter, *acc.caller(ACCOUNTS, "krd6").command(
            ["sh", "-c", 'cd "$0" && mv tree/X/d stash/d && rmdir tree/X && '
                         'mkdir -m 0700 tree/X && umask 077 && echo secret > tree/X/private',
             disk.base])], check=True)
        inodes["new"] = os.lstat(disk.path(f"{tree}/X")).st_ino

    neither = disk.base.endswith("tree-root")
    in_disk = dataclasses.replace(handover, enter=disk.enter)
    result = run_held(in_disk, workdir, [RECEIVER, tree], f"{tree}/{chain}/f", remake, reset,
                      trial_status=255 if neither else 0)

    assert inodes["new"] == inodes["old"], "the new X got another inode number: nothing shown"
    new_x = os.lstat(disk.path(f"{tree}/X"))
    assert (new_x.st_uid, new_x.st_mode & 0o777) == (KRD6, 0o700), "the new X was handed over"
    assert os.lstat(disk.path(f"{tree}/X/private")).st_uid == KRD6
    assert os.lstat(disk.path(tree)).st_uid == NEW_OWNER
    # What the walk listed went over, wherever krd6 moved it.
    assert os.lstat(disk.path(f"{disk.base}/stash/{chain[2:]}/f")).st_uid == NEW_OWNER
    if neither:
        # Neither identity: every directory opened again keeps its owner, X
        # first among them, each named, and the run ends 255.
        assert result.status == 255
        assert f"handover: directory {tree}/X not handed over: Operation not supported\n" \
            .encode() in result.stderr
        assert result.stderr.endswith(b"handover: Operation not supported\n")
    else:
        assert (result.status, result.stderr) == (0, b"")
        assert (f"-- change_owner: changed during the walk, skipping file {tree}/X\n"
                .encode()) in result.stdout
