// The walk looks with the caller's rights but changes owners with root's
// capabilities, on a tree that the caller, and other members, may rename in
// while it runs.  So after the starting path it never looks a name up
// again: each directory is listed through the descriptor that the walk
// opened for it, and each entry is opened by its one name from that
// descriptor, without following a link.  A directory is handed over after
// its contents, as chown -R does, so that no change takes away a right that
// the rest of the walk needs; whether the caller may list it, search it and
// look at its entries the kernel says when the walk opens them, ACLs
// included.
//
// The walk is iterative, so no depth exhausts the stack, and holds at most
// walk_open_directories directories open (see held_directories.h).
// Everything it keeps between two entries lies in walk_levels.  Of the
// state shared with other parts it reads ending_signal (run_guard.h).

#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channel.h"
#include "descriptor.h"
#include "held_directories.h"
#include "owner_change.h"
#include "run_guard.h"

namespace {

// The deepest directory's entry at path gave no status: gone since the
// listing, or one the caller may not look at (they may list its directory
// but not search it).  Nothing to judge; one the caller could not look at
// keeps its directory's owner.
step_t pass_over_unlisted_entry(const char *path, int error)
{
    if (!name_is_gone(error) && error != EACCES)
        return step_t::failed;
    pass_over_unlisted(path);
    int &unlisted = walk_levels.at[walk_levels.depth - 1].unlisted;
    if (error == EACCES && unlisted == 0)
        unlisted = error;
    return step_t::go_on;
}

// Whether the caller may search the deepest directory, which the walk is
// done listing and holds: one they may only read keeps its owner.  An
// entry opened by its name has shown that right (as has "." for the
// starting path); one that could not be looked at has shown its want.
// But a directory that holds nothing but links, or nothing, shows
// neither, so the kernel is asked, ACLs included: with the process's own
// file-system IDs and no capability (AT_EACCESS; the real IDs are
// root's), on the descriptor itself.  The call is made directly: for a
// set-user-ID program, glibc's faccessat would judge by mode bits and the
// effective ID where the kernel lacks it.  There, opening "." in the
// directory, which needs that right, asks it instead.
step_t ask_search_right()
{
    const size_t depth = walk_levels.depth - 1;
    level_t &level = walk_levels.at[depth];
    if (level.searched || level.unlisted != 0)
        return step_t::go_on;
    if (syscall(SYS_faccessat2, level.fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return step_t::go_on;
    if (errno == ENOSYS) {
        // The directory is held by now, so that should descriptors run
        // short, a shallower one can go.
        step_t step = step_t::go_on;
        const int fd = open_in(level.fd, ".", O_PATH | O_DIRECTORY, step, depth);
        if (fd >= 0) {
            close(fd);
            return step_t::go_on;
        }
        if (step != step_t::go_on)
            return step;
    }
    if (errno != EACCES)
        return step_t::failed;
    level.unlisted = EACCES;
    return step_t::go_on;
}

// An entry of the deepest directory, held as dir, was opened by its name.
void note_searched(int dir)
{
    if (walk_levels.depth > 0 && walk_levels.at[walk_levels.depth - 1].fd == dir)
        walk_levels.at[walk_levels.depth - 1].searched = true;
}

// Enters the directory name in dir (the starting path's own descriptor and
// ".", or the deepest held directory and an entry's name) at path, whose
// length is end: opens it for listing, with the caller's right to read it
// checked by the kernel, ACLs included.  One the caller cannot read is
// judged at once, without its contents, through handle, a descriptor of it
// that needs no right (opened here when it is -1).
step_t enter_directory(const char *path, size_t end, int dir, const char *name, int handle)
{
    const size_t keep = walk_levels.depth == 0 ? 0 : walk_levels.depth - 1;
    step_t step = make_room(keep);
    if (step != step_t::go_on) {
        close_handle(handle);
        return step;
    }
    const int listing = open_in(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, step, keep);
    const int error = errno;
    if (listing >= 0 || step != step_t::go_on || error != EACCES)
        close_handle(handle);
    struct stat st {};
    if (listing >= 0) {
        note_searched(dir);
        if (fstat(listing, &st) != 0 || !push_level(st, end, listing)) {
            close(listing);
            return step_t::failed;
        }
        walk_levels.at[walk_levels.depth - 1].searched = std::strcmp(name, ".") == 0;
        return step_t::go_on;
    }
    if (step != step_t::go_on)
        return step;
    if (error != EACCES)
        return walk_levels.depth > 0 ? pass_over_unlisted_entry(path, error) : step_t::failed;
    if (handle < 0)
        handle = open_in(dir, name, O_PATH | O_NOFOLLOW | O_DIRECTORY, step, keep);
    if (handle < 0)
        return step != step_t::go_on ? step : pass_over_unlisted_entry(path, errno);
    note_searched(dir);
    if (fstat(handle, &st) != 0) {
        close(handle);
        return step_t::failed;
    }
    return hand_over_directory(path, handle, st, error) == 0 ? step_t::go_on
                                                             : step_t::reported;
}

// Judges the entry open as fd at path, or enters it if it is a directory.
step_t visit(const char *path, size_t end, int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return step_t::failed;
    }
    if (S_ISDIR(st.st_mode))
        return enter_directory(path, end, fd, ".", fd);
    if (S_ISLNK(st.st_mode) || !entry_qualifies(path, st)) {
        close(fd);
        return step_t::go_on;
    }
    return hand_over_entry(path, fd) == 0 ? step_t::go_on : step_t::reported;
}

// Hands over the deepest directory, open as fd, whose contents the walk is
// done with; unlisted as for hand_over_directory.  One listed whole goes
// unlooked-at where files do.
step_t hand_over_finished(const char *path, int fd, int unlisted)
{
    if (unlisted == 0 && !looks_before_opening())
        return hand_over_listed_directory(path, fd) == 0 ? step_t::go_on : step_t::reported;
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        close(fd);
        return step_t::failed;
    }
    return hand_over_directory(path, fd, now, unlisted) == 0 ? step_t::go_on : step_t::reported;
}

// The walk is done with the contents of the deepest directory: it is
// handed over now, and forgotten.
step_t finish_directory()
{
    const size_t depth = walk_levels.depth - 1;
    const level_t &level = walk_levels.at[depth];
    walk_levels.path[level.end] = '\0';
    const char *path = walk_levels.path;
    step_t reached = reach_level(depth);
    if (reached == step_t::go_on && !level.changed)
        reached = ask_search_right();
    if (reached != step_t::go_on)
        return reached;
    if (level.changed) {
        pass_over_changed(path);
    } else {
        int fd = unhold_level(depth);
        int unlisted = level.unlisted;
        if (!level.listable) {
            // Opened again only to be reached: the changer takes a
            // directory opened for reading, which the kernel let the caller
            // do now.
            step_t step = step_t::go_on;
            const int listing = open_in(fd, ".", O_RDONLY | O_DIRECTORY, step, depth);
            const int error = errno;
            if (listing >= 0) {
                close(fd);
                fd = listing;
            } else if (step != step_t::go_on || (error != EACCES && !name_is_gone(error))) {
                close(fd);
                return step != step_t::go_on ? step : step_t::failed;
            } else if (error != EACCES) {
                close(fd);
                pass_over_changed(path);
                pop_level();
                return step_t::go_on;
            } else if (unlisted == 0) {
                unlisted = error;
            }
        }
        const step_t step = hand_over_finished(path, fd, unlisted);
        if (step != step_t::go_on)
            return step;
    }
    pop_level();
    return step_t::go_on;
}

// The next name in the listing of the deepest directory and the kind of
// entry the listing gives for it, or none when it has been listed whole.
step_t next_name(level_t &level, const char *&name, unsigned char &type)
{
    name = nullptr;
    while (name == nullptr && !level.changed) {
        if (level.position == level.length) {
            if (level.listed_all || !level.listable)
                return step_t::go_on;
            if (read_listing(level, listing_chunk) != step_t::go_on)
                return step_t::failed;
            continue;
        }
        const auto *record = reinterpret_cast<const struct dirent64 *>(level.listing + level.position);
        level.position += record->d_reclen;
        const char *const candidate = record->d_name;
        if (std::strcmp(candidate, ".") != 0 && std::strcmp(candidate, "..") != 0) {
            name = candidate;
            type = record->d_type;
        }
    }
    return step_t::go_on;
}

// Looks at name in the deepest directory, of the kind its listing gave,
// and opens and visits it where it may have to change.  A link is passed
// over unopened; so is a file of another group, judged by its name, where
// the walk looks at it first (see looks_before_opening).
step_t reach_entry(const char *name, unsigned char type)
{
    const size_t depth = walk_levels.depth - 1;
    const step_t reached = reach_level(depth);
    if (reached != step_t::go_on)
        return reached;
    const level_t &level = walk_levels.at[depth];
    if (level.changed || type == DT_LNK)
        return step_t::go_on;
    const size_t name_at = name_start(level.end);
    const size_t end = name_at + std::strlen(name);
    if (!reserve(walk_levels.path, walk_levels.path_capacity, end + 1))
        return step_t::failed;
    char *const path = walk_levels.path;
    path[level.end] = '/';
    std::memcpy(path + name_at, name, end - name_at + 1);
    if (type == DT_DIR)
        return enter_directory(path, end, level.fd, name, -1);
    // Neither directory nor link by its listing, an entry goes to the
    // changer unlooked-at, whatever its group, unless the walk looks first.
    // Should its name lead to a directory by now, the changer passes it
    // over.
    const bool looked = type == DT_UNKNOWN || looks_before_opening();
    if (looked) {
        struct stat st {};
        if (fstatat(level.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return pass_over_unlisted_entry(path, errno);
        note_searched(level.fd);
        if (S_ISDIR(st.st_mode))
            return enter_directory(path, end, level.fd, name, -1);
        if (S_ISLNK(st.st_mode) || !entry_qualifies(path, st))
            return step_t::go_on;
    }
    step_t step = step_t::go_on;
    const int fd = open_in(level.fd, name, O_PATH | O_NOFOLLOW, step, depth);
    if (fd >= 0) {
        note_searched(level.fd);
        return hand_over_entry(path, fd) == 0 ? step_t::go_on : step_t::reported;
    }
    if (step != step_t::go_on)
        return step;
    if (!looked || !name_is_gone(errno))
        return pass_over_unlisted_entry(path, errno);
    // Its name led elsewhere between the look and the open.
    pass_over_changed(path);
    return step_t::go_on;
}

// Walks the tree below the starting directory, depth first.
step_t walk_levels_down()
{
    while (walk_levels.depth > 0) {
        if (ending_signal != 0)
            return step_t::go_on;
        level_t &level = walk_levels.at[walk_levels.depth - 1];
        // The name lies in the listing, which the walk does not touch
        // until it takes the next name of this directory.
        const char *name = nullptr;
        unsigned char type = DT_UNKNOWN;
        step_t step = next_name(level, name, type);
        if (step == step_t::go_on)
            step = name == nullptr ? finish_directory() : reach_entry(name, type);
        if (step != step_t::go_on)
            return step;
    }
    return step_t::go_on;
}

// The starting path, as named: links in the directories above it are the
// caller's choice, and one at its end is passed over.  Every starting path
// that could be opened has its record.
step_t walk_path(const char *start)
{
    const size_t end = std::strlen(start);
    if (!reserve(walk_levels.path, walk_levels.path_capacity, end + 1))
        return step_t::failed;
    std::memcpy(walk_levels.path, start, end + 1);
    step_t step = step_t::go_on;
    const int fd = open_in(AT_FDCWD, start, O_PATH | O_NOFOLLOW, step, 0);
    if (fd < 0)
        return step == step_t::go_on ? step_t::failed : step;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return step_t::failed;
    }
    send_walk_start(start, fd);
    step = visit(walk_levels.path, end, fd);
    if (step == step_t::go_on)
        step = walk_levels_down();
    return step;
}

}  // namespace

// Walks the paths in command-line order; the first failure ends the run and
// leaves the changes made so far, with the paths after it untouched.  So
// does a signal that ends the run, without a failure.  What was left behind
// for want of the caller's rights ends the run only after the last path.
void hand_over_paths(char *const *args)
{
    for (; *args != nullptr && ending_signal == 0; ++args) {
        const step_t step = walk_path(*args);
        const int walk_errno = errno;
        release_levels();
        // The entries the walk reached before it ended, however it ended,
        // are handed over; a failure there is reported and ends the run.
        if (make_queued_changes() != 0)
            fail_walker(errno);
        if (step == step_t::reported)
            fail_walker(walk_errno);
        if (step == step_t::failed) {
            // A walk that failed by itself has only its starting path to show.
            send_failure(*args, walk_errno);
            fail_walker(walk_errno);
        }
    }
    if (ending_signal == 0)
        end_if_left_behind();
}
