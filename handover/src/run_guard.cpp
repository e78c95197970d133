#include "run_guard.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// How a run past the checks ends.  The caller can no longer signal the
// program then; what still reaches it comes from the caller's terminal
// (interrupt, quit, hang-up), from root, or from the kernel when the reader
// of the trace goes away or a file size limit of the caller's stops it (or,
// where the limit below stays, at a CPU time limit of the caller's).  Any of
// these ends the walk at its next entry, and the run ends with its record
// and then as the signal would have ended it.  The handler only notes the
// signal: everything else waits for the walk to come round to it.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGXCPU};
// The terminal's stop signals, which would hold a run half done.
constexpr int stopping_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void note_ending_signal(int signo)
{
    if (ending_signal == 0)
        ending_signal = signo;
}

sigset_t ending_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : ending_signals)
        sigaddset(&set, signo);
    return set;
}

// Where even root may not raise it (no CAP_SYS_RESOURCE in the bounding
// set), the hard limit stays, and the soft one is put a second below it:
// SIGXCPU then ends the run, with its record, before the kernel's SIGKILL
// can, unless the caller started the program within a few clock ticks of
// the hard limit.  Lowering a soft limit needs no privilege.
void end_before_cpu_time_limit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_CPU, &limit) != 0 || limit.rlim_max == RLIM_INFINITY)
        return;
    const rlim_t below_hard = limit.rlim_max > 1 ? limit.rlim_max - 1 : 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= below_hard)
        return;
    limit.rlim_cur = below_hard;
    (void)setrlimit(RLIMIT_CPU, &limit);
}

}  // namespace

volatile sig_atomic_t ending_signal = 0;

// Interval timers survive execve, so the caller can start the program
// with one set, and the kernel sends its SIGALRM, SIGVTALRM or SIGPROF
// whoever may signal whom.  None is the program's own.  Disarmed as soon as
// root's rights are dropped, so that a timer set to fire within the start
// of the run (the checks' look-ups take milliseconds, more under a
// sanitizer) cannot end a run that has passed them.
void disarm_interval_timers()
{
    const struct itimerval disarmed {};
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        (void)setitimer(timer, &disarmed, nullptr);
}

// Blocks the ending signals until the mask given back is restored: a record
// is never cut off by one, since glibc drops a datagram whose send fails.
sigset_t block_ending_signals()
{
    const sigset_t ending = ending_signal_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &ending, &before);
    return before;
}

// The caller sets the program's resource limits, and the kernel enforces a
// CPU time limit with SIGXCPU and, at its hard value, with SIGKILL, counting
// the time that the caller's process spent before it started the program:
// a caller could have any run killed a moment after its start record.  An
// address-space or data limit kills it too, with SIGSEGV, when the stack of
// a deep walk cannot grow.  So these limits are lifted while the program
// still holds root's power to raise them.
void lift_resource_limits()
{
    const struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
    for (const int resource : {RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA})
        (void)setrlimit(resource, &unlimited);
}

// From the end of the checks: nothing of the caller's may end the run
// before its end record.
void guard_the_end_record()
{
    struct sigaction noting {};
    noting.sa_handler = note_ending_signal;
    noting.sa_mask = ending_signal_set();
    // Without SA_RESTART, so that a trace write blocked on a full pipe
    // gives way and the walk comes to its next entry.  The walk's other
    // calls are on local file systems, which they do not wait on.
    noting.sa_flags = 0;
    for (const int signo : ending_signals) {
        // A terminal's signal that the caller's shell has the program ignore
        // (nohup, a background job of a script) stays ignored.
        struct sigaction inherited {};
        const bool from_terminal = signo == SIGHUP || signo == SIGINT || signo == SIGQUIT;
        if (from_terminal && sigaction(signo, nullptr, &inherited) == 0 &&
            inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &noting, nullptr);
    }
    for (const int signo : stopping_signals)
        (void)signal(signo, SIG_IGN);
    // The caller may have started the program with them blocked, which
    // would hold every one of them back for good.
    const sigset_t ending = ending_signal_set();
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    end_before_cpu_time_limit();
}

// After the end record: the signal's own default action, so that the shell
// sees the status it expects.
[[noreturn]] void end_by_signal(int signo)
{
    (void)signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(signo);
    // Only if the signal could not end the program: the status a shell
    // would show for it.
    // cppcheck-suppress unreachableCode ; raise returns when the signal does not end the process
    _exit(128 + signo);
}

const char *signal_name(int signo)
{
    switch (signo) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGXCPU: return "SIGXCPU";
    default: return "unknown";
    }
}
