// The walk over descriptors: each starting path walked in turn, every
// directory listed through the descriptor the walk holds for it, and every
// entry opened by its one name from its directory's descriptor, so that no
// rename in the tree can make the walk list or change another inode than
// the one it reached.  Each entry is handed over by owner_change.h.
#pragma once

// Walks the paths in command-line order; the first failure ends the run
// (status 255, with its failure record) and leaves the changes made so far.
void hand_over_paths(char *const *args);
