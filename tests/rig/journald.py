"""The real systemd-journald for a test, away from the host's.

journald runs on its own in a mount namespace of its own, with a directory
of the test's bound over /run: its sockets (the native one, dev-log and
stdout) and its volatile journal are made there, and a run that binds the
same directory over its own /run, and dev-log onto its /dev/log, logs to
it as a program on a Debian host logs to the host's journal.  Nothing of
the host's journal is read or written: the namespace hides /var/log and
/dev (no kernel log), and a drop-in in the test's /run keeps the storage
volatile whatever the host's journald.conf says.

    journal = Journald(directory)
    run(..., setup=journal.setup)            # in the run's own namespace
    journal.entries("SYSLOG_IDENTIFIER=handover", count=4)
    journal.close()
"""

from __future__ import annotations

import json
import os
import shlex
import subprocess
import time

JOURNALD = "/lib/systemd/systemd-journald"
JOURNALCTL = "/usr/bin/journalctl"

# Volatile storage, nothing passed on to other loggers, no limit on how
# many entries a run may send in a burst.
CONFIG = ("[Journal]\n"
          "Storage=volatile\n"
          "ForwardToSyslog=no\n"
          "ForwardToKMsg=no\n"
          "ForwardToConsole=no\n"
          "ForwardToWall=no\n"
          "ReadKMsg=no\n"
          "RateLimitIntervalSec=0\n")

START_BOUND = 30.0  # s until a journald that made no socket counts as failed
WAIT_BOUND = 30.0   # s until entries that never come count as missing


def _namespace_script(run: str) -> str:
    return "\n".join([
        "set -e",
        f"mount --bind {shlex.quote(run)} /run",
        "mount -t tmpfs -o mode=0755,size=64k krd-journald-log /var/log",
        "mount -t tmpfs -o mode=0755,size=64k krd-journald-dev /dev",
        "mknod -m 0666 /dev/null c 1 3",
        f"exec {JOURNALD}",
    ])


class Journald:
    """A journald whose /run is directory/run."""

    def __init__(self, directory: str):
        self.run = os.path.join(directory, "run")
        self.socket = os.path.join(self.run, "systemd", "journal", "socket")
        self.dev_log = os.path.join(self.run, "systemd", "journal", "dev-log")
        self.directory = os.path.join(self.run, "log", "journal")
        os.makedirs(os.path.join(self.run, "systemd", "journald.conf.d"), mode=0o755)
        for path in (self.run, os.path.join(self.run, "systemd")):
            os.chmod(path, 0o755)
        with open(os.path.join(self.run, "systemd", "journald.conf.d", "test.conf"), "w",
                  encoding="ascii") as f:
            f.write(CONFIG)
        self.output = open(os.path.join(directory, "journald.out"), "wb")
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--",
             "/bin/sh", "-c", _namespace_script(self.run)],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMD_LOG_TARGET": "console"})
        deadline = time.monotonic() + START_BOUND
        while not (os.path.exists(self.socket) and os.path.exists(self.dev_log)
                   and os.path.isdir(self.directory)):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                with open(self.output.name, "rb") as f:
                    raise RuntimeError(f"journald did not start: {f.read()!r}")
            time.sleep(0.01)

    @property
    def setup(self) -> list[list[str]]:
        """Setup commands for a run: the journal's /run, and its dev-log
        on a /dev of the run's own (see handover_rig.private_dev)."""
        from handover_rig import private_dev
        return private_dev(self.dev_log) + [["mount", "--bind", self.run, "/run"]]

    def journalctl(self, *args: str) -> subprocess.CompletedProcess:
        """journalctl over this journal's files, as root on the host."""
        return subprocess.run([JOURNALCTL, "--no-pager", "-D", self.directory, *args],
                              stdin=subprocess.DEVNULL, capture_output=True, check=False,
                              env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC"})

    def entries(self, *matches: str, count: int | None = None) -> list[dict]:
        """The entries that match, as JSON objects, oldest first; given a
        count, waits until that many are there (journald writes what it
        receives a moment later) and no more."""
        deadline = time.monotonic() + WAIT_BOUND
        while True:
            result = self.journalctl("-o", "json", "--all", *matches)
            assert result.returncode in (0, 1), result
            found = [json.loads(line) for line in result.stdout.splitlines() if line]
            if count is None or len(found) >= count or time.monotonic() > deadline:
                if count is not None:
                    assert len(found) == count, [e.get("MESSAGE") for e in found]
                return found
            time.sleep(0.02)

    def stop(self) -> None:
        """Ends journald and leaves its sockets behind, as a journald that
        died would."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def close(self) -> None:
        self.stop()
        self.output.close()


def field(entry: dict, name: str) -> bytes | list[bytes] | None:
    """A field's value as bytes, as journalctl's JSON gives it: text, or an
    array of byte values where it is not printable UTF-8; a list of them for
    a field that occurs more than once."""
    value = entry.get(name)
    if value is None:
        return None

    def one(v):
        return v.encode() if isinstance(v, str) else bytes(v)

    if isinstance(value, list) and value and not isinstance(value[0], int):
        return [one(v) for v in value]
    return one(value)
