'''slotlist as a process, against the substitute manager.

The real manager's answers are tested in tests/realmanager/test_slotlist.py;
here the manager answers what the test chooses (refusals with and without a
message, replies of the wrong form, rows that no real manager would send), so
that every way slotlist can be told something is seen, in both build trees.
'''

import json
import os

import pytest

from conftest import NO_BUS, UNIT_DIR, program, unit_text

USAGE = ('usage: {prog} [-v|--verbose] [-q|--quiet] [--json] [<slot>...]\n'
         '  -v, --verbose   also print each slot\'s unit and unit file\n'
         '  -q, --quiet     print nothing; the exit status tells\n'
         '      --json      print one JSON object per slot\n')
DATADIR = '/srv/data'


def unit(slot):
    return 'srv-data-filestore-%d.mount' % slot


def unit_row(name, load='loaded', active='active', sub='mounted'):
    return [name, 'x', load, active, sub, '', '/org/freedesktop/systemd1/unit/x', 0, '', '/']


@pytest.fixture
def slotlist(sandbox, rig):
    path = program('slotlist')

    def run(*args, datadir=DATADIR, bus=None, **kw):
        env = dict(kw.pop('env', {}))
        env['KRD_DATADIR'] = datadir
        return sandbox.run([path, *args], bus=rig.address if bus is None else bus,
                           env=env, **kw)
    return run


@pytest.mark.parametrize('args, env, stderr', [
    (['100'], {}, 'slot out of range (must be 0-99): 100\n'),
    (['-1'], {}, None),
    (['--', '-1'], {}, 'slot out of range (must be 0-99): -1\n'),
    (['7x'], {}, 'invalid slot: 7x\n'),
    (['7', ''], {}, 'invalid slot: \n'),
    ([], {'KRD_DATADIR': 'data'}, 'bad setup\n'),
    ([], {'KRD_DATADIR': '/srv/../data'},
     'failed to derive unit name from /srv/../data/filestore/0\n'),
], ids=['out-of-range', 'negative-as-option', 'negative-after-dashes', 'trailing',
        'empty', 'relative-datadir', 'dotdot-datadir'])
def test_refusals_before_the_bus(slotlist, rig, args, env, stderr):
    datadir = env.get('KRD_DATADIR', DATADIR)
    res = slotlist(*args, datadir=datadir)
    assert (res.status, res.stdout) == (2, b'')
    if stderr is None:
        # The option parser's own line, then the usage text.
        assert res.stderr.endswith(USAGE.format(prog=program('slotlist')).encode())
        assert res.stderr.count(b'\n') == 5
    else:
        assert res.stderr == stderr.encode()
    assert rig.members() == []


def test_a_bad_option_gets_the_usage(slotlist):
    res = slotlist('--no-such')
    assert (res.status, res.stdout) == (2, b'')
    assert res.stderr.endswith(USAGE.format(prog=program('slotlist')).encode())


def test_no_bus(slotlist):
    res = slotlist(bus=NO_BUS)
    assert (res.status, res.stdout, res.stderr) == (
        2, b'', b'failed to connect to system bus: No such file or directory\n')


def test_nothing_anywhere_lists_nothing_in_three_calls(slotlist, rig):
    res = slotlist()
    assert (res.status, res.stdout, res.stderr) == (0, b'', b'')
    assert json.loads(slotlist('--json').stdout) == []
    calls = rig.calls()[:2]
    assert [c['member'] for c in calls] == ['ListUnitsByPatterns', 'ListUnitFilesByPatterns']
    for call in calls:
        states, names = call['args']
        assert states == []
        assert names == [unit(s) for s in range(100)]


@pytest.mark.parametrize('member', ['ListUnitsByPatterns', 'ListUnitFilesByPatterns'])
@pytest.mark.parametrize('how, text', [
    ({'error': 'org.freedesktop.DBus.Error.AccessDenied', 'message': 'Not for you.'},
     '{m} failed: Not for you.\n'),
    ({'error': 'org.freedesktop.DBus.Error.AccessDenied'}, '{m} failed: Permission denied\n'),
    ({'reply': {'signature': 's', 'args': ['no list']}},
     'failed to parse {m} reply: No such device or address\n'),
    ({'reply': {}}, 'failed to parse {m} reply: No such device or address\n'),
], ids=['error-with-message', 'error-without-body', 'wrong-signature', 'no-body'])
def test_a_manager_that_refuses_or_answers_amiss(slotlist, rig, member, how, text):
    rig.configure({member: how})
    res = slotlist('--json')
    assert (res.status, res.stdout, res.stderr.decode()) == (2, b'', text.format(m=member))


def test_what_the_manager_and_the_disk_say(slotlist, rig, sandbox):
    # Slot 7: a unit file on disk, enabled, active by the manager's word, and
    # nothing mounted. Slot 8: a unit the manager holds without a file.
    # Slot 9: the manager merely remembers the name. Slot 10: a file with
    # bytes that need escaping, which the manager has not loaded.
    (sandbox.unit_dir / unit(7)).write_bytes(
        unit_text(7, b'/srv/share%%50', DATADIR.encode() + b'/filestore/7'))
    (sandbox.unit_dir / unit(10)).write_bytes(
        b'[Mount]\nWhat=/srv/a"b\\c\x01d\nWhere=/srv/data/filestore/10\n')
    rig.configure({
        'ListUnitsByPatterns': {'rows': [unit_row(unit(7)), unit_row(unit(8), 'not-found',
                                                                      'failed', 'failed'),
                                         unit_row(unit(9), 'not-found', 'inactive', 'dead')]},
        'ListUnitFilesByPatterns': {'rows': [[UNIT_DIR + '/' + unit(7), 'enabled'],
                                             [UNIT_DIR + '/' + unit(10), 'disabled']]},
    })

    res = slotlist('--json')
    assert (res.status, res.stderr) == (1, b'')
    objects = json.loads(res.stdout)
    assert [o['slot'] for o in objects] == [7, 8, 10]
    seven, eight, ten = objects
    assert seven == {
        'slot': 7, 'state': 'drifting', 'unit': unit(7), 'unit_file': UNIT_DIR + '/' + unit(7),
        'target': '/srv/share%50', 'load_state': 'loaded', 'active_state': 'active',
        'sub_state': 'mounted', 'enablement': 'enabled', 'mounted': None, 'lock': None,
        'drift': ['enabled-not-mounted']}
    assert (eight['state'], eight['unit_file'], eight['active_state'], eight['drift']) == (
        'unmounted', None, 'failed', [])
    assert (ten['target'], ten['load_state'], ten['drift']) == (
        '/srv/a"b\\c\x01d', None, ['not-loaded'])
    # One object a line, for scripts that read it a line at a time.
    assert res.stdout.count(b'\n') == 2 + len(objects)

    res = slotlist()
    assert (res.status, res.stderr) == (1, b'')
    lines = res.stdout.decode().splitlines()
    assert lines[0].split() == ['SLOT', 'STATE', 'TARGET', 'ACTIVE', 'ENABLED', 'MOUNTED']
    assert lines[1].split() == ['7', 'drifting', '/srv/share%50', 'active', 'enabled', '-']
    assert lines[2].strip() == 'drift: enabled but not mounted'
    assert lines[3].split() == ['8', 'unmounted', '-', 'failed', '-', '-']
    # A control byte in octal, as the mount table writes it; nothing else
    # escaped.
    assert lines[4].split() == ['10', 'drifting', '/srv/a"b\\c\\001d', '-', 'disabled', '-']
    assert lines[5].strip() == 'drift: the manager has not loaded the unit file'
    assert len(lines) == 6

    # Named slots, a free one among them; the status is theirs.
    res = slotlist('--json', '9', '8', '8')
    assert res.status == 0
    assert [(o['slot'], o['state']) for o in json.loads(res.stdout)] == [
        (8, 'unmounted'), (9, 'free')]
    assert slotlist('-q', '7').stdout == b''
    assert slotlist('-q', '7').status == 1
    assert slotlist('-v', '-q', '9').status == 0
    verbose = slotlist('-v', '9').stdout.decode().splitlines()
    assert [x.strip() for x in verbose[2:]] == [
        'unit ' + unit(9), 'unit file %s/%s (absent)' % (UNIT_DIR, unit(9)),
        'manager: not-found, inactive, dead']


def test_a_mount_without_a_unit_file_and_the_mount_of_its_target(slotlist, rig, sandbox):
    target = sandbox.root / 'target'
    target.mkdir()
    slot3 = DATADIR + '/filestore/3'
    slot4 = DATADIR + '/filestore/4'
    (sandbox.unit_dir / unit(4)).write_bytes(
        unit_text(4, str(target).encode(), slot4.encode()))
    setup = ('mkdir -p %s %s && mount -t tmpfs krd-slot3 %s && mount --bind %s %s'
             % (slot3, slot4, slot3, target, slot4))
    rig.configure({'ListUnitsByPatterns': {'rows': [unit_row(unit(3)), unit_row(unit(4))]},
                   'ListUnitFilesByPatterns': {'rows': [[UNIT_DIR + '/' + unit(4), 'enabled']]}})
    res = slotlist('--json', setup=setup)
    assert (res.status, res.stderr) == (1, b'')
    three, four = json.loads(res.stdout)
    assert (three['slot'], three['mounted'], three['drift']) == (
        3, 'krd-slot3', ['mount-without-unit-file'])
    assert (four['slot'], four['state'], four['mounted'], four['drift']) == (
        4, 'bound', str(target), [])
