"""Helpers of handover's process tests: trees of entries with chosen owners,
what lstat says about them afterwards, and the program's fixed texts."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import re
import select
import socket
import stat
import threading
import time

import accounts as acc

ACCOUNTS = acc.product_accounts()
RECEIVER = "krd7"
CALLER = "krd8"
PREVIOUS_OWNER = ACCOUNTS.uid(CALLER)
NEW_OWNER = ACCOUNTS.uid(RECEIVER)

SANITIZE = os.environ.get("KRD_SANITIZE") == "1"

# An env value that removes the variable from the run's environment.
UNSET = object()


@dataclasses.dataclass
class Result:
    """How a run of the program ended."""
    status: int
    stdout: bytes
    stderr: bytes


# The two processes of a run past its checks: the changer, which the caller
# started, and the walker, its child, which reads the tree and writes the
# trace.

def walker_of(pid: int, timeout: float = 60) -> int:
    """The walker of the run whose changer is pid (pid itself if it is the
    walker), once the run has split."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{parent}/comm", encoding="ascii") as f:
                if f.read().strip() == "handover":
                    return pid
            with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
                children = f.read().split()
        except OSError:
            children = []
        if children:
            return int(children[0])
        assert time.monotonic() < deadline, f"no walker below {pid}"
        time.sleep(0.002)


def writing_to_standard_output(pid: int) -> bool:
    """The walker of the run pid sleeps in a write to standard output."""
    try:
        walker = walker_of(pid, timeout=0)
        with open(f"/proc/{walker}/stat", encoding="ascii") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{walker}/syscall", encoding="ascii") as f:
            writing = f.read().split()[:2] == ["1", "0x1"]
    except (OSError, AssertionError):
        return False
    return state == "S" and writing


# Trees of entries, and what lstat says about them afterwards.

@dataclasses.dataclass(frozen=True)
class Entry:
    path: str  # relative to the tree's base
    kind: str  # dir, file, fifo, socket, chr, blk, symlink
    group: str | int = "krdgroup"
    owner: int = PREVIOUS_OWNER
    target: str = ""  # for a symlink


def _gid(group: str | int) -> int:
    return group if isinstance(group, int) else ACCOUNTS.gid(group)


def make_tree(base: str, entries) -> None:
    """Creates the entries in order (parents first), each with its owner and
    group set without following links."""
    os.makedirs(base, exist_ok=True)
    os.chmod(base, 0o755)
    for entry in entries:
        path = os.path.join(base, entry.path)
        if entry.kind == "dir":
            os.mkdir(path, 0o755)
        elif entry.kind == "file":
            with open(path, "w", encoding="ascii") as f:
                f.write("payload\n")
        elif entry.kind == "fifo":
            os.mkfifo(path, 0o644)
        elif entry.kind == "socket":
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)
        elif entry.kind == "chr":
            os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
        elif entry.kind == "blk":
            os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(7, 200))
        elif entry.kind == "symlink":
            os.symlink(entry.target, path)
        else:
            raise ValueError(entry.kind)
        os.lchown(path, entry.owner, _gid(entry.group))


def owners(base: str) -> dict[str, tuple[int, int, int]]:
    """(uid, gid, file type) of every entry below base, base included, by lstat."""
    found = {}
    for directory, dirnames, filenames in os.walk(base):
        for name in [".", *dirnames, *filenames]:
            path = os.path.normpath(os.path.join(directory, name))
            st = os.lstat(path)
            found[os.path.relpath(path, base)] = (st.st_uid, st.st_gid, stat.S_IFMT(st.st_mode))
    return found


def handed_over(before, changed, new_uid):
    """The owners expected afterwards: the listed entries have the new user,
    everything else, and every group, as before."""
    return {path: ((new_uid, gid, kind) if path in changed else (uid, gid, kind))
            for path, (uid, gid, kind) in before.items()}


def show_args(argv, user, paths) -> bytes:
    """The argument trace, byte for byte."""
    words = "".join(f"{w} " for w in argv)
    text = (f"-- show_args: argc={len(argv)}, argv={words}\n"
            f"-- show_args: globals.new_owner={user}\n"
            "-- show_args: paths:\n")
    text += "".join(f"\t{p}\n" for p in paths)
    return text.encode()


def prefix_match(user) -> bytes:
    return f"--   user_matches_prefix: user {user} matches prefix krd\n".encode()


def usage_text(program: str, version_line: bytes) -> bytes:
    return version_line + (
        "\n"
        "\tchange ownership of files to another krd user\n"
        "\n"
        f"usage: {program} [options] <user> <path> [<path>...]\n"
        "where:\n"
        "- <user> is a krd* user,\n"
        "- <path> is a path of a file/directory.\n"
        "and options are:\n"
        "-h or -help: show this message,\n"
        "-version: show the version.\n"
        "\n").encode()


# The system log as the program meets it: a /dev of the run's own.

LOG_AUTHPRIV = 10
LOG_ERR, LOG_WARNING, LOG_NOTICE = 3, 4, 5

# What glibc's syslog sends to a datagram socket: "<PRI>Mmm dd hh:mm:ss
# ident[pid]: text", with no line end.
DATAGRAM = re.compile(rb"<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) handover\[(\d+)\]: (.*)",
                      re.S)


def private_dev(log_socket: str | None = None, console: str | None = None, *,
                keep_run: bool = False) -> list[list[str]]:
    """Setup commands for a run: a tmpfs over /dev inside the run's namespace,
    holding a null device made there with mknod (glibc reopens a closed
    standard descriptor of a set-user-ID program on it); given a socket's
    path, that socket bound onto /dev/log; given a file of the test's, that
    file bound onto /dev/console, to see whether anything is written there.
    Unless told to keep it, a tmpfs over /run too, so that a journal of the
    host's (/run/systemd/journal/socket) never takes the records that the
    test's logger is waiting for.  The host's /dev and /run are never
    touched."""
    setup = [["mount", "-t", "tmpfs", "-o", "mode=0755,size=64k", "handover-dev", "/dev"],
             ["mknod", "-m", "0666", "/dev/null", "c", "1", "3"]]
    for source, target in ((log_socket, "/dev/log"), (console, "/dev/console")):
        if source is not None:
            setup += [["touch", target], ["mount", "--bind", source, target]]
    if not keep_run:
        setup += [["mount", "-t", "tmpfs", "-o", "mode=0755,size=64k", "handover-run", "/run"]]
    return setup


@dataclasses.dataclass(frozen=True)
class Record:
    facility: int
    severity: int
    stamp: bytes
    pid: int
    text: bytes


def parse_record(datagram: bytes) -> Record:
    match = DATAGRAM.fullmatch(datagram)
    assert match, datagram
    priority = int(match.group(1))
    return Record(priority >> 3, priority & 7, match.group(2), int(match.group(3)),
                  match.group(4))


class SystemLog:
    """A datagram socket that stands in for the system logger: bound at path,
    and onto /dev/log by the setup commands of a run."""

    def __init__(self, path: str):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        # Larger than any record, so that a long one would arrive whole and
        # show its length.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.setblocking(False)
        self._drained: list[bytes] = []

    @property
    def setup(self) -> list[list[str]]:
        return private_dev(self.path)

    def datagrams(self) -> list[bytes]:
        """Everything the runs so far have sent, in order."""
        received, self._drained = self._drained, []
        while True:
            try:
                received.append(self.sock.recv(1 << 20))
            except BlockingIOError:
                return received

    @contextlib.contextmanager
    def read_while_running(self):
        """Reads the datagrams as a run sends them.  The kernel queues only a
        few for a socket that nobody reads (net.unix.max_dgram_qlen, 10 by
        default), and a run that sends more waits until they are read, as it
        would for a system logger that had stopped."""
        done = threading.Event()

        def read() -> None:
            while not done.is_set():
                if select.select([self.sock], [], [], 0.05)[0]:
                    self._drained = self.datagrams()
        reader = threading.Thread(target=read)
        reader.start()
        try:
            yield
        finally:
            done.set()
            reader.join()

    def records(self) -> list[Record]:
        """The records sent so far; each must be a well-formed syslog datagram
        of the authpriv facility."""
        records = [parse_record(d) for d in self.datagrams()]
        assert [r.facility for r in records] == [LOG_AUTHPRIV] * len(records), records
        return records

    def close(self) -> None:
        self.sock.close()
