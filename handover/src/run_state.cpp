// The one definition of the run's shared globals (see run_state.h for who
// writes what).
#include "run_state.h"

globals_t globals;

unsigned long long entries_handed_over = 0;
