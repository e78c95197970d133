// The directories that the walk holds, from the starting path down to the
// entry at hand: their descriptors, their listings, and the bound on how
// many are open at once.  Deeper than walk_open_directories, a held
// directory (never the starting path's) reads the rest of its listing into
// memory and closes; when the walk comes back up to it, it is opened again
// name by name from its nearest held ancestor, and must be the very inode
// the walk listed, or what is left of it is passed over.  Device and inode
// number do not tell that: ext4 gives a directory removed and made again
// its old number at once.  So a directory let go keeps what its file system
// gives each inode once (see identity_t).  The directory let
// go is the one that leaves the shortest climb between the held ones around
// it, so that the held directories spread over a deep tree and the walk
// back up opens few again.
//
// Only the walk (walk.cpp) uses them; the state lies in walk_levels.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Bounds the directories one walk holds open, not the depth it reaches.
constexpr size_t walk_open_directories = 64;

// Bytes of listing read at once for a held directory.
constexpr size_t listing_chunk = size_t{8} * 1024;

// How a step of the walk ended: the walk goes on, or it stopped after a
// failure that was reported (errno says which), or it failed by itself,
// with only its starting path to show (errno says why).
enum class step_t { go_on, reported, failed };

// What tells a directory from one made later with the same device and
// inode number: its birth time, or where the file system keeps none, its
// file handle, which holds the inode's generation.  Taken when the
// directory is let go.  A directory whose file system gives neither cannot
// be told from a new one when it is opened again: it keeps its owner.
struct identity_t {
    bool born_known = false;
    struct statx_timestamp born {};
    int handle_type = 0;
    unsigned handle_bytes = 0;  // 0: no handle
    unsigned char *handle = nullptr;
};

// One directory on the way from the starting path down to the entry at
// hand.  Its listing is read in chunks through fd while it is held, and
// whole, for what is left, when it is let go.
struct level_t {
    int fd = -1;          // -1 once let go to bound the directories held
    bool listable = true; // fd still lists: opened for reading, not again as O_PATH
    bool listed_all = false;
    bool changed = false; // opened again, its name led elsewhere: the rest is passed over
    int unlisted = 0;     // why an entry gave no status: the directory keeps its owner
    bool searched = false;  // an entry was opened by its name: the caller may search it
    dev_t dev = 0;
    ino_t ino = 0;
    identity_t identity;  // taken when it is let go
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

extern walk_levels_t walk_levels;

// Takes the level's descriptor out of the held ones, and gives it back.
int unhold_level(size_t k);

// A new deepest level: the directory of status st, whose path ends at end,
// listed through fd, which it takes; false, with errno ENOMEM, if it
// cannot be had.
bool push_level(const struct stat &st, size_t end, int fd);

// Forgets the deepest level, or every level (the walk stopped).
void pop_level();
void release_levels();

// Grows buffer to hold wanted bytes; false, with errno ENOMEM, if it cannot.
bool reserve(char *&buffer, size_t &capacity, size_t wanted);

// Reads the next chunk of the listing after what is left unvisited.
step_t read_listing(level_t &level, size_t chunk);

// Makes room for one more held directory within the bound.
step_t make_room(size_t keep);

// Opens name in dir with the caller's rights, making room when descriptors
// run short (see the source).
int open_in(int dir, const char *name, int flags, step_t &step, size_t keep);

// Where the name of a directory's entry starts in the path, after the
// directory's own path, which ends at end.
size_t name_start(size_t end);

// Errors of a look-up that mean the name no longer leads to the entry.
bool name_is_gone(int error);

// Makes sure the directory at level is held (see the source); one whose
// file system gives no identity_t is held again, but marked unlisted
// (EOPNOTSUPP), so that it keeps its owner.
step_t reach_level(size_t level);
