#include "slot_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>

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

// A run holds its slot's lock through up to four method calls, each of which
// sd-bus gives 25 s for a reply, and the 30 s job wait: 130 s at the very
// worst. A wait well beyond that is a holder that will not finish (stopped,
// or hung), and the waiting run had better say so and end than sit silent.
constexpr unsigned default_wait_seconds = 180;
constexpr unsigned longest_wait_setting = 3600;
// Shorter waits are the ordinary meeting of two runs, and pass unremarked.
constexpr uint64_t notice_after_usec = 1000000;
// How often the blocked flock is interrupted to look at the clock.
constexpr long tick_usec = 250000;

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

// Its only work is to interrupt flock; the loop reads the clock.
void on_wait_tick(int /*signal*/) {}

// The tick is periodic, so that a tick that comes just before flock blocks
// costs one tick of delay, never a wait without end. The old disposition of
// SIGALRM comes back on every way out.
struct wait_ticks {
    struct sigaction old_action = {};
    bool armed = false;
    wait_ticks() {
        struct sigaction action = {};
        action.sa_handler = on_wait_tick;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the tick must end the blocked flock.
        action.sa_flags = 0;
        if (sigaction(SIGALRM, &action, &old_action) != 0)
            return;
        struct itimerval every = {{0, tick_usec}, {0, tick_usec}};
        armed = setitimer(ITIMER_REAL, &every, nullptr) == 0;
        if (!armed)
            (void)sigaction(SIGALRM, &old_action, nullptr);
    }
    wait_ticks(const wait_ticks&) = delete;
    wait_ticks& operator=(const wait_ticks&) = delete;
    ~wait_ticks() {
        if (!armed)
            return;
        struct itimerval off = {};
        (void)setitimer(ITIMER_REAL, &off, nullptr);
        (void)sigaction(SIGALRM, &old_action, nullptr);
    }
};

enum class wait_end { locked, gave_up, failed };

// Waits for the lock that another run holds. Under -v the wait is told at
// once, among the other progress lines; otherwise only once it has lasted a
// second. On failure, `error` is the errno of the flock.
wait_end wait_for_lock(int fd, const std::string& unit_name, int* error) {
    bool told = g_verbose != 0;
    if (told)
        std::fprintf(stderr, "waiting for another run on %s to finish\n", unit_name.c_str());
    uint64_t started = monotonic_usec();
    uint64_t bound_usec = static_cast<uint64_t>(lock_wait_seconds()) * 1000000;
    wait_ticks ticks;
    if (!ticks.armed) {
        if (flock_retrying(fd, LOCK_EX) == 0)
            return wait_end::locked;
        *error = errno;
        return wait_end::failed;
    }
    for (;;) {
        if (flock(fd, LOCK_EX) == 0)
            return wait_end::locked;
        if (errno != EINTR) {
            *error = errno;
            return wait_end::failed;
        }
        uint64_t waited = monotonic_usec() - started;
        if (!told && waited >= notice_after_usec) {
            std::fprintf(stderr, "waiting for another run on %s to finish\n",
                         unit_name.c_str());
            told = true;
        }
        if (waited >= bound_usec)
            return wait_end::gave_up;
    }
}

}  // namespace

bool lock_unit(const std::string& unit_name, unique_fd& held) {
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
        int error = 0;
        switch (wait_for_lock(lock.fd, unit_name, &error)) {
        case wait_end::locked:
            break;
        case wait_end::gave_up:
            std::fprintf(stderr, "gave up waiting for another run on %s after %u seconds\n",
                         unit_name.c_str(), lock_wait_seconds());
            return false;
        case wait_end::failed:
            std::fprintf(stderr, "failed to lock %s/%s: %s\n", lock_dir, unit_name.c_str(),
                         std::strerror(error));
            return false;
        }
    }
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
