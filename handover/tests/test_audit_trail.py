"""The audit trail as a hostile krdgroup member meets it: every starting path
is named where the walk really started, and no run past the checks ends
without its end record, whatever the caller does to the run.

The member takes over krd7's private directory (mode 0700, group krdgroup),
which the rule lets any member hand over, and tries to leave no record that
names it.  Then they try to cut the run short: with signals of their own,
from their terminal, and by walking away from the pipe of its trace."""

from __future__ import annotations

import dataclasses
import fcntl
import os
import pty
import resource
import signal
import subprocess
import sys
import time

import pytest

import accounts as acc
from audit_records import draining
from handover_rig import (ACCOUNTS, CALLER, LOG_NOTICE, LOG_WARNING, RECEIVER,
                          Entry, make_tree, owners, writing_to_standard_output)

KRD7 = ACCOUNTS.uid("krd7")
CALLER_UID = ACCOUNTS.uid(CALLER)
KRDGROUP = ACCOUNTS.gid("krdgroup")
RECORD_MAX = 2000


def device(st: os.stat_result) -> str:
    return f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}"


def names_whole(text: bytes, target: str) -> bool:
    """Whether the record names target as the kernel resolves it, whole,
    with that inode's device and inode number."""
    st = os.lstat(target)
    return f' ; resolved="{target}" ; dev={device(st)} ; ino={st.st_ino}'.encode() in text


def walk_records(records) -> list[bytes]:
    return [r.text for r in records if r.text.startswith(b"walk ; ")]


# The four ways to take krd7's directory without a record naming it.

@dataclasses.dataclass
class Takeover:
    args: list[str]  # paths, after the user
    cwd: str
    target: str
    after: list = dataclasses.field(default_factory=list)  # what the caller does afterwards


def _private_directory(path: str) -> None:
    """krd7's directory that krdgroup may read but not change: one of krd7's
    0700 the walk cannot list, and it keeps its owner (test_rights.py)."""
    make_tree(os.path.dirname(path), [Entry(os.path.basename(path), "dir", owner=KRD7),
                                      Entry(os.path.basename(path) + "/letters", "file",
                                            owner=KRD7)])
    os.chmod(path, 0o750)


def padding(workdir: str) -> Takeover:
    """The path padded with "/." until the start record cuts it."""
    target = os.path.join(workdir, "home7")
    _private_directory(target)
    return Takeover([workdir + "/." * 1000 + "/home7"], workdir, target)


def decoys(workdir: str) -> Takeover:
    """80 paths of the caller's own first, so that the target falls among
    the paths the start record leaves out."""
    target = os.path.join(workdir, "home7")
    _private_directory(target)
    names = [f"decoy-of-the-caller-with-a-name-long-enough-{i:02d}" for i in range(80)]
    make_tree(workdir, [Entry(name, "file") for name in names])
    return Takeover([os.path.join(workdir, n) for n in names] + [target], workdir, target)


def link(workdir: str) -> Takeover:
    """A path through a link of the caller's, which they replace by an empty
    directory afterwards, so that the path in the record leads nowhere."""
    target = os.path.join(workdir, "home7")
    _private_directory(target)
    make_tree(workdir, [Entry("mine", "dir"), Entry("mine/way", "symlink", target=workdir)])
    way = os.path.join(workdir, "mine", "way")

    def replace() -> None:
        os.unlink(way)
        os.mkdir(way, 0o755)
        os.lchown(way, CALLER_UID, KRDGROUP)

    return Takeover([os.path.join(way, "home7")], workdir, target, [replace])


def cwd(workdir: str) -> Takeover:
    """A relative path from a working directory too long for the record."""
    deep = workdir
    for letter in "abcd":
        deep = os.path.join(deep, letter * 250)
        os.mkdir(deep, 0o755)
    target = os.path.join(deep, "home7")
    _private_directory(target)
    return Takeover(["home7"], deep, target)


TAKEOVERS = {"padding": padding, "decoys": decoys, "link": link, "cwd": cwd}


@pytest.mark.parametrize("way", TAKEOVERS.values(), ids=TAKEOVERS.keys())
def test_each_way_to_take_a_private_directory_leaves_a_record_naming_it_whole(
        handover, workdir, system_log, way):
    takeover = way(workdir)

    with draining(system_log) as log:
        result = handover.run(CALLER, *takeover.args, cwd=takeover.cwd, setup=system_log.setup)
    for action in takeover.after:
        action()

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    # The take-over itself is what the rule allows: the directory is now the caller's.
    assert os.lstat(takeover.target).st_uid == CALLER_UID
    records = log.records()
    assert all(len(r.text) <= RECORD_MAX for r in records)
    naming = [r for r in records if names_whole(r.text, takeover.target)]
    assert len(naming) == 1, [r.text for r in records]
    assert naming[0].severity == LOG_NOTICE
    # One such record for every starting path, in order, each before the end record.
    assert len(walk_records(records)) == len(takeover.args)
    assert records[-1].text.startswith(b"done ; ")


# Runs held in the middle of the walk.
#
# With -debug the trace goes to a pipe of one page that the test filled
# before the start: the program blocks the first time stdio flushes its
# page-sized buffer, with the walk some way into a tree of TREE_FILES files.

PIPE_SIZE = 4096
TREE_FILES = 300


def _tree(workdir: str) -> str:
    tree = os.path.join(workdir, "tree")
    make_tree(tree, [Entry(f"file-{i:03d}", "file") for i in range(TREE_FILES)])
    return tree


def _handed_over(tree: str) -> int:
    return sum(1 for uid, _, _ in owners(tree).values() if uid == KRD7)


def _blocked_in_a_full_pipe(pid: int) -> bool:
    return writing_to_standard_output(pid)


def _switches(pid: int) -> int | None:
    """How often the program has given up the CPU, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            fields = dict(line.split(":\t", 1) for line in f)
    except FileNotFoundError:
        return None
    if fields["State"].startswith("Z"):
        return None
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def act_and_await_wake(held: "Held", action) -> None:
    """Runs an action that sends the held program a signal, and waits until
    the program has woken from its blocked write.  A key typed on the pty
    reaches the job only when the line discipline's worker gets round to it,
    and a hang-up only when the session's stand-in shell has died of it;
    reading the trace before then would let a run on a busy machine go on to
    its end with no signal."""
    before = _switches(held.pid)
    action(held)
    deadline = time.monotonic() + 30
    while _switches(held.pid) == before:
        assert time.monotonic() < deadline, "the program never woke from its full pipe"
        time.sleep(0.005)


def _state(pid: int) -> str:
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@dataclasses.dataclass
class Held:
    program: subprocess.Popen  # the program, or the session that runs it
    pid: int  # the program's
    read_end: int | None
    terminal: int | None  # the pty's master, when the run has a controlling terminal
    report: int | None  # the session's report (terminal_session.py)

    def drain(self) -> bytes:
        chunks = []
        if self.read_end is not None:
            while chunk := os.read(self.read_end, 65536):
                chunks.append(chunk)
        return b"".join(chunks)

    def status(self, timeout: float) -> int:
        """The program's status as subprocess gives it: -N for signal N."""
        status = self.program.wait(timeout)
        if self.report is None:
            return status
        with os.fdopen(self.report, "rb", closefd=False) as report:
            how, number = report.read().decode().split()
        return -int(number) if how == "signal" else int(number)

    def close(self) -> None:
        for fd in (self.read_end, self.terminal, self.report):
            if fd is not None:
                os.close(fd)
        self.read_end = self.terminal = self.report = None


SESSION = os.path.join(os.path.dirname(__file__), "terminal_session.py")


def start_held(handover, system_log, *args: str, terminal: bool = False,
               reader: bool = True, starter: tuple[str, ...] = (),
               may_end_first: bool = False) -> Held | None:
    """Starts handover -debug as the caller and waits until it is held
    writing its trace into the full pipe.  With a terminal it runs as the
    foreground job of a session on a pty (terminal_session.py).  Without a
    reader the pipe's read end is closed before the program starts.  A
    starter is a command of the caller's that sets the process up and then
    executes the program, named by its last arguments.  With may_end_first,
    a program that ends before it is held gives None, with its status in
    ended_first."""
    read_end, write_end = os.pipe()
    assert fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE) == PIPE_SIZE
    os.write(write_end, b"#" * PIPE_SIZE)
    command = acc.namespace_command([*starter, handover.installed, "-debug", *args],
                                    handover.account_files["product"],
                                    as_caller=acc.caller(ACCOUNTS, CALLER),
                                    setup=system_log.setup)
    master = report = None
    stdin, pass_fds = subprocess.DEVNULL, ()
    if terminal:
        master, slave = pty.openpty()
        report, report_end = os.pipe()
        command = [sys.executable, SESSION, str(report_end), "--", *command]
        stdin, pass_fds = slave, (report_end,)
    if not reader:
        os.close(read_end)
        read_end = None
    program = subprocess.Popen(command, env=handover.env(None), stdin=stdin, stdout=write_end,
                               stderr=subprocess.PIPE, pass_fds=pass_fds)
    os.close(write_end)
    pid = program.pid
    if terminal:
        os.close(slave)
        os.close(report_end)
        line = b""
        while not line.endswith(b"\n"):
            line += os.read(report, 1)
        pid = int(line)
    held = Held(program, pid, read_end, master, report)
    if reader:
        deadline = time.monotonic() + 60
        while not _blocked_in_a_full_pipe(pid):
            if may_end_first and program.poll() is not None:
                ended_first.append(program.returncode)
                held.close()
                program.stderr.close()
                return None
            assert program.poll() is None and time.monotonic() < deadline, \
                "the program never blocked on its trace within 60 s"
            time.sleep(0.005)
    return held


# The statuses of runs that start_held saw end before they were held.
ended_first: list[int] = []


def finish(handover, held: Held, timeout: float = 30) -> tuple[int, bytes, bytes]:
    """Lets the run go on to its end: reads the trace, waits for the program."""
    try:
        output = held.drain()
        status = held.status(timeout)
    finally:
        held.close()
        if held.program.poll() is None:
            held.program.kill()
            held.program.wait()
    stderr = held.program.stderr.read()
    held.program.stderr.close()
    handover.check_sanitizer_report(status, stderr)
    return status, output, stderr


def interrupted(name: str, entries: int) -> bytes:
    number = getattr(signal, name)
    return f'interrupted ; signal="{name}" ; entries={entries} ; status={128 + number}'.encode()


def _as_caller(pid: int, signo: int) -> str:
    """What the caller's own kill(2) of the run says: "sent" or the errno's name."""
    script = ("import errno, os, sys\n"
              "try:\n"
              "    os.kill(int(sys.argv[1]), int(sys.argv[2]))\n"
              "except OSError as e:\n"
              "    print(errno.errorcode[e.errno])\n"
              "else:\n"
              "    print('sent')\n")
    result = subprocess.run(acc.caller(ACCOUNTS, CALLER).command(
        [sys.executable, "-c", script, str(pid), str(int(signo))]),
        capture_output=True, check=True)
    return result.stdout.decode().strip()


CALLER_SIGNALS = [signal.SIGKILL, signal.SIGSTOP, signal.SIGTERM, signal.SIGINT,
                  signal.SIGTSTP, signal.SIGHUP]


@pytest.mark.parametrize("signo", CALLER_SIGNALS, ids=[s.name for s in CALLER_SIGNALS])
def test_the_callers_own_signals_are_refused_once_the_walk_runs(handover, workdir, system_log,
                                                                signo):
    tree = _tree(workdir)
    held = start_held(handover, system_log, RECEIVER, tree)

    answer = _as_caller(held.pid, signo)
    # Whatever came of it, the run may go on: a stopped one is continued.
    if held.program.poll() is None:
        os.kill(held.pid, signal.SIGCONT)
    status, _, stderr = finish(handover, held)

    assert answer == "EPERM"
    assert (status, stderr) == (0, b"")
    assert _handed_over(tree) == TREE_FILES
    texts = [r.text for r in system_log.records()]
    assert texts[-1] == f"done ; entries={TREE_FILES} ; status=0".encode()


def _from_terminal(key: bytes):
    def send(held: Held) -> None:
        os.write(held.terminal, key)
    return send


def _hang_up(held: Held) -> None:
    os.close(held.terminal)
    held.terminal = None


def _root_sends(signo: int):
    def send(held: Held) -> None:
        os.kill(held.pid, signo)
    return send


def _reader_leaves(held: Held) -> None:
    os.close(held.read_end)
    held.read_end = None


# How a run can be ended: the action, whether it needs a terminal, and the
# signal that ends it.
ENDINGS = {
    "Ctrl-C on the terminal": (_from_terminal(b"\x03"), True, "SIGINT"),
    "Ctrl-\\ on the terminal": (_from_terminal(b"\x1c"), True, "SIGQUIT"),
    "hang-up of the terminal": (_hang_up, True, "SIGHUP"),
    "SIGTERM from root": (_root_sends(signal.SIGTERM), False, "SIGTERM"),
    "SIGINT from root": (_root_sends(signal.SIGINT), False, "SIGINT"),
    "the reader of the trace goes away": (_reader_leaves, False, "SIGPIPE"),
}


def assert_ended_mid_walk_by(name: str, ended, tree: str, system_log) -> None:
    """The held run ended by the signal called name, in the middle of its
    walk, with the interrupted record."""
    status, _, stderr = ended
    # Ended as the signal's default action ends a program, for the shell to see.
    assert (status, stderr) == (-getattr(signal, name), b"")
    changed = _handed_over(tree)
    assert 0 < changed < TREE_FILES, "the run was not held in the middle of its walk"
    records = system_log.records()
    assert [r.text.split(b" ; ")[0] for r in records] == [b"start", b"walk", b"interrupted"]
    assert (records[-1].severity, records[-1].text) == (LOG_WARNING, interrupted(name, changed))


@pytest.mark.parametrize("action,terminal,name", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_signal_that_may_reach_the_run_ends_the_walk_with_one_interrupted_record(
        handover, workdir, system_log, action, terminal, name):
    tree = _tree(workdir)
    held = start_held(handover, system_log, RECEIVER, tree, terminal=terminal)

    act_and_await_wake(held, action)
    assert_ended_mid_walk_by(name, finish(handover, held), tree, system_log)


# The caller's process may start the program with the ending signals
# blocked, and a blocked mask survives execve: the run must unblock them
# itself, or root's SIGTERM and the terminal's signals would wait until the
# walk is over.
BLOCKED_AT_START = ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE")
BLOCKED_ENDINGS = {name: ENDINGS[name] for name in (
    "SIGTERM from root", "SIGINT from root", "the reader of the trace goes away")}


@pytest.mark.parametrize("action,terminal,name", BLOCKED_ENDINGS.values(),
                         ids=BLOCKED_ENDINGS.keys())
def test_signals_blocked_when_the_program_starts_still_end_the_run_with_its_record(
        handover, workdir, system_log, action, terminal, name):
    tree = _tree(workdir)
    blocked = ", ".join(f"signal.{s}" for s in BLOCKED_AT_START)
    held = start_held(handover, system_log, RECEIVER, tree, terminal=terminal,
                      starter=_starter(f"signal.pthread_sigmask(signal.SIG_BLOCK, {{{blocked}}})"))
    with open(f"/proc/{held.pid}/status", encoding="ascii") as f:
        blocked_while_held = int(dict(line.split(":\t", 1) for line in f)["SigBlk"], 16)

    action(held)
    # Reading the trace lets a run whose signal stayed blocked go on to its end.
    assert_ended_mid_walk_by(name, finish(handover, held), tree, system_log)
    # Blocked only around a record, never while the walk waits on its trace.
    assert [s for s in BLOCKED_AT_START if blocked_while_held & 1 << (getattr(signal, s) - 1)] \
        == []


def test_a_trace_whose_reader_is_gone_from_the_start_ends_with_a_record(handover, workdir,
                                                                         system_log):
    tree = _tree(workdir)
    held = start_held(handover, system_log, RECEIVER, tree, reader=False)

    status, _, stderr = finish(handover, held)

    assert (status, stderr) == (-signal.SIGPIPE, b"")
    changed = _handed_over(tree)
    records = system_log.records()
    assert [r.text.split(b" ; ")[0] for r in records] == [b"start", b"walk", b"interrupted"]
    assert records[-1].text == interrupted("SIGPIPE", changed)


def test_ctrl_z_on_the_terminal_does_not_stop_the_run(handover, workdir, system_log):
    tree = _tree(workdir)
    held = start_held(handover, system_log, RECEIVER, tree, terminal=True)

    os.write(held.terminal, b"\x1a")
    # The suspend character reaches the run at once, if at all.
    time.sleep(0.2)
    state = _state(held.pid)
    os.kill(held.pid, signal.SIGCONT)
    status, _, stderr = finish(handover, held)

    assert state != "T"
    assert (status, stderr) == (0, b"")
    assert system_log.records()[-1].text == f"done ; entries={TREE_FILES} ; status=0".encode()



# The caller's resource limits are theirs to set, and the kernel acts on a
# CPU time limit with SIGXCPU and, at its hard value, SIGKILL.  The time
# counts from before the program was started: the caller spends all but a
# margin of a two-second limit in their own process, then starts the program
# in it, on a traced walk that takes longer (over a second here), so that
# the process runs well past the limit.  The kernel
# charges CPU time for the limit by the tick, and on a loaded machine its
# count ran ahead of the one the caller reads far enough to beat a margin of
# a tenth of a second (2 runs in 8); under the sanitizers the start of the
# program alone, before it lifts the limit, can take longer than three
# tenths.  A run killed before it wrote any record is started again with a
# wider margin; a program that does not lift the limit is killed in its walk
# all the same, after its start record.
SPEND_THEN_START = """\
import os, resource, sys, time
resource.setrlimit(resource.RLIMIT_CPU, (2, 2))
while time.process_time() < 2 - float(sys.argv[1]):
    pass
os.execv(sys.argv[2], sys.argv[2:])
"""
SPEND_TREE = 40000
CPU_LIMIT_MARGINS = (0.3, 0.6, 1.0)


CAP_SYS_RESOURCE = 24


def _bounding_set_has(capability: int) -> bool:
    with open("/proc/self/status", encoding="ascii") as f:
        bounding = next(line for line in f if line.startswith("CapBnd:"))
    return bool(int(bounding.split()[1], 16) >> capability & 1)


def test_a_cpu_time_limit_of_the_callers_does_not_end_the_run_without_its_record(
        handover, workdir, system_log):
    """Where root's power can lift the limit (CAP_SYS_RESOURCE in the
    bounding set), the run goes on to its end, past the limit's two
    seconds; where it cannot, as in some containers, SIGXCPU ends it with
    its record before the hard limit."""
    tree = os.path.join(workdir, "tree")
    make_tree(tree, [Entry(f"file-{i:05d}", "file") for i in range(SPEND_TREE)])

    for margin in CPU_LIMIT_MARGINS:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        with draining(system_log) as log:
            result = acc.run_with_accounts(
                [sys.executable, "-c", SPEND_THEN_START, str(margin), handover.installed,
                 "-debug", RECEIVER, tree],
                handover.account_files["product"], as_caller=acc.caller(ACCOUNTS, CALLER),
                env=handover.env(None), setup=system_log.setup)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        texts = [r.text for r in log.records()]
        if result.returncode != -signal.SIGKILL or texts:
            break
    used = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    handover.check_sanitizer_report(result.returncode, result.stderr)

    if _bounding_set_has(CAP_SYS_RESOURCE):
        assert (result.returncode, result.stderr) == (0, b"")
        assert _handed_over(tree) == SPEND_TREE
        assert texts[-1] == f"done ; entries={SPEND_TREE} ; status=0".encode()
        assert used > 2.5, f"the caller's process used {used:.2f} s: the limit never came due"
    else:
        assert (result.returncode, result.stderr) == (-signal.SIGXCPU, b"")
        assert texts[-1] == interrupted("SIGXCPU", _handed_over(tree))


# What else a caller's process carries into the program: interval timers,
# which survive execve and whose signals the kernel sends without asking
# who may signal whom, and a file size limit, which the kernel enforces on
# the trace with SIGXFSZ.
def _starter(code: str) -> tuple[str, ...]:
    # The interpreter ignores SIGPIPE and SIGXFSZ, and execv would pass that on.
    return (sys.executable, "-c", "import os, resource, signal, sys\n"
            "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n" + code
            + "\nos.execv(sys.argv[1], sys.argv[1:])")


# A timer of the caller's that goes off before the program has disarmed it
# ends the start of the run: under the sanitizers on a busy machine, the
# start alone (the sanitizer runtime, the drop of root's rights) can take
# longer than the interval.  Such a run has changed nothing and is started
# again with twice the interval, a few times; a program that never disarms
# the timer dies of it in the walk all the same.
TIMER_TRIES = 6


def test_an_alarm_set_before_the_start_does_not_end_the_run(handover, workdir, system_log):
    """The caller's real-time interval timer goes off while the run is held
    on its trace: the run goes on to its end all the same."""
    tree = _tree(workdir)
    interval = 0.3
    for _ in range(TIMER_TRIES):
        started = time.monotonic()
        held = start_held(handover, system_log, RECEIVER, tree, may_end_first=True,
                          starter=_starter(f"signal.setitimer(signal.ITIMER_REAL, {interval})"))
        if held is not None:
            break
        assert ended_first[-1] == -signal.SIGALRM, ended_first
        interval *= 2
    assert held is not None, f"every start was ended by the timer, the last at {interval / 2} s"

    # Held past the moment the timer was set for.
    time.sleep(max(0.0, started + interval + 0.2 - time.monotonic()))
    status, _, stderr = finish(handover, held)

    assert (status, stderr) == (0, b"")
    assert _handed_over(tree) == TREE_FILES
    assert system_log.records()[-1].text == f"done ; entries={TREE_FILES} ; status=0".encode()


def test_a_cpu_time_interval_timer_set_before_the_start_does_not_end_the_run(
        handover, workdir, system_log):
    """ITIMER_PROF from 40 ms of CPU time: a traced walk of 8000 entries
    takes several times that, and the run must use more CPU time than the
    interval, or the timer never came due.  A run that the timer ended
    before its walk printed a line is started again with twice the
    interval."""
    tree = os.path.join(workdir, "tree")
    make_tree(tree, [Entry(f"file-{i:04d}", "file") for i in range(8000)])
    interval = 0.04
    for _ in range(TIMER_TRIES):
        starter = _starter(f"signal.setitimer(signal.ITIMER_PROF, {interval})")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        with draining(system_log) as log:
            result = acc.run_with_accounts(
                [*starter, handover.installed, "-debug", RECEIVER, tree],
                handover.account_files["product"], as_caller=acc.caller(ACCOUNTS, CALLER),
                env=handover.env(None), setup=system_log.setup)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        if result.returncode != -signal.SIGPROF or b"-- change_owner: " in result.stdout:
            break
        interval *= 2
    handover.check_sanitizer_report(result.returncode, result.stderr)

    assert (result.returncode, result.stderr) == (0, b"")
    assert used > interval, f"the run used {used:.3f} s of CPU, the timer was set for {interval}"
    assert _handed_over(tree) == 8000
    assert log.records()[-1].text == b"done ; entries=8000 ; status=0"


def test_a_file_size_limit_on_the_trace_ends_the_run_with_its_record(handover, workdir,
                                                                     system_log):
    """The trace goes to a file, and the caller's limit stops it after 8192
    bytes: the run ends as for a reader gone away, with SIGXFSZ."""
    tree = _tree(workdir)
    trace = os.path.join(workdir, "trace")
    starter = _starter("resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))")

    with open(trace, "wb") as out:
        program = subprocess.run(
            acc.namespace_command([*starter, handover.installed, "-debug", RECEIVER, tree],
                                  handover.account_files["product"],
                                  as_caller=acc.caller(ACCOUNTS, CALLER),
                                  setup=system_log.setup),
            env=handover.env(None), stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.PIPE, timeout=60, check=False)
    handover.check_sanitizer_report(program.returncode, program.stderr)

    assert (program.returncode, program.stderr) == (-signal.SIGXFSZ, b"")
    assert os.path.getsize(trace) == 8192
    changed = _handed_over(tree)
    assert 0 < changed < TREE_FILES
    records = system_log.records()
    assert [r.text.split(b" ; ")[0] for r in records] == [b"start", b"walk", b"interrupted"]
    assert records[-1].text == interrupted("SIGXFSZ", changed)
