"""Whose rights the program uses.  Every look-up, listing, status query and
open made for the caller is made with the caller's own rights; root's power
serves the owner change alone.  So the run tells the caller nothing about
what lies behind a directory they may not search, and reaches no file system
that they cannot reach.

The caller here is krd8, a member of krdgroup; what they may not see is a
root-only directory (mode 0700) beside their tree, and the mounts of a root
process of the test's own."""

from __future__ import annotations

import fcntl
import os
import signal
import subprocess
import sys
import time

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, CALLER, LOG_ERR, LOG_WARNING, NEW_OWNER, PREVIOUS_OWNER,
                          RECEIVER, SANITIZE, Entry, Result, make_tree, owners, prefix_match,
                          show_args, writing_to_standard_output)

KRDGROUP = ACCOUNTS.gid("krdgroup")
EARLIER_OWNER = ACCOUNTS.uid("krd6")

# A root-only directory whose entries would qualify: five names, nested.
VAULT = [
    Entry("vault", "dir", 0, owner=0),
    Entry("vault/report", "file", owner=EARLIER_OWNER),
    Entry("vault/token", "file", "dudaviz", owner=EARLIER_OWNER),
    Entry("vault/inner", "dir", owner=EARLIER_OWNER),
    Entry("vault/inner/plan", "file", owner=EARLIER_OWNER),
    Entry("vault/inner/keys", "file", owner=EARLIER_OWNER),
]


def make_vault(workdir: str) -> str:
    make_tree(workdir, VAULT)
    vault = os.path.join(workdir, "vault")
    os.chmod(vault, 0o700)
    return vault


def trace_start(program: str, args: list[str], user: str = CALLER) -> bytes:
    paths = args[args.index(user) + 1:]
    return show_args([program, *args], user, paths) + prefix_match(user)


def test_a_root_only_directory_is_judged_itself_and_its_entries_are_not_listed(handover,
                                                                               workdir):
    """Named as a path, the directory itself is looked at (its parent is
    searchable) and passed over for its group; what it holds is unreadable
    to the caller and is neither traced nor changed."""
    vault = make_vault(workdir)
    before = owners(vault)

    result = handover.run("-debug", CALLER, vault)

    assert result.stdout == trace_start(handover.installed, ["-debug", CALLER, vault]) + (
        f"-- change_owner: file {vault} (gid=0)\n"
        f"-- change_owner: wrong group, skipping file {vault}\n").encode()
    assert (result.status, result.stderr) == (0, b"")
    assert owners(vault) == before


# A directory of krdgroup inside the caller's tree, owned by krd6 with a
# mode that lets other users neither read nor search it, only search it, or
# only read it; it holds one file of krdgroup.
INNER_MODES = {"unreadable": 0o700, "search-only": 0o711, "read-only": 0o744}


def _assert_d_kept(handover, result: Result, tree: str, walk: str) -> None:
    """The run of handover -debug over tree traced walk, named tree/d as a
    directory it did not hand over for want of rights, and ended 255."""
    assert result.stdout == trace_start(handover.installed, ["-debug", RECEIVER, tree],
                                        RECEIVER) + walk.encode()
    assert (result.status, result.stderr) == (255, (
        f"handover: directory {tree}/d not handed over: Permission denied\n"
        "handover: Permission denied\n").encode())


@pytest.mark.parametrize("mode", INNER_MODES.values(), ids=INNER_MODES.keys())
def test_a_directory_the_caller_cannot_read_keeps_its_owner_with_its_contents(
        handover, workdir, mode):
    """Handing the directory over without the file in it would leave a file
    of krd6's in a directory of krd7's.  Without the right to read the
    directory the walk cannot list it; with the right to read but not to
    search, it lists the name and cannot query its status.  Either way the
    directory is traced where its change would be made (after the no-status
    line of its entry when it can be listed), is not changed, is named on
    standard error, and the run ends 255; its parent is handed over after
    it."""
    make_tree(workdir, [Entry("tree", "dir"), Entry("tree/d", "dir", owner=EARLIER_OWNER),
                        Entry("tree/d/f", "file", owner=EARLIER_OWNER)])
    tree = os.path.join(workdir, "tree")
    os.chmod(os.path.join(tree, "d"), mode)

    result = handover.run("-debug", RECEIVER, tree)

    walk = f"-- change_owner: no status, skipping file {tree}/d/f\n" if mode & 0o4 else ""
    walk += (f"-- change_owner: file {tree}/d (gid={KRDGROUP})\n"
             f"-- change_owner: file {tree} (gid={KRDGROUP})\n-- change_owner: rc=0\n")
    _assert_d_kept(handover, result, tree, walk)
    assert {path: uid for path, (uid, _, _) in owners(tree).items()} == {
        ".": NEW_OWNER, "d": EARLIER_OWNER, "d/f": EARLIER_OWNER}


# What a directory that the caller may read but not search holds, when
# nothing in it is ever looked at: the walk passes a link over unopened.
READ_ONLY_CONTENTS = {"empty": [], "one-link": [Entry("tree/d/l", "symlink", target="f")]}


# How the walk asks the kernel: faccessat2, or where the kernel lacks it
# (ENOSYS, injected by strace, which root runs around the set-user-ID copy),
# by opening "." in the directory.
# How the walk asks for the search right: with faccessat2, or, on a kernel
# without it, by opening "." in the directory.
SEARCH_QUESTIONS = {"faccessat2": False, "open-dot": True}


@pytest.mark.parametrize("question", SEARCH_QUESTIONS.values(), ids=SEARCH_QUESTIONS.keys())
@pytest.mark.parametrize("contents", READ_ONLY_CONTENTS.values(), ids=READ_ONLY_CONTENTS.keys())
def test_a_directory_the_caller_may_read_but_not_search_keeps_its_owner_whatever_it_holds(
        handover, workdir, no_faccessat2, contents, question):
    """krd6's directory of mode 0740 in krdgroup, inside the caller's tree:
    krd8 may list it but not search it, and once it were krd7's, krd6 could
    no longer search or add to it.  Empty, or holding only a link, no look
    at an entry fails to tell; the kernel is asked by the walk all the
    same.  It keeps its owner and is named, and the run ends 255."""
    make_tree(workdir, [Entry("tree", "dir"), Entry("tree/d", "dir", owner=EARLIER_OWNER),
                        *contents])
    tree = os.path.join(workdir, "tree")
    os.chmod(os.path.join(tree, "d"), 0o740)

    if not question:
        result = handover.run("-debug", RECEIVER, tree)
    else:
        # Not strace's fault injection: under the walker's own filter, a
        # call that strace turns away reaches it as no call at all, and is
        # killed.
        argv = [handover.installed, "-debug", RECEIVER, tree]
        ran = acc.run_with_accounts(
            [no_faccessat2, *acc.caller(ACCOUNTS, CALLER).command(argv)],
            handover.account_files["product"], env=handover.env(None))
        result = Result(ran.returncode, ran.stdout, ran.stderr)

    walk = (f"-- change_owner: file {tree}/d (gid={KRDGROUP})\n"
            f"-- change_owner: file {tree} (gid={KRDGROUP})\n-- change_owner: rc=0\n")
    _assert_d_kept(handover, result, tree, walk)
    assert {path: uid for path, (uid, _, kind) in owners(tree).items()
            if kind != 0o120000} == {".": NEW_OWNER, "d": EARLIER_OWNER}


@pytest.mark.parametrize("debug", [False, True], ids=["quiet", "debug"])
def test_a_path_behind_a_root_only_directory_fails_alike_whether_it_exists_or_not(
        handover, workdir, system_log, debug):
    """The exit status, the message and the record are the same for an
    existing entry, an existing directory and a missing name: the caller
    cannot reach any of them, and learns nothing more."""
    vault = make_vault(workdir)
    before = owners(vault)
    options = ["-debug"] if debug else []
    outcomes = {}
    for name in ("report", "inner", "missing"):
        path = os.path.join(vault, name)
        result = handover.run(*options, CALLER, path, setup=system_log.setup)
        trace = trace_start(handover.installed, [*options, CALLER, path]) if debug else b""
        outcomes[name] = (result.status, result.stdout.replace(path.encode(), b"PATH"),
                          result.stderr)
        assert result.stdout == trace
        records = system_log.records()
        assert (records[-1].severity, records[-1].text) == (LOG_ERR, (
            f'failed ; path="{path}" ; error="Permission denied" ; entries=0 ; '
            'status=255').encode())
    assert set(outcomes.values()) == {
        (255, outcomes["missing"][1], b"handover: Permission denied\n")}
    assert owners(vault) == before


@pytest.fixture
def hidden_programs(workdir, built_binary) -> dict[str, str]:
    """Inside the root-only directory: a root-owned set-user-ID copy, a
    root-owned copy without the bit, and a name that does not exist."""
    vault = make_vault(workdir)
    acc.install_set_user_id_root(built_binary, vault, "setuid")
    acc.install_set_user_id_root(built_binary, vault, "plain", mode=0o755)
    return {name: os.path.join(vault, name) for name in ("setuid", "plain", "missing")}


def test_check_2_cannot_look_behind_a_root_only_directory(handover, hidden_programs):
    """The caller starts the installed program under a name (argv[0]) inside
    the root-only directory.  Check 2 looks at that name with the caller's
    rights: it fails alike for the set-user-ID copy, the plain copy and a
    missing name, so "bad setup" tells nothing about what lies there."""
    for kind, name in hidden_programs.items():
        result = handover.run("-c", 'exec -a "$0" "$@"', name, handover.installed, CALLER,
                              program="/bin/bash")
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", f"{os.path.basename(name)}: bad setup for {name}.\n".encode()), kind


# A root process of the test's own with a mount of its own: a private tmpfs
# holding a directory of three names, one of them a krdgroup token.

@pytest.fixture
def private_mount(workdir):
    point = os.path.join(workdir, "private")
    os.mkdir(point, 0o755)
    script = (f"mount -t tmpfs -o mode=0755 hidden {point} && mkdir -m 0755 {point}/d && "
              f"for n in token notes plan; do touch {point}/d/$n; done && "
              f"chown {EARLIER_OWNER}:{KRDGROUP} {point}/d {point}/d/token {point}/d/notes "
              f"{point}/d/plan && echo ready && exec sleep 600")
    holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--",
                               "/bin/sh", "-c", script], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"ready\n"
        yield f"/proc/{holder.pid}/root{point}/d"
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


def test_another_mount_namespace_stays_out_of_reach(handover, private_mount):
    """/proc/PID/root of a root process is closed to the caller: the walk
    fails at its starting path as for any path they cannot reach, lists none
    of the three names and changes nothing there."""
    before = {name: os.lstat(os.path.join(private_mount, name)).st_uid
              for name in ("", "token", "notes", "plan")}
    assert set(before.values()) == {EARLIER_OWNER}

    result = handover.run("-debug", CALLER, private_mount)

    assert result.stdout == trace_start(handover.installed, ["-debug", CALLER, private_mount])
    assert (result.status, result.stderr) == (255, b"handover: Permission denied\n")
    assert {name: os.lstat(os.path.join(private_mount, name)).st_uid
            for name in before} == before


# The capability missing from the bounding set, and the step of the drop
# that then fails, as handover(1) names them: without CAP_SETPCAP the
# secure bits cannot be locked; setresgid needs CAP_SETGID (the group IDs
# are the caller's), setresuid nothing (the effective and saved user IDs
# are root's already); the first capset keeps CAP_SETUID and CAP_SETGID for
# the file-system IDs, with the owner change's capabilities.
DROP_STEPS = {"setpcap": "secure bits", "setuid": "capset", "setgid": "setresgid",
              "chown": "capset", "fowner": "capset"}


@pytest.mark.parametrize("capability,step", DROP_STEPS.items(), ids=DROP_STEPS.keys())
def test_a_run_that_cannot_give_up_root_s_rights_is_refused_before_any_check(
        handover, workdir, system_log, capability, step):
    """Started with a capability bounding set that lacks one the drop needs,
    the program refuses the run like a failed check, with status 1, before
    check 1 (the user named is wrong too) and with nothing changed, rather
    than go on with root's rights."""
    make_tree(workdir, [Entry("f", "file")])
    before = owners(workdir)
    caller = acc.caller(ACCOUNTS, CALLER)
    setpriv = [f"--bounding-set=-{capability}", *caller.setpriv_args()[1:]]
    # The refused run gives up every capability while its real user is still
    # the caller's: LeakSanitizer's tracer can then not attach to it at the
    # exit, and dies.  The leak check is off for this run.
    env = ({"ASAN_OPTIONS": handover.sanitizer_env["ASAN_OPTIONS"].replace(
        "detect_leaks=1", "detect_leaks=0")} if SANITIZE else {})

    result = handover.run(*setpriv, handover.installed, "xkrd7", os.path.join(workdir, "f"),
                          program="setpriv", caller=None, env=env, setup=system_log.setup)

    message = f"cannot drop root's rights: {step}: Operation not permitted."
    assert (result.status, result.stdout) == (1, b"")
    assert result.stderr == f"handover: {message}\n".encode()
    assert [(r.severity, r.text) for r in system_log.records()] == [(LOG_WARNING, (
        f'refused ; caller="{CALLER}" ; caller_uid={PREVIOUS_OWNER} ; user="xkrd7" ; '
        f'reason="{message}"').encode())]
    assert owners(workdir) == before


# The running program's credentials, seen while it is held in its exit.

PIPE_SIZE = 4096


@pytest.fixture
def held_run(handover, workdir):
    """A run that passes its checks and walks one file of the caller's, held
    at its exit: its trace goes to a full pipe that nobody reads yet.
    Yields its process; afterwards the pipe is drained and the run ends."""
    make_tree(workdir, [Entry("f", "file")])
    read_end, write_end = os.pipe()
    assert fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE) == PIPE_SIZE
    os.write(write_end, b"#" * PIPE_SIZE)
    program = handover.start("-debug", RECEIVER, os.path.join(workdir, "f"), stdout=write_end)
    os.close(write_end)
    try:
        deadline = time.monotonic() + 30
        while not writing_to_standard_output(program.pid):
            assert program.poll() is None and time.monotonic() < deadline
            time.sleep(0.005)
        yield program
    finally:
        # Should a signal have stopped it after all, root lets it go on.
        os.kill(program.pid, signal.SIGCONT)
        while os.read(read_end, 65536):
            pass
        os.close(read_end)
        program.wait()
        program.stderr.close()


def _status_fields(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def test_only_the_owner_change_rights_remain_and_look_ups_use_the_callers_ids(held_run):
    """Real, effective and saved IDs root's; file-system IDs the caller's;
    CAP_CHOWN, CAP_FOWNER and CAP_FSETID the only capabilities, permitted
    but not effective while the program writes its trace: a write with
    CAP_FSETID would keep the set-user-ID bit of a file the caller handed
    it as standard output (test_set_id_writes.py; test_owner_change.py
    shows why the last two are needed for the change)."""
    status = _status_fields(held_run.pid)
    caller = ACCOUNTS.user(CALLER)
    assert status["Uid"].split() == ["0", "0", "0", str(caller.uid)]
    assert status["Gid"].split() == ["0", "0", "0", str(caller.gid)]
    cap_chown, cap_fowner, cap_fsetid = 0, 3, 4
    owner_change = f"{1 << cap_chown | 1 << cap_fowner | 1 << cap_fsetid:016x}"
    assert (status["CapEff"], status["CapPrm"], status["CapInh"]) == (
        f"{0:016x}", owner_change, f"{0:016x}")


PTRACE_ATTACH = 16
ATTACH = ("import ctypes, os, sys\n"
          "libc = ctypes.CDLL(None, use_errno=True)\n"
          "rc = libc.ptrace(%d, int(sys.argv[1]), 0, 0)\n"
          "print(rc, os.strerror(ctypes.get_errno()) if rc else '')\n" % PTRACE_ATTACH)


def test_the_caller_can_neither_trace_read_nor_signal_the_running_program(held_run):
    """Its memory and environment stay closed (it is not dumpable), and
    since all its user IDs are root's, a signal from the caller's other
    processes is refused: the caller cannot stop it from another shell."""
    pid = str(held_run.pid)
    caller = acc.caller(ACCOUNTS, CALLER)

    def as_caller(*argv: str) -> subprocess.CompletedProcess:
        return subprocess.run(caller.command(list(argv)), capture_output=True, check=False)

    traced = as_caller(sys.executable, "-c", ATTACH, pid)
    assert traced.stdout == b"-1 Operation not permitted\n"
    for name in ("mem", "environ"):
        read = as_caller("cat", f"/proc/{pid}/{name}")
        assert read.returncode != 0 and b"Permission denied" in read.stderr
    for name in ("STOP", "KILL"):
        sent = as_caller("kill", "-s", name, pid)
        assert sent.returncode != 0 and b"Operation not permitted" in sent.stderr
    assert held_run.poll() is None
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        assert f.read().rsplit(")", 1)[1].split()[0] == "S"
