// The changer, served by a stand-in for the walker: a test program given
// the other end of the socket pair as descriptor 3.  Run as root with only
// the owner change's capabilities left (setpriv), it judges and changes what
// the stand-in sends, writes the records, and ends as the changer of a run
// ends.
//
//     changer_harness KRDGROUP_GID DUDAVIZ_GID NEW_UID STAND_IN [ARG...]

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "audit_log.h"
#include "changer.h"
#include "channel.h"
#include "run_guard.h"
#include "run_state.h"

int main(int argc, char *argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s KRDGROUP_GID DUDAVIZ_GID NEW_UID STAND_IN [ARG...]\n",
                     argv[0]);
        return 2;
    }
    globals.krd_gid = static_cast<gid_t>(std::strtoul(argv[1], nullptr, 10));
    globals.dudaviz_gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    globals.new_uid = static_cast<int32_t>(std::strtol(argv[3], nullptr, 10));
    globals.caller_uid = getuid();
    globals.caller_gid = getgid();
    open_audit_log();
    guard_the_end_record();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 2;
    const pid_t stand_in = fork();
    if (stand_in == 0) {
        if (dup2(pair[1], walker_channel) < 0)
            _exit(2);
        execv(argv[4], argv + 4);
        _exit(2);
    }
    close(pair[1]);
    run_the_changer(split_t{stand_in, pair[0]}, "stand-in");
}
