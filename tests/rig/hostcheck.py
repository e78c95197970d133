#!/usr/bin/python3
'''Proof that a run left the host as it found it.

Take a snapshot before, compare after:

    snap = hostcheck.snapshot()      # also plants an aged canary in /tmp
    ...
    problems = hostcheck.compare(snap)   # [] when nothing changed; removes
                                         # the canary

or from a shell: hostcheck.py snapshot FILE ... hostcheck.py compare FILE
(hostcheck.py discard FILE takes the canary away without comparing).

What is compared, and why:

- the host's mount table, line by line;
- /etc/systemd/system and /run/dbus, entry by entry (type, mode, owner,
  size, link target, contents), and the account databases;
- a few sysctls that a PID 1 raises on real hardware and that are not
  namespaced;
- the cgroup2 tree: no cgroup may be new afterwards;
- processes: none may be left in a PID namespace other than ours, in a
  sandbox's cgroup, running systemd, or as an unreaped child of ours.  Other
  processes of the machine are left out, because other people's builds come
  and go on a shared machine;
- a canary in /tmp, aged beyond every clean-up age, must survive: a
  systemd-tmpfiles that reaches the host's /tmp would remove it.
'''

import hashlib
import json
import os
import stat
import sys
import tempfile

import sandbox

TREES = ("/etc/systemd/system", "/run/dbus")
# Where sandboxes and the set-up may leave something behind: the sandboxes'
# scratch directories, and the place of the Debian 13 tree, which holds the
# tree alone (with its lock), never a half-made one or an image.
LEFTOVER_DIRS = {tempfile.gettempdir(): "krd-sandbox.",
                 os.path.dirname(sandbox.TRIXIE_TREE): ""}
FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow")
SYSCTLS = ("fs/nr_open", "fs/file-max", "kernel/core_pattern",
           "kernel/hostname", "kernel/domainname", "kernel/printk")
CANARY_AGE = 400 * 24 * 3600
CANARY_TEXT = "left here by hostcheck; a run that removes it has reached /tmp\n"


def _tree(top):
    entries = {}

    def record(path):
        st = os.lstat(path)
        entry = [stat.filemode(st.st_mode), st.st_uid, st.st_gid]
        if stat.S_ISLNK(st.st_mode):
            entry.append(os.readlink(path))
        elif stat.S_ISREG(st.st_mode):
            entry.append(_digest(path))
        entries[os.path.relpath(path, top)] = entry

    if not os.path.lexists(top):
        return entries
    record(top)
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            record(os.path.join(dirpath, name))
    return entries


def _digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return None
    except PermissionError:
        return "unreadable"


def _cgroups():
    root = sandbox._cgroup2_root()
    found = []
    if root is None:
        return found
    for dirpath, _, _ in os.walk(root):
        found.append(os.path.relpath(dirpath, root))
    return sorted(found)


def _proc_identity(pid):
    '''(pid, start time): a PID alone may be reused.'''
    with open("/proc/%d/stat" % pid) as f:
        data = f.read()
    return "%d:%s" % (pid, data[data.rindex(")") + 2:].split()[19])


def _processes():
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                found[_proc_identity(int(name))] = int(name)
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass
    return found


def _suspect(pid, own_pidns):
    '''Why a process that appeared during the run may be the sandbox's.'''
    try:
        if os.stat("/proc/%d/ns/pid" % pid).st_ino != own_pidns:
            return "runs in another PID namespace"
        cgroup = sandbox._cgroup2_path(pid) or ""
        if sandbox.CGROUP_PREFIX in cgroup:
            return "sits in a sandbox cgroup " + cgroup
        if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(sandbox.SYSTEMD):
            return "runs systemd"
        fields = sandbox._status_fields(pid)
        if fields.get("PPid") == [str(os.getpid())] and fields.get("State", [""])[0] == "Z":
            return "is an unreaped child of ours"
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    return None


def _ancestors(pid):
    chain = []
    while pid > 1 and pid not in chain:
        chain.append(pid)
        try:
            pid = int(sandbox._status_fields(pid)["PPid"][0])
        except (FileNotFoundError, ProcessLookupError, KeyError, IndexError):
            break
    return chain


def _owner(cgroup_name):
    try:
        return int(cgroup_name[len(sandbox.CGROUP_PREFIX):].split(".")[0])
    except ValueError:
        return None


def _foreign_harnesses():
    '''Live processes, neither us nor started by us, that run sandboxes.

    On a shared machine somebody else's benchmark may be running one; what
    it has is not ours to report.
    '''
    root = sandbox._cgroup2_root()
    owners = set()
    for name in os.listdir(root) if root else ():
        owner = _owner(name) if name.startswith(sandbox.CGROUP_PREFIX) else None
        if owner and os.path.exists("/proc/%d" % owner) \
                and os.getpid() not in _ancestors(owner):
            owners.add(owner)
    return owners


def _plant_canary():
    canary = tempfile.mkdtemp(prefix="krd-hostcheck.", dir="/tmp")
    path = os.path.join(canary, "aged")
    with open(path, "w") as f:
        f.write(CANARY_TEXT)
    old = os.stat(path).st_mtime - CANARY_AGE
    for p in (path, canary):
        os.utime(p, (old, old))
    return canary


def snapshot(canary=True):
    with open("/proc/self/mountinfo") as f:
        mounts = f.read().splitlines()
    sysctls = {}
    for name in SYSCTLS:
        try:
            with open("/proc/sys/" + name) as f:
                sysctls[name] = f.read()
        except OSError:
            pass
    return {
        "mounts": mounts,
        "trees": {top: _tree(top) for top in TREES},
        "files": {path: _digest(path) for path in FILES},
        "sysctls": sysctls,
        "cgroups": _cgroups(),
        "processes": sorted(_processes()),
        "leftovers": _leftovers(),
        "canary": _plant_canary() if canary else None,
    }


def _leftovers():
    found = []
    for top, prefix in LEFTOVER_DIRS.items():
        try:
            names = os.listdir(top)
        except FileNotFoundError:
            continue
        found += [os.path.join(top, n) for n in names if n.startswith(prefix)]
    return sorted(found)


def _diff_lists(what, before, after):
    problems = []
    for item in sorted(set(after) - set(before)):
        problems.append("%s: new %s" % (what, item))
    for item in sorted(set(before) - set(after)):
        problems.append("%s: gone %s" % (what, item))
    return problems


def compare(before, remove_canary=True):
    '''Everything that differs from the snapshot, as readable lines.'''
    after = snapshot(canary=False)
    problems = []
    if after["mounts"] != before["mounts"]:
        problems += _diff_lists("mount table", before["mounts"], after["mounts"])
        if not problems:
            problems.append("mount table: order changed")
    for top in TREES:
        b, a = before["trees"][top], after["trees"][top]
        for name in sorted(set(a) | set(b)):
            if a.get(name) != b.get(name):
                problems.append("%s/%s: %s -> %s" % (top, name, b.get(name), a.get(name)))
    for path in FILES:
        if after["files"][path] != before["files"][path]:
            problems.append("%s changed" % path)
    for name, value in before["sysctls"].items():
        if after["sysctls"].get(name) != value:
            problems.append("sysctl %s: %r -> %r" % (name, value, after["sysctls"].get(name)))
    # A stale sandbox cgroup that a later run swept away is no harm; any
    # cgroup that is new is, unless a sandbox that is not ours holds it.
    foreign = _foreign_harnesses()
    for name in sorted(set(after["cgroups"]) - set(before["cgroups"])):
        if _owner(name.split("/")[0]) not in foreign:
            problems.append("cgroup left behind: " + name)
    own_pidns = os.stat("/proc/self/ns/pid").st_ino
    current = _processes()
    for ident in sorted(set(current) - set(before["processes"])):
        pid = current[ident]
        why = _suspect(pid, own_pidns)
        if why and not foreign.intersection(_ancestors(pid)):
            problems.append("process %d %s" % (pid, why))
    for path in sorted(set(after["leftovers"]) - set(before.get("leftovers", []))):
        problems.append("left behind: " + path)
    canary = before.get("canary")
    if canary:
        aged = os.path.join(canary, "aged")
        try:
            with open(aged) as f:
                if f.read() != CANARY_TEXT:
                    problems.append("the /tmp canary was rewritten")
        except FileNotFoundError:
            problems.append("the aged canary in /tmp was removed")
        if remove_canary:
            discard(before)
    return problems


def discard(before):
    '''Removes the canary of a snapshot that will not be compared.'''
    canary = before.get("canary")
    if canary:
        for remove, path in ((os.remove, os.path.join(canary, "aged")),
                             (os.rmdir, canary)):
            try:
                remove(path)
            except FileNotFoundError:
                pass


def main(argv):
    if len(argv) == 3 and argv[1] == "snapshot":
        with open(argv[2], "w") as f:
            json.dump(snapshot(), f)
        return 0
    if len(argv) == 3 and argv[1] == "compare":
        with open(argv[2]) as f:
            problems = compare(json.load(f))
        for line in problems:
            print("host changed: " + line, file=sys.stderr)
        return 1 if problems else 0
    if len(argv) == 3 and argv[1] == "discard":
        with open(argv[2]) as f:
            discard(json.load(f))
        return 0
    print("usage: hostcheck.py snapshot FILE | compare FILE | discard FILE",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
