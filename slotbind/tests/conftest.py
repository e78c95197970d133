'''Fixtures for the process tests of slotbind and slotunbind.

Every program runs as root in a private mount namespace whose /etc/systemd is
a scratch directory of the test, and talks to a private bus on which the
substitute manager answers.  One bus and one manager serve the whole session;
each test starts from a reset manager and a fresh scratch directory.
'''

import os
from pathlib import Path

import pytest

import slotrig

UNIT_DIR = '/etc/systemd/system'
NO_BUS = 'unix:path=/nonexistent'

BIND_USAGE = ('usage: {prog} [-v|--verbose] [-q|--quiet] <slot> <target>\n'
              '  -v, --verbose   print progress details (default: off)\n'
              '  -q, --quiet     suppress progress details (default)\n')
UNBIND_USAGE = ('usage: {prog} [-v|--verbose] [-q|--quiet] <slot>\n'
                '  -v, --verbose   print progress details (default: off)\n'
                '  -q, --quiet     suppress progress details (default)\n')

UNIT_TEMPLATE = (b'[Unit]\n'
                 b'Description=Recursive bind mount slot %d in korandi filestore\n'
                 b'RequiresMountsFor=%s\n'
                 b'\n'
                 b'[Mount]\n'
                 b'What=%s\n'
                 b'Where=%s\n'
                 b'Type=none\n'
                 b'Options=rbind\n'
                 b'\n'
                 b'[Install]\n'
                 b'WantedBy=multi-user.target\n')

# The naming table: data directory, slot, slot directory, unit name.  The
# names are written out by hand on purpose; deriving them here would only
# repeat the program's own rules.
NAMING = [
    pytest.param(None, 7, b'/opt/korandi/data/filestore/7',
                 b'opt-korandi-data-filestore-7.mount', id='default'),
    pytest.param(b'/srv/my-data', 12, b'/srv/my-data/filestore/12',
                 b'srv-my\\x2ddata-filestore-12.mount', id='hyphen'),
    pytest.param(b'/srv/my data', 3, b'/srv/my data/filestore/3',
                 b'srv-my\\x20data-filestore-3.mount', id='space'),
    pytest.param(b'//srv/./data/', 0, b'//srv/./data//filestore/0',
                 b'srv-data-filestore-0.mount', id='unnormalised'),
    pytest.param(b'/srv/a:b_c', 42, b'/srv/a:b_c/filestore/42',
                 b'srv-a:b_c-filestore-42.mount', id='passthrough'),
    pytest.param(b'/srv/.../x', 6, b'/srv/.../x/filestore/6',
                 b'srv-...-x-filestore-6.mount', id='three-dots'),
    pytest.param(b'/.store', 2, b'/.store/filestore/2',
                 b'\\x2estore-filestore-2.mount', id='leading-dot'),
    pytest.param(b'/data%1', 5, b'/data%1/filestore/5',
                 b'data\\x251-filestore-5.mount', id='percent'),
    pytest.param(b'/srv/a\\b', 9, b'/srv/a\\b/filestore/9',
                 b'srv-a\\x5cb-filestore-9.mount', id='backslash'),
    pytest.param('/dätä'.encode(), 1, '/dätä/filestore/1'.encode(),
                 b'd\\xc3\\xa4t\\xc3\\xa4-filestore-1.mount', id='utf8'),
    pytest.param(b'/', 7, b'//filestore/7', b'filestore-7.mount', id='root'),
]


def build_dir():
    return Path(os.environ.get('KRD_BUILD_DIR',
                               Path(__file__).resolve().parents[2] / 'build'))


def program(name):
    path = build_dir() / 'slotbind' / name
    if not os.access(path, os.X_OK):
        pytest.fail(f'{path} is not built (set KRD_BUILD_DIR)', pytrace=False)
    return str(path)


def mounts_for(what):
    '''RequiresMountsFor='s form of a %-escaped target: in double quotes, with
    its quotes and backslashes escaped, when it holds a blank, a quote or a
    backslash (the manager splits that line and unquotes it).'''
    if not any(c in what for c in b' \t"\'\\'):
        return what
    return b'"' + what.replace(b'\\', b'\\\\').replace(b'"', b'\\"') + b'"'


def unit_text(slot, what, where):
    '''The exact bytes of a unit file; `what` and `where` already %-escaped.'''
    return UNIT_TEMPLATE % (slot, mounts_for(what), what, where)


def describe(behaviour):
    '''A test id for a manager behaviour setting.'''
    def value(v):
        return ','.join(f'{k}={w}' for k, w in v.items()) if isinstance(v, dict) else str(v)
    return ' '.join(f'{key}:{value(v)}' for key, v in behaviour.items()) or 'default'


def expect(res, status, stderr):
    '''The slot tools print only to stderr; compare it byte for byte.'''
    if isinstance(stderr, str):
        stderr = stderr.encode()
    assert (res.status, res.stderr) == (status, stderr)
    assert res.stdout == b''


def expect_diagnostic_then_usage(res, usage, option):
    '''The option parser's own line (its wording is not ours), then our usage.'''
    assert res.status == 1
    assert res.stdout == b''
    assert res.stderr.endswith(usage.encode())
    diagnostic = res.stderr[:-len(usage.encode())]
    assert diagnostic.count(b'\n') == 1 and diagnostic.endswith(b'\n')
    assert option.encode() in diagnostic


@pytest.fixture(scope='session', autouse=True)
def host_unchanged():
    '''No test may change the host's unit directory, mounts or accounts.'''
    before = slotrig.host_snapshot()
    yield
    after = slotrig.host_snapshot()
    for key in before:
        assert after[key] == before[key], f'host {key} changed during the tests'


@pytest.fixture(scope='session')
def manager_session(tmp_path_factory):
    with slotrig.ManagerRig(tmp_path_factory.mktemp('bus')) as rig:
        yield rig


@pytest.fixture
def rig(manager_session):
    manager_session.reset()
    return manager_session


@pytest.fixture
def sandbox(tmp_path):
    return slotrig.Sandbox(tmp_path)


@pytest.fixture(scope='session')
def slotbind_path():
    return program('slotbind')


@pytest.fixture(scope='session')
def slotunbind_path():
    return program('slotunbind')


def _runner(path, sandbox, rig):
    def run(*args, datadir=None, bus=None, **kw):
        env = dict(kw.pop('env', {}))
        env['KRD_DATADIR'] = datadir
        return sandbox.run([path, *args], bus=rig.address if bus is None else bus,
                           env=env, **kw)
    return run


@pytest.fixture
def slotbind(slotbind_path, sandbox, rig):
    '''slotbind(*args, datadir=None, bus=None, env=, umask=, user=, timeout=)'''
    return _runner(slotbind_path, sandbox, rig)


@pytest.fixture
def slotunbind(slotunbind_path, sandbox, rig):
    '''slotunbind(*args, datadir=None, bus=None, env=, umask=, user=, timeout=)'''
    return _runner(slotunbind_path, sandbox, rig)
