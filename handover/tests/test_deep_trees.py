"""Trees deeper than the stack allows.  nftw recurses once per level of the
tree, and the caller sets the stack limit (ulimit -s).  However deep the
tree, a walk either completes or ends with status 255, a message that names
the first directory it could not enter, and its failure record; it never
dies of its stack.

Each chain is a directory of krdgroup with one subdirectory of krdgroup per
level, built and read by descriptors, since its paths are far longer than
PATH_MAX."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, CALLER, LOG_ERR, LOG_NOTICE, NEW_OWNER, PREVIOUS_OWNER,
                          RECEIVER, SANITIZE)

KRDGROUP = ACCOUNTS.gid("krdgroup")
# A record shows at most this much of a path, then "...".
PATH_VALUE_MAX = 1024


@pytest.fixture
def chain(workdir):
    """make(depth) builds workdir/deep with depth levels below it and returns
    its path; removed afterwards with rm, which copes with any depth."""
    top = os.path.join(workdir, "deep")

    def make(depth: int) -> str:
        os.mkdir(top, 0o755)
        os.chown(top, PREVIOUS_OWNER, KRDGROUP)
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(depth):
            os.mkdir("d", 0o755, dir_fd=fd)
            os.chown("d", PREVIOUS_OWNER, KRDGROUP, dir_fd=fd, follow_symlinks=False)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.close(fd)
        return top

    yield make
    subprocess.run(["rm", "-rf", "--one-file-system", top], check=True)


def chain_owners(top: str) -> list[int]:
    """The owner of each level, the top first."""
    found = []
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    while True:
        found.append(os.fstat(fd).st_uid)
        try:
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        except FileNotFoundError:
            os.close(fd)
            return found
        os.close(fd)
        fd = below


def run_chain(handover, system_log, top: str, stack_kib: int):
    return handover.run(RECEIVER, top, setup=[["ulimit", "-s", str(stack_kib)],
                                              *system_log.setup])


def assert_ended_at_its_stack(result, system_log, top: str, depth: int) -> int:
    """The run ended with status 255 at a directory it could not enter for
    want of stack: everything above it has the new owner, it and everything
    below keep theirs, and the record counts what changed.  Returns the level
    of that directory."""
    failed = re.fullmatch(rb"handover: file (.*): Cannot allocate memory\n"
                          rb"handover: Cannot allocate memory\n", result.stderr, re.S)
    assert (result.status, result.stdout, bool(failed)) == (255, b"", True), \
        (result.status, result.stderr[-200:])
    path = failed.group(1).decode()
    assert path == top + "/d" * ((len(path) - len(top)) // 2)
    level = (len(path) - len(top)) // 2
    assert 0 < level < depth
    assert chain_owners(top) == [NEW_OWNER] * level + [PREVIOUS_OWNER] * (depth + 1 - level)
    records = system_log.records()
    # The start record, the starting path's walk record and the failure.
    assert [r.severity for r in records] == [LOG_NOTICE, LOG_NOTICE, LOG_ERR]
    shown = path[:PATH_VALUE_MAX - 4]
    assert records[2].text == (f'failed ; path="{shown}"... ; error="Cannot allocate memory" ; '
                               f"entries={level} ; status=255").encode()
    return level


def test_a_chain_deeper_than_the_default_stack_allows_ends_with_status_255(
        handover, system_log, chain):
    """30,000 levels under Debian's default limit of 8 MiB: some 22,000 fit."""
    top = chain(30000)

    result = run_chain(handover, system_log, top, 8192)

    level = assert_ended_at_its_stack(result, system_log, top, 30000)
    print(f"8 MiB of stack: the walk entered {level} levels")
    assert level > 15000


@pytest.mark.parametrize("depth,completes", [(200, True), (3000, False)])
def test_a_small_stack_limit_bounds_the_depth_but_never_kills_the_walk(
        handover, system_log, chain, depth, completes):
    """Under ulimit -s 256 a chain of 200 levels is walked completely, and
    one of 3,000 ends with status 255."""
    top = chain(depth)

    result = run_chain(handover, system_log, top, 256)

    if completes:
        assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
        assert chain_owners(top) == [NEW_OWNER] * (depth + 1)
        return
    level = assert_ended_at_its_stack(result, system_log, top, depth)
    print(f"256 KiB of stack: the walk entered {level} levels")
    assert level >= 200



# The caller's address-space limit (ulimit -v) caps the stack too, below
# what the stack limit allows, and a data limit (ulimit -d) caps the heap;
# a limit that leaves the walk a few MiB must still end it with status 0,
# or 255 and its record, never by a signal.
def _with_limit(resource: str, kib: int) -> list[str]:
    return [sys.executable, "-c",
            "import os, resource, sys\n"
            f"resource.setrlimit(resource.{resource}, ({kib << 10}, {kib << 10}))\n"
            "os.execv(sys.argv[1], sys.argv[1:])"]


MEMORY_LIMITS = {"ulimit -v 5 MiB": ("RLIMIT_AS", 5 << 10),
                 "ulimit -v 6 MiB": ("RLIMIT_AS", 6 << 10),
                 "ulimit -v 7 MiB": ("RLIMIT_AS", 7 << 10),
                 "ulimit -d 256 KiB": ("RLIMIT_DATA", 256)}


@pytest.mark.skipif(SANITIZE, reason="the sanitizer's shadow memory does not fit in a few MiB "
                                     "of address space")
@pytest.mark.parametrize("resource,kib", MEMORY_LIMITS.values(), ids=MEMORY_LIMITS.keys())
def test_a_memory_limit_never_kills_the_walk_of_a_deep_chain(
        handover, system_log, chain, resource, kib):
    depth = 8000
    top = chain(depth)

    result = acc.run_with_accounts(
        [*_with_limit(resource, kib), handover.installed, RECEIVER, top],
        handover.account_files["product"], as_caller=acc.caller(ACCOUNTS, CALLER),
        env=handover.env(None), setup=system_log.setup)
    handover.check_sanitizer_report(result.returncode, result.stderr)

    records = system_log.records()
    levels = chain_owners(top)
    changed = levels.count(NEW_OWNER)
    print(f"{resource} {kib} KiB: status {result.returncode}, {changed} of {depth + 1} changed")
    assert result.returncode in (0, 255), (result.returncode, result.stderr[-200:])
    assert levels == [NEW_OWNER] * changed + [PREVIOUS_OWNER] * (depth + 1 - changed)
    if result.returncode == 0:
        assert (changed, result.stderr) == (depth + 1, b"")
        assert records[-1].text == f"done ; entries={depth + 1} ; status=0".encode()
    else:
        assert result.stderr.endswith(b"handover: Cannot allocate memory\n"), \
            result.stderr[-200:]
        assert records[-1].severity == LOG_ERR
        assert re.fullmatch(rb'failed ; path="[^"]*"(\.\.\.)? ; error="Cannot allocate memory" ; '
                            rb"entries=(\d+) ; status=255", records[-1].text).group(2) == \
            str(changed).encode()
