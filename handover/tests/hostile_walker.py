#!/usr/bin/python3
"""A hostile stand-in for the walker, on descriptor 3, the walker's end of
the socket pair to the changer (changer_harness.cpp).

    hostile_walker.py SCENARIO BASE

It opens the entries of the tree at BASE as the test made them
(test_changer.py) and sends them, and whatever else SCENARIO says, in the
channel's form: a head of four 32-bit numbers (kind, count, number, length)
and a body, descriptors beside it."""

from __future__ import annotations

import array
import os
import signal
import socket
import struct
import sys

WALK_START, KEPT, CHANGES, FAILED, END = 1, 2, 3, 4, 5
HEAD = "<IIiI"
REPLY = "<IiII"

channel = socket.socket(fileno=3)


def send(kind: int, fds=(), number: int = 0, body: bytes = b"", count: int | None = None,
         length: int | None = None) -> None:
    head = struct.pack(HEAD, kind, len(fds) if count is None else count, number,
                       len(body) if length is None else length)
    ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
    channel.sendmsg([head + body], ancillary)


def reply() -> tuple[int, int, int, int]:
    return struct.unpack(REPLY, channel.recv(64))


def changes(entries, **kwargs) -> tuple[int, int, int, int]:
    """entries: (descriptor, sent as a directory, path); the paths are for
    the reader alone: a batch carries none."""
    body = bytes(1 if directory else 0 for _, directory, _ in entries)
    send(CHANGES, [fd for fd, _, _ in entries], body=body, **kwargs)
    return reply()


def at(name: str, flags: int) -> int:
    return os.open(os.path.join(BASE, name), flags | os.O_NOFOLLOW | os.O_CLOEXEC)


def readable_or_path(name: str) -> int:
    """Opened for reading if the stand-in may, else O_PATH, as a walker
    with the caller's rights would have it."""
    try:
        return at(name, os.O_RDONLY | os.O_DIRECTORY)
    except PermissionError:
        return at(name, os.O_PATH | os.O_DIRECTORY)


def one_good_change() -> None:
    assert changes([(at("mine", os.O_PATH), False, "mine")]) == (1, 0, 1, 1)


def every_kind() -> None:
    send(WALK_START, [at(".", os.O_PATH)], body=BASE.encode() + b"\0")
    entries = [(at("mine", os.O_PATH), False, "mine"),
               (at("mydir", os.O_RDONLY | os.O_DIRECTORY), True, "mydir"),
               (at("rootfile", os.O_PATH), False, "rootfile"),
               (at("otherfile", os.O_PATH), False, "otherfile"),
               (at("link", os.O_PATH), False, "link"),
               (at("pathdir", os.O_PATH | os.O_DIRECTORY), True, "pathdir"),
               (readable_or_path("unlistable"), True, "unlistable"),
               (at("filedir", os.O_RDONLY | os.O_DIRECTORY), False, "filedir"),
               (at("dirfile", os.O_PATH), True, "dirfile")]
    # Two of them change, mine and mydir; the last one, a file sent as a
    # directory, does not.
    assert changes(entries) == (len(entries), 0, 0, 2)
    send(END)


def malformed(body_of) -> None:
    one_good_change()
    body_of()


def unknown_kind() -> None:
    send(9, [at("mydir", os.O_RDONLY | os.O_DIRECTORY)], body=b"\1")


def more_descriptors_than_counted() -> None:
    mydir = at("mydir", os.O_RDONLY | os.O_DIRECTORY)
    send(CHANGES, [mydir, at("mine", os.O_PATH)], count=1, body=b"\1")


def too_many_descriptors() -> None:
    """More than a batch and one (the most the kernel passes in one
    message): the changer cannot take them all."""
    fds = [at("mydir", os.O_RDONLY | os.O_DIRECTORY) for _ in range(253)]
    send(CHANGES, fds, body=b"\1" * 253)


def cut_short() -> None:
    send(CHANGES, [at("mydir", os.O_RDONLY | os.O_DIRECTORY)], body=b"\1", length=200)


def path_without_its_end() -> None:
    send(KEPT, [at("mydir", os.O_RDONLY | os.O_DIRECTORY)], number=13, body=b"mydir")


def kind_neither_file_nor_directory() -> None:
    send(CHANGES, [at("mydir", os.O_RDONLY | os.O_DIRECTORY)], body=b"\7")


def start_without_its_descriptor() -> None:
    send(WALK_START, body=BASE.encode() + b"\0")


def dies() -> None:
    one_good_change()
    os._exit(3)


def killed() -> None:
    one_good_change()
    os.kill(os.getpid(), signal.SIGKILL)


def says_it_failed() -> None:
    one_good_change()
    send(FAILED, number=5, body=b"somewhere\0")  # EIO
    # Changes after the failure are not made.
    assert changes([(at("mydir", os.O_RDONLY | os.O_DIRECTORY), True, "mydir")])[1] != 0
    os._exit(255)


SCENARIOS = {
    "every kind": every_kind,
    "unknown kind": lambda: malformed(unknown_kind),
    "more descriptors than counted": lambda: malformed(more_descriptors_than_counted),
    "too many descriptors": lambda: malformed(too_many_descriptors),
    "cut short": lambda: malformed(cut_short),
    "path without its end": lambda: malformed(path_without_its_end),
    "kind neither file nor directory": lambda: malformed(kind_neither_file_nor_directory),
    "start without its descriptor": lambda: malformed(start_without_its_descriptor),
    "dies": dies,
    "killed": killed,
    "says it failed": says_it_failed,
}

if __name__ == "__main__":
    BASE = sys.argv[2]
    struct.unpack(REPLY, channel.recv(64))  # the changer's room
    SCENARIOS[sys.argv[1]]()
