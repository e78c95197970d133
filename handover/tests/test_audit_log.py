"""The audit records in the system log: which runs leave which records, what
they say, how hostile bytes and long lists are written, and that the run's
outcome is the same whether a logger listens, is absent or refuses.

Each run gets a /dev of its own (a tmpfs in its mount namespace) with a
datagram socket of the test bound onto /dev/log, so the records are read
straight from what the program sent."""

from __future__ import annotations

import os
import re
import shutil
import socket

import pytest

import accounts as acc
from audit_records import draining
from handover_rig import (CALLER, LOG_ERR, LOG_NOTICE, LOG_WARNING, NEW_OWNER, PREVIOUS_OWNER,
                          RECEIVER, Entry, handed_over, make_tree, owners, parse_record,
                          private_dev)

CALLER_FIELDS = f'caller="{CALLER}" ; caller_uid={PREVIOUS_OWNER}'
RECEIVER_FIELDS = f'user="{RECEIVER}" ; uid={NEW_OWNER}'
# An account the user database does not know, in krdgroup and outside it.
UNNAMED_UID = 4000
RECORD_MAX = 2000  # bytes of text in one record
DATAGRAM_MAX = 2048


def start(cwd: str, paths: list[str], caller: str = CALLER_FIELDS) -> bytes:
    listed = "".join(f' ; path="{p}"' for p in paths)
    return (f'start ; {caller} ; {RECEIVER_FIELDS} ; cwd="{cwd}" ; paths={len(paths)}'
            f"{listed}").encode()


def done(entries: int) -> bytes:
    return f"done ; entries={entries} ; status=0".encode()


def walk(path: str | bytes, resolved: str | bytes | None = None, shown: bytes | None = None,
         shown_resolved: bytes | None = None) -> bytes:
    """The record of a starting path: as given, as the kernel resolves it
    (by default the same), and the device and inode found there now."""
    path = os.fsencode(path)
    resolved = path if resolved is None else os.fsencode(resolved)
    st = os.lstat(resolved)
    return (b'walk ; path="' + (shown or path) + b'" ; resolved="' + (shown_resolved or shown
                                                                       or resolved)
            + b'" ; dev=%d:%d ; ino=%d' % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino))


def failed(path: str, error: str, entries: int) -> bytes:
    return f'failed ; path="{path}" ; error="{error}" ; entries={entries} ; status=255'.encode()


def texts(records) -> list[tuple[int, bytes]]:
    return [(r.severity, r.text) for r in records]


def test_a_hand_over_leaves_a_record_before_the_walk_and_the_count_after(handover, workdir,
                                                                         system_log):
    make_tree(workdir, [Entry("d", "dir"), Entry("d/krd", "file"),
                        Entry("d/dud", "file", "dudaviz"), Entry("d/other", "file", "outsiders"),
                        Entry("d/link", "symlink", target="krd"), Entry("f", "file")])
    before = owners(workdir)
    d, f = os.path.join(workdir, "d"), os.path.join(workdir, "f")

    result = handover.run(RECEIVER, d, f, cwd=workdir, setup=system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert owners(workdir) == handed_over(before, {"d", "d/krd", "d/dud", "f"}, NEW_OWNER)
    records = system_log.records()
    assert texts(records) == [(LOG_NOTICE, start(workdir, [d, f])), (LOG_NOTICE, walk(d)),
                              (LOG_NOTICE, walk(f)), (LOG_NOTICE, done(4))]
    assert len({r.pid for r in records}) == 1


def test_no_path_gives_a_count_of_zero(handover, workdir, system_log):
    result = handover.run(RECEIVER, cwd=workdir, setup=system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert texts(system_log.records()) == [(LOG_NOTICE, start(workdir, [])),
                                           (LOG_NOTICE, done(0))]


def test_a_missing_path_leaves_a_failure_record_with_the_path(handover, workdir, system_log):
    make_tree(workdir, [Entry("a", "dir"), Entry("a/f", "file"), Entry("b", "file")])
    a, missing, b = (os.path.join(workdir, name) for name in ("a", "missing", "b"))

    result = handover.run(RECEIVER, a, missing, b, cwd=workdir, setup=system_log.setup)

    assert (result.status, result.stdout) == (255, b"")
    assert result.stderr == b"handover: No such file or directory\n"
    assert texts(system_log.records()) == [
        (LOG_NOTICE, start(workdir, [a, missing, b])), (LOG_NOTICE, walk(a)),
        (LOG_ERR, failed(missing, "No such file or directory", 2))]


def test_a_failed_owner_change_leaves_one_failure_record_and_the_same_messages(
        handover, workdir, system_log):
    """The failing entry lies below the path given; its own path is recorded,
    once, and the messages on standard error keep the change's error."""
    make_tree(workdir, [Entry("a", "file"), Entry("t", "dir"), Entry("t/ro", "dir"),
                        Entry("t/ro/f", "file")])
    a, t = os.path.join(workdir, "a"), os.path.join(workdir, "t")
    ro = os.path.join(t, "ro")
    read_only = [["mount", "--bind", ro, ro], ["mount", "-o", "remount,bind,ro", ro]]

    result = handover.run(RECEIVER, a, t, cwd=workdir, setup=read_only + system_log.setup)

    assert (result.status, result.stdout) == (255, b"")
    assert result.stderr == (f"handover: file {ro}/f: Read-only file system\n"
                             "handover: Read-only file system\n").encode()
    assert texts(system_log.records()) == [
        (LOG_NOTICE, start(workdir, [a, t])), (LOG_NOTICE, walk(a)), (LOG_NOTICE, walk(t)),
        (LOG_ERR, failed(f"{ro}/f", "Read-only file system", 1))]


def test_a_caller_unknown_to_the_user_database_is_named_by_uid(handover, workdir, system_log):
    make_tree(workdir, [Entry("f", "file")])
    f = os.path.join(workdir, "f")
    in_krdgroup = acc.Caller(UNNAMED_UID, acc.KRDGROUP_GID)
    outside = acc.Caller(UNNAMED_UID, acc.OUTSIDERS_GID)

    passed = handover.run(RECEIVER, f, caller=in_krdgroup, cwd=workdir, setup=system_log.setup)
    refused = handover.run(RECEIVER, f, caller=outside, cwd=workdir, setup=system_log.setup)

    assert (passed.status, refused.status) == (0, 1)
    assert texts(system_log.records()) == [
        (LOG_NOTICE, start(workdir, [f], caller=f"caller_uid={UNNAMED_UID}")),
        (LOG_NOTICE, walk(f)), (LOG_NOTICE, done(1)),
        (LOG_WARNING, f'refused ; caller_uid={UNNAMED_UID} ; user="{RECEIVER}" ; '
                      'reason="wrong caller."'.encode())]


# Names the caller may choose, and how each is written in the record.
HOSTILE_NAMES = {
    "line feed and 0xff": (b"a\nb\xffc", b"a\\x0ab\\xffc"),
    "a forged record after a line feed":
        (b"x\n<86>Jan  1 00:00:00 handover[1]: done ; entries=0 ; status=0",
         b"x\\x0a<86>Jan  1 00:00:00 handover[1]: done ; entries=0 ; status=0"),
    "quote, backslash, separator, equals":
        (b'q" ; caller="root" ; b\\c=d', b'q\\x22 ; caller=\\x22root\\x22 ; b\\x5cc=d'),
    "controls, delete, tab, carriage return":
        (b"\x01\x1f\x7f\t\r ~", b"\\x01\\x1f\\x7f\\x09\\x0d ~"),
    "UTF-8": ("é".encode(), b"\\xc3\\xa9"),
}


@pytest.mark.parametrize("name,escaped", HOSTILE_NAMES.values(), ids=HOSTILE_NAMES.keys())
def test_hostile_bytes_in_paths_and_the_working_directory_are_escaped(
        handover, workdir, system_log, name, escaped):
    """The caller picks the names and sets USER and LOGNAME to root: each
    record is one line with every odd byte escaped, naming the real caller."""
    base = os.fsencode(workdir)
    directory = base + b"/" + name
    os.mkdir(directory, 0o755)
    os.chown(directory, PREVIOUS_OWNER, acc.KRDGROUP_GID)
    env = {"USER": "root", "LOGNAME": "root", "SUDO_USER": "root", "HOME": "/root"}

    result = handover.run(RECEIVER, directory, cwd=directory, env=env, setup=system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert os.lstat(directory).st_uid == NEW_OWNER
    shown = base + b"/" + escaped
    assert texts(system_log.records()) == [
        (LOG_NOTICE, (f"start ; {CALLER_FIELDS} ; {RECEIVER_FIELDS} ; ".encode()
                      + b'cwd="' + shown + b'" ; paths=1 ; path="' + shown + b'"')),
        (LOG_NOTICE, walk(directory, shown=shown)), (LOG_NOTICE, done(1))]


def test_every_record_is_one_line_of_printable_ascii(handover, workdir, system_log):
    """Whatever the bytes of the names, a record holds nothing a log reader
    could take for a line end or a terminal control."""
    names = [name for name, _ in HOSTILE_NAMES.values()]
    paths = [os.fsencode(workdir) + b"/" + name for name in names]

    result = handover.run(RECEIVER, *paths, cwd=workdir, setup=system_log.setup)

    assert result.status == 255
    records = system_log.records()
    assert [r.severity for r in records] == [LOG_NOTICE, LOG_ERR]
    for record in records:
        assert re.fullmatch(rb"[\x20-\x7e]+", record.text), record.text


REQUESTS_WITHOUT_RECORD = {
    "-version": (["-version"], 0),
    "--version": (["--version"], 0),
    "-v after a user": ([RECEIVER, "-v"], 0),
    "-h": (["-h"], 0),
    "no argument": ([], 0),
    "missing user": (["-debug"], 1),
}


@pytest.mark.parametrize("args,status", REQUESTS_WITHOUT_RECORD.values(),
                         ids=REQUESTS_WITHOUT_RECORD.keys())
def test_requests_for_usage_or_version_and_a_missing_user_leave_no_record(
        handover, workdir, system_log, args, status):
    result = handover.run(*args, cwd=workdir, setup=system_log.setup)

    assert result.status == status
    assert system_log.datagrams() == []


def test_a_long_path_list_stays_within_one_datagram_and_counts_what_it_leaves_out(
        handover, workdir, system_log):
    make_tree(workdir, [Entry("file-with-a-name-of-some-length", "file")])
    f = os.path.join(workdir, "file-with-a-name-of-some-length")
    count = 3000

    with draining(system_log) as log:
        result = handover.run(RECEIVER, *[f] * count, cwd=workdir, setup=system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    datagrams = log.datagrams
    assert len(datagrams) == count + 2
    assert all(len(d) <= DATAGRAM_MAX for d in datagrams)
    first, *walks, last = (parse_record(d) for d in datagrams)
    # Every path has its record, whatever the start record leaves out.
    assert {w.text for w in walks} == {walk(f)}
    assert len(first.text) <= RECORD_MAX
    listed = re.findall(rb' ; path="([^"]*)"', first.text)
    assert listed and set(listed) == {f.encode()}
    assert first.text == (start(workdir, [f] * len(listed)).replace(
        b"paths=%d" % len(listed), b"paths=%d" % count)
        + b" ; paths_not_logged=%d" % (count - len(listed)))
    assert last.text == done(count)


def test_a_value_too_long_for_the_record_is_cut_and_marked(handover, workdir, system_log):
    """A path of 1013 bytes, 4013 once escaped: cut in both records, at the
    end of an escape, and marked by the three dots after its closing quote."""
    missing = b"/nonexistent-" + b"\xff" * 1000
    escaped = b"/nonexistent-" + b"\\xff" * 1000

    result = handover.run(RECEIVER, missing, cwd=workdir, setup=system_log.setup)

    assert (result.status, result.stderr) == (255, b"handover: File name too long\n")
    first, last = system_log.records()
    for record, prefix, suffix in (
            (first, f'start ; {CALLER_FIELDS} ; {RECEIVER_FIELDS} ; cwd="{workdir}" ; paths=1'
                     ' ; path="', b'"...'),
            (last, 'failed ; path="', b'"... ; error="File name too long" ; entries=0'
                                      b" ; status=255")):
        assert len(record.text) <= RECORD_MAX
        assert record.text.startswith(prefix.encode()) and record.text.endswith(suffix)
        shown = record.text[len(prefix):-len(suffix)]
        assert len(shown) > 500 and escaped.startswith(shown) and shown.endswith(b"\\xff")


def test_a_working_directory_that_cannot_be_named_is_recorded_as_the_error(
        handover, workdir, system_log):
    """One removed while the caller stands in it, and one deeper than
    PATH_MAX: the record gives the error instead of a name."""
    make_tree(workdir, [Entry("f", "file")])
    f = os.path.join(workdir, "f")
    gone = os.path.join(workdir, "gone")
    os.mkdir(gone, 0o755)
    component = "d" * 250
    fd = os.open(workdir, os.O_DIRECTORY)
    for _ in range(20):
        os.mkdir(component, 0o755, dir_fd=fd)
        below = os.open(component, os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)

    removed = handover.run(RECEIVER, f, cwd=gone, setup=[["rmdir", gone]] + system_log.setup)
    deep = handover.run(RECEIVER, f, cwd=workdir,
                        setup=[["cd", "-P", component]] * 20 + system_log.setup)

    assert (removed.status, deep.status) == (0, 0)
    prefix = f"start ; {CALLER_FIELDS} ; {RECEIVER_FIELDS} ; "
    suffix = f' ; paths=1 ; path="{f}"'
    assert texts(system_log.records()) == [
        (LOG_NOTICE, f'{prefix}cwd_error="No such file or directory"{suffix}'.encode()),
        (LOG_NOTICE, walk(f)), (LOG_NOTICE, done(1)),
        (LOG_NOTICE, f'{prefix}cwd_error="File name too long"{suffix}'.encode()),
        (LOG_NOTICE, walk(f)), (LOG_NOTICE, done(1))]


def _seconds_apart(first, second) -> int:
    """Seconds between the times of day of two records' stamps, across
    midnight too (the stamp carries no year)."""
    def seconds(record):
        hours, minutes, secs = (int(part) for part in record.stamp[7:].split(b":"))
        return hours * 3600 + minutes * 60 + secs
    apart = abs(seconds(first) - seconds(second))
    return min(apart, 86400 - apart)


def test_the_callers_time_zone_does_not_reach_the_record(handover, workdir, system_log):
    """TZ is the caller's: thirteen hours east must not move the time stamp
    away from the system's own time zone."""
    handover.run(RECEIVER, cwd=workdir, setup=system_log.setup)
    handover.run(RECEIVER, cwd=workdir, env={"TZ": "XXX-13"}, setup=system_log.setup)

    records = system_log.records()
    assert len(records) == 4
    assert _seconds_apart(records[0], records[2]) < 120


# The same run with a logger that listens, none at all, and one that refuses.

def _refusing_socket(path: str) -> str:
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.bind(path)
    return path


OUTCOME_CASES = {
    "hand-over, traced": (["-debug", RECEIVER, "{t}/d", "{t}/f"], CALLER, [], False,
                          "start walk walk done"),
    "failed owner change, traced, one stream":
        (["-debug", RECEIVER, "{t}/f", "{t}/ro", "{t}/d"], CALLER,
         [["mount", "--bind", "{t}/ro", "{t}/ro"], ["mount", "-o", "remount,bind,ro", "{t}/ro"]],
         True, "start walk walk failed"),
    "missing path": ([RECEIVER, "{t}/d", "{t}/missing", "{t}/f"], CALLER, [], False,
                     "start walk failed"),
    "refused": ([RECEIVER, "{t}/d"], "visitor", [], False, "refused"),
    "missing user": (["-debug"], CALLER, [], False, ""),
}
TREE = [Entry("d", "dir"), Entry("d/krd", "file"), Entry("d/other", "file", "outsiders"),
        Entry("f", "file", "dudaviz"), Entry("ro", "dir"), Entry("ro/f", "file")]


@pytest.mark.parametrize("args,caller,setup,merge,events", OUTCOME_CASES.values(),
                         ids=OUTCOME_CASES.keys())
def test_the_outcome_is_the_same_whether_a_logger_listens_is_absent_or_refuses(
        handover, workdir, system_log, args, caller, setup, merge, events):
    t = os.path.join(workdir, "t")
    args = [a.format(t=t) for a in args]
    setup = [[word.format(t=t) for word in command] for command in setup]
    # Where a logger is missing, nothing may go to the console instead.
    console = os.path.join(workdir, "console")
    with open(console, "wb"):
        pass
    loggers = {"listening": system_log.setup, "absent": private_dev(console=console),
               "refusing": private_dev(_refusing_socket(os.path.join(workdir, "dead")),
                                       console=console)}
    outcomes = {}
    for name, dev in loggers.items():
        shutil.rmtree(t, ignore_errors=True)
        make_tree(t, TREE)
        result = handover.run(*args, caller=caller, cwd=workdir, setup=setup + dev,
                              merge_stderr=merge)
        outcomes[name] = (result.status, result.stdout, result.stderr, owners(t))

    assert os.path.getsize(console) == 0
    assert outcomes["absent"] == outcomes["listening"]
    assert outcomes["refusing"] == outcomes["listening"]
    assert outcomes["listening"][0] in (0, 1, 255)
    assert [r.text.split(b" ; ")[0].decode() for r in system_log.records()] == events.split()


# The record of each starting path.

def test_starting_paths_that_the_walk_passes_over_are_named_too(handover, workdir, system_log):
    """A link and an entry of another group are not opened by the walk; each
    is named all the same, the link as itself, never as what it points to."""
    make_tree(workdir, [Entry("f", "file"), Entry("other", "file", "outsiders"),
                        Entry("link", "symlink", target="f"),
                        Entry("dangling", "symlink", target="nowhere")])
    paths = [os.path.join(workdir, name) for name in ("other", "link", "dangling", "f")]

    result = handover.run(RECEIVER, *paths, cwd=workdir, setup=system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert texts(system_log.records()) == [(LOG_NOTICE, start(workdir, paths))] + [
        (LOG_NOTICE, walk(p)) for p in paths] + [(LOG_NOTICE, done(1))]


def _deep_directory(workdir: str, levels: int) -> tuple[str, os.stat_result]:
    """A chain of directories with names of 250 bytes, and a file f of the
    product's at its bottom; returns the path of the bottom directory,
    longer than PATH_MAX from 17 levels on, and the file's status."""
    component = "d" * 250
    fd = os.open(workdir, os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir(component, 0o755, dir_fd=fd)
        below = os.open(component, os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    file_fd = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.fchown(file_fd, PREVIOUS_OWNER, acc.KRDGROUP_GID)
    st = os.fstat(file_fd)
    os.close(file_fd)
    os.close(fd)
    return os.path.join(workdir, *[component] * levels), st


def test_a_resolved_path_too_long_for_the_record_keeps_its_end(handover, workdir, system_log):
    bottom, st = _deep_directory(workdir, 10)
    resolved = os.path.join(bottom, "f").encode()

    result = handover.run(RECEIVER, "f", cwd=bottom, setup=system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    _, record, end = system_log.records()
    prefix = b'walk ; path="f" ; resolved=..."'
    suffix = b'" ; dev=%d:%d ; ino=%d' % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    assert record.text.startswith(prefix) and record.text.endswith(suffix), record.text
    assert len(record.text) <= RECORD_MAX
    shown = record.text[len(prefix):-len(suffix)]
    assert len(shown) > 1500 and resolved.endswith(shown)
    assert end.text == done(1)


def test_a_path_longer_than_the_kernel_names_gives_the_error_with_device_and_inode(
        handover, workdir, system_log):
    bottom, st = _deep_directory(workdir, 20)
    component = os.path.basename(bottom)

    result = handover.run(RECEIVER, "f", cwd=workdir,
                          setup=[["cd", "-P", component]] * 20 + system_log.setup)

    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")
    assert texts(system_log.records())[1:] == [
        (LOG_NOTICE, b'walk ; path="f" ; resolved_error="File name too long" ; dev=%d:%d ; ino=%d'
         % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)),
        (LOG_NOTICE, done(1))]
