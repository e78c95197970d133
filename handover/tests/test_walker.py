"""The walker: the process of a run that reads the caller's tree.  All its
IDs are the caller's, it holds no capability in any set, the bounding set
included, it may gain none (no_new_privs), and it runs under an allow-list
of system calls (seccomp); it holds no descriptor but standard output and
error, its end of the socket pair, and what the walk opens.  So the caller
may signal it, and a bug in it that ran the caller's code could do no more
than the caller: the changer, which the caller cannot reach, then ends the
run with status 255 and a failure record of its own that says what ended
the walk, with true counts.

Each run is held, as in test_audit_trail.py, with its trace in a full pipe
and the walk some way into a tree of TREE_FILES files."""

from __future__ import annotations

import ctypes
import os
import signal
import subprocess

import accounts as acc
from handover_rig import ACCOUNTS, CALLER, LOG_ERR, walker_of
from test_audit_trail import TREE_FILES, _handed_over, _tree, finish, start_held


def _status(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def _held_walker(handover, workdir, system_log):
    tree = _tree(workdir)
    held = start_held(handover, system_log, "krd7", tree)
    return tree, held, walker_of(held.pid, timeout=10)


def test_the_walker_has_the_callers_ids_and_nothing_of_roots(handover, workdir, system_log):
    tree, held, walker = _held_walker(handover, workdir, system_log)
    try:
        status = _status(walker)
    finally:
        ended = finish(handover, held)
    caller = ACCOUNTS.user(CALLER)
    assert status["Uid"].split() == [str(caller.uid)] * 4
    assert status["Gid"].split() == [str(caller.gid)] * 4
    for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert status[capabilities] == f"{0:016x}", capabilities
    assert (status["NoNewPrivs"], status["Seccomp"]) == ("1", "2")
    assert ended[0] == 0 and _handed_over(tree) == TREE_FILES


def test_the_walker_and_the_changer_keep_to_one_of_the_callers_cpus(handover, workdir,
                                                                     system_log):
    """They take turns, so on one CPU each finds in its cache what the other
    read of an entry; the CPU is one the caller allowed the run."""
    saved = os.sched_getaffinity(0)
    allowed = set(sorted(saved)[-2:])
    os.sched_setaffinity(0, allowed)
    try:
        _, held, walker = _held_walker(handover, workdir, system_log)
    finally:
        os.sched_setaffinity(0, saved)
    try:
        cpus = [_status(pid)["Cpus_allowed_list"] for pid in (held.pid, walker)]
    finally:
        ended = finish(handover, held)
    assert cpus[0] == cpus[1] and int(cpus[0]) in allowed, (cpus, allowed)
    assert ended[0] == 0


def test_the_walker_holds_no_descriptor_it_does_not_need(handover, workdir, system_log):
    """No log connection (the changer's alone) and no standard input: one
    socket, its end of the pair, besides the trace and the walk's own."""
    _, held, walker = _held_walker(handover, workdir, system_log)
    try:
        fds = {int(fd): os.readlink(f"/proc/{walker}/fd/{fd}")
               for fd in os.listdir(f"/proc/{walker}/fd")}
        changer_fds = {os.readlink(f"/proc/{held.pid}/fd/{fd}")
                       for fd in os.listdir(f"/proc/{held.pid}/fd")}
    finally:
        finish(handover, held)
    sockets = {fd: target for fd, target in fds.items() if target.startswith("socket:")}
    assert list(sockets) == [3], fds
    assert 0 not in fds and {1, 2} <= set(fds)
    # The changer holds two sockets, the log's and its end of the pair; the
    # walker's end is neither.
    assert sockets[3] not in changer_fds
    assert len([t for t in changer_fds if t.startswith("socket:")]) == 2


def _as_caller_kill(pid: int, signo: int) -> subprocess.CompletedProcess:
    return subprocess.run(acc.caller(ACCOUNTS, CALLER).command(
        ["kill", "-s", signal.Signals(signo).name[3:], str(pid)]), capture_output=True,
        check=False)


def _assert_lost(ended, tree, system_log, how: str) -> None:
    status, _, stderr = ended
    assert (status, stderr) == (255, b"")
    changed = _handed_over(tree)
    assert 0 < changed < TREE_FILES
    records = system_log.records()
    assert [r.text.split(b" ; ")[0] for r in records] == [b"start", b"walk", b"failed"]
    assert records[-1].severity == LOG_ERR
    assert records[-1].text == (f'failed ; path="{tree}" ; walker="{how}" ; '
                                f'entries={changed} ; status=255').encode()


def test_the_callers_kill_of_the_walker_ends_the_run_with_255_and_true_counts(
        handover, workdir, system_log):
    tree, held, walker = _held_walker(handover, workdir, system_log)
    try:
        sent = _as_caller_kill(walker, signal.SIGKILL)
    finally:
        ended = finish(handover, held)
    assert sent.returncode == 0, sent.stderr
    _assert_lost(ended, tree, system_log, "killed by SIGKILL")


# x86-64: ptrace requests, the offsets of struct user_regs_struct, and the
# number of socket(2).
PTRACE_GETREGS, PTRACE_SETREGS, PTRACE_ATTACH, PTRACE_DETACH = 12, 13, 16, 17
RDX, RSI, RDI, ORIG_RAX = 12, 13, 14, 15
SYS_SOCKET = 41


def _make_the_walker_call_socket(pid: int) -> None:
    """Root attaches to the walker, held in its write to the full pipe, and
    turns the write that the kernel restarts after the stop into
    socket(AF_UNIX, SOCK_DGRAM, 0): the call that a log connection starts
    with."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    assert libc.ptrace(PTRACE_ATTACH, pid, None, None) == 0, os.strerror(ctypes.get_errno())
    os.waitpid(pid, 0x40000000)  # __WALL
    regs = (ctypes.c_ulonglong * 27)()
    assert libc.ptrace(PTRACE_GETREGS, pid, None, ctypes.byref(regs)) == 0
    assert regs[ORIG_RAX] == 1, "not held in a write"
    regs[ORIG_RAX], regs[RDI], regs[RSI], regs[RDX] = SYS_SOCKET, 1, 2, 0
    assert libc.ptrace(PTRACE_SETREGS, pid, None, ctypes.byref(regs)) == 0
    assert libc.ptrace(PTRACE_DETACH, pid, None, None) == 0


def test_a_call_outside_the_allow_list_kills_the_walker_and_the_run_ends_255(
        handover, workdir, system_log):
    tree, held, walker = _held_walker(handover, workdir, system_log)
    try:
        _make_the_walker_call_socket(walker)
    finally:
        ended = finish(handover, held)
    _assert_lost(ended, tree, system_log, "killed by SIGSYS")

