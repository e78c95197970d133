// The hand-over of the entries the walker reached.  The walker judges an
// entry by what it found, to trace it as before and to leave the others
// unopened; what decides is the changer's own judgement of the descriptor
// it is sent (changer.cpp), right before and after the change.  So an
// owner who moves a file out of the product's groups while the walk runs
// keeps it, however long the walk takes between its look and the change.
//
// Everything the hand-over keeps between two entries lies in this file:
// change_queue and left_behind.  Of the state shared with other parts it
// reads globals (run_state.h).

#include "owner_change.h"

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel.h"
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
    send_failure(path, error);
    // The final message of the walk reports this same error.
    errno = error;
    return -1;
}

// Owner changes wait in a short queue and go to the changer together, as
// one message with their descriptors: each message costs the two processes
// a round trip, and the changer raises its capabilities once for the batch.
// The queue is short, so that its descriptors stay few, and no longer than
// the changer can take at once; should descriptors run out all the same,
// the walk sends the changes and tries again.  Under -debug each change is
// made at once, so that its trace line follows the entry's.
constexpr size_t queued_changes_most = batch_most;

struct queued_change_t {
    int fd;
    bool directory;  // whether the walk entered it, after whose contents it changes
    size_t path;     // offset of the entry's path in change_queue_t::paths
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

// Whether the walk looks at an entry by its name before it opens it, and
// sends the changer only those of the product's groups, or sends it every
// entry that the listing gives as neither directory nor link unlooked-at:
// the changer judges each descriptor anyway.  The look costs a call for
// each entry; going without costs, for each entry of another group, an
// open, a descriptor sent and the changer's look, about twice that.  So
// the walk looks first while more than one in three of the entries it
// meets are of other groups, as it finds them by its looks or as the
// changer passes them over, and otherwise not.  Under -debug, whose trace
// shows each entry's group, it always looks.
struct looking_t {
    bool first = false;
    size_t met = 0;     // entries judged since the walk last chose
    size_t others = 0;  // of other groups, or passed over, among them
};

looking_t looking;

// Chooses anew once enough entries have been met since the last choice.
void weigh_looking()
{
    if (looking.met < queued_changes_most)
        return;
    looking.first = 3 * looking.others > looking.met;
    looking.met = 0;
    looking.others = 0;
}

}  // namespace

// Sends the queued changes, in order, and closes their descriptors.  The
// first that fails is reported as a failed change, and the ones after it
// are not made: the run ends there, as it would have without the queue.
int make_queued_changes()
{
    change_queue_t &queue = change_queue;
    if (queue.count == 0)
        return 0;
    bool directories[queued_changes_most] = {};
    int fds[queued_changes_most] = {};
    for (size_t i = 0; i < queue.count; ++i) {
        directories[i] = queue.at[i].directory;
        fds[i] = queue.at[i].fd;
    }
    const reply_t reply = send_changes(directories, fds, queue.count);
    close_queued_descriptors();
    if (!looking.first && reply.done >= reply.changed) {
        looking.met += reply.done;
        looking.others += reply.done - reply.changed;
        weigh_looking();
    }
    const int error = reply.error;
    const size_t failed_at = std::min<size_t>(reply.done, queue.count - 1);
    queue.count = 0;
    queue.paths_length = 0;
    // Only one change waits under -debug.
    if (globals.debug && error == 0 && reply.last_changed == 0)
        trace_changed(queue.paths + queue.at[0].path);
    else if (globals.debug)
        std::printf("-- %s: rc=%d\n", "change_owner", error != 0 ? -1 : 0);
    if (error == 0)
        return 0;
    return report_failed_entry(queue.paths + queue.at[failed_at].path, error);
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
    queue.at[queue.count++] = {fd, directory, queue.paths_length};
    queue.paths_length += length;
    if (globals.debug || queue.count >= changer_room())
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
int leave_directory(const char *path, int fd, int error)
{
    if (make_queued_changes() != 0)
        return -1;
    std::fflush(stdout);
    std::fprintf(stderr, "handover: directory %s not handed over: %s\n", path,
                 std::strerror(error));
    send_kept(path, fd, error);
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
    const bool qualifies = group_is_handed_over(st.st_gid);
    if (looking.first) {
        ++looking.met;
        looking.others += qualifies ? 0 : 1;
        weigh_looking();
    }
    if (!qualifies)
        trace_wrong_group(path);
    return qualifies;
}

bool looks_before_opening()
{
    return globals.debug || looking.first;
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
        const int kept = leave_directory(path, fd, unlisted);
        close(fd);
        return kept;
    }
    return queue_change(path, fd, true);
}

int hand_over_listed_directory(const char *path, int fd)
{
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
    send_failure(left_behind.path, left_behind.error);
    fail_walker(left_behind.error);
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
