"""When the program holds an effective capability.  A write made with
CAP_FSETID keeps the set-user-ID bit of the file written (test_set_id_writes.py
shows the attack); any other call made with the owner change's capabilities
would be judged by them too.  So in the changer the only calls made while a
capability is effective are the owner changes and the reads of the
descriptors they act on (their status, and how they were opened); in the
walker, none but the steps by which it gives up root's IDs and every
capability, once; before the split, once, the steps of the drop itself.

strace, run by root, follows the set-user-ID copy through its exec and its
fork, one file per process, and shows every capset with the sets it asks
for: from those the test knows, call by call, which capabilities were
effective."""

from __future__ import annotations

import glob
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
# The changer's windows: the change, and the status and open flags of the
# descriptor it acts on, before the change and after it.
OWNER_CHANGE = {"fchownat", "newfstatat", "fcntl", "capset"}
# The walker's one window: its bounding set emptied (prctl), all its IDs the
# caller's, and every set emptied by the last capset.
WALKER_GIVES_UP = {"prctl", "setresgid", "setresuid", "capset"}

CALL = re.compile(r"^(\w+)\((.*)$")


def effective_of(arguments: str) -> str:
    found = re.search(r"effective=([^,}]*)", arguments)
    assert found, arguments
    return found.group(1).strip()


def calls_with_capabilities(lines: list[str], effective: str | None):
    """The calls up to the first capset (when effective is None: the trace
    of main from its first call), and every later call made while a
    capability was effective, with the effective set; and the effective set
    at the end."""
    before, after = [], []
    for line in lines:
        call = CALL.match(line)
        if not call or call.group(1) in ("exit_group", "exit"):
            continue
        name, arguments = call.groups()
        if effective is None:
            before.append(name)
        elif effective != "0":
            after.append((name, effective))
        if name == "capset":
            effective = effective_of(arguments)
    return before, after, effective


def traces(prefix: str, program: str) -> tuple[list[str], list[str]]:
    """The changer's trace from the first call of main, and the walker's."""
    files = sorted(glob.glob(prefix + ".*"))
    texts = {}
    for name in files:
        with open(name, encoding="utf-8", errors="replace") as f:
            texts[name] = f.read().splitlines()
    changer = next(lines for lines in texts.values()
                   if any("execve(" in line and program in line for line in lines))
    start = max(i for i, line in enumerate(changer) if "execve(" in line and program in line)
    main = next(i for i in range(start, len(changer)) if changer[i].startswith("getuid("))
    walkers = [lines for lines in texts.values()
               if lines is not changer and any(line.startswith("setresuid(") for line in lines)]
    assert len(walkers) == 1, files
    return changer[main:], walkers[0]


@pytest.mark.skipif(SANITIZE, reason="the sanitizer runtime makes calls of its own")
@pytest.mark.parametrize("debug", [False, True], ids=["quiet", "debug"])
def test_only_owner_changes_run_with_an_effective_capability(handover, workdir, debug):
    make_tree(workdir, [Entry("tree", "dir"), *(Entry(f"tree/f{i}", "file") for i in range(40)),
                        Entry("tree/own", "dir"), Entry("tree/own/g", "file"),
                        Entry("tree/other", "file", "outsiders")])
    os.chmod(os.path.join(workdir, "tree", "own"), 0o700)  # changed after its entry
    prefix = os.path.join(workdir, "trace")
    caller = acc.caller(ACCOUNTS, CALLER)
    argv = [handover.installed, *(["-debug"] if debug else []), RECEIVER,
            os.path.join(workdir, "tree"), "/no/such/path"]

    result = acc.run_with_accounts(
        ["strace", "-ff", "-qq", "-s", "0", "-o", prefix, *caller.command(argv)],
        handover.account_files["product"], env=handover.env(None))

    assert result.returncode == 255, result.stderr
    assert result.stderr.endswith(b"handover: No such file or directory\n")
    changer, walker = traces(prefix, handover.installed)
    before, after, at_split = calls_with_capabilities(changer, None)
    assert set(before) <= BEFORE_THE_DROP, before
    # The walker starts as the changer was at the split: no capability
    # effective.
    assert at_split == "0"
    _, walker_after, walker_end = calls_with_capabilities(walker, at_split)
    id_change = [name for name, effective in after if "CAP_SETUID" in effective]
    owner_change = [name for name, effective in after if "CAP_SETUID" not in effective]
    assert set(id_change) == ID_CHANGE, after
    assert set(owner_change) == OWNER_CHANGE, after
    assert set(name for name, _ in walker_after) == WALKER_GIVES_UP, walker_after
    assert walker_end == "0"
    # The walker's last capset empties every set, and nothing raises one again.
    assert "{effective=0, permitted=0, inheritable=0}) = 0" in \
        [line for line in walker if line.startswith("capset(")][-1]
    # 43 entries of krdgroup, changed in one batch (of at most 128; one at a
    # time under -debug): the walker wrote, looked and opened between them
    # without any capability, and so did the changer, for its records.
    assert owner_change.count("fchownat") == 43
    # Each window of the owner change's capabilities ends with the capset
    # that lowers them.
    windows = [e for name, e in after if name == "capset" and "CAP_CHOWN" in e]
    assert len(windows) == (43 if debug else 1)
