'''Test rig for the slot tools: a private bus, the substitute manager, and a
sandboxed way to run a program as root without touching the host.

    with ManagerRig(workdir) as rig:          # dbus-daemon + fake manager
        rig.configure({'StartUnit': {'timing': 'before'}})
        sandbox = Sandbox(tmp_path)            # scratch /etc/systemd
        res = sandbox.run([prog, '7', '/srv'], bus=rig.address)
        rig.calls()                            # [{'member':..., 'args':...}]

Everything long-lived is a direct child of the test process and is reaped by
it; nothing is daemonised, because PID 1 on these machines reaps orphans
slowly and a stray bus would outlive the run.
'''

import argparse
import hashlib
import json
import os
import select
import sys
import tempfile
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from xml.sax.saxutils import escape

import dbus

PYTHON = '/usr/bin/python3'
FAKE_TEMPLATE = Path(__file__).resolve().with_name('fakemanager.py')
MANAGER_NAME = 'org.freedesktop.systemd1'
MANAGER_PATH = '/org/freedesktop/systemd1'
CONTROL_IFACE = 'org.korandi.test.FakeManager'

# Reports from a sanitizer build must end the run and show on stderr, where
# the tests compare byte for byte; the odd exit codes make them stand out.
SANITIZER_ENV = {
    'ASAN_OPTIONS': 'detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=86'
                    ':detect_stack_use_after_return=1:strict_string_checks=1',
    'UBSAN_OPTIONS': 'halt_on_error=1:print_stacktrace=1:exitcode=87',
    'LSAN_OPTIONS': 'exitcode=88',
}

# Comments in a bus configuration must not hold two hyphens in a row, or the
# daemon refuses the file.
BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <!-- a private test bus: anyone may own and call anything, nothing is activated -->
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
'''


class RigError(RuntimeError):
    '''The rig itself failed; nothing was learnt about the program.'''


def _reap(proc, grace=5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class PrivateBus:
    '''A dbus-daemon on a socket of our own, run as a child of this process.'''

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.socket = self.workdir / 'bus.sock'
        self.address = 'unix:path=' + str(self.socket)
        self.proc = None

    def start(self, timeout=10.0):
        self.workdir.mkdir(parents=True, exist_ok=True)
        config = self.workdir / 'bus.conf'
        config.write_text(BUS_CONFIG.format(address=escape(self.address)))
        self.proc = subprocess.Popen(
            ['dbus-daemon', '--config-file=' + str(config), '--nofork', '--nopidfile', '--print-address=1'],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=open(self.workdir / 'bus.log', 'wb'))
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else b''
        if not line.startswith(b'unix:'):
            self.stop()
            raise RigError('dbus-daemon did not start; see ' + str(self.workdir / 'bus.log'))
        return self

    def stop(self):
        _reap(self.proc)
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()
        self.proc = None


class FakeManager:
    '''The substitute manager (fakemanager.py under dbusmock) on a private bus.'''

    def __init__(self, address, workdir, parameters=None):
        self.address = address
        self.workdir = Path(workdir)
        self.parameters = parameters or {}
        self.proc = None
        self._conn = None

    def start(self, timeout=15.0):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, PYTHONDONTWRITEBYTECODE='1')
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        self.proc = subprocess.Popen(
            [PYTHON, '-m', 'dbusmock', '--system', '-t', str(FAKE_TEMPLATE),
             '-p', json.dumps(self.parameters)],
            env=env, stdin=subprocess.DEVNULL,
            stdout=open(self.workdir / 'fake.log', 'wb'), stderr=subprocess.STDOUT)
        self._conn = dbus.bus.BusConnection(self.address)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._control('Ping')
                return self
            except dbus.exceptions.DBusException:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RigError('fake manager did not start; see '
                                   + str(self.workdir / 'fake.log'))
                time.sleep(0.02)

    def stop(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        _reap(self.proc)
        self.proc = None

    def _control(self, member, signature='', args=()):
        return self._conn.call_blocking(MANAGER_NAME, MANAGER_PATH, CONTROL_IFACE, member,
                                        signature, list(args), timeout=10)

    def configure(self, behaviour=None, **methods):
        '''Set behaviour; keys given replace earlier ones (see fakemanager.py).'''
        settings = dict(behaviour or {}, **methods)
        self._control('Configure', 's', [json.dumps(settings)])

    def reset(self):
        self._control('Reset')

    def calls(self):
        '''Every Manager call so far: [{'member', 'signature', 'args'}].'''
        return json.loads(str(self._control('Calls')))

    def members(self):
        return [c['member'] for c in self.calls()]

    def need_daemon_reload(self):
        '''Whether a unit file change awaits a Reload (see fakemanager.py).'''
        return bool(self._control('NeedDaemonReload'))

    def calls_by_sender(self):
        '''The calls of each connection, in order: {sender: [call, ...]}.'''
        calls = self.calls()
        senders = json.loads(str(self._control('Senders')))
        by_sender = {}
        for sender, call in zip(senders, calls):
            by_sender.setdefault(sender, []).append(call)
        return by_sender


class ManagerRig:
    '''A private bus with the substitute manager on it.'''

    def __init__(self, workdir, parameters=None):
        self.workdir = Path(workdir)
        self.parameters = parameters
        self.bus = PrivateBus(self.workdir)
        self.fake = None

    @property
    def address(self):
        return self.bus.address

    def start(self):
        self.bus.start()
        try:
            self.fake = FakeManager(self.address, self.workdir, self.parameters).start()
        except BaseException:
            self.bus.stop()
            raise
        return self

    def stop(self):
        if self.fake is not None:
            self.fake.stop()
        self.bus.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def configure(self, behaviour=None, **methods):
        self.fake.configure(behaviour, **methods)

    def reset(self):
        self.fake.reset()

    def calls(self):
        return self.fake.calls()

    def members(self):
        return self.fake.members()

    def need_daemon_reload(self):
        return self.fake.need_daemon_reload()

    def calls_by_sender(self):
        return self.fake.calls_by_sender()


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    elapsed: float


# Runs inside the fresh mount namespace.  The program gets a root of its own:
# the host's root under an overlay whose writes go to a tmpfs, so that the
# substitute manager can create and mount whatever a unit names, as the real
# one does, while nothing reaches the host.  The test's own directories are
# bound in (its scratch directory writable, the bus and the build read-only),
# and /run is a fresh tmpfs, where the tools keep their locks.  The scratch
# directory goes over /etc/systemd (not only its system/ subdirectory, so
# that a test can put a regular file where the unit directory belongs).
_INNER = '''
etc=$1 user=$2 ro=$3 setup=$4 ns=$5 rw=$6 ro_binds=$7
shift 7
mount -t tmpfs -o mode=0700 krd-ns "$ns" || exit 125
mkdir "$ns/upper" "$ns/work" "$ns/root" || exit 125
mount -t overlay krd-root -o lowerdir=/,upperdir="$ns/upper",workdir="$ns/work" \\
    "$ns/root" || exit 125
new=$ns/root
for d in /proc /sys /dev; do mount --rbind "$d" "$new$d" || exit 125; done
mount -t tmpfs -o mode=0755 krd-run "$new/run" || exit 125
mkdir -p "$new$rw" && mount --bind "$rw" "$new$rw" || exit 125
printf '%s\\n' "$ro_binds" | while IFS= read -r d; do
    [ -n "$d" ] || continue
    mkdir -p "$new$d" && mount --bind "$d" "$new$d" &&
        mount -o remount,bind,ro "$new$d" || exit 125
done || exit 125
mount --bind "$etc" "$new/etc/systemd" || exit 125
if [ "$ro" = 1 ]; then mount -o remount,bind,ro "$new/etc/systemd" || exit 125; fi
mkdir "$new/.krd-old" && cd "$new" && pivot_root . .krd-old || exit 125
umount -l /.krd-old && rmdir /.krd-old && cd / || exit 125
eval "$setup" || exit 125
if [ -n "$user" ]; then
    exec setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
fi
exec "$@"
'''
SETUP_FAILED = 125


def build_dir():
    return Path(os.environ.get('KRD_BUILD_DIR',
                               Path(__file__).resolve().parents[2] / 'build'))


class Sandbox:
    '''A scratch /etc/systemd for the runs of one test.

    `etc_systemd` is what the program sees as /etc/systemd, `unit_dir` what
    it sees as /etc/systemd/system.  Tests may replace or remove `unit_dir`.
    '''

    def __init__(self, root):
        self.root = Path(root)
        self.etc_systemd = self.root / 'etc-systemd'
        self.unit_dir = self.etc_systemd / 'system'
        self.unit_dir.mkdir(parents=True, exist_ok=True)

    def unit_files(self):
        '''Names in the unit directory, sorted (empty if it is not a directory).'''
        if not self.unit_dir.is_dir():
            return []
        return sorted(os.listdir(self.unit_dir))

    def run(self, argv, *, bus=None, env=None, umask=0o022, user=None, readonly=False,
            setup='', timeout=60):
        '''Run argv as root (or as numeric uid `user`) in a private mount namespace.

        `bus` becomes DBUS_SYSTEM_BUS_ADDRESS; `env` adds variables (None
        values leave them out); `readonly` makes /etc/systemd a read-only
        mount for the run; `setup` is shell code run first in the namespace,
        for the mounts the run should find there.  argv and env may hold bytes.
        '''
        child_env = {'PATH': '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
                     'LC_ALL': 'C'}
        child_env.update(SANITIZER_ENV)
        if bus is not None:
            child_env['DBUS_SYSTEM_BUS_ADDRESS'] = bus
        for key, value in (env or {}).items():
            if value is not None:
                child_env[key] = value
        ns = self.root / '.ns'
        ns.mkdir(exist_ok=True)
        ro_binds = {str(build_dir())}
        if bus is not None and bus.startswith('unix:path='):
            socket_dir = os.path.dirname(bus[len('unix:path='):])
            if socket_dir != '/' and os.path.isdir(socket_dir):
                ro_binds.add(socket_dir)
        cmd = ['unshare', '--mount', '--propagation', 'private', '--',
               '/bin/sh', '-c', _INNER, 'sandbox', str(self.etc_systemd),
               '' if user is None else str(user), '1' if readonly else '0', setup,
               str(ns), str(self.root), '\n'.join(sorted(ro_binds)), *argv]
        start = time.monotonic()
        proc = subprocess.run(cmd, env=child_env, umask=umask, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, check=False)
        elapsed = time.monotonic() - start
        if proc.returncode == SETUP_FAILED:
            raise RigError('sandbox setup failed: ' + proc.stderr.decode(errors='replace'))
        return Result(proc.returncode, proc.stdout, proc.stderr, elapsed)


def host_snapshot(unit_dir='/etc/systemd/system'):
    '''What a test run must leave unchanged on the host.'''
    listing = []
    for dirpath, dirnames, filenames in os.walk(unit_dir):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            target = os.readlink(path) if os.path.islink(path) else None
            listing.append((path, st.st_mode, st.st_uid, st.st_gid, st.st_size,
                            st.st_mtime_ns, target))

    def digest(path):
        return hashlib.sha256(Path(path).read_bytes()).hexdigest()

    return {
        'unit_dir': listing,
        'mounts': Path('/proc/self/mountinfo').read_text(),
        'passwd': digest('/etc/passwd'),
        'group': digest('/etc/group'),
    }



def main(argv=None):
    '''Run one program against the substitute manager and show what it did.'''
    parser = argparse.ArgumentParser(
        description='Run PROGRAM as root in a private mount namespace, against a private bus '
                    'with the substitute manager; print its stderr, status, the unit files '
                    'it left and the manager calls it made.')
    parser.add_argument('--configure', metavar='JSON', default='{}',
                        help='manager behaviour (see fakemanager.py)')
    parser.add_argument('program')
    parser.add_argument('args', nargs=argparse.REMAINDER)
    opts = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix='slotrig.') as tmp:
        with ManagerRig(Path(tmp) / 'bus') as rig:
            rig.configure(json.loads(opts.configure))
            sandbox = Sandbox(Path(tmp) / 'sandbox')
            res = sandbox.run([os.path.abspath(opts.program), *opts.args], bus=rig.address)
            out = sys.stdout
            out.write('$ %s\n' % ' '.join([opts.program, *opts.args]))
            out.write(res.stderr.decode(errors='backslashreplace'))
            out.write('exit status %d\n' % res.status)
            for name in sandbox.unit_files():
                out.write('\n--- /etc/systemd/system/%s\n' % name)
                path = sandbox.unit_dir / name
                if path.is_file():
                    out.write(path.read_bytes().decode(errors='backslashreplace'))
            out.write('\nmanager calls:\n')
            for call in rig.calls():
                out.write('  %s(%s)\n' % (call['member'],
                                          ', '.join(json.dumps(a) for a in call['args'])))
    return res.status


if __name__ == '__main__':
    sys.exit(main())
