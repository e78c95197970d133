#include "slot_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "slot_options.h"

namespace {

// Root's own: in the world-writable /run/lock any user could create a
// slot's lock first and hold it, and every admin's run would wait forever.
constexpr const char* lock_dir = "/run/korandi";
constexpr const char* unit_dir = "/etc/systemd/system";
constexpr const char* mount_suffix = ".mount";
// Where the manager puts the link that WantedBy=multi-user.target asks for.
constexpr const char* wants_dir = "/etc/systemd/system/multi-user.target.wants";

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
// nine replies from the bus, each of which sd-bus gives 25 s: the
// connection's authentication and Hello, Subscribe, Reload,
// EnableUnitFiles, the AddMatch of the JobRemoved match, StartUnit, and
// CancelJob after a job that outlived its wait; and for the job itself,
// 30 s. That is 9 * 25 + 30 = 255 s. slotunbind waits for fewer (the
// authentication, Hello, Subscribe, AddMatch, StopUnit, DisableUnitFiles,
// Reload, and the stop job: 205 s). The bound runs anew for each holder, so
// only a holder that takes longer than a healthy one can (stopped, or
// hung) makes a run give up.
constexpr unsigned default_wait_seconds = 300;
constexpr unsigned longest_wait_setting = 3600;
// Shorter waits are the ordinary meeting of two runs, and pass unremarked.
constexpr uint64_t notice_after_usec = 1000000;
// How long the waiting run sleeps between two tries of the lock. A wait
// that needs no signal: a caller may hand SIGALRM down blocked, and a
// blocked signal never interrupts a blocked flock.
constexpr long try_interval_nsec = 50000000;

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

// What the lock file says about the run that holds the lock: its PID and
// its program, written by that run once it holds the lock. A record that
// is empty or unreadable (a run of an older version, or one that has only
// just taken the lock) leaves the holder unknown, with a PID of 0.
struct lock_holder {
    long pid = 0;
    char tool[16] = {};
};

bool same_holder(const lock_holder& a, const lock_holder& b) {
    return a.pid == b.pid && std::strcmp(a.tool, b.tool) == 0;
}

// The record is "PID TOOL\n", and nothing else is taken for one.
lock_holder read_holder(int fd) {
    lock_holder holder;
    char text[64];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return holder;
    text[n] = '\0';
    char* end = nullptr;
    if (text[0] < '1' || text[0] > '9')
        return holder;
    errno = 0;
    long pid = std::strtol(text, &end, 10);
    if (errno != 0 || *end != ' ')
        return holder;
    const char* tool = end + 1;
    size_t length = std::strspn(tool, "abcdefghijklmnopqrstuvwxyz");
    if (length == 0 || length >= sizeof holder.tool || std::strcmp(tool + length, "\n") != 0)
        return holder;
    holder.pid = pid;
    std::memcpy(holder.tool, tool, length);
    return holder;
}

// Emptied first, so that no reader ever takes the last holder's record for
// this run's. A record that cannot be written leaves the holder unknown to
// the runs that wait, which then wait as they did before there were
// records; it is no reason to fail.
void write_holder(int fd, const char* tool) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(getpid()), tool);
    if (ftruncate(fd, 0) != 0 || n <= 0 || static_cast<size_t>(n) >= sizeof text)
        return;
    // A short write leaves a record without its line end, which no reader
    // takes for a holder.
    ssize_t written = pwrite(fd, text, static_cast<size_t>(n), 0);
    (void)written;
}

void tell_waiting(const lock_holder& holder, const std::string& unit_name) {
    if (holder.pid == 0)
        std::fprintf(stderr, "waiting for another run on %s to finish\n", unit_name.c_str());
    else
        std::fprintf(stderr, "waiting for %s (PID %ld) on %s to finish\n", holder.tool,
                     holder.pid, unit_name.c_str());
}

void tell_gave_up(const lock_holder& holder, const std::string& unit_name, unsigned seconds) {
    if (holder.pid == 0)
        std::fprintf(stderr, "gave up waiting for another run on %s after %u seconds\n",
                     unit_name.c_str(), seconds);
    else
        std::fprintf(stderr, "gave up waiting for %s (PID %ld) on %s after %u seconds\n",
                     holder.tool, holder.pid, unit_name.c_str(), seconds);
}

void sleep_between_tries() {
    struct timespec pause = {0, try_interval_nsec};
    // A signal that cuts the sleep short only brings the next try sooner.
    (void)nanosleep(&pause, nullptr);
}

enum class wait_end { locked, gave_up, failed };

// Waits for the lock that another run holds, trying it again every 50 ms.
// The bound is for one holder: it runs anew whenever the lock passes to
// another run, so that a queue of healthy runs is never given up on, while
// a holder that will not finish is. Each holder is told once on stderr: at
// once under -v, among the other progress lines; otherwise once it has
// been waited for for a second. On failure, `error` is the errno of the
// flock.
wait_end wait_for_lock(int fd, const std::string& unit_name, unsigned bound_seconds,
                       lock_holder* holder, int* error) {
    uint64_t bound_usec = static_cast<uint64_t>(bound_seconds) * 1000000;
    *holder = read_holder(fd);
    uint64_t since = monotonic_usec();
    bool told = false;
    for (;;) {
        uint64_t waited = monotonic_usec() - since;
        if (!told && (g_verbose != 0 || waited >= notice_after_usec)) {
            tell_waiting(*holder, unit_name);
            told = true;
        }
        if (waited >= bound_usec)
            return wait_end::gave_up;
        sleep_between_tries();
        if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0)
            return wait_end::locked;
        if (errno != EWOULDBLOCK) {
            *error = errno;
            return wait_end::failed;
        }
        // An unknown record after a known one is the next holder between
        // its lock and its record, or one that could not write it.
        lock_holder now = read_holder(fd);
        if (now.pid != 0 && !same_holder(now, *holder)) {
            *holder = now;
            since = monotonic_usec();
            told = false;
        }
    }
}

}  // namespace

bool lock_unit(const std::string& unit_name, const char* tool, unique_fd& held) {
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
        lock_holder holder;
        int error = 0;
        switch (wait_for_lock(lock.fd, unit_name, bound_seconds, &holder, &error)) {
        case wait_end::locked:
            break;
        case wait_end::gave_up:
            tell_gave_up(holder, unit_name, bound_seconds);
            return false;
        case wait_end::failed:
            std::fprintf(stderr, "failed to lock %s/%s: %s\n", lock_dir, unit_name.c_str(),
                         std::strerror(error));
            return false;
        }
    }
    write_holder(lock.fd, tool);
    held = std::move(lock);
    return true;
}

std::optional<std::string> build_unit_temp_name(const std::string& unit_name) {
    try {
        std::string stem = unit_name;
        size_t n = std::strlen(mount_suffix);
        if (stem.size() >= n && stem.compare(stem.size() - n, n, mount_suffix) == 0)
            stem.resize(stem.size() - n);
        return "." + stem + ".new";
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void remove_leftover_temp(const std::string& unit_name) {
    unique_fd dir(open_unit_dir());
    auto temp = build_unit_temp_name(unit_name);
    if (dir.fd >= 0 && temp)
        (void)unlinkat(dir.fd, temp->c_str(), 0);
}

int open_unit_dir() {
    return open(unit_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The manager makes and removes the link with plain symlink() and unlink(),
// never synced: a power cut seconds after the tool's exit 0 loses it, and the
// slot comes up empty (or bound again) at the next boot.  Syncing the two
// directories costs one journal commit; syncfs would also write out whatever
// else is dirty on the root file system, at a cost nobody here controls.
int sync_enablement(const char** failed_dir) {
    for (const char* dir : {wants_dir, unit_dir}) {
        unique_fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.fd < 0 && (errno == ENOENT || errno == ENOTDIR))
            continue;
        if (fd.fd < 0 || fsync(fd.fd) != 0) {
            *failed_dir = dir;
            return errno;
        }
    }
    return 0;
}
