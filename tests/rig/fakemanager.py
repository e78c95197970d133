'''Substitute for the systemd service manager, as a python3-dbusmock template.

    DBUS_SYSTEM_BUS_ADDRESS=unix:path=SOCK \
        /usr/bin/python3 -m dbusmock --system -t fakemanager.py [-p JSON]

It owns org.freedesktop.systemd1 and answers the Manager methods that the
slot tools use: Subscribe, Reload, EnableUnitFiles, DisableUnitFiles,
StartUnit, StopUnit, CancelJob, and emits JobRemoved for the jobs it hands
out; and those slotlist asks, ListUnitsByPatterns and
ListUnitFilesByPatterns, which list nothing unless told (below).

The Manager methods are answered from a message filter with dbus.lowlevel
messages rather than as dbusmock methods.  dbusmock (and dbus.service) always
put a message into an error reply and always reply after the method body has
run, so they cannot produce an error without a body, a reply of the wrong
signature, or a JobRemoved that reaches the client before the StartUnit reply.
Those are exactly the cases a client gets wrong.

Control interface (CONTROL_IFACE on MAIN_OBJ), used by the tests:

    Ping()              -> ""        answered once the filter is in place
    Configure(s json)   -> ""        set behaviour; keys given replace old ones
    Reset()             -> ""        forget behaviour, calls, loaded units
    Calls()             -> s json    every Manager call so far, in order
    NeedDaemonReload()  -> b         whether a unit file change answered
                                     since the last Reload awaits one (as
                                     systemd 257 marks the units then)
    Senders()           -> s json    the bus name that made each of them

The -p JSON parameters are a first Configure().  Behaviour is a JSON object:

    "loaded_units": [names]     units StopUnit finds loaded; StartUnit adds
                                its unit.  StopUnit of any other unit answers
                                org.freedesktop.systemd1.NoSuchUnit.
    "require_subscribe": bool   JobRemoved goes out only while some client
                                is subscribed, as the real manager does
                                (default true)
    "<Method>": {...}           per method, the keys below
    "units": {name: {"<Method>": {...}}}
                                per unit, settings that replace those of
                                the method for calls about that unit (a
                                CancelJob is about its job's unit)

Per-method keys (all optional):

    "error": NAME, "message": TEXT
        answer with that error; without "message" the error has no body.
    "reply": {"signature": SIG, "args": [...]}
        answer with exactly this body instead of the normal one (no job);
        without a signature the reply has no body at all.
    "rows": [[...], ...]                      ListUnitsByPatterns, each row the
        ten fields of a(ssssssouso); ListUnitFilesByPatterns, [path, state]
        (default: none)
    "changes": [[type, file, dest], ...]      EnableUnitFiles/DisableUnitFiles
    "carries_install_info": bool              EnableUnitFiles
    "result": TEXT                            job result (default "done")
    "timing": "before" | "after" | "late" | "never"
        when this job's JobRemoved goes out relative to the method reply
        (default "after", straight after the reply)
    "delay": SECONDS                          for "late" (default 1.2)
    "stop_caller": true
        StartUnit/StopUnit: the first caller is stopped (SIGSTOP) before it
        gets its reply, as an admin's Ctrl-Z would stop it; later callers are
        answered as usual
    "reply_delay": SECONDS
        StartUnit/StopUnit: the reply, and the signals timed from it, go
        out that long after the call (default 0); the manager meanwhile
        answers other calls
    "others": [result, ...]
        JobRemoved of other jobs of the same unit, sent just before this
        job's own signal (with "never", just after the reply)
    "malformed": true
        a JobRemoved with this job's path but the body "uos" goes out just
        before the real one (with "never", just after the reply)
    "from_call": N
        the settings hold from the N-th call of the method on (1 for the
        first); earlier calls get the normal answer
    "finish_first": bool                      CancelJob
        the job has just ended when the cancel comes: it ends now (with its
        mount and its result, as it would have), then the cancel is answered
        org.freedesktop.systemd1.NoSuchJob
    "signal": bool                            CancelJob with finish_first
        false: that end sends no JobRemoved (default true)

    "running": true                           CancelJob
        the job's mount command is already running, as a slow NFS or FUSE
        mount's is: the cancel ends the job ("canceled"), not the mount,
        which is made "delay" seconds later (default 1.0), even after the
        caller has exited, in the namespace the caller had
    "unmount": true                           StopUnit
        before the stop job ends, call off a mount that a cancelled running
        job still has to make, and unmount Where= in the caller's namespace,
        as the real manager's stop does

A job still pending (its JobRemoved not sent) is cancelled by CancelJob of
its id: the reply, then JobRemoved with the result "canceled"; the job's own
end never comes.  CancelJob of any other id answers
org.freedesktop.systemd1.NoSuchJob.

    "mount": bool                             StartUnit (default true)
        before a start job ends "done", do what the real manager would: read
        the unit file in the caller's mount namespace and bind What= onto
        Where= there, creating both if they are missing, unless Where= is
        a mount point already (an active unit's start changes nothing).  A
        mount that cannot be made ends the job "failed", as it does there.
        False ends the job "done" with nothing mounted.
'''

import json
import os
from signal import SIGSTOP
import subprocess

import dbus
import dbus.lowlevel
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True

CONTROL_IFACE = 'org.korandi.test.FakeManager'
NO_SUCH_UNIT = 'org.freedesktop.systemd1.NoSuchUnit'
NO_SUCH_JOB = 'org.freedesktop.systemd1.NoSuchJob'
JOB_PREFIX = '/org/freedesktop/systemd1/job/'

_state = {
    'config': {},
    'calls': [],
    'senders': [],
    'loaded': set(),
    'subscribers': set(),
    'next_job': 1,
    'pending': {},
    'mounting': {},
    'reload_due': False,
}


def _reset():
    _state['config'] = {}
    _state['calls'] = []
    _state['senders'] = []
    _state['loaded'] = set()
    _state['subscribers'] = set()
    _state['pending'] = {}
    for source, ns in _state['mounting'].values():
        GLib.source_remove(source)
        os.close(ns)
    _state['mounting'] = {}
    _state['reload_due'] = False


def _configure(settings):
    if not isinstance(settings, dict):
        raise ValueError('behaviour must be a JSON object')
    for key, value in settings.items():
        if key == 'loaded_units':
            _state['loaded'] = set(value)
        else:
            _state['config'][key] = value


def _plain(value):
    '''A D-Bus value as plain JSON-able Python.'''
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, bytes):
        return list(value)
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return repr(value)


def _behaviour(member, unit=None):
    per_unit = _state['config'].get('units', {}).get(unit, {})
    return per_unit.get(member, _state['config'].get(member, {}))


def _unit_of(member, args):
    if member in ('StartUnit', 'StopUnit') and args:
        return str(args[0])
    if member in ('EnableUnitFiles', 'DisableUnitFiles') and args and args[0]:
        return str(args[0][0])
    if member == 'CancelJob' and args:
        job = _state['pending'].get(int(args[0]))
        return job['unit'] if job else None
    return None


def _new_job_path():
    job_id = _state['next_job']
    _state['next_job'] += 1
    return job_id, JOB_PREFIX + str(job_id)


def _job_removed(conn, job_id, path, unit, result, signature='uoss'):
    if _state['config'].get('require_subscribe', True) and not _state['subscribers']:
        return
    signal = dbus.lowlevel.SignalMessage(MAIN_OBJ, MAIN_IFACE, 'JobRemoved')
    values = [dbus.UInt32(job_id), dbus.ObjectPath(path), unit, result]
    signal.append(*values[:len(signature)], signature=signature)
    conn.send_message(signal)


def _caller_pid(conn, call):
    return int(conn.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                  'org.freedesktop.DBus', 'GetConnectionUnixProcessID',
                                  's', [call.get_sender()]))


def _unit_value(text, key):
    for line in text.split(b'\n'):
        if line.startswith(key + b'='):
            return line[len(key) + 1:].replace(b'%%', b'%')
    return None


_MOUNT_SCRIPT = '''
mountpoint -q -- "$2" && exit 0
mkdir -p -- "$(readlink -m -- "$1")" "$2" && exec mount --rbind -- "$1" "$2"
'''


def _in_namespace(ns, argv):
    '''Runs argv in the mount namespace that the descriptor ns refers to.'''
    return subprocess.run(['nsenter', '--mount=/proc/self/fd/%d' % ns, '--'] + argv,
                          pass_fds=[ns], capture_output=True, timeout=10, check=False)


def _unit_where(ns, unit):
    read = _in_namespace(ns, ['cat', '--', '/etc/systemd/system/' + unit])
    if read.returncode != 0:
        return None, None
    return _unit_value(read.stdout, b'What'), _unit_value(read.stdout, b'Where')


def _mount_in_namespace(ns, unit):
    '''Mounts what the unit file there says; false when the mount could not
    be made.'''
    what, where = _unit_where(ns, unit)
    if not what or not where:
        return True
    done = _in_namespace(ns, ['/bin/sh', '-c', _MOUNT_SCRIPT, 'mount', what, where])
    return done.returncode == 0


def _mount_in_callers_namespace(pid, unit):
    '''Mounts what the caller's unit file says, where the caller sees it;
    false when the mount could not be made.'''
    ns = os.open('/proc/%d/ns/mnt' % pid, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return _mount_in_namespace(ns, unit)
    finally:
        os.close(ns)


def _mount_later(job, delay):
    '''A cancelled job whose mount command was running: the mount still comes,
    in the namespace the caller had, which the descriptor keeps.'''
    unit = job['unit']
    ns = os.open('/proc/%d/ns/mnt' % job['mount_pid'], os.O_RDONLY | os.O_CLOEXEC)

    def mount():
        _state['mounting'].pop(unit, None)
        try:
            _mount_in_namespace(ns, unit)
        finally:
            os.close(ns)
        return False

    _state['mounting'][unit] = (GLib.timeout_add(int(delay * 1000), mount), ns)


def _stop_mount(pid, unit):
    '''What the real manager's stop does to a mount unit: the mount command
    is ended, and the mount point unmounted.'''
    coming = _state['mounting'].pop(unit, None)
    if coming is not None:
        GLib.source_remove(coming[0])
        os.close(coming[1])
    ns = os.open('/proc/%d/ns/mnt' % pid, os.O_RDONLY | os.O_CLOEXEC)
    try:
        _what, where = _unit_where(ns, unit)
        if where:
            _in_namespace(ns, ['/bin/sh', '-c',
                               'if mountpoint -q -- "$1"; then umount -R -- "$1"; fi',
                               'umount', where])
    finally:
        os.close(ns)


def _answer_job(conn, call, unit, how, mount_pid=None):
    '''Reply to StartUnit/StopUnit with a new job and schedule its end.'''
    if how.get('stop_caller') and not how.get('stopped_one'):
        how['stopped_one'] = True
        os.kill(_caller_pid(conn, call), SIGSTOP)
    job_id, path = _new_job_path()
    result = how.get('result', 'done')
    timing = how.get('timing', 'after')
    if timing not in ('before', 'after', 'late', 'never'):
        raise ValueError('unknown timing ' + repr(timing))

    def finish(own=True, signal=True):
        if own:
            if _state['pending'].pop(job_id, None) is None:
                return False  # cancelled, or ended already
        for other in how.get('others', []):
            other_id, other_path = _new_job_path()
            _job_removed(conn, other_id, other_path, unit, other)
        if how.get('malformed'):
            _job_removed(conn, job_id, path, unit, result, signature='uos')
        own_result = result
        if own and mount_pid is not None and result == 'done' \
                and not _mount_in_callers_namespace(mount_pid, unit):
            own_result = 'failed'
        if own and signal:
            _job_removed(conn, job_id, path, unit, own_result)
        return False  # a GLib timeout that fires once

    _state['pending'][job_id] = {'path': path, 'unit': unit, 'finish': finish,
                                 'mount_pid': mount_pid}

    def answer():
        reply = dbus.lowlevel.MethodReturnMessage(call)
        reply.append(dbus.ObjectPath(path), signature='o')
        if timing == 'before':
            finish()
            conn.send_message(reply)
        elif timing == 'late':
            conn.send_message(reply)
            GLib.timeout_add(int(float(how.get('delay', 1.2)) * 1000), finish)
        else:
            conn.send_message(reply)
            finish(own=(timing == 'after'))
        return False

    if how.get('reply_delay'):
        GLib.timeout_add(int(float(how['reply_delay']) * 1000), answer)
    else:
        answer()


def _default_changes(member, unit):
    wants = '/etc/systemd/system/multi-user.target.wants/' + unit
    if member == 'EnableUnitFiles':
        return [['symlink', wants, '/etc/systemd/system/' + unit]]
    return [['unlink', wants, '']]


def _answer_manager(conn, call, member, args):
    how = _behaviour(member, _unit_of(member, args))
    if how.get('from_call', 1) > sum(1 for c in _state['calls'] if c['member'] == member):
        how = {}
    if 'error' in how:
        conn.send_message(dbus.lowlevel.ErrorMessage(call, how['error'], how.get('message')))
        return
    if 'reply' in how:
        reply = dbus.lowlevel.MethodReturnMessage(call)
        if how['reply'].get('signature'):
            reply.append(*how['reply'].get('args', []), signature=how['reply']['signature'])
        conn.send_message(reply)
        return

    reply = dbus.lowlevel.MethodReturnMessage(call)
    if member in ('Subscribe', 'Reload'):
        if member == 'Subscribe':
            _state['subscribers'].add(str(call.get_sender()))
        else:
            _state['reload_due'] = False
        conn.send_message(reply)
    elif member in ('EnableUnitFiles', 'DisableUnitFiles'):
        unit = str(args[0][0]) if args and args[0] else ''
        changes = how.get('changes', _default_changes(member, unit))
        records = dbus.Array([dbus.Struct(c, signature='sss') for c in changes], signature='(sss)')
        if member == 'EnableUnitFiles':
            reply.append(bool(how.get('carries_install_info', False)), records, signature='ba(sss)')
        else:
            reply.append(records, signature='a(sss)')
        _state['reload_due'] = True
        conn.send_message(reply)
    elif member == 'ListUnitsByPatterns':
        rows = [dbus.Struct(r, signature='ssssssouso') for r in how.get('rows', [])]
        reply.append(dbus.Array(rows, signature='(ssssssouso)'), signature='a(ssssssouso)')
        conn.send_message(reply)
    elif member == 'ListUnitFilesByPatterns':
        rows = [dbus.Struct(r, signature='ss') for r in how.get('rows', [])]
        reply.append(dbus.Array(rows, signature='(ss)'), signature='a(ss)')
        conn.send_message(reply)
    elif member == 'StartUnit':
        unit = str(args[0])
        _state['loaded'].add(unit)
        pid = _caller_pid(conn, call) if how.get('mount', True) else None
        _answer_job(conn, call, unit, how, mount_pid=pid)
    elif member == 'CancelJob':
        job_id = int(args[0])
        job = _state['pending'].get(job_id)
        if job is not None and how.get('finish_first'):
            job['finish'](signal=how.get('signal', True))
            job = None
        if job is None:
            conn.send_message(dbus.lowlevel.ErrorMessage(
                call, NO_SUCH_JOB, 'Job %d does not exist.' % job_id))
            return
        del _state['pending'][job_id]
        conn.send_message(reply)
        _job_removed(conn, job_id, job['path'], job['unit'], 'canceled')
        if how.get('running') and job['mount_pid'] is not None:
            _mount_later(job, float(how.get('delay', 1.0)))
    elif member == 'StopUnit':
        unit = str(args[0])
        if unit not in _state['loaded']:
            conn.send_message(dbus.lowlevel.ErrorMessage(
                call, NO_SUCH_UNIT, 'Unit %s not loaded.' % unit))
            return
        if how.get('unmount'):
            _stop_mount(_caller_pid(conn, call), unit)
        _answer_job(conn, call, unit, how)
    else:
        conn.send_message(dbus.lowlevel.ErrorMessage(
            call, 'org.freedesktop.DBus.Error.UnknownMethod',
            'Unknown method %s or interface %s.' % (member, MAIN_IFACE)))


def _answer_control(conn, call, member, args):
    reply = dbus.lowlevel.MethodReturnMessage(call)
    try:
        if member == 'Ping':
            pass
        elif member == 'Configure':
            _configure(json.loads(str(args[0])))
        elif member == 'Reset':
            _reset()
        elif member == 'Calls':
            reply.append(json.dumps(_state['calls']), signature='s')
        elif member == 'NeedDaemonReload':
            reply.append(_state['reload_due'], signature='b')
        elif member == 'Senders':
            reply.append(json.dumps(_state['senders']), signature='s')
        else:
            raise ValueError('unknown control method ' + member)
    except Exception as exc:  # pylint: disable=broad-except
        reply = dbus.lowlevel.ErrorMessage(call, CONTROL_IFACE + '.Failed', repr(exc))
    conn.send_message(reply)


def _filter(conn, msg):
    if isinstance(msg, dbus.lowlevel.SignalMessage):
        # A subscriber that leaves the bus is no longer subscribed.
        if msg.get_member() == 'NameOwnerChanged' and msg.get_interface() == 'org.freedesktop.DBus':
            name, _old, new = msg.get_args_list()
            if not new:
                _state['subscribers'].discard(str(name))
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    if not isinstance(msg, dbus.lowlevel.MethodCallMessage) or msg.get_path() != MAIN_OBJ:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    iface = msg.get_interface()
    member = msg.get_member()
    args = msg.get_args_list()
    if iface == CONTROL_IFACE:
        _answer_control(conn, msg, member, args)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    if iface != MAIN_IFACE:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    _state['calls'].append({
        'member': member,
        'signature': msg.get_signature() or '',
        'args': _plain(args),
    })
    _state['senders'].append(str(msg.get_sender()))
    try:
        _answer_manager(conn, msg, member, args)
    except Exception as exc:  # pylint: disable=broad-except
        # A broken behaviour setting must show up in the test, not hang it.
        conn.send_message(dbus.lowlevel.ErrorMessage(
            msg, CONTROL_IFACE + '.BadBehaviour', repr(exc)))
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


def load(mock, parameters):
    conn = mock.connection
    conn.add_match_string_non_blocking(
        "type='signal',sender='org.freedesktop.DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged'")
    conn.add_message_filter(_filter)
    _configure(parameters or {})
