#include "slot_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "descriptor.h"
#include "slot_options.h"

namespace {

// Root's own: in the world-writable /run/lock any user could create a
// slot's lock first and hold it, and every admin's run would wait forever.
constexpr const char* lock_dir = "/run/korandi";

bool dir_is_roots_own(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A lock directory that somebody else made, or a link put where it belongs,
// could let another user hold every slot's lock.
int open_lock_dir() {
    if (mkdir(lock_dir, 0755) != 0 && errno != EEXIST)
        return -1;
    int fd = open(lock_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!dir_is_roots_own(fd)) {
        (void)close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int flock_retrying(int fd, int how) {
    int r;
    do
        r = flock(fd, how);
    while (r != 0 && errno == EINTR);
    return r;
}

// The longest a healthy holder keeps the lock. slotbind waits for up to
// eleven replies from the bus, each of which sd-bus gives 25 s: the
// connection's authentication and Hello, Subscribe, Reload,
// EnableUnitFiles, Reload again, the AddMatch of the JobRemoved match, StartUnit, and,
// after a start job that outlived its wait, CancelJob, the AddMatch of the
// stop job's match and StopUnit; and for the two jobs, 30 s each. That is
// 11 * 25 + 2 * 30 = 335 s. slotunbind waits for fewer (the authentication,
// Hello, Subscribe, AddMatch, StopUnit, DisableUnitFiles, Reload, and the
// stop job: 205 s). The bound runs anew for each holder, so only a holder
// that takes longer than a healthy one can (stopped, or hung) makes a run
// give up.
constexpr unsigned default_wait_seconds = 400;
constexpr unsigned longest_wait_setting = 3600;
// Shorter waits are the ordinary meeting of two runs, and pass unremarked.
constexpr uint64_t notice_after_usec = 1000000;
// How long the waiting run sleeps between two tries of the lock, unless the
// lock file tells it sooner that the holder has let go. A wait that needs no
// signal: a caller may hand SIGALRM down blocked, and a blocked signal never
// interrupts a blocked flock.
constexpr long try_interval_nsec = 50000000;
constexpr int try_interval_msec = 50;
// The record is "PID TOOL\n", a NUL byte and "START\n", START being the
// holder's start time in clock ticks since boot (field 22 of
// /proc/PID/stat). The first line is what older builds write and read, and
// they take the NUL for the end of the record.
constexpr size_t record_size = 64;
// The fields after the command name's closing parenthesis in
// /proc/PID/stat, up to the start time: state is field 3, starttime 22.
constexpr int start_time_field = 22 - 3;

// The bound may be set lower for a test, or higher for a slow manager. The
// tools are not set-user-ID: whoever sets it sets it for their own run, which
// can only give up sooner or later, having changed nothing. A value that is
// not a whole number of seconds from 1 to 3600 leaves the default.
unsigned lock_wait_seconds() {
    const char* text = secure_getenv("KRD_LOCK_WAIT_SECONDS");
    if (text == nullptr || *text < '0' || *text > '9')
        return default_wait_seconds;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > longest_wait_setting)
        return default_wait_seconds;
    return static_cast<unsigned>(value);
}

uint64_t monotonic_usec() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// When the process of `stat_path` (/proc/PID/stat) started, in clock ticks
// since boot; none when it has ended or the file does not read as one. The
// command name may hold blanks and parentheses: the fields are counted from
// its last closing parenthesis.
std::optional<unsigned long long> process_start_time(const char* stat_path) {
    unique_fd fd(open(stat_path, O_RDONLY | O_CLOEXEC));
    char text[1024];
    ssize_t n = fd.fd >= 0 ? read(fd.fd, text, sizeof text - 1) : -1;
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    const char* field = std::strrchr(text, ')');
    if (field == nullptr)
        return std::nullopt;
    for (int i = 0; i < start_time_field + 1; ++i) {
        field = std::strchr(field, ' ');
        if (field == nullptr)
            return std::nullopt;
        ++field;
    }
    if (*field < '0' || *field > '9')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long start = std::strtoull(field, &end, 10);
    if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0'))
        return std::nullopt;
    return start;
}

// The lock file's bytes as read, to tell one holder's record from the next
// one's.
struct holder_record {
    char text[record_size] = {};
    size_t length = 0;
};

holder_record read_record(int fd) {
    holder_record record;
    ssize_t n = pread(fd, record.text, sizeof record.text, 0);
    record.length = n > 0 ? static_cast<size_t>(n) : 0;
    return record;
}

bool same_record(const holder_record& a, const holder_record& b) {
    return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

// Nothing but a whole record is taken for one; an older build's record has
// no start time, and can name a run that has long ended.
std::optional<lock_holder> trusted_holder(const holder_record& record) {
    char text[record_size + 1];
    std::memcpy(text, record.text, record.length);
    text[record.length] = '\0';
    if (record.length == 0 || text[0] < '1' || text[0] > '9')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(text, &end, 10);
    if (errno != 0 || *end != ' ')
        return std::nullopt;
    const char* tool = end + 1;
    size_t length = std::strspn(tool, "abcdefghijklmnopqrstuvwxyz");
    lock_holder holder;
    if (length == 0 || length >= sizeof holder.tool || tool[length] != '\n')
        return std::nullopt;
    const char* start = tool + length + 1;
    size_t start_at = static_cast<size_t>(start - text);
    if (start_at >= record.length || *start != '\0' || start[1] < '0' || start[1] > '9')
        return std::nullopt;
    errno = 0;
    unsigned long long started = std::strtoull(start + 1, &end, 10);
    if (errno != 0 || *end != '\n' || static_cast<size_t>(end + 1 - text) != record.length)
        return std::nullopt;
    char stat_path[64];
    (void)std::snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", pid);
    if (process_start_time(stat_path) != started)
        return std::nullopt;
    holder.pid = pid;
    std::memcpy(holder.tool, tool, length);
    return holder;
}

// Emptied first, so that no reader ever takes the last holder's record for
// this run's. A record that cannot be written leaves the holder unknown to
// the runs that wait, which then name no one; it is no reason to fail.
void write_holder(int fd, const char* tool) {
    auto started = process_start_time("/proc/self/stat");
    char text[record_size];
    int n = std::snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(getpid()), tool);
    if (ftruncate(fd, 0) != 0 || !started || n <= 0 || static_cast<size_t>(n) >= sizeof text)
        return;
    size_t first = static_cast<size_t>(n);
    text[first] = '\0';
    n = std::snprintf(text + first + 1, sizeof text - first - 1, "%llu\n", *started);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text - first - 1)
        return;
    // A short write leaves a record without its last line end, which no
    // reader takes for a holder.
    ssize_t written = pwrite(fd, text, first + 1 + static_cast<size_t>(n), 0);
    (void)written;
}

void tell_waiting(const std::optional<lock_holder>& holder, const std::string& unit_name) {
    if (!holder)
        std::fprintf(stderr, "waiting for another run on %s to finish\n", unit_name.c_str());
    else
        std::fprintf(stderr, "waiting for %s (PID %ld) on %s to finish\n", holder->tool,
                     holder->pid, unit_name.c_str());
}

void tell_gave_up(const std::optional<lock_holder>& holder, const std::string& unit_name,
                  unsigned seconds) {
    if (!holder)
        std::fprintf(stderr, "gave up waiting for another run on %s after %u seconds\n",
                     unit_name.c_str(), seconds);
    else
        std::fprintf(stderr, "gave up waiting for %s (PID %ld) on %s after %u seconds\n",
                     holder->tool, holder->pid, unit_name.c_str(), seconds);
}

// Wakes a waiting run when the lock file changes or a writer closes it: the
// holder's record, its emptying, and the close after its unlock. So the
// waiter tries again at once, before a run that starts later can take the
// lock first. A holder that is killed closes before the kernel drops its
// lock; the next try, 50 ms later, gets it then. Without a watch (the
// user's inotify instances used up) the run just tries every 50 ms.
int open_change_watch(int fd) {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0)
        return -1;
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(watch, path, IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        (void)close(watch);
        return -1;
    }
    return watch;
}

void sleep_between_tries(int watch) {
    if (watch >= 0) {
        struct pollfd ready = {watch, POLLIN, 0};
        if (poll(&ready, 1, try_interval_msec) > 0) {
            alignas(struct inotify_event) char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
        return;
    }
    struct timespec pause = {0, try_interval_nsec};
    // A signal that cuts the sleep short only brings the next try sooner.
    (void)nanosleep(&pause, nullptr);
}

enum class wait_end { locked, gave_up, failed };

// Waits for the lock that another run holds, trying it again whenever the
// lock file changes, and every 50 ms. The bound is for one holder: it runs
// anew whenever the lock passes to another run, so that a queue of healthy
// runs is never given up on, while a holder that will not finish is. Only a
// run that has just taken the lock writes a record, so a record other than
// the last one seen is a new holder's, even one with the old PID; an empty
// one is a holder that has let go, or the next one between its lock and its
// record. Each holder is told once on stderr: at once under -v, among the
// other progress lines; otherwise once it has been waited for for a second.
// On failure, `error` is the errno of the flock.
wait_end wait_for_lock(int fd, const std::string& unit_name, unsigned bound_seconds,
                       holder_record* seen, int* error) {
    uint64_t bound_usec = static_cast<uint64_t>(bound_seconds) * 1000000;
    unique_fd watch(open_change_watch(fd));
    *seen = read_record(fd);
    uint64_t since = monotonic_usec();
    bool told = false;
    for (;;) {
        uint64_t waited = monotonic_usec() - since;
        if (!told && (g_verbose != 0 || waited >= notice_after_usec)) {
            tell_waiting(trusted_holder(*seen), unit_name);
            told = true;
        }
        if (waited >= bound_usec)
            return wait_end::gave_up;
        sleep_between_tries(watch.fd);
        if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0)
            return wait_end::locked;
        if (errno != EWOULDBLOCK) {
            *error = errno;
            return wait_end::failed;
        }
        holder_record now = read_record(fd);
        if (now.length != 0 && !same_record(now, *seen)) {
            *seen = now;
            since = monotonic_usec();
            told = false;
        }
    }
}

}  // namespace

held_slot_lock::~held_slot_lock() {
    if (fd < 0)
        return;
    // Emptied while still held, so that no waiter reads the record of a run
    // that has let go; a killed run's record stays, and names a process
    // that has ended. One that cannot be emptied names this process until it
    // exits, a few instructions later.
    int emptied = ftruncate(fd, 0);
    (void)emptied;
    (void)flock(fd, LOCK_UN);
    (void)close(fd);
}

std::optional<lock_holder> read_lock_holder(int lock_fd) {
    return trusted_holder(read_record(lock_fd));
}

bool lock_unit(const std::string& unit_name, const char* tool, held_slot_lock& held) {
    bool is_root = geteuid() == 0;
    unique_fd dir(open_lock_dir());
    unique_fd lock;
    if (dir.fd >= 0)
        lock = unique_fd(openat(dir.fd, unit_name.c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) {
        int saved = errno;
        // A unit name too long for any directory cannot name a unit file
        // either; the step that writes or removes it reports that.
        if (!is_root || saved == ENAMETOOLONG)
            return true;
        std::fprintf(stderr, "failed to lock %s/%s: %s\n", lock_dir, unit_name.c_str(),
                     std::strerror(saved));
        return false;
    }
    if (flock_retrying(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            std::fprintf(stderr, "failed to lock %s/%s: %s\n", lock_dir, unit_name.c_str(),
                         std::strerror(errno));
            return false;
        }
        unsigned bound_seconds = lock_wait_seconds();
        holder_record seen;
        int error = 0;
        switch (wait_for_lock(lock.fd, unit_name, bound_seconds, &seen, &error)) {
        case wait_end::locked:
            break;
        case wait_end::gave_up:
            tell_gave_up(trusted_holder(seen), unit_name, bound_seconds);
            return false;
        case wait_end::failed:
            std::fprintf(stderr, "failed to lock %s/%s: %s\n", lock_dir, unit_name.c_str(),
                         std::strerror(error));
            return false;
        }
    }
    write_holder(lock.fd, tool);
    held.fd = lock.release();
    return true;
}

