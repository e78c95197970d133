"""Reading the records of a run while it runs.

A run now sends a record for every path it is given, and a datagram socket
holds only net.unix.max_dgram_qlen of them (10 by default) before the
sender blocks: a test whose run sends more must read while the run goes."""

from __future__ import annotations

import contextlib
import threading

from handover_rig import LOG_AUTHPRIV, Record, SystemLog, parse_record


class Drained:
    """The datagrams read so far, and the records they hold."""

    def __init__(self) -> None:
        self.datagrams: list[bytes] = []

    def records(self) -> list[Record]:
        records = [parse_record(d) for d in self.datagrams]
        assert [r.facility for r in records] == [LOG_AUTHPRIV] * len(records), records
        return records


@contextlib.contextmanager
def draining(log: SystemLog):
    """Reads log's socket in a thread of its own until the block ends."""
    drained = Drained()
    stop = threading.Event()

    def read() -> None:
        while not stop.wait(0.002):
            drained.datagrams += log.datagrams()
        drained.datagrams += log.datagrams()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        yield drained
    finally:
        stop.set()
        reader.join()
