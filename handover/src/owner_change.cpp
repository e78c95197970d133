// The owner change runs with root's capabilities on entries that their
// owners may change while the walk runs.  So the group that decides is read
// from the entry's own descriptor right before the capabilities are raised,
// and an owner who moved a file out of the product's groups keeps it.  The
// change leaves the group as it is, and the group is read once more right
// after it: an owner who moved the file out in the few microseconds between
// the first read and the change gets it back, with the group they gave it,
// so the new owner never keeps an entry of another group.
//
// Everything the hand-over keeps between two entries lies in this file:
// change_queue and left_behind.  Of the state shared with other parts it
// reads globals (run_state.h), and it alone writes entries_handed_over.

#include "owner_change.h"

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit_log.h"
#include "privilege.h"
#include "run_state.h"

namespace {

bool group_is_handed_over(gid_t gid)
{
    return gid == globals.krd_gid || gid == globals.dudaviz_gid;
}

void trace_entry(const char *path, gid_t group)
{
    if (globals.debug)
        std::printf("-- %s: file %s (gid=%lu)\n", "change_owner", path,
                    static_cast<unsigned long>(group));
}

void trace_wrong_group(const char *path)
{
    if (globals.debug)
        std::printf("-- %s: wrong group, skipping file %s\n", "change_owner", path);
}

void trace_changed(const char *path)
{
    if (globals.debug)
        std::printf("-- %s: changed during the walk, skipping file %s\n", "change_owner", path);
}

int report_failed_entry(const char *path, int error)
{
    // Keeps the trace line before the error line when both streams go to
    // one place.
    std::fflush(stdout);
    std::fprintf(stderr, "handover: file %s: %s\n", path, std::strerror(error));
    log_walk_failure(path, error);
    // The final message of the walk reports this same error.
    errno = error;
    return -1;
}

// Owner changes wait in a short queue and are made together, with the
// capabilities raised once for all of them: raising and lowering them are
// two changes of the process's credentials, each of which costs about as
// much as the owner change itself.  The queue is short, so that the time
// from the read of the first entry's group to its change stays a few
// microseconds, and so that its descriptors stay few; should descriptors
// run out all the same, the walk makes the changes and tries again.  Under
// -debug each change is made at once, so that its trace line follows the
// entry's.
constexpr size_t queued_changes_most = 16;

struct queued_change_t {
    int fd;
    bool directory;  // whether the walk entered it, after whose contents it changes
    gid_t group;     // read again right before the change; -1: no change
    uid_t owner;     // read with it: the owner it goes back to if withdrawn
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

// Reads each waiting entry's group from its descriptor, with the caller's
// rights; an entry whose group no longer qualifies keeps its owner, and so
// does one that is not of the kind the walk took it for (a file it judged
// by its name and opened after an exchange of names may be a link, or a
// directory whose contents it has not seen).  A status that cannot be read
// fails the change, at that entry.
size_t read_queued_groups(int &error)
{
    change_queue_t &queue = change_queue;
    for (size_t i = 0; i < queue.count; ++i) {
        struct stat now {};
        if (fstat(queue.at[i].fd, &now) != 0) {
            error = errno;
            return i;
        }
        const bool same_kind =
            (S_ISDIR(now.st_mode) != 0) == queue.at[i].directory && !S_ISLNK(now.st_mode);
        queue.at[i].group = same_kind && group_is_handed_over(now.st_gid) ? now.st_gid
                                                                          : static_cast<gid_t>(-1);
        queue.at[i].owner = now.st_uid;
    }
    return queue.count;
}

// Reads the group of each of the first done entries that changed, again,
// and gives those whose owner moved them out of the product's groups since
// the read before the change back to that owner, with the capabilities
// raised for those changes alone.  Such an entry counts as not changed.
// Returns 0, or the error of a status or change that failed, with failed
// set to that entry.
int give_back_withdrawn(size_t done, size_t &failed)
{
    change_queue_t &queue = change_queue;
    bool withdrawn[queued_changes_most] = {};
    bool any = false;
    for (size_t i = 0; i < done; ++i) {
        if (queue.at[i].group == static_cast<gid_t>(-1))
            continue;
        struct stat now {};
        if (fstat(queue.at[i].fd, &now) != 0) {
            failed = i;
            return errno;
        }
        withdrawn[i] = !group_is_handed_over(now.st_gid);
        any = any || withdrawn[i];
    }
    if (!any)
        return 0;
    int error = raise_owner_change_capabilities() ? 0 : errno;
    for (size_t i = 0; i < done && error == 0; ++i) {
        if (!withdrawn[i])
            continue;
        if (fchownat(queue.at[i].fd, "", queue.at[i].owner, static_cast<gid_t>(-1),
                     AT_EMPTY_PATH) != 0) {
            error = errno;
            failed = i;
            break;
        }
        queue.at[i].group = static_cast<gid_t>(-1);
        --entries_handed_over;
    }
    lower_owner_change_capabilities();
    if (error != 0 && failed >= done)
        failed = static_cast<size_t>(std::find(withdrawn, withdrawn + done, true) - withdrawn);
    return error;
}

}  // namespace

// Makes the queued changes in order.  The first that fails is reported as
// a failed change, and the ones after it are not made: the run ends there,
// as it would have without the queue.
int make_queued_changes()
{
    change_queue_t &queue = change_queue;
    if (queue.count == 0)
        return 0;
    int error = 0;
    const size_t readable = read_queued_groups(error);
    size_t done = 0;
    if (error == 0 || readable > 0) {
        const int raise_error = raise_owner_change_capabilities() ? 0 : errno;
        for (; done < readable && raise_error == 0; ++done) {
            const queued_change_t &change = queue.at[done];
            if (change.group == static_cast<gid_t>(-1))
                continue;
            if (fchownat(change.fd, "", static_cast<uid_t>(globals.new_uid),
                         static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
                error = errno;
                break;
            }
            ++entries_handed_over;
        }
        lower_owner_change_capabilities();
        if (raise_error != 0)
            error = raise_error;
        size_t failed = done;
        if (const int give_back_error = give_back_withdrawn(done, failed);
            give_back_error != 0 && error == 0) {
            error = give_back_error;
            done = failed;
        }
    }
    close_queued_descriptors();
    const size_t count = queue.count;
    const bool last_kept_its_group = queue.at[count - 1].group != static_cast<gid_t>(-1);
    queue.count = 0;
    queue.paths_length = 0;
    // Only one change waits under -debug.
    if (globals.debug && error == 0 && !last_kept_its_group)
        trace_changed(queue.paths + queue.at[0].path);
    else if (globals.debug)
        std::printf("-- %s: rc=%d\n", "change_owner", error != 0 ? -1 : 0);
    if (error == 0)
        return 0;
    return report_failed_entry(queue.paths + queue.at[done].path, error);
}

int fail_entry(const char *path, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    return report_failed_entry(path, error);
}

namespace {

// Queues the change of the entry open as fd, which the queue takes.
int queue_change(const char *path, int fd, bool directory)
{
    change_queue_t &queue = change_queue;
    const size_t length = std::strlen(path) + 1;
    if (queue.paths_length + length > queue.paths_capacity) {
        const size_t capacity = std::max(2 * queue.paths_capacity, queue.paths_length + length);
        void *grown = std::realloc(queue.paths, capacity);
        if (grown == nullptr) {
            close(fd);
            return fail_entry(path, ENOMEM);
        }
        queue.paths = static_cast<char *>(grown);
        queue.paths_capacity = capacity;
    }
    std::memcpy(queue.paths + queue.paths_length, path, length);
    queue.at[queue.count++] = {fd, directory, static_cast<gid_t>(-1), static_cast<uid_t>(-1),
                               queue.paths_length};
    queue.paths_length += length;
    if (globals.debug || queue.count == queued_changes_most)
        return make_queued_changes();
    return 0;
}

// The first directory that the walk left as it was for want of the
// caller's rights, and why; the run goes on and ends 255 with its failure
// record.
struct left_behind_t {
    char *path = nullptr;
    int error = 0;

    left_behind_t() = default;
    left_behind_t(const left_behind_t &) = delete;
    left_behind_t &operator=(const left_behind_t &) = delete;
    ~left_behind_t() { std::free(path); }
};

left_behind_t left_behind;

// A directory that keeps its owner since the walk could not list it or look
// at all its entries: named on standard error and in a record of its own.
int leave_directory(const char *path, int fd, const struct stat &st, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    std::fflush(stdout);
    std::fprintf(stderr, "handover: directory %s not handed over: %s\n", path,
                 std::strerror(error));
    log_kept_directory(path, fd, st, error);
    if (left_behind.path != nullptr)
        return 0;
    left_behind.path = strdup(path);
    left_behind.error = error;
    return left_behind.path != nullptr ? 0 : fail_entry(path, ENOMEM);
}

}  // namespace

bool entry_qualifies(const char *path, const struct stat &st)
{
    trace_entry(path, st.st_gid);
    if (group_is_handed_over(st.st_gid))
        return true;
    trace_wrong_group(path);
    return false;
}

int hand_over_entry(const char *path, int fd)
{
    return queue_change(path, fd, false);
}

// A directory that already belongs to the new owner holds nothing that is
// the caller's to give, listed or not: this run may have handed it over
// already, on another path to it.  Its change is made again, as for any
// entry that has the new owner.
int hand_over_directory(const char *path, int fd, const struct stat &st, int unlisted)
{
    trace_entry(path, st.st_gid);
    if (!group_is_handed_over(st.st_gid)) {
        close(fd);
        trace_wrong_group(path);
        return 0;
    }
    if (unlisted != 0 && st.st_uid != static_cast<uid_t>(globals.new_uid)) {
        const int kept = leave_directory(path, fd, st, unlisted);
        close(fd);
        return kept;
    }
    return queue_change(path, fd, true);
}

void pass_over_changed(const char *path)
{
    trace_changed(path);
}

void pass_over_unlisted(const char *path)
{
    if (globals.debug)
        std::printf("-- %s: no status, skipping file %s\n", "change_owner", path);
}

void end_if_left_behind()
{
    if (left_behind.path == nullptr)
        return;
    log_walk_failure(left_behind.path, left_behind.error);
    errx(255, "%s", std::strerror(left_behind.error));
}

bool changes_wait()
{
    return change_queue.count != 0;
}

size_t directories_waiting()
{
    return static_cast<size_t>(std::count_if(change_queue.at, change_queue.at + change_queue.count,
                                             [](const queued_change_t &change) {
                                                 return change.directory;
                                             }));
}
