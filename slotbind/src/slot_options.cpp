/*
 * Sets the verbosity flag from the command line in argument order, so the last of several -v and
 * -q wins.
 */
#include "slot_options.h"

#include <getopt.h>

int g_verbose = 0;

namespace {

// The all-zero entry tells getopt_long where the table ends.
const struct option long_opts[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

bool parse_options(int argc, char** argv) {
    int c = 0;
    while ((c = getopt_long(argc, argv, "vq", long_opts, nullptr)) != -1) {
        switch (c) {
        case 'v':
            g_verbose = 1;
            break;
        case 'q':
            g_verbose = 0;
            break;
        default:
            return false;
        }
    }
    return true;
}
