#!/usr/bin/python3
'''A throwaway systemd as PID 1 of fresh namespaces.

The real-manager tests, the demo and the benchmarks all run the slot tools
against this one harness: the Debian systemd, booted in its own PID, mount,
UTS, IPC, network and cgroup namespaces, with its own unit directory, its own
system bus and its own mounts, so that nothing it does reaches the host.

As a library:

    with Sandbox() as sb:                 # boots; shuts down on every way out
        sb.run(["/path/to/slotbind", "7", target], env={...})
        sb.bus_address                     # for clients outside
        sb.mounts()                        # the sandbox's mount table

As a command:

    sandbox.py check                  why it cannot boot here, or "ok"
    sandbox.py run [--scratch DIR] [--keep-scratch] -- CMD [ARG...]
        boots, runs CMD on the host with KRD_SANDBOX_PID, KRD_SANDBOX_BUS,
        KRD_SANDBOX_SOCKET, KRD_SANDBOX_SCRATCH and KRD_SANDBOX_ENTER in its
        environment, powers the sandbox off (also on failure and Ctrl-C) and
        exits with CMD's status.

What keeps the host safe, and why each piece is there:

- Every mount inherited from the host is made read-only inside, per mount,
  so the host's file systems themselves stay writable for the host.  Only the
  scratch directory is writable.  A sandbox that once shared a writable root
  let systemd-tmpfiles empty the host's /tmp.
- /proc, /run, /dev, /tmp and /sys/fs/cgroup are fresh inside; /proc/sys is
  read-only, because a few sysctls that PID 1 likes to raise are not
  namespaced.
- The unit search path is the sandbox's /etc/systemd/system plus an
  allow-list of our own, and generators are off.  sysinit.target, tmpfiles
  and logind do not exist there, so nothing can pull them in, not even bus
  activation.  journald is our own unit, with its sockets and a volatile
  journal in the sandbox's /run.
- "container=" makes systemd skip what it does only on real hardware (the
  shutdown's superblock remounts, making / shared, loading modules).
- Only our own PID 1 is ever signalled, through a pidfd taken after checking
  that it is the init of the namespaces we made and sits in our cgroup.
'''

import collections
import ctypes
import errno
import json
import os
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

SYSTEMD = "/lib/systemd/systemd"
PYTHON = "/usr/bin/python3"
# The managers a sandbox can boot: the host's own, or that of a Debian 13
# tree that scripts/setup.sh makes with mmdebstrap and keeps here.  The tests
# and the benchmarks pick one with KRD_SANDBOX_MANAGER (the host's by default).
HOST_MANAGER = "252"
TRIXIE_TREE = os.environ.get("KRD_TRIXIE_TREE", "/var/cache/korandi-tests/trixie")
MANAGER_TREES = {HOST_MANAGER: None, "257": TRIXIE_TREE}
SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41}    # glibc has no wrapper
MNT_DETACH = 2
HOST_UNITS = "/lib/systemd/system"
BOOT_TARGET = "krd-sandbox.target"
CGROUP_PREFIX = "krd-sandbox."

# s until a boot that never answers counts as failed.  A boot takes 0.3 s on
# a quiet machine; with a CPU hog on every core and other tests beside it,
# seconds.  The bound is for a manager that is stuck, not for a slow one.
BOOT_BOUND = 120.0
POWEROFF_BOUND = 5.0       # s from SIGRTMIN+4 until SIGKILL
KILL_BOUND = 5.0           # s from SIGKILL until we give up waiting
CONSOLE_KEEP = 256 * 1024  # bytes of console output kept for reports

# Units the sandbox's manager can know besides its own /etc/systemd/system.
# Stock units are linked from the host; the bus and the targets are our own,
# without default dependencies, because the stock bus units require
# sysinit.target, which must not exist here.
ALLOWED_UNITS = {
    BOOT_TARGET: (
        "[Unit]\n"
        "Description=Throwaway manager for the korandi slot tools\n"
        "Wants=dbus.socket dbus.service systemd-journald.service\n"),
    # Empty, so that WantedBy=multi-user.target can be enabled.
    "multi-user.target": (
        "[Unit]\n"
        "Description=Multi-User System (empty in the sandbox)\n"),
    "dbus.socket": (
        "[Unit]\n"
        "Description=D-Bus System Message Bus Socket\n"
        "DefaultDependencies=no\n"
        "Conflicts=shutdown.target\n"
        "Before=shutdown.target\n"
        "\n"
        "[Socket]\n"
        "ListenStream=/run/dbus/system_bus_socket\n"),
    # The real journald, with its sockets and its volatile journal in the
    # sandbox's own /run (see JOURNALD_CONFIG); /dev/log leads to its
    # dev-log socket.
    "systemd-journald.service": (
        "[Unit]\n"
        "Description=Journal Service (the sandbox's own)\n"
        "DefaultDependencies=no\n"
        "Conflicts=shutdown.target\n"
        "Before=shutdown.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart=/lib/systemd/systemd-journald\n"),
    "dbus.service": (
        "[Unit]\n"
        "Description=D-Bus System Message Bus\n"
        "DefaultDependencies=no\n"
        "Requires=dbus.socket\n"
        "After=dbus.socket\n"
        "Conflicts=shutdown.target\n"
        "Before=shutdown.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "ExecStart=/usr/bin/dbus-daemon --system --address=systemd: --nofork"
        " --nopidfile --systemd-activation --syslog-only\n"),
}
# journald's drop-in in the sandbox's /run: the journal stays in /run, whatever
# the host's journald.conf says, and nothing is passed on to other loggers.
JOURNALD_CONFIG = ("/run/systemd/journald.conf.d/krd-sandbox.conf",
                   "[Journal]\nStorage=volatile\nForwardToSyslog=no\nForwardToKMsg=no\n"
                   "ForwardToConsole=no\nForwardToWall=no\nReadKMsg=no\n")
# A scratch directory may be none of these nor hold any of them.
# The drop-in of a sandbox that boots as a machine would: its boot target
# wants multi-user.target, so that every unit enabled there starts at boot.
BOOTS_MULTI_USER = (BOOT_TARGET + ".d", "wants-multi-user.conf",
                    "[Unit]\nWants=multi-user.target\n")
SYSTEM_DIRS = ("/", "/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib64",
               "/opt", "/proc", "/root", "/run", "/sbin", "/srv", "/sys", "/tmp",
               "/usr", "/var", "/var/tmp", "/etc/systemd/system")
BUS_SERVICE_DIRS = (
    "/usr/local/share/dbus-1/system-services",
    "/usr/share/dbus-1/system-services",
    "/lib/dbus-1/system-services",
)
LINKED_UNITS = (
    "poweroff.target", "systemd-poweroff.service",
    "halt.target", "systemd-halt.service",
    "exit.target", "systemd-exit.service",
    "shutdown.target", "umount.target", "final.target",
)


class SandboxUnavailable(Exception):
    '''The machine lacks what the sandbox needs; the reason says what.'''


class SandboxError(Exception):
    '''The sandbox failed to boot or to run something.'''


class Stalled(subprocess.TimeoutExpired):
    '''A command inside did not end in time; says what the manager was
    doing then, since a start job that stays waiting is the usual cause.'''

    def __init__(self, cmd, timeout, output, stderr, jobs):
        super().__init__(cmd, timeout, output, stderr)
        self.jobs = jobs

    def __str__(self):
        return ("%s did not end within %s s inside the sandbox; the manager's jobs"
                " then:\n%s" % (list(self.cmd), self.timeout, self.jobs))


# ---------------------------------------------------------------- libc calls

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_void_p]
_libc.syscall.restype = ctypes.c_long

MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_MOVE = 0x2000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

PR_CAPBSET_DROP = 24
PR_SET_CHILD_SUBREAPER = 36
DROPPED_CAPABILITIES = {
    "cap_sys_module": 16, "cap_sys_rawio": 17, "cap_sys_pacct": 20,
    "cap_sys_time": 25, "cap_audit_control": 30, "cap_mac_admin": 33,
    "cap_syslog": 34, "cap_wake_alarm": 35,
}
SYS_MOUNT_SETATTR = 442    # the same number on every architecture
AT_FDCWD = -100
AT_RECURSIVE = 0x8000
MOUNT_ATTR_RDONLY = 0x1


class _MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64),
                ("userns_fd", ctypes.c_uint64)]


def _mount(source, target, fstype, flags, data=None):
    enc = (lambda s: None if s is None else os.fsencode(s))
    if _libc.mount(enc(source), enc(target), enc(fstype), flags,
                   enc(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount %s on %s: %s"
                      % (source or fstype, target, os.strerror(err)))


def _mount_setattr_recursive(path, attr_set, attr_clr):
    attr = _MountAttr(attr_set, attr_clr, 0, 0)
    if _libc.syscall(ctypes.c_long(SYS_MOUNT_SETATTR), ctypes.c_int(AT_FDCWD),
                     ctypes.c_char_p(os.fsencode(path)),
                     ctypes.c_uint(AT_RECURSIVE), ctypes.byref(attr),
                     ctypes.c_size_t(ctypes.sizeof(attr))) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount_setattr %s: %s" % (path, os.strerror(err)))


# ------------------------------------------------------ the stage inside PID 1

def _bind(source, target, readonly=False):
    _mount(source, target, None, MS_BIND)
    # A bind inherits the flags of the mount it came from; set them ourselves.
    _mount(None, target, None,
           MS_REMOUNT | MS_BIND | (MS_RDONLY if readonly else 0))


def _write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def _make_dev():
    _mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=4m")
    for name, major, minor, mode in (("null", 1, 3, 0o666),
                                     ("zero", 1, 5, 0o666),
                                     ("full", 1, 7, 0o666),
                                     ("random", 1, 8, 0o666),
                                     ("urandom", 1, 9, 0o666),
                                     ("tty", 5, 0, 0o666)):
        path = "/dev/" + name
        os.mknod(path, stat.S_IFCHR | mode, os.makedev(major, minor))
        os.chmod(path, mode)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2"), ("ptmx", "pts/ptmx")):
        os.symlink(target, "/dev/" + name)
    os.mkdir("/dev/pts", 0o755)
    _mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
           "newinstance,ptmxmode=0666,mode=0620")
    os.mkdir("/dev/shm", 0o1777)
    _mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    open("/dev/console", "w").close()


def _enter_tree(tree, private, console, crossing):
    '''Makes another system's tree the root, read-only as the host's is.

    The new root is a tmpfs of this namespace holding the tree's top-level
    entries (each directory bound from the tree, read-only) and the mount
    points of what has to cross from the host: the scratch directory, the
    source and build trees, /sys and the console.  Nothing is written into
    the kept tree itself.  Returns where the console is now.
    '''
    new_root = os.path.join(private, "root")    # made by the harness
    _mount("tmpfs", new_root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
    # A top-level directory that something of the host's crosses into is
    # left empty rather than bound from the tree, so that its mount point
    # can be made.
    crossed_tops = {p.strip("/").split("/")[0] for p in crossing}
    fresh = {"proc", "sys", "dev", "run", "tmp"}
    for name in sorted(os.listdir(tree)):
        path = os.path.join(tree, name)
        if os.path.islink(path):
            os.symlink(os.readlink(path), os.path.join(new_root, name))
        elif os.path.isdir(path):
            os.mkdir(os.path.join(new_root, name), 0o755)
            if name not in fresh and name not in crossed_tops:
                _mount(path, os.path.join(new_root, name), None, MS_BIND | MS_REC)
                _mount_setattr_recursive(os.path.join(new_root, name), MOUNT_ATTR_RDONLY, 0)
    os.chmod(os.path.join(new_root, "tmp"), 0o1777)
    _mount("/sys", new_root + "/sys", None, MS_BIND | MS_REC)
    _mount_setattr_recursive(new_root + "/sys", MOUNT_ATTR_RDONLY, 0)
    for path in crossing:
        os.makedirs(new_root + path, exist_ok=True)
        _mount(path, new_root + path, None, MS_BIND | (0 if path == crossing[0] else MS_REC))
    moved_console = "/.krd-console"
    open(new_root + moved_console, "w").close()
    _bind(console, new_root + moved_console)
    os.mkdir(new_root + "/.krd-old")
    os.chdir(new_root)
    if _libc.syscall(ctypes.c_long(SYS_PIVOT_ROOT[os.uname().machine]), ctypes.c_char_p(b"."),
                     ctypes.c_char_p(b".krd-old")) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "pivot_root into %s: %s" % (tree, os.strerror(err)))
    os.chdir("/")
    if _libc.umount2(b"/.krd-old", MNT_DETACH) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "umount of the old root: %s" % os.strerror(err))
    os.rmdir("/.krd-old")
    return moved_console


def stage(cfg):
    '''Runs as the new PID 1 before it becomes systemd.'''
    scratch = cfg["scratch"]
    private = os.path.join(scratch, ".sandbox")
    console = os.ttyname(0)    # the harness's pty, on the host's devpts

    # Everything we inherited becomes read-only here; the host's own mounts
    # and superblocks are not touched, because the flag is per mount.
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    _mount_setattr_recursive("/", MOUNT_ATTR_RDONLY, 0)
    if cfg.get("tree"):
        console = _enter_tree(cfg["tree"], private, console,
                              [scratch] + list(cfg["visible"]))

    _mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    for path in ("/proc/sys", "/proc/sysrq-trigger"):
        if os.path.exists(path):
            _bind(path, path, readonly=True)

    _mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
    hold = "/run/.krd-hold"
    os.mkdir(hold, 0o700)
    # The scratch directory and the console have to cross the new /tmp and
    # /dev, which may hide where they live, so park them in /run first.
    os.mkdir(hold + "/scratch")
    _bind(scratch, hold + "/scratch")
    open(hold + "/console", "w").close()
    _bind(console, hold + "/console")
    # The source and build trees stay visible, read-only, even from under
    # the host's /tmp, which the fresh /tmp hides.
    kept = [p for p in cfg["visible"] if p.startswith("/tmp/") and os.path.isdir(p)]
    for i, path in enumerate(kept):
        os.mkdir("%s/visible%d" % (hold, i))
        _bind(path, "%s/visible%d" % (hold, i), readonly=True)

    _make_dev()
    _mount(hold + "/console", "/dev/console", None, MS_MOVE)
    _mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    _mount("cgroup2", "/sys/fs/cgroup", "cgroup2",
           MS_NOSUID | MS_NODEV | MS_NOEXEC)
    os.makedirs(scratch, exist_ok=True)
    _mount(hold + "/scratch", scratch, None, MS_MOVE)
    for i, path in enumerate(kept):
        os.makedirs(path, exist_ok=True)
        _mount("%s/visible%d" % (hold, i), path, None, MS_MOVE)
        os.rmdir("%s/visible%d" % (hold, i))
    os.remove(hold + "/console")
    os.rmdir(hold + "/scratch")
    os.rmdir(hold)
    if cfg.get("tree"):
        _libc.umount2(os.fsencode(console), MNT_DETACH)
        os.remove(console)

    # With no activation files, the bus cannot start anything by itself,
    # not even the helpers it would launch without asking the manager.
    for path in BUS_SERVICE_DIRS:
        if os.path.isdir(path):
            _mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   "mode=0755,size=4k")
            _mount(None, path, None, MS_REMOUNT | MS_RDONLY | MS_NOSUID
                   | MS_NODEV | MS_NOEXEC, "mode=0755,size=4k")

    os.makedirs(os.path.dirname(JOURNALD_CONFIG[0]))
    _write(JOURNALD_CONFIG[0], JOURNALD_CONFIG[1])
    os.symlink("/run/systemd/journal/dev-log", "/dev/log")

    _bind(private + "/etc-systemd-system", "/etc/systemd/system")
    os.mkdir("/run/dbus", 0o755)
    _bind(private + "/run-dbus", "/run/dbus")

    units = "/run/krd-sandbox/units"
    empty = "/run/krd-sandbox/empty"
    os.makedirs(units)
    os.makedirs(empty)
    for name, text in ALLOWED_UNITS.items():
        _write(os.path.join(units, name), text)
    for name in LINKED_UNITS:
        os.symlink(os.path.join(HOST_UNITS, name), os.path.join(units, name))
    if cfg.get("multi_user"):
        directory, name, text = BOOTS_MULTI_USER
        os.mkdir(os.path.join(units, directory))
        _write(os.path.join(units, directory, name), text)

    # Namespaces do not cover the clock, kernel modules, raw I/O, the kernel
    # log or auditing, so the manager and all it starts lose those powers.
    for cap in DROPPED_CAPABILITIES.values():
        if _libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "dropping capability %d: %s" % (cap, os.strerror(err)))

    env = {
        "container": cfg["name"],
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG": "C.UTF-8",
        "SYSTEMD_UNIT_PATH": "/etc/systemd/system:" + units,
        "SYSTEMD_GENERATOR_PATH": empty,
        "SYSTEMD_ENVIRONMENT_GENERATOR_PATH": empty,
        "SYSTEMD_LOG_COLOR": "0",
    }
    if cfg.get("tree"):
        # The tmpfs under the tree's entries has its mount points now; like
        # the host's root in the other case, it is read-only from here on.
        _mount(None, "/", None, MS_REMOUNT | MS_BIND | MS_RDONLY)
    os.execve(SYSTEMD, [SYSTEMD, "--unit=" + BOOT_TARGET,
                        "--log-target=console", "--log-level=" + cfg["log_level"],
                        "--show-status=no", "--default-standard-output=null",
                        "--default-standard-error=null"], env)


# ------------------------------------------------------------- host side

def _cgroup2_root():
    '''The host's cgroup2 mount (hybrid hosts keep it under .../unified).'''
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[sep + 1] == "cgroup2":
                found.append(_unescape_mountinfo(fields[4]))
    for preferred in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if preferred in found:
            return preferred
    return found[0] if found else None


def _unescape_mountinfo(field):
    out = bytearray()
    raw = os.fsencode(field)
    i = 0
    while i < len(raw):
        if raw[i] == 0x5c and raw[i + 1:i + 4].isdigit() and i + 4 <= len(raw):
            out.append(int(raw[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return os.fsdecode(bytes(out))


def _in_chroot():
    '''Entering a mount namespace resets the root to that namespace's own
    root, so a chrooted launcher would hand the sandbox the real root.'''
    try:
        res = subprocess.run(["nsenter", "-t", str(os.getpid()), "-m", "--",
                              "stat", "-c", "%d:%i", "/"],
                             capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    if res.returncode != 0:
        return False
    here = os.stat("/")
    return res.stdout.strip() != ("%d:%d" % (here.st_dev, here.st_ino)).encode()


def default_manager():
    '''The manager a sandbox boots unless told: KRD_SANDBOX_MANAGER, or
    the host's.'''
    return os.environ.get("KRD_SANDBOX_MANAGER") or HOST_MANAGER


def _tree_reason(manager):
    if manager not in MANAGER_TREES:
        return "no systemd %s is known to the rig (known: %s)" % (
            manager, ", ".join(sorted(MANAGER_TREES)))
    tree = MANAGER_TREES[manager]
    if tree is None:
        return None
    if os.uname().machine not in SYS_PIVOT_ROOT:
        return "the rig knows no pivot_root call number for %s" % os.uname().machine
    if os.access(tree + SYSTEMD, os.X_OK):
        return None
    why = "scripts/setup.sh makes it with mmdebstrap"
    try:
        with open(tree + ".failed") as f:
            why = " ".join(f.read().split())
    except FileNotFoundError:
        pass
    return "no Debian 13 tree with systemd %s at %s (%s)" % (manager, tree, why)


def unavailable_reason(manager=None):
    '''None when the sandbox can boot here, otherwise why not.'''
    reason = _tree_reason(manager or default_manager())
    if reason:
        return reason
    if os.geteuid() != 0:
        return "needs root to create namespaces and mount inside them"
    for tool in (SYSTEMD, "/usr/bin/busctl", "/usr/bin/dbus-daemon"):
        if not os.access(tool, os.X_OK):
            return "%s is not installed" % tool
    if _in_chroot():
        return ("this process runs in a chroot: inside the sandbox the real root, "
                "not this one, would be the root, and it would stay writable")
    if not os.path.exists("/usr/share/dbus-1/system.conf"):
        return "the system bus configuration (package dbus) is not installed"
    for tool in ("unshare", "nsenter", "setpriv"):
        if shutil.which(tool) is None:
            return "%s (util-linux) is not installed" % tool
    for ns in ("pid", "mnt", "uts", "ipc", "net", "cgroup"):
        if not os.path.exists("/proc/self/ns/" + ns):
            return "the kernel has no %s namespaces" % ns
    release = tuple(int(x) for x in os.uname().release.split("-")[0].split(".")[:2])
    if release < (5, 12):
        return "kernel %s has no mount_setattr (5.12 or later needed)" % os.uname().release
    if not hasattr(os, "pidfd_open"):
        return "no pidfd support, so PID 1 cannot be signalled safely"
    root = _cgroup2_root()
    if root is None:
        return "no cgroup2 hierarchy is mounted (systemd needs one)"
    if not os.access(os.path.join(root, "cgroup.procs"), os.W_OK):
        return "the cgroup2 hierarchy at %s is not writable" % root
    return None


def _read(path):
    with open(path) as f:
        return f.read()


def _status_fields(pid):
    fields = {}
    for line in _read("/proc/%d/status" % pid).splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


def _cgroup2_path(pid):
    for line in _read("/proc/%d/cgroup" % pid).splitlines():
        if line.startswith("0::"):
            return line[3:]
    return None


def _reap_orphans_from_inside():
    '''Reaps zombie children of ours that lived in a nested PID namespace.

    A process started inside through nsenter whose nsenter has gone (killed
    at a time-out or a Ctrl-C) is handed to the host's side, not to the
    sandbox's PID 1: the orphan goes to the reaper of its parent's namespace.
    We are that reaper (see boot), and the manager's last stage waits until
    every process of its namespace has gone, zombies included.  Returns how
    many were reaped.
    '''
    me = [str(os.getpid())]
    reaped = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fields = _status_fields(int(name))
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields.get("PPid") == me and fields.get("State", [""])[0] == "Z" \
                and len(fields.get("NSpid", [])) > 1:
            try:
                reaped += os.waitpid(int(name), os.WNOHANG)[0] != 0
            except ChildProcessError:
                pass
    return reaped


def sweep_stale_cgroups():
    '''Removes the empty cgroups of sandboxes whose harness has died.

    A harness killed outright cannot clean up after itself; its directory
    carries its PID, so a later run can tell that nobody owns it any more.
    '''
    root = _cgroup2_root()
    if root is None:
        return []
    removed = []
    for name in os.listdir(root):
        if not name.startswith(CGROUP_PREFIX):
            continue
        try:
            owner = int(name[len(CGROUP_PREFIX):].split(".")[0])
        except ValueError:
            continue
        if os.path.exists("/proc/%d" % owner):
            continue
        if _remove_cgroup_tree(os.path.join(root, name), bound=0.0):
            removed.append(name)
    return removed


def _remove_cgroup_tree(top, bound):
    '''rmdir from the leaves up; a cgroup with processes left is kept.'''
    deadline = time.monotonic() + bound
    while True:
        try:
            for dirpath, _, _ in sorted(os.walk(top), key=lambda w: -len(w[0])):
                if _read(os.path.join(dirpath, "cgroup.procs")).strip():
                    raise OSError(errno.EBUSY, "processes left in " + dirpath)
                os.rmdir(dirpath)
            return True
        except FileNotFoundError:
            if not os.path.exists(top):
                return True
        except OSError:
            if time.monotonic() >= deadline:
                return False
        time.sleep(0.02)


class Sandbox:
    '''One booted manager.  Use it as a context manager.'''

    def __init__(self, scratch=None, keep_scratch=False, log_level="info",
                 units_from=None, multi_user=False, visible=(), manager=None):
        '''units_from: a directory whose entries (links kept as links) make
        the sandbox's /etc/systemd/system before it boots.  multi_user: the
        boot starts multi-user.target, and with it every unit enabled there,
        as a machine's boot does; the boot then also ends when a unit of it
        failed (SystemState "degraded").  visible: host directories under
        /tmp, besides this tree and the build tree, that stay visible
        (read-only) inside.  manager: "252" boots the host's systemd, "257"
        that of the Debian 13 tree (default_manager() when not given).'''
        self.manager = manager or default_manager()
        self.tree = MANAGER_TREES.get(self.manager)
        self._units_from = units_from
        self._multi_user = multi_user
        self._extra_visible = tuple(os.path.realpath(p) for p in visible)
        self.name = "krd-sandbox-%d-%s" % (os.getpid(), secrets.token_hex(3))
        self._own_scratch = scratch is None
        self._keep_scratch = keep_scratch
        self._log_level = log_level
        self.scratch = scratch
        self.pid = None             # host PID of the sandbox's PID 1
        self.cgroup = None
        self.boot_seconds = None
        self.poweroff_seconds = None
        self.poweroff_forced = False
        self.namespaces = {}        # kind -> inode of the namespaces made
        self._launcher = None
        self._pidfd = None
        self._console_fd = None
        self._console = bytearray()
        self._console_lock = threading.Lock()
        self._reader = None

    # -- where things are

    @property
    def private_dir(self):
        return os.path.join(self.scratch, ".sandbox")

    @property
    def unit_dir(self):
        '''The sandbox's /etc/systemd/system, as seen from the host.'''
        return os.path.join(self.private_dir, "etc-systemd-system")

    @property
    def bus_socket(self):
        return os.path.join(self.private_dir, "run-dbus", "system_bus_socket")

    @property
    def bus_address(self):
        return "unix:path=" + self.bus_socket

    @property
    def enter(self):
        '''The command prefix that runs something inside.

        Wait for what you start with it before shutting down: at poweroff
        the manager stops every process of its namespace, nsenter stops
        along with its child, and the poweroff then ends only at the
        SIGKILL bound.
        '''
        return ["nsenter", "-t", str(self.pid), "-m", "-p", "--"]

    def console_log(self):
        with self._console_lock:
            return self._console.decode("utf-8", "replace")

    # -- life cycle

    def __enter__(self):
        return self.boot()

    def __exit__(self, *exc):
        self.shutdown()
        return False

    def boot(self):
        reason = unavailable_reason(self.manager)
        if reason:
            raise SandboxUnavailable(reason)
        started = time.monotonic()
        # Orphans from inside come to us rather than to the host's init, which
        # reaps them late; shutdown reaps them (see _reap_orphans_from_inside).
        _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        try:
            self._prepare_scratch()
            self._make_cgroup()
            self._launch()
            self._find_pid1(started + BOOT_BOUND)
            self._wait_until_running(started + BOOT_BOUND)
        except BaseException:
            # Ctrl-C during boot, or a boot that failed: never leave it up.
            self.shutdown()
            raise
        self.boot_seconds = time.monotonic() - started
        return self

    def _prepare_scratch(self):
        if self.scratch is None:
            self.scratch = tempfile.mkdtemp(prefix="krd-sandbox.")
            # Readable for the unprivileged callers that some runs start inside.
            os.chmod(self.scratch, 0o755)
        self.scratch = os.path.realpath(self.scratch)
        # It becomes writable inside, with everything below it.
        if any(self.scratch == d or d.startswith(self.scratch.rstrip("/") + "/")
               for d in SYSTEM_DIRS):
            raise SandboxError("%s holds system directories; give the sandbox a"
                               " directory of its own" % self.scratch)
        for sub in ("etc-systemd-system", "run-dbus") + (("root",) if self.tree else ()):
            os.makedirs(os.path.join(self.private_dir, sub), exist_ok=True)
        if self._units_from is not None:
            shutil.copytree(self._units_from, self.unit_dir, symlinks=True,
                            dirs_exist_ok=True)

    def _make_cgroup(self):
        sweep_stale_cgroups()
        root = _cgroup2_root()
        self.cgroup = os.path.join(root, "%s%d.%s" % (
            CGROUP_PREFIX, os.getpid(), secrets.token_hex(4)))
        os.mkdir(self.cgroup)

    def _launch(self):
        master, slave = os.openpty()
        self._console_fd = master
        cfg = json.dumps({"scratch": self.scratch, "name": self.name,
                          "tree": self.tree,
                          "log_level": self._log_level,
                          "multi_user": self._multi_user,
                          "visible": self._visible()})
        # The shell moves itself into the new cgroup, which unshare then
        # makes the root of the sandbox's cgroup namespace.  setpriv ties
        # unshare's life to ours, and --kill-child ties PID 1's to unshare's,
        # so a harness that is killed outright still takes the sandbox down.
        argv = ["/bin/sh", "-c",
                'echo $$ > "$1/cgroup.procs" || exit 125; shift; exec "$@"',
                "sh", self.cgroup,
                "setpriv", "--pdeathsig", "KILL", "--",
                "unshare", "--pid", "--fork", "--kill-child", "--mount",
                "--propagation", "private", "--uts", "--ipc", "--net",
                "--cgroup", "--",
                PYTHON, "-I", "-S", os.path.abspath(__file__), "_stage", cfg]
        try:
            # A session of its own: a Ctrl-C at the terminal reaches the
            # harness, which powers off in order, and never PID 1 directly.
            self._launcher = subprocess.Popen(
                argv, stdin=slave, stdout=slave, stderr=slave,
                start_new_session=True, close_fds=True,
                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        finally:
            os.close(slave)
        self._reader = threading.Thread(target=self._drain_console,
                                        daemon=True)
        self._reader.start()

    def _visible(self):
        '''The trees whose programs run inside: this source tree and the
        build tree the tests name.'''
        trees = {os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))))}
        if os.environ.get("KRD_BUILD_DIR"):
            trees.add(os.path.realpath(os.environ["KRD_BUILD_DIR"]))
        trees.update(self._extra_visible)
        # A tree inside another, or inside the scratch directory, comes along.
        return sorted(t for t in trees
                      if not any(t.startswith(o + "/") for o in trees | {self.scratch}))

    def _drain_console(self):
        # systemd blocks on a full console, so somebody must always read it.
        while True:
            try:
                data = os.read(self._console_fd, 65536)
            except OSError:
                return
            if not data:
                return
            with self._console_lock:
                self._console += data
                del self._console[:-CONSOLE_KEEP]

    def _find_pid1(self, deadline):
        unshare = self._launcher.pid
        while time.monotonic() < deadline:
            if self._launcher.poll() is not None:
                raise SandboxError(self._failure("the launcher exited with %d"
                                                 % self._launcher.returncode))
            try:
                children = _read("/proc/%d/task/%d/children"
                                 % (unshare, unshare)).split()
            except FileNotFoundError:
                children = []
            for child in map(int, children):
                try:
                    pidfd = os.pidfd_open(child)
                except ProcessLookupError:
                    continue
                if self.is_ours(child, expect_parent=unshare):
                    self.pid = child
                    self._pidfd = pidfd
                    for ns in ("pid", "mnt", "cgroup", "net"):
                        self.namespaces[ns] = os.stat(
                            "/proc/%d/ns/%s" % (child, ns)).st_ino
                    return
                os.close(pidfd)
            time.sleep(0.002)
        raise SandboxError(self._failure("PID 1 did not appear"))

    def is_ours(self, pid, expect_parent=None):
        '''True only for the init of a PID namespace inside our cgroup.'''
        if pid is None or self.cgroup is None:
            return False
        try:
            fields = _status_fields(pid)
            cgroup = _cgroup2_path(pid)
            own_pidns = os.stat("/proc/self/ns/pid").st_ino
            its_pidns = os.stat("/proc/%d/ns/pid" % pid).st_ino
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            return False
        nspid = fields.get("NSpid", [])
        if len(nspid) < 2 or nspid[-1] != "1" or its_pidns == own_pidns:
            return False
        if expect_parent is not None and fields.get("PPid") != [str(expect_parent)]:
            return False
        if self.namespaces.get("pid") not in (None, its_pidns):
            return False
        root = _cgroup2_root()
        ours = "/" + os.path.relpath(self.cgroup, root)
        return cgroup is not None and (cgroup == ours
                                       or cgroup.startswith(ours + "/"))

    def _wait_until_running(self, deadline):
        state = None
        while time.monotonic() < deadline:
            if self._launcher.poll() is not None:
                raise SandboxError(self._failure("PID 1 exited during boot"))
            if os.path.exists(self.bus_socket):
                state = self.system_state()
                if state == "running" or (state == "degraded" and self._multi_user):
                    return
                if state in ("degraded", "maintenance", "stopping"):
                    raise SandboxError(self._failure("the manager is " + state))
            time.sleep(0.005)
        raise SandboxError(self._failure(
            "the boot did not end within %.0f s (state %s); the manager's jobs:\n%s"
            % (BOOT_BOUND, state, self.job_list())))

    def system_state(self):
        out = subprocess.run(
            ["busctl", "--address=" + self.bus_address, "get-property",
             "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
             "org.freedesktop.systemd1.Manager", "SystemState"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            timeout=10)
        if out.returncode != 0:
            return None
        return out.stdout.strip().split(" ", 1)[-1].strip('"')

    def job_list(self):
        '''The manager's queue, as `systemctl list-jobs` shows it inside:
        what a start that does not end is waiting for.'''
        if self.pid is None:
            return "(no manager)"
        try:
            res = subprocess.run(
                ["nsenter", "-t", str(self.pid), "-m", "-p", "--", "systemctl",
                 "list-jobs", "--no-pager", "--full"],
                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"},
                capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            return "(systemctl list-jobs did not answer within 30 s either)"
        return (res.stdout + res.stderr).decode(errors="replace").rstrip("\n")

    def _failure(self, what):
        return "%s\n--- sandbox console ---\n%s" % (what, self.console_log())

    def shutdown(self):
        '''Powers off; SIGKILL after a bound; then removes what we made.'''
        if self._launcher is not None:
            self._stop_pid1()
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None
        if self._reader is not None:
            self._reader.join(timeout=2)
            self._reader = None
        if self._console_fd is not None:
            os.close(self._console_fd)
            self._console_fd = None
        problems = []
        if self.cgroup is not None:
            if not _remove_cgroup_tree(self.cgroup, bound=KILL_BOUND):
                problems.append("cgroup %s still holds processes" % self.cgroup)
            else:
                self.cgroup = None
        if self.scratch is not None and not self._keep_scratch:
            # A directory we were given keeps its contents, but not our own
            # parts of it.
            doomed = self.scratch if self._own_scratch else self.private_dir
            left = mounts_below(doomed)
            if left:
                problems.append("host mounts below %s: %s" % (doomed, left))
            else:
                shutil.rmtree(doomed, ignore_errors=True)
                if self._own_scratch:
                    self.scratch = None
        if problems:
            raise SandboxError("; ".join(problems))

    def _stop_pid1(self):
        started = time.monotonic()
        if self._pidfd is None and self._launcher.poll() is None:
            # Interrupted before PID 1 was identified: find it, so that it
            # is still only PID 1 that gets signalled.
            try:
                self._find_pid1(time.monotonic() + 1.0)
            except SandboxError:
                pass
        if self._pidfd is not None and self.is_ours(self.pid):
            if self.boot_seconds is None:
                # A manager that never came up has nothing to power off.
                self._signal(signal.SIGKILL)
            else:
                self._signal(signal.SIGRTMIN + 4)
                if self._wait_launcher(POWEROFF_BOUND):
                    self.poweroff_seconds = time.monotonic() - started
                elif self.is_ours(self.pid):
                    self.poweroff_forced = True
                    self._signal(signal.SIGKILL)
        if not self._wait_launcher(KILL_BOUND):
            # Still no PID 1 of ours: the launcher is our own child, and
            # with --kill-child its death takes anything it started along.
            self._launcher.kill()
            self._launcher.wait()
        self._launcher = None

    def _signal(self, sig):
        try:
            signal.pidfd_send_signal(self._pidfd, sig)
        except ProcessLookupError:
            pass

    def _wait_launcher(self, bound):
        deadline = time.monotonic() + bound
        while self._launcher.poll() is None:
            if time.monotonic() >= deadline:
                return False
            if _reap_orphans_from_inside() and self._pidfd is not None \
                    and self.is_ours(self.pid):
                # The manager's last stage re-counts the processes it waits
                # for only on SIGCHLD, which it never gets for one that was
                # not its child; without this nudge it waits out its time-out.
                self._signal(signal.SIGCHLD)
            time.sleep(0.005)
        return True

    # -- using it

    def run(self, argv, env=None, input=None, timeout=120, cwd="/",
            check=False):
        '''Runs argv inside the sandbox, as root, with a clean environment.'''
        full_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        full_env.update(env or {})
        # The host's nsenter opens the --wd directory before it enters the
        # namespaces, where the root is another tree; entering the mount
        # namespace puts the working directory at its root anyway.
        chdir = [] if cwd == "/" else ["env", "--chdir=" + cwd]
        cmd = ["nsenter", "-t", str(self.pid), "-m", "-p", "--"] + chdir + list(argv)
        try:
            proc = subprocess.run(cmd, env=full_env, input=input,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise Stalled(argv, timeout, e.output, e.stderr, self.job_list()) from None
        if check and proc.returncode != 0:
            raise SandboxError("%s exited %d: %s" % (
                argv, proc.returncode, proc.stderr.decode(errors="replace")))
        return proc

    def mounts(self):
        '''The sandbox's mount table, as a list of Mount records.'''
        return read_mountinfo("/proc/%d/mountinfo" % self.pid)

    def path(self, inside):
        '''A path of the sandbox's own file system, seen from the host.'''
        return "/proc/%d/root%s" % (self.pid, inside)


Mount = collections.namedtuple("Mount", "point root fstype options device")


def read_mountinfo(path="/proc/self/mountinfo"):
    table = []
    with open(path, "rb") as f:
        for line in f:
            fields = [os.fsdecode(x) for x in line.split()]
            sep = fields.index("-")
            table.append(Mount(_unescape_mountinfo(fields[4]),
                               _unescape_mountinfo(fields[3]), fields[sep + 1],
                               fields[5].split(","), fields[2]))
    return table


def mounts_below(path):
    prefix = path.rstrip("/") + "/"
    return [m.point for m in read_mountinfo()
            if m.point == path or m.point.startswith(prefix)]


# ------------------------------------------------------------------ command

def _run_command(args):
    scratch = None
    keep = False
    while args and args[0] != "--":
        if args[0] == "--scratch" and len(args) > 1:
            scratch = args[1]
            args = args[2:]
        elif args[0] == "--keep-scratch":
            keep = True
            args = args[1:]
        else:
            break
    if not args or args[0] != "--" or len(args) < 2:
        print("usage: sandbox.py run [--scratch DIR] [--keep-scratch] -- CMD [ARG...]",
              file=sys.stderr)
        return 2
    cmd = args[1:]

    # Orphans of the command become ours, so that we can reap them.  (boot
    # sets this too; the command's group needs it before any boot failure.)
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # SIGTERM and SIGHUP take the same orderly way out as Ctrl-C.  While the
    # command is being started, an interrupt waits until its process is
    # known: the command may already run (and be seen running) before Popen
    # returns, and an interrupt raised inside Popen would leave it, and what
    # it started, running after the sandbox is gone.
    starting = [False]
    pending = []
    def interrupted(signum, _frame):
        if starting[0]:
            pending.append(signum)
            return
        raise KeyboardInterrupt
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)

    sb = Sandbox(scratch=scratch, keep_scratch=keep)
    status = 1
    child = None
    try:
        sb.boot()
        print("sandbox: systemd is PID 1 of fresh namespaces (host PID %d),"
              " running after %.0f ms" % (sb.pid, sb.boot_seconds * 1000),
              file=sys.stderr)
        env = dict(os.environ,
                   KRD_SANDBOX_PID=str(sb.pid),
                   KRD_SANDBOX_BUS=sb.bus_address,
                   KRD_SANDBOX_SOCKET=sb.bus_socket,
                   KRD_SANDBOX_SCRATCH=sb.scratch,
                   KRD_SANDBOX_ENTER=" ".join(sb.enter))
        # A process group of its own, so that ending it after Ctrl-C also
        # ends whatever it started, even what it forked just as the
        # interrupt came.
        starting[0] = True
        try:
            child = subprocess.Popen(cmd, env=env, process_group=0)
        finally:
            starting[0] = False
        if pending:
            raise KeyboardInterrupt
        status = child.wait()
    except SandboxUnavailable as e:
        print("sandbox: cannot boot here: %s" % e, file=sys.stderr)
        status = 77
    except SandboxError as e:
        print("sandbox: %s" % e, file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        print("\nsandbox: interrupted", file=sys.stderr)
        status = 130
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if child is not None:
            _end_command_group(child)
        try:
            sb.shutdown()
        except SandboxError as e:
            print("sandbox: %s" % e, file=sys.stderr)
            status = status or 1
    if sb.poweroff_seconds is not None:
        print("sandbox: powered off in %.0f ms" % (sb.poweroff_seconds * 1000),
              file=sys.stderr)
    elif sb.poweroff_forced:
        print("sandbox: did not power off in time; PID 1 was killed",
              file=sys.stderr)
    return status if status >= 0 else 128 - status


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


def _reap_group(pgid):
    '''Reaps what of the group has ended; true while members are left.'''
    while True:
        try:
            pid, _ = os.waitpid(-pgid, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    return _group_alive(pgid)


def _end_command_group(child):
    '''Ends the command and what is left of its process group, and reaps them.

    An interrupted command gets the SIGINT it would have had at a terminal.
    What outlives it (a background job ignores SIGINT) gets SIGTERM, then
    SIGKILL, each after a short bound.  The harness is their subreaper, so
    they are reaped here and not left to a slow init.
    '''
    pgid = child.pid
    if child.poll() is None:
        _signal_group(pgid, signal.SIGINT)
        try:
            child.wait(timeout=KILL_BOUND)
        except subprocess.TimeoutExpired:
            _signal_group(pgid, signal.SIGKILL)
            child.wait()
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not _reap_group(pgid):
            return
        _signal_group(pgid, sig)
        deadline = time.monotonic() + 1.0
        while _reap_group(pgid) and time.monotonic() < deadline:
            time.sleep(0.01)


def main(argv):
    if len(argv) >= 3 and argv[1] == "_stage":
        stage(json.loads(argv[2]))
        return 127
    if len(argv) >= 2 and argv[1] == "check":
        reason = unavailable_reason()
        print(reason or "ok")
        return 0 if reason is None else 77
    if len(argv) >= 2 and argv[1] == "run":
        return _run_command(argv[2:])
    print("usage: sandbox.py check | run [--scratch DIR] [--keep-scratch]"
          " -- CMD [ARG...]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
