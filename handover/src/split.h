// Where the run becomes two processes: after the checks and the start
// record, the walker is split off (see channel.h, changer.h).
#pragma once

#include <sys/types.h>

struct split_t {
    pid_t walker = 0;  // 0 in the walker itself
    int channel = -1;  // this process's end of the socket pair
};

// In the changer (the process the caller started, which keeps root's user
// IDs, the owner change's capabilities and the log connection) it returns
// the walker's pid; in the walker, 0, once the walker holds nothing but
// standard output, standard error and its end of the pair, has the
// caller's IDs and no capability, and runs under its allow-list.  A split
// that fails ends the run 255 with its failure record, first_path naming
// the walk that could not start.
split_t split_the_run(const char *first_path);
