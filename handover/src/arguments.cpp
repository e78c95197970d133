#include "arguments.h"

#include <err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_state.h"

#ifndef HANDOVER_BUILD_HOST
#define HANDOVER_BUILD_HOST "unknown"
#endif

namespace {

bool is_help_option(const char *arg)
{
    return std::strcmp(arg, "-?") == 0 || std::strcmp(arg, "-h") == 0 ||
           std::strcmp(arg, "-help") == 0;
}

bool is_version_option(const char *arg)
{
    return std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-version") == 0 ||
           std::strcmp(arg, "-v") == 0;
}

void version()
{
    std::printf("handover built %s %s on %s\n", __DATE__, __TIME__, HANDOVER_BUILD_HOST);
}

[[noreturn]] void usage(const char *program)
{
    version();
    std::printf("\n");
    std::printf("\tchange ownership of files to another krd user\n");
    std::printf("\n");
    std::printf("usage: %s [options] <user> <path> [<path>...]\n", program);
    std::printf("where:\n");
    std::printf("- <user> is a krd* user,\n");
    std::printf("- <path> is a path of a file/directory.\n");
    std::printf("and options are:\n");
    std::printf("-h or -help: show this message,\n");
    std::printf("-version: show the version.\n");
    std::printf("\n");
    std::exit(0);
}

}  // namespace

// Options count before the user and between the user and the first path;
// from the first path on, every argument is a path, whatever it looks like.
arguments_t classify_arguments(int argc, char *const argv[])
{
    arguments_t parsed;
    parsed.first_path = argc < 0 ? 0 : argc;
    if (argc < 2) {
        parsed.request = request_t::usage;
        return parsed;
    }
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (is_help_option(arg)) {
            parsed.request = request_t::usage;
            return parsed;
        }
        if (is_version_option(arg)) {
            parsed.request = request_t::version;
            return parsed;
        }
        // Only the first -debug is an option, so a user can be named -debug.
        if (!parsed.debug && std::strcmp(arg, "-debug") == 0) {
            parsed.debug = true;
            continue;
        }
        if (!parsed.found_new_owner) {
            parsed.new_owner = arg;
            parsed.found_new_owner = true;
            continue;
        }
        parsed.first_path = i;
        break;
    }
    return parsed;
}

void show_args(int argc, char *const argv[], char *const *args)
{
    std::printf("-- %s: argc=%d, argv=", __func__, argc);
    for (int i = 0; i < argc; ++i)
        std::printf("%s ", argv[i]);
    std::printf("\n");
    std::printf("-- %s: globals.new_owner=%s\n", __func__,
                globals.new_owner != nullptr ? globals.new_owner : "(null)");
    std::printf("-- %s: paths:\n", __func__);
    for (; *args != nullptr; ++args)
        std::printf("\t%s\n", *args);
}

// Returns the path list: the tail of argv from the first path to its
// terminating null entry, possibly empty.
char *const *parse_arguments(int argc, char *argv[])
{
    const arguments_t parsed = classify_arguments(argc, argv);
    if (parsed.request == request_t::usage)
        // An empty argument vector (argc 0) has no name to show.
        usage(argc > 0 && argv[0] != nullptr ? argv[0] : "handover");
    if (parsed.request == request_t::version) {
        version();
        std::exit(0);
    }

    globals.debug = parsed.debug;
    globals.new_owner = parsed.new_owner;
    char *const *args = argv + parsed.first_path;
    if (globals.debug)
        show_args(argc, argv, args);
    if (!parsed.found_new_owner)
        errx(1, "missing user");
    return args;
}
