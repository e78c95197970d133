"""The text records on a syslog host: Debian's rsyslog, unpacked from its
package into the test's scratch directory (never installed, so no daemon
starts on the machine; scripts/setup.sh downloads the .deb), runs in a mount
namespace of its own whose /dev, /var/log and /var/spool are directories of
the test's, with Debian's rsyslog.conf but for the kernel log and the
messages to every terminal.  What it writes to /var/log/auth.log is each
record's text as the program sent it to /dev/log, and nothing of it goes to
/var/log/syslog."""

from __future__ import annotations

import glob
import os
import shlex
import subprocess
import time

import pytest

from handover_rig import RECEIVER, Entry, make_tree, private_dev
from test_audit_log import done, start, walk

RSYSLOG_DEB_DIR = "/var/cache/korandi-tools-tests"
WAIT_BOUND = 30.0


def _config(debian_conf: str) -> str:
    """Debian's configuration without what reaches past the namespace."""
    kept = [line for line in debian_conf.splitlines()
            if not line.startswith(('module(load="imklog")', "$IncludeConfig"))
            and ":omusrmsg:" not in line]
    return "\n".join(kept) + "\n"


@pytest.fixture
def rsyslog(workdir):
    debs = glob.glob(os.path.join(RSYSLOG_DEB_DIR, "rsyslog_*.deb"))
    assert debs, f"no rsyslog package in {RSYSLOG_DEB_DIR}: run scripts/setup.sh"
    root = os.path.join(workdir, "rsyslog")
    subprocess.run(["dpkg", "-x", debs[0], root], check=True)
    with open(os.path.join(root, "etc", "rsyslog.conf"), encoding="utf-8") as f:
        conf = _config(f.read())
    conf_path = os.path.join(workdir, "rsyslog.conf")
    with open(conf_path, "w", encoding="utf-8") as f:
        f.write(conf)
    dirs = {name: os.path.join(workdir, name) for name in ("dev", "log", "spool")}
    for path in dirs.values():
        os.mkdir(path, 0o755)
    os.mkdir(os.path.join(dirs["spool"], "rsyslog"), 0o700)
    script = "\n".join([
        "set -e",
        f"mount --bind {shlex.quote(dirs['dev'])} /dev",
        f"mount --bind {shlex.quote(dirs['log'])} /var/log",
        f"mount --bind {shlex.quote(dirs['spool'])} /var/spool",
        "mount -t tmpfs -o mode=0755,size=64k krd-rsyslog-run /run",
        "exec " + shlex.join([os.path.join(root, "usr", "sbin", "rsyslogd"), "-n",
                              "-M", os.path.join(root, "usr", "lib", "x86_64-linux-gnu",
                                                 "rsyslog"),
                              "-f", conf_path, "-i", os.path.join(workdir, "rsyslogd.pid")]),
    ])
    output = open(os.path.join(workdir, "rsyslogd.out"), "wb")
    daemon = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--",
                               "/bin/sh", "-c", script], stdin=subprocess.DEVNULL,
                              stdout=output, stderr=subprocess.STDOUT,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    socket_path = os.path.join(dirs["dev"], "log")
    deadline = time.monotonic() + WAIT_BOUND
    while not os.path.exists(socket_path):
        assert daemon.poll() is None and time.monotonic() < deadline, open(output.name).read()
        time.sleep(0.01)
    try:
        yield socket_path, dirs["log"]
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)
        output.close()


def lines_of(path: str, count: int) -> list[bytes]:
    deadline = time.monotonic() + WAIT_BOUND
    while True:
        lines = open(path, "rb").read().splitlines() if os.path.exists(path) else []
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


def test_auth_log_holds_the_text_records_as_sent(handover, workdir, rsyslog):
    socket_path, log = rsyslog
    make_tree(workdir, [Entry("f", "file")])
    f = os.path.join(workdir, "f")

    result = handover.run(RECEIVER, f, cwd=workdir, setup=private_dev(socket_path))

    assert result.status == 0
    lines = lines_of(os.path.join(log, "auth.log"), 3)
    texts = [start(workdir, [f]), walk(f), done(1)]
    assert len(lines) == 3, lines
    pids = set()
    for line, text in zip(lines, texts):
        head, _, tail = line.partition(b" handover[")
        pid, _, message = tail.partition(b"]: ")
        assert head and pid.isdigit() and message == text, line
        pids.add(pid)
    assert len(pids) == 1
    syslog = open(os.path.join(log, "syslog"), "rb").read() if os.path.exists(
        os.path.join(log, "syslog")) else b""
    assert b"handover[" not in syslog
