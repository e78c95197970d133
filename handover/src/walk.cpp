// The walk looks with the caller's rights but changes owners with root's
// capabilities, on a tree that the caller may rename in while it runs.  So an
// entry is never changed through a path looked up again: it is opened by its
// one name from the directory it was listed in, without following a link,
// checked to be the very inode the walk reported, and changed through that
// descriptor, together with the group read from it (see hand_over_entry).
//
// Everything the walk's callback keeps between two entries lies in this
// file, in the anonymous namespace below: held_directories, change_queue,
// left_behind, caller_groups and walk_stack_floor.  Of the state shared
// with other parts it reads globals (run_state.h) and ending_signal
// (run_guard.h), and it alone writes entries_handed_over (run_state.h).

#include "walk.h"

#include <err.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit_log.h"
#include "descriptor.h"
#include "privilege.h"
#include "run_guard.h"
#include "run_state.h"

namespace {

// Bounds the directories one walk holds open, not the depth it reaches.
constexpr int walk_open_directories = 64;

bool group_is_handed_over(gid_t gid)
{
    return gid == globals.krd_gid || gid == globals.dudaviz_gid;
}

// A starting path that the walk passes over without opening it (a link, or
// an entry of another group) is named all the same, from a descriptor of
// its own, so that every starting path has its record.
void log_unopened_start(const char *path, const struct stat &reported)
{
    descriptor_t entry;
    entry.fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (entry.fd >= 0 && fstat(entry.fd, &st) != 0)
        close_handle(entry.fd);
    log_walk_start(path, entry.fd, entry.fd >= 0 ? st : reported);
}

// What makes an entry the one the walk reported: the same inode, of the
// same kind (a link never passes for what the walk saw).
struct identity_t {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
};

identity_t identity_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

bool is_same_entry(const identity_t &a, const identity_t &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.type == b.type;
}

// A directory on the way from the starting path down to the entry at hand.
struct held_directory_t {
    int handle;          // O_PATH, or -1: closed to bound the handles held (see below)
    identity_t reported; // as the walk reported it
    gid_t group;         // as the walk reported it
    int base;            // offset of its name in the paths of the entries below it
    size_t end;          // length of its own path
    bool changed;        // no longer the reported one: everything below is passed over
    bool waits;          // its owner changes after its entries (see change_waits_for_entries)
    bool handed_over;    // its owner changed before its entries
    int unlisted;        // 0, or why an entry of it gave no status: it keeps its owner
};

// The held directories by depth, index 0 the starting path, and the path of
// the deepest, which holds the names of all of them; only the walk uses
// them.  C arrays, grown with realloc, since the program links against the
// C library only.
struct held_directories_t {
    held_directory_t *at = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    char *path = nullptr;
    size_t path_capacity = 0;

    held_directories_t() = default;
    held_directories_t(const held_directories_t &) = delete;
    held_directories_t &operator=(const held_directories_t &) = delete;
    ~held_directories_t();
};

held_directories_t held_directories;

// Forgets the directories from level down, without finishing them: the
// walk stopped.
void release_held_directories(size_t level)
{
    for (; held_directories.count > level; --held_directories.count)
        close_handle(held_directories.at[held_directories.count - 1].handle);
}

held_directories_t::~held_directories_t()
{
    release_held_directories(0);
    std::free(at);
    std::free(path);
}

// Handles held at once, besides nftw's own directory streams.  Below this
// depth the handle of a shallower directory (never the starting path's) is
// closed, and opened again, name by name from its nearest held ancestor,
// when the walk comes back up to its entries.
constexpr size_t walk_held_handles = 64;

enum class reach_t { reached, changed, failed };  // failed: errno says why

// Errors of a look-up that mean the name no longer leads to the entry.
bool name_is_gone(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// Opens name in directory into entry, which is -1 before.
reach_t open_reported_entry(int directory, const char *name, const identity_t &reported,
                            int &entry, struct stat &now)
{
    entry = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0)
        return name_is_gone(errno) ? reach_t::changed : reach_t::failed;
    if (fstat(entry, &now) != 0)
        return reach_t::failed;
    return is_same_entry(identity_of(now), reported) ? reach_t::reached : reach_t::changed;
}

void bound_held_handles(size_t level)
{
    if (level >= walk_held_handles)
        close_handle(held_directories.at[level - walk_held_handles + 1].handle);
}

// Makes sure the directory at level is held, opening the ones on the way
// again if their handles were closed.  path holds the names of all the
// directories down to it: the path of an entry below it, or its own.
reach_t reach_held_directory(size_t level, const char *path)
{
    held_directory_t *const held = held_directories.at;
    if (held[level].changed)
        return reach_t::changed;
    size_t from = level;
    while (held[from].handle < 0)
        --from;  // stops at the starting path, whose handle is never closed
    for (size_t m = from + 1; m <= level; ++m) {
        held_directory_t &directory = held[m];
        const char *start = path + directory.base;
        const size_t length = std::strcspn(start, "/");
        char name[NAME_MAX + 1];
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
            return reach_t::failed;
        }
        std::memcpy(name, start, length);
        name[length] = '\0';
        struct stat now {};
        const reach_t reach = open_reported_entry(held[m - 1].handle, name, directory.reported,
                                                  directory.handle, now);
        if (reach == reach_t::changed)
            for (size_t k = m; k <= level; ++k) {
                held[k].changed = true;
                close_handle(held[k].handle);
            }
        if (reach != reach_t::reached)
            return reach;
        bound_held_handles(m);
    }
    return reach_t::reached;
}

// Opens the entry that the walk reported at fpath: the starting path as
// named (links in the directories above it are the caller's choice), any
// other by its name from the held directory it was listed in.
reach_t reach_entry(const char *fpath, const struct stat *sb, const struct FTW *ftwbuf,
                    descriptor_t &entry, struct stat &now)
{
    const auto level = static_cast<size_t>(ftwbuf->level);
    // The walk reports every directory before its entries, and each is
    // held; should that ever fail to be so, the entry is not reachable.
    if (held_directories.count != level)
        return reach_t::changed;
    if (level == 0) {
        const reach_t reach = open_reported_entry(AT_FDCWD, fpath, identity_of(*sb), entry.fd, now);
        // A start that cannot be opened has its failure record instead.
        if (reach != reach_t::failed)
            log_walk_start(fpath, entry.fd, entry.fd >= 0 ? now : *sb);
        return reach;
    }
    const reach_t parent = reach_held_directory(level - 1, fpath);
    if (parent != reach_t::reached)
        return parent;
    return open_reported_entry(held_directories.at[level - 1].handle, fpath + ftwbuf->base,
                               identity_of(*sb), entry.fd, now);
}

// How a directory is held: whether its owner changed, waits for its
// entries, or neither (another group, or no longer the reported one).
enum class hold_t { handed_over, waits, other };

// A directory is held whatever its group, since its entries are judged one
// by one; a changed one too, so that they are passed over.  Its path is
// the parent's, which the held path already ends with, and what fpath
// adds to it.
bool hold_directory(const char *fpath, const struct stat *sb, const struct FTW *ftwbuf,
                    descriptor_t &handle, bool changed, hold_t hold)
{
    held_directories_t &held = held_directories;
    if (held.count == held.capacity) {
        const size_t capacity = held.capacity == 0 ? walk_held_handles : 2 * held.capacity;
        void *grown = std::realloc(held.at, capacity * sizeof *held.at);
        if (grown == nullptr)
            return false;  // errno is ENOMEM
        held.at = static_cast<held_directory_t *>(grown);
        held.capacity = capacity;
    }
    const size_t parent_end = held.count == 0 ? 0 : held.at[held.count - 1].end;
    const size_t end = static_cast<size_t>(ftwbuf->base) + std::strlen(fpath + ftwbuf->base);
    if (end + 1 > held.path_capacity) {
        const size_t capacity = std::max(2 * held.path_capacity, end + 1);
        void *grown = std::realloc(held.path, capacity);
        if (grown == nullptr)
            return false;
        held.path = static_cast<char *>(grown);
        held.path_capacity = capacity;
    }
    std::memcpy(held.path + parent_end, fpath + parent_end, end - parent_end + 1);
    held.at[held.count++] = {changed ? -1 : handle.release(),
                             identity_of(*sb),
                             sb->st_gid,
                             ftwbuf->base,
                             end,
                             changed,
                             hold == hold_t::waits,
                             hold == hold_t::handed_over,
                             0};
    bound_held_handles(static_cast<size_t>(ftwbuf->level));
    return true;
}

// nftw recurses once per level of the tree, about 370 bytes of stack each
// with glibc 2.36, and the caller sets the stack limit (the kernel caps it
// at 8 MiB for a set-user-ID program).  Before the walk enters a directory
// it makes sure that this much stack is left: one more level and the
// callback at the level below, whose deepest path, the error line through
// unbuffered standard error and the failure record, took between 8 and 12
// KiB here; the rest is room for a signal's handler and for a C library
// with larger frames.  A deeper tree ends the walk like a failed change,
// with ENOMEM, the error the kernel gives for a stack grown past its limit.
constexpr uintptr_t walk_stack_reserve = uintptr_t{32} * 1024;
// A larger stack limit, or none, counts as this much: over 2 million levels.
constexpr rlim_t walk_stack_most = rlim_t{1} << 30;

// The lowest address the stack may reach; 0 until the walk starts, and
// then nothing counts as too deep.
uintptr_t walk_stack_floor = 0;

// The kernel lets the main thread's stack grow to RLIMIT_STACK bytes below
// its top, and the top lies just above the program's file name, the first
// thing exec put there (the auxiliary vector points to it).  Without that
// pointer the current frame stands for the top: what lies above it, the
// arguments and the environment, is then counted as free, and the reserve
// has to cover it.
//
// An address-space limit that root could not lift (no CAP_SYS_RESOURCE in
// the bounding set) stops the stack too, where the mappings reach it, with
// SIGSEGV: the stack may then grow by half the room left under the limit,
// and takes that room before the walk starts (see grow_stack_to), so that
// the heap, which has the other half, finds it taken and fails with ENOMEM
// rather than the stack with a signal.
// Touches the stack down to floor, a frame at a time, so that the kernel
// maps it now.
[[gnu::noinline]] void grow_stack_to(uintptr_t floor)
{
    volatile char frame[4096];
    frame[0] = 0;
    if (reinterpret_cast<uintptr_t>(&frame[0]) > floor + sizeof frame)
        grow_stack_to(floor);
    frame[sizeof frame - 1] = 0;  // keeps the call from becoming a jump
}

uintptr_t stack_room_under_address_space_limit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINTPTR_MAX;
    char text[128] = {};
    ssize_t length = -1;
    {
        descriptor_t statm;
        statm.fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (statm.fd >= 0)
            length = read(statm.fd, text, sizeof text - 1);
    }
    // Without the size of the mappings, none of the room counts.
    if (length <= 0)
        return 0;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t mapped = std::strtoul(text, nullptr, 10) * page;
    return limit.rlim_cur > mapped ? static_cast<uintptr_t>(limit.rlim_cur - mapped) / 2 : 0;
}

void find_walk_stack_floor()
{
    struct rlimit limit {};
    rlim_t size = walk_stack_most;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur < size)
        size = limit.rlim_cur;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    auto top = here;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds the address as a number
    const auto *execfn = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (execfn != nullptr)
        top = (reinterpret_cast<uintptr_t>(execfn) + std::strlen(execfn) + 1 + sizeof(void *) +
               page - 1) & ~(page - 1);
    uintptr_t allowed = static_cast<uintptr_t>(size) & ~(page - 1);
    const uintptr_t room = stack_room_under_address_space_limit();
    if (room != UINTPTR_MAX && top > here)
        allowed = std::min(allowed, (top - here + room) & ~(page - 1));
    walk_stack_floor = top > allowed ? top - allowed : 0;
    if (room != UINTPTR_MAX)
        grow_stack_to(walk_stack_floor);
}

bool stack_allows_another_level()
{
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here > walk_stack_floor && here - walk_stack_floor >= walk_stack_reserve;
}


void trace_changed(const char *fpath)
{
    if (globals.debug)
        std::printf("-- %s: changed during the walk, skipping file %s\n", "change_owner", fpath);
}

void trace_entry(const char *fpath, gid_t group)
{
    if (globals.debug)
        std::printf("-- %s: file %s (gid=%lu)\n", "change_owner", fpath,
                    static_cast<unsigned long>(group));
}

int report_failed_entry(const char *fpath, int error)
{
    // Keeps the trace line before the error line when both streams go to
    // one place.
    std::fflush(stdout);
    std::fprintf(stderr, "handover: file %s: %s\n", fpath, std::strerror(error));
    log_walk_failure(fpath, error);
    // The final message of the walk reports this same error.
    errno = error;
    return -1;
}

// Owner changes wait in a short queue and are made together, with the
// capabilities raised once for all of them: raising and lowering them are
// two changes of the process's credentials, each of which costs about as
// much as the owner change itself.  Under -debug each change is made at
// once, so that its trace line follows the entry's.  The queue holds a
// descriptor of each entry, and is kept short for that: with the walk's
// own (see walk_held_handles) they stay within 150.
constexpr size_t queued_changes_most = 16;

struct queued_change_t {
    int fd;
    gid_t group;
    size_t path;  // offset of the entry's path in change_queue_t::paths
};

struct change_queue_t {
    queued_change_t at[queued_changes_most] = {};
    size_t count = 0;
    char *paths = nullptr;
    size_t paths_length = 0;
    size_t paths_capacity = 0;

    change_queue_t() = default;
    change_queue_t(const change_queue_t &) = delete;
    change_queue_t &operator=(const change_queue_t &) = delete;
    ~change_queue_t()
    {
        for (size_t i = 0; i < count; ++i)
            close(at[i].fd);
        std::free(paths);
    }
};

change_queue_t change_queue;

// The entries of one directory are opened one after another, so their
// descriptors mostly follow each other: each such run is closed by one call.
void close_queued_descriptors()
{
    const change_queue_t &queue = change_queue;
    size_t first = 0;
    while (first < queue.count) {
        size_t end = first + 1;
        while (end < queue.count && queue.at[end].fd == queue.at[end - 1].fd + 1)
            ++end;
        const auto low = static_cast<unsigned>(queue.at[first].fd);
        const auto high = static_cast<unsigned>(queue.at[end - 1].fd);
        if (end - first == 1 || close_range(low, high, 0) != 0)
            for (size_t i = first; i < end; ++i)
                close(queue.at[i].fd);
        first = end;
    }
}

// Makes the queued changes in order.  The first that fails is reported as
// a failed change, and the ones after it are not made: the run ends there,
// as it would have without the queue.
int make_queued_changes()
{
    change_queue_t &queue = change_queue;
    if (queue.count == 0)
        return 0;
    size_t made = 0;
    int error = raise_owner_change_capabilities() ? 0 : errno;
    while (error == 0 && made < queue.count) {
        if (fchownat(queue.at[made].fd, "", static_cast<uid_t>(globals.new_uid),
                     queue.at[made].group, AT_EMPTY_PATH) == 0)
            ++made;
        else
            error = errno;
    }
    lower_owner_change_capabilities();
    entries_handed_over += made;
    close_queued_descriptors();
    const size_t count = queue.count;
    queue.count = 0;
    queue.paths_length = 0;
    // Only one change waits under -debug.
    if (globals.debug)
        std::printf("-- %s: rc=%d\n", "change_owner", error != 0 ? -1 : 0);
    if (made == count)
        return 0;
    return report_failed_entry(queue.paths + queue.at[made].path, error);
}

// A failure that ends the walk, after the changes of the entries before it.
int fail_entry(const char *fpath, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    return report_failed_entry(fpath, error);
}

// Queues the change of the entry open as fd, which the queue takes.
int queue_change(const char *fpath, int fd, gid_t group)
{
    change_queue_t &queue = change_queue;
    const size_t length = std::strlen(fpath) + 1;
    if (queue.paths_length + length > queue.paths_capacity) {
        const size_t capacity = std::max(2 * queue.paths_capacity, queue.paths_length + length);
        void *grown = std::realloc(queue.paths, capacity);
        if (grown == nullptr) {
            close(fd);
            return fail_entry(fpath, ENOMEM);
        }
        queue.paths = static_cast<char *>(grown);
        queue.paths_capacity = capacity;
    }
    std::memcpy(queue.paths + queue.paths_length, fpath, length);
    queue.at[queue.count++] = {fd, group, queue.paths_length};
    queue.paths_length += length;
    if (globals.debug || queue.count == queued_changes_most)
        return make_queued_changes();
    return 0;
}

// The first entry that the walk left as it was for want of the caller's
// rights, and why; the run goes on and ends 255 with its failure record.
struct left_behind_t {
    char *path = nullptr;
    int error = 0;

    left_behind_t() = default;
    left_behind_t(const left_behind_t &) = delete;
    left_behind_t &operator=(const left_behind_t &) = delete;
    ~left_behind_t() { std::free(path); }
};

left_behind_t left_behind;

// The run goes on, and ends 255 with this entry in its failure record.
int remember_left_behind(const char *path, int error)
{
    if (left_behind.path != nullptr)
        return 0;
    left_behind.path = strdup(path);
    left_behind.error = error;
    return left_behind.path != nullptr ? 0 : fail_entry(path, ENOMEM);
}

// A directory that keeps its owner since the walk could not list or look
// at all its entries.
int leave_directory(const char *path, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    std::fflush(stdout);
    std::fprintf(stderr, "handover: directory %s not handed over: %s\n", path,
                 std::strerror(error));
    return remember_left_behind(path, error);
}

// An entry of a directory already handed over that the walk could not
// look at.
int leave_entry(const char *path, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    std::fflush(stdout);
    std::fprintf(stderr, "handover: file %s: %s\n", path, std::strerror(error));
    return remember_left_behind(path, error);
}

// The group is read again from the inode about to change: the walk's
// record is older than the descriptor.  An entry whose group no longer
// qualifies counts as changed, and so do the entries of such a directory.
// The change passes the group just read rather than -1: an owner who flips
// the group between the read and the change finds it set back, so the new
// owner never receives an entry of another group.  For an unchanged group
// the kernel does what it does for -1 (set-user-ID, set-group-ID and file
// capabilities are cleared or kept alike).  The change itself waits in
// the queue (see queue_change).
//
// entry is a descriptor of the entry, which this takes, or -1 when none
// could be had (errno says why).
reach_t hand_over_entry(const char *fpath, int entry, const struct stat &now)
{
    if (entry < 0) {
        fail_entry(fpath, errno);
        return reach_t::failed;
    }
    if (!group_is_handed_over(now.st_gid)) {
        close(entry);
        return reach_t::changed;
    }
    return queue_change(fpath, entry, now.st_gid) == 0 ? reach_t::reached : reach_t::failed;
}

// A descriptor of a directory that the walk keeps holding, for the queue.
int duplicate(int handle)
{
    return fcntl(handle, F_DUPFD_CLOEXEC, 0);
}

// The caller's groups besides the real one, for judging their rights on a
// directory; read once, before the walk.
struct caller_groups_t {
    gid_t *at = nullptr;
    int count = 0;

    caller_groups_t() = default;
    caller_groups_t(const caller_groups_t &) = delete;
    caller_groups_t &operator=(const caller_groups_t &) = delete;
    ~caller_groups_t() { std::free(at); }
};

caller_groups_t caller_groups;

// Without the list a member of the group through the supplementary groups
// alone counts as another user: a directory's change then waits for its
// entries where it might not have had to, which costs nothing but order.
void find_caller_groups()
{
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return;
    caller_groups.at = static_cast<gid_t *>(std::malloc(static_cast<size_t>(count) * sizeof(gid_t)));
    if (caller_groups.at != nullptr)
        caller_groups.count = std::max(0, getgroups(count, caller_groups.at));
}

bool caller_is_in_group(gid_t gid)
{
    if (gid == globals.caller_gid)
        return true;
    return std::find(caller_groups.at, caller_groups.at + caller_groups.count, gid) !=
           caller_groups.at + caller_groups.count;
}

// Whether the caller could list and search a directory of this mode and
// group if owner owned it, by its mode bits; root's rights never depend on
// them.
bool caller_may_list(const struct stat &st, uid_t owner)
{
    if (globals.caller_uid == 0)
        return true;
    const unsigned shift = owner == globals.caller_uid        ? 6
                           : caller_is_in_group(st.st_gid) ? 3
                                                           : 0;
    const mode_t wanted = static_cast<mode_t>(S_IROTH | S_IXOTH) << shift;
    return (st.st_mode & wanted) == wanted;
}

// A directory is handed over before its entries, unless that would take
// the caller's right to list or search it away before the walk is done
// with them (the caller's own directory of mode 0700, say), or the caller
// lacks one of them already (the walk can then not look at its entries,
// and it may have to keep its owner).  Its change then waits until the
// walk has been through its entries.
bool change_waits_for_entries(const struct stat &st)
{
    return !caller_may_list(st, st.st_uid) ||
           !caller_may_list(st, static_cast<uid_t>(globals.new_uid));
}

// The walk is done with the entries of the directory at level: a change
// that waited for them is made now, unless one of them gave no status.  The
// held path is cut back to the directory's own.
int finish_directory(size_t level)
{
    held_directories_t &held = held_directories;
    const held_directory_t &directory = held.at[level];
    held.path[directory.end] = '\0';
    const char *path = held.path;
    if (!directory.waits || directory.changed || ending_signal != 0)
        return 0;
    if (directory.unlisted != 0) {
        trace_entry(path, directory.group);
        return leave_directory(path, directory.unlisted);
    }
    const reach_t reach = reach_held_directory(level, path);
    if (reach == reach_t::failed)
        return fail_entry(path, errno);
    struct stat now {};
    if (reach == reach_t::reached && fstat(directory.handle, &now) != 0)
        return fail_entry(path, errno);
    if (reach == reach_t::reached)
        trace_entry(path, now.st_gid);
    const reach_t change =
        reach == reach_t::reached ? hand_over_entry(path, duplicate(directory.handle), now)
                                  : reach;
    if (change == reach_t::failed)
        return -1;
    if (change == reach_t::changed)
        trace_changed(path);
    return 0;
}

// Finishes and forgets the directories from level down, deepest first.
int finish_held_directories(size_t level)
{
    held_directories_t &held = held_directories;
    for (; held.count > level; --held.count) {
        if (finish_directory(held.count - 1) != 0)
            return -1;
        close_handle(held.at[held.count - 1].handle);
    }
    return 0;
}

// What a walk callback returns when a signal has come to end the run.
constexpr int walk_interrupted = 1;

int pass_over(const char *fpath, const struct stat *sb, const struct FTW *ftwbuf)
{
    if (ftwbuf->level == 0)
        log_unopened_start(fpath, *sb);
    return 0;
}

// The entry vanished after the directory was listed (ENOENT), or the
// caller may not query it (EACCES: it lies in a directory they may read but
// not search); nftw makes every other status failure a failure of the
// walk.  The record holds no group, so there is nothing to test, and a
// vanished entry is simply passed over.  One the caller could not look at
// keeps its directory from being handed over without it; had the directory
// already been handed over (its mode bits promised the caller the search
// right, and something else, an ACL say, denied it), the entry is named.
int pass_over_unlisted(const char *fpath, const struct FTW *ftwbuf, int error)
{
    if (globals.debug)
        std::printf("-- %s: no status, skipping file %s\n", "change_owner", fpath);
    const auto level = static_cast<size_t>(ftwbuf->level);
    if (error != EACCES || level == 0 || held_directories.count != level)
        return 0;
    held_directory_t &directory = held_directories.at[level - 1];
    if (directory.waits && directory.unlisted == 0)
        directory.unlisted = error;
    if (directory.handed_over)
        return leave_entry(fpath, error);
    return 0;
}

// A directory the caller cannot read: its entries cannot be listed, so one
// of the product's groups keeps its owner, and the run says so.
int pass_over_unread(const char *fpath, const struct stat *sb, const struct FTW *ftwbuf,
                     int error)
{
    trace_entry(fpath, sb->st_gid);
    const bool qualifies = group_is_handed_over(sb->st_gid);
    if (!qualifies && globals.debug)
        std::printf("-- %s: wrong group, skipping file %s\n", "change_owner", fpath);
    pass_over(fpath, sb, ftwbuf);
    return qualifies ? leave_directory(fpath, error) : 0;
}

// An entry that is neither a link nor one without status or listing: a
// directory (which the walk then enters), or anything else.
int judge_entry(const char *fpath, const struct stat *sb, bool directory,
                const struct FTW *ftwbuf)
{
    const bool qualifies = group_is_handed_over(sb->st_gid);
    const bool waits = directory && qualifies && change_waits_for_entries(*sb);
    if (!waits)
        trace_entry(fpath, sb->st_gid);
    // nftw enters a directory after this call returns.
    if (directory && !stack_allows_another_level())
        return fail_entry(fpath, ENOMEM);
    if (!qualifies && globals.debug)
        std::printf("-- %s: wrong group, skipping file %s\n", "change_owner", fpath);
    if (!qualifies && !directory)
        return pass_over(fpath, sb, ftwbuf);

    descriptor_t entry;
    struct stat now {};
    reach_t reach = reach_entry(fpath, sb, ftwbuf, entry, now);
    if (reach == reach_t::failed)
        return fail_entry(fpath, errno);
    const bool change_now = reach == reach_t::reached && qualifies && !waits;
    if (change_now) {
        reach = hand_over_entry(fpath, directory ? duplicate(entry.fd) : entry.release(), now);
        if (reach == reach_t::failed)
            return -1;
    }
    if (reach == reach_t::changed)
        trace_changed(fpath);
    const hold_t hold = change_now && reach == reach_t::reached ? hold_t::handed_over
                        : waits                                ? hold_t::waits
                                                               : hold_t::other;
    if (directory &&
        !hold_directory(fpath, sb, ftwbuf, entry, reach == reach_t::changed, hold))
        return fail_entry(fpath, errno);
    return 0;
}

}  // namespace

int change_owner(const char *fpath, const struct stat *sb, int typeflag, struct FTW *ftwbuf)
{
    // Why a status or a listing failed, as nftw left it.
    const int walk_errno = errno;
    if (ending_signal != 0)
        return walk_interrupted;
    // The walk is done with every held directory at this entry's level and
    // below.
    if (finish_held_directories(static_cast<size_t>(ftwbuf->level)) != 0)
        return -1;
    if (ending_signal != 0)
        return walk_interrupted;
    // With FTW_PHYS every link is FTW_SL; FTW_SLN is listed only so that a
    // link can never reach the owner change, whatever the flags become.
    if (typeflag == FTW_SL || typeflag == FTW_SLN)
        return pass_over(fpath, sb, ftwbuf);
    if (typeflag == FTW_NS)
        return pass_over_unlisted(fpath, ftwbuf, walk_errno);
    if (typeflag == FTW_DNR)
        return pass_over_unread(fpath, sb, ftwbuf, walk_errno == 0 ? EACCES : walk_errno);
    return judge_entry(fpath, sb, typeflag == FTW_D, ftwbuf);
}

// Walks the paths in command-line order; the first failure ends the run and
// leaves the changes made so far, with the paths after it untouched.  So
// does a signal that ends the run, without a failure.  What was left behind
// for want of the caller's rights ends the run only after the last path.
void hand_over_paths(char *const *args)
{
    find_walk_stack_floor();
    find_caller_groups();
    for (; *args != nullptr && ending_signal == 0; ++args) {
        int walked = nftw(*args, change_owner, walk_open_directories, FTW_PHYS);
        if (walked == 0)
            walked = finish_held_directories(0);
        const int walk_errno = errno;
        // The entries the walk reached before it ended, however it ended,
        // are handed over; a failure there is reported and ends the run.
        if (make_queued_changes() != 0)
            errx(255, "%s", std::strerror(errno));
        if (walked == walk_interrupted)
            return;
        if (walked != 0) {
            // A walk that failed by itself has only its starting path to
            // show; after a failed change this record was already written.
            log_walk_failure(*args, walk_errno);
            errx(255, "%s", std::strerror(walk_errno));
        }
    }
    if (left_behind.path != nullptr && ending_signal == 0) {
        log_walk_failure(left_behind.path, left_behind.error);
        errx(255, "%s", std::strerror(left_behind.error));
    }
}
