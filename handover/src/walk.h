// The race-free walk: each starting path walked in turn, and each entry of
// the product's groups handed over through a descriptor of the very inode
// the walk reported, with the owner change's capabilities raised for the
// change alone.  What it cannot hand over it names, and it ends the run as
// a failed one.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

// Walks the paths in command-line order; the first failure ends the run
// (status 255, with its failure record) and leaves the changes made so far.
void hand_over_paths(char *const *args);

// The walk's callback, for nftw; called on its own by the unit tests with
// records that no file system here produces on demand.
int change_owner(const char *fpath, const struct stat *sb, int typeflag, struct FTW *ftwbuf);
