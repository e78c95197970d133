'''The substitute manager keeps the promises the other tests rely on: what it
sends, in which order, and with which bodies.  A fake that quietly sent the
reply first would let a client that misses early job signals pass.'''

import os
import time

import dbus
import dbus.lowlevel
import pytest
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = ('org.freedesktop.systemd1', '/org/freedesktop/systemd1',
           'org.freedesktop.systemd1.Manager')
UNIT = 'x.mount'


@pytest.fixture
def client(rig):
    '''Sends raw Manager calls and records every reply and JobRemoved in order.'''
    conn = dbus.bus.BusConnection(rig.address, mainloop=DBusGMainLoop())
    conn.add_match_string("type='signal',interface='org.freedesktop.systemd1.Manager',"
                          "member='JobRemoved'")
    seen = []

    def record(_conn, msg):
        if isinstance(msg, (dbus.lowlevel.MethodReturnMessage, dbus.lowlevel.ErrorMessage,
                            dbus.lowlevel.SignalMessage)) and msg.get_sender() != 'org.freedesktop.DBus':
            seen.append(msg)

    conn.add_message_filter(record)

    def call(member, signature='', *args, until=1, settle=0.0):
        '''Send one call; pump until `until` messages of ours have arrived,
        then for `settle` seconds more.'''
        msg = dbus.lowlevel.MethodCallMessage(*MANAGER, member)
        if signature:
            msg.append(*args, signature=signature)
        conn.send_message(msg)
        context = GLib.MainContext.default()
        deadline = GLib.get_monotonic_time() + 5_000_000
        while len(seen) < until and GLib.get_monotonic_time() < deadline:
            context.iteration(True)
        settled = GLib.get_monotonic_time() + int(settle * 1_000_000)
        while GLib.get_monotonic_time() < settled:
            context.iteration(False)
        return list(seen)

    call.seen = seen
    yield call
    conn.close()


def kind(msg):
    if isinstance(msg, dbus.lowlevel.SignalMessage):
        body = msg.get_args_list()
        return ('signal', msg.get_signature(), str(body[1]), *map(str, body[3:]))
    if isinstance(msg, dbus.lowlevel.ErrorMessage):
        return ('error', msg.get_error_name(), msg.get_signature() or '')
    return ('reply', msg.get_signature() or '')


@pytest.mark.parametrize('job, order', [
    ({'timing': 'before'}, ['signal', 'reply']),
    ({'timing': 'after'}, ['reply', 'signal']),
    ({'timing': 'late', 'delay': 0.1}, ['reply', 'signal']),
    ({'timing': 'before', 'others': ['failed'], 'malformed': True},
     ['signal:other', 'signal:malformed', 'signal', 'reply']),
    ({'timing': 'never', 'others': ['done']}, ['reply', 'signal:other']),
], ids=['before', 'after', 'late', 'before-others-malformed', 'never'])
def test_job_signals_come_in_the_order_asked_for(rig, client, job, order):
    rig.configure({'StopUnit': dict(job, result='failed'), 'loaded_units': [UNIT]})
    client('Subscribe', until=1)
    got = client('StopUnit', 'ss', UNIT, 'replace', until=1 + len(order), settle=0.05)[1:]
    reply = next(m for m in got if not isinstance(m, dbus.lowlevel.SignalMessage))
    job_path = str(reply.get_args_list()[0])

    def label(msg):
        k = kind(msg)
        if k[0] != 'signal':
            return k[0]
        if k[1] != 'uoss':
            return 'signal:malformed' if k[2] == job_path else 'signal:bad-other'
        return 'signal' if k[2] == job_path and k[3] == 'failed' else 'signal:other'

    assert [label(m) for m in got] == order


def test_reply_held_back_and_the_job_timed_from_it(rig, client):
    rig.configure({'StopUnit': {'reply_delay': 0.4, 'timing': 'late', 'delay': 0.3},
                   'loaded_units': [UNIT]})
    client('Subscribe', until=1)
    start = time.monotonic()
    client('StopUnit', 'ss', UNIT, 'replace', until=1)
    # Reload, sent after StopUnit, is answered while StopUnit's reply waits.
    got = client('Reload', until=4)[1:]
    assert [kind(m)[:2] for m in got] == [('reply', ''), ('reply', 'o'), ('signal', 'uoss')]
    assert time.monotonic() - start >= 0.7


def test_subscription_gates_job_signals(rig, client):
    rig.configure({'loaded_units': [UNIT]})
    got = client('StopUnit', 'ss', UNIT, 'replace', until=1, settle=0.2)
    assert [kind(m)[0] for m in got] == ['reply']


@pytest.mark.parametrize('behaviour, member, expected', [
    ({}, 'StopUnit', ('error', 'org.freedesktop.systemd1.NoSuchUnit', 's')),
    ({'Reload': {'error': 'org.korandi.Test.OddError'}}, 'Reload',
     ('error', 'org.korandi.Test.OddError', '')),
    ({'Reload': {'error': 'org.korandi.Test.OddError', 'message': 'm'}}, 'Reload',
     ('error', 'org.korandi.Test.OddError', 's')),
    ({'StartUnit': {'reply': {}}}, 'StartUnit', ('reply', '')),
    ({'EnableUnitFiles': {'changes': []}}, 'EnableUnitFiles', ('reply', 'ba(sss)')),
    ({}, 'DisableUnitFiles', ('reply', 'a(sss)')),
    ({}, 'Frobnicate', ('error', 'org.freedesktop.DBus.Error.UnknownMethod', 's')),
], ids=['no-such-unit', 'error-without-body', 'error-with-message', 'empty-reply',
        'enable', 'disable', 'unknown-method'])
def test_reply_bodies(rig, client, behaviour, member, expected):
    rig.configure(behaviour)
    args = {'StopUnit': ('ss', UNIT, 'replace'), 'StartUnit': ('ss', UNIT, 'replace'),
            'EnableUnitFiles': ('asbb', [UNIT], False, False),
            'DisableUnitFiles': ('asb', [UNIT], False)}.get(member, ())
    got = client(member, *args, until=1)
    assert kind(got[0]) == expected
    assert rig.members() == [member]


@pytest.mark.skipif(os.environ.get('KRD_SANITIZE') != '1', reason='plain build')
@pytest.mark.parametrize('name', ['slotbind', 'slotunbind'])
def test_sanitizer_build_is_instrumented(name):
    # Without instrumentation the byte-for-byte stderr checks would pass
    # without proving anything about leaks or undefined behaviour.
    from conftest import program
    image = open(program(name), 'rb').read()
    assert b'__asan_init' in image and b'__ubsan_handle' in image


def test_an_answered_unit_file_change_awaits_the_next_reload(rig, client):
    # As systemd 257 marks units: an enable or disable that was answered sets
    # it, a refused one does not, a Reload clears it; from_call spares the
    # earlier calls of a method.
    rig.configure({'DisableUnitFiles': {'error': 'org.korandi.Test.OddError'},
                   'Reload': {'error': 'org.korandi.Test.OddError', 'from_call': 2}})
    states = []
    for i, (member, signature, args) in enumerate([
            ('EnableUnitFiles', 'asbb', ([UNIT], False, False)),
            ('Reload', '', ()),
            ('DisableUnitFiles', 'asb', ([UNIT], False)),
            ('EnableUnitFiles', 'asbb', ([UNIT], False, False)),
            ('Reload', '', ())]):
        client(member, signature, *args, until=i + 1)
        states.append(rig.need_daemon_reload())
    assert states == [True, False, False, True, True]
    assert [kind(m)[0] for m in client.seen][-1] == 'error'
