// handover: lets a member of krdgroup give the product's files to another
// product user.  Installed owned by root with the set-user-ID bit, it
// starts with root's effective user ID while the real IDs are the caller's.
// Right after the command line it keeps of root's power only what the owner
// change needs, and looks up, lists and opens everything with the caller's
// own file-system IDs (see drop_to_caller_rights).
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
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// Longest caller name kept for the records, which show at most
// name_value_max bytes of it anyway.
constexpr size_t caller_name_max = 256;

struct globals_t {
    bool debug = false;
    gid_t krd_gid = static_cast<gid_t>(-1);
    const char *new_owner = nullptr;
    int32_t new_uid = -1;
    gid_t dudaviz_gid = static_cast<gid_t>(-1);
    // The caller as the kernel and the user database know them at the
    // start, saved by remember_caller: once drop_to_caller_rights has run,
    // the real IDs are root's, and the checks and the records read these.
    uid_t caller_uid = static_cast<uid_t>(-1);
    gid_t caller_gid = static_cast<gid_t>(-1);
    bool caller_named = false;  // the user database has a name for caller_uid
    char caller_name[caller_name_max + 1] = {};
};

globals_t globals;

// Entries whose owner the walk changed, for the audit record after it.
unsigned long long entries_handed_over = 0;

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

// The errors with which the databases say that a name is not there
// (getgrnam(3), getpwnam(3)).  Any other means that the look-up could not
// be made, for instance for want of a descriptor under the caller's limit:
// the check then cannot be made, which is not the caller's fault.
bool lookup_found_nothing(int error)
{
    return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

// The system's error of a look-up that could not be made, or 0.
int lookup_error = 0;

// The real group ID is the caller's own (as saved at the start); the
// effective group and the supplementary groups are not asked.  A look-up
// that could not be made leaves the result false and lookup_error set.
bool caller_is_valid()
{
    errno = 0;
    // cppcheck-suppress getgrnamCalled ; one thread only, so the shared result buffer is safe
    const struct group *krd = getgrnam(krd_group_name);
    if (krd == nullptr) {
        if (!lookup_found_nothing(errno))
            lookup_error = errno;
        trace_failed_group_lookup(__func__);
        return false;
    }
    globals.krd_gid = krd->gr_gid;

    // errno is deliberately not cleared again before this look-up, as far
    // as the trace shows; whether it could be made is told apart all the
    // same, so that a missing group is never assumed for want of a
    // descriptor.
    const int errno_before = errno;
    errno = 0;
    // cppcheck-suppress getgrnamCalled ; one thread only, so the shared result buffer is safe
    const struct group *dudaviz = getgrnam(dudaviz_group_name);
    if (dudaviz == nullptr) {
        if (!lookup_found_nothing(errno)) {
            lookup_error = errno;
            return false;
        }
        if (errno == 0)
            errno = errno_before;
        trace_failed_group_lookup(__func__);
    } else {
        globals.dudaviz_gid = dudaviz->gr_gid;
    }

    return globals.caller_gid == globals.krd_gid;
}

// Only the primary group in the user entry counts, not the member list of
// krdgroup.  A look-up that could not be made leaves the result false and
// lookup_error set.
bool new_owner_is_valid(const char *owner)
{
    errno = 0;
    // cppcheck-suppress getpwnamCalled ; one thread only, so the shared result buffer is safe
    const struct passwd *pw = getpwnam(owner);
    if (pw == nullptr) {
        if (!lookup_found_nothing(errno))
            lookup_error = errno;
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

// The audit trail.  Every use of the privilege past the command line leaves
// records in the system log, as sudo and su do: a refusal, or one record
// before the walk and one after it.  Logging must never change a run's
// outcome: syslog drops what it cannot send, and LOG_CONS (a write to
// /dev/console) and LOG_PERROR (a copy on standard error) stay off.  No
// message printed after a record takes its text from errno as the record
// left it.
//
// A record is "event ; key=value ; key=value ...".  Text values are quoted,
// and within them every byte outside printable ASCII, the backslash and the
// quote are written \xHH, so no name, path or working directory can end a
// field, forge a record or start a line.  Numbers are bare.  A value cut
// short to keep its record within bounds is followed by "..." after its
// closing quote.

// Bytes of text in one record.  With glibc's header ("<PRI>Mmm dd hh:mm:ss
// handover[PID]: ", at most 40 bytes) the datagram stays within the 2048
// bytes that RFC 5424 asks every receiver to accept.
constexpr size_t record_max = 2000;
// Longest escaped form of each kind of value; the start record keeps what is
// left for the path list.
constexpr size_t name_value_max = 64;
constexpr size_t cwd_value_max = 768;
constexpr size_t message_value_max = 512;
constexpr size_t path_value_max = 1024;
// Kept free at the end of the start record for the count of paths left out.
constexpr size_t paths_left_out_room = 40;

struct record_t {
    char text[record_max + 1] = {};
    size_t length = 0;
};

size_t room_in(const record_t &record)
{
    return record_max - record.length;
}

// Whatever does not fit is dropped; callers keep room for what must follow.
void add_text(record_t &record, const char *text)
{
    const size_t n = std::min(std::strlen(text), room_in(record));
    std::memcpy(record.text + record.length, text, n);
    record.length += n;
    record.text[record.length] = '\0';
}

void add_number_field(record_t &record, const char *key, unsigned long long number)
{
    char field[64];
    if (std::snprintf(field, sizeof field, " ; %s=%llu", key, number) > 0)
        add_text(record, field);
}

constexpr char hex_digits[] = "0123456789abcdef";

bool byte_is_escaped(unsigned char c)
{
    return c < 0x20 || c > 0x7e || c == '\\' || c == '"';
}

size_t escaped_length_of(char c)
{
    return byte_is_escaped(static_cast<unsigned char>(c)) ? 4 : 1;
}

size_t escaped_length(const char *value)
{
    size_t length = 0;
    for (const char *c = value; *c != '\0'; ++c)
        length += escaped_length_of(*c);
    return length;
}

void add_escaped(record_t &record, char c)
{
    const auto byte = static_cast<unsigned char>(c);
    const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xf], '\0'};
    const char plain[] = {c, '\0'};
    add_text(record, byte_is_escaped(byte) ? escape : plain);
}

void add_key(record_t &record, const char *key)
{
    add_text(record, " ; ");
    add_text(record, key);
    add_text(record, "=");
}

// Adds " ; key=" and the quoted, escaped value, in at most most bytes for
// the value and its quotes; a value cut short ends on a whole escape.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): every key is a literal at its call
void add_text_field(record_t &record, const char *key, const char *value, size_t most)
{
    add_key(record, key);
    add_text(record, "\"");
    const size_t room = std::min(most, room_in(record));
    const bool whole = escaped_length(value) + 1 <= room;
    const size_t budget = whole ? room - 1 : (room > 4 ? room - 4 : 0);
    size_t used = 0;
    for (const char *c = value; *c != '\0'; ++c) {
        const size_t unit = escaped_length_of(*c);
        if (used + unit > budget)
            break;
        add_escaped(record, *c);
        used += unit;
    }
    add_text(record, whole ? "\"" : "\"...");
}

// The same for a value whose end tells most, such as a path: one too long
// is cut at its front, on a whole escape, and three dots before its opening
// quote show the cut.  most counts the quotes and the dots.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): every key is a literal at its call
void add_tail_field(record_t &record, const char *key, const char *value, size_t most)
{
    add_key(record, key);
    const size_t room = std::min(most, room_in(record));
    const bool whole = escaped_length(value) + 2 <= room;
    const size_t budget = whole ? room - 2 : (room > 5 ? room - 5 : 0);
    const char *start = value + std::strlen(value);
    for (size_t used = 0; start > value && used + escaped_length_of(start[-1]) <= budget; --start)
        used += escaped_length_of(start[-1]);
    add_text(record, whole ? "\"" : "...\"");
    for (const char *c = start; *c != '\0'; ++c)
        add_escaped(record, *c);
    add_text(record, "\"");
}

// The caller as the kernel and the user database know them, never as the
// environment (USER, LOGNAME) claims.
void add_caller(record_t &record)
{
    if (globals.caller_named)
        add_text_field(record, "caller", globals.caller_name, name_value_max);
    add_number_field(record, "caller_uid", globals.caller_uid);
}

// A directory that was removed, or whose name is longer than PATH_MAX, is
// recorded by the error.  For the long one the kernel refuses and glibc's
// fallback runs out of the buffer: ERANGE, which here means that the name
// is too long.
void add_working_directory(record_t &record)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        add_text_field(record, "cwd", cwd, cwd_value_max);
        return;
    }
    const int error = errno == ERANGE ? ENAMETOOLONG : errno;
    add_text_field(record, "cwd_error", std::strerror(error), message_value_max);
}

// As many paths as fit, whole and in order, and how many did not; a first
// path too long for the record is shown cut rather than not at all.
void add_paths(record_t &record, char *const *args)
{
    constexpr size_t field_prefix = sizeof " ; path=\"" - 1;
    size_t count = 0;
    while (args[count] != nullptr)
        ++count;
    add_number_field(record, "paths", count);
    size_t listed = 0;
    for (; listed < count; ++listed) {
        const size_t room = room_in(record) - std::min(room_in(record), paths_left_out_room);
        const size_t value = escaped_length(args[listed]) + 1;  // and the closing quote
        if (field_prefix + value <= room) {
            add_text_field(record, "path", args[listed], value);
            continue;
        }
        if (listed == 0 && room > field_prefix) {
            add_text_field(record, "path", args[listed], room - field_prefix);
            ++listed;
        }
        break;
    }
    if (listed < count)
        add_number_field(record, "paths_not_logged", count - listed);
}

// How a run past the checks ends.  The caller can no longer signal the
// program then; what still reaches it comes from the caller's terminal
// (interrupt, quit, hang-up), from root, or from the kernel when the reader
// of the trace goes away or a file size limit of the caller's stops it (or,
// where the limit below stays, at a CPU time limit of the caller's).  Any of
// these ends the walk at its next entry, and the run ends with its record
// and then as the signal would have ended it.  The handler only notes the
// signal: everything else waits for the walk to come round to it.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGXCPU};
// The terminal's stop signals, which would hold a run half done.
constexpr int stopping_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

volatile sig_atomic_t ending_signal = 0;

void note_ending_signal(int signo)
{
    if (ending_signal == 0)
        ending_signal = signo;
}

sigset_t ending_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : ending_signals)
        sigaddset(&set, signo);
    return set;
}

// Blocks the ending signals until the mask given back is restored: a record
// is never cut off by one, since glibc drops a datagram whose send fails.
sigset_t block_ending_signals()
{
    const sigset_t ending = ending_signal_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &ending, &before);
    return before;
}

// The caller sets the program's resource limits, and the kernel enforces a
// CPU time limit with SIGXCPU and, at its hard value, with SIGKILL, counting
// the time that the caller's process spent before it started the program:
// a caller could have any run killed a moment after its start record.  An
// address-space or data limit kills it too, with SIGSEGV, when the stack of
// a deep walk cannot grow.  So these limits are lifted while the program
// still holds root's power to raise them.
void lift_resource_limits()
{
    const struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
    for (const int resource : {RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA})
        (void)setrlimit(resource, &unlimited);
}

// Where even root may not raise it (no CAP_SYS_RESOURCE in the bounding
// set), the hard limit stays, and the soft one is put a second below it:
// SIGXCPU then ends the run, with its record, before the kernel's SIGKILL
// can, unless the caller started the program within a few clock ticks of
// the hard limit.  Lowering a soft limit needs no privilege.
void end_before_cpu_time_limit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_CPU, &limit) != 0 || limit.rlim_max == RLIM_INFINITY)
        return;
    const rlim_t below_hard = limit.rlim_max > 1 ? limit.rlim_max - 1 : 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= below_hard)
        return;
    limit.rlim_cur = below_hard;
    (void)setrlimit(RLIMIT_CPU, &limit);
}

// Interval timers survive execve, so the caller can start the program
// with one set, and the kernel sends its SIGALRM, SIGVTALRM or SIGPROF
// whoever may signal whom.  None is the program's own.
void disarm_interval_timers()
{
    const struct itimerval disarmed {};
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        (void)setitimer(timer, &disarmed, nullptr);
}

// From the end of the checks: nothing of the caller's may end the run
// before its end record.
void guard_the_end_record()
{
    struct sigaction noting {};
    noting.sa_handler = note_ending_signal;
    noting.sa_mask = ending_signal_set();
    // Without SA_RESTART, so that a trace write blocked on a full pipe
    // gives way and the walk comes to its next entry.  The walk's other
    // calls are on local file systems, which they do not wait on.
    noting.sa_flags = 0;
    for (const int signo : ending_signals) {
        // A terminal's signal that the caller's shell has the program ignore
        // (nohup, a background job of a script) stays ignored.
        struct sigaction inherited {};
        const bool from_terminal = signo == SIGHUP || signo == SIGINT || signo == SIGQUIT;
        if (from_terminal && sigaction(signo, nullptr, &inherited) == 0 &&
            inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &noting, nullptr);
    }
    for (const int signo : stopping_signals)
        (void)signal(signo, SIG_IGN);
    // The caller may have started the program with them blocked, which
    // would hold every one of them back for good.
    const sigset_t ending = ending_signal_set();
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    end_before_cpu_time_limit();
    disarm_interval_timers();
}

// After the end record: the signal's own default action, so that the shell
// sees the status it expects.
[[noreturn]] void end_by_signal(int signo)
{
    (void)signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(signo);
    // Only if the signal could not end the program: the status a shell
    // would show for it.
    // cppcheck-suppress unreachableCode ; raise returns when the signal does not end the process
    _exit(128 + signo);
}

const char *signal_name(int signo)
{
    switch (signo) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGXCPU: return "SIGXCPU";
    default: return "unknown";
    }
}

void send_record(int priority, const record_t &record)
{
    const sigset_t before = block_ending_signals();
    syslog(priority, "%s", record.text);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The record's time stamp must be the system's, not that of a time zone the
// caller chose.  Connected once, by drop_to_caller_rights while the
// file-system IDs are still root's, though without any capability: the
// system's log socket is no path of the caller's, and its permissions must
// not decide whether a caller's run is recorded.
void open_audit_log()
{
    unsetenv("TZ");
    openlog("handover", LOG_PID | LOG_NDELAY, LOG_AUTHPRIV);
}

// A refusal by one of the checks: the check's message on standard error
// and in the log, then status 1.  printf-like, so that each message stays
// one format string at its check, checked by the compiler.
// NOLINTNEXTLINE(cert-dcl50-cpp): the format goes on to verrx, a C variadic itself
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    {
        va_list for_log;
        va_copy(for_log, ap);
        // One byte more than the field takes: a longer message is cut, and
        // the field then shows the cut.
        char message[message_value_max + 1];
        (void)std::vsnprintf(message, sizeof message, format, for_log);
        va_end(for_log);
        record_t record;
        add_text(record, "refused");
        add_caller(record);
        add_text_field(record, "user", globals.new_owner, name_value_max);
        add_text_field(record, "reason", message, message_value_max);
        send_record(LOG_WARNING, record);
    }
    verrx(1, format, ap);
}  // cppcheck-suppress va_end_missing ; verrx does not return, so no va_end can follow

// Credentials.  The kernel gives a set-user-ID root program every
// capability and root's file-system IDs: with those, each path the caller
// names would be looked up, listed and opened with rights that the caller
// lacks, and the run would tell them what lies behind directories they may
// not search, or reach into other mount namespaces through /proc/PID/root.
// A capability in the effective set also changes what the program's own
// writes do: with CAP_FSETID, a write through a descriptor the caller
// handed it (standard output, standard error) keeps the set-user-ID bit of
// the file written, which the kernel clears for anyone else.  So the
// program holds no effective capability, except CAP_CHOWN, CAP_FOWNER and
// CAP_FSETID during the owner change itself.

// The caller's real IDs, before drop_to_caller_rights makes them root's.
void remember_caller()
{
    globals.caller_uid = getuid();
    globals.caller_gid = getgid();
}

// The caller's name, for the records, as the user database has it.
// Copied: the look-ups of the checks reuse the database's result buffer.
void name_the_caller()
{
    // cppcheck-suppress getpwuidCalled ; one thread only, so the shared result buffer is safe
    const struct passwd *pw = getpwuid(globals.caller_uid);
    if (pw == nullptr)
        return;
    globals.caller_named = true;
    (void)std::snprintf(globals.caller_name, sizeof globals.caller_name, "%s", pw->pw_name);
}

// A step of the drop that failed, and the system's error; no step when the
// drop is complete.
struct drop_failure_t {
    const char *step = nullptr;
    int error = 0;
};

// The run ends as a refused one, before any check and with nothing
// changed, naming the step and the system's error.
[[noreturn]] void refuse_credentials(const drop_failure_t &failure)
{
    refuse("cannot drop root's rights: %s: %s.", failure.step, std::strerror(failure.error));
}

bool file_system_ids_are(uid_t uid, gid_t gid)
{
    // An invalid ID changes nothing, and the call returns the current one.
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
           static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

bool set_file_system_ids_to_caller()
{
    (void)setfsgid(globals.caller_gid);
    (void)setfsuid(globals.caller_uid);
    if (file_system_ids_are(globals.caller_uid, globals.caller_gid))
        return true;
    errno = EPERM;
    return false;
}

// CAP_CHOWN makes the change.  A change of owner also clears the
// set-user-ID bit (and the set-group-ID bit of a group-executable file),
// which the kernel allows only to the file's owner or with CAP_FOWNER; and
// whether a set-group-ID bit without group execute survives depends on
// CAP_FSETID.  With those two the change does to every mode bit, file
// capability and ACL what it did with all of root's capabilities.  Neither
// widens a look-up, a listing, a status query or an open: those rest on the
// file-system IDs and on CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and
// CAP_SYS_PTRACE, which are gone.
constexpr uint32_t owner_change_capabilities =
    CAP_TO_MASK(CAP_CHOWN) | CAP_TO_MASK(CAP_FOWNER) | CAP_TO_MASK(CAP_FSETID);
// What setting the file-system IDs needs, for as long as it takes.
constexpr uint32_t id_change_capabilities = CAP_TO_MASK(CAP_SETUID) | CAP_TO_MASK(CAP_SETGID);
static_assert(CAP_CHOWN < 32 && CAP_FOWNER < 32 && CAP_FSETID < 32 && CAP_SETUID < 32 &&
                  CAP_SETGID < 32,
              "all of them lie in the first word of the capability sets");

// Whether the owner change has to raise its capabilities: only where the
// drop kept them permitted and out of the effective set.
bool owner_change_raises = false;

// The system call itself: the program links against the C library only.
// Nothing is ever inheritable.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the two sets, in the kernel's order
bool set_capabilities(uint32_t effective, uint32_t permitted)
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0].effective = effective;
    data[0].permitted = permitted;
    return syscall(SYS_capset, &header, data) == 0;
}

// Lowering the sets never needs a right, so this cannot fail: what remains
// is root's user IDs without root's power.
drop_failure_t give_up_all_capabilities(const char *step)
{
    const drop_failure_t failure{step, errno};
    (void)set_capabilities(0, 0);
    name_the_caller();
    open_audit_log();
    return failure;
}

// From here on every look-up, listing, status query, open and write is made
// with the caller's user and group IDs (and their supplementary groups,
// which stay) and no effective capability; the owner change's capabilities
// stay permitted, for the change through the descriptor that the walk
// checked (see owner_change_capabilities).  The order matters:
//  1. the secure bits, locked, so that the ID changes below leave the
//     capabilities alone (no fix-up) and no later exec could regain any;
//  2. all real, effective and saved IDs root's, so that the caller can
//     neither signal nor trace the process (it also stays non-dumpable);
//  3. no effective capability, and of the permitted ones only those of the
//     steps below and of the owner change; the caller is named and the log
//     connected now, with root's file-system IDs but no capability, before
//     either takes a descriptor under the caller's limit on open files;
//  4. the file-system IDs the caller's (needs CAP_SETUID and CAP_SETGID,
//     raised for the two calls; setresuid resets the file-system IDs, so
//     after it);
//  5. effective nothing, permitted the owner change's capabilities.
// A failed step gives up every capability before the run goes on to refuse
// the caller.  A caller who is root (real user ID 0) borrows nothing and
// keeps the rights they have.  A copy that runs without root's effective
// user ID (not installed as check 2 demands) has nothing to give up: it only
// looks up with the caller's IDs, and check 2 refuses it.
drop_failure_t drop_to_caller_rights()
{
    if (globals.caller_uid == 0 || geteuid() != 0) {
        name_the_caller();
        open_audit_log();
        if (globals.caller_uid != 0 && !set_file_system_ids_to_caller())
            return {"setfsuid", errno};
        return {};
    }
    if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                                     SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0)
        return give_up_all_capabilities("secure bits");
    if (setresgid(0, 0, 0) != 0)
        return give_up_all_capabilities("setresgid");
    if (setresuid(0, 0, 0) != 0)
        return give_up_all_capabilities("setresuid");
    constexpr uint32_t kept = id_change_capabilities | owner_change_capabilities;
    if (!set_capabilities(0, kept))
        return give_up_all_capabilities("capset");
    name_the_caller();
    open_audit_log();
    if (!set_capabilities(id_change_capabilities, kept))
        return give_up_all_capabilities("capset");
    if (!set_file_system_ids_to_caller())
        return give_up_all_capabilities("setfsuid");
    if (!set_capabilities(0, owner_change_capabilities))
        return give_up_all_capabilities("capset");
    owner_change_raises = true;
    return {};
}

// The owner change's capabilities in the effective set, for owner changes
// alone.  Raising permitted capabilities needs no right; should it fail
// all the same, the changes fail with it.
bool raise_owner_change_capabilities()
{
    return !owner_change_raises ||
           set_capabilities(owner_change_capabilities, owner_change_capabilities);
}

void lower_owner_change_capabilities()
{
    // Lowering within the permitted set cannot fail.
    if (owner_change_raises)
        (void)set_capabilities(0, owner_change_capabilities);
}

void log_hand_over_start(char *const *args)
{
    record_t record;
    add_text(record, "start");
    add_caller(record);
    add_text_field(record, "user", globals.new_owner, name_value_max);
    add_number_field(record, "uid", static_cast<uid_t>(globals.new_uid));
    add_working_directory(record);
    add_paths(record, args);
    send_record(LOG_NOTICE, record);
}

// What a long path as given keeps of a walk record whose resolved path
// needs the rest.
constexpr size_t given_path_floor = 256;

// Where the walk of one starting path begins, named by the entry it opened
// (fd), as the kernel resolves it now, and by that entry's device and
// inode (st).  The caller chooses the path as given and the working
// directory, and may change the names on the way afterwards; the resolved
// path, device and inode say where the privilege acted.  Without a
// descriptor (fd < 0), errno tells why, and st is what the walk found by
// the name.
void log_walk_start(const char *path, int fd, const struct stat &st)
{
    const int error_before = errno;
    char resolved[2 * PATH_MAX] = {};
    int error = error_before != 0 ? error_before : EBADF;
    if (fd >= 0) {
        char link[40];
        (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, resolved, sizeof resolved);
        error = length < 0 ? errno : 0;
        if (length >= static_cast<ssize_t>(sizeof resolved))
            error = ENAMETOOLONG;
        else if (length >= 0)
            resolved[length] = '\0';
    }
    const char *error_text = error != 0 ? std::strerror(error) : nullptr;
    // At most 45 bytes: a device number has 12 bits of major and 20 of minor.
    char identity[64] = {};
    (void)std::snprintf(identity, sizeof identity, " ; dev=%u:%u ; ino=%llu", major(st.st_dev),
                        minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));

    // The resolved path comes first: the path as given gets what it leaves,
    // but never less than its floor.
    record_t record;
    add_text(record, "walk");
    constexpr size_t keys = sizeof " ; path=\"" - 1 + sizeof " ; resolved_error=\"" - 1;
    const size_t values = room_in(record) - std::strlen(identity) - keys;
    const size_t resolved_wants =
        error_text != nullptr ? escaped_length(error_text) + 1 : escaped_length(resolved) + 2;
    const size_t given_most = std::min(
        path_value_max, std::max(given_path_floor, values - std::min(values, resolved_wants)));
    add_text_field(record, "path", path, given_most);
    constexpr size_t resolved_key = sizeof " ; resolved=" - 1;
    const size_t resolved_most = room_in(record) - std::strlen(identity) - resolved_key;
    if (error_text != nullptr)
        add_text_field(record, "resolved_error", error_text, message_value_max);
    else
        add_tail_field(record, "resolved", resolved, resolved_most);
    add_text(record, identity);
    send_record(LOG_NOTICE, record);
    errno = error_before;
}

void log_hand_over_done()
{
    record_t record;
    add_text(record, "done");
    add_number_field(record, "entries", entries_handed_over);
    add_number_field(record, "status", 0);
    send_record(LOG_NOTICE, record);
}

void log_hand_over_interrupted(int signo)
{
    record_t record;
    add_text(record, "interrupted");
    add_text_field(record, "signal", signal_name(signo), name_value_max);
    add_number_field(record, "entries", entries_handed_over);
    add_number_field(record, "status", 128 + static_cast<unsigned>(signo));
    send_record(LOG_WARNING, record);
}

// The end record: done, or interrupted and then the signal's own ending.
// The ending signals stay blocked from here on, so that exactly one end
// record is written.
void log_hand_over_end()
{
    block_ending_signals();
    if (ending_signal != 0) {
        const int signo = ending_signal;
        log_hand_over_interrupted(signo);
        end_by_signal(signo);
    }
    log_hand_over_done();
}

// Called where a failed change is reported, and again by the walk that it
// ends; only the first call writes, so a run has one failure record.
void log_walk_failure(const char *path, int error)
{
    static bool written = false;
    if (written)
        return;
    written = true;
    record_t record;
    add_text(record, "failed");
    add_text_field(record, "path", path, path_value_max);
    add_text_field(record, "error", std::strerror(error), message_value_max);
    add_number_field(record, "entries", entries_handed_over);
    add_number_field(record, "status", 255);
    send_record(LOG_ERR, record);
}

bool group_is_handed_over(gid_t gid)
{
    return gid == globals.krd_gid || gid == globals.dudaviz_gid;
}

// The walk looks with the caller's rights but changes owners with root's
// capabilities, on a tree that the caller may rename in while it runs.  So an
// entry is never changed through a path looked up again: it is opened by its
// one name from the directory it was listed in, without following a link,
// checked to be the very inode the walk reported, and changed through that
// descriptor, together with the group read from it (see hand_over_entry).

void close_handle(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// An open descriptor, closed when it goes unless released.
struct descriptor_t {
    int fd = -1;

    descriptor_t() = default;
    descriptor_t(const descriptor_t &) = delete;
    descriptor_t &operator=(const descriptor_t &) = delete;
    ~descriptor_t() { close_handle(fd); }
    int release() { return std::exchange(fd, -1); }
};

// A starting path that the walk passes over without opening it (a link, or
// an entry of another group) is named all the same, from a descriptor of
// its own, so that every starting path has its record.
void log_unopened_start(const char *path, const struct stat &reported)
{
    descriptor_t entry;
    entry.fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (entry.fd >= 0 && fstat(entry.fd, &st) != 0)
        close_handle(entry.fd);
    log_walk_start(path, entry.fd, entry.fd >= 0 ? st : reported);
}

// What makes an entry the one the walk reported: the same inode, of the
// same kind (a link never passes for what the walk saw).
struct identity_t {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
};

identity_t identity_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

bool is_same_entry(const identity_t &a, const identity_t &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.type == b.type;
}

// A directory on the way from the starting path down to the entry at hand.
struct held_directory_t {
    int handle;          // O_PATH, or -1: closed to bound the handles held (see below)
    identity_t reported; // as the walk reported it
    gid_t group;         // as the walk reported it
    int base;            // offset of its name in the paths of the entries below it
    size_t end;          // length of its own path
    bool changed;        // no longer the reported one: everything below is passed over
    bool waits;          // its owner changes after its entries (see change_waits_for_entries)
    bool handed_over;    // its owner changed before its entries
    int unlisted;        // 0, or why an entry of it gave no status: it keeps its owner
};

// The held directories by depth, index 0 the starting path, and the path of
// the deepest, which holds the names of all of them; only the walk uses
// them.  C arrays, grown with realloc, since the program links against the
// C library only.
struct held_directories_t {
    held_directory_t *at = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    char *path = nullptr;
    size_t path_capacity = 0;

    held_directories_t() = default;
    held_directories_t(const held_directories_t &) = delete;
    held_directories_t &operator=(const held_directories_t &) = delete;
    ~held_directories_t();
};

held_directories_t held_directories;

// Forgets the directories from level down, without finishing them: the
// walk stopped.
void release_held_directories(size_t level)
{
    for (; held_directories.count > level; --held_directories.count)
        close_handle(held_directories.at[held_directories.count - 1].handle);
}

held_directories_t::~held_directories_t()
{
    release_held_directories(0);
    std::free(at);
    std::free(path);
}

// Handles held at once, besides nftw's own directory streams.  Below this
// depth the handle of a shallower directory (never the starting path's) is
// closed, and opened again, name by name from its nearest held ancestor,
// when the walk comes back up to its entries.
constexpr size_t walk_held_handles = 64;

enum class reach_t { reached, changed, failed };  // failed: errno says why

// Errors of a look-up that mean the name no longer leads to the entry.
bool name_is_gone(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// Opens name in directory into entry, which is -1 before.
reach_t open_reported_entry(int directory, const char *name, const identity_t &reported,
                            int &entry, struct stat &now)
{
    entry = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0)
        return name_is_gone(errno) ? reach_t::changed : reach_t::failed;
    if (fstat(entry, &now) != 0)
        return reach_t::failed;
    return is_same_entry(identity_of(now), reported) ? reach_t::reached : reach_t::changed;
}

void bound_held_handles(size_t level)
{
    if (level >= walk_held_handles)
        close_handle(held_directories.at[level - walk_held_handles + 1].handle);
}

// Makes sure the directory at level is held, opening the ones on the way
// again if their handles were closed.  path holds the names of all the
// directories down to it: the path of an entry below it, or its own.
reach_t reach_held_directory(size_t level, const char *path)
{
    held_directory_t *const held = held_directories.at;
    if (held[level].changed)
        return reach_t::changed;
    size_t from = level;
    while (held[from].handle < 0)
        --from;  // stops at the starting path, whose handle is never closed
    for (size_t m = from + 1; m <= level; ++m) {
        held_directory_t &directory = held[m];
        const char *start = path + directory.base;
        const size_t length = std::strcspn(start, "/");
        char name[NAME_MAX + 1];
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
            return reach_t::failed;
        }
        std::memcpy(name, start, length);
        name[length] = '\0';
        struct stat now {};
        const reach_t reach = open_reported_entry(held[m - 1].handle, name, directory.reported,
                                                  directory.handle, now);
        if (reach == reach_t::changed)
            for (size_t k = m; k <= level; ++k) {
                held[k].changed = true;
                close_handle(held[k].handle);
            }
        if (reach != reach_t::reached)
            return reach;
        bound_held_handles(m);
    }
    return reach_t::reached;
}

// Opens the entry that the walk reported at fpath: the starting path as
// named (links in the directories above it are the caller's choice), any
// other by its name from the held directory it was listed in.
reach_t reach_entry(const char *fpath, const struct stat *sb, const struct FTW *ftwbuf,
                    descriptor_t &entry, struct stat &now)
{
    const auto level = static_cast<size_t>(ftwbuf->level);
    // The walk reports every directory before its entries, and each is
    // held; should that ever fail to be so, the entry is not reachable.
    if (held_directories.count != level)
        return reach_t::changed;
    if (level == 0) {
        const reach_t reach = open_reported_entry(AT_FDCWD, fpath, identity_of(*sb), entry.fd, now);
        // A start that cannot be opened has its failure record instead.
        if (reach != reach_t::failed)
            log_walk_start(fpath, entry.fd, entry.fd >= 0 ? now : *sb);
        return reach;
    }
    const reach_t parent = reach_held_directory(level - 1, fpath);
    if (parent != reach_t::reached)
        return parent;
    return open_reported_entry(held_directories.at[level - 1].handle, fpath + ftwbuf->base,
                               identity_of(*sb), entry.fd, now);
}

// How a directory is held: whether its owner changed, waits for its
// entries, or neither (another group, or no longer the reported one).
enum class hold_t { handed_over, waits, other };

// A directory is held whatever its group, since its entries are judged one
// by one; a changed one too, so that they are passed over.  Its path is
// the parent's, which the held path already ends with, and what fpath
// adds to it.
bool hold_directory(const char *fpath, const struct stat *sb, const struct FTW *ftwbuf,
                    descriptor_t &handle, bool changed, hold_t hold)
{
    held_directories_t &held = held_directories;
    if (held.count == held.capacity) {
        const size_t capacity = held.capacity == 0 ? walk_held_handles : 2 * held.capacity;
        void *grown = std::realloc(held.at, capacity * sizeof *held.at);
        if (grown == nullptr)
            return false;  // errno is ENOMEM
        held.at = static_cast<held_directory_t *>(grown);
        held.capacity = capacity;
    }
    const size_t parent_end = held.count == 0 ? 0 : held.at[held.count - 1].end;
    const size_t end = static_cast<size_t>(ftwbuf->base) + std::strlen(fpath + ftwbuf->base);
    if (end + 1 > held.path_capacity) {
        const size_t capacity = std::max(2 * held.path_capacity, end + 1);
        void *grown = std::realloc(held.path, capacity);
        if (grown == nullptr)
            return false;
        held.path = static_cast<char *>(grown);
        held.path_capacity = capacity;
    }
    std::memcpy(held.path + parent_end, fpath + parent_end, end - parent_end + 1);
    held.at[held.count++] = {changed ? -1 : handle.release(),
                             identity_of(*sb),
                             sb->st_gid,
                             ftwbuf->base,
                             end,
                             changed,
                             hold == hold_t::waits,
                             hold == hold_t::handed_over,
                             0};
    bound_held_handles(static_cast<size_t>(ftwbuf->level));
    return true;
}

// nftw recurses once per level of the tree, about 370 bytes of stack each
// with glibc 2.36, and the caller sets the stack limit (the kernel caps it
// at 8 MiB for a set-user-ID program).  Before the walk enters a directory
// it makes sure that this much stack is left: one more level and the
// callback at the level below, whose deepest path, the error line through
// unbuffered standard error and the failure record, took between 8 and 12
// KiB here; the rest is room for a signal's handler and for a C library
// with larger frames.  A deeper tree ends the walk like a failed change,
// with ENOMEM, the error the kernel gives for a stack grown past its limit.
constexpr uintptr_t walk_stack_reserve = uintptr_t{32} * 1024;
// A larger stack limit, or none, counts as this much: over 2 million levels.
constexpr rlim_t walk_stack_most = rlim_t{1} << 30;

// The lowest address the stack may reach; 0 until the walk starts, and
// then nothing counts as too deep.
uintptr_t walk_stack_floor = 0;

// The kernel lets the main thread's stack grow to RLIMIT_STACK bytes below
// its top, and the top lies just above the program's file name, the first
// thing exec put there (the auxiliary vector points to it).  Without that
// pointer the current frame stands for the top: what lies above it, the
// arguments and the environment, is then counted as free, and the reserve
// has to cover it.
//
// An address-space limit that root could not lift (no CAP_SYS_RESOURCE in
// the bounding set) stops the stack too, where the mappings reach it, with
// SIGSEGV: the stack may then grow by half the room left under the limit,
// and takes that room before the walk starts (see grow_stack_to), so that
// the heap, which has the other half, finds it taken and fails with ENOMEM
// rather than the stack with a signal.
// Touches the stack down to floor, a frame at a time, so that the kernel
// maps it now.
[[gnu::noinline]] void grow_stack_to(uintptr_t floor)
{
    volatile char frame[4096];
    frame[0] = 0;
    if (reinterpret_cast<uintptr_t>(&frame[0]) > floor + sizeof frame)
        grow_stack_to(floor);
    frame[sizeof frame - 1] = 0;  // keeps the call from becoming a jump
}

uintptr_t stack_room_under_address_space_limit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINTPTR_MAX;
    char text[128] = {};
    ssize_t length = -1;
    {
        descriptor_t statm;
        statm.fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (statm.fd >= 0)
            length = read(statm.fd, text, sizeof text - 1);
    }
    // Without the size of the mappings, none of the room counts.
    if (length <= 0)
        return 0;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t mapped = std::strtoul(text, nullptr, 10) * page;
    return limit.rlim_cur > mapped ? static_cast<uintptr_t>(limit.rlim_cur - mapped) / 2 : 0;
}

void find_walk_stack_floor()
{
    struct rlimit limit {};
    rlim_t size = walk_stack_most;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur < size)
        size = limit.rlim_cur;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    auto top = here;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds the address as a number
    const auto *execfn = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (execfn != nullptr)
        top = (reinterpret_cast<uintptr_t>(execfn) + std::strlen(execfn) + 1 + sizeof(void *) +
               page - 1) & ~(page - 1);
    uintptr_t allowed = static_cast<uintptr_t>(size) & ~(page - 1);
    const uintptr_t room = stack_room_under_address_space_limit();
    if (room != UINTPTR_MAX && top > here)
        allowed = std::min(allowed, (top - here + room) & ~(page - 1));
    walk_stack_floor = top > allowed ? top - allowed : 0;
    if (room != UINTPTR_MAX)
        grow_stack_to(walk_stack_floor);
}

bool stack_allows_another_level()
{
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here > walk_stack_floor && here - walk_stack_floor >= walk_stack_reserve;
}


void trace_changed(const char *fpath)
{
    if (globals.debug)
        std::printf("-- %s: changed during the walk, skipping file %s\n", "change_owner", fpath);
}

void trace_entry(const char *fpath, gid_t group)
{
    if (globals.debug)
        std::printf("-- %s: file %s (gid=%lu)\n", "change_owner", fpath,
                    static_cast<unsigned long>(group));
}

int report_failed_entry(const char *fpath, int error)
{
    // Keeps the trace line before the error line when both streams go to
    // one place.
    std::fflush(stdout);
    std::fprintf(stderr, "handover: file %s: %s\n", fpath, std::strerror(error));
    log_walk_failure(fpath, error);
    // The final message of the walk reports this same error.
    errno = error;
    return -1;
}

// Owner changes wait in a short queue and are made together, with the
// capabilities raised once for all of them: raising and lowering them are
// two changes of the process's credentials, each of which costs about as
// much as the owner change itself.  Under -debug each change is made at
// once, so that its trace line follows the entry's.  The queue holds a
// descriptor of each entry, and is kept short for that: with the walk's
// own (see walk_held_handles) they stay within 150.
constexpr size_t queued_changes_most = 16;

struct queued_change_t {
    int fd;
    gid_t group;
    size_t path;  // offset of the entry's path in change_queue_t::paths
};

struct change_queue_t {
    queued_change_t at[queued_changes_most] = {};
    size_t count = 0;
    char *paths = nullptr;
    size_t paths_length = 0;
    size_t paths_capacity = 0;

    change_queue_t() = default;
    change_queue_t(const change_queue_t &) = delete;
    change_queue_t &operator=(const change_queue_t &) = delete;
    ~change_queue_t()
    {
        for (size_t i = 0; i < count; ++i)
            close(at[i].fd);
        std::free(paths);
    }
};

change_queue_t change_queue;

// The entries of one directory are opened one after another, so their
// descriptors mostly follow each other: each such run is closed by one call.
void close_queued_descriptors()
{
    const change_queue_t &queue = change_queue;
    size_t first = 0;
    while (first < queue.count) {
        size_t end = first + 1;
        while (end < queue.count && queue.at[end].fd == queue.at[end - 1].fd + 1)
            ++end;
        const auto low = static_cast<unsigned>(queue.at[first].fd);
        const auto high = static_cast<unsigned>(queue.at[end - 1].fd);
        if (end - first == 1 || close_range(low, high, 0) != 0)
            for (size_t i = first; i < end; ++i)
                close(queue.at[i].fd);
        first = end;
    }
}

// Makes the queued changes in order.  The first that fails is reported as
// a failed change, and the ones after it are not made: the run ends there,
// as it would have without the queue.
int make_queued_changes()
{
    change_queue_t &queue = change_queue;
    if (queue.count == 0)
        return 0;
    size_t made = 0;
    int error = raise_owner_change_capabilities() ? 0 : errno;
    while (error == 0 && made < queue.count) {
        if (fchownat(queue.at[made].fd, "", static_cast<uid_t>(globals.new_uid),
                     queue.at[made].group, AT_EMPTY_PATH) == 0)
            ++made;
        else
            error = errno;
    }
    lower_owner_change_capabilities();
    entries_handed_over += made;
    close_queued_descriptors();
    const size_t count = queue.count;
    queue.count = 0;
    queue.paths_length = 0;
    // Only one change waits under -debug.
    if (globals.debug)
        std::printf("-- %s: rc=%d\n", "change_owner", error != 0 ? -1 : 0);
    if (made == count)
        return 0;
    return report_failed_entry(queue.paths + queue.at[made].path, error);
}

// A failure that ends the walk, after the changes of the entries before it.
int fail_entry(const char *fpath, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    return report_failed_entry(fpath, error);
}

// Queues the change of the entry open as fd, which the queue takes.
int queue_change(const char *fpath, int fd, gid_t group)
{
    change_queue_t &queue = change_queue;
    const size_t length = std::strlen(fpath) + 1;
    if (queue.paths_length + length > queue.paths_capacity) {
        const size_t capacity = std::max(2 * queue.paths_capacity, queue.paths_length + length);
        void *grown = std::realloc(queue.paths, capacity);
        if (grown == nullptr) {
            close(fd);
            return fail_entry(fpath, ENOMEM);
        }
        queue.paths = static_cast<char *>(grown);
        queue.paths_capacity = capacity;
    }
    std::memcpy(queue.paths + queue.paths_length, fpath, length);
    queue.at[queue.count++] = {fd, group, queue.paths_length};
    queue.paths_length += length;
    if (globals.debug || queue.count == queued_changes_most)
        return make_queued_changes();
    return 0;
}

// The first entry that the walk left as it was for want of the caller's
// rights, and why; the run goes on and ends 255 with its failure record.
struct left_behind_t {
    char *path = nullptr;
    int error = 0;

    left_behind_t() = default;
    left_behind_t(const left_behind_t &) = delete;
    left_behind_t &operator=(const left_behind_t &) = delete;
    ~left_behind_t() { std::free(path); }
};

left_behind_t left_behind;

// The run goes on, and ends 255 with this entry in its failure record.
int remember_left_behind(const char *path, int error)
{
    if (left_behind.path != nullptr)
        return 0;
    left_behind.path = strdup(path);
    left_behind.error = error;
    return left_behind.path != nullptr ? 0 : fail_entry(path, ENOMEM);
}

// A directory that keeps its owner since the walk could not list or look
// at all its entries.
int leave_directory(const char *path, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    std::fflush(stdout);
    std::fprintf(stderr, "handover: directory %s not handed over: %s\n", path,
                 std::strerror(error));
    return remember_left_behind(path, error);
}

// An entry of a directory already handed over that the walk could not
// look at.
int leave_entry(const char *path, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    std::fflush(stdout);
    std::fprintf(stderr, "handover: file %s: %s\n", path, std::strerror(error));
    return remember_left_behind(path, error);
}

// The group is read again from the inode about to change: the walk's
// record is older than the descriptor.  An entry whose group no longer
// qualifies counts as changed, and so do the entries of such a directory.
// The change passes the group just read rather than -1: an owner who flips
// the group between the read and the change finds it set back, so the new
// owner never receives an entry of another group.  For an unchanged group
// the kernel does what it does for -1 (set-user-ID, set-group-ID and file
// capabilities are cleared or kept alike).
// entry is a descriptor of the entry that this takes, or -1 when it could
// not be had (errno says why).
reach_t hand_over_entry(const char *fpath, int entry, const struct stat &now)
{
    if (entry < 0) {
        fail_entry(fpath, errno);
        return reach_t::failed;
    }
    if (!group_is_handed_over(now.st_gid)) {
        close(entry);
        return reach_t::changed;
    }
    return queue_change(fpath, entry, now.st_gid) == 0 ? reach_t::reached : reach_t::failed;
}

// A descriptor of a directory that the walk keeps holding, for the queue.
int duplicate(int handle)
{
    return fcntl(handle, F_DUPFD_CLOEXEC, 0);
}

// The caller's groups besides the real one, for judging their rights on a
// directory; read once, before the walk.
struct caller_groups_t {
    gid_t *at = nullptr;
    int count = 0;

    caller_groups_t() = default;
    caller_groups_t(const caller_groups_t &) = delete;
    caller_groups_t &operator=(const caller_groups_t &) = delete;
    ~caller_groups_t() { std::free(at); }
};

caller_groups_t caller_groups;

// Without the list a member of the group through the supplementary groups
// alone counts as another user: a directory's change then waits for its
// entries where it might not have had to, which costs nothing but order.
void find_caller_groups()
{
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return;
    caller_groups.at = static_cast<gid_t *>(std::malloc(static_cast<size_t>(count) * sizeof(gid_t)));
    if (caller_groups.at != nullptr)
        caller_groups.count = std::max(0, getgroups(count, caller_groups.at));
}

bool caller_is_in_group(gid_t gid)
{
    if (gid == globals.caller_gid)
        return true;
    return std::find(caller_groups.at, caller_groups.at + caller_groups.count, gid) !=
           caller_groups.at + caller_groups.count;
}

// Whether the caller could list and search a directory of this mode and
// group if owner owned it, by its mode bits; root's rights never depend on
// them.
bool caller_may_list(const struct stat &st, uid_t owner)
{
    if (globals.caller_uid == 0)
        return true;
    const unsigned shift = owner == globals.caller_uid        ? 6
                           : caller_is_in_group(st.st_gid) ? 3
                                                           : 0;
    const mode_t wanted = static_cast<mode_t>(S_IROTH | S_IXOTH) << shift;
    return (st.st_mode & wanted) == wanted;
}

// A directory is handed over before its entries, unless that would take
// the caller's right to list or search it away before the walk is done
// with them (the caller's own directory of mode 0700, say), or the caller
// lacks one of them already (the walk can then not look at its entries,
// and it may have to keep its owner).  Its change then waits until the
// walk has been through its entries.
bool change_waits_for_entries(const struct stat &st)
{
    return !caller_may_list(st, st.st_uid) ||
           !caller_may_list(st, static_cast<uid_t>(globals.new_uid));
}

// The walk is done with the entries of the directory at level: a change
// that waited for them is made now, unless one of them gave no status.  The
// held path is cut back to the directory's own.
int finish_directory(size_t level)
{
    held_directories_t &held = held_directories;
    const held_directory_t &directory = held.at[level];
    held.path[directory.end] = '\0';
    const char *path = held.path;
    if (!directory.waits || directory.changed || ending_signal != 0)
        return 0;
    if (directory.unlisted != 0) {
        trace_entry(path, directory.group);
        return leave_directory(path, directory.unlisted);
    }
    const reach_t reach = reach_held_directory(level, path);
    if (reach == reach_t::failed)
        return fail_entry(path, errno);
    struct stat now {};
    if (reach == reach_t::reached && fstat(directory.handle, &now) != 0)
        return fail_entry(path, errno);
    if (reach == reach_t::reached)
        trace_entry(path, now.st_gid);
    const reach_t change =
        reach == reach_t::reached ? hand_over_entry(path, duplicate(directory.handle), now)
                                  : reach;
    if (change == reach_t::failed)
        return -1;
    if (change == reach_t::changed)
        trace_changed(path);
    return 0;
}

// Finishes and forgets the directories from level down, deepest first.
int finish_held_directories(size_t level)
{
    held_directories_t &held = held_directories;
    for (; held.count > level; --held.count) {
        if (finish_directory(held.count - 1) != 0)
            return -1;
        close_handle(held.at[held.count - 1].handle);
    }
    return 0;
}

// What a walk callback returns when a signal has come to end the run.
constexpr int walk_interrupted = 1;

int pass_over(const char *fpath, const struct stat *sb, const struct FTW *ftwbuf)
{
    if (ftwbuf->level == 0)
        log_unopened_start(fpath, *sb);
    return 0;
}

// The entry vanished after the directory was listed (ENOENT), or the
// caller may not query it (EACCES: it lies in a directory they may read but
// not search); nftw makes every other status failure a failure of the
// walk.  The record holds no group, so there is nothing to test, and a
// vanished entry is simply passed over.  One the caller could not look at
// keeps its directory from being handed over without it; had the directory
// already been handed over (its mode bits promised the caller the search
// right, and something else, an ACL say, denied it), the entry is named.
int pass_over_unlisted(const char *fpath, const struct FTW *ftwbuf, int error)
{
    if (globals.debug)
        std::printf("-- %s: no status, skipping file %s\n", "change_owner", fpath);
    const auto level = static_cast<size_t>(ftwbuf->level);
    if (error != EACCES || level == 0 || held_directories.count != level)
        return 0;
    held_directory_t &directory = held_directories.at[level - 1];
    if (directory.waits && directory.unlisted == 0)
        directory.unlisted = error;
    if (directory.handed_over)
        return leave_entry(fpath, error);
    return 0;
}

// A directory the caller cannot read: its entries cannot be listed, so one
// of the product's groups keeps its owner, and the run says so.
int pass_over_unread(const char *fpath, const struct stat *sb, const struct FTW *ftwbuf,
                     int error)
{
    trace_entry(fpath, sb->st_gid);
    const bool qualifies = group_is_handed_over(sb->st_gid);
    if (!qualifies && globals.debug)
        std::printf("-- %s: wrong group, skipping file %s\n", "change_owner", fpath);
    pass_over(fpath, sb, ftwbuf);
    return qualifies ? leave_directory(fpath, error) : 0;
}

// An entry that is neither a link nor one without status or listing: a
// directory (which the walk then enters), or anything else.
int judge_entry(const char *fpath, const struct stat *sb, bool directory,
                const struct FTW *ftwbuf)
{
    const bool qualifies = group_is_handed_over(sb->st_gid);
    const bool waits = directory && qualifies && change_waits_for_entries(*sb);
    if (!waits)
        trace_entry(fpath, sb->st_gid);
    // nftw enters a directory after this call returns.
    if (directory && !stack_allows_another_level())
        return fail_entry(fpath, ENOMEM);
    if (!qualifies && globals.debug)
        std::printf("-- %s: wrong group, skipping file %s\n", "change_owner", fpath);
    if (!qualifies && !directory)
        return pass_over(fpath, sb, ftwbuf);

    descriptor_t entry;
    struct stat now {};
    reach_t reach = reach_entry(fpath, sb, ftwbuf, entry, now);
    if (reach == reach_t::failed)
        return fail_entry(fpath, errno);
    const bool change_now = reach == reach_t::reached && qualifies && !waits;
    if (change_now) {
        reach = hand_over_entry(fpath, directory ? duplicate(entry.fd) : entry.release(), now);
        if (reach == reach_t::failed)
            return -1;
    }
    if (reach == reach_t::changed)
        trace_changed(fpath);
    const hold_t hold = change_now && reach == reach_t::reached ? hold_t::handed_over
                        : waits                                ? hold_t::waits
                                                               : hold_t::other;
    if (directory &&
        !hold_directory(fpath, sb, ftwbuf, entry, reach == reach_t::changed, hold))
        return fail_entry(fpath, errno);
    return 0;
}

int change_owner(const char *fpath, const struct stat *sb, int typeflag, struct FTW *ftwbuf)
{
    // Why a status or a listing failed, as nftw left it.
    const int walk_errno = errno;
    if (ending_signal != 0)
        return walk_interrupted;
    // The walk is done with every held directory at this entry's level and
    // below.
    if (finish_held_directories(static_cast<size_t>(ftwbuf->level)) != 0)
        return -1;
    if (ending_signal != 0)
        return walk_interrupted;
    // With FTW_PHYS every link is FTW_SL; FTW_SLN is listed only so that a
    // link can never reach the owner change, whatever the flags become.
    if (typeflag == FTW_SL || typeflag == FTW_SLN)
        return pass_over(fpath, sb, ftwbuf);
    if (typeflag == FTW_NS)
        return pass_over_unlisted(fpath, ftwbuf, walk_errno);
    if (typeflag == FTW_DNR)
        return pass_over_unread(fpath, sb, ftwbuf, walk_errno == 0 ? EACCES : walk_errno);
    return judge_entry(fpath, sb, typeflag == FTW_D, ftwbuf);
}

// Walks the paths in command-line order; the first failure ends the run and
// leaves the changes made so far, with the paths after it untouched.  So
// does a signal that ends the run, without a failure.  What was left behind
// for want of the caller's rights ends the run only after the last path.
void hand_over_paths(char *const *args)
{
    find_walk_stack_floor();
    find_caller_groups();
    for (; *args != nullptr && ending_signal == 0; ++args) {
        int walked = nftw(*args, change_owner, walk_open_directories, FTW_PHYS);
        if (walked == 0)
            walked = finish_held_directories(0);
        const int walk_errno = errno;
        // The entries the walk reached before it ended, however it ended,
        // are handed over; a failure there is reported and ends the run.
        if (make_queued_changes() != 0)
            errx(255, "%s", std::strerror(errno));
        if (walked == walk_interrupted)
            return;
        if (walked != 0) {
            // A walk that failed by itself has only its starting path to
            // show; after a failed change this record was already written.
            log_walk_failure(*args, walk_errno);
            errx(255, "%s", std::strerror(walk_errno));
        }
    }
    if (left_behind.path != nullptr && ending_signal == 0) {
        log_walk_failure(left_behind.path, left_behind.error);
        errx(255, "%s", std::strerror(left_behind.error));
    }
}

}  // namespace

#ifndef HANDOVER_FUZZ
int main(int argc, char *argv[])
{
    remember_caller();
    lift_resource_limits();
    const drop_failure_t drop = drop_to_caller_rights();

    char *const *args = parse_arguments(argc, argv);
    if (drop.step != nullptr)
        refuse_credentials(drop);

    if (!user_matches_prefix(globals.new_owner, user_prefix))
        refuse("wrong user %s.", globals.new_owner);
    if (!owner_is_root(argv[0]))
        refuse("bad setup for %s.", argv[0]);
    if (!setup_is_valid())
        refuse("bad KORANDI setup.");
    const bool valid_caller = caller_is_valid();
    if (!valid_caller && lookup_error != 0)
        refuse("cannot check the caller: %s.", std::strerror(lookup_error));
    if (!valid_caller)
        refuse("wrong caller.");
    const bool valid_user = new_owner_is_valid(globals.new_owner);
    if (!valid_user && lookup_error != 0)
        refuse("cannot check the user: %s.", std::strerror(lookup_error));
    if (!valid_user)
        refuse("wrong user.");

    guard_the_end_record();
    log_hand_over_start(args);
    hand_over_paths(args);
    log_hand_over_end();
    return 0;
}
#endif
