// The system calls the walker may make: what listing, opening, looking at
// entries, tracing and talking to the changer take, and nothing else.  It
// can open no socket and connect nowhere, change no file and no ID, and
// signal no process; any other call kills it.
#pragma once

// Loads the allow-list; channel is the one descriptor it may send and
// receive on.  Returns 0, or the error.
int load_walker_filter(int channel);
