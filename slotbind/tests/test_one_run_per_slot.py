'''The slot's lock, the unit file replaced whole, and the look at the slot
after the start job, for both tools as processes.

Each run has a /run of its own (a tmpfs in its mount namespace), so the lock
directory is made afresh by the first run there, or by the setup code of the
test that puts something else in its place first.
'''

import os
import re
import shlex
import stat

import pytest

from conftest import NO_BUS, expect, unit_text
from slotrig import SANITIZER_ENV

UNIT = 'opt-korandi-data-filestore-7.mount'
UNIT_PATH = '/etc/systemd/system/' + UNIT
TEMP = '.opt-korandi-data-filestore-7.new'
SOURCE = b'/opt/korandi/data/filestore/7'
TARGET = '/srv/share'
LOCK = '/run/korandi/' + UNIT
DEFAULT_UNIT = unit_text(7, TARGET.encode(), SOURCE)
WAITING = f'waiting for another run on {UNIT} to finish\n'


def holding(lock_file, seconds):
    '''Setup code that holds a lock file in the background, and starts the
    run only once the lock is held.  The holder lets go `seconds` after a
    slot tool is seen with that very lock file open (the same device and
    inode: a waiting run keeps it open between its tries of the lock), so
    that a run that starts late on a busy machine still finds the lock held;
    when no run ever waits for it, it lets go after about 30 s.'''
    hold = ('touch /run/held; i=0; '
            'until (for p in $(pgrep -x "slotbind|slotunbind"); do '
            'for f in /proc/$p/fd/*; do [ "$f" -ef "$0" ] && exit 0; done; done; '
            'exit 1); do '
            '[ $i -ge 600 ] && break; sleep 0.05; i=$((i + 1)); done; '
            f'sleep {seconds}')
    return (f'mkdir -p -m 0755 /run/korandi && touch {shlex.quote(lock_file)} && '
            f'{{ flock {shlex.quote(lock_file)} sh -c {shlex.quote(hold)} '
            f'{shlex.quote(lock_file)} >/dev/null 2>&1 & }} && '
            f'while [ ! -e /run/held ]; do sleep 0.01; done')


# The lock

@pytest.mark.parametrize('args, verbose', [(['7', TARGET], False), (['-v', '7', TARGET], True)],
                         ids=['quiet', 'verbose'])
def test_bind_waits_for_the_run_that_holds_its_slot(slotbind, sandbox, args, verbose):
    res = slotbind(*args, setup=holding(LOCK, 0.3))
    progress = (f'{WAITING}wrote unit file: {UNIT_PATH}\n'
                f'symlink: /etc/systemd/system/multi-user.target.wants/{UNIT} -> {UNIT_PATH}\n'
                f'mount unit {UNIT} enabled and started\n')
    if verbose:
        expect(res, 0, progress)
    else:
        # Quiet, a wait is told once it has lasted a second, which the 0.3 s
        # after the holder saw the run waiting may reach on a busy machine.
        told = (b'', WAITING.encode()) if res.elapsed >= 1.0 else (b'',)
        assert res.status == 0 and res.stdout == b'' and res.stderr in told, res
    assert res.elapsed >= 0.3
    assert (sandbox.unit_dir / UNIT).read_bytes() == DEFAULT_UNIT


def test_unbind_waits_for_the_run_that_holds_its_slot(slotunbind, sandbox, rig):
    (sandbox.unit_dir / UNIT).write_bytes(DEFAULT_UNIT)
    rig.configure(loaded_units=[UNIT])
    res = slotunbind('-v', '7', setup=holding(LOCK, 0.3))
    assert res.status == 0 and res.stderr.startswith(WAITING.encode()), res.stderr
    assert res.elapsed >= 0.3
    assert sandbox.unit_files() == []


def test_another_slot_does_not_wait(slotbind, sandbox):
    # Nobody waits for slot 8's holder, so it keeps its lock for about 30 s: a
    # run that waited for it would say so after a second and take those 30 s.
    res = slotbind('-v', '7', TARGET,
                   setup=holding('/run/korandi/opt-korandi-data-filestore-8.mount', 0))
    assert res.status == 0 and WAITING.encode() not in res.stderr, res.stderr
    assert res.elapsed < 20, f'the run took {res.elapsed:.1f} s beside a 30 s holder of slot 8'


def stopped_holder(lock_file):
    """Setup code: a holder of the lock that will not finish (stopped), and
    the run started only once the lock is held.  The holder's PID is in
    /run/holder, for the wrapper that ends it after the run."""
    return (f'mkdir -p -m 0755 /run/korandi && '
            f'{{ flock {shlex.quote(lock_file)} sh -c \'echo $$ > /run/holder; kill -STOP $$\' '
            f'>/dev/null 2>&1 & }} && '
            f'while [ ! -s /run/holder ]; do sleep 0.01; done')


END_HOLDER = 'kill -KILL "$(cat /run/holder)"'


def gave_up(seconds):
    return f'gave up waiting for another run on {UNIT} after {seconds} seconds\n'


def run_tool(tool, slotbind, slotunbind, sandbox, rig, **kw):
    if tool == 'slotbind':
        return slotbind('7', TARGET, **kw)
    (sandbox.unit_dir / UNIT).write_bytes(DEFAULT_UNIT)
    rig.configure(loaded_units=[UNIT])
    return slotunbind('7', **kw)


# What a caller may hand down for SIGALRM: a program that starts the tool
# with the signal blocked, or ignored, or with every signal blocked.  None
# of them may take the notice or the bound away.
SIGALRM_AS = {
    'plain': '',
    'blocked': ('import os, signal, sys; '
                'signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM}); '
                'os.execv(sys.argv[1], sys.argv[1:])'),
    'ignored': ('import os, signal, sys; signal.signal(signal.SIGALRM, signal.SIG_IGN); '
                'os.execv(sys.argv[1], sys.argv[1:])'),
    'all-blocked': ('import os, signal, sys; '
                    'signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals()); '
                    'os.execv(sys.argv[1], sys.argv[1:])'),
}


@pytest.mark.parametrize('sigalrm', list(SIGALRM_AS))
@pytest.mark.parametrize('tool', ['slotbind', 'slotunbind'])
def test_wait_behind_a_holder_that_never_finishes_is_bounded(slotbind, slotunbind, sandbox,
                                                             rig, tool, sigalrm):
    # The bound set low for the test; the run says it waits, then gives up
    # with its own message, having changed nothing.  The holder is an older
    # run that leaves no record, so neither message can name it.
    wrap = f'"$@"; status=$?; {END_HOLDER}; exit $status'
    setup = stopped_holder(LOCK)
    if SIGALRM_AS[sigalrm]:
        setup += f' && set -- /usr/bin/python3 -c {shlex.quote(SIGALRM_AS[sigalrm])} "$@"'
    setup += f' && set -- /bin/sh -c {shlex.quote(wrap)} sh "$@"'
    before = None
    if tool == 'slotunbind':
        before = DEFAULT_UNIT
    # Without a bound the run would wait for ever: the limit is generous,
    # and running into it fails the test.
    res = run_tool(tool, slotbind, slotunbind, sandbox, rig, setup=setup,
                   env={'KRD_LOCK_WAIT_SECONDS': '2'}, timeout=30)
    expect(res, 1, WAITING + gave_up(2))
    assert sandbox.unit_files() == ([UNIT] if before else [])
    if before:
        assert (sandbox.unit_dir / UNIT).read_bytes() == before
    assert rig.calls() == []


@pytest.mark.parametrize('verbose', [False, True], ids=['quiet', 'verbose'])
@pytest.mark.parametrize('tool', ['slotbind', 'slotunbind'])
def test_wait_of_more_than_a_second_is_told_once(slotbind, slotunbind, sandbox, rig, tool,
                                                 verbose):
    # The holder is ended only once the run has said that it waits (or after
    # 20 s, when it never does); the run then goes on as usual.  Being told
    # about a wait is not an error.
    wrap = ('"$@" 2>/run/err & run=$!; i=0; '
            'until grep -q waiting /run/err 2>/dev/null || [ $i -ge 400 ]; do '
            'sleep 0.05; i=$((i+1)); done; '
            f'{END_HOLDER}; wait $run; status=$?; cat /run/err >&2; exit $status')
    setup = stopped_holder(LOCK) + f' && set -- /bin/sh -c {shlex.quote(wrap)} sh "$@"'
    args = {'setup': setup, 'timeout': 40}
    if tool == 'slotbind':
        res = slotbind(*(['-v'] if verbose else []), '7', TARGET, **args)
        progress = (f'wrote unit file: {UNIT_PATH}\n'
                    f'symlink: /etc/systemd/system/multi-user.target.wants/{UNIT} -> '
                    f'{UNIT_PATH}\nmount unit {UNIT} enabled and started\n')
    else:
        (sandbox.unit_dir / UNIT).write_bytes(DEFAULT_UNIT)
        rig.configure(loaded_units=[UNIT])
        res = slotunbind(*(['-v'] if verbose else []), '7', **args)
        progress = (f'target unit: {UNIT} (mount point {SOURCE.decode()})\n'
                    f'unlink: /etc/systemd/system/multi-user.target.wants/{UNIT} -> \n'
                    f'removed unit file: {UNIT_PATH}\n')
    expect(res, 0, WAITING + (progress if verbose else ''))


def test_lock_wait_setting_out_of_range_leaves_the_default(slotbind, rig):
    # Neither 0 nor a word makes the run give up at once.
    for value in ('0', '99999'):
        wrap = ('"$@" 2>/run/err & run=$!; i=0; '
                'until grep -q waiting /run/err 2>/dev/null || [ $i -ge 400 ]; do '
                'sleep 0.05; i=$((i+1)); done; sleep 1.5; '
                f'{END_HOLDER}; wait $run; status=$?; cat /run/err >&2; exit $status')
        setup = stopped_holder(LOCK) + f' && set -- /bin/sh -c {shlex.quote(wrap)} sh "$@"'
        res = slotbind('7', TARGET, setup=setup, env={'KRD_LOCK_WAIT_SECONDS': value},
                       timeout=40)
        expect(res, 0, WAITING)


NOT_ROOTS = 'failed to lock %s: Operation not permitted\n' % LOCK


# What may stand where the lock directory belongs: only root's own directory
# will do, or another user could take every slot's lock first.
@pytest.mark.parametrize('setup, message', [
    ('ln -s /tmp /run/korandi', f'failed to lock {LOCK}: Not a directory\n'),
    ('mkdir -m 0755 /run/elsewhere && ln -s /run/elsewhere /run/korandi',
     f'failed to lock {LOCK}: Not a directory\n'),
    ('mkdir -m 0755 /run/korandi && chown 65534 /run/korandi', NOT_ROOTS),
    ('mkdir -m 0777 /run/korandi', NOT_ROOTS),
    ('mkdir -m 0775 /run/korandi', NOT_ROOTS),
    ('touch /run/korandi', f'failed to lock {LOCK}: Not a directory\n'),
    ('mkdir -m 0755 /run/korandi && ln -s /tmp/elsewhere ' + LOCK,
     f'failed to lock {LOCK}: Too many levels of symbolic links\n'),
    ('mount -o remount,ro /run', f'failed to lock {LOCK}: Read-only file system\n'),
], ids=['link-to-tmp', 'link-to-roots-dir', 'not-roots', 'world-writable', 'group-writable',
        'regular-file', 'lock-file-link', 'read-only'])
@pytest.mark.parametrize('tool', ['slotbind', 'slotunbind'])
def test_root_run_that_cannot_take_the_lock_stops_first(slotbind, slotunbind, sandbox, rig,
                                                       tool, setup, message):
    (sandbox.unit_dir / UNIT).write_bytes(b'[Unit]\nDescription=as it was\n')
    if tool == 'slotbind':
        res = slotbind('7', TARGET, setup=setup)
    else:
        res = slotunbind('7', setup=setup)
    expect(res, 1, message)
    assert (sandbox.unit_dir / UNIT).read_bytes() == b'[Unit]\nDescription=as it was\n'
    assert sandbox.unit_files() == [UNIT]
    assert rig.calls() == []


@pytest.mark.parametrize('tool', ['slotbind', 'slotunbind'])
def test_lock_file_is_roots_alone_and_names_its_holder_until_it_lets_go(slotbind, slotunbind,
                                                                       sandbox, rig, tool):
    # What the run makes, looked at from inside the same namespace while it
    # holds the lock (stopped by the manager in its job request), and after
    # it has let go: its PID, its program and its process's start time, for
    # the runs that wait behind it; then nothing.
    rig.configure({'StartUnit' if tool == 'slotbind' else 'StopUnit': {'stop_caller': True}})
    show = ('"$@" & run=$!; '
            'until [ "$(cut -d" " -f3 /proc/$run/stat)" = T ]; do sleep 0.05; done; '
            'echo $run >&2; cut -d" " -f22 /proc/$run/stat >&2; '
            'stat -c "%F %a %u" /run/korandi ' + LOCK + ' >&2; cat ' + LOCK + ' >&2; '
            'kill -CONT $run; wait $run; status=$?; stat -c "%s" ' + LOCK + ' >&2; '
            'exit $status')
    res = run_tool(tool, slotbind, slotunbind, sandbox, rig,
                   setup=f'set -- /bin/sh -c {shlex.quote(show)} sh "$@"', timeout=30)
    assert res.status == 0, res.stderr
    pid, start, rest = res.stderr.split(b'\n', 2)
    assert rest == (b'directory 755 0\nregular file 600 0\n%s %s\n\0%s\n0\n'
                    % (pid, tool.encode(), start))


# What a waiting run makes of the record in the lock file, written by a
# stand-in holder (a shell that holds the lock) as a holder would: it names
# only a process that is running and started when the record says.  The
# stand-in knows its own PID ($$) and start time ($start); $gone is a PID
# whose process has ended.  (printf's arguments for the record; named)
RECORDS = [
    ('""', False),
    ('"%s slotbind\\n\\0%s\\n" $$ $start', True),
    ('"%s slotunbind\\n\\0%s\\n" $$ $start', True),
    # an older build's, with no start time: it may have long ended
    ('"%s slotbind\\n" $$', False),
    # another process's start time: the PID is now someone else's
    ('"%s slotbind\\n\\0%s\\n" $$ $((start + 1))', False),
    # a killed run's: its process has ended
    ('"%s slotbind\\n\\0%s\\n" $gone $start', False),
    ('"%s slotbind\\n\\0%s" $$ $start', False),
    ('"%s slotbind\\n\\0%sx\\n" $$ $start', False),
    ('"%s slotbind \\n\\0%s\\n" $$ $start', False),
    ('"%s SLOTBIND\\n\\0%s\\n" $$ $start', False),
    ('"%s slotbind\\n\\0\\n" $$', False),
]


@pytest.mark.parametrize('record, named', RECORDS, ids=[f'record{i}' for i in range(len(RECORDS))])
def test_waiting_run_names_only_a_holder_it_can_trust(slotbind, rig, record, named):
    hold = ('sh -c true & gone=$!; wait $gone; start=$(cut -d" " -f22 /proc/$$/stat); '
            f'printf {record} > {LOCK}; echo $$ > /run/holder; kill -STOP $$')
    setup = (f'mkdir -p -m 0755 /run/korandi && '
             f'{{ flock {LOCK} sh -c {shlex.quote(hold)} >/dev/null 2>&1 & }} && '
             'while [ ! -s /run/holder ]; do sleep 0.01; done && '
             f'set -- /bin/sh -c {shlex.quote("$@; status=$?; cat /run/holder >&2; " + END_HOLDER + "; exit $status")} sh "$@"')
    res = slotbind('-v', '7', TARGET, setup=setup, env={'KRD_LOCK_WAIT_SECONDS': '1'},
                   timeout=30)
    *said, holder = res.stderr.decode().splitlines()
    who = f'slot{"un" if "slotunbind" in record else ""}bind (PID {holder})'
    if named:
        expected = [f'waiting for {who} on {UNIT} to finish',
                    f'gave up waiting for {who} on {UNIT} after 1 seconds']
    else:
        expected = [WAITING.rstrip('\n'), gave_up(1).rstrip('\n')]
    assert (res.status, said) == (1, expected)
    assert rig.calls() == []


def test_waiter_restarts_its_bound_for_a_new_holder_with_the_old_pid(slotbind, rig):
    # In a PID namespace of the test's, holder A ends while the waiting run
    # is stopped, and holder B gets A's PID (ns_last_pid) and then stays (the
    # manager stops it).  B is another run: the waiting run, resumed, names
    # it again, and waits for it the whole bound of 3 s before it gives up.
    rig.configure({'StartUnit': {'timing': 'late', 'delay': 1.0}})
    configure_b = ('busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" call org.freedesktop.systemd1 '
                   '/org/freedesktop/systemd1 org.korandi.test.FakeManager Configure s '
                   + shlex.quote('{"StartUnit": {"stop_caller": true}}'))
    scene = (
        'prog=$1; shift; now() { date +%s.%N; }; '
        'echo 199 > /proc/sys/kernel/ns_last_pid; '
        '"$prog" 7 "$@" 2>/run/a.err & a=$!; '
        f'until [ -s {LOCK} ]; do sleep 0.01; done; cp {LOCK} /run/a.record; '
        '"$prog" -v 7 "$@" 2>/run/w.err & w=$!; '
        'until grep -q waiting /run/w.err; do sleep 0.01; done; '
        'kill -STOP $w; wait $a; echo "a $a $?"; '
        f'{configure_b} >/dev/null; '
        'echo 199 > /proc/sys/kernel/ns_last_pid; '
        '"$prog" 7 "$@" 2>/run/b.err & b=$!; '
        'until [ "$(cut -d" " -f3 /proc/$b/stat)" = T ]; do sleep 0.01; done; '
        f'cmp -s {LOCK} /run/a.record && echo "b wrote the same record"; '
        'sleep 1; t0=$(now); kill -CONT $w; wait $w; status=$?; t1=$(now); '
        'kill -KILL $b; echo "b $b"; echo "w $status $(echo "$t1 - $t0" | bc)"; cat /run/w.err')
    setup = ('set -- unshare --pid --fork --mount-proc /bin/sh -c '
             f'{shlex.quote(scene)} sh "$@"')
    res = slotbind(TARGET, setup=setup, env={'KRD_LOCK_WAIT_SECONDS': '3'}, timeout=60)
    lines = res.stdout.decode().splitlines()
    assert res.status == 0 and len(lines) >= 3, (res.stdout, res.stderr)
    (_, a, a_status), (_, b), (_, w_status, after_cont) = (
        lines[0].split(), lines[-4].split(), lines[-3].split()) if lines[1].startswith(
            'b wrote') else (lines[0].split(), lines[1].split(), lines[2].split())
    # The same PID, and records that differ by the start time alone.
    assert (a, a_status, b, w_status) == ('200', '0', '200', '1'), lines
    assert 'b wrote the same record' not in lines
    holder = f'slotbind (PID 200) on {UNIT}'
    assert lines[3:] == [f'waiting for {holder} to finish'] * 2 + [
        f'gave up waiting for {holder} after 3 seconds'], lines
    assert float(after_cont) >= 2.7, f'gave up {after_cont} s after it was resumed'


def test_waiting_run_gets_the_lock_before_a_run_that_starts_later(slotbind, slotunbind_path,
                                                                   rig):
    # A bind holds the slot for a second; an unbind waits behind it; a bind
    # of another target starts as soon as the first bind has exited.  The
    # unbind must come first: the new bind then finds the slot free and
    # binds its target.  Had it jumped ahead, it would find the first
    # target's mount and be refused as in use.  Ten rounds, each cleaned up
    # by one more unbind.
    rounds = 10
    rig.configure({'StartUnit': {'timing': 'late', 'delay': 1.0}, 'StopUnit': {'unmount': True}})
    scene = (
        'bind=$1 target=$2 unbind=$3; '
        f'for i in $(seq {rounds}); do '
        f'  rm -f {LOCK}; "$bind" 7 "$target" 2>/run/h.err & h=$!; '
        f'  until [ -s {LOCK} ]; do sleep 0.01; done; '
        '  "$unbind" -v 7 2>/run/w.err & w=$!; '
        '  until grep -q waiting /run/w.err; do sleep 0.01; done; '
        '  wait $h; h_status=$?; '
        '  "$bind" 7 /srv/other 2>/run/n.err; n_status=$?; wait $w; w_status=$?; '
        '  echo "$h_status $w_status $n_status $(cat /run/n.err)"; '
        '  "$unbind" 7 2>/dev/null; '
        'done')
    res = slotbind(TARGET, slotunbind_path,
                   setup=f'set -- /bin/sh -c {shlex.quote(scene)} sh "$@"', timeout=120)
    assert res.status == 0, res.stderr
    statuses = res.stdout.decode().splitlines()
    jumped = sum(1 for line in statuses if line.split()[2] != '0')
    assert (len(statuses), jumped) == (rounds, 0), statuses
    assert set(statuses) == {'0 0 0 '}, statuses


# A holder of the slot stopped in the middle of its run, as an admin's Ctrl-Z
# or a debugger leaves it, and what the pages tell the admin to do then.
# (step, the holder's status and message for slotbind and for slotunbind,
# whether the next run gets the lock)
HOLDER_STEPS = [
    ('kill -CONT', {'slotbind': (0, ''), 'slotunbind': (0, '')}, True),  # it goes on and finishes
    # it ends at once, and its lock with it
    ('kill -KILL', {'slotbind': (137, ''), 'slotunbind': (137, '')}, True),
    # A plain kill is SIGTERM, which stays pending while the holder is
    # stopped: the lock stays taken until it is resumed.  slotbind, stopped
    # in its start request, then cancels its start job and stops the unit,
    # so that nothing is mounted after its exit 1; slotunbind ends by it.
    ('kill', {'slotbind': (1, f'start job of {UNIT} cancelled on SIGTERM\n'),
              'slotunbind': (143, '')}, False),
]


@pytest.mark.parametrize('step, holder_ends, next_run_locks', HOLDER_STEPS,
                         ids=['cont', 'kill-9', 'kill'])
@pytest.mark.parametrize('tool', ['slotbind', 'slotunbind'])
def test_stopped_holder_is_named_and_the_pages_steps_work(slotbind, slotunbind, sandbox, rig,
                                                          tool, step, holder_ends,
                                                          next_run_locks):
    rig.configure({'StartUnit' if tool == 'slotbind' else 'StopUnit': {'stop_caller': True}})
    # The holder is stopped by the manager while it waits for its job; the
    # same command then gives up behind it, the admin's step follows, and
    # the command is run again.
    wrap = ('"$@" 2>/run/holder.err & holder=$!; i=0; '
            'until [ "$(cut -d" " -f3 /proc/$holder/stat)" = T ]; do '
            '  i=$((i+1)); [ $i -lt 1200 ] || { echo "holder was never stopped" >&2; exit 2; }; '
            '  sleep 0.05; done; '
            'echo "$holder" >&2; '
            '"$@"; echo "first $?" >&2; '
            f'{step} $holder; '
            '"$@"; echo "again $?" >&2; '
            'kill -CONT $holder 2>/dev/null; wait $holder 2>/dev/null; echo "holder $?" >&2; '
            'cat /run/holder.err >&2')
    res = run_tool(tool, slotbind, slotunbind, sandbox, rig,
                   setup=f'set -- /bin/sh -c {shlex.quote(wrap)} sh "$@"',
                   env={'KRD_LOCK_WAIT_SECONDS': '2'}, timeout=60)
    assert res.status == 0, res.stderr
    pid, rest = res.stderr.decode().split('\n', 1)
    gave_up_behind_holder = (f'waiting for {tool} (PID {pid}) on {UNIT} to finish\n'
                             f'gave up waiting for {tool} (PID {pid}) on {UNIT} after 2 seconds\n')
    again = 'again 0\n' if next_run_locks else gave_up_behind_holder + 'again 1\n'
    holder_status, holder_said = holder_ends[tool]
    assert rest == (f'{gave_up_behind_holder}first 1\n{again}holder {holder_status}\n'
                    + holder_said)


def test_healthy_runs_of_one_slot_all_finish_however_long_the_queue(slotbind, rig):
    # Seven runs of one slot at once, none stopped or hung: each holds the
    # lock for its start job, `hold` seconds, so that the queue lasts far
    # longer than the bound, which is longer than any one holder.  They bind
    # two targets in turn: as if run one after the other, the first to take
    # the lock binds its target, the runs of that target after it succeed
    # again, and those of the other one find the slot in use.
    hold, bound, runs = 2.0, 5, 7
    targets = {1: TARGET, 0: '/srv/other'}
    rig.configure({'StartUnit': {'timing': 'late', 'delay': hold}})
    wrap = ('prog=$1 slot=$2; '
            f'for i in $(seq {runs}); do '
            f'  if [ $((i % 2)) = 1 ]; then t={targets[1]}; else t={targets[0]}; fi; '
            '  "$prog" "$slot" "$t" 2>/run/err.$i & echo "$! $t" >/run/run.$i; done; '
            f'for i in $(seq {runs}); do read pid t </run/run.$i; wait $pid; '
            '  echo "=== $pid $t $?"; cat /run/err.$i; done >&2')
    res = slotbind('7', TARGET, setup=f'set -- /bin/sh -c {shlex.quote(wrap)} sh "$@"',
                   env={'KRD_LOCK_WAIT_SECONDS': str(bound)}, timeout=120)
    assert res.status == 0, res.stderr
    reports = re.findall(r'=== (\d+) (\S+) (\d+)\n((?:(?!===).*\n)*)', res.stderr.decode())
    pids = {pid for pid, _, _, _ in reports}
    assert len(reports) == runs and len(pids) == runs, res.stderr
    bound_to = {target for _, target, status, _ in reports if status == '0'}
    assert len(bound_to) == 1, res.stderr
    notice = re.compile(rf'waiting for slotbind \(PID (\d+)\) on {re.escape(UNIT)} to finish')
    for pid, target, status, err in reports:
        lines = err.splitlines()
        if target not in bound_to:
            assert (status, lines[-1:]) == ('1', [IN_USE.rstrip('\n')]), res.stderr
            lines = lines[:-1]
        else:
            assert status == '0', res.stderr
        named = [notice.fullmatch(line) for line in lines]
        assert all(named), res.stderr
        assert {m.group(1) for m in named} <= pids - {pid}, res.stderr
    # One after the other: no run's calls fall among another's, and only the
    # runs of the bound target get as far as the manager.
    binds = sum(1 for _, target, _, _ in reports if target in bound_to)
    assert [c['member'] for c in rig.calls()] == [
        'Subscribe', 'Reload', 'EnableUnitFiles', 'Reload', 'StartUnit'] * binds
    assert res.elapsed >= binds * hold > bound


# The unit file

def test_unit_file_is_replaced_by_a_new_inode(slotbind, sandbox):
    path = sandbox.unit_dir / UNIT
    path.write_bytes(b'[Unit]\nDescription=an older unit\n' * 20)
    os.chmod(path, 0o644)
    before = os.stat(path).st_ino
    expect(slotbind('7', TARGET), 0, '')
    after = os.stat(path)
    assert after.st_ino != before
    assert (stat.S_IMODE(after.st_mode), after.st_uid, path.read_bytes()) == (
        0o644, 0, DEFAULT_UNIT)
    assert sandbox.unit_files() == [UNIT]


@pytest.mark.parametrize('mode, uid, same', [
    (0o644, 0, True),          # a re-run: nothing to write, no window at all
    (0o600, 0, False),
    (0o664, 0, False),
    (0o644, 65534, False),
], ids=['identical', 'mode-600', 'mode-664', 'not-roots'])
def test_identical_bytes_are_left_alone_only_when_all_else_fits(slotbind, sandbox,
                                                                 mode, uid, same):
    path = sandbox.unit_dir / UNIT
    path.write_bytes(DEFAULT_UNIT)
    os.chmod(path, mode)
    os.chown(path, uid, 0)
    before = os.stat(path).st_ino
    expect(slotbind('7', TARGET), 0, '')
    after = os.stat(path)
    assert (after.st_ino == before) == same
    assert (stat.S_IMODE(after.st_mode), after.st_uid, path.read_bytes()) == (
        0o644, 0, DEFAULT_UNIT)


SLOT_DIR = SOURCE.decode()
IN_USE = f'slot 7 is already in use: {SLOT_DIR} is a mount point\n'
THROUGH_LINK = f'slot 7 cannot be mounted: {SLOT_DIR} goes through a symbolic link\n'

# The next run of the slot after a killed one, whatever it comes to:
# (tool, setup inside the run's namespace, the bus, status, message, the
# unit directory after it)
NEXT_RUNS = [
    ('slotbind', '', None, 0, '', [UNIT]),
    ('slotbind', f'mkdir -p {SLOT_DIR} && mount -t tmpfs foreign {SLOT_DIR}', None, 1, IN_USE,
     []),
    ('slotbind', 'mkdir -p /opt/elsewhere && rm -rf /opt/korandi && ln -s /opt/elsewhere '
     '/opt/korandi', None, 1, THROUGH_LINK, []),
    ('slotbind', '', NO_BUS, 1, 'failed to connect to system bus: No such file or directory\n',
     [UNIT]),
    ('slotunbind', '', None, 0, '', []),
    ('slotunbind', '', NO_BUS, 0, 'failed to connect to system bus: No such file or directory '
     '(skipping stop/disable/reload)\ncompleted with warnings\n', []),
]


@pytest.mark.parametrize('tool, setup, bus, status, message, left', NEXT_RUNS,
                         ids=['bind', 'bind-in-use', 'bind-through-link', 'bind-no-bus',
                              'unbind', 'unbind-no-bus'])
def test_temporary_left_by_a_killed_run_goes_with_the_next_run(slotbind, slotunbind, sandbox,
                                                                rig, tool, setup, bus, status,
                                                                message, left):
    temp = sandbox.unit_dir / TEMP
    temp.write_bytes(b'[Unit]\nDescription=half of a unit')
    if tool == 'slotbind':
        res = slotbind('7', TARGET, setup=setup, bus=bus)
    else:
        (sandbox.unit_dir / UNIT).write_bytes(DEFAULT_UNIT)
        rig.configure(loaded_units=[UNIT])
        res = slotunbind('7', setup=setup, bus=bus)
    expect(res, status, message)
    assert sandbox.unit_files() == left


def test_failed_write_leaves_the_old_file_and_no_temporary(slotbind, sandbox):
    # A unit directory of two pages: the old file and a filler take both, so
    # the new file can be made but not written.  What the run left is listed
    # from inside, where the small file system is.
    old = b'[Unit]\nDescription=the unit as it was\n'
    show = ('"$@"; status=$?; cd /etc/systemd/system && ls -A >&2 && '
            'cat ' + UNIT + ' >&2; exit $status')
    setup = ('mount -t tmpfs -o size=8k,mode=0755 small /etc/systemd/system && '
             f'printf %s {shlex.quote(old.decode())} > /etc/systemd/system/{UNIT} && '
             f'chmod 0644 /etc/systemd/system/{UNIT} && '
             'head -c 4096 /dev/zero > /etc/systemd/system/filler && '
             f'set -- /bin/sh -c {shlex.quote(show)} sh "$@"')
    res = slotbind('7', TARGET, setup=setup)
    expect(res, 1, f'failed to write {UNIT_PATH}\nfiller\n{UNIT}\n' + old.decode())


# The write path, call by call

WRITE_CALLS = 'openat,fchmod,write,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat'


def calls_in_order(text, *patterns):
    """True when the strace output holds the calls in this order; the
    patterns may name descriptors found by earlier ones as \1, \2."""
    pattern = r'.*'.join(patterns)
    return re.search(pattern, text, re.S)


# LeakSanitizer cannot work under ptrace; the rest of a sanitizer build can.
TRACED_ENV = {'ASAN_OPTIONS': SANITIZER_ENV['ASAN_OPTIONS'].replace('detect_leaks=1',
                                                                   'detect_leaks=0')}
DIR_OPEN = r'openat\(AT_FDCWD, "/etc/systemd/system", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\)'


def test_new_text_reaches_the_disk_before_and_after_the_rename(slotbind, sandbox):
    (sandbox.unit_dir / UNIT).write_bytes(b'[Unit]\nDescription=old\n')
    res = slotbind('7', TARGET, setup=f'set -- strace -qq -e trace={WRITE_CALLS} "$@"',
                   env=TRACED_ENV)
    assert res.status == 0, res.stderr
    text = res.stderr.decode()
    assert calls_in_order(
        text,
        DIR_OPEN + r'\s+= (\d+).*openat\(\1, "' + re.escape(TEMP)
        + r'", O_WRONLY\|O_CREAT\|O_EXCL\|O_NOFOLLOW\|O_CLOEXEC, 0644\)\s+= (\d+)',
        r'fchmod\(\2, 0644\)\s+= 0',
        r'write\(\2, "\[Unit\].*\) = %d' % len(DEFAULT_UNIT),
        r'fsync\(\2\)\s+= 0',
        r'renameat\(\1, "' + re.escape(TEMP) + r'", \1, "' + re.escape(UNIT) + r'"\)',
        r'fsync\(\1\)'), text


def test_unlink_reaches_the_disk(slotunbind, sandbox, rig):
    (sandbox.unit_dir / UNIT).write_bytes(DEFAULT_UNIT)
    rig.configure(loaded_units=[UNIT])
    res = slotunbind('7', setup='set -- strace -qq -e trace=openat,unlink,unlinkat,fsync "$@"',
                     env=TRACED_ENV)
    assert res.status == 0, res.stderr
    text = res.stderr.decode()
    unlinked = r'unlink\("' + re.escape(UNIT_PATH) + r'"\)'
    # The directory may be opened before the unlink or after it.
    assert (calls_in_order(text, DIR_OPEN + r'\s+= (\d+)', unlinked, r'fsync\(\1\)')
            or calls_in_order(text, unlinked, DIR_OPEN + r'\s+= (\d+)', r'fsync\(\1\)')), text


# The manager makes and removes the enablement link with plain symlink() and
# unlink(), and never syncs them: each tool does, before its exit 0, whether
# or not the manager reported a change this time (a killed run's re-run finds
# nothing to change).  First the link's directory, then the directory that
# holds it.
WANTS_OPEN = (r'openat\(AT_FDCWD, "/etc/systemd/system/multi-user.target.wants", '
              r'O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\)')


@pytest.mark.parametrize('tool', ['slotbind', 'slotunbind'])
@pytest.mark.parametrize('changed', [True, False], ids=['changed', 'unchanged'])
def test_enablement_link_reaches_the_disk_before_exit_0(slotbind, slotunbind, sandbox, rig,
                                                        tool, changed):
    (sandbox.unit_dir / 'multi-user.target.wants').mkdir()
    setup = 'set -- strace -qq -e trace=openat,renameat,unlink,fsync "$@"'
    if tool == 'slotbind':
        if not changed:
            rig.configure({'EnableUnitFiles': {'changes': []}})
        res = slotbind('7', TARGET, setup=setup, env=TRACED_ENV)
        before = r'renameat\(\d+, "' + re.escape(TEMP) + '"'
    else:
        (sandbox.unit_dir / UNIT).write_bytes(DEFAULT_UNIT)
        rig.configure(loaded_units=[UNIT])
        if not changed:
            rig.configure({'DisableUnitFiles': {'changes': []}})
        res = slotunbind('7', setup=setup, env=TRACED_ENV)
        before = r'unlink\("' + re.escape(UNIT_PATH) + r'"\)'
    assert res.status == 0, res.stderr
    text = res.stderr.decode()
    assert calls_in_order(text, before, WANTS_OPEN + r'\s+= (\d+)', r'fsync\(\1\)',
                          DIR_OPEN + r'\s+= (\d+)', r'fsync\(\2\)\s+= 0\n(?!.*fsync)'), text


# After the start job

def test_start_job_done_with_nothing_mounted_is_a_failure(slotbind, sandbox, rig):
    # An admin's systemctl, or a bind under another spelling of the data
    # directory, can leave the unit active on another target: its start job
    # then ends "done" and mounts nothing.
    rig.configure({'StartUnit': {'mount': False}})
    expect(slotbind('-v', '7', TARGET), 1,
           f'wrote unit file: {UNIT_PATH}\n'
           f'symlink: /etc/systemd/system/multi-user.target.wants/{UNIT} -> {UNIT_PATH}\n'
           f'slot 7 does not show {TARGET} after the start job\n')
    assert (sandbox.unit_dir / UNIT).read_bytes() == DEFAULT_UNIT


def test_start_job_done_over_another_mount_is_a_failure(slotbind, sandbox, rig, tmp_path):
    # The slot becomes a mount of another directory after the in-use check
    # (the unit file is written after it), before the start job ends.
    other = tmp_path / 'other'
    other.mkdir()
    (tmp_path / 'mine').mkdir()
    datadir = tmp_path / 'data'
    (datadir / 'filestore/7').mkdir(parents=True)
    rig.configure({'StartUnit': {'mount': False, 'reply_delay': 0.3}})
    setup = ('(until ls /etc/systemd/system | grep -q mount; do sleep 0.001; done; '
             f'mount --bind {shlex.quote(str(other))} {shlex.quote(str(datadir))}/filestore/7)'
             ' >/dev/null 2>&1 &')
    res = slotbind('7', str(tmp_path / 'mine'), datadir=bytes(datadir), setup=setup)
    expect(res, 1, f'slot 7 does not show {tmp_path}/mine after the start job\n')
