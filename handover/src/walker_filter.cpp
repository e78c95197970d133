#include "walker_filter.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace {

// Calls allowed whatever their arguments: memory, signals' returns and
// masks, the walk's looks at the tree, and the end.  mremap and madvise
// are the allocator's; restart_syscall resumes a call that a stop cut;
// the sleeps wait for room among the descriptors in flight; faccessat2
// asks the kernel for the caller's search right on a held directory, and
// name_to_handle_at gives a let-go directory's identity where the file
// system keeps no birth time.
constexpr int free_calls[] = {
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
    SCMP_SYS(mprotect), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(restart_syscall), SCMP_SYS(close), SCMP_SYS(close_range), SCMP_SYS(fstat),
    SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(getdents64), SCMP_SYS(fcntl),
    SCMP_SYS(lseek), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep), SCMP_SYS(faccessat2), SCMP_SYS(name_to_handle_at),
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime, to report what it finds.
    SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(tgkill), SCMP_SYS(sched_yield),
    SCMP_SYS(prctl), SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigaction), SCMP_SYS(readlink),
    SCMP_SYS(readlinkat), SCMP_SYS(futex), SCMP_SYS(clock_gettime),
    SCMP_SYS(prlimit64), SCMP_SYS(getrlimit), SCMP_SYS(uname), SCMP_SYS(read),
    SCMP_SYS(pread64), SCMP_SYS(open),
#endif
};

}  // namespace

int load_walker_filter(int channel)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr)
        return ENOMEM;
    int rc = 0;
    for (const int call : free_calls)
        if (rc == 0)
            rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    const auto fd = static_cast<scmp_datum_t>(channel);
    // Opens that only read: no writing, creating or truncating.
    constexpr scmp_datum_t writes = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND |
                                   (O_TMPFILE & ~O_DIRECTORY);
    if (rc == 0)
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, writes, 0));
    // Writes to standard output and error alone, and stdio's look at
    // whether they are terminals.
    for (const scmp_datum_t out : {STDOUT_FILENO, STDERR_FILENO}) {
        for (const int call : {SCMP_SYS(write), SCMP_SYS(writev)})
            if (rc == 0)
                rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, out));
        if (rc == 0)
            rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 2,
                                  SCMP_A0(SCMP_CMP_EQ, out), SCMP_A1(SCMP_CMP_EQ, TCGETS));
    }
    // The channel to the changer, and no other socket.
    for (const int call : {SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(recvfrom)})
        if (rc == 0)
            rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, fd));
    if (rc == 0)
        rc = seccomp_load(filter);
    seccomp_release(filter);
    return rc < 0 ? -rc : rc;
}
