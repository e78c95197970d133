"""Trees deeper than the stack allows.  The walk keeps its way down in
memory of its own, not on the stack, and the caller sets the stack limit
(ulimit -s): however deep the tree and however small the limit, a walk
completes.  Limits on memory end it with status 0, or 255 with a message and
its failure record; never by a signal.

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
from handover_rig import (ACCOUNTS, CALLER, LOG_ERR, NEW_OWNER, PREVIOUS_OWNER,
                          RECEIVER, SANITIZE)

KRDGROUP = ACCOUNTS.gid("krdgroup")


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
    remove_chain(top)


def remove_chain(top: str) -> None:
    """Removes the chain a level at a time from its top, in a few calls per
    level: rm takes minutes over a chain 30,000 levels deep."""
    if not os.path.isdir(top):
        return
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while os.path.lexists(f"/proc/self/fd/{fd}/d/d"):
            os.rename("d/d", "next", src_dir_fd=fd, dst_dir_fd=fd)
            os.rmdir("d", dir_fd=fd)
            os.rename("next", "d", src_dir_fd=fd, dst_dir_fd=fd)
    finally:
        os.close(fd)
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


@pytest.mark.parametrize("stack_kib", [256, 8192])
def test_a_chain_deeper_than_any_stack_allows_is_handed_over_whole(
        handover, system_log, chain, stack_kib):
    """30,000 levels: under an earlier walk that recursed once per level,
    some 22,000 fitted in 8 MiB of stack and 700 in 256 KiB."""
    depth = 30000
    top = chain(depth)

    result = run_chain(handover, system_log, top, stack_kib)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert chain_owners(top) == [NEW_OWNER] * (depth + 1)
    assert system_log.records()[-1].text == f"done ; entries={depth + 1} ; status=0".encode()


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
