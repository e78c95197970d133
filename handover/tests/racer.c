/* The attacker's half of handover's race tests: trades two names with
 * renameat2(RENAME_EXCHANGE), COUNT times or, without a count, until it is
 * killed.  Run as the caller, so it can do only what the caller may do. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: racer PATH1 PATH2 [COUNT]\n");
        return 2;
    }
    const long count = argc == 4 ? strtol(argv[3], NULL, 10) : -1;
    for (long i = 0; count < 0 || i < count; ++i) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            perror("racer: renameat2");
            return 1;
        }
    }
    return 0;
}
