// The run's guard against an early end: the resource limits lifted while
// root's power still allows it, and, from the end of the checks, the ending
// signals noted rather than obeyed and the stop signals ignored; the
// caller's interval timers are disarmed before that, right after the drop
// of root's rights, so that every run past the checks ends with its end
// record.
#pragma once

#include <signal.h>

// The first ending signal that came, or 0.  Written by the guard's handler
// alone (run_guard.cpp); the walk stops at it and the end record tells of
// it.
extern volatile sig_atomic_t ending_signal;

// Lifts the limits that could kill a run on the caller's behalf (CPU time,
// address space, data).
void lift_resource_limits();

// The caller's interval timers, whose signals would end the run, disarmed.
void disarm_interval_timers();

// From the end of the checks: nothing of the caller's may end the run
// before its end record.
void guard_the_end_record();

// Blocks the ending signals until the mask given back is restored.
sigset_t block_ending_signals();

// After the end record: the signal's own default action, so that the shell
// sees the status it expects.
[[noreturn]] void end_by_signal(int signo);

// The signal's name, for the records.
const char *signal_name(int signo);
