'''slotbind as a process: command line, unit file, conversation with the manager.'''

import concurrent.futures
import os
import shlex
import shutil
import stat

import pytest

import slotrig
from conftest import (BIND_USAGE, NAMING, NO_BUS, describe, expect,
                      expect_diagnostic_then_usage, unit_text)

UNIT = 'opt-korandi-data-filestore-7.mount'
UNIT_PATH = '/etc/systemd/system/' + UNIT
SOURCE = b'/opt/korandi/data/filestore/7'
TARGET = '/srv/share'
WANTS = '/etc/systemd/system/multi-user.target.wants/' + UNIT
FULL_SEQUENCE = [
    {'member': 'Subscribe', 'signature': '', 'args': []},
    {'member': 'Reload', 'signature': '', 'args': []},
    {'member': 'EnableUnitFiles', 'signature': 'asbb', 'args': [[UNIT], False, False]},
    {'member': 'Reload', 'signature': '', 'args': []},
    {'member': 'StartUnit', 'signature': 'ss', 'args': [UNIT, 'replace']},
]
VERBOSE_SUCCESS = (f'wrote unit file: {UNIT_PATH}\n'
                   f'symlink: {WANTS} -> /etc/systemd/system/{UNIT}\n'
                   f'mount unit {UNIT} enabled and started\n')
DEFAULT_UNIT = unit_text(7, TARGET.encode(), SOURCE)


def written(sandbox, name=UNIT):
    return (sandbox.unit_dir / name).read_bytes()


def assert_untouched(sandbox, rig):
    assert sandbox.unit_files() == []
    assert rig.calls() == []


# Command line

@pytest.mark.parametrize('args', [[], ['7'], ['7', TARGET, '/srv/other']],
                         ids=['none', 'one', 'three'])
def test_wrong_operand_count_prints_usage(slotbind, slotbind_path, sandbox, rig, args):
    expect(slotbind(*args), 1, BIND_USAGE.format(prog=slotbind_path))
    assert_untouched(sandbox, rig)


@pytest.mark.parametrize('args, option', [
    (['-h', '7', TARGET], 'h'),
    (['--help', '7', TARGET], 'help'),
    (['--verbose=1', '7', TARGET], 'verbose'),
    (['-1', TARGET], '1'),                   # a negative slot reads as an option
    (['7', TARGET, '-x'], 'x'),
    (['-vx', '7', TARGET], 'x'),
])
def test_bad_option_gets_diagnostic_then_usage(slotbind, slotbind_path, sandbox, rig,
                                               args, option):
    expect_diagnostic_then_usage(slotbind(*args), BIND_USAGE.format(prog=slotbind_path), option)
    assert_untouched(sandbox, rig)


@pytest.mark.parametrize('args, verbose', [
    (['7', TARGET], False),
    (['-v', '-q', '7', TARGET], False),
    (['-vq', '7', TARGET], False),
    (['--verbose', '--quiet', '7', TARGET], False),
    (['-q', '-v', '7', TARGET], True),
    (['-qv', '7', TARGET], True),
    (['--verb', '7', TARGET], True),
    (['--q', '-v', '7', TARGET, '--qu'], False),
    (['7', TARGET, '-v'], True),
    (['7', '-v', TARGET], True),
    (['-v', '--', '7', TARGET], True),
])
def test_verbosity_last_option_wins(slotbind, sandbox, rig, args, verbose):
    expect(slotbind(*args), 0, VERBOSE_SUCCESS if verbose else '')
    assert written(sandbox) == DEFAULT_UNIT
    assert rig.calls() == FULL_SEQUENCE


# The slot argument (after "--", so that a leading "-" reaches the slot test)

@pytest.mark.parametrize('arg, slot', [
    ('7', 7), ('07', 7), ('+7', 7), (' 7', 7), ('\t7', 7), ('0', 0), ('99', 99), ('-0', 0),
    ('0000000000000000000000042', 42),
])
def test_accepted_slot_arguments(slotbind, sandbox, rig, arg, slot):
    expect(slotbind('--', arg, TARGET), 0, '')
    name = f'opt-korandi-data-filestore-{slot}.mount'
    assert sandbox.unit_files() == [name]
    assert written(sandbox, name) == unit_text(slot, TARGET.encode(),
                                               b'/opt/korandi/data/filestore/%d' % slot)
    assert rig.calls()[4]['args'] == [name, 'replace']


@pytest.mark.parametrize('arg, message', [
    ('100', 'slot out of range (must be 0-99): 100\n'),
    ('-1', 'slot out of range (must be 0-99): -1\n'),
    # 2**32 + 7 and the long limits: a conversion narrowed to int would accept them
    ('4294967303', 'slot out of range (must be 0-99): 4294967303\n'),
    ('9223372036854775807', 'slot out of range (must be 0-99): 9223372036854775807\n'),
    ('-9223372036854775808', 'slot out of range (must be 0-99): -9223372036854775808\n'),
    ('9' * 20, 'invalid slot: ' + '9' * 20 + '\n'),
    ('-9223372036854775809', 'invalid slot: -9223372036854775809\n'),
    ('', 'invalid slot: \n'),
    ('x', 'invalid slot: x\n'),
    ('7x', 'invalid slot: 7x\n'),
    ('7 ', 'invalid slot: 7 \n'),
    ('0x7', 'invalid slot: 0x7\n'),
    ('1.5', 'invalid slot: 1.5\n'),
    ('+', 'invalid slot: +\n'),
    ('%s%n', 'invalid slot: %s%n\n'),
])
def test_rejected_slot_arguments(slotbind, sandbox, rig, arg, message):
    expect(slotbind('--', arg, TARGET), 1, message)
    assert_untouched(sandbox, rig)


# Target and data directory checks, and the order in which they are reported

TRAILING = 'target must not end with a backslash or white space\n'
NOT_A_DIRECTORY = 'target must be a directory\n'
REALPATH = 'target must be given as realpath prints it\n'
# Paths of exactly 4095 and 4096 bytes, of 255-byte names.
LONGEST_TARGET = ('/' + 'd' * 254) * 16 + '/' + 'e' * 14


@pytest.mark.parametrize('args, datadir, message', [
    (['7', 'srv/share'], None, 'target must be a fully-qualified path\n'),
    (['7', ''], None, 'target must be a fully-qualified path\n'),
    (['7', 'srv\n/share'], None, 'target must be a fully-qualified path\n'),
    (['7', '/srv/a\nb'], None, 'target must not contain a line break\n'),
    (['7', '/srv/a\rb'], None, 'target must not contain a line break\n'),
    (['7', '/srv/share\n'], None, 'target must not contain a line break\n'),
    (['--', '7', '-v'], None, 'target must be a fully-qualified path\n'),
    (['7', '/srv/share\\'], None, TRAILING),
    (['7', '/srv/share '], None, TRAILING),
    (['7', '/srv/share\t'], None, TRAILING),
    (['7', '/ '], None, TRAILING),
    (['7', '/srv/a\nb\\'], None, 'target must not contain a line break\n'),
    (['7', '/etc/passwd'], None, NOT_A_DIRECTORY),
    (['7', '/dev/null'], None, NOT_A_DIRECTORY),
    # Forms that the manager refuses to load, or to enable.
    (['7', '/srv/a/../b'], None, REALPATH),
    (['7', '/srv/..'], None, REALPATH),
    (['7', '/srv/a/../'], None, REALPATH),
    (['7', '/..'], None, REALPATH),
    (['7', '/etc/../etc/passwd'], None, REALPATH),
    (['7', '/srv/' + 'n' * 256], None, REALPATH),
    (['7', LONGEST_TARGET + 'f'], None, REALPATH),
    (['7', b'/srv/caf\xe9'], None, REALPATH),
    (['7', b'/srv/\xc0\xaf'], None, REALPATH),
    (['7', b'/srv/\xed\xa0\x80'], None, REALPATH),
    (['7', b'/srv/\xf4\x90\x80\x80'], None, REALPATH),
    (['7', b'/srv/\xe2\x82'], None, REALPATH),
    (['7', '/srv/../b\n'], None, 'target must not contain a line break\n'),
    (['7', '/srv/.. '], None, TRAILING),
    (['100', '/srv/..'], None, 'slot out of range (must be 0-99): 100\n'),
    (['7', '/srv/..'], b'data', REALPATH),
    (['100', '/srv/share\\'], None, 'slot out of range (must be 0-99): 100\n'),
    (['x', '/etc/passwd'], None, 'invalid slot: x\n'),
    (['100', 'srv/share'], None, 'slot out of range (must be 0-99): 100\n'),
    (['x', ''], b'data', 'invalid slot: x\n'),
    (['7', 'srv/share'], b'data', 'target must be a fully-qualified path\n'),
    (['7', '/srv/a\nb'], b'data', 'target must not contain a line break\n'),
    (['7', '/srv/share '], b'data', TRAILING),
    (['7', '/etc/passwd'], b'data', NOT_A_DIRECTORY),
    (['7', TARGET], b'data', 'bad setup\n'),
    (['7', TARGET], b'./data', 'bad setup\n'),
    (['7', TARGET], b'/da\nta', 'bad setup\n'),
    (['7', TARGET], b'/data\r', 'bad setup\n'),
    (['7', TARGET], b'/srv/../data', 'failed to derive unit name from /srv/../data/filestore/7\n'),
    (['7', TARGET], b'/srv/data/..', 'failed to derive unit name from /srv/data/../filestore/7\n'),
    (['7', TARGET], b'/..//x', 'failed to derive unit name from /..//x/filestore/7\n'),
])
def test_checks_fail_before_anything_is_written(slotbind, sandbox, rig, args, datadir, message):
    expect(slotbind(*args, datadir=datadir), 1, message)
    assert_untouched(sandbox, rig)


@pytest.mark.parametrize('datadir', [None, b''], ids=['unset', 'empty'])
def test_default_data_directory(slotbind, sandbox, datadir):
    expect(slotbind('7', TARGET, datadir=datadir), 0, '')
    assert written(sandbox) == DEFAULT_UNIT


@pytest.mark.parametrize('datadir, slot, source, unit', NAMING)
def test_naming_table(slotbind, sandbox, rig, datadir, slot, source, unit):
    expect(slotbind(str(slot), TARGET, datadir=datadir), 0, '')
    assert sandbox.unit_files() == [unit.decode()]
    assert written(sandbox, unit.decode()) == unit_text(slot, TARGET.encode(),
                                                        source.replace(b'%', b'%%'))
    calls = rig.calls()
    assert calls[2]['args'] == [[unit.decode()], False, False]
    assert calls[4]['args'] == [unit.decode(), 'replace']


# The unit file

@pytest.mark.parametrize('datadir, target, name, what, where', [
    (None, b'/srv/share', UNIT, b'/srv/share', SOURCE),
    (None, b'/srv/50%off', UNIT, b'/srv/50%%off', SOURCE),
    (None, b'/%%/%s%d%', UNIT, b'/%%%%/%%s%%d%%', SOURCE),
    (None, b'/srv/my share\\x2d', UNIT, b'/srv/my share\\x2d', SOURCE),
    (None, b'/srv/share/', UNIT, b'/srv/share/', SOURCE),
    (None, b'/', UNIT, b'/', SOURCE),
    (None, '/srv/dä\ttä'.encode(), UNIT, '/srv/dä\ttä'.encode(), SOURCE),
    # Forms that the manager loads and mounts as the kernel reads them.
    (None, b'/srv/./share', UNIT, b'/srv/./share', SOURCE),
    (None, b'/srv//share', UNIT, b'/srv//share', SOURCE),
    (None, b'/srv/share/.', UNIT, b'/srv/share/.', SOURCE),
    (None, b'/srv/...', UNIT, b'/srv/...', SOURCE),
    (None, b'/srv/..a/b..', UNIT, b'/srv/..a/b..', SOURCE),
    (None, '/srv/\U0001f4c1'.encode(), UNIT, '/srv/\U0001f4c1'.encode(), SOURCE),
    (None, b'/srv/' + b'n' * 255, UNIT, b'/srv/' + b'n' * 255, SOURCE),
    (None, LONGEST_TARGET.encode(), UNIT, LONGEST_TARGET.encode(), SOURCE),
    (b'/data/', b'/srv/share', 'data-filestore-7.mount', b'/srv/share', b'/data//filestore/7'),
    (b'/data%1', b'/srv/share', 'data\\x251-filestore-7.mount', b'/srv/share',
     b'/data%%1/filestore/7'),
], ids=['plain', 'percent', 'percents', 'space-backslash', 'trailing-slash', 'root',
        'high-bytes', 'dot', 'double-slash', 'trailing-dot', 'three-dots', 'dots-in-names',
        'four-byte-utf8', 'name-255', 'path-4095', 'datadir-slash', 'datadir-percent'])
def test_unit_file_bytes(slotbind, sandbox, datadir, target, name, what, where):
    expect(slotbind('7', target, datadir=datadir), 0, '')
    assert sandbox.unit_files() == [name]
    assert written(sandbox, name) == unit_text(7, what, where)


@pytest.mark.parametrize('target, line', [
    (b'/srv/share', b'/srv/share'),
    (b'/srv/-lead', b'/srv/-lead'),
    (b'/srv/50%off', b'/srv/50%%off'),
    ('/srv/d\u00e4t\u20ac\U0001f4c1'.encode(), '/srv/d\u00e4t\u20ac\U0001f4c1'.encode()),
    (b'/srv/my target', b'"/srv/my target"'),
    (b'/srv/tab\there', b'"/srv/tab\there"'),
    (b'/srv/say "hi"', b'"/srv/say \\"hi\\""'),
    (b"/srv/it's", b'"/srv/it\'s"'),
    (b'/srv/a\\b', b'"/srv/a\\\\b"'),
    (b'/srv/50% "x"\\y', b'"/srv/50%% \\"x\\"\\\\y"'),
], ids=['plain', 'leading-dash', 'percent', 'utf8', 'space', 'tab', 'double-quote',
        'single-quote', 'backslash', 'all'])
def test_requires_mounts_for_is_quoted_where_the_manager_would_split(slotbind, sandbox,
                                                                    target, line):
    # The manager reads this line as a list, split at blanks, with quotes and
    # backslashes as quoting; What= and Where= take the bytes as they are.
    expect(slotbind('7', target), 0, '')
    lines = written(sandbox).split(b'\n')
    assert lines[2] == b'RequiresMountsFor=' + line
    assert lines[5] == b'What=' + target.replace(b'%', b'%%')


@pytest.mark.parametrize('umask, old_mode', [
    (0o000, None), (0o077, None), (0o022, None), (0o000, 0o666), (0o022, 0o600), (0o000, 0o4777),
])
def test_unit_file_ends_0644_whatever_the_umask(slotbind, sandbox, umask, old_mode):
    path = sandbox.unit_dir / UNIT
    if old_mode is not None:
        path.write_bytes(b'[Unit]\nDescription=an older, much longer unit file\n' * 40)
        os.chmod(path, old_mode)
    expect(slotbind('7', TARGET, umask=umask), 0, '')
    st = path.stat()
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o644, 0, 0)
    assert path.read_bytes() == DEFAULT_UNIT


def _null_device(path):
    # Our own node for the null device (1, 3), world-writable like the real
    # one: a mode change shows on this inode and never on the host's.
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.chmod(path, 0o666)


def _device_at_unit_path(sandbox):
    _null_device(sandbox.unit_dir / UNIT)
    return sandbox.unit_dir / UNIT


def _masked_unit(sandbox):
    # What "systemctl mask" leaves: the unit file a link to a null device.
    # The link names the node as the program sees it inside its namespace.
    _null_device(sandbox.etc_systemd / 'null')
    (sandbox.unit_dir / UNIT).symlink_to('/etc/systemd/null')
    return sandbox.etc_systemd / 'null'


@pytest.mark.parametrize('prepare', [_device_at_unit_path, _masked_unit],
                         ids=['device', 'masked'])
def test_unit_file_mode_forced_only_on_a_regular_file(slotbind, sandbox, rig, prepare):
    device = prepare(sandbox)
    # Written through, not renamed over: a rename would unmask the unit.  A
    # device holds no mount unit, so nothing is mounted and the run says so.
    expect(slotbind('7', TARGET, umask=0o077), 1,
           f'slot 7 does not show {TARGET} after the start job\n')
    st = os.stat(device)
    assert (stat.S_ISCHR(st.st_mode), stat.S_IMODE(st.st_mode)) == (True, 0o666)
    assert st.st_rdev == os.makedev(1, 3)
    assert rig.calls() == FULL_SEQUENCE


@pytest.mark.parametrize('behaviour, status', [
    ({}, 0),
    ({'StartUnit': {'result': 'failed'}}, 1),
    ({'StartUnit': {'error': 'org.freedesktop.systemd1.NoSuchUnit', 'message': 'no'}}, 1),
    ({'EnableUnitFiles': {'error': 'org.freedesktop.DBus.Error.InvalidArgs', 'message': 'no'}},
     1),
], ids=['bound', 'job-failed', 'start-refused', 'enable-refused'])
def test_no_unit_file_change_is_left_without_a_reload(slotbind, rig, behaviour, status):
    # systemd 257 marks units as changed on disk after an enable that no
    # reload follows, until the next reload; systemctl enable reloads.
    rig.configure(behaviour)
    for run in ('first', 'again'):
        assert slotbind('7', TARGET).status == status, run
        assert not rig.need_daemon_reload(), run


def test_second_run_replaces_the_unit_file(slotbind, sandbox, rig):
    expect(slotbind('7', '/srv/a-much-longer-first-target/with/depth'), 0, '')
    expect(slotbind('7', '/x'), 0, '')
    assert sandbox.unit_files() == [UNIT]
    assert written(sandbox) == unit_text(7, b'/x', SOURCE)
    assert rig.calls() == FULL_SEQUENCE * 2


# What the manager will find: the target and the slot directory

@pytest.fixture
def tree(tmp_path):
    '''A data directory whose slot 7 is a plain directory, and targets beside it.'''
    root = tmp_path / 'fs'
    for name in ('data/filestore/7', 'A/sub', 'B', 'my dir', 'a\\b'):
        (root / name).mkdir(parents=True)
    (root / 'file').write_text('a file\n')
    (root / 'file ').write_text('a file\n')
    (root / 'link-to-A').symlink_to(root / 'A')
    (root / 'link-to-file').symlink_to(root / 'file')
    (root / 'dangling').symlink_to(root / 'nowhere')
    return root


def slot_setup(tree, mount):
    '''Shell code that puts `mount` on slot 7 inside the run's namespace:
    None leaves the slot directory plain, "absent" removes it, "tmpfs" mounts
    a tmpfs, and a path below the tree is bound there.'''
    slot_dir = tree / 'data/filestore/7'
    if mount is None:
        return ''
    if mount == 'absent':
        slot_dir.rmdir()
        return ''
    if mount == 'tmpfs':
        return shlex.join(['mount', '-t', 'tmpfs', 'foreign', str(slot_dir)])
    return shlex.join(['mount', '--bind', str(tree / mount), str(slot_dir)])


def in_use(tree):
    return f'slot 7 is already in use: {tree}/data/filestore/7 is a mount point\n'


# (what is on slot 7, target below the tree, message)
REFUSED = [
    (None, 'A\\', lambda tree: TRAILING),
    (None, 'A ', lambda tree: TRAILING),
    (None, 'A\t', lambda tree: TRAILING),
    (None, 'file ', lambda tree: TRAILING),        # blank reported before the file
    (None, 'file', lambda tree: NOT_A_DIRECTORY),
    (None, 'link-to-file', lambda tree: NOT_A_DIRECTORY),
    ('A', 'file', lambda tree: NOT_A_DIRECTORY),   # target reported before the slot
    ('tmpfs', 'A', in_use),
    ('tmpfs', 'missing', in_use),
    ('B', 'A', in_use),                            # same file system, other directory
    ('A/sub', 'A', in_use),
    ('A', 'A/sub', in_use),
    ('A', 'B', in_use),
]


@pytest.mark.parametrize('mount, target, message', REFUSED,
                         ids=[f'{m}:{t}' for m, t, _ in REFUSED])
def test_refused_before_anything_is_written(slotbind, sandbox, rig, tree, mount, target,
                                            message):
    # The slot was bound before; its unit file must stay exactly as it was.
    expect(slotbind('7', str(tree / 'A'), datadir=bytes(tree / 'data')), 0, '')
    before = unit_dir_state(sandbox)
    rig.reset()

    res = slotbind('7', f'{tree}/{target}', datadir=bytes(tree / 'data'),
                   setup=slot_setup(tree, mount))

    expect(res, 1, message(tree))
    assert unit_dir_state(sandbox) == before
    assert rig.calls() == []


def through_a_link(datadir):
    return f'slot 7 cannot be mounted: {datadir}/filestore/7 goes through a symbolic link\n'


def _store_with_linked_filestore(tree):
    (tree / 'store').mkdir()
    (tree / 'store/filestore').symlink_to(tree / 'data/filestore')


def _store_with_linked_slot(tree, to):
    (tree / 'store/filestore').mkdir(parents=True)
    (tree / 'store/filestore/7').symlink_to(to)


# The manager refuses to mount on a path with a link in it, but only when it
# starts the unit, after the file has been written and the unit enabled.
# (data directory below the tree, what to make first)
THROUGH_A_LINK = [
    pytest.param('linked-data', lambda t: (t / 'linked-data').symlink_to(t / 'data'),
                 id='data-directory'),
    pytest.param('up/data', lambda t: (t / 'up').symlink_to('.'), id='relative-above'),
    pytest.param('store', _store_with_linked_filestore, id='filestore'),
    pytest.param('store', lambda t: _store_with_linked_slot(t, t / 'A'), id='slot-directory'),
    pytest.param('store', lambda t: _store_with_linked_slot(t, 'nowhere'), id='dangling-slot'),
    pytest.param('dangling/data', lambda t: None, id='dangling-above-missing'),
    pytest.param('link-to-A', lambda t: None, id='missing-below-the-link'),
]


@pytest.mark.parametrize('datadir, prepare', THROUGH_A_LINK)
def test_slot_through_a_symbolic_link_is_refused(slotbind, sandbox, rig, tree, datadir,
                                                 prepare):
    prepare(tree)
    expect(slotbind('7', str(tree / 'A'), datadir=f'{tree}/{datadir}'.encode()),
           1, through_a_link(f'{tree}/{datadir}'))
    assert_untouched(sandbox, rig)


@pytest.mark.parametrize('datadir, target, mount, message', [
    ('linked-data/..', 'A', None,
     lambda tree: f'failed to derive unit name from {tree}/linked-data/../filestore/7\n'),
    ('linked-data', 'file', None, lambda tree: NOT_A_DIRECTORY),
    ('linked-data', 'A ', None, lambda tree: TRAILING),
    ('linked-data', 'A', 'tmpfs', lambda tree: through_a_link(f'{tree}/linked-data')),
], ids=['naming-first', 'target-first', 'blank-first', 'link-before-in-use'])
def test_link_check_order(slotbind, sandbox, rig, tree, datadir, target, mount, message):
    (tree / 'linked-data').symlink_to(tree / 'data')
    expect(slotbind('7', f'{tree}/{target}', datadir=f'{tree}/{datadir}'.encode(),
                    setup=slot_setup(tree, mount)),
           1, message(tree))
    assert_untouched(sandbox, rig)


@pytest.mark.parametrize('datadir, started', [
    ('data', True),
    ('/./data//', True),           # spelled otherwise, still no link
    ('new/data', True),            # missing parents: the manager creates them
    ('file/data', False),          # no link either; the manager's start fails on it
], ids=['canonical', 'unnormalised', 'missing-parents', 'below-a-file'])
def test_slot_without_a_link_goes_through(slotbind, sandbox, rig, tree, datadir, started):
    (tree / 'linked-data').symlink_to(tree / 'data')
    res = slotbind('7', f'{tree}/link-to-A', datadir=f'{tree}/{datadir}'.encode())
    [name] = sandbox.unit_files()
    if started:
        expect(res, 0, '')
    else:
        expect(res, 1, f'unit {name} failed to start: job result=failed\n')
    assert written(sandbox, name) == unit_text(7, f'{tree}/link-to-A'.encode(),
                                               f'{tree}/{datadir}/filestore/7'.encode())
    assert rig.members() == ['Subscribe', 'Reload', 'EnableUnitFiles', 'Reload', 'StartUnit']


def test_slot_check_comes_after_the_naming_steps(slotbind, sandbox, rig, tree):
    (tree / 'data/x').mkdir()
    datadir = f'{tree}/data/x/..'
    expect(slotbind('7', str(tree / 'B'), datadir=datadir.encode(),
                    setup=slot_setup(tree, 'A')),
           1, f'failed to derive unit name from {datadir}/filestore/7\n')
    assert_untouched(sandbox, rig)


@pytest.mark.parametrize('mount, target', [
    (None, 'my dir'),
    (None, 'a\\b'),
    (None, 'missing'),
    (None, 'dangling'),
    (None, 'link-to-A'),
    ('absent', 'A'),
    ('A', 'A'),                    # the re-run of an earlier bind
    ('A', 'A/'),
    ('A', 'link-to-A'),
    ('A/sub', 'link-to-A/sub'),
])
def test_goes_through(slotbind, sandbox, rig, tree, mount, target):
    res = slotbind('7', f'{tree}/{target}', datadir=bytes(tree / 'data'),
                   setup=slot_setup(tree, mount))
    expect(res, 0, '')
    [name] = sandbox.unit_files()
    assert written(sandbox, name) == unit_text(7, f'{tree}/{target}'.encode(),
                                               b'%s/data/filestore/7' % bytes(tree))
    assert rig.members() == ['Subscribe', 'Reload', 'EnableUnitFiles', 'Reload', 'StartUnit']


def test_target_that_cannot_exist_is_left_to_the_manager(slotbind, sandbox, rig, tree):
    # Nothing can be created below a regular file: the manager's start fails.
    res = slotbind('7', f'{tree}/file/below', datadir=bytes(tree / 'data'))
    [name] = sandbox.unit_files()
    expect(res, 1, f'unit {name} failed to start: job result=failed\n')
    assert rig.members() == ['Subscribe', 'Reload', 'EnableUnitFiles', 'Reload', 'StartUnit']


def _no_unit_dir(sandbox):
    shutil.rmtree(sandbox.unit_dir)


def _directory_at_unit_path(sandbox):
    (sandbox.unit_dir / UNIT).mkdir()


def _full_device_at_unit_path(sandbox):
    # A private node for the "full" device (1, 7): opening works, every write
    # fails with ENOSPC.  It is our own inode, so whatever the program does to
    # its mode stays in the sandbox.
    os.mknod(sandbox.unit_dir / UNIT, 0o600 | stat.S_IFCHR, os.makedev(1, 7))


def _root_owned_world_writable_unit_file(sandbox):
    # A caller who is not root may open this file, but not change its mode.
    path = sandbox.unit_dir / UNIT
    path.write_bytes(b'[Unit]\nDescription=the unit file as it was\n')
    os.chmod(path, 0o666)


def _identical_unit_file(sandbox):
    # Already what the run would write; a caller who is not root still fails
    # at the unit file rather than going on to the manager.
    path = sandbox.unit_dir / UNIT
    path.write_bytes(DEFAULT_UNIT)
    os.chmod(path, 0o644)


def unit_dir_state(sandbox):
    '''Every entry of the unit directory: type and mode, device, bytes.'''
    if not sandbox.unit_dir.is_dir():
        return None
    state = {}
    for name in sandbox.unit_files():
        st = os.lstat(sandbox.unit_dir / name)
        data = (sandbox.unit_dir / name).read_bytes() if stat.S_ISREG(st.st_mode) else None
        state[name] = (st.st_mode, st.st_rdev, st.st_uid, data)
    return state


LONG_DATADIR = '/' + 'a' * 300          # a unit name over the 255-byte limit
LONG_PATH = f'/etc/systemd/system/{"a" * 300}-filestore-7.mount'
# A unit name one byte over the limit: its dot-named temporary would fit.
JUST_OVER_DATADIR = '/' + 'a' * 238
JUST_OVER_PATH = f'/etc/systemd/system/{"a" * 238}-filestore-7.mount'
NOBODY = 65534


@pytest.mark.parametrize('prepare, readonly, datadir, user, message', [
    (_no_unit_dir, False, None, None,
     f'failed to open {UNIT_PATH} for writing: No such file or directory\n'),
    (_directory_at_unit_path, False, None, None,
     f'failed to open {UNIT_PATH} for writing: Is a directory\n'),
    (None, True, None, None, f'failed to open {UNIT_PATH} for writing: Read-only file system\n'),
    (None, False, LONG_DATADIR, None,
     f'failed to open {LONG_PATH} for writing: File name too long\n'),
    (None, False, JUST_OVER_DATADIR, None,
     f'failed to open {JUST_OVER_PATH} for writing: File name too long\n'),
    # Neither the slot's lock nor the new file can be made in root's
    # directories; the run goes on to the unit file and fails there.
    (_root_owned_world_writable_unit_file, False, None, NOBODY,
     f'failed to open {UNIT_PATH} for writing: Permission denied\n'),
    (_identical_unit_file, False, None, NOBODY,
     f'failed to open {UNIT_PATH} for writing: Permission denied\n'),
    (_full_device_at_unit_path, False, None, None, f'failed to write {UNIT_PATH}\n'),
], ids=['no-directory', 'directory', 'read-only', 'name-too-long', 'name-just-too-long',
        'not-root',
        'not-root-identical', 'disk-full'])
def test_unit_file_write_failures(slotbind, sandbox, rig, prepare, readonly, datadir, user,
                                  message):
    if prepare:
        prepare(sandbox)
    before = unit_dir_state(sandbox)
    expect(slotbind('-v', '7', TARGET, readonly=readonly, datadir=datadir, user=user), 1,
           message)
    # Nothing was written, so whatever stood there is still there as it was.
    assert unit_dir_state(sandbox) == before
    assert rig.calls() == []


# The conversation with the manager

def test_no_bus_fails_after_writing(slotbind, sandbox):
    expect(slotbind('7', TARGET, bus=NO_BUS), 1,
           'failed to connect to system bus: No such file or directory\n')
    assert written(sandbox) == DEFAULT_UNIT


ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'
INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'
NO_SUCH_UNIT = 'org.freedesktop.systemd1.NoSuchUnit'
ODD_ERROR = 'org.korandi.Test.OddError'       # unknown to sd-bus: EIO
BAD_READ = os.strerror(6)                     # ENXIO, what sd-bus gives a body of the wrong type


def _failed_to_start(result):
    return f'unit {UNIT} failed to start: job result={result}\n'


MANAGER_FAULTS = [
    ({'Subscribe': {'error': ACCESS_DENIED, 'message': 'not you'}}, 'Subscribe failed: not you\n', 1),
    ({'Subscribe': {'error': ACCESS_DENIED}}, 'Subscribe failed: Permission denied\n', 1),
    ({'Reload': {'error': ODD_ERROR, 'message': '%s%s%n'}}, 'Reload failed: %s%s%n\n', 2),
    ({'Reload': {'error': ODD_ERROR}}, 'Reload failed: Input/output error\n', 2),
    ({'EnableUnitFiles': {'error': INVALID_ARGS, 'message': f'Unit file {UNIT} does not exist.'}},
     f'EnableUnitFiles failed: Unit file {UNIT} does not exist.\n', 3),
    ({'EnableUnitFiles': {'error': INVALID_ARGS}}, 'EnableUnitFiles failed: Invalid argument\n', 3),
    ({'EnableUnitFiles': {'reply': {'signature': 's', 'args': ['symlink']}}}, '', 3),
    ({'EnableUnitFiles': {'reply': {'signature': 'b', 'args': [True]}}}, '', 3),
    ({'EnableUnitFiles': {'reply': {'signature': 'a(sss)', 'args': [[['a', 'b', 'c']]]}}}, '', 3),
    ({'EnableUnitFiles': {'reply': {'signature': 'ba(ss)', 'args': [False, [['a', 'b']]]}}}, '', 3),
    ({'EnableUnitFiles': {'reply': {}}}, '', 3),
    ({'StartUnit': {'error': NO_SUCH_UNIT, 'message': f'Unit {UNIT} not found.'}},
     f'StartUnit failed: Unit {UNIT} not found.\n', 5),
    ({'StartUnit': {'error': NO_SUCH_UNIT}}, 'StartUnit failed: No such file or directory\n', 5),
    ({'StartUnit': {'reply': {'signature': 's', 'args': ['/org/freedesktop/systemd1/job/1']}}},
     f'failed to parse StartUnit reply: {BAD_READ}\n', 5),
    ({'StartUnit': {'reply': {'signature': 'u', 'args': [1]}}},
     f'failed to parse StartUnit reply: {BAD_READ}\n', 5),
    ({'StartUnit': {'reply': {}}}, f'failed to parse StartUnit reply: {BAD_READ}\n', 5),
    ({'StartUnit': {'result': 'failed'}}, _failed_to_start('failed'), 5),
    ({'StartUnit': {'result': 'dependency', 'timing': 'before'}}, _failed_to_start('dependency'), 5),
    ({'StartUnit': {'result': 'canceled', 'timing': 'late', 'delay': 0.3}},
     _failed_to_start('canceled'), 5),
    ({'StartUnit': {'result': ''}}, _failed_to_start(''), 5),
    ({'StartUnit': {'result': 'don'}}, _failed_to_start('don'), 5),
    ({'StartUnit': {'result': 'donex'}}, _failed_to_start('donex'), 5),
    ({'StartUnit': {'result': 'Done'}}, _failed_to_start('Done'), 5),
    ({'StartUnit': {'result': '%s%n'}}, _failed_to_start('%s%n'), 5),
    # other jobs that end "done" must not stand in for ours
    ({'StartUnit': {'result': 'failed', 'others': ['done', 'done']}}, _failed_to_start('failed'), 5),
    # a body that does not read as "uoss" must leave the record as it was
    ({'StartUnit': {'result': 'timeout', 'malformed': True}}, _failed_to_start('timeout'), 5),
    # the reload after the enable, as systemctl enable makes it
    ({'Reload': {'error': ODD_ERROR, 'message': 'second', 'from_call': 2}},
     'Reload failed: second\n', 4),
]


@pytest.mark.parametrize('behaviour, message, calls', MANAGER_FAULTS,
                         ids=[describe(b) for b, _, _ in MANAGER_FAULTS])
def test_manager_faults(slotbind, sandbox, rig, behaviour, message, calls):
    rig.configure(behaviour)
    expect(slotbind('7', TARGET), 1, message)
    assert rig.calls() == FULL_SEQUENCE[:calls], 'nothing may follow the first failure'
    assert written(sandbox) == DEFAULT_UNIT


@pytest.mark.parametrize('job', [
    {'timing': 'after'},
    {'timing': 'late'},
    {'timing': 'before', 'others': ['failed']},
    {'others': ['failed', 'canceled', 'dependency']},
    {'timing': 'late', 'delay': 0.2, 'others': ['failed']},
    {'malformed': True},
    {'malformed': True, 'timing': 'before'},
    # The 30 s count from the reply: the job ends 35 s after the call.  (The
    # reply itself must come within sd-bus's own 25 s call time-out.)
    {'reply_delay': 20, 'timing': 'late', 'delay': 15},
], ids=describe)
def test_start_job_seen_whenever_it_ends(slotbind, sandbox, rig, job):
    rig.configure({'StartUnit': job})
    expect(slotbind('7', TARGET), 0, '')
    assert rig.calls() == FULL_SEQUENCE


def test_job_that_ends_before_the_reply_is_not_missed(slotbind, rig):
    # The match has to be in place before StartUnit; a client that installs it
    # afterwards never sees this signal and only fails after 30 seconds.
    rig.configure({'StartUnit': {'timing': 'before'}})
    res = slotbind('7', TARGET)
    expect(res, 0, '')
    assert rig.calls() == FULL_SEQUENCE
    # Well short of the 30 s that a missed signal costs, even on a busy machine.
    assert res.elapsed < 20, f'the start job was seen after {res.elapsed:.1f} s'


@pytest.mark.parametrize('changes, carries_install_info', [
    ([], False),
    ([['symlink', WANTS, '/etc/systemd/system/' + UNIT]], True),
    ([['symlink', '/etc/systemd/system/a.target.wants/' + UNIT, '/etc/systemd/system/' + UNIT],
      ['unlink', '/etc/systemd/system/%s%d%n', ''],
      ['', '', '']], False),
], ids=['none', 'one', 'several'])
def test_verbose_success_order(slotbind, rig, changes, carries_install_info):
    rig.configure({'EnableUnitFiles': {'changes': changes,
                                       'carries_install_info': carries_install_info}})
    listed = ''.join(f'{t}: {f} -> {d}\n' for t, f, d in changes)
    expect(slotbind('-v', '7', TARGET), 0,
           f'wrote unit file: {UNIT_PATH}\n{listed}mount unit {UNIT} enabled and started\n')
    expect(slotbind('7', TARGET), 0, '')


def unit_of_slot(slot):
    return f'opt-korandi-data-filestore-{slot}.mount'


TIMED_OUT = f'waiting for start job failed: {os.strerror(110)}\n'
STOPPED = ['CancelJob', 'StopUnit']

# A start job still there after the 30 s wait, and what the manager says to
# its cancel: (slot, the unit's own settings, status, message, the calls
# after StartUnit).  Each row is a slot of its own, and the rows run side by
# side, so that the whole table takes one wait.  Every stop ends the mount
# (see fakemanager.py); a run that failed must leave the slot empty.
CANCELS = [
    (7, {}, 1, TIMED_OUT + f'start job of {unit_of_slot(7)} cancelled\n', STOPPED),
    # The job ended just before the cancel: its signal decides, and the
    # slot is looked at as after any job.
    (8, {'CancelJob': {'finish_first': True}}, 0, '', ['CancelJob']),
    (9, {'CancelJob': {'finish_first': True},
         'StartUnit': {'timing': 'never', 'result': 'failed'}}, 1,
     f'unit {unit_of_slot(9)} failed to start: job result=failed\n', ['CancelJob']),
    # ... or its signal was lost, and only the slot can tell.
    (10, {'CancelJob': {'finish_first': True, 'signal': False}}, 0, '', ['CancelJob']),
    (11, {'CancelJob': {'finish_first': True, 'signal': False},
          'StartUnit': {'timing': 'never', 'mount': False}}, 1,
     f'slot 11 does not show {TARGET} after the start job\n', ['CancelJob']),
    (12, {'CancelJob': {'error': 'org.freedesktop.DBus.Error.AccessDenied',
                        'message': 'Access denied'}}, 1,
     TIMED_OUT + 'CancelJob failed: Access denied\n', STOPPED),
    # The job's mount command was running, as a slow NFS or FUSE mount's is:
    # the cancel ends the job, and the mount would still come 2 s later.
    (13, {'CancelJob': {'running': True, 'delay': 2}}, 1,
     TIMED_OUT + f'start job of {unit_of_slot(13)} cancelled\n', STOPPED),
    # The stop after the cancel fails, and says so.
    (14, {'StopUnit': {'error': 'org.freedesktop.DBus.Error.AccessDenied',
                       'message': 'Access denied'}}, 1,
     TIMED_OUT + f'start job of {unit_of_slot(14)} cancelled\nStopUnit failed: Access denied\n',
     STOPPED),
    (15, {'StopUnit': {'result': 'failed', 'unmount': False}}, 1,
     TIMED_OUT + f'start job of {unit_of_slot(15)} cancelled\n'
     f'unit {unit_of_slot(15)} stop job result=failed\n', STOPPED),
]

# Runs the tool, then looks at its slot once a mount that a cancelled job
# had begun would have come.
LOOK_AFTER = ('"$@"; status=$?; sleep "$KRD_LOOK_AFTER"; '
              'if mountpoint -q "/opt/korandi/data/filestore/$2"; then echo mounted >&2; '
              'else echo empty >&2; fi; exit $status')


def test_start_job_that_outlives_the_wait_is_cancelled(slotbind_path, rig, tmp_path):
    rig.configure({'StartUnit': {'timing': 'never', 'others': ['done']},
                   'StopUnit': {'unmount': True},
                   'units': {unit_of_slot(slot): how for slot, how, _, _, _ in CANCELS}})
    boxes = {slot: slotrig.Sandbox(tmp_path / str(slot)) for slot, _, _, _, _ in CANCELS}
    with concurrent.futures.ThreadPoolExecutor(len(CANCELS)) as pool:
        runs = {slot: pool.submit(box.run, ['/bin/sh', '-c', LOOK_AFTER, 'sh', slotbind_path,
                                            str(slot), TARGET],
                                  bus=rig.address, env={'KRD_LOOK_AFTER': '4'}, timeout=90)
                for slot, box in boxes.items()}
    by_unit = {next(c['args'][0] for c in calls if c['member'] == 'StartUnit'): calls
               for calls in rig.calls_by_sender().values()}
    for slot, _, status, message, after in CANCELS:
        res = runs[slot].result()
        # Row 14 and 15 are what a stop that fails leaves: the slot empty
        # only because nothing was mounted yet.
        expect(res, status, message + ('mounted\n' if status == 0 else 'empty\n'))
        unit = unit_of_slot(slot)
        assert (boxes[slot].unit_dir / unit).read_bytes() == unit_text(
            slot, TARGET.encode(), b'/opt/korandi/data/filestore/%d' % slot)
        calls = by_unit[unit]
        assert [c['member'] for c in calls] == ['Subscribe', 'Reload', 'EnableUnitFiles',
                                                'Reload', 'StartUnit'] + after, calls
        assert calls[5]['signature'] == 'u'
        if after == STOPPED:
            assert calls[6]['args'] == [unit, 'replace'], calls
        # The deadline is 30 s; the wait notices it within about a second
        # (more on a machine whose cores are all busy); the look after it
        # takes 4 s more.
        assert 33.5 <= res.elapsed < 64, f'the wait ended after {res.elapsed:.1f} s'


# Ctrl-C, a plain kill and a hang-up while the start job waits (no JobRemoved
# comes) or runs (its mount command goes on after a cancel): the run cancels
# the job, stops the unit and ends with status 1; the slot is left empty.
# The signal goes out once the manager has seen the StartUnit call.
SIGNAL_DURING_WAIT = ('env --default-signal "$@" & run=$!; i=0; '
                      'until busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" call '
                      'org.freedesktop.systemd1 /org/freedesktop/systemd1 '
                      'org.korandi.test.FakeManager Calls 2>/dev/null | grep -q StartUnit; do '
                      '  i=$((i+1)); [ $i -lt 400 ] || { echo "no StartUnit" >&2; exit 2; }; '
                      '  sleep 0.05; done; '
                      'kill -"$KRD_SIGNAL" $run; wait $run; status=$?; sleep 3; '
                      'if mountpoint -q /opt/korandi/data/filestore/7; then echo mounted >&2; '
                      'else echo empty >&2; fi; exit $status')

INTERRUPTIONS = [
    ('INT', {'StartUnit': {'timing': 'never'}}),
    ('TERM', {'StartUnit': {'timing': 'never'}}),
    ('HUP', {'StartUnit': {'timing': 'never'}}),
    ('INT', {'StartUnit': {'timing': 'never'}, 'CancelJob': {'running': True, 'delay': 1.5}}),
    ('TERM', {'StartUnit': {'timing': 'never'}, 'CancelJob': {'running': True, 'delay': 1.5}}),
    # The job ended just as the signal came: the slot is mounted, and the
    # stop takes the mount down again.
    ('INT', {'StartUnit': {'timing': 'never'}, 'CancelJob': {'finish_first': True}}),
]


@pytest.mark.parametrize('sig, behaviour', INTERRUPTIONS,
                         ids=[f'{sig}-{describe(b)}' for sig, b in INTERRUPTIONS])
def test_signal_during_the_start_job_wait_cancels_and_stops(slotbind, rig, sig, behaviour):
    rig.configure(dict(behaviour, StopUnit={'unmount': True}))
    res = slotbind('7', TARGET, env={'KRD_SIGNAL': sig},
                   setup=f'set -- /bin/sh -c {shlex.quote(SIGNAL_DURING_WAIT)} sh "$@"',
                   timeout=40)
    expect(res, 1, f'start job of {UNIT} cancelled on SIG{sig}\nempty\n')
    assert [c['member'] for c in rig.calls()] == [
        'Subscribe', 'Reload', 'EnableUnitFiles', 'Reload', 'StartUnit', 'CancelJob', 'StopUnit']
    assert res.elapsed < 20, f'the run took {res.elapsed:.1f} s to end after the signal'


def test_signal_that_the_caller_ignores_stays_ignored(slotbind, rig):
    # nohup's SIGHUP: the run goes on as if none had come, and binds.
    rig.configure({'StartUnit': {'timing': 'late', 'delay': 2}})
    ignore = ('import os, signal, sys; signal.signal(signal.SIGHUP, signal.SIG_IGN); '
              'os.execv(sys.argv[1], sys.argv[1:])')
    setup = (f'set -- /usr/bin/python3 -c {shlex.quote(ignore)} "$@" && '
             f'set -- /bin/sh -c {shlex.quote(SIGNAL_DURING_WAIT)} sh "$@"')
    res = slotbind('7', TARGET, env={'KRD_SIGNAL': 'HUP'}, setup=setup, timeout=40)
    expect(res, 0, 'mounted\n')
    assert rig.members() == ['Subscribe', 'Reload', 'EnableUnitFiles', 'Reload', 'StartUnit']
