#include "split.h"

#include <err.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audit_log.h"
#include "channel.h"
#include "privilege.h"
#include "walker_filter.h"

namespace {

[[noreturn]] void fail_to_split(const char *first_path, int error)
{
    log_walk_failure(first_path, error);
    errx(255, "%s", std::strerror(error));
}

[[noreturn]] void fail_to_confine(const char *step, int error)
{
    warnx("cannot confine the walk: %s: %s.", step, std::strerror(error));
    _exit(255);
}

// The walker keeps its end of the pair at walker_channel, standard output
// and standard error, and closes every other descriptor, whoever opened
// it: the log connection among them, which is the changer's alone.
// Standard input it never reads.
void keep_only_what_the_walker_needs(int channel)
{
    if (channel != walker_channel && dup3(channel, walker_channel, O_CLOEXEC) < 0)
        fail_to_confine("dup3", errno);
    if (close_range(walker_channel + 1, ~0U, 0) != 0)
        fail_to_confine("close_range", errno);
    (void)close(STDIN_FILENO);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor, then a process
void become_the_walker(int channel, pid_t changer)
{
    keep_only_what_the_walker_needs(channel);
    if (const char *step = walker_takes_the_callers_ids(); step != nullptr)
        fail_to_confine(step, errno);
    // After the ID change, which resets it: a changer that is gone (it
    // cannot be, but for a crash or root's kill) takes the walker with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        fail_to_confine("parent death signal", errno);
    if (getppid() != changer)
        _exit(255);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail_to_confine("no new privileges", errno);
    if (const int error = load_walker_filter(walker_channel); error != 0)
        fail_to_confine("seccomp", error);
    (void)changer_room();
}

// The two take turns: the walker waits for the changer's answer to each
// batch, and the changer for the next batch.  On one CPU, what one of them
// read of each entry is still in that CPU's cache when the other reads it;
// spread over two, each entry costs both the time to fetch it again.  So
// the run keeps to the CPU it is on, one of those it was allowed.
void keep_to_this_cpu()
{
    const int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
}

}  // namespace

split_t split_the_run(const char *first_path)
{
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        fail_to_split(first_path, errno);
    const pid_t changer = getpid();
    keep_to_this_cpu();
    const pid_t walker = fork();
    if (walker < 0) {
        const int error = errno;
        close(pair[0]);
        close(pair[1]);
        fail_to_split(first_path, error);
    }
    if (walker == 0) {
        close(pair[0]);
        become_the_walker(pair[1], changer);
        return {0, walker_channel};
    }
    close(pair[1]);
    // What the checks traced, and stdio holds yet, is the walker's to
    // write, after it and before the walk's own trace: the changer
    // forgets it, and writes nothing to standard output or error.
    __fpurge(stdout);
    (void)close(STDIN_FILENO);
    changer_keeps_owner_change_capabilities();
    return {walker, pair[0]};
}
