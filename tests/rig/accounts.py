"""Account fixtures: programs run against fixture account databases, as real callers.

The host's /etc/passwd and /etc/group are never written.  A program runs inside a
private mount namespace (`unshare --mount --propagation private`) in which fixture
copies are bind-mounted over /etc/passwd and /etc/group, together with an
/etc/nsswitch.conf that reads only those files: a host may list further sources
(systemd's userdb on Debian) that would otherwise answer the look-ups a fixture
means to fail.  The bind mounts vanish with the namespace when the program ends.

A "real caller" is made with setpriv: `--reuid` and `--regid` (or `--rgid` and
`--egid` apart) and `--clear-groups` or `--groups=`, so a set-user-ID program meets
the kernel's own split of real and effective IDs.  For that the program must be a
root-owned 4755 file on a file system mounted without nosuid: see
`scratch_directory` and `install_set_user_id_root`.

Everything here needs root: tests and demos run as root and drop to the caller
only for the program itself.

Two ways to use it:
- `run_with_accounts(argv, files, caller=...)`: one program in a namespace of its
  own (the process tests do this for every run).
- `enter_private_accounts(files)`: a script (a demo, a benchmark) moves itself
  into a private mount namespace once, binds the fixtures there, and runs any
  number of programs with `caller.command(argv)`.
"""

from __future__ import annotations

import ctypes
import dataclasses
import hashlib
import os
import shlex
import shutil
import subprocess
import tempfile
from typing import Iterable, Mapping, Sequence

# Files that a fixture replaces inside the namespace, and that the host must keep.
ACCOUNT_PATHS = ("/etc/passwd", "/etc/group", "/etc/nsswitch.conf")

FIXTURE_NSSWITCH = "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n"


@dataclasses.dataclass(frozen=True)
class User:
    name: str
    uid: int
    gid: int  # primary group
    home: str = "/nonexistent"
    shell: str = "/usr/sbin/nologin"


@dataclasses.dataclass(frozen=True)
class Group:
    name: str
    gid: int
    members: tuple[str, ...] = ()


@dataclasses.dataclass(frozen=True)
class Accounts:
    users: tuple[User, ...]
    groups: tuple[Group, ...]

    def user(self, name: str) -> User:
        for user in self.users:
            if user.name == name:
                return user
        raise KeyError(f"no fixture user {name!r}")

    def group(self, name: str) -> Group:
        for group in self.groups:
            if group.name == name:
                return group
        raise KeyError(f"no fixture group {name!r}")

    def uid(self, name: str) -> int:
        return self.user(name).uid

    def gid(self, name: str) -> int:
        return self.group(name).gid

    def without_group(self, name: str) -> Accounts:
        """The same accounts with the group entry removed (the numeric ID may
        still be some user's primary group and some file's group)."""
        self.group(name)
        return dataclasses.replace(
            self, groups=tuple(g for g in self.groups if g.name != name))

    def without_user(self, name: str) -> Accounts:
        self.user(name)
        return dataclasses.replace(
            self, users=tuple(u for u in self.users if u.name != name))

    def passwd_text(self) -> str:
        return "".join(f"{u.name}:x:{u.uid}:{u.gid}::{u.home}:{u.shell}\n" for u in self.users)

    def group_text(self) -> str:
        return "".join(f"{g.name}:x:{g.gid}:{','.join(g.members)}\n" for g in self.groups)


# The product's accounts.  The IDs only have to be unique within the fixture;
# they live in the namespace, not on the host.
KRDGROUP_GID = 2001
DUDAVIZ_GID = 2002
OUTSIDERS_GID = 2003


def product_accounts() -> Accounts:
    """krdgroup, dudaviz and another group ("outsiders"), with:
    - krd6, krd7, krd8: primary group krdgroup (receivers, and krd8 the usual caller);
    - krd9: primary group outsiders, listed as a member of krdgroup only;
    - visitor: primary group outsiders, no krd name."""
    return Accounts(
        users=(
            User("root", 0, 0, "/root", "/bin/sh"),
            User("krd6", 2006, KRDGROUP_GID),
            User("krd7", 2007, KRDGROUP_GID),
            User("krd8", 2008, KRDGROUP_GID),
            User("krd9", 2009, OUTSIDERS_GID),
            User("visitor", 2010, OUTSIDERS_GID),
            User("nobody", 65534, 65534),
        ),
        groups=(
            Group("root", 0),
            Group("krdgroup", KRDGROUP_GID, ("krd9",)),
            Group("dudaviz", DUDAVIZ_GID),
            Group("outsiders", OUTSIDERS_GID),
            Group("nogroup", 65534),
        ),
    )


@dataclasses.dataclass(frozen=True)
class AccountFiles:
    """Fixture files on disk, ready to be bind-mounted."""
    passwd: str
    group: str
    nsswitch: str

    def sources(self) -> tuple[str, str, str]:
        return (self.passwd, self.group, self.nsswitch)


def write_accounts(accounts: Accounts, directory: str) -> AccountFiles:
    os.makedirs(directory, exist_ok=True)
    files = AccountFiles(os.path.join(directory, "passwd"),
                         os.path.join(directory, "group"),
                         os.path.join(directory, "nsswitch.conf"))
    for path, text in ((files.passwd, accounts.passwd_text()),
                       (files.group, accounts.group_text()),
                       (files.nsswitch, FIXTURE_NSSWITCH)):
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        os.chmod(path, 0o644)
    return files


@dataclasses.dataclass(frozen=True)
class Caller:
    """Real IDs for a run: uid, real gid, effective gid, supplementary groups."""
    uid: int
    rgid: int
    egid: int | None = None  # None: the same as rgid
    groups: tuple[int, ...] = ()

    def setpriv_args(self) -> list[str]:
        args = ["setpriv", f"--reuid={self.uid}"]
        if self.egid is None or self.egid == self.rgid:
            args.append(f"--regid={self.rgid}")
        else:
            args += [f"--rgid={self.rgid}", f"--egid={self.egid}"]
        if self.groups:
            args.append("--groups=" + ",".join(str(g) for g in self.groups))
        else:
            args.append("--clear-groups")
        return args + ["--"]

    def command(self, argv: Sequence[str | bytes]) -> list[str | bytes]:
        return [*self.setpriv_args(), *argv]


def caller(accounts: Accounts, name: str, *, groups: Iterable[str] = ()) -> Caller:
    """The user as a caller with its primary group as real and effective group,
    and the named supplementary groups (none by default)."""
    user = accounts.user(name)
    return Caller(user.uid, user.gid, None, tuple(accounts.gid(g) for g in groups))


def scratch_directory(prefix: str, candidates: Sequence[str] = ()) -> str:
    """A fresh world-searchable directory on a file system that honours the
    set-user-ID bit and allows execution.  pytest's own tmp_path is mode 0700,
    which an unprivileged caller cannot enter."""
    tried = []
    for base in (*candidates, os.environ.get("KRD_SCRATCH_DIR") or "", "/tmp", "/var/tmp"):
        if not base or not os.path.isdir(base):
            continue
        flags = os.statvfs(base).f_flag
        if flags & (os.ST_NOSUID | os.ST_NOEXEC | os.ST_RDONLY):
            tried.append(base)
            continue
        path = tempfile.mkdtemp(prefix=prefix, dir=base)
        os.chmod(path, 0o755)
        return path
    raise RuntimeError(f"no scratch file system without nosuid/noexec among {tried}")


def install_set_user_id_root(binary: str, directory: str, name: str | None = None, *,
                             owner: tuple[int, int] = (0, 0), mode: int = 0o4755) -> str:
    """Copies the binary as an installation would: root-owned, mode 4755 unless
    told otherwise.  The mode is set after the owner, because a change of owner
    clears the set-user-ID bit."""
    path = os.path.join(directory, name or os.path.basename(binary))
    shutil.copyfile(binary, path)
    os.chown(path, *owner)
    os.chmod(path, mode)
    return path


def _namespace_script(setup: Sequence[Sequence[str]]) -> str:
    lines = ["set -e",
             'mount --bind "$1" /etc/passwd',
             'mount --bind "$2" /etc/group',
             'mount --bind "$3" /etc/nsswitch.conf']
    lines += [shlex.join(command) for command in setup]
    lines += ["shift 3", 'exec "$@"']
    return "\n".join(lines)


def namespace_command(argv: Sequence[str | bytes], files: AccountFiles, *,
                      as_caller: Caller | None = None,
                      setup: Sequence[Sequence[str]] = (),
                      enter: Sequence[str] = ()) -> list[str | bytes]:
    """The command line that runs argv in a private mount namespace with the
    fixture files bound, after the setup commands (run as root inside the
    namespace, for instance to mount something read-only only there).  The
    namespace is a copy of the test's own, or of the one that the command
    enter (nsenter) joins first."""
    program = as_caller.command(argv) if as_caller else list(argv)
    return [*enter, "unshare", "--mount", "--propagation", "private", "--",
            "/bin/sh", "-c", _namespace_script(setup), "accounts-namespace",
            *files.sources(), *program]


def run_with_accounts(argv: Sequence[str | bytes], files: AccountFiles, *,
                      as_caller: Caller | None = None,
                      env: Mapping[str, str] | None = None,
                      cwd: str | None = None,
                      setup: Sequence[Sequence[str]] = (),
                      merge_stderr: bool = False,
                      timeout: float = 120,
                      enter: Sequence[str] = ()) -> subprocess.CompletedProcess:
    """Runs argv once, in a mount namespace of its own, as the caller (or as
    root when no caller is given).  Output is captured as bytes."""
    return subprocess.run(
        namespace_command(argv, files, as_caller=as_caller, setup=setup, enter=enter),
        env=dict(env) if env is not None else None, cwd=cwd,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
        timeout=timeout, check=False)


_CLONE_NEWNS = 0x00020000


def enter_private_accounts(files: AccountFiles) -> None:
    """Moves the calling process (single-threaded) into a private mount
    namespace of its own and binds the fixture files there; every process it
    starts afterwards sees them.  Nothing of it outlives the process."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"unshare(CLONE_NEWNS): {os.strerror(errno)}")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for source, target in zip(files.sources(), ACCOUNT_PATHS):
        subprocess.run(["mount", "--bind", source, target], check=True)


def host_account_digests() -> dict[str, str]:
    """SHA-256 of each host account file, to compare before and after a run."""
    digests = {}
    for path in ACCOUNT_PATHS:
        with open(path, "rb") as f:
            digests[path] = hashlib.sha256(f.read()).hexdigest()
    return digests


def mounts_over_account_paths(pid: int | str = "self") -> list[str]:
    """Account paths that are mount points in the given process's namespace:
    empty for the test runner itself, whose namespace the fixtures never enter."""
    with open(f"/proc/{pid}/mountinfo", encoding="utf-8") as f:
        mount_points = {line.split()[4] for line in f}
    return [path for path in ACCOUNT_PATHS if path in mount_points]
