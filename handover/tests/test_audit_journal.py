"""The audit records in the real journal: a systemd-journald of the test's
own (tests/rig/journald.py) whose sockets each run finds in its /run and on
its /dev/log, as on a Debian host.  Each record is one structured entry
whose MESSAGE is the text that a host without a journal receives on
/dev/log (test_audit_log.py), with fields to query beside it; the page's
match on the journal's trusted fields finds the program's own entries and
none that a member forged; and the page's examples give what they say."""

from __future__ import annotations

import os
import re
import socket
import stat
import subprocess

import pytest

import accounts as acc
from handover_rig import (ACCOUNTS, CALLER, LOG_ERR, LOG_NOTICE, LOG_WARNING, NEW_OWNER,
                          PREVIOUS_OWNER, RECEIVER, Entry, SystemLog, make_tree, private_dev)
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
        assert e["_EXE"] == handover.installed and e["_COMM"] == "handover"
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
