/* The attacker's half of handover's race tests, run as the caller, so it can
 * do only what the caller may do:
 *     racer PATH1 PATH2 [COUNT]
 * trades the two names with renameat2(RENAME_EXCHANGE), COUNT times or,
 * without a count, until it is killed;
 *     racer -g PATH GID1 GID2
 * flips the group of the entry at PATH between the two groups until it is
 * killed, going on when a change is refused (once the entry has another
 * owner, its former owner may no longer change its group). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static _Noreturn void flip_group(const char *path, gid_t first, gid_t second)
{
    for (;;) {
        (void)lchown(path, (uid_t)-1, first);
        (void)lchown(path, (uid_t)-1, second);
    }
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "-g") == 0)
        flip_group(argv[2], (gid_t)strtoul(argv[3], NULL, 10), (gid_t)strtoul(argv[4], NULL, 10));
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: racer PATH1 PATH2 [COUNT] | racer -g PATH GID1 GID2\n");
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
