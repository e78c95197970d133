'''The sandbox itself: what it lets the manager reach, and how it ends.

Every real-manager test trusts these properties, so they are tested on their
own, against the running sandbox and the host afterwards.
'''

import os
import signal
import subprocess
import sys
import time

import pytest

import hostcheck
import sandbox
from conftest import HOST_CHECK_TEST, require_sandbox

SANDBOX_PY = os.path.abspath(sandbox.__file__)


def write_inside(sb, path):
    return sb.run(["sh", "-c", 'echo probe > "$1"', "sh", path])


@pytest.mark.parametrize("path", ["/krd-probe", "/etc/krd-probe",
                                  "/etc/systemd/krd-probe", "/var/tmp/krd-probe",
                                  "/usr/krd-probe", "/root/krd-probe",
                                  os.path.join(os.path.dirname(SANDBOX_PY), "krd-probe")])
def test_host_paths_are_read_only_inside(sb, path):
    res = write_inside(sb, path)
    assert res.returncode != 0
    assert b"Read-only file system" in res.stderr
    assert not os.path.exists(path)


def test_only_the_scratch_directory_of_the_host_is_writable(sb):
    # Every mount inside that shows a host file system is read-only, unless
    # what it shows lies inside the scratch directory.  Two more are the
    # sandbox's by construction: its own cgroup and the harness's terminal
    # as /dev/console.
    host_devices = {m.device for m in sandbox.read_mountinfo()}
    scratch = _path_in_its_file_system(sb.scratch)
    own_cgroup = "/" + os.path.relpath(sb.cgroup, sandbox._cgroup2_root())
    writable = []
    for m in sb.mounts():
        if m.device not in host_devices or "ro" in m.options:
            continue
        if m.point == "/dev/console" or (m.fstype == "cgroup2" and m.root == own_cgroup):
            continue
        if m.root == scratch or m.root.startswith(scratch + "/"):
            continue
        writable.append(m)
    assert writable == []

    assert write_inside(sb, os.path.join(sb.scratch, "probe")).returncode == 0
    with open(os.path.join(sb.scratch, "probe")) as f:
        assert f.read() == "probe\n"


def _path_in_its_file_system(path):
    # A bind's root in the mount table is a path within its file system,
    # which is the absolute path only when that file system is mounted on /.
    best = max((m for m in sandbox.read_mountinfo()
                if path == m.point or path.startswith(m.point.rstrip("/") + "/")),
               key=lambda m: len(m.point))
    return os.path.normpath(os.path.join(best.root, path[len(best.point):].lstrip("/")))


def test_tmp_inside_is_the_sandboxs_own(sb, host_before):
    canary = host_before["canary"]
    assert os.path.isdir(canary)
    assert sb.run(["test", "-e", canary]).returncode == 1
    assert write_inside(sb, "/tmp/krd-inside-only").returncode == 0
    assert not os.path.exists("/tmp/krd-inside-only")


@pytest.mark.parametrize("unit", ["sysinit.target", "systemd-tmpfiles-setup.service",
                                  "systemd-tmpfiles-clean.service",
                                  "systemd-logind.service"])
def test_units_outside_the_allow_list_cannot_start(sb, unit):
    res = sb.run(["systemctl", "start", unit])
    assert res.returncode != 0
    assert ("Unit %s not found." % unit).encode() in res.stderr


# Two that the bus would hand to the manager, and one it would start by
# itself (its activation file names no unit).
@pytest.mark.parametrize("name", ["org.freedesktop.login1", "org.freedesktop.timedate1",
                                  "com.ubuntu.SoftwareProperties"])
def test_bus_activation_starts_nothing(sb, name):
    res = sb.run(["busctl", "call", name, "/", "org.freedesktop.DBus.Peer", "Ping"])
    assert res.returncode != 0
    assert b"was not provided by any .service files" in res.stderr
    out = sb.run(["systemctl", "list-units", "--all", "--plain", "--no-legend",
                  "--state=active"], check=True).stdout.decode()
    active = sorted(line.split()[0] for line in out.splitlines())
    for unit in active:
        assert unit.endswith((".mount", ".slice", ".scope", ".target")) or \
            unit in ("dbus.service", "dbus.socket", "systemd-journald.service"), active
    assert "krd-sandbox.target" in active


def _journal_files(top):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(top) for f in files)


def test_journald_keeps_its_sockets_and_journal_in_the_sandboxs_run(sb):
    host_journal = "/var/log/journal"
    before = {p: os.stat(p).st_mtime_ns for p in _journal_files(host_journal)}
    tag = "krd-probe-%d" % os.getpid()
    assert sb.run(["logger", "-t", tag, "through /dev/log"]).returncode == 0
    for _ in range(200):
        out = sb.run(["journalctl", "--no-pager", "-o", "cat", "-t", tag],
                     check=True).stdout
        if out:
            break
        time.sleep(0.05)
    assert out == b"through /dev/log\n"
    for path in ("/run/systemd/journal/socket", "/run/systemd/journal/dev-log",
                 "/run/systemd/journal/stdout"):
        assert sb.run(["test", "-S", path]).returncode == 0, path
    assert sb.run(["sh", "-c", "ls /run/log/journal/*/system.journal"]).returncode == 0
    assert not os.path.exists("/run/systemd/journal/socket")
    assert {p: os.stat(p).st_mtime_ns for p in _journal_files(host_journal)} == before


def test_the_manager_and_its_services_lack_host_wide_powers(sb):
    # The clock, kernel modules, raw I/O and the kernel log are the host's
    # whatever the namespaces; nothing the manager starts may touch them.
    dbus = int(sb.run(["systemctl", "show", "-p", "MainPID", "--value",
                       "dbus.service"], check=True).stdout)
    journald = int(sb.run(["systemctl", "show", "-p", "MainPID", "--value",
                           "systemd-journald.service"], check=True).stdout)
    for pid in (sb.pid, _host_pid_of(sb, dbus), _host_pid_of(sb, journald)):
        bounding = int(sandbox._status_fields(pid)["CapBnd"][0], 16)
        kept = {name for name, bit in sandbox.DROPPED_CAPABILITIES.items()
                if bounding & (1 << bit)}
        assert kept == set()


def test_only_our_pid1_passes_the_check_before_signalling(sb):
    # A PID 1 of a namespace that is not ours, made the same way but
    # without our cgroup.
    other = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child",
                              "sleep", "60"], start_new_session=True)
    try:
        other_init = None
        deadline = time.monotonic() + 5
        while other_init is None and time.monotonic() < deadline:
            with open("/proc/%d/task/%d/children" % (other.pid, other.pid)) as f:
                found = f.read().split()
            other_init = int(found[0]) if found else None
            time.sleep(0.01)
        dbus = int(sb.run(["systemctl", "show", "-p", "MainPID", "--value",
                           "dbus.service"], check=True).stdout)
        with open("/proc/%d/status" % sb.pid) as f:
            assert "NSpid:\t%d\t1\n" % sb.pid in f.read()
        cases = {
            "the host's PID 1": 1,
            "the test itself": os.getpid(),
            "the launcher": sb._launcher.pid,
            "the init of another namespace": other_init,
            "a process inside the sandbox": _host_pid_of(sb, dbus),
        }
        assert {what: sb.is_ours(pid) for what, pid in cases.items()} == \
            {what: False for what in cases}
        assert sb.is_ours(sb.pid)
    finally:
        other.kill()
        other.wait()


def _host_pid_of(sb, inner_pid):
    '''Translates a PID of the sandbox into the host's numbering.'''
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            nspid = sandbox._status_fields(int(name)).get("NSpid", [])
            if len(nspid) == 2 and nspid[1] == str(inner_pid) and \
                    os.stat("/proc/%s/ns/pid" % name).st_ino == sb.namespaces["pid"]:
                return int(name)
        except (FileNotFoundError, ProcessLookupError):
            continue
    raise AssertionError("PID %d of the sandbox not found" % inner_pid)


def _run_command(tmp_path, command, interrupt=False):
    '''sandbox.py run, in a session of its own, as a person would use it.'''
    record = tmp_path / "pid1"
    script = 'echo "$KRD_SANDBOX_PID $KRD_SANDBOX_SCRATCH $$" > "$1"; ' + command
    proc = subprocess.Popen([sys.executable, SANDBOX_PY, "run", "--", "sh", "-c",
                             script, "sh", str(record)],
                            stderr=subprocess.PIPE, start_new_session=True)
    if interrupt:
        deadline = time.monotonic() + 120
        while not (record.exists() and record.read_text().endswith("\n")):
            assert proc.poll() is None, "sandbox.py run ended before the command ran"
            assert time.monotonic() < deadline, \
                "the command did not start within 120 s of sandbox.py run"
            time.sleep(0.01)
        # What Ctrl-C does at a terminal: SIGINT to the whole foreground group.
        os.killpg(proc.pid, signal.SIGINT)
    try:
        _, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        # Its standard error stays open while anything holds it: the harness
        # or what is left of the command.
        holders = _holders_of_pipe(proc.stderr.fileno())
        proc.kill()
        proc.communicate()
        pytest.fail("sandbox.py run did not end (and close its standard error) within"
                    " 120 s; the pipe was held by %s" % holders, pytrace=False)
    pid, scratch, command_pid = record.read_text().split()
    return proc.returncode, err.decode(), int(pid), scratch, int(command_pid), proc.pid


def _holders_of_pipe(fd):
    '''The processes (PID and command) that hold the other end of our pipe.'''
    ours = os.stat(fd).st_ino
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for name in os.listdir("/proc/%s/fd" % pid):
                if int(pid) != os.getpid() and \
                        os.stat("/proc/%s/fd/%s" % (pid, name)).st_ino == ours:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        found.append((int(pid), f.read().replace(b"\0", b" ").decode()))
                    break
        except OSError:
            continue
    return found


@pytest.mark.parametrize("command, interrupt, status", [
    pytest.param("exit 0", False, 0, id="success"),
    pytest.param("exit 3", False, 3, id="failure"),
    pytest.param("sleep 60 & sleep 60", True, 130, id="ctrl-c"),
])
def test_run_always_powers_off_and_cleans_up(tmp_path, command, interrupt, status):
    require_sandbox()

    returncode, err, pid, scratch, command_pid, harness = _run_command(
        tmp_path, command, interrupt)

    assert returncode == status, err
    assert "sandbox: powered off in " in err, err
    assert not os.path.exists("/proc/%d" % pid) or not _is_a_namespace_init(pid)
    assert not os.path.exists(scratch)
    with pytest.raises(ProcessLookupError):
        os.killpg(command_pid, 0)      # nothing of the command is left
    assert _cgroups_of(harness) == []


def _cgroups_of(harness):
    # A sandbox's cgroup carries the PID of the harness that made it.
    prefix = "%s%d." % (sandbox.CGROUP_PREFIX, harness)
    return [n for n in os.listdir(sandbox._cgroup2_root()) if n.startswith(prefix)]


def _is_a_namespace_init(pid):
    try:
        return sandbox._status_fields(pid).get("NSpid", [])[-1:] == ["1"]
    except FileNotFoundError:
        return False


def test_a_command_cut_short_does_not_hold_up_the_poweroff():
    # Killing nsenter at a time-out orphans its child inside; unless the
    # harness reaps it, the manager's last stage waits for it until the
    # SIGKILL bound.
    require_sandbox()
    box = sandbox.Sandbox()
    box.boot()
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            box.run(["sleep", "60"], timeout=0.5)
    finally:
        box.shutdown()
    assert box.poweroff_seconds is not None and not box.poweroff_forced


@pytest.mark.parametrize("scratch", ["/", "/etc", "/etc/systemd", "/var", "/tmp"])
def test_a_scratch_directory_that_holds_system_directories_is_refused(scratch):
    # Whatever the scratch directory holds becomes writable inside.
    require_sandbox()
    box = sandbox.Sandbox(scratch=scratch)
    with pytest.raises(sandbox.SandboxError, match="holds system directories"):
        box.boot()
    assert _cgroups_of(os.getpid()) == []
    assert not os.path.exists(os.path.join(scratch, ".sandbox"))


def test_failed_boot_leaves_nothing(monkeypatch):
    require_sandbox()
    monkeypatch.setattr(sandbox, "BOOT_BOUND", 0.0)
    box = sandbox.Sandbox()
    with pytest.raises(sandbox.SandboxError):
        box.boot()
    assert box.cgroup is None and box.scratch is None
    assert box._launcher is None


def test_host_is_unchanged_after_the_session(host_before):
    # Runs last (see conftest): every sandbox of the session is gone by now.
    assert hostcheck.compare(host_before) == []


assert HOST_CHECK_TEST == test_host_is_unchanged_after_the_session.__name__
