// handover: lets a member of krdgroup give the product's files to another
// product user.  Installed owned by root with the set-user-ID bit: it runs
// with root's effective user ID while the real IDs stay the caller's, and
// everything it decides rests on that split.
//
// The program never calls setlocale.  It runs set-user-ID, so the caller's
// locale settings must not reach it: digits are classified as in the POSIX
// locale and error texts are the POSIX ones.
//
// A fuzz target reaches the argument classification without main by
// compiling this file with HANDOVER_FUZZ defined:
//     #define HANDOVER_FUZZ
//     #include "handover.cpp"
// and calling classify_arguments(argc, argv) with a null-terminated argv.
// classify_arguments neither prints, exits nor touches globals.

#include <err.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef HANDOVER_BUILD_HOST
#define HANDOVER_BUILD_HOST "unknown"
#endif

#ifdef HANDOVER_FUZZ
// Without main most of the file-local operations have no caller in a fuzz
// build; they must still compile under -Werror.
#pragma GCC diagnostic ignored "-Wunused-function"
#endif

namespace {

constexpr const char *user_prefix = "krd";
constexpr const char *krd_group_name = "krdgroup";
constexpr const char *dudaviz_group_name = "dudaviz";
constexpr const char *home_variable = "KRD_HOME";
// Bounds the directories one walk holds open, not the depth it reaches.
constexpr int walk_open_directories = 64;

struct globals_t {
    bool debug = false;
    gid_t krd_gid = static_cast<gid_t>(-1);
    const char *new_owner = nullptr;
    int32_t new_uid = -1;
    gid_t dudaviz_gid = static_cast<gid_t>(-1);
};

globals_t globals;

// What the command line asks for, decided without side effects so that the
// rules can be exercised on their own (see the fuzzing note at the top).
enum class request_t { usage, version, hand_over };

struct arguments_t {
    request_t request = request_t::hand_over;
    bool debug = false;
    bool found_new_owner = false;
    const char *new_owner = nullptr;
    int first_path = 0;  // index into argv; argc when there is no path
};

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

// Classified by hand: isdigit would depend on the locale, and bytes above
// 127 are never digits here.
bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool user_matches_prefix(const char *user, const char *prefix)
{
    if (user == nullptr)
        return false;
    const size_t prefix_length = std::strlen(prefix);
    if (std::strncmp(user, prefix, prefix_length) != 0) {
        if (globals.debug)
            std::printf("--   %s: no match for user %s and prefix %s\n", __func__, user,
                        prefix);
        return false;
    }
    for (const char *c = user + prefix_length; *c != '\0'; ++c)
        if (!is_decimal_digit(*c))
            return false;
    if (globals.debug)
        std::printf("--   %s: user %s matches prefix %s\n", __func__, user, prefix);
    return true;
}

// The program refuses to work unless it is the root-owned set-user-ID file
// it was installed as.  The name is taken as given, not searched along PATH:
// a bare name refers to the current directory.
bool owner_is_root(const char *filename)
{
    struct stat st {};
    if (stat(filename, &st) != 0)
        return false;
    if (st.st_uid != 0)
        return false;
    return (st.st_mode & S_ISUID) != 0;
}

bool setup_is_valid()
{
    return std::getenv(home_variable) != nullptr;
}

void trace_failed_group_lookup(const char *operation)
{
    if (globals.debug)
        std::printf("-- %s: getgrnam failed: %s\n", operation,
                    errno != 0 ? std::strerror(errno) : "");
}

// The real group ID is the caller's own; the effective group and the
// supplementary groups are not asked.
bool caller_is_valid()
{
    errno = 0;
    // cppcheck-suppress getgrnamCalled ; one thread only, so the shared result buffer is safe
    const struct group *krd = getgrnam(krd_group_name);
    if (krd == nullptr) {
        trace_failed_group_lookup(__func__);
        return false;
    }
    globals.krd_gid = krd->gr_gid;

    // errno is deliberately not cleared again before this look-up.
    // cppcheck-suppress getgrnamCalled ; one thread only, so the shared result buffer is safe
    const struct group *dudaviz = getgrnam(dudaviz_group_name);
    if (dudaviz == nullptr)
        trace_failed_group_lookup(__func__);
    else
        globals.dudaviz_gid = dudaviz->gr_gid;

    return getgid() == globals.krd_gid;
}

// Only the primary group in the user entry counts, not the member list of
// krdgroup.
bool new_owner_is_valid(const char *owner)
{
    errno = 0;
    // cppcheck-suppress getpwnamCalled ; one thread only, so the shared result buffer is safe
    const struct passwd *pw = getpwnam(owner);
    if (pw == nullptr) {
        // A user that simply does not exist leaves errno at zero.
        if (errno == 0)
            errno = ENOENT;
        if (globals.debug)
            std::printf("-- %s: getpwnam failed: %s\n", __func__, std::strerror(errno));
        return false;
    }
    globals.new_uid = static_cast<int32_t>(pw->pw_uid);
    if (pw->pw_gid != globals.krd_gid) {
        if (globals.debug)
            std::printf("-- %s: user %s not in krd group\n", __func__, owner);
        return false;
    }
    return true;
}

bool group_is_handed_over(gid_t gid)
{
    return gid == globals.krd_gid || gid == globals.dudaviz_gid;
}

int change_owner(const char *fpath, const struct stat *sb, int typeflag, struct FTW * /*ftwbuf*/)
{
    // With FTW_PHYS every link is FTW_SL; FTW_SLN is listed only so that a
    // link can never reach the owner change, whatever the flags become.
    if (typeflag == FTW_SL || typeflag == FTW_SLN)
        return 0;
    // The entry vanished after the directory was listed (ENOENT), or even
    // root may not query it (EACCES); nftw makes every other status failure
    // a failure of the walk.  The record holds no group, so there is
    // nothing to test: pass the entry over, as the walk passes over the
    // contents of a directory it may not read.
    if (typeflag == FTW_NS) {
        if (globals.debug)
            std::printf("-- %s: no status, skipping file %s\n", __func__, fpath);
        return 0;
    }

    if (globals.debug)
        std::printf("-- %s: file %s (gid=%lu)\n", __func__, fpath,
                    static_cast<unsigned long>(sb->st_gid));
    if (!group_is_handed_over(sb->st_gid)) {
        if (globals.debug)
            std::printf("-- %s: wrong group, skipping file %s\n", __func__, fpath);
        return 0;
    }

    // The no-follow form: should the entry have become a symbolic link since
    // the walk looked at it, the link gets the owner, never its target.
    const int rc = lchown(fpath, static_cast<uid_t>(globals.new_uid), static_cast<gid_t>(-1));
    const int change_errno = errno;
    if (globals.debug)
        std::printf("-- %s: rc=%d\n", __func__, rc);
    if (rc != 0) {
        // Keeps the trace line before the error line when both streams
        // go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "handover: file %s: %s\n", fpath, std::strerror(change_errno));
        // The final message of the walk reports this same error.
        errno = change_errno;
        return -1;
    }
    return 0;
}

// Walks the paths in command-line order; the first failure ends the run and
// leaves the changes made so far, with the paths after it untouched.
void hand_over_paths(char *const *args)
{
    for (; *args != nullptr; ++args)
        if (nftw(*args, change_owner, walk_open_directories, FTW_PHYS) != 0)
            errx(255, "%s", std::strerror(errno));
}

}  // namespace

#ifndef HANDOVER_FUZZ
int main(int argc, char *argv[])
{
    char *const *args = parse_arguments(argc, argv);

    if (!user_matches_prefix(globals.new_owner, user_prefix))
        errx(1, "wrong user %s.", globals.new_owner);
    if (!owner_is_root(argv[0]))
        errx(1, "bad setup for %s.", argv[0]);
    if (!setup_is_valid())
        errx(1, "bad KORANDI setup.");
    if (!caller_is_valid())
        errx(1, "wrong caller.");
    if (!new_owner_is_valid(globals.new_owner))
        errx(1, "wrong user.");

    hand_over_paths(args);
    return 0;
}
#endif
