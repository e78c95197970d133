#include "slot_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
        if (errno == EWOULDBLOCK) {
            if (g_verbose)
                std::fprintf(stderr, "waiting for another run on %s to finish\n",
                             unit_name.c_str());
            if (flock_retrying(lock.fd, LOCK_EX) == 0) {
                held = std::move(lock);
                return true;
            }
        }
        std::fprintf(stderr, "failed to lock %s/%s: %s\n", lock_dir, unit_name.c_str(),
                     std::strerror(errno));
        return false;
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
