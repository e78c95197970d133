// The walk looks with the caller's rights but changes owners with root's
// capabilities, on a tree that the caller, and other members, may rename in
// while it runs.  So after the starting path it never looks a name up
// again: each directory is listed through the descriptor that the walk
// opened for it, and each entry is opened by its one name from that
// descriptor, without following a link.  A directory is handed over after
// its contents, as chown -R does, so that no change takes away a right that
// the rest of the walk needs; whether the caller may list it and look at
// its entries the kernel says when the walk opens them, ACLs included.
//
// The walk is iterative, so no depth exhausts the stack, and holds at most
// walk_open_directories directories open.  Deeper, a held directory (never
// the starting path's) reads the rest of its listing into memory and
// closes; when the walk comes back up to it, it is opened again name by
// name from its nearest held ancestor, and must be the very inode the walk
// listed, or what is left of it is passed over.  The directory let go is
// the one that leaves the shortest climb between the held ones around it,
// so that the held directories spread over a deep tree and the walk back
// up opens few again.
//
// Everything the walk keeps between two entries lies in this file, in
// walk_levels.  Of the state shared with other parts it reads ending_signal
// (run_guard.h).

#include "walk.h"

#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "audit_log.h"
#include "owner_change.h"
#include "run_guard.h"

namespace {

// Bounds the directories one walk holds open, not the depth it reaches.
constexpr size_t walk_open_directories = 64;

// Bytes of listing read at once for a held directory.
constexpr size_t listing_chunk = size_t{8} * 1024;

// How a step of the walk ended: the walk goes on, or it stopped after a
// failure that was reported (errno says which), or it failed by itself,
// with only its starting path to show (errno says why).
enum class step_t { go_on, reported, failed };

// One directory on the way from the starting path down to the entry at
// hand.  Its listing is read in chunks through fd while it is held, and
// whole, for what is left, when it is let go.
struct level_t {
    int fd = -1;          // -1 once let go to bound the directories held
    bool listable = true; // fd still lists: opened for reading, not again as O_PATH
    bool listed_all = false;
    bool changed = false; // opened again, its name led elsewhere: the rest is passed over
    int unlisted = 0;     // why an entry gave no status: the directory keeps its owner
    dev_t dev = 0;
    ino_t ino = 0;
    size_t end = 0;       // length of its path
    char *listing = nullptr;  // getdents64 records not yet visited
    size_t position = 0;
    size_t length = 0;
    size_t capacity = 0;
};

struct walk_levels_t {
    level_t *at = nullptr;
    size_t depth = 0;
    size_t capacity = 0;
    size_t held = 0;  // levels whose fd is open, listed in held_at by depth
    size_t held_at[walk_open_directories + 1] = {};
    char *path = nullptr;
    size_t path_capacity = 0;

    walk_levels_t() = default;
    walk_levels_t(const walk_levels_t &) = delete;
    walk_levels_t &operator=(const walk_levels_t &) = delete;
    ~walk_levels_t();
};

walk_levels_t walk_levels;

// The walk holds a level deeper than every level it holds.
void hold_level(size_t k, int fd)
{
    walk_levels.at[k].fd = fd;
    walk_levels.held_at[walk_levels.held++] = k;
}

// Takes the level's descriptor out of the held ones, and gives it back.
int unhold_level(size_t k)
{
    walk_levels_t &levels = walk_levels;
    size_t *const end = levels.held_at + levels.held;
    size_t *const found = std::find(levels.held_at, end, k);
    if (found != end) {
        std::copy(found + 1, end, found);
        --levels.held;
    }
    return std::exchange(levels.at[k].fd, -1);
}

void close_level(size_t k)
{
    const int fd = unhold_level(k);
    if (fd >= 0)
        close(fd);
}

void pop_level()
{
    const size_t k = --walk_levels.depth;
    level_t &level = walk_levels.at[k];
    close_level(k);
    std::free(level.listing);
    level = {};
}

// Forgets every level, without finishing them: the walk stopped.
void release_levels()
{
    while (walk_levels.depth > 0)
        pop_level();
}

walk_levels_t::~walk_levels_t()
{
    release_levels();
    std::free(at);
    std::free(path);
}

bool reserve(char *&buffer, size_t &capacity, size_t wanted)
{
    if (wanted <= capacity)
        return true;
    const size_t grown_capacity = std::max(2 * capacity, wanted);
    void *grown = std::realloc(buffer, grown_capacity);
    if (grown == nullptr)
        return false;  // errno is ENOMEM
    buffer = static_cast<char *>(grown);
    capacity = grown_capacity;
    return true;
}

// Reads the next chunk of the listing after what is left unvisited.
step_t read_listing(level_t &level, size_t chunk)
{
    if (level.position == level.length)
        level.position = level.length = 0;
    if (!reserve(level.listing, level.capacity, level.length + chunk))
        return step_t::failed;
    const ssize_t got = getdents64(level.fd, level.listing + level.length, chunk);
    if (got < 0)
        return step_t::failed;
    if (got == 0)
        level.listed_all = true;
    level.length += static_cast<size_t>(got);
    return step_t::go_on;
}

// Lets the directory at level k go: the rest of its listing is read into
// memory, only as much as it takes, and its descriptor closed.
step_t let_go(size_t k)
{
    level_t &level = walk_levels.at[k];
    while (level.listable && !level.listed_all)
        if (read_listing(level, listing_chunk) != step_t::go_on)
            return step_t::failed;
    close_level(k);
    level.listable = false;
    const size_t rest = level.length - level.position;
    if (rest != 0)
        std::memmove(level.listing, level.listing + level.position, rest);
    level.position = 0;
    level.length = rest;
    if (rest == 0) {
        std::free(level.listing);
        level.listing = nullptr;
        level.capacity = 0;
    } else if (void *const fitted = std::realloc(level.listing, rest); fitted != nullptr) {
        level.listing = static_cast<char *>(fitted);
        level.capacity = rest;
    }
    return step_t::go_on;
}

// The held directory to let go, but the starting path's, the deepest held
// and keep: the one whose held neighbours lie closest together, the
// shallowest of those.  SIZE_MAX when there is none.
size_t level_to_let_go(size_t keep)
{
    const walk_levels_t &levels = walk_levels;
    size_t chosen = SIZE_MAX;
    size_t shortest = SIZE_MAX;
    for (size_t i = 1; i + 1 < levels.held; ++i) {
        const size_t climb = levels.held_at[i + 1] - levels.held_at[i - 1];
        if (levels.held_at[i] != keep && climb < shortest) {
            shortest = climb;
            chosen = levels.held_at[i];
        }
    }
    return chosen;
}

// Makes room for one more held directory within the bound.
step_t make_room(size_t keep)
{
    if (walk_levels.held < walk_open_directories)
        return step_t::go_on;
    const size_t k = level_to_let_go(keep);
    return k == SIZE_MAX ? step_t::go_on : let_go(k);
}

// Opens name in dir, with the caller's rights.  When descriptors run
// short, the queued changes are made and held directories but keep are
// let go, until the open succeeds or nothing more can go.
int open_in(int dir, const char *name, int flags, step_t &step, size_t keep)
{
    for (;;) {
        const int fd = openat(dir, name, flags | O_CLOEXEC);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        const int error = errno;
        const size_t k = changes_wait() ? SIZE_MAX : level_to_let_go(keep);
        if (changes_wait()) {
            if (make_queued_changes() != 0) {
                step = step_t::reported;
                return -1;
            }
        } else if (k != SIZE_MAX) {
            if (let_go(k) != step_t::go_on) {
                step = step_t::failed;
                return -1;
            }
        } else {
            errno = error;
            return -1;
        }
    }
}

// Where the name of a directory's entry starts in the path, after the
// directory's own path, which ends at end.
size_t name_start(size_t end)
{
    return end + (walk_levels.path[end - 1] == '/' ? 0 : 1);
}

bool is_same_directory(const level_t &level, const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_dev == level.dev && st.st_ino == level.ino;
}

// Errors of a look-up that mean the name no longer leads to the entry.
bool name_is_gone(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// Makes sure the directory at level is held, opening the ones on the way
// down to it again, name by name from the nearest held ancestor, where the
// bound let them go.  One that is no longer the inode the walk listed is
// marked changed, with all below it.
step_t reach_level(size_t level)
{
    level_t *const at = walk_levels.at;
    size_t from = level;
    while (at[from].fd < 0 && !at[from].changed)
        --from;  // stops at the starting path, which is never let go
    if (at[from].changed)
        return step_t::go_on;
    for (size_t m = from + 1; m <= level; ++m) {
        if (make_room(m - 1) != step_t::go_on)
            return step_t::failed;
        // The path holds every name down to the entry at hand.
        const size_t name_at = name_start(at[m - 1].end);
        const size_t name_length = at[m].end - name_at;
        char name[NAME_MAX + 1];
        std::memcpy(name, walk_levels.path + name_at, name_length);
        name[name_length] = '\0';
        step_t step = step_t::go_on;
        const int fd = open_in(at[m - 1].fd, name, O_PATH | O_NOFOLLOW | O_DIRECTORY, step, m - 1);
        struct stat now {};
        if (fd < 0 && step != step_t::go_on)
            return step;
        if (fd < 0 && !name_is_gone(errno))
            return step_t::failed;
        if (fd >= 0 && fstat(fd, &now) != 0) {
            close(fd);
            return step_t::failed;
        }
        if (fd < 0 || !is_same_directory(at[m], now)) {
            if (fd >= 0)
                close(fd);
            for (size_t k = m; k <= level; ++k)
                at[k].changed = true;
            return step_t::go_on;
        }
        hold_level(m, fd);
    }
    return step_t::go_on;
}

// Enters the directory open as fd (O_PATH) at path, whose length is end:
// opens it for listing through that descriptor, with the caller's right to
// read and search it checked by the kernel.  One the caller cannot list is
// judged at once, without its contents.
step_t enter_directory(const char *path, size_t end, int fd, const struct stat &st)
{
    step_t step = step_t::go_on;
    const size_t parent = walk_levels.depth == 0 ? 0 : walk_levels.depth - 1;
    if (make_room(parent) != step_t::go_on) {
        close(fd);
        return step_t::failed;
    }
    const int listing = open_in(fd, ".", O_RDONLY | O_DIRECTORY, step, parent);
    if (listing < 0) {
        const int error = errno;
        if (step != step_t::go_on || error != EACCES) {
            close(fd);
            errno = error;
            return step != step_t::go_on ? step : step_t::failed;
        }
        const int rc = hand_over_directory(path, fd, st, error);
        return rc == 0 ? step_t::go_on : step_t::reported;
    }
    close(fd);
    walk_levels_t &levels = walk_levels;
    if (levels.depth == levels.capacity) {
        const size_t capacity = levels.capacity == 0 ? walk_open_directories : 2 * levels.capacity;
        void *grown = std::realloc(levels.at, capacity * sizeof *levels.at);
        if (grown == nullptr) {
            close(listing);
            return step_t::failed;
        }
        levels.at = static_cast<level_t *>(grown);
        levels.capacity = capacity;
    }
    level_t &level = levels.at[levels.depth] = {};
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.end = end;
    hold_level(levels.depth++, listing);
    return step_t::go_on;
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
        return enter_directory(path, end, fd, st);
    return hand_over_entry(path, fd, st) == 0 ? step_t::go_on : step_t::reported;
}

// The walk is done with the contents of the deepest directory: it is
// handed over now, and forgotten.
step_t finish_directory()
{
    const size_t depth = walk_levels.depth - 1;
    const level_t &level = walk_levels.at[depth];
    walk_levels.path[level.end] = '\0';
    const char *path = walk_levels.path;
    const step_t reached = reach_level(depth);
    if (reached != step_t::go_on)
        return reached;
    struct stat now {};
    if (!level.changed && fstat(level.fd, &now) != 0)
        return step_t::failed;
    if (level.changed) {
        pass_over_changed(path);
    } else {
        const int fd = unhold_level(depth);
        if (hand_over_directory(path, fd, now, level.unlisted) != 0)
            return step_t::reported;
    }
    pop_level();
    return step_t::go_on;
}

// The next name in the listing of the deepest directory, or none when it
// has been listed whole.
step_t next_name(level_t &level, const char *&name)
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
        if (std::strcmp(candidate, ".") != 0 && std::strcmp(candidate, "..") != 0)
            name = candidate;
    }
    return step_t::go_on;
}

// Opens name in the deepest directory and visits it.
step_t reach_entry(const char *name)
{
    const size_t depth = walk_levels.depth - 1;
    const step_t reached = reach_level(depth);
    if (reached != step_t::go_on)
        return reached;
    level_t &level = walk_levels.at[depth];
    if (level.changed)
        return step_t::go_on;
    const size_t name_at = name_start(level.end);
    const size_t end = name_at + std::strlen(name);
    if (!reserve(walk_levels.path, walk_levels.path_capacity, end + 1))
        return step_t::failed;
    char *const path = walk_levels.path;
    path[level.end] = '/';
    std::memcpy(path + name_at, name, end - name_at + 1);
    step_t step = step_t::go_on;
    const int fd = open_in(level.fd, name, O_PATH | O_NOFOLLOW, step, depth);
    if (fd >= 0)
        return visit(path, end, fd);
    if (step != step_t::go_on)
        return step;
    const int error = errno;
    // Gone since the listing, or the caller may not look at it (they may
    // list the directory but not search it): nothing to judge.  One the
    // caller could not look at keeps its directory's owner.
    if (!name_is_gone(error) && error != EACCES)
        return step_t::failed;
    pass_over_unlisted(path);
    if (error == EACCES && level.unlisted == 0)
        level.unlisted = error;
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
        step_t step = next_name(level, name);
        if (step == step_t::go_on)
            step = name == nullptr ? finish_directory() : reach_entry(name);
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
    log_walk_start(start, fd, st);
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
            errx(255, "%s", std::strerror(errno));
        if (step == step_t::reported)
            errx(255, "%s", std::strerror(walk_errno));
        if (step == step_t::failed) {
            // A walk that failed by itself has only its starting path to show.
            log_walk_failure(*args, walk_errno);
            errx(255, "%s", std::strerror(walk_errno));
        }
    }
    if (ending_signal == 0)
        end_if_left_behind();
}
