#include "audit_log.h"

#include <err.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit_record.h"
#include "run_guard.h"
#include "run_state.h"

namespace {

// Longest escaped form of each kind of value; the start record keeps what is
// left for the path list.
constexpr size_t name_value_max = 64;
constexpr size_t cwd_value_max = 768;
constexpr size_t message_value_max = 512;
constexpr size_t path_value_max = 1024;
// Kept free at the end of the start record for the count of paths left out.
constexpr size_t paths_left_out_room = 40;

// The caller as the kernel and the user database know them, never as the
// environment (USER, LOGNAME) claims.
void add_caller(record_t &record)
{
    if (globals.caller_named)
        add_text_field(record, "caller", globals.caller_name, name_value_max);
    add_number_field(record, "caller_uid", globals.caller_uid);
}

// Every entry names the caller and the receiving user, as far as the run
// knows them, so that a query for either finds every record of a run.
void add_run_fields(entry_t &entry)
{
    if (globals.caller_named)
        add_entry_field(entry, "HANDOVER_CALLER", globals.caller_name);
    add_entry_number(entry, "HANDOVER_CALLER_UID", globals.caller_uid);
    if (globals.new_owner != nullptr)
        add_entry_field(entry, "HANDOVER_USER", globals.new_owner);
    if (globals.new_uid >= 0)
        add_entry_number(entry, "HANDOVER_USER_UID", static_cast<uid_t>(globals.new_uid));
}

// A directory that was removed, or whose name is longer than PATH_MAX, is
// recorded by the error.  For the long one the kernel refuses and glibc's
// fallback runs out of the buffer: ERANGE, which here means that the name
// is too long.
void add_working_directory(record_t &record, entry_t &entry)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        add_text_field(record, "cwd", cwd, cwd_value_max);
        add_entry_field(entry, "HANDOVER_CWD", cwd);
        return;
    }
    const int error = errno == ERANGE ? ENAMETOOLONG : errno;
    add_text_field(record, "cwd_error", std::strerror(error), message_value_max);
    add_entry_field(entry, "HANDOVER_CWD_ERROR", std::strerror(error));
}

// As many paths as fit, whole and in order, and how many did not; a first
// path too long for the record is shown cut rather than not at all.  The
// entry has a HANDOVER_PATH field for each path the text lists.
void add_paths(record_t &record, entry_t &entry, char *const *args)
{
    constexpr size_t field_prefix = sizeof " ; path=\"" - 1;
    size_t count = 0;
    while (args[count] != nullptr)
        ++count;
    add_number_field(record, "paths", count);
    add_entry_number(entry, "HANDOVER_PATHS", count);
    size_t listed = 0;
    for (; listed < count; ++listed) {
        const size_t room = room_in(record) - std::min(room_in(record), paths_left_out_room);
        const size_t value = escaped_length(args[listed]) + 1;  // and the closing quote
        if (field_prefix + value <= room) {
            add_text_field(record, "path", args[listed], value);
            add_entry_field(entry, "HANDOVER_PATH", args[listed]);
            continue;
        }
        if (listed == 0 && room > field_prefix) {
            add_text_field(record, "path", args[listed], room - field_prefix);
            add_entry_field(entry, "HANDOVER_PATH", args[listed]);
            ++listed;
        }
        break;
    }
    if (listed < count) {
        add_number_field(record, "paths_not_logged", count - listed);
        add_entry_number(entry, "HANDOVER_PATHS_NOT_LOGGED", count - listed);
    }
}

// The kinds of record, each with the MESSAGE_ID under which the catalog
// (handover/handover.catalog) explains it.
struct kind_t {
    const char *name;
    const char *message_id;
};
constexpr kind_t refused_kind{"refused", "bda2277554734199b241721b8dacc158"};
constexpr kind_t start_kind{"start", "89f9eb5cf24944f9b902e7608c75e0f5"};
constexpr kind_t walk_kind{"walk", "0e370600c05f449ca671643f6147e8f3"};
constexpr kind_t kept_kind{"kept", "c537bbd9437141cd994b2bc7b8a157df"};
constexpr kind_t done_kind{"done", "67bfba6a639e40c2a6a2bf1c40f61578"};
constexpr kind_t interrupted_kind{"interrupted", "6ae2ff291f3a4cdebc2a1dd191f42dd2"};
constexpr kind_t failed_kind{"failed", "33b96b4181b248a288f1cb83a859277d"};

// The journal's own socket, connected once by open_audit_log; -1 where no
// journal listens, and the records go to the system log as text.
constexpr char journal_socket_path[] = "/run/systemd/journal/socket";
int journal_socket = -1;

// A connect, not a look at the path: a socket file that a journal left
// behind when it stopped refuses it, and so does a directory or a file
// someone made in its place.
void connect_journal()
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof journal_socket_path <= sizeof address.sun_path);
    std::memcpy(address.sun_path, journal_socket_path, sizeof journal_socket_path);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        (void)close(fd);
        return;
    }
    journal_socket = fd;
}

// A member could hand the program a datagram socket connected to the
// journal's as its standard output or error: every message that names
// their user or path would then reach the journal as an entry of its own,
// sent by this process, so with root's _UID and this program's _COMM and
// _EXE, and with whatever fields the names spell out line by line.  Such a
// descriptor is replaced by /dev/null before anything is printed: output
// has no meaning as datagrams, and the records must be the only entries
// this process sends.
void keep_output_off_datagram_sockets()
{
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
            continue;
        int null = open("/dev/null", O_WRONLY);
        if (null < 0)
            null = socket(AF_UNIX, SOCK_DGRAM, 0);  // unconnected: every write fails
        if (null < 0 || dup2(null, fd) < 0)
            (void)close(fd);
        if (null >= 0 && null != fd)
            (void)close(null);
    }
}

// The entry's fields of every kind; the record's own come before them.
void add_entry_heading(entry_t &entry, const kind_t &kind, int priority, const record_t &record)
{
    add_entry_field(entry, "MESSAGE", record.text);
    add_entry_field(entry, "MESSAGE_ID", kind.message_id);
    add_entry_number(entry, "PRIORITY", static_cast<unsigned>(priority));
    add_entry_number(entry, "SYSLOG_FACILITY", LOG_AUTHPRIV >> 3);
    add_entry_field(entry, "SYSLOG_IDENTIFIER", "handover");
    add_entry_field(entry, "HANDOVER_KIND", kind.name);
    add_run_fields(entry);
}

// One record, once: to the journal where one listens, else (or where the
// journal does not take it) as text to the system log.  A journal that
// also reads /dev/log never gets it twice.
void send_record(const kind_t &kind, int priority, const record_t &record, const entry_t &fields)
{
    const sigset_t before = block_ending_signals();
    const int error_before = errno;
    bool sent = false;
    if (journal_socket >= 0) {
        entry_t heading;
        add_entry_heading(heading, kind, priority, record);
        iovec parts[] = {{heading.bytes, heading.length},
                         {const_cast<char *>(fields.bytes), fields.length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        sent = sendmsg(journal_socket, &message, MSG_NOSIGNAL) ==
               static_cast<ssize_t>(heading.length + fields.length);
    }
    if (!sent)
        syslog(priority, "%s", record.text);
    errno = error_before;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Kept directories with a record of their own, and those left out.
constexpr unsigned kept_directories_logged_most = 100;
unsigned kept_directories_logged = 0;
unsigned long long kept_directories_not_logged = 0;

void add_kept_not_logged(record_t &record, entry_t &entry)
{
    if (kept_directories_not_logged == 0)
        return;
    add_number_field(record, "kept_not_logged", kept_directories_not_logged);
    add_entry_number(entry, "HANDOVER_KEPT_NOT_LOGGED", kept_directories_not_logged);
}

void add_count(record_t &record, entry_t &entry)
{
    add_number_field(record, "entries", entries_handed_over);
    add_entry_number(entry, "HANDOVER_ENTRIES", entries_handed_over);
    add_kept_not_logged(record, entry);
}

void add_status(record_t &record, entry_t &entry, unsigned status)
{
    add_number_field(record, "status", status);
    add_entry_number(entry, "HANDOVER_STATUS", status);
}

// What a long path as given keeps of a walk record whose resolved path
// needs the rest.
constexpr size_t given_path_floor = 256;

void log_hand_over_done()
{
    record_t record;
    entry_t entry;
    add_text(record, "done");
    add_count(record, entry);
    add_status(record, entry, 0);
    send_record(done_kind, LOG_NOTICE, record, entry);
}

void log_hand_over_interrupted(int signo)
{
    record_t record;
    entry_t entry;
    add_text(record, "interrupted");
    add_text_field(record, "signal", signal_name(signo), name_value_max);
    add_entry_field(entry, "HANDOVER_SIGNAL", signal_name(signo));
    add_count(record, entry);
    add_status(record, entry, 128 + static_cast<unsigned>(signo));
    send_record(interrupted_kind, LOG_WARNING, record, entry);
}

}  // namespace

// The record's time stamp must be the system's, not that of a time zone the
// caller chose.  Connected once, by drop_to_caller_rights while the
// file-system IDs are still root's, though without any capability: the
// system's log socket and the journal's are no paths of the caller's, and
// their permissions must not decide whether a caller's run is recorded.
// Both are connected: the journal's says whether a journal listens, and
// the system log's takes the text records where none does, or where the
// journal stops during the run.
void open_audit_log()
{
    const int error_before = errno;
    keep_output_off_datagram_sockets();
    unsetenv("TZ");
    openlog("handover", LOG_PID | LOG_NDELAY, LOG_AUTHPRIV);
    if (journal_socket < 0)
        connect_journal();
    errno = error_before;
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
        entry_t entry;
        add_text(record, "refused");
        add_caller(record);
        add_text_field(record, "user", globals.new_owner, name_value_max);
        add_text_field(record, "reason", message, message_value_max);
        add_entry_field(entry, "HANDOVER_REASON", message);
        add_entry_number(entry, "HANDOVER_STATUS", 1);
        send_record(refused_kind, LOG_WARNING, record, entry);
    }
    verrx(1, format, ap);
}  // cppcheck-suppress va_end_missing ; verrx does not return, so no va_end can follow

void log_hand_over_start(char *const *args)
{
    record_t record;
    entry_t entry;
    add_text(record, "start");
    add_caller(record);
    add_text_field(record, "user", globals.new_owner, name_value_max);
    add_number_field(record, "uid", static_cast<uid_t>(globals.new_uid));
    add_working_directory(record, entry);
    add_paths(record, entry, args);
    send_record(start_kind, LOG_NOTICE, record, entry);
}

namespace {

// A record of an entry the walk opened, named by its descriptor (fd) as
// the kernel resolves it now, and by its device and inode (st).  The
// caller chooses the path as given and the working directory, and may
// change the names on the way afterwards; the resolved path, device and
// inode say where the privilege acted.  Without a descriptor (fd < 0),
// errno tells why, and st is what the walk found by the name.  An error
// (not 0) ends the record.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the kind of record, then the path, at both callers
void log_walked_entry(const kind_t &kind, const char *path, int fd, const struct stat &st,
                      int error_of_entry)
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
    record_t entry_error;
    if (error_of_entry != 0)
        add_text_field(entry_error, "error", std::strerror(error_of_entry), message_value_max);
    const size_t tail = std::strlen(identity) + entry_error.length;

    // The resolved path comes first: the path as given gets what it leaves,
    // but never less than its floor.
    record_t record;
    add_text(record, kind.name);
    constexpr size_t keys = sizeof " ; path=\"" - 1 + sizeof " ; resolved_error=\"" - 1;
    const size_t values = room_in(record) - tail - keys;
    const size_t resolved_wants =
        error_text != nullptr ? escaped_length(error_text) + 1 : escaped_length(resolved) + 2;
    const size_t given_most = std::min(
        path_value_max, std::max(given_path_floor, values - std::min(values, resolved_wants)));
    add_text_field(record, "path", path, given_most);
    constexpr size_t resolved_key = sizeof " ; resolved=" - 1;
    const size_t resolved_most = room_in(record) - tail - resolved_key;
    if (error_text != nullptr)
        add_text_field(record, "resolved_error", error_text, message_value_max);
    else
        add_tail_field(record, "resolved", resolved, resolved_most);
    add_text(record, identity);
    add_text(record, entry_error.text);

    entry_t entry;
    add_entry_field(entry, "HANDOVER_PATH", path);
    if (error_text != nullptr)
        add_entry_field(entry, "HANDOVER_RESOLVED_ERROR", error_text);
    else
        add_entry_field(entry, "HANDOVER_RESOLVED", resolved);
    char device[32];
    (void)std::snprintf(device, sizeof device, "%u:%u", major(st.st_dev), minor(st.st_dev));
    add_entry_field(entry, "HANDOVER_DEVICE", device);
    add_entry_number(entry, "HANDOVER_INODE", static_cast<unsigned long long>(st.st_ino));
    if (error_of_entry != 0)
        add_entry_field(entry, "HANDOVER_ERROR", std::strerror(error_of_entry));
    send_record(kind, error_of_entry != 0 ? LOG_WARNING : LOG_NOTICE, record, entry);
    errno = error_before;
}

}  // namespace

void log_walk_start(const char *path, int fd, const struct stat &st)
{
    log_walked_entry(walk_kind, path, fd, st, 0);
}

// Each kept directory has a record of its own, up to a bound, so that one
// run cannot flood the log; the end record counts the rest.
void log_kept_directory(const char *path, int fd, const struct stat &st, int error)
{
    if (kept_directories_logged == kept_directories_logged_most) {
        ++kept_directories_not_logged;
        return;
    }
    ++kept_directories_logged;
    log_walked_entry(kept_kind, path, fd, st, error);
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
    entry_t entry;
    add_text(record, "failed");
    add_text_field(record, "path", path, path_value_max);
    add_text_field(record, "error", std::strerror(error), message_value_max);
    add_entry_field(entry, "HANDOVER_PATH", path);
    add_entry_field(entry, "HANDOVER_ERROR", std::strerror(error));
    add_count(record, entry);
    add_status(record, entry, 255);
    send_record(failed_kind, LOG_ERR, record, entry);
}

// Written in place of the failure record (the walker can no longer send
// one), with the changer's counts.
void log_walk_lost(const char *path, const char *what)
{
    record_t record;
    entry_t entry;
    add_text(record, "failed");
    add_text_field(record, "path", path, path_value_max);
    add_text_field(record, "walker", what, message_value_max);
    add_entry_field(entry, "HANDOVER_PATH", path);
    add_entry_field(entry, "HANDOVER_WALKER", what);
    add_count(record, entry);
    add_status(record, entry, 255);
    send_record(failed_kind, LOG_ERR, record, entry);
}
