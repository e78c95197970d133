// The changer: the process of a run past the checks that keeps root's user
// IDs and the owner change's capabilities.  It never looks a name up,
// never reads a listing, and never writes to a descriptor it was handed:
// it judges each descriptor the walker sends by what fstat says of it,
// changes its owner through it, counts, and writes every record.
#pragma once

#include "split.h"

// Serves the walker (split.walker, on split.channel) until it ends, then ends the
// run: 0 with the done record, the signal's own ending with the
// interrupted record, or 255 with the failure record, whichever the
// changes, the walker's word and the walker's end bear out.
[[noreturn]] void run_the_changer(const split_t &split, const char *first_path);
