'''Exhausted memory: every allocation after main, made to fail in turn, ends
each slot tool with status 0 or 1 and messages of its own, never a signal.

The shim fail_alloc.so (built beside the tools) fails the Nth allocation of
the program and leaves a mark when it did; the sweep runs N = 1, 2, ... until
a run completes with nothing failed.  libsystemd's allocations fail too, so
the runs reach every step of the conversation with the substitute manager.
'''

import os
import re

import pytest

from conftest import build_dir, program, unit_text

pytestmark = pytest.mark.skipif(
    os.environ.get('KRD_SANITIZE') == '1',
    reason='the sanitizer runtime replaces malloc and must be loaded before any other '
           'library, so the preloaded failure shim cannot run there')

UNIT = 'opt-korandi-data-filestore-7.mount'
UNIT_PATH = '/etc/systemd/system/' + UNIT
SOURCE = '/opt/korandi/data/filestore/7'
TARGET = '/srv/share'
OLD_UNIT = b'[Unit]\nDescription=the unit file as it was\n'
MARK = 'fail-alloc-mark'            # in the sandbox's /etc/systemd, never in the unit directory
MOST_ALLOCATIONS = 5000             # a sweep that runs past this has stopped converging

NAMING_MESSAGES = [
    'failed to build source path',
    f'failed to derive unit name from {SOURCE}',
    'out of memory',
]
BIND_BEFORE_WRITE = NAMING_MESSAGES + [
    'failed to render unit file contents',
    'failed to build unit file path',
    f'failed to open {UNIT_PATH} for writing: .+',
]
BIND_AFTER_WRITE = [
    'failed to connect to system bus: .+',
    '(Subscribe|Reload|EnableUnitFiles|StartUnit) failed: .+',
    'failed to parse StartUnit reply: .+',
    'waiting for start job failed: .+',
    f'unit {UNIT} failed to start: job result=.+',
]
WRITE_FAILED = f'failed to write {UNIT_PATH}'
BIND_MESSAGES = BIND_BEFORE_WRITE + [WRITE_FAILED] + BIND_AFTER_WRITE
UNBIND_MESSAGES = NAMING_MESSAGES + [
    'failed to connect to system bus: .+ \\(skipping stop/disable/reload\\)',
    '(Subscribe|StopUnit|DisableUnitFiles|Reload) failed: .+',
    'failed to parse StopUnit reply: .+',
    'waiting for stop job failed: .+',
    f'unit {UNIT} stop job result=.+',
    f'failed to remove {UNIT_PATH}: .+',
    'completed with warnings',
]


def any_of(messages):
    return re.compile('|'.join(f'(?:{m})' for m in messages))


def bad_messages(stderr, messages):
    '''The lines of stderr that are none of the tool's own messages.'''
    lines = stderr.decode(errors='backslashreplace').split('\n')
    if lines[-1] != '':
        return lines                # every message ends with a line feed
    return [line for line in lines[:-1] if not any_of(messages).fullmatch(line)]


def bind_outcome(res, sandbox, rig):
    '''What is wrong with one slotbind run, or None.'''
    if res.status not in (0, 1):
        return f'status {res.status}'
    # An EnableUnitFiles reply that cannot be read is the one failure that
    # has no message of its own; it shows as a run that stopped there.
    if res.status == 1 and res.stderr == b'' and rig.members()[-1:] != ['EnableUnitFiles']:
        return 'status 1 without a message'
    if res.status == 0 and res.stderr != b'':
        return 'messages on success'
    if bad_messages(res.stderr, BIND_MESSAGES):
        return 'not its own messages'
    # A run that stopped before the write leaves the old file byte for byte;
    # one that got past it leaves the new file whole.
    last = res.stderr.decode(errors='backslashreplace').rstrip('\n').rpartition('\n')[2]
    if last == WRITE_FAILED:
        return None
    expected = OLD_UNIT if any_of(BIND_BEFORE_WRITE).fullmatch(last) else \
        unit_text(7, TARGET.encode(), SOURCE.encode())
    data = (sandbox.unit_dir / UNIT).read_bytes()
    if data != expected:
        return f'unit file left as {data[:40]!r}'
    return None


def unbind_outcome(res, _sandbox, _rig):
    '''What is wrong with one slotunbind run, or None.'''
    if res.status not in (0, 1):
        return f'status {res.status}'
    if res.status == 1 and res.stderr == b'':
        return 'status 1 without a message'
    if res.status == 0 and res.stderr != b'' and \
            not res.stderr.endswith(b'completed with warnings\n'):
        return 'warnings without the summary line'
    if bad_messages(res.stderr, UNBIND_MESSAGES):
        return 'not its own messages'
    return None


def _prepare_bind(sandbox, rig):
    (sandbox.unit_dir / UNIT).write_bytes(OLD_UNIT)
    rig.reset()


def _prepare_unbind(sandbox, rig):
    (sandbox.unit_dir / UNIT).write_bytes(unit_text(7, TARGET.encode(), SOURCE.encode()))
    # slotunbind goes on after a failed Subscribe; a manager that then kept
    # its JobRemoved to itself would make each such run wait out the 30 s.
    rig.reset()
    rig.configure(loaded_units=[UNIT], require_subscribe=False)


@pytest.mark.parametrize('tool, args, prepare, outcome', [
    ('slotbind', ['7', TARGET], _prepare_bind, bind_outcome),
    ('slotunbind', ['7'], _prepare_unbind, unbind_outcome),
])
def test_each_allocation_failure_ends_with_a_message(sandbox, rig, tool, args, prepare,
                                                     outcome):
    shim = build_dir() / 'slotbind' / 'fail_alloc.so'
    if not shim.exists():
        pytest.fail(f'{shim} is not built', pytrace=False)
    mark = sandbox.etc_systemd / MARK
    faults = []
    messages = set()
    for n in range(1, MOST_ALLOCATIONS + 1):
        prepare(sandbox, rig)
        mark.unlink(missing_ok=True)
        # env(1) sets the preload for the tool alone, not for the sandbox's own commands.
        res = sandbox.run(['env', f'LD_PRELOAD={shim}', f'KRD_FAIL_ALLOC={n}',
                           f'KRD_FAIL_ALLOC_MARK=/etc/systemd/{MARK}', program(tool), *args],
                          bus=rig.address)
        messages.update(res.stderr.decode(errors='backslashreplace').splitlines())
        fault = outcome(res, sandbox, rig)
        if fault:
            faults.append((n, fault, res.stderr.decode(errors='backslashreplace')))
        if not mark.exists():
            break
    else:
        pytest.fail(f'still failing allocations after {MOST_ALLOCATIONS} runs')
    assert (res.status, res.stderr) == (0, b''), 'the run without a failure must succeed'
    print(f'{tool}: {n - 1} allocations after main, each made to fail once')
    assert faults == [], "\n".join(map(repr, faults))
    # The pages name exhausted memory as the other cause of this message,
    # with the default data directory, which has no ".." component.
    assert f'failed to derive unit name from {SOURCE}' in messages
