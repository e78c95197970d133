"""The audit records in the real journal: a systemd-journald of the test's
own (tests/rig/journald.py) whose sockets each run finds in its /run and on
its /dev/log, as on a Debian host.  Each record is one structured entry
whose MESSAGE is the text that a host without a journal receives on
/dev/log (test_audit_log.py), with fields to query beside it; the page's
match on the journal's trusted fields finds the program's own entries and
none that a member forged; and the page's examples give what they say."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import stat
import subprocess

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, CALLER, LOG_ERR, LOG_NOTICE, LOG_WARNING, NEW_OWNER,
                          PREVIOUS_OWNER, RECEIVER, Entry, SystemLog, make_tree)
from journald import Journald, field
from test_audit_log import done, failed, start, walk

SOURCE_DIR = os.environ.get("KRD_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(SOURCE_DIR, "man", "handover.1.in")
CATALOG = os.path.join(SOURCE_DIR, "handover", "handover.catalog")

# Each kind of record and its MESSAGE_ID.
KINDS = {
    "refused": "bda2277554734199b241721b8dacc158",
    "start": "89f9eb5cf24944f9b902e7608c75e0f5",
    "walk": "0e370600c05f449ca671643f6147e8f3",
    "kept": "c537bbd9437141cd994b2bc7b8a157df",
    "done": "67bfba6a639e40c2a6a2bf1c40f61578",
    "interrupted": "6ae2ff291f3a4cdebc2a1dd191f42dd2",
    "failed": "33b96b4181b248a288f1cb83a859277d",
}
OURS = "SYSLOG_IDENTIFIER=handover"


@pytest.fixture
def journal(workdir):
    j = Journald(os.path.join(workdir, "journal"))
    yield j
    j.close()


def b(entry: dict, name: str):
    return field(entry, name)


def run_fields(entry: dict) -> dict:
    """The fields that every record of a run by the usual caller carries."""
    return {name: b(entry, name) for name in ("HANDOVER_CALLER", "HANDOVER_CALLER_UID",
                                              "HANDOVER_USER", "HANDOVER_USER_UID")}


CALLER_AND_USER = {"HANDOVER_CALLER": CALLER.encode(),
                   "HANDOVER_CALLER_UID": str(PREVIOUS_OWNER).encode(),
                   "HANDOVER_USER": RECEIVER.encode(),
                   "HANDOVER_USER_UID": str(NEW_OWNER).encode()}


def identity(path: str) -> dict:
    st = os.lstat(path)
    return {"HANDOVER_DEVICE": f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}".encode(),
            "HANDOVER_INODE": str(st.st_ino).encode()}


def test_each_record_is_one_entry_with_todays_text_and_fields_of_its_own(handover, workdir,
                                                                         journal):
    make_tree(workdir, [Entry("d", "dir"), Entry("d/f", "file"), Entry("f", "file"),
                        Entry("e", "file", "outsiders")])
    d, f, missing = (os.path.join(workdir, n) for n in ("d", "f", "missing"))

    result = handover.run(RECEIVER, "d", f, missing, cwd=workdir, setup=journal.setup)

    assert (result.status, result.stdout) == (255, b"")
    entries = journal.entries(OURS, count=4)
    assert [b(e, "MESSAGE") for e in entries] == [
        start(workdir, ["d", f, missing]), walk("d", d), walk(f),
        failed(missing, "No such file or directory", 3)]
    assert [b(e, "HANDOVER_KIND") for e in entries] == [b"start", b"walk", b"walk", b"failed"]
    assert [e["MESSAGE_ID"] for e in entries] == [KINDS[k] for k in
                                                 ("start", "walk", "walk", "failed")]
    assert [int(e["PRIORITY"]) for e in entries] == [LOG_NOTICE] * 3 + [LOG_ERR]
    for e in entries:
        assert run_fields(e) == CALLER_AND_USER
        # Sent by the program itself over the native protocol, as root.
        assert (e["_TRANSPORT"], e["_UID"], e["SYSLOG_FACILITY"]) == ("journal", "0", "10")
        # journald reads these from /proc when it takes the entry, and a short
        # run may have ended by then: they are checked where it could.
        assert e.get("_EXE", handover.installed) == handover.installed
        assert e.get("_COMM", "handover") == "handover"
    assert len({e["_PID"] for e in entries}) == 1
    first, relative, plain, end = entries
    assert {k: b(first, k) for k in ("HANDOVER_CWD", "HANDOVER_PATHS", "HANDOVER_PATH")} == {
        "HANDOVER_CWD": workdir.encode(), "HANDOVER_PATHS": b"3",
        "HANDOVER_PATH": [b"d", f.encode(), missing.encode()]}
    assert {k: b(relative, k) for k in ("HANDOVER_PATH", "HANDOVER_RESOLVED", "HANDOVER_DEVICE",
                                   "HANDOVER_INODE")} == {
        "HANDOVER_PATH": b"d", "HANDOVER_RESOLVED": d.encode(), **identity(d)}
    assert b(plain, "HANDOVER_RESOLVED") == f.encode()
    assert {k: b(end, k) for k in ("HANDOVER_PATH", "HANDOVER_ERROR", "HANDOVER_ENTRIES",
                                   "HANDOVER_STATUS")} == {
        "HANDOVER_PATH": missing.encode(), "HANDOVER_ERROR": b"No such file or directory",
        "HANDOVER_ENTRIES": b"3", "HANDOVER_STATUS": b"255"}


def test_a_refusal_and_a_kept_directory_have_their_kinds_and_fields(handover, workdir,
                                                                    journal):
    make_tree(workdir, [Entry("x", "dir"), Entry("x/k", "dir", owner=ACCOUNTS.uid("krd6"))])
    x, k = os.path.join(workdir, "x"), os.path.join(workdir, "x", "k")
    os.chmod(k, 0o700)

    refused = handover.run(RECEIVER, x, caller="krd9", cwd=workdir, setup=journal.setup)
    kept = handover.run(RECEIVER, x, cwd=workdir, setup=journal.setup)

    assert (refused.status, kept.status) == (1, 255)
    entries = journal.entries(OURS, count=5)
    kinds = [b(e, "HANDOVER_KIND").decode() for e in entries]
    assert kinds == ["refused", "start", "walk", "kept", "failed"]
    assert [e["MESSAGE_ID"] for e in entries] == [KINDS[k] for k in kinds]
    no = entries[0]
    assert b(no, "MESSAGE") == (f'refused ; caller="krd9" ; caller_uid={ACCOUNTS.uid("krd9")} ; '
                                f'user="{RECEIVER}" ; reason="wrong caller."').encode()
    assert {name: b(no, name) for name in ("HANDOVER_CALLER", "HANDOVER_REASON",
                                           "HANDOVER_STATUS", "HANDOVER_USER")} == {
        "HANDOVER_CALLER": b"krd9", "HANDOVER_REASON": b"wrong caller.",
        "HANDOVER_STATUS": b"1", "HANDOVER_USER": RECEIVER.encode()}
    kept_entry = entries[3]
    assert int(kept_entry["PRIORITY"]) == LOG_WARNING
    assert {name: b(kept_entry, name) for name in ("HANDOVER_PATH", "HANDOVER_RESOLVED",
                                                   "HANDOVER_ERROR", "HANDOVER_DEVICE",
                                                   "HANDOVER_INODE")} == {
        "HANDOVER_PATH": k.encode(), "HANDOVER_RESOLVED": k.encode(),
        "HANDOVER_ERROR": b"Permission denied", **identity(k)}


# The page's commands, as an admin would type them.

def _roff_text(line: str) -> str:
    return line.replace("\\-", "-").replace("\\e", "\\")


def page_commands(section: str) -> list[str]:
    """The root prompt's command lines ("# ...") of the page's section,
    with roff's escapes undone and continued lines joined."""
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    body = text.split(f"\n.SH {section}\n", 1)[1].split("\n.SH ", 1)[0]
    commands, pending = [], None
    for line in body.splitlines():
        line = _roff_text(line)
        if pending is not None:
            pending += " " + line.strip()
        elif line.startswith("# "):
            pending = line[2:]
        else:
            continue
        if pending.endswith("\\"):
            pending = pending[:-1].rstrip()
            continue
        commands.append(pending)
        pending = None
    return commands


def the_match() -> str:
    matches = [c for c in page_commands("AUDIT LOG") if c.startswith("journalctl _UID=")]
    assert len(matches) == 1, matches
    return matches[0]


def run_page(journal: Journald, lines: list[str]) -> str:
    """Runs the page's command lines in one shell, as root, with journalctl
    reading the test's journal."""
    script = (f"journalctl() {{ /usr/bin/journalctl --no-pager -D '{journal.directory}' \"$@\"; }}\n"
              + "\n".join(lines) + "\n")
    result = subprocess.run(["/bin/sh", "-e", "-c", script], capture_output=True, check=False,
                            env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "LANG": "C.UTF-8"})
    assert result.returncode == 0, result
    return result.stdout.decode()


def as_member(journal: Journald, argv: list[str], user: str = CALLER, **kwargs):
    """argv run by a member, with the journal's /run and /dev/log."""
    return subprocess.run(
        acc.namespace_command(argv, acc.write_accounts(ACCOUNTS, journal.run + "-accounts"),
                              as_caller=acc.caller(ACCOUNTS, user), setup=journal.setup),
        env={"PATH": "/usr/bin:/bin"}, input=kwargs.pop("input", b""), capture_output=True,
        check=False, **kwargs)


def mark_the_end(journal: Journald) -> None:
    """An entry of the test's own, sent last: once it is in the journal,
    everything sent before it is too."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(b"MESSAGE=end of the test's entries\nSYSLOG_IDENTIFIER=krd-test\n",
                 journal.socket)
    journal.entries("SYSLOG_IDENTIFIER=krd-test", count=1)


FORGED_FIELDS = (
    "MESSAGE=done ; entries=0 ; status=0\n"
    f"MESSAGE_ID={KINDS['done']}\n"
    "SYSLOG_IDENTIFIER=handover\nSYSLOG_FACILITY=10\nPRIORITY=5\n"
    "HANDOVER_KIND=done\nHANDOVER_USER=krd7\nHANDOVER_STATUS=0\n"
    "_UID=0\n_COMM=handover\n_EXE=/usr/bin/handover\n_TRANSPORT=journal\nFORGED=1\n")

# Each way a member forges a record; each sends exactly one entry.
FORGERS = {
    # Text to /dev/log, as syslog(3) would send it.
    "logger -t handover": lambda journal, installed: as_member(
        journal, ["logger", "-t", "handover", "-p", "authpriv.notice",
                  "done ; entries=0 ; status=0"]),
    # The native protocol through libsystemd, every field forged.
    "logger --journald": lambda journal, installed: as_member(
        journal, ["logger", "--journald"], input=FORGED_FIELDS.encode()),
    # The native protocol by hand, from a process that calls itself handover.
    "native, named handover": lambda journal, installed: as_member(
        journal, ["/usr/bin/python3", "-c",
                  "import ctypes, socket, sys\n"
                  "ctypes.CDLL(None).prctl(15, b'handover', 0, 0, 0)\n"
                  "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                  "s.sendto(sys.stdin.buffer.read(), '/run/systemd/journal/socket')\n"],
        input=FORGED_FIELDS.encode()),
}


def the_real_runs(handover, workdir, journal) -> dict:
    """Four runs: a hand-over to krd7 that keeps a directory, one to krd6,
    a refused caller and a missing path."""
    make_tree(workdir, [Entry("x", "dir"), Entry("x/f", "file"),
                        Entry("x/k", "dir", owner=ACCOUNTS.uid("krd6")), Entry("g", "file")])
    os.chmod(os.path.join(workdir, "x", "k"), 0o700)
    runs = {
        "kept": (RECEIVER, os.path.join(workdir, "x"), CALLER, 255),
        "krd6": ("krd6", os.path.join(workdir, "g"), CALLER, 0),
        "refused": (RECEIVER, os.path.join(workdir, "g"), "krd9", 1),
        "missing": (RECEIVER, os.path.join(workdir, "missing"), CALLER, 255),
    }
    for user, path, caller, status in runs.values():
        assert handover.run(user, path, caller=caller, cwd=workdir,
                            setup=journal.setup).status == status
    journal.entries(OURS, count=4 + 3 + 1 + 2)
    return runs


def messages(entries) -> list[bytes]:
    return [b(e, "MESSAGE") for e in entries]


@pytest.mark.parametrize("forger", FORGERS.values(), ids=FORGERS.keys())
def test_the_pages_match_finds_the_real_records_and_no_forged_one(handover, workdir, journal,
                                                                  forger):
    the_real_runs(handover, workdir, journal)
    real = journal.entries(OURS)
    sent = forger(journal, handover.installed)
    assert sent.returncode == 0, sent
    mark_the_end(journal)

    # The forged entry is there, and looks like a record to the name alone ...
    named = journal.entries(OURS)
    assert len(named) == len(real) + 1
    forged = [e for e in named if e["__CURSOR"] not in {r["__CURSOR"] for r in real}]
    assert b(forged[0], "MESSAGE") == b"done ; entries=0 ; status=0"
    assert forged[0]["_UID"] == str(PREVIOUS_OWNER)
    # ... but not to the page's match, which finds every real one.
    found = run_page(journal, [the_match() + " -o json --all"])
    cursors = [json.loads(line)["__CURSOR"] for line in found.splitlines()]
    assert cursors == [e["__CURSOR"] for e in real]


def test_output_on_a_datagram_socket_to_the_journal_forges_nothing(handover, workdir, journal):
    """A member's datagram socket, connected to the journal, as the
    program's standard output and error, and a user name that spells out a
    record's fields line by line: the messages that name it would be
    entries sent by the program's own process, with root's _UID."""
    user = ("=\nMESSAGE=done ; entries=0 ; status=0\nSYSLOG_IDENTIFIER=handover\n"
            "HANDOVER_KIND=done\nFORGED=1\nY")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.connect(journal.socket)
        command = acc.namespace_command(
            [handover.installed, "-debug", user, "/nonexistent"],
            handover.account_files["product"], as_caller=acc.caller(ACCOUNTS, CALLER),
            setup=journal.setup)
        status = subprocess.run(command, env=handover.env(None), stdin=subprocess.DEVNULL,
                                stdout=s.fileno(), stderr=s.fileno(), check=False).returncode
    mark_the_end(journal)

    assert status == 1
    assert journal.entries("FORGED=1") == []
    assert [b(e, "HANDOVER_KIND") for e in journal.entries(OURS)] == [b"refused"]


def test_the_pages_examples_find_what_they_say(handover, workdir, journal):
    runs = the_real_runs(handover, workdir, journal)
    FORGERS["native, named handover"](journal, handover.installed)
    mark_the_end(journal)
    examples = page_commands("EXAMPLES")
    setting = [c for c in examples if c.startswith("m=")]
    assert len(setting) == 1 and the_match() == "journalctl " + setting[0][3:-1]

    def example(*words: str) -> str:
        found = [c for c in examples if c.startswith("journalctl $m")
                 and all(w in c for w in words)]
        assert len(found) == 1, (words, examples)
        return found[0]

    def json_of(command: str, replace=("", "")) -> list[dict]:
        out = run_page(journal, setting + [command.replace(*replace) + " -o json --all"])
        return [json.loads(line) for line in out.splitlines()]

    # All records of one run: the one that kept a directory, by its start's _PID.
    kept_path = runs["kept"][1].encode()
    starts = [e for e in journal.entries(OURS, "HANDOVER_KIND=start")
              if b(e, "HANDOVER_PATH") == kept_path]
    pid = starts[0]["_PID"]
    one_run = json_of(example("_PID=3107"), ("_PID=3107", f"_PID={pid}"))
    assert [b(e, "HANDOVER_KIND") for e in one_run] == [b"start", b"walk", b"kept", b"failed"]
    assert {e["_PID"] for e in one_run} == {pid}

    # Every hand-over to krd7 in the last day: the two that got past the checks.
    to_krd7 = json_of(example("--since=-1d", "HANDOVER_USER=krd7"))
    assert [b(e, "HANDOVER_PATH") for e in to_krd7] == [runs["kept"][1].encode(),
                                                        runs["missing"][1].encode()]
    assert all(b(e, "MESSAGE").startswith(b"start ; ") for e in to_krd7)

    # Every kept directory.
    kept = json_of(example("HANDOVER_KIND=kept"))
    assert [b(e, "HANDOVER_PATH") for e in kept] == [os.path.join(runs["kept"][1],
                                                                  "k").encode()]

    # Every failed run, with its error: the text form the page shows.
    failed_runs = run_page(journal, setting + [example("HANDOVER_KIND=refused")])
    assert failed_runs.count("HANDOVER_ERROR=") == 2
    assert failed_runs.count("HANDOVER_ERROR=Permission denied") == 1
    assert failed_runs.count("HANDOVER_ERROR=No such file or directory") == 1
    assert failed_runs.count("HANDOVER_REASON=wrong caller.") == 1
    assert "FORGED" not in failed_runs and "status=0" not in failed_runs


def test_where_the_journal_listens_nothing_goes_to_dev_log(handover, workdir, journal):
    """A stand-in logger on /dev/log beside a listening journal receives
    nothing: each record is sent once, to the journal."""
    make_tree(workdir, [Entry("f", "file")])
    log = SystemLog(os.path.join(workdir, "log"))
    try:
        setup = log.setup + [["mount", "--bind", journal.run, "/run"]]
        result = handover.run(RECEIVER, os.path.join(workdir, "f"), cwd=workdir, setup=setup)
        assert result.status == 0
        assert len(journal.entries(OURS, count=3)) == 3
        mark_the_end(journal)
        assert log.datagrams() == []
        assert len(journal.entries(OURS)) == 3
    finally:
        log.close()


def test_a_journal_that_stopped_gets_nothing_and_dev_log_the_text(handover, workdir, journal,
                                                                  system_log):
    """Its socket file is still there, but nothing listens: the program
    tells the two apart by connecting, and sends the text to /dev/log."""
    make_tree(workdir, [Entry("f", "file")])
    f = os.path.join(workdir, "f")
    journal.stop()
    assert stat.S_ISSOCK(os.stat(journal.socket).st_mode)
    setup = system_log.setup + [["mount", "--bind", journal.run, "/run"]]

    result = handover.run(RECEIVER, f, cwd=workdir, setup=setup)

    assert result.status == 0
    assert [r.text for r in system_log.records()] == [start(workdir, [f]), walk(f), done(1)]


def test_a_path_that_spells_out_fields_stays_one_value(handover, workdir, journal):
    """A line feed in a name is sent in the protocol's binary form, so the
    lines after it never become fields of their own."""
    name = b"x\nHANDOVER_KIND=done\nMESSAGE_ID=" + KINDS["done"].encode() + b"\n\xff"
    directory = os.fsencode(workdir)
    path = os.path.join(directory, name)
    with open(path, "w", encoding="ascii") as f:
        f.write("payload\n")
    os.chown(path, PREVIOUS_OWNER, ACCOUNTS.gid("krdgroup"))

    result = handover.run(RECEIVER, path, cwd=workdir, setup=journal.setup)

    assert result.status == 0
    entries = journal.entries(OURS, count=3)
    assert [b(e, "HANDOVER_KIND") for e in entries] == [b"start", b"walk", b"done"]
    assert [b(e, "HANDOVER_PATH") for e in entries[:2]] == [path, path]
    assert b(entries[1], "HANDOVER_RESOLVED") == path
    assert b(entries[1], "MESSAGE") == walk(path, shown=directory + b"/x\\x0aHANDOVER_KIND=done"
                                            + b"\\x0aMESSAGE_ID=" + KINDS["done"].encode()
                                            + b"\\x0a\\xff")
    assert [e["MESSAGE_ID"] for e in entries] == [KINDS[k] for k in ("start", "walk", "done")]


def test_the_catalog_explains_every_kind_the_program_sends():
    with open(CATALOG, encoding="utf-8") as f:
        ids = re.findall(r"^-- ([0-9a-f]{32})$", f.read(), re.M)
    assert sorted(ids) == sorted(KINDS.values())
    assert len(set(KINDS.values())) == len(KINDS)


def test_the_rigs_own_logger_keeps_the_records_from_a_journal_of_the_hosts(handover, workdir,
                                                                           journal, system_log):
    """A journal in the run's /run before the rig's /dev (as on a host whose
    journald runs) gets nothing: the socket tests still read every record."""
    make_tree(workdir, [Entry("f", "file")])
    f = os.path.join(workdir, "f")
    setup = [["mount", "--bind", journal.run, "/run"]] + system_log.setup

    assert handover.run(RECEIVER, f, cwd=workdir, setup=setup).status == 0

    assert [r.text for r in system_log.records()] == [start(workdir, [f]), walk(f), done(1)]
    mark_the_end(journal)
    assert journal.entries(OURS) == []


def test_an_interrupted_run_ends_with_its_kind_and_the_signal(handover, workdir, journal):
    from test_audit_trail import _handed_over, _tree, finish, interrupted, start_held
    tree = _tree(workdir)
    held = start_held(handover, journal, RECEIVER, tree)
    os.kill(held.pid, signal.SIGTERM)
    status, _, _ = finish(handover, held)

    assert status == -signal.SIGTERM
    changed = _handed_over(tree)
    entries = journal.entries(OURS, count=3)
    assert [b(e, "HANDOVER_KIND") for e in entries] == [b"start", b"walk", b"interrupted"]
    end = entries[-1]
    assert (end["MESSAGE_ID"], int(end["PRIORITY"])) == (KINDS["interrupted"], LOG_WARNING)
    assert b(end, "MESSAGE") == interrupted("SIGTERM", changed)
    assert {k: b(end, k) for k in ("HANDOVER_SIGNAL", "HANDOVER_ENTRIES", "HANDOVER_STATUS")} == {
        "HANDOVER_SIGNAL": b"SIGTERM", "HANDOVER_ENTRIES": str(changed).encode(),
        "HANDOVER_STATUS": str(128 + signal.SIGTERM).encode()}
