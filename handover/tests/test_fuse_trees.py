"""Trees on a FUSE file system of the caller's own, served by the test
(tests/rig/fuse_tree.py) in the run's mount namespace and mounted by the
caller through fusermount3, as any member may once the administrator allows
user_allow_other in /etc/fuse.conf (the test binds a fuse.conf of its own
there, in that namespace alone).  The server answers every look-up and
status query itself, so it sees and can hold each one the walk makes: names
as long as FUSE allows (1024 bytes), and a status query held for seconds
between the read of a queued entry's group and its change."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import threading
import time

import accounts as acc
import fuse_tree
from handover_rig import (ACCOUNTS, CALLER, NEW_OWNER, PREVIOUS_OWNER, RECEIVER, Entry,
                          make_tree)

KRDGROUP = ACCOUNTS.gid("krdgroup")
OUTSIDERS = ACCOUNTS.gid("outsiders")
EARLIER_OWNER = ACCOUNTS.uid("krd6")
FUSE_TREE = fuse_tree.__file__
CALLER_IDS = f"{ACCOUNTS.uid(CALLER)}:{ACCOUNTS.gid('krdgroup')}"


class FuseRun:
    """One run of the program with the caller's FUSE tree mounted at
    workdir/mnt while it runs."""

    def __init__(self, handover, system_log, workdir: str, layout: dict, mountpoint: str):
        self.handover = handover
        self.workdir = workdir
        self.mountpoint = mountpoint
        # The server runs as the caller: what it writes goes where they may.
        self.own = os.path.join(workdir, "server")
        os.mkdir(self.own, 0o755)
        os.chown(self.own, ACCOUNTS.uid(CALLER), KRDGROUP)
        os.makedirs(mountpoint, 0o755, exist_ok=True)
        os.chown(mountpoint, ACCOUNTS.uid(CALLER), KRDGROUP)
        self.layout_path = os.path.join(workdir, "layout.json")
        with open(self.layout_path, "w", encoding="utf-8") as f:
            json.dump(layout, f)
        os.chmod(self.layout_path, 0o644)
        self.state_path = os.path.join(self.own, "state.json")
        # The server runs from where the caller may read it: the source tree
        # may lie in a directory of root's own.
        self.server = os.path.join(workdir, "fuse_tree.py")
        shutil.copyfile(FUSE_TREE, self.server)
        os.chmod(self.server, 0o644)
        # A /dev of the run's own, with the log socket and a FUSE device
        # node made there: the host's /dev/fuse lets only root open it.
        self.setup = [*system_log.setup,
                      ["mknod", "-m", "0666", "/dev/fuse", "c", "10", "229"],
                      *fuse_tree.setup_commands(os.path.join(workdir, "fuse.conf"))]

    def command(self, *args: str) -> list[str]:
        program = acc.caller(ACCOUNTS, CALLER).command([self.handover.installed, *args])
        return acc.namespace_command(
            [sys.executable, self.server, "run", CALLER_IDS, self.layout_path, self.mountpoint,
             self.state_path, "--", *program],
            self.handover.account_files["product"], setup=self.setup)

    def state(self) -> dict[str, tuple[int, int, int]]:
        """uid, gid and mode of each entry of the tree after the run, by path."""
        with open(self.state_path, encoding="utf-8") as f:
            return {path: (uid, gid, mode) for path, uid, gid, mode in json.load(f)}


def test_a_chain_of_a_hundred_levels_of_1000_byte_names_is_handed_over_whole(
        handover, system_log, workdir):
    """Deeper than 64 levels the walk lets shallow directories go and opens
    them again by name on its way back up; an earlier walk copied that name
    into a buffer of NAME_MAX bytes and overran it with longer ones."""
    depth, name = 100, "n" * 1000
    mountpoint = os.path.join(workdir, "mnt")
    run = FuseRun(handover, system_log, workdir, {
        "entries": [{"path": "", "kind": "dir", "uid": PREVIOUS_OWNER, "gid": KRDGROUP,
                     "mode": 0o755}],
        "chain": {"under": "", "depth": depth, "name": name, "uid": PREVIOUS_OWNER,
                  "gid": KRDGROUP}}, mountpoint)

    result = subprocess.run(run.command(RECEIVER, mountpoint), env=handover.env(None),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                            check=False)
    handover.check_sanitizer_report(result.returncode, result.stderr)

    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    state = run.state()
    assert len(state) == depth + 1
    assert {path: uid for path, (uid, _, _) in state.items()} == \
        {path: NEW_OWNER for path in state}
    assert system_log.records()[-1].text == f"done ; entries={depth + 1} ; status=0".encode()


def _listed_before_the_mount_point(workdir: str, tree: str) -> str:
    """Makes the tree with krd6's file and the mount point mnt, the file
    listed first, whatever order the file system lists in; returns the
    file's path."""
    make_tree(workdir, [Entry("tree", "dir")])
    for name in (f"f{i}" for i in range(100)):
        for first, then in ((name, "mnt"), ("mnt", name)):
            make_tree(tree, [Entry(n, "dir" if n == "mnt" else "file",
                                   owner=PREVIOUS_OWNER if n == "mnt" else EARLIER_OWNER)
                             for n in (first, then)])
            listed = os.listdir(tree)
            if listed.index(name) < listed.index("mnt"):
                return os.path.join(tree, name)
            os.unlink(os.path.join(tree, name))
            os.rmdir(os.path.join(tree, "mnt"))
    raise AssertionError("no name lists before the mount point")


def test_an_entry_withdrawn_while_the_next_one_s_status_is_held_keeps_its_owner(
        handover, system_log, workdir):
    """krd6's file of krdgroup lies in the caller's tree, listed before the
    caller's FUSE mount there, whose file x queues after it.  The server
    holds the walker's status query of x for 2 s, and krd6 withdraws the
    file meanwhile (group outsiders, mode 0600).  Where the file still waits
    for its change, it keeps its owner and its new group: the changer reads
    the group from the file itself, not the walker's word for it.  Where the
    changer had already handed it over, krd6 can no longer withdraw it, and
    krd7 owns it in krdgroup.  Never does krd7 own it in outsiders."""
    tree = os.path.join(workdir, "tree")
    withdrawn = _listed_before_the_mount_point(workdir, tree)
    notice = os.path.join(workdir, "server", "stalled")
    held_for = 2.0
    run = FuseRun(handover, system_log, workdir, {
        "entries": [{"path": "", "kind": "dir", "uid": PREVIOUS_OWNER, "gid": KRDGROUP,
                     "mode": 0o755},
                    {"path": "x", "kind": "file", "uid": PREVIOUS_OWNER, "gid": KRDGROUP,
                     "mode": 0o644}],
        "stall": {"path": "x", "seconds": held_for, "notice": notice}},
        os.path.join(tree, "mnt"))
    owner = acc.caller(ACCOUNTS, "krd6", groups=["outsiders"])
    timings = {}

    def withdraw() -> None:
        deadline = time.monotonic() + 60
        while not os.path.exists(notice) and time.monotonic() < deadline:
            time.sleep(0.002)
        timings["held"] = time.monotonic()
        # By number: the host's group database has no fixture groups.
        done = subprocess.run(owner.command(["sh", "-c", 'chgrp "$1" "$0" && chmod 0600 "$0"',
                                             withdrawn, str(OUTSIDERS)]),
                              capture_output=True, check=False)
        timings["withdrawn"] = time.monotonic()
        timings["withdraw"] = (done.returncode, done.stderr)

    withdrawing = threading.Thread(target=withdraw)
    withdrawing.start()
    try:
        result = subprocess.run(run.command(RECEIVER, tree), env=handover.env(None),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                check=False)
    finally:
        withdrawing.join()
    handover.check_sanitizer_report(result.returncode, result.stderr)

    assert os.path.exists(notice), "the server never held the status of x"
    assert timings["withdrawn"] - timings["held"] < held_for, "withdrawn after the hold"
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    st = os.lstat(withdrawn)
    if timings["withdraw"][0] == 0:
        assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (EARLIER_OWNER, OUTSIDERS, 0o600)
        entries = 3  # x, the mount's root and the tree
    else:
        assert b"Operation not permitted" in timings["withdraw"][1]
        assert (st.st_uid, st.st_gid) == (NEW_OWNER, KRDGROUP)
        entries = 4
    assert run.state()["x"][:2] == (NEW_OWNER, KRDGROUP)
    assert os.lstat(tree).st_uid == NEW_OWNER
    assert system_log.records()[-1].text == f"done ; entries={entries} ; status=0".encode()
