// The command-line options that slotbind and slotunbind share.
#pragma once

// Progress output: 1 after -v/--verbose, 0 at start and after -q/--quiet.
extern int g_verbose;

// Runs getopt_long over the options, wherever they stand among the operands.
// Returns false after the parser has printed its diagnostic for a bad option;
// the caller then prints its own usage text. Afterwards optind is the first operand.
bool parse_options(int argc, char** argv);
