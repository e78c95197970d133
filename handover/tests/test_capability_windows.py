"""When the program holds an effective capability.  A write made with
CAP_FSETID keeps the set-user-ID bit of the file written (test_set_id_writes.py
shows the attack); any other call made with the owner change's capabilities
would be judged by them too.  So the only calls made while a capability is
effective are the owner changes, and, once, the steps of the drop itself.

strace, run by root, follows the set-user-ID copy through its exec and shows
every capset with the sets it asks for: from those the test knows, call by
call, which capabilities were effective."""

from __future__ import annotations

import os
import re
import shutil

import pytest

import accounts as acc
from handover_rig import ACCOUNTS, CALLER, RECEIVER, SANITIZE, Entry, make_tree

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")

# The calls of main before its first capset: the caller's IDs, the limits
# lifted while root may, and the drop.
BEFORE_THE_DROP = {"getuid", "getgid", "geteuid", "setrlimit", "prlimit64", "prctl", "setresgid",
                   "setresuid", "capset"}
# Setting the file-system IDs needs CAP_SETUID and CAP_SETGID, raised for
# those two calls alone.
ID_CHANGE = {"setfsgid", "setfsuid", "capset"}
OWNER_CHANGE = {"fchownat", "capset"}

CALL = re.compile(r"^(?:\d+ +)?(\w+)\((.*)$")


def effective_of(arguments: str) -> str:
    found = re.search(r"effective=([^,}]*)", arguments)
    assert found, arguments
    return found.group(1).strip()


def calls_with_capabilities(trace: str, program: str) -> tuple[list[str], list[tuple[str, str]]]:
    """The calls of main up to its first capset, and every later call made
    while a capability was effective, with the effective set."""
    lines = trace.splitlines()
    start = max(i for i, line in enumerate(lines) if "execve(" in line and program in line)
    main = next(i for i in range(start, len(lines)) if re.match(r"^(?:\d+ +)?getuid\(", lines[i]))
    before, after, effective = [], [], None
    for line in lines[main:]:
        call = CALL.match(line)
        if not call or call.group(1) in ("exit_group", "+++"):
            continue
        name, arguments = call.groups()
        if effective is None:
            before.append(name)
        elif effective != "0":
            after.append((name, effective))
        if name == "capset":
            effective = effective_of(arguments)
    return before, after


@pytest.mark.skipif(SANITIZE, reason="the sanitizer runtime makes calls of its own")
@pytest.mark.parametrize("debug", [False, True], ids=["quiet", "debug"])
def test_only_owner_changes_run_with_an_effective_capability(handover, workdir, debug):
    make_tree(workdir, [Entry("tree", "dir"), *(Entry(f"tree/f{i}", "file") for i in range(40)),
                        Entry("tree/own", "dir"), Entry("tree/own/g", "file"),
                        Entry("tree/other", "file", "outsiders")])
    os.chmod(os.path.join(workdir, "tree", "own"), 0o700)  # changed after its entry
    trace_file = os.path.join(workdir, "trace")
    caller = acc.caller(ACCOUNTS, CALLER)
    argv = [handover.installed, *(["-debug"] if debug else []), RECEIVER,
            os.path.join(workdir, "tree"), "/no/such/path"]

    result = acc.run_with_accounts(
        ["strace", "-f", "-qq", "-s", "0", "-o", trace_file, *caller.command(argv)],
        handover.account_files["product"], env=handover.env(None))

    assert result.returncode == 255, result.stderr
    assert result.stderr.endswith(b"handover: No such file or directory\n")
    with open(trace_file, encoding="utf-8", errors="replace") as f:
        trace = f.read()
    before, after = calls_with_capabilities(trace, handover.installed)
    assert set(before) <= BEFORE_THE_DROP, before
    id_change = [name for name, effective in after if "CAP_SETUID" in effective]
    owner_change = [name for name, effective in after if "CAP_SETUID" not in effective]
    assert set(id_change) == ID_CHANGE, after
    assert set(owner_change) == OWNER_CHANGE, after
    # 43 entries of krdgroup, changed in queues of at most 16 (one at a time
    # under -debug): the walk wrote, looked and opened between them without
    # any capability.
    assert owner_change.count("fchownat") == 43
    # Each window of the owner change's capabilities ends with the capset
    # that lowers them.
    windows = [e for name, e in after if name == "capset" and "CAP_CHOWN" in e]
    assert len(windows) == (43 if debug else 3)
