#include "held_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "owner_change.h"

walk_levels_t walk_levels;

namespace {

// The walk holds a level deeper than every level it holds.
void hold_level(size_t k, int fd)
{
    walk_levels.at[k].fd = fd;
    walk_levels.held_at[walk_levels.held++] = k;
}

}  // namespace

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

namespace {

void close_level(size_t k)
{
    const int fd = unhold_level(k);
    if (fd >= 0)
        close(fd);
}

}  // namespace

bool push_level(const struct stat &st, size_t end, int fd)
{
    walk_levels_t &levels = walk_levels;
    if (levels.depth == levels.capacity) {
        const size_t capacity = levels.capacity == 0 ? walk_open_directories : 2 * levels.capacity;
        void *grown = std::realloc(levels.at, capacity * sizeof *levels.at);
        if (grown == nullptr)
            return false;
        levels.at = static_cast<level_t *>(grown);
        levels.capacity = capacity;
    }
    level_t &level = levels.at[levels.depth] = {};
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.end = end;
    hold_level(levels.depth++, fd);
    return true;
}

void pop_level()
{
    const size_t k = --walk_levels.depth;
    level_t &level = walk_levels.at[k];
    close_level(k);
    std::free(level.listing);
    std::free(level.identity.handle);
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

namespace {

// What tells the directory open as fd from one made later in its place,
// into id, whose handle the caller frees; false, with errno, if the status
// cannot be read or memory runs out.  The birth time is enough where the
// file system keeps one; the handle is asked for only where it does not.
bool take_identity(int fd, identity_t &id)
{
    struct statx now {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &now) != 0)
        return false;
    id = {};
    id.born_known = (now.stx_mask & STATX_BTIME) != 0;
    id.born = now.stx_btime;
    if (id.born_known)
        return true;
    // The kernel writes at most handle_bytes, and no handle is longer than
    // MAX_HANDLE_SZ.
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    auto *handle = reinterpret_cast<struct file_handle *>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0 ||
        handle->handle_bytes == 0)
        return true;  // no handle either (EOPNOTSUPP: overlayfs, for one)
    id.handle = static_cast<unsigned char *>(std::malloc(handle->handle_bytes));
    if (id.handle == nullptr)
        return false;
    std::memcpy(id.handle, handle->f_handle, handle->handle_bytes);
    id.handle_bytes = handle->handle_bytes;
    id.handle_type = handle->handle_type;
    return true;
}

bool is_known(const identity_t &id)
{
    return id.born_known || id.handle_bytes != 0;
}

bool is_same_identity(const identity_t &was, const identity_t &now)
{
    if (was.born_known || now.born_known)
        return was.born_known && now.born_known && was.born.tv_sec == now.born.tv_sec &&
               was.born.tv_nsec == now.born.tv_nsec;
    if (was.handle_bytes != now.handle_bytes || was.handle_type != now.handle_type)
        return false;
    return was.handle_bytes == 0 || std::memcmp(was.handle, now.handle, was.handle_bytes) == 0;
}

// Lets the directory at level k go: the rest of its listing is read into
// memory, only as much as it takes, its identity kept, and its descriptor
// closed.
step_t let_go(size_t k)
{
    level_t &level = walk_levels.at[k];
    while (level.listable && !level.listed_all)
        if (read_listing(level, listing_chunk) != step_t::go_on)
            return step_t::failed;
    std::free(level.identity.handle);
    level.identity = {};
    if (!take_identity(level.fd, level.identity))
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

// Last, the deepest held directory, but the starting path's and keep: a
// directory that the walk is done with is opened for reading again from
// its own descriptor, which is no longer held, before it is handed over.
size_t deepest_to_let_go(size_t keep)
{
    const walk_levels_t &levels = walk_levels;
    if (levels.held < 2)
        return SIZE_MAX;
    const size_t deepest = levels.held_at[levels.held - 1];
    return deepest != keep && deepest != 0 ? deepest : SIZE_MAX;
}

}  // namespace

// Makes room for one more open directory within the bound: the walk's own,
// and those whose changes wait in the queue after their contents.
step_t make_room(size_t keep)
{
    if (walk_levels.held + directories_waiting() < walk_open_directories)
        return step_t::go_on;
    if (directories_waiting() != 0 && make_queued_changes() != 0)
        return step_t::reported;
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
        if (changes_wait()) {
            if (make_queued_changes() != 0) {
                step = step_t::reported;
                return -1;
            }
        } else if (const size_t k = level_to_let_go(keep); k != SIZE_MAX) {
            if (let_go(k) != step_t::go_on) {
                step = step_t::failed;
                return -1;
            }
        } else if (const size_t d = deepest_to_let_go(keep); d != SIZE_MAX) {
            if (let_go(d) != step_t::go_on) {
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

namespace {

bool is_same_directory(const level_t &level, const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_dev == level.dev && st.st_ino == level.ino;
}

}  // namespace

// Errors of a look-up that mean the name no longer leads to the entry.
bool name_is_gone(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

namespace {

// Whether the directory open as fd is the one the walk let go at level:
// 1 if it is, 0 if not, -1 if its file system cannot tell (it gives neither
// a birth time nor a handle) or its status cannot be read (errno set).
int is_directory_let_go(const level_t &level, int fd, bool &unknown)
{
    unknown = false;
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return -1;
    if (!is_same_directory(level, now))
        return 0;
    identity_t id;
    const bool taken = take_identity(fd, id);
    const bool same = taken && is_same_identity(level.identity, id);
    std::free(id.handle);
    if (!taken)
        return -1;
    unknown = !is_known(level.identity) && !is_known(id);
    return same || unknown ? 1 : 0;
}

// Opens level m again by its name from level m - 1, with the caller's
// rights.  The path holds every name down to the entry at hand: the name of
// level m is ended where its path ends for the open, however long the file
// system lets it be.  -1 with step go_on when the name no longer leads to a
// directory.
int open_level_again(size_t m, step_t &step)
{
    const level_t *const at = walk_levels.at;
    char *const path = walk_levels.path;
    const char after_name = path[at[m].end];
    path[at[m].end] = '\0';
    const int fd = open_in(at[m - 1].fd, path + name_start(at[m - 1].end),
                           O_PATH | O_NOFOLLOW | O_DIRECTORY, step, m - 1);
    const int open_error = errno;
    path[at[m].end] = after_name;
    if (fd < 0 && step == step_t::go_on && !name_is_gone(open_error))
        step = step_t::failed;
    errno = open_error;
    return fd;
}

}  // namespace

// Makes sure the directory at level is held, opening the ones on the way
// down to it again, name by name from the nearest held ancestor, where the
// bound let them go.  One that is no longer the inode the walk listed is
// marked changed, with all below it.  One that its file system cannot tell
// from a directory made later in its place is held again, and keeps its
// owner: its contents are walked as any others, but not all of them may
// have been listed.
step_t reach_level(size_t level)
{
    level_t *const at = walk_levels.at;
    size_t from = level;
    while (at[from].fd < 0 && !at[from].changed)
        --from;  // stops at the starting path, which is never let go
    if (at[from].changed)
        return step_t::go_on;
    for (size_t m = from + 1; m <= level; ++m) {
        if (const step_t room = make_room(m - 1); room != step_t::go_on)
            return room;
        step_t step = step_t::go_on;
        const int fd = open_level_again(m, step);
        if (fd < 0 && step != step_t::go_on)
            return step;
        bool unknown = false;
        const int same = fd >= 0 ? is_directory_let_go(at[m], fd, unknown) : 0;
        if (same < 0) {
            close(fd);
            return step_t::failed;
        }
        if (same == 0) {
            if (fd >= 0)
                close(fd);
            for (size_t k = m; k <= level; ++k)
                at[k].changed = true;
            return step_t::go_on;
        }
        if (unknown && at[m].unlisted == 0)
            at[m].unlisted = EOPNOTSUPP;
        hold_level(m, fd);
    }
    return step_t::go_on;
}

