#include "unit_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "descriptor.h"
#include "slot_options.h"

namespace {

constexpr const char* unit_dir = "/etc/systemd/system";
constexpr const char* mount_suffix = ".mount";
// Where the manager puts the link that WantedBy=multi-user.target asks for.
constexpr const char* wants_dir = "/etc/systemd/system/multi-user.target.wants";

// Root reads the file; nobody but root may change what it mounts.
constexpr mode_t unit_file_mode = 0644;

// The unit directory, opened for fsync and for *at calls; -1 with errno set.
int open_unit_dir() {
    return open(unit_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// RequiresMountsFor= is a list: the manager splits it at blanks and takes
// quotes and backslashes as quoting, where What= and Where= take every byte
// as it stands. A target holding any of them goes in double quotes, with its
// quotes and backslashes escaped, which both 252 and 257 read back as the one
// path; C escapes such as \x20 are not read by 252.
std::string mounts_for_entry(const std::string& esc_target) {
    if (esc_target.find_first_of(" \t\"'\\") == std::string::npos)
        return esc_target;
    std::string out = "\"";
    for (char c : esc_target) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Rewrites the file in place. Nothing is emptied until the mode is set and the
// stream exists, so a failure up to there leaves the old file as it was. Only
// a regular file gets the mode: a masked unit is a link to /dev/null, and
// opening follows it, so the descriptor may be a device whose mode every
// other user of it depends on.
FILE* open_unit_file(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, unit_file_mode);
    if (fd < 0)
        return nullptr;
    struct stat st = {};
    FILE* f = nullptr;
    if (fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || fchmod(fd, unit_file_mode) == 0))
        f = fdopen(fd, "w");
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    // Emptying belongs to the open, as it does for fopen's "w", and is
    // reported as the open's failure; a device has nothing to empty. The
    // stream has nothing buffered, so how its close went tells nothing.
    if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        int saved = errno;
        (void)std::fclose(f);
        errno = saved;
        return nullptr;
    }
    return f;
}

// What stands at the unit path and is not a plain file is written through:
// renaming over a masked unit's link would unmask what the admin masked, and
// a linked unit lives where its link points.
bool write_unit_file_through(const char* path, const std::string& contents) {
    FILE* f = open_unit_file(path);
    if (f == nullptr) {
        std::fprintf(stderr, "failed to open %s for writing: %s\n", path, std::strerror(errno));
        return false;
    }
    size_t written = std::fwrite(contents.data(), 1, contents.size(), f);
    int closed = std::fclose(f);
    if (written != contents.size() || closed != 0) {
        std::fprintf(stderr, "failed to write %s\n", path);
        return false;
    }
    return true;
}

bool write_all(int fd, const std::string& contents) {
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A re-run of the same bind finds its own bytes there and changes nothing, so
// it has no window at all. Syncing costs nothing here and makes sure that a
// run killed after its rename has still reached the disk.
bool unit_file_already_holds(int dir_fd, const char* name, const std::string& contents) {
    unique_fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 07777) != unit_file_mode ||
        st.st_size != static_cast<off_t>(contents.size()))
        return false;
    std::string held(contents.size() + 1, '\0');
    ssize_t n = pread(fd.fd, held.data(), held.size(), 0);
    return n == static_cast<ssize_t>(contents.size()) &&
           held.compare(0, contents.size(), contents) == 0 && fsync(fd.fd) == 0 &&
           fsync(dir_fd) == 0;
}

// Replaces the unit file whole: the new text goes to a dot-name the manager
// ignores, reaches the disk, and is renamed over the unit path, and the
// directory is synced so that the rename survives a power cut too. At every
// moment the unit path holds the old bytes or the new ones. A temporary file
// of that name is a killed run's: only the holder of the slot's lock, or a
// run that cannot write the directory at all, comes this far. Only the
// holder may take the file already there for its own: a run without the
// lock must fail where it always failed, at the write.
bool replace_unit_file(const char* path, const std::string& name, const std::string& contents,
                       bool holds_lock) {
    unique_fd dir(open_unit_dir());
    auto temp = build_unit_temp_name(name);
    // The temporary name is a byte shorter: a unit name just over the limit
    // must still fail as its own open would, not at the rename.
    int failed = dir.fd < 0 ? errno : !temp ? ENOMEM : name.size() > NAME_MAX ? ENAMETOOLONG : 0;
    if (failed != 0) {
        std::fprintf(stderr, "failed to open %s for writing: %s\n", path, std::strerror(failed));
        return false;
    }
    if (holds_lock && unit_file_already_holds(dir.fd, name.c_str(), contents))
        return true;
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    unique_fd fd(openat(dir.fd, temp->c_str(), create, unit_file_mode));
    if (fd.fd < 0 && errno == EEXIST && unlinkat(dir.fd, temp->c_str(), 0) == 0)
        fd = unique_fd(openat(dir.fd, temp->c_str(), create, unit_file_mode));
    // The umask must not decide who may read the unit.
    if (fd.fd < 0 || fchmod(fd.fd, unit_file_mode) != 0) {
        int saved = errno;
        if (fd.fd >= 0)
            (void)unlinkat(dir.fd, temp->c_str(), 0);
        std::fprintf(stderr, "failed to open %s for writing: %s\n", path, std::strerror(saved));
        return false;
    }
    bool ok = write_all(fd.fd, contents) && fsync(fd.fd) == 0;
    int closed = close(fd.fd);
    fd.fd = -1;
    ok = ok && closed == 0 && renameat(dir.fd, temp->c_str(), dir.fd, name.c_str()) == 0;
    if (!ok) {
        (void)unlinkat(dir.fd, temp->c_str(), 0);
        std::fprintf(stderr, "failed to write %s\n", path);
        return false;
    }
    if (fsync(dir.fd) != 0) {
        std::fprintf(stderr, "failed to write %s\n", path);
        return false;
    }
    return true;
}

}  // namespace

// systemd expands "%" specifiers in unit files; doubling keeps the path literal.
std::optional<std::string> unit_escape_percent(std::string_view text) {
    try {
        std::string out;
        out.reserve(text.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '%')));
        for (char c : text) {
            out += c;
            if (c == '%')
                out += '%';
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> render_unit_file(int slot, const std::string& esc_target,
                                            const std::string& esc_source) {
    try {
        return "[Unit]\n"
               "Description=Recursive bind mount slot " + std::to_string(slot) +
               " in korandi filestore\n"
               "RequiresMountsFor=" + mounts_for_entry(esc_target) + "\n"
               "\n"
               "[Mount]\n"
               "What=" + esc_target + "\n"
               "Where=" + esc_source + "\n"
               "Type=none\n"
               "Options=rbind\n"
               "\n"
               "[Install]\n"
               "WantedBy=multi-user.target\n";
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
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

bool write_unit_file(const char* path, const std::string& name, const std::string& contents,
                     bool holds_lock) {
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return write_unit_file_through(path, contents);
    return replace_unit_file(path, name, contents, holds_lock);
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

int remove_unit_file(const char* unit_path, const std::string& unit_name) {
    remove_leftover_temp(unit_name);
    if (access(unit_path, F_OK) != 0) {
        if (g_verbose)
            std::fprintf(stderr, "unit file already absent: %s\n", unit_path);
    } else if (unlink(unit_path) != 0) {
        std::fprintf(stderr, "failed to remove %s: %s\n", unit_path, std::strerror(errno));
        return 1;
    } else if (g_verbose) {
        std::fprintf(stderr, "removed unit file: %s\n", unit_path);
    }
    // Synced whether or not anything was removed just now: a run killed
    // after its removals leaves them to its re-run, which finds nothing left.
    const char* failed_dir = nullptr;
    if (int e = sync_enablement(&failed_dir); e != 0) {
        std::fprintf(stderr, "failed to sync %s: %s\n", failed_dir, std::strerror(e));
        return 1;
    }
    return 0;
}
