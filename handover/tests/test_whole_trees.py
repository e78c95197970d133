"""A hand-over is whole: everything the caller could reach when the run
started is handed over, and no directory is handed over without its
contents.

The walk looks with the caller's rights, and hands every directory over
after its contents, so that no change takes away a right that the rest of
the walk needs (a 0700 directory of krd8's becomes krd7's; a directory
shared with krd6 through an ACL, whose group bits are the ACL's mask, gives
the group nothing once it is krd7's).  A directory whose entries the caller
cannot all list and look at (krd6's 0700, 0711 or 0740 directory; a dudaviz
directory of krd6's for a caller outside dudaviz; one whose ACL lets krd8
read it but not search it) keeps its owner together with its contents: the
run names it, goes on, and ends 255 with a record of the kept directory and
a failure record naming it.

The caller is krd8 (krdgroup, in no other group), who runs
`handover krd7 x`; afterwards each file is read as krd6, krd7 and krd8 to
show who can still read it."""

from __future__ import annotations

import dataclasses
import os
import subprocess

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, LOG_ERR, LOG_NOTICE, LOG_WARNING, NEW_OWNER, RECEIVER, Entry,
                          make_tree, owners, prefix_match, show_args)

KRDGROUP = ACCOUNTS.gid("krdgroup")
KRD6 = ACCOUNTS.uid("krd6")
KRD8 = ACCOUNTS.uid("krd8")  # the caller; ACLs name users by number, as the host has no krd users
READERS = ("krd6", "krd7", "krd8")


@dataclasses.dataclass(frozen=True)
class Tree:
    entries: tuple[Entry, ...]  # below workdir, x first
    modes: dict  # path below workdir -> mode
    readers: dict  # file below x -> who can read it afterwards
    kept: str | None = None  # the directory below x that keeps its owner, with its contents
    acls: tuple = ()  # (path below workdir, setfacl entries), set after the modes


def _mine(path: str, kind: str, group: str = "krdgroup") -> Entry:
    return Entry(path, kind, group)


def _krd6(path: str, kind: str, group: str = "krdgroup") -> Entry:
    return Entry(path, kind, group, owner=KRD6)


def _kept_directory(mode: int, group: str = "krdgroup", file_mode: int = 0o600,
                    x_mode: int = 0o755, readers=frozenset({"krd6"}), acls=()) -> Tree:
    return Tree((_mine("x", "dir"), _krd6("x/d", "dir", group), _krd6("x/d/f", "file", group)),
                {"x": x_mode, "x/d": mode, "x/d/f": file_mode}, {"d/f": set(readers)}, kept="d",
                acls=acls)


def _shared_with_krd6(default: bool) -> Tree:
    """krd8's own umask-077 project tree, shared with krd6 through ACLs:
    set by hand on each entry, or inherited from default ACLs.  More entries
    than the program changes at once, so that a directory changed before its
    contents would lock the caller out halfway."""
    files = [f"x/f{i:02}" for i in range(20)] + [f"x/a/f{i:02}" for i in range(20)]
    entries = (_mine("x", "dir"), _mine("x/a", "dir"), *(_mine(f, "file") for f in files))
    modes = {"x": 0o700, "x/a": 0o700, **{f: 0o600 for f in files}}
    if default:
        acls = (("x", f"-R -m u:{KRD6}:rX,d:u:{KRD6}:rX"),)
    else:
        acls = (("x", f"-m u:{KRD6}:rx"), ("x/a", f"-m u:{KRD6}:rx"),
                *((f, f"-m u:{KRD6}:r") for f in files))
    return Tree(entries, modes, {"f00": {"krd6", "krd7"}, "a/f19": {"krd6", "krd7"}},
                acls=acls)


TREES = {
    "caller's own tree made with umask 077": Tree(
        (_mine("x", "dir"), _mine("x/a", "dir"), _mine("x/b", "file"), _mine("x/a/f", "file")),
        {"x": 0o700, "x/a": 0o700, "x/b": 0o600, "x/a/f": 0o600},
        {"b": {"krd7"}, "a/f": {"krd7"}}),
    "caller's own dudaviz tree": Tree(
        (_mine("x", "dir", "dudaviz"), _mine("x/a", "dir", "dudaviz"),
         _mine("x/b", "file", "dudaviz"), _mine("x/a/f", "file", "dudaviz")),
        {"x": 0o750, "x/a": 0o750, "x/b": 0o640, "x/a/f": 0o640},
        {"b": {"krd7"}, "a/f": {"krd7"}}),
    "krd6's 0700 directory": _kept_directory(0o700),
    "krd6's 0711 directory": _kept_directory(0o711),
    "krd6's 0740 directory": _kept_directory(0o740),
    "krd6's dudaviz 0750 directory": _kept_directory(0o750, "dudaviz", 0o640),
    # x changes after its contents, and the kept directory does not stop it;
    # as before the run, only x's owner can search x.
    "krd6's 0700 directory in the caller's 0700 directory": _kept_directory(
        0o700, x_mode=0o700, readers=()),
    "caller's own tree shared with krd6 through ACLs": _shared_with_krd6(default=False),
    "caller's own tree shared with krd6 through default ACLs": _shared_with_krd6(default=True),
    "krd6's 0750 directory that an ACL lets the caller read but not search": _kept_directory(
        0o750, acls=(("x/d", f"-m u:{KRD8}:r"),)),
    "krd6's 0750, 0770 and 2770 directories with 0600 files": Tree(
        (_mine("x", "dir"), *(e for name in ("d750", "d770", "d2770")
                              for e in (_krd6(f"x/{name}", "dir"),
                                        _krd6(f"x/{name}/f", "file")))),
        {"x/d750": 0o750, "x/d770": 0o770, "x/d2770": 0o2770,
         "x/d750/f": 0o600, "x/d770/f": 0o600, "x/d2770/f": 0o600},
        {"d750/f": {"krd7"}, "d770/f": {"krd7"}, "d2770/f": {"krd7"}}),
}


def build(workdir: str, tree: Tree) -> str:
    make_tree(workdir, tree.entries)
    for path, mode in tree.modes.items():
        os.chmod(os.path.join(workdir, path), mode)
    for path, entries in tree.acls:
        subprocess.run(["setfacl", *entries.split(), os.path.join(workdir, path)], check=True)
    return os.path.join(workdir, "x")


def readers_of(path: str) -> set[str]:
    """Who of READERS can read the file, each as a real caller of their own."""
    found = set()
    for name in READERS:
        read = subprocess.run(acc.caller(ACCOUNTS, name).command(["cat", path]),
                              capture_output=True, check=False)
        if read.returncode == 0:
            found.add(name)
    return found


def kept_message(directory: str) -> bytes:
    return f"handover: directory {directory} not handed over: Permission denied\n".encode()


def kept_record(path: str) -> bytes:
    st = os.lstat(path)
    return (f'kept ; path="{path}" ; resolved="{path}" ; '
            f'dev={os.major(st.st_dev)}:{os.minor(st.st_dev)} ; ino={st.st_ino} ; '
            'error="Permission denied"').encode()


def failed_record(path: str, entries: int) -> bytes:
    return (f'failed ; path="{path}" ; error="Permission denied" ; entries={entries} ; '
            'status=255').encode()


@pytest.mark.parametrize("tree", TREES.values(), ids=TREES.keys())
def test_everything_the_caller_could_reach_is_handed_over_and_nothing_without_its_contents(
        handover, workdir, system_log, tree):
    x = build(workdir, tree)
    before = owners(x)

    result = handover.run(RECEIVER, x, setup=system_log.setup)

    after = {path: uid for path, (uid, _, _) in owners(x).items()}
    readers = {path: readers_of(os.path.join(x, path)) for path in tree.readers}
    records = [(r.severity, r.text) for r in system_log.records()]
    if tree.kept is None:
        assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
        assert after == {path: NEW_OWNER for path in before}
        assert records[-1] == (LOG_NOTICE, f"done ; entries={len(before)} ; status=0".encode())
    else:
        kept = os.path.join(x, tree.kept)
        assert (result.status, result.stdout, result.stderr) == (
            255, b"", kept_message(kept) + b"handover: Permission denied\n")
        # The kept directory and what it holds stay krd6's; x is handed over.
        assert after == {path: (NEW_OWNER if path == "." else uid)
                         for path, (uid, _, _) in before.items()}
        assert [r[1].split(b" ; ")[0] for r in records] == [b"start", b"walk", b"kept",
                                                            b"failed"]
        assert records[-2:] == [(LOG_WARNING, kept_record(kept)),
                                (LOG_ERR, failed_record(kept, 1))]
    assert readers == tree.readers


def test_a_kept_directory_as_the_first_path_does_not_stop_the_second(handover, workdir,
                                                                     system_log):
    tree = _kept_directory(0o700)
    x = build(workdir, tree)
    make_tree(workdir, [_mine("mine", "file")])
    directory, mine = os.path.join(x, "d"), os.path.join(workdir, "mine")

    result = handover.run(RECEIVER, directory, mine, setup=system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (
        255, b"", kept_message(directory) + b"handover: Permission denied\n")
    assert os.lstat(mine).st_uid == NEW_OWNER
    assert {path: uid for path, (uid, _, _) in owners(directory).items()} == {
        ".": KRD6, "f": KRD6}
    texts = [r.text for r in system_log.records()]
    assert [t for t in texts if t.startswith(b"failed ")] == [failed_record(directory, 1)]
    assert not any(t.startswith(b"done ") for t in texts)


def test_every_directory_is_traced_after_its_contents(handover, workdir):
    """krd8's own umask-077 tree: x and x/a change after what they hold, so
    their lines follow those of their contents."""
    tree = TREES["caller's own tree made with umask 077"]
    x = build(workdir, tree)

    def trace(path: str) -> str:
        lines = f"-- change_owner: file {path} (gid={KRDGROUP})\n-- change_owner: rc=0\n"
        if not os.path.isdir(path):
            return lines
        return "".join(trace(os.path.join(path, name)) for name in os.listdir(path)) + lines

    expected = trace(x)
    result = handover.run("-debug", RECEIVER, x)

    assert result.stdout == (show_args([handover.installed, "-debug", RECEIVER, x], RECEIVER,
                                       [x]) + prefix_match(RECEIVER) + expected.encode())
    assert (result.status, result.stderr) == (0, b"")
    assert {uid for uid, _, _ in owners(x).values()} == {NEW_OWNER}


def test_a_later_failing_path_leaves_the_record_of_a_kept_directory(handover, workdir,
                                                                   system_log):
    """The failure record names the missing path, which ends the run; the
    directory kept before it still has its own record."""
    x = build(workdir, _kept_directory(0o700))
    directory, missing = os.path.join(x, "d"), os.path.join(workdir, "missing")

    result = handover.run(RECEIVER, directory, missing, setup=system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (
        255, b"", kept_message(directory) + b"handover: No such file or directory\n")
    texts = [r.text for r in system_log.records()]
    assert [t.split(b" ; ")[0] for t in texts] == [b"start", b"walk", b"kept", b"failed"]
    assert texts[2] == kept_record(directory)
    assert texts[3].startswith(f'failed ; path="{missing}" ; '.encode())


def test_kept_directories_past_the_hundredth_are_counted_in_the_end_record(handover, workdir,
                                                                          system_log):
    """One run cannot flood the log: the first hundred kept directories have
    a record each, and the end record counts the rest.  Every one is named
    on standard error."""
    many = 103
    kept = [f"x/d{i:03}" for i in range(many)]
    x = build(workdir, Tree((_mine("x", "dir"), *(_krd6(d, "dir") for d in kept)),
                            dict.fromkeys(kept, 0o700), {}))

    with system_log.read_while_running():
        result = handover.run(RECEIVER, x, setup=system_log.setup)

    lines = result.stderr.splitlines(keepends=True)
    assert (result.status, result.stdout, lines[-1]) == (255, b"", b"handover: Permission denied\n")
    # The walk meets them in the order the directory lists them.
    order = [line[len(b"handover: directory "):-len(b" not handed over: Permission denied\n")]
             for line in lines[:-1]]
    assert lines[:-1] == [kept_message(d.decode()) for d in order]
    assert sorted(order) == [os.path.join(workdir, d).encode() for d in kept]
    texts = [r.text for r in system_log.records()]
    assert [t.split(b" ; ")[0] for t in texts] == [b"start", b"walk", *[b"kept"] * 100,
                                                   b"failed"]
    assert texts[2:-1] == [kept_record(d.decode()) for d in order[:100]]
    assert texts[-1] == (f'failed ; path="{order[0].decode()}" ; error="Permission denied" ; '
                         f'entries=1 ; kept_not_logged={many - 100} ; status=255').encode()
    assert os.lstat(x).st_uid == NEW_OWNER
