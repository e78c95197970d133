'''A start job whose mount command is still running when slotbind's wait
ends, on the real manager.

A slow mount (an NFS or FUSE target) stands in as a wrapper over mount(8),
bound over /usr/bin/mount in the sandbox's own namespace only, that sleeps
before it runs the real mount.  The manager's CancelJob ends such a job but
not the mount: the unit stays "activating" and mounts the slot later.  A run
that ends with status 1 must leave no mount behind, however the wait ended:
the time-out, or Ctrl-C, a plain kill or a hang-up while it waited.  Every
row is a slot of its own, and all run side by side in one sandbox, so that
the table takes one 40 s mount.
'''

import concurrent.futures
import os
import time

from conftest import mount_points, next_boot, same_directory, unit_properties

# The mount's delay for each slot is read from a file named after the slot.
SLOW_MOUNT = '''#!/bin/sh
for arg; do
    case $arg in */filestore/*)
        delay=$(cat "{delays}/${{arg##*/}}" 2>/dev/null) && sleep "$delay";;
    esac
done
exec "{real}" "$@"
'''


def slow_mount(sb):
    '''Makes every mount command of sb's manager for slot N sleep for the
    seconds in the file N of the directory returned, then mount.'''
    delays = os.path.join(sb.scratch, 'mount-delays')
    os.mkdir(delays)
    real = os.path.join(sb.scratch, 'real-mount')
    wrapper = os.path.join(sb.scratch, 'slow-mount')
    open(real, 'w').close()
    with open(wrapper, 'w') as f:
        f.write(SLOW_MOUNT.format(delays=delays, real=real))
    os.chmod(wrapper, 0o755)
    sb.run(['mount', '--bind', '/usr/bin/mount', real], check=True)
    sb.run(['/usr/bin/mount', '--bind', wrapper, '/usr/bin/mount'], check=True)
    return delays


TIMED_OUT = 'waiting for start job failed: Connection timed out\n'

# (slot, seconds the mount sleeps, what befalls the run in its wait)
ROWS = [
    (1, 40, None),
    (2, 40, 'INT'),
    (3, 40, 'TERM'),
    (4, 40, 'HUP'),
    # Stopped in its wait (Ctrl-Z), then a plain kill, then kill -CONT: the
    # run resumes, and the SIGTERM that waited ends it as the others do.
    (5, 40, 'STOP TERM CONT'),
] + [(10 + i, delay, None) for i, delay in enumerate(
    (28.0, 29.0, 29.5, 29.8, 29.9, 30.0, 30.02, 30.04, 30.06, 30.08, 30.1, 30.2, 30.4,
     30.7, 31.0, 32.0))]

# Runs slotbind in the background with the signals a caller's terminal would
# leave it (a shell's background job ignores SIGINT), waits until its start
# job runs, then sends the row's signals.
RUN = '''
env --default-signal "$@" & run=$!
if [ -n "$KRD_SIGNALS" ]; then
    i=0
    until [ "$(systemctl show -P ActiveState -- "$KRD_UNIT")" = activating ]; do
        i=$((i+1)); [ $i -lt 300 ] || { echo "the start job never ran" >&2; kill -KILL $run; exit 2; }
        sleep 0.1
    done
    for sig in $KRD_SIGNALS; do kill -$sig $run; sleep 0.5; done
fi
wait $run
'''


def test_no_mount_after_an_exit_1(sb, slots, target):
    delays = slow_mount(sb)
    for slot, delay, _ in ROWS:
        with open(os.path.join(delays, str(slot)), 'w') as f:
            f.write('%s\n' % delay)
    started = time.monotonic()

    def run(slot, signals):
        env = dict(slots.env(), KRD_UNIT=slots.unit(slot), KRD_SIGNALS=signals or '')
        return sb.run(['/bin/sh', '-c', RUN, 'sh', slots.slotbind, str(slot), target],
                      env=env, timeout=150)

    with concurrent.futures.ThreadPoolExecutor(len(ROWS)) as pool:
        runs = {slot: pool.submit(run, slot, signals) for slot, _, signals in ROWS}
    results = {slot: runs[slot].result() for slot in runs}
    # Past the end of every mount command that could still be going.
    time.sleep(max(0.0, started + 45 - time.monotonic()))
    points = mount_points(sb)

    table, wrong = [], []
    for slot, delay, signals in ROWS:
        res, unit = results[slot], slots.unit(slot)
        mounted = points.count(slots.source(slot))
        state = unit_properties(sb, unit, 'ActiveState', 'UnitFileState', 'Job')
        table.append((slot, delay, signals, res.returncode, mounted, state['ActiveState']))
        said = (res.returncode, res.stderr.decode())
        if signals is None and delay == 40:
            expected = [(1, TIMED_OUT + 'start job of %s cancelled\n' % unit)]
        elif signals is not None:
            expected = [(1, 'start job of %s cancelled on SIG%s\n' % (unit, signals.split()[1]
                                                                     if ' ' in signals
                                                                     else signals))]
        else:
            expected = [(0, ''), (1, TIMED_OUT + 'start job of %s cancelled\n' % unit)]
        if said not in expected:
            wrong.append((slot, 'said', said))
        if res.returncode == 0 and not (mounted == 1 and same_directory(
                sb.path(slots.source(slot)), target)):
            wrong.append((slot, 'exit 0 without the target on the slot', mounted))
        if res.returncode != 0 and mounted != 0:
            wrong.append((slot, 'mounted after an exit %d' % res.returncode, mounted))
        # A stop that ends the mount command leaves the unit failed (by
        # the signal); one that found nothing running, inactive.
        if state['UnitFileState'] != 'enabled' or state['Job'] != '' or state['ActiveState'] \
                not in (('active',) if res.returncode == 0 else ('inactive', 'failed')):
            wrong.append((slot, 'unit', state))
    print('slot delay signals status mounts state')
    for row in table:
        print(*row)
    assert wrong == [], wrong
    # Some runs of the sweep must fall on each side of the 30 s, or it
    # swept nothing.
    sweep = [results[slot].returncode for slot, _, _ in ROWS if slot >= 10]
    assert 0 in sweep and 1 in sweep, table

    # The unit stays enabled: the next boot mounts every slot.
    with next_boot(sb) as booted:
        booted_points = mount_points(booted)
        for slot, _, _ in ROWS:
            assert slots.source(slot) in booted_points, slot
            assert same_directory(booted.path(slots.source(slot)), target)
