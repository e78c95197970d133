"""Attacks on the walk by a caller who renames names, or flips a group, while
it runs.

An owner change may land only on the entry that the walk reported, reached
from the starting path without following a link below it, and only while
that entry's own group qualifies; the receiving user never gets an entry of
another group.  The caller owns the tree and trades names in it with
renameat2(RENAME_EXCHANGE) (racer.c, run as the caller) while the root-owned
set-user-ID copy walks it.

Behind the swapped directory the loot is root's but in krdgroup, in a
directory the caller may search: so neither the group read again from the
open entry nor the caller's rights stop that attack, only the walk's
identity checks (the same device, inode and type, no link followed) do.  A
build without them is caught by the swap-dir tests here.  The file that root
left in the caller's writable directory stays root:root: renamed into the
tree before the walk lists it, a file of krdgroup would be an entry of the
tree like any other, which the caller could as well have named."""

from __future__ import annotations

import collections
import dataclasses
import fcntl
import json
import os
import subprocess
import sys
import termios
import time

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, CALLER, RECEIVER, Entry, Result, make_tree, owners, walker_of,
                          writing_to_standard_output)

KRDGROUP = ACCOUNTS.gid("krdgroup")
OUTSIDERS = ACCOUNTS.gid("outsiders")
CALLER_UID = ACCOUNTS.uid(CALLER)
# The caller's file belongs to another product user before each run, so that
# a run that hands it over to the caller shows.
EARLIER_OWNER = ACCOUNTS.uid("krd6")
# Runs of each racing attack: here about 10 s for both, 50 s in the
# sanitizer build.  By hand, set KRD_RACE_RUNS to thousands.
RUNS = int(os.environ.get("KRD_RACE_RUNS", "300"))

# The caller's tree and, beside it: root's directory of krdgroup, which the
# caller may search but not write, holding a root file of krdgroup named like
# the caller's file; the caller's spare directory with a link to root's
# directory; and a directory, writable by the caller, in which root left a
# file of its own group.
WORLD = [
    Entry("tree", "dir"),
    Entry("tree/a", "dir"),
    Entry("tree/a/victim", "file", owner=EARLIER_OWNER),
    Entry("vault", "dir", owner=0),
    Entry("vault/victim", "file", owner=0),
    Entry("spare", "dir"),
    Entry("spare/a", "symlink", target="../vault"),
    Entry("drop", "dir"),
    Entry("drop/victim", "file", 0, owner=0),
]
LOOT_MODES = {"vault": 0o755, "vault/victim": 0o600, "drop/victim": 0o600}


@dataclasses.dataclass(frozen=True)
class Attack:
    name: str
    swap: tuple[str, str]  # the two names that the racer trades
    root_file: str  # where the root file lies at the start

    def paths(self, workdir: str) -> list[str]:
        return [os.path.join(workdir, name) for name in self.swap]


SWAP_DIR = Attack("swap-dir", ("tree/a", "spare/a"), "vault/victim")
RENAME_IN = Attack("rename-in", ("tree/a/victim", "drop/victim"), "drop/victim")


def make_world(workdir: str) -> None:
    make_tree(workdir, WORLD)
    for path, mode in LOOT_MODES.items():
        os.chmod(os.path.join(workdir, path), mode)


@dataclasses.dataclass
class Watched:
    """The two inodes at stake, held open so that their owners can be read
    and reset wherever the racer has put their names."""
    caller_file: int
    root_file: int

    def reset(self) -> None:
        os.fchown(self.caller_file, EARLIER_OWNER, -1)
        os.fchown(self.root_file, 0, -1)

    def stolen(self) -> bool:
        return os.fstat(self.root_file).st_uid != 0

    def handed_over(self) -> bool:
        return os.fstat(self.caller_file).st_uid == CALLER_UID


@pytest.fixture
def watched(workdir, request):
    make_world(workdir)
    attack = request.param
    fds = [os.open(os.path.join(workdir, path), os.O_RDONLY | os.O_NOFOLLOW)
           for path in ("tree/a/victim", attack.root_file)]
    yield attack, Watched(*fds)
    for fd in fds:
        os.close(fd)


def racer_command(racer: str, paths: list[str], *count: str) -> list[str]:
    """The racer, run as the caller, trading the names at paths."""
    return acc.caller(ACCOUNTS, CALLER).command([racer, *paths, *count])


def trade_once(racer: str, paths: list[str]) -> None:
    subprocess.run(racer_command(racer, paths, "1"), check=True)


def on_cpu(index: int, command: list[str]) -> list[str]:
    """The command pinned to a CPU of its own.  The caller may pin their own
    processes, the set-user-ID program among them (its real user is theirs);
    a racer and a program that truly run at the same time steal far more
    often than two that share one."""
    cpus = sorted(os.sched_getaffinity(0))
    return ["taskset", "-c", str(cpus[index]), *command] if len(cpus) > 1 else command


def slow_path(workdir: str, name: str) -> str:
    """The caller's choice of how to name their tree: a long path takes the
    kernel a while to look up, which widens any window that a second look-up
    of it opens."""
    return workdir + "/." * 1500 + "/" + name


def repeated_runs(handover, watched: list[tuple[int, int, int]], *args: str,
                  runs: int = RUNS) -> list:
    """The outcomes of runs runs as the caller in one account namespace
    (race_runs.py): status, output, error output and the owner and group of
    each watched file afterwards, with how often each came.  watched holds
    (descriptor, owner, group) of each file, set again before each run (a
    group of -1 is left as it is)."""
    config = {
        "accounts": handover.account_files["product"].sources(),
        "argv": on_cpu(0, acc.caller(ACCOUNTS, CALLER).command([handover.installed, *args])),
        "env": handover.env(None),
        "runs": runs,
        "owners": [list(entry) for entry in watched],
    }
    result = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__),
                                                          "race_runs.py")],
                            input=json.dumps(config).encode(), capture_output=True,
                            pass_fds=[fd for fd, _, _ in watched], check=True)
    return json.loads(result.stdout)


@pytest.mark.parametrize("watched", [SWAP_DIR, RENAME_IN], ids=lambda a: a.name,
                         indirect=True)
def test_a_racing_rename_never_gives_the_caller_a_root_file(handover, racer, workdir,
                                                            watched):
    """The caller hands their own tree to themselves while the racer trades
    names as fast as it can."""
    attack, inodes = watched
    with subprocess.Popen(on_cpu(1, racer_command(racer, attack.paths(workdir))),
                          env={"PATH": "/usr/bin:/bin"}) as renaming:
        try:
            outcomes = repeated_runs(
                handover, [(inodes.caller_file, EARLIER_OWNER, -1), (inodes.root_file, 0, -1)],
                CALLER, slow_path(workdir, "tree"))
            assert renaming.poll() is None, "the racer gave up: these runs raced nothing"
        finally:
            renaming.kill()
    # Every run ends as an undisturbed one does: status 0, not a word.
    assert {(status, out, err) for status, out, err, _, _ in outcomes} == {(0, "", "")}
    stolen = sum(n for *_, (_, (root_owner, _)), n in outcomes if root_owner != 0)
    handed_over = sum(n for *_, ((owner, _), _), n in outcomes if owner == CALLER_UID)
    print(f"{attack.name}: the root file stolen in {stolen} of {RUNS} runs, "
          f"the caller's file handed over in {handed_over}")
    assert stolen == 0, f"{attack.name}: the root file became the caller's in {stolen} of {RUNS}"
    # A walk that passed every entry over would also steal nothing.
    assert handed_over > 0


@dataclasses.dataclass(frozen=True)
class Hold:
    attack: Attack
    at: str  # the entry whose trace line the program is held in
    handed_over: bool  # whether the caller's file is handed over all the same
    a: str  # the trace line after tree/a's
    victim: str  # the trace line after tree/a/victim's


RC0 = "-- change_owner: rc=0\n"
HOLDS = [
    # The walk holds tree/a: the caller's own file is still reached, by its
    # name from that descriptor.
    Hold(SWAP_DIR, "tree/a/victim", True, RC0, RC0),
    # tree/a is a link when the walk comes to change it, after its contents:
    # the change lands on the directory the walk listed, through its
    # descriptor.
    Hold(SWAP_DIR, "tree/a", True, RC0, RC0),
    # The walk judged the victim by its name and opens it after the hold:
    # the name now leads to root's file, of another group, which keeps its
    # owner.
    Hold(RENAME_IN, "tree/a/victim", False, RC0, "changed"),
]


def _changed(line: str, path: str) -> str:
    return f"-- change_owner: changed during the walk, skipping file {path}\n" \
        if line == "changed" else line


def _line_at(output: bytes, path: str) -> tuple[int, int]:
    """Offset and length of the trace line that shows the entry at path."""
    start = output.index(f"-- change_owner: file {path} (gid=".encode())
    return start, output.index(b"\n", start) + 1 - start


PIPE_SIZE = 4096  # one page, the least a pipe holds


def _blocked_in_a_full_pipe(pid: int, pipe: int) -> bool:
    """The program's walker sleeps in a write to its standard output while
    the pipe still holds everything written before."""
    pending = fcntl.ioctl(pipe, termios.FIONREAD, b"\0\0\0\0")
    return writing_to_standard_output(pid) and \
        int.from_bytes(pending, sys.byteorder) == PIPE_SIZE


def run_held(handover, workdir: str, args: list[str], hold: str, action, reset,
             trial_status: int = 0) -> Result:
    """Runs handover -debug with args and holds it in the middle of the trace
    line of the entry at path hold: after the walk has looked at that entry,
    before anything changes it.  Then calls action() and lets it finish.

    The trace goes to a pipe of one page that the test keeps full, so the
    program blocks each time stdio flushes a page-sized buffer.  A symbolic
    link named as the first path (the walk passes it over) shifts where the
    buffer boundaries fall, so that one of them falls inside that line; the
    test reads the pages before it and waits.  A trial run, undone by
    reset(), tells where the line lies."""
    os.symlink(".", os.path.join(workdir, "filler"))

    def filler(steps: int) -> str:
        return workdir + "/." * steps + "/filler"

    trial = handover.run("-debug", *args[:1], filler(0), *args[1:])
    assert trial.status == trial_status, trial.stderr
    reset()
    start, length = _line_at(trial.stdout, hold)
    # The page boundary that falls inside the line once the line has moved
    # by whole steps: each step adds "/." to both lines of the argument trace
    # that show the filler.
    boundary = -(-(start + length // 2) // PIPE_SIZE) * PIPE_SIZE
    steps = -(-(boundary - length // 2 - start) // 4)
    read_end, write_end = os.pipe()
    assert fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE) == PIPE_SIZE
    assert os.fstat(write_end).st_blksize == PIPE_SIZE  # and so stdio's buffer
    os.write(write_end, b"#" * PIPE_SIZE)

    program = handover.start("-debug", *args[:1], filler(steps), *args[1:], stdout=write_end)
    os.close(write_end)
    chunks = []
    try:
        # Each page read lets the page the program is held on into the
        # pipe, and the program runs on to its next page.  Once the junk and
        # all but the last of the pages before the one that ends at boundary
        # are read, it is held writing that one.
        for _ in range(boundary // PIPE_SIZE - 1):
            chunks.append(os.read(read_end, PIPE_SIZE))
        deadline = time.monotonic() + 30
        while not _blocked_in_a_full_pipe(program.pid, read_end):
            assert program.poll() is None and time.monotonic() < deadline, \
                "the program never blocked on its trace"
            time.sleep(0.005)
        action()
    finally:
        while chunk := os.read(read_end, 65536):
            chunks.append(chunk)
        os.close(read_end)
        program.wait()
    stderr = program.stderr.read()
    program.stderr.close()
    handover.check_sanitizer_report(program.returncode, stderr)
    output = b"".join(chunks)[PIPE_SIZE:]
    start, length = _line_at(output, hold)
    assert start < boundary <= start + length - 1, "held at another line"
    return Result(program.returncode, output, stderr)


@pytest.mark.parametrize("watched,hold", [(h.attack, h) for h in HOLDS],
                         ids=[f"{h.attack.name}-at-{h.at}" for h in HOLDS],
                         indirect=["watched"])
def test_a_rename_while_the_program_is_held_changes_no_root_file(handover, racer, workdir,
                                                                 watched, hold):
    """The caller trades the names once while the program is held between
    its look at an entry and the change."""
    attack, inodes = watched
    tree = os.path.join(workdir, "tree")

    result = run_held(handover, workdir, [CALLER, tree], os.path.join(workdir, hold.at),
                      lambda: trade_once(racer, attack.paths(workdir)), inodes.reset)

    assert not inodes.stolen(), f"{attack.name}: the root file became the caller's"
    assert inodes.handed_over() == hold.handed_over
    assert (result.status, result.stderr) == (0, b"")
    walk = (f"-- change_owner: file {tree}/a/victim (gid={KRDGROUP})\n"
            + _changed(hold.victim, f"{tree}/a/victim")
            + f"-- change_owner: file {tree}/a (gid={KRDGROUP})\n"
            + _changed(hold.a, f"{tree}/a")
            + f"-- change_owner: file {tree} (gid={KRDGROUP})\n{RC0}")
    assert result.stdout.decode().endswith(walk)


def test_a_directory_swapped_while_its_handle_was_closed_is_not_reentered(handover, racer,
                                                                          workdir):
    """Deeper than 64 levels the walk closes the handles of shallow
    directories and opens them again, name by name, when it comes back up.
    Held at the bottom of a tree 70 levels deep, which they hand to
    themselves, the caller trades a directory 3 levels down with a link to
    root's mirror of the levels below it (krdgroup entries in directories the
    caller may search).  By name, the entries still to come below that
    directory now lie in the mirror: none of them may change."""
    depth, files = 70, [f"f{i}" for i in range(8)]
    mine, mirror, path = [Entry("tree", "dir")], [Entry("vault", "dir", 0, owner=0)], "tree"
    for level in range(depth):
        mine += [Entry(f"{path}/{f}", "file", owner=EARLIER_OWNER) for f in files]
        mine.append(Entry(f"{path}/d", "dir"))
        if level >= 3:
            below = path.replace("tree/d/d/d", "vault", 1)
            mirror += [Entry(f"{below}/{f}", "file", owner=0) for f in files]
            mirror.append(Entry(f"{below}/d", "dir", owner=0))
        path += "/d"
    make_tree(workdir, mine + mirror + [
        Entry("spare", "dir"), Entry("spare/d", "symlink", target=f"{workdir}/vault")])
    before = owners(workdir)
    tree = os.path.join(workdir, "tree")
    traded = [os.path.join(workdir, "tree/d/d/d"), os.path.join(workdir, "spare/d")]

    def restore() -> None:
        for entry, (uid, _, _) in before.items():
            os.lchown(os.path.join(workdir, entry), uid, -1)

    result = run_held(handover, workdir, [CALLER, tree], f"{workdir}/{path}",
                      lambda: trade_once(racer, traded), restore)

    assert (result.status, result.stderr) == (0, b"")
    vault = owners(os.path.join(workdir, "vault"))
    assert [entry for entry, (uid, _, _) in vault.items() if uid != 0] == []
    # The directories below the traded one, met again on the way up.
    assert b"changed during the walk, skipping file " in result.stdout


REGROUPED = {"file": "tree/a/victim", "directory": "tree/a"}


@pytest.mark.parametrize("watched", [SWAP_DIR], ids=lambda a: a.name, indirect=True)
@pytest.mark.parametrize("regrouped", REGROUPED.values(), ids=REGROUPED.keys())
def test_an_entry_its_owner_regroups_while_the_program_holds_it_keeps_its_owner(
        handover, workdir, watched, regrouped):
    """The group is read again from the entry right before its change.  Held
    at the entry's trace line, after the walk has read its group, its owner
    withdraws it (another group, mode 0600): it keeps its owner and its new
    group, and the rest of the tree is handed over."""
    _, inodes = watched
    tree = os.path.join(workdir, "tree")
    entry = os.path.join(workdir, regrouped)
    mode = os.lstat(entry).st_mode & 0o7777

    def reset() -> None:
        inodes.reset()
        for path in (entry, os.path.dirname(entry)):
            os.lchown(path, EARLIER_OWNER, KRDGROUP)
        os.chmod(entry, mode)

    def withdraw() -> None:
        os.chown(entry, -1, OUTSIDERS)
        os.chmod(entry, 0o600)

    reset()

    result = run_held(handover, workdir, [CALLER, tree], entry, withdraw, reset)

    assert (result.status, result.stderr) == (0, b"")
    st = os.lstat(entry)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (EARLIER_OWNER, OUTSIDERS, 0o600)
    assert os.lstat(tree).st_uid == CALLER_UID
    assert inodes.handed_over() == (regrouped != REGROUPED["file"])
    assert (f"-- change_owner: file {entry} (gid={KRDGROUP})\n"
            + _changed("changed", entry)).encode() in result.stdout


RECEIVER_UID = ACCOUNTS.uid("krd7")


def test_a_group_flipped_during_the_owner_change_never_reaches_the_receiver(handover, racer,
                                                                           workdir):
    """The caller, who also belongs to outsiders, hands their krdgroup file to
    krd7 while flipping its group between krdgroup and outsiders as fast as
    they can.  The changer leaves the group alone and reads it again after
    the change, and gives a file whose group changed in between back to its
    owner: krd7 may end up owning it in krdgroup, never in outsiders."""
    make_tree(workdir, [Entry("f", "file")])
    path = os.path.join(workdir, "f")
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    flipper = acc.caller(ACCOUNTS, CALLER, groups=["outsiders"]).command(
        [racer, "-g", path, str(KRDGROUP), str(OUTSIDERS)])
    try:
        with subprocess.Popen(on_cpu(1, flipper), env={"PATH": "/usr/bin:/bin"}) as flipping:
            try:
                outcomes = repeated_runs(handover, [(fd, CALLER_UID, KRDGROUP)], "krd7", path)
                assert flipping.poll() is None, "the flipper gave up: these runs raced nothing"
            finally:
                flipping.kill()
    finally:
        os.close(fd)
    assert {(status, out, err) for status, out, err, _, _ in outcomes} == {(0, "", "")}
    received = collections.Counter()
    for *_, ((owner, group),), n in outcomes:
        if owner == RECEIVER_UID:
            received[group] += n
    print(f"group flip: krd7 received the file in {dict(received)} of {RUNS} runs "
          f"(by group ID)")
    assert set(received) <= {KRDGROUP}, \
        f"krd7 received an outsiders file in {received[OUTSIDERS]} of {RUNS} runs"
    assert received[KRDGROUP] > 0


def test_a_directory_swapped_before_its_change_after_its_entries_keeps_root_s_directory(
        handover, racer, workdir):
    """A directory is handed over after its entries, so its change comes
    long after the walk looked at it.  Held inside it, the
    caller trades it with a link of theirs to root's directory of krdgroup:
    by name, the change would now land on root's.  It must land on the
    directory the walk listed, through the handle it took then."""
    make_tree(workdir, [Entry("tree", "dir"), Entry("tree/a", "dir"),
                        *(Entry(f"tree/a/f{i}", "file") for i in range(3)),
                        Entry("vault", "dir", owner=0),
                        Entry("spare", "dir"), Entry("spare/a", "symlink", target="../vault")])
    os.chmod(os.path.join(workdir, "tree", "a"), 0o700)
    # The tree is handed over first; its group may still rename in it.
    os.chmod(os.path.join(workdir, "tree"), 0o775)
    before = owners(workdir)
    loot = os.open(os.path.join(workdir, "vault"), os.O_RDONLY | os.O_DIRECTORY)
    mine = os.open(os.path.join(workdir, "tree", "a"), os.O_RDONLY | os.O_DIRECTORY)
    tree = os.path.join(workdir, "tree")
    traded = [os.path.join(tree, "a"), os.path.join(workdir, "spare", "a")]

    def restore() -> None:
        for entry, (uid, _, _) in before.items():
            os.lchown(os.path.join(workdir, entry), uid, -1)

    try:
        result = run_held(handover, workdir, [RECEIVER, tree], f"{tree}/a/f1",
                          lambda: trade_once(racer, traded), restore)
        assert (result.status, result.stderr) == (0, b"")
        assert os.fstat(loot).st_uid == 0, "root's directory was handed over"
        assert os.fstat(mine).st_uid == ACCOUNTS.uid(RECEIVER)
        # Its two lines come after its entries', where the change is made.
        assert result.stdout.decode().endswith(
            f"-- change_owner: file {tree}/a (gid={KRDGROUP})\n{RC0}"
            f"-- change_owner: file {tree} (gid={KRDGROUP})\n{RC0}")
    finally:
        os.close(loot)
        os.close(mine)


def test_a_member_who_exchanges_names_in_a_shared_directory_never_gets_another_s_directory(
        handover, racer, workdir):
    """krd6 keeps a private directory D (krdgroup, 0700) with a secret in the
    shared 2775 directory S.  The caller cannot list D, so a run keeps it.
    While runs walk S two thousand times each, the caller exchanges D with
    an empty directory E of their own as fast as they can: a walk that
    listed a directory by its name again would list E while it holds D, find
    nothing it could not read, and hand D over.  D and the secret stay
    krd6's after every run."""
    make_tree(workdir, [Entry("S", "dir", owner=EARLIER_OWNER),
                        Entry("S/D", "dir", owner=EARLIER_OWNER),
                        Entry("S/D/secret", "file", owner=EARLIER_OWNER),
                        Entry("S/E", "dir")])
    shared = os.path.join(workdir, "S")
    os.chmod(shared, 0o2775)
    os.chmod(os.path.join(shared, "D"), 0o700)
    os.chmod(os.path.join(shared, "D", "secret"), 0o600)
    victim = os.open(os.path.join(shared, "D"), os.O_RDONLY | os.O_DIRECTORY)
    secret = os.open(os.path.join(shared, "D", "secret"), os.O_RDONLY)
    names = [os.path.join(shared, "D"), os.path.join(shared, "E")]
    # A walk that lists by name again loses D about once in 30,000 walks
    # here: 60 runs of 2,000 catch it almost always.
    runs = max(RUNS // 5, 1)
    walks = 2000
    try:
        with subprocess.Popen(on_cpu(1, racer_command(racer, names)),
                              env={"PATH": "/usr/bin:/bin"}) as exchanging:
            try:
                outcomes = repeated_runs(
                    handover, [(victim, EARLIER_OWNER, -1), (secret, EARLIER_OWNER, -1)],
                    CALLER, *[shared] * walks, runs=runs)
                assert exchanging.poll() is None, "the racer gave up: the runs raced nothing"
            finally:
                exchanging.kill()
    finally:
        os.close(victim)
        os.close(secret)
    taken = sum(n for *_, after, n in outcomes
                if any(owner != EARLIER_OWNER for owner, _ in after))
    kept = 0
    for status, out, err, _, n in outcomes:
        # A walk meets D under one of the two names, both, or neither (when
        # both opens find E), and keeps it each time; nothing else is said.
        lines = err.splitlines()
        assert (status, out, lines[-1:]) == (255, "", ["handover: Permission denied"]), err
        for line in lines[:-1]:
            assert line.startswith("handover: directory ") and line.endswith(
                ("/S/D not handed over: Permission denied",
                 "/S/E not handed over: Permission denied")), line
        kept += (len(lines) - 1) * n
    print(f"exchange in a shared directory: D taken in {taken} of {runs} runs, "
          f"kept {kept} times in {walks * runs} walks")
    assert taken == 0, f"krd6's D or its secret changed owner in {taken} of {runs} runs"
    # A walk that never met D would also keep it.
    assert kept > 0


def test_an_entry_withdrawn_while_its_change_waits_keeps_its_owner(handover, workdir):
    """The walk reads each entry's group again right before its change, not
    when it opened the entry.  krd6's file f of krdgroup comes early in a
    directory of 100,000 files of another group, so its change waits, with
    its descriptor, while the walk goes through them; krd6 withdraws it
    meanwhile (group outsiders, mode 0600).  It keeps krd6 and its new
    group."""
    many = 100_000
    t = os.path.join(workdir, "t")
    make_tree(workdir, [Entry("t", "dir")])
    for i in range(many):
        os.mknod(os.path.join(t, f"o{i}"), 0o100644)
        os.chown(os.path.join(t, f"o{i}"), EARLIER_OWNER, OUTSIDERS)
    # A name that the directory lists within its first tenth.
    listed = os.listdir(t)
    name = next(n for n in (f"f{i}" for i in range(1000))
                if (os.mknod(os.path.join(t, n), 0o100644) is None
                    and os.listdir(t).index(n) < many // 10)
                or os.unlink(os.path.join(t, n)))
    assert len(listed) == many
    f = os.path.join(t, name)
    os.chown(f, EARLIER_OWNER, KRDGROUP)

    program = handover.start(RECEIVER, t, stdout=subprocess.DEVNULL)
    try:
        pid = walker_of(_handover_pid(program.pid))
        deadline = time.monotonic() + 60
        while not _holds_open(pid, f):
            assert program.poll() is None and time.monotonic() < deadline, \
                "the run never opened f"
        os.chown(f, -1, OUTSIDERS)
        os.chmod(f, 0o600)
        # The withdrawal must land while the change still waits.
        assert _holds_open(pid, f), "the change of f was made before it was withdrawn"
    finally:
        program.wait()
        stderr = program.stderr.read()
        program.stderr.close()
    handover.check_sanitizer_report(program.returncode, stderr)
    assert (program.returncode, stderr) == (0, b"")
    st = os.lstat(f)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (EARLIER_OWNER, OUTSIDERS, 0o600)
    assert os.lstat(t).st_uid == RECEIVER_UID


def _handover_pid(launcher: int) -> int:
    """The program's own process: the launcher of its namespace once that
    has executed it, or a process started below the launcher."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/comm", encoding="ascii") as comm:
                    if comm.read().strip() != "handover":
                        continue
                with open(f"/proc/{entry}/status", encoding="ascii") as status:
                    fields = dict(line.split(":", 1) for line in status if ":" in line)
            except OSError:
                continue
            parent = int(entry) if int(entry) == launcher else int(fields["PPid"])
            while parent > 1 and parent != launcher:
                try:
                    with open(f"/proc/{parent}/stat", encoding="ascii") as stat:
                        parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    break
            if parent == launcher:
                return int(entry)
    raise AssertionError("the program never started")


def _holds_open(pid: int, path: str) -> bool:
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False
