// The command line: what it asks for, decided without side effects, and
// the run's own reading of it, with the usage, the version and the
// argument trace under -debug.
#pragma once

// What the command line asks for, decided without side effects so that the
// rules can be exercised on their own (the fuzz target and the unit tests
// call classify_arguments with a null-terminated argv).
enum class request_t { usage, version, hand_over };

struct arguments_t {
    request_t request = request_t::hand_over;
    bool debug = false;
    bool found_new_owner = false;
    const char *new_owner = nullptr;
    int first_path = 0;  // index into argv; argc when there is no path
};

// Options count before the user and between the user and the first path;
// from the first path on, every argument is a path, whatever it looks like.
// Neither prints, exits nor touches globals.
arguments_t classify_arguments(int argc, char *const argv[]);

// The trace of the arguments and of the path list under -debug.
void show_args(int argc, char *const argv[], char *const *args);

// Prints the usage or the version and exits when asked for them, sets
// globals.debug and globals.new_owner, and ends with "missing user" when
// there is none.  Returns the path list: the tail of argv from the first
// path to its terminating null entry, possibly empty.
char *const *parse_arguments(int argc, char *argv[]);
