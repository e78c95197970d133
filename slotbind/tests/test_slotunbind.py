'''slotunbind as a process: root only, carries on through bus failures.'''

import os
import shutil

import pytest

from conftest import (NAMING, NO_BUS, UNBIND_USAGE, describe, expect,
                      expect_diagnostic_then_usage, unit_text)

UNIT = 'opt-korandi-data-filestore-7.mount'
UNIT_PATH = '/etc/systemd/system/' + UNIT
SOURCE = '/opt/korandi/data/filestore/7'
WANTS = '/etc/systemd/system/multi-user.target.wants/' + UNIT
FULL_SEQUENCE = [
    {'member': 'Subscribe', 'signature': '', 'args': []},
    {'member': 'StopUnit', 'signature': 'ss', 'args': [UNIT, 'replace']},
    {'member': 'DisableUnitFiles', 'signature': 'asb', 'args': [[UNIT], False]},
    {'member': 'Reload', 'signature': '', 'args': []},
]
TARGET_LINE = f'target unit: {UNIT} (mount point {SOURCE})\n'
DISABLE_LINE = f'unlink: {WANTS} -> \n'
REMOVED_LINE = f'removed unit file: {UNIT_PATH}\n'
ABSENT_LINE = f'unit file already absent: {UNIT_PATH}\n'
NOT_LOADED_LINE = f'unit {UNIT} not loaded, nothing to stop\n'
WARNINGS = 'completed with warnings\n'
NO_BUS_LINE = ('failed to connect to system bus: No such file or directory '
               '(skipping stop/disable/reload)\n')

ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'
INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'
ODD_ERROR = 'org.korandi.Test.OddError'       # unknown to sd-bus: EIO
BAD_READ = os.strerror(6)                     # ENXIO, what sd-bus gives a body of the wrong type


@pytest.fixture
def bound(sandbox, rig):
    '''Slot 7 as slotbind leaves it: unit file in place, unit loaded.'''
    path = sandbox.unit_dir / UNIT
    path.write_bytes(unit_text(7, b'/srv/share', SOURCE.encode()))
    rig.configure(loaded_units=[UNIT])
    return path


# Root only, before anything else

@pytest.mark.parametrize('args', [
    [], ['7'], ['-v', '7'], ['-x'], ['--bogus', '7'], ['1', '2'], ['--', '-1'], ['x'],
])
def test_not_root_is_refused_whatever_the_command_line(slotunbind, bound, rig, args):
    expect(slotunbind(*args, user=65534), 1, 'must be run as root\n')
    assert bound.exists()
    assert rig.calls() == []


# Command line and naming, as root

@pytest.mark.parametrize('args', [[], ['7', '8']], ids=['none', 'two'])
def test_wrong_operand_count_prints_usage(slotunbind, slotunbind_path, bound, rig, args):
    expect(slotunbind(*args), 1, UNBIND_USAGE.format(prog=slotunbind_path))
    assert bound.exists()
    assert rig.calls() == []


@pytest.mark.parametrize('args, option', [
    (['-1'], '1'), (['-h', '7'], 'h'), (['7', '--help'], 'help'), (['--quiet=0', '7'], 'quiet'),
])
def test_bad_option_gets_diagnostic_then_usage(slotunbind, slotunbind_path, bound, rig,
                                               args, option):
    expect_diagnostic_then_usage(slotunbind(*args), UNBIND_USAGE.format(prog=slotunbind_path),
                                 option)
    assert bound.exists()
    assert rig.calls() == []


@pytest.mark.parametrize('args, datadir, message', [
    (['--', '-1'], None, 'slot out of range (must be 0-99): -1\n'),
    (['100'], None, 'slot out of range (must be 0-99): 100\n'),
    (['4294967303'], None, 'slot out of range (must be 0-99): 4294967303\n'),
    (['7x'], None, 'invalid slot: 7x\n'),
    (['9' * 20], None, 'invalid slot: ' + '9' * 20 + '\n'),
    ([''], None, 'invalid slot: \n'),
    (['x'], b'data', 'invalid slot: x\n'),
    (['7'], b'data', 'bad setup\n'),
    (['7'], b'/da\nta', 'bad setup\n'),
    (['7'], b'/data\r', 'bad setup\n'),
    (['7'], b'/srv/../data', 'failed to derive unit name from /srv/../data/filestore/7\n'),
])
def test_checks_fail_before_anything_happens(slotunbind, bound, rig, args, datadir, message):
    expect(slotunbind('-v', *args, datadir=datadir), 1, message)
    assert bound.exists()
    assert rig.calls() == []


@pytest.mark.parametrize('datadir', [None, b''], ids=['unset', 'empty'])
def test_default_data_directory(slotunbind, bound, datadir):
    expect(slotunbind('7', datadir=datadir), 0, '')
    assert not bound.exists()


@pytest.mark.parametrize('args, verbose', [
    (['7'], False),
    (['-v', '-q', '7'], False),
    (['-q', '-v', '7'], True),
    (['7', '-v'], True),
    (['7', '--verb'], True),
    (['-vq', '7', '--ve', '-q'], False),
])
def test_success(slotunbind, bound, rig, args, verbose):
    expect(slotunbind(*args), 0, TARGET_LINE + DISABLE_LINE + REMOVED_LINE if verbose else '')
    assert not bound.exists()
    assert rig.calls() == FULL_SEQUENCE


@pytest.mark.parametrize('changes', [
    [],
    [['unlink', WANTS, ''], ['unlink', '/etc/systemd/system/%s%n.wants/' + UNIT, '']],
], ids=['none', 'several'])
def test_verbose_lists_disable_changes_in_order(slotunbind, bound, rig, changes):
    rig.configure({'DisableUnitFiles': {'changes': changes}})
    listed = ''.join(f'{t}: {f} -> {d}\n' for t, f, d in changes)
    expect(slotunbind('-v', '7'), 0, TARGET_LINE + listed + REMOVED_LINE)


@pytest.mark.parametrize('verbose', [False, True])
def test_never_bound_slot_is_not_a_warning(slotunbind, sandbox, rig, verbose):
    rig.configure({'DisableUnitFiles': {'changes': []}})
    res = slotunbind(*(['-v'] if verbose else []), '7')
    expect(res, 0, TARGET_LINE + NOT_LOADED_LINE + ABSENT_LINE if verbose else '')
    assert rig.calls() == FULL_SEQUENCE


# Bus failures are warnings; every later step still runs

def _stop_result(result):
    return f'unit {UNIT} stop job result={result}\n'


BUS_FAILURES = [
    # Without a subscription the manager sends no JobRemoved at all; this one
    # sends it anyway, so that only the Subscribe failure is seen.
    ({'Subscribe': {'error': ACCESS_DENIED, 'message': 'not you'}, 'require_subscribe': False},
     'Subscribe failed: not you\n'),
    ({'Subscribe': {'error': ACCESS_DENIED}, 'require_subscribe': False},
     'Subscribe failed: Permission denied\n'),
    ({'StopUnit': {'error': ODD_ERROR, 'message': 'stop refused'}}, 'StopUnit failed: stop refused\n'),
    ({'StopUnit': {'error': ODD_ERROR}}, 'StopUnit failed: Input/output error\n'),
    ({'StopUnit': {'error': INVALID_ARGS}}, 'StopUnit failed: Invalid argument\n'),
    ({'StopUnit': {'reply': {'signature': 's', 'args': ['/org/freedesktop/systemd1/job/1']}}},
     f'failed to parse StopUnit reply: {BAD_READ}\n'),
    ({'StopUnit': {'reply': {}}}, f'failed to parse StopUnit reply: {BAD_READ}\n'),
    ({'StopUnit': {'result': 'failed'}}, _stop_result('failed')),
    ({'StopUnit': {'result': 'canceled', 'timing': 'before'}}, _stop_result('canceled')),
    ({'StopUnit': {'result': 'donex', 'others': ['done']}}, _stop_result('donex')),
    ({'StopUnit': {'result': 'timeout', 'malformed': True}}, _stop_result('timeout')),
    ({'DisableUnitFiles': {'error': INVALID_ARGS, 'message': f'Unit file {UNIT} does not exist.'}},
     f'DisableUnitFiles failed: Unit file {UNIT} does not exist.\n'),
    ({'DisableUnitFiles': {'error': INVALID_ARGS}}, 'DisableUnitFiles failed: Invalid argument\n'),
    ({'DisableUnitFiles': {'reply': {'signature': 's', 'args': ['unlink']}}}, ''),
    ({'DisableUnitFiles': {'reply': {'signature': 'ba(sss)', 'args': [False, []]}}}, ''),
    ({'DisableUnitFiles': {'reply': {'signature': 'a(ss)', 'args': [[['unlink', 'x']]]}}}, ''),
    ({'DisableUnitFiles': {'reply': {}}}, ''),
    ({'Reload': {'error': ACCESS_DENIED, 'message': '%s%n'}}, 'Reload failed: %s%n\n'),
    ({'Reload': {'error': ODD_ERROR}}, 'Reload failed: Input/output error\n'),
    ({'Subscribe': {'error': ODD_ERROR}, 'StopUnit': {'error': ODD_ERROR, 'message': 's'},
      'DisableUnitFiles': {'error': ODD_ERROR, 'message': 'd'}, 'Reload': {'error': ODD_ERROR}},
     'Subscribe failed: Input/output error\nStopUnit failed: s\nDisableUnitFiles failed: d\n'
     'Reload failed: Input/output error\n'),
]


@pytest.mark.parametrize('behaviour, messages', BUS_FAILURES,
                         ids=[describe(b) for b, _ in BUS_FAILURES])
def test_bus_failure_is_a_warning(slotunbind, bound, rig, behaviour, messages):
    rig.configure(behaviour)
    expect(slotunbind('7'), 0, messages + WARNINGS)
    assert not bound.exists()
    assert rig.calls() == FULL_SEQUENCE


@pytest.mark.parametrize('verbose', [False, True])
def test_no_bus_still_deletes_the_unit_file(slotunbind, bound, rig, verbose):
    res = slotunbind(*(['-v'] if verbose else []), '7', bus=NO_BUS)
    expect(res, 0, (TARGET_LINE + NO_BUS_LINE + REMOVED_LINE if verbose else NO_BUS_LINE)
           + WARNINGS)
    assert not bound.exists()
    assert rig.calls() == []


@pytest.mark.parametrize('job', [
    {'timing': 'late', 'delay': 1.2},
    {'timing': 'before', 'others': ['failed'], 'malformed': True},
    # The 30 s count from the reply: the job ends 35 s after the call.
    {'reply_delay': 20, 'timing': 'late', 'delay': 15},
], ids=describe)
def test_stop_job_seen_whenever_it_ends(slotunbind, bound, rig, job):
    rig.configure({'StopUnit': job})
    res = slotunbind('7')
    expect(res, 0, '')
    assert not bound.exists()
    assert rig.calls() == FULL_SEQUENCE


def test_stop_job_that_ends_before_the_reply_is_not_missed(slotunbind, bound, rig):
    # As for the start job: a match installed after the StopUnit reply misses
    # this signal, and the tool then warns after 30 seconds.
    rig.configure({'StopUnit': {'timing': 'before'}})
    res = slotunbind('7')
    expect(res, 0, '')
    assert not bound.exists()
    assert rig.calls() == FULL_SEQUENCE
    # Well short of the 30 s that a missed signal costs, even on a busy machine.
    assert res.elapsed < 20, f'the stop job was seen after {res.elapsed:.1f} s'


def test_stop_job_that_never_ends_times_out_and_the_rest_still_runs(slotunbind, bound, rig):
    rig.configure({'StopUnit': {'timing': 'never', 'others': ['done']}})
    res = slotunbind('-v', '7', timeout=90)
    expect(res, 0, TARGET_LINE + f'waiting for stop job failed: {os.strerror(110)}\n'
           + DISABLE_LINE + REMOVED_LINE + WARNINGS)
    assert not bound.exists()
    assert rig.calls() == FULL_SEQUENCE
    # The deadline is 30 s; the wait notices it within about a second (more
    # on a machine whose cores are all busy).
    assert 29.5 <= res.elapsed < 60, f'the wait ended after {res.elapsed:.1f} s'


# Removal of the unit file

@pytest.mark.parametrize('behaviour, bus, readonly, before, after', [
    ({}, None, False, '', ''),
    ({'StopUnit': {'result': 'failed'}, 'Reload': {'error': ODD_ERROR, 'message': 'no reload'}},
     None, False, _stop_result('failed'), 'Reload failed: no reload\n'),
    ({}, NO_BUS, False, NO_BUS_LINE, ''),
    ({}, None, True, '', ''),
], ids=['directory', 'directory-with-warnings', 'directory-no-bus', 'read-only'])
def test_unit_file_that_cannot_be_deleted(slotunbind, sandbox, rig, behaviour, bus, readonly,
                                          before, after):
    path = sandbox.unit_dir / UNIT
    if readonly:
        path.write_bytes(b'[Unit]\n')
        error = 'Read-only file system'
    else:
        path.mkdir()
        (path / 'keep').write_text('x')
        error = 'Is a directory'
    rig.configure(dict(behaviour, loaded_units=[UNIT]))
    res = slotunbind('7', bus=bus, readonly=readonly)
    # No summary line: the failed removal decides the status.
    expect(res, 1, before + f'failed to remove {UNIT_PATH}: {error}\n' + after)
    assert path.exists()
    assert rig.calls() == ([] if bus == NO_BUS else FULL_SEQUENCE)


def _unit_dir_is_a_file(sandbox):
    shutil.rmtree(sandbox.unit_dir)
    sandbox.unit_dir.write_bytes(b'not a directory')


LONG_NAME = 'a' * 300 + '-filestore-7.mount'   # over the 255-byte limit


@pytest.mark.parametrize('prepare, datadir, unit, source', [
    (_unit_dir_is_a_file, None, UNIT, SOURCE),
    (None, '/' + 'a' * 300, LONG_NAME, '/' + 'a' * 300 + '/filestore/7'),
], ids=['not-a-directory', 'name-too-long'])
def test_existence_test_failure_means_absent(slotunbind, sandbox, rig, prepare, datadir, unit,
                                             source):
    # access() fails with ENOTDIR or ENAMETOOLONG: the file counts as absent
    # and no deletion is tried, so whatever stands in the way survives.
    if prepare:
        prepare(sandbox)
    before = sorted(os.listdir(sandbox.etc_systemd))
    rig.configure({'DisableUnitFiles': {'changes': []}, 'loaded_units': [unit]})
    expect(slotunbind('-v', '7', datadir=datadir), 0,
           f'target unit: {unit} (mount point {source})\n'
           f'unit file already absent: /etc/systemd/system/{unit}\n')
    assert sorted(os.listdir(sandbox.etc_systemd)) == before
    if prepare:
        assert sandbox.unit_dir.read_bytes() == b'not a directory'
    assert [c['member'] for c in rig.calls()] == [c['member'] for c in FULL_SEQUENCE]


# Round trip: slotunbind finds exactly the file that slotbind wrote

@pytest.mark.parametrize('datadir, slot, source, unit', NAMING)
def test_round_trip(slotbind, slotunbind, sandbox, rig, datadir, slot, source, unit):
    neighbour = sandbox.unit_dir / 'opt-korandi-data-filestore-8.mount'
    neighbour.write_bytes(b'[Unit]\n')
    rig.configure({'Reload': {'error': ODD_ERROR, 'message': 'later'}})
    expect(slotbind(str(slot), '/srv/share', datadir=datadir), 1, 'Reload failed: later\n')
    assert sandbox.unit_files() == sorted([unit.decode(), neighbour.name])

    rig.reset()
    expect(slotunbind('-v', str(slot), datadir=datadir), 0,
           f'target unit: {unit.decode()} (mount point '.encode() + source + b')\n'
           + f'unit {unit.decode()} not loaded, nothing to stop\n'
             f'unlink: /etc/systemd/system/multi-user.target.wants/{unit.decode()} -> \n'
             f'removed unit file: /etc/systemd/system/{unit.decode()}\n'.encode())
    assert sandbox.unit_files() == [neighbour.name]
    assert [c['args'][0] for c in rig.calls()[1:3]] == [unit.decode(), [unit.decode()]]
