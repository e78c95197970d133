// The walker runs with the caller's rights alone, so whatever it does, and
// whatever runs in it, the changer decides what changes: a descriptor is
// only as good as what the kernel says of it now.  An entry qualifies when
// it is no link, is of the kind the walker said (a directory must come
// opened for reading, so that the kernel checked the caller's right to
// list it), and belongs to krdgroup or dudaviz.  The change leaves the
// group alone; the group is read again after it, and an entry whose owner
// moved it out of the product's groups in between goes back to that owner.
//
// The counts in the records are the changer's own, and so is the run's
// status: a walker that dies, or says what is not so, cannot make a record
// claim a change that was not made, or hide one that was.
//
// Everything the changer keeps lies in changer_state.  Of the state shared
// with other parts it reads globals and ending_signal, and it alone writes
// entries_handed_over.

#include "changer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit_log.h"
#include "channel.h"
#include "privilege.h"
#include "run_guard.h"
#include "run_state.h"

namespace {

struct changer_state_t {
    int channel = -1;
    char path[path_sent_most] = {};  // the starting path walked now, for the records
    bool failed = false;             // a failure record is written: the run ends 255
    int change_error = 0;            // a change failed: the run ends 255
    bool ended = false;              // the walker said the walk is over
    int end_signal = 0;              // and which ending signal stopped it
    bool malformed = false;          // the walker sent what no walker sends
};

changer_state_t state;

// A message as it came: its head, its body and its descriptors.
struct received_t {
    message_head_t head;
    const char *body = nullptr;
    int fds[batch_most + 1] = {};
    size_t fd_count = 0;
};

alignas(message_head_t) char buffer[message_most + 1];

// The starting path walked now, cut to what the records can show.
void note_path(const char *path)
{
    const size_t length = strnlen(path, sizeof state.path - 1);
    std::memcpy(state.path, path, length);
    state.path[length] = '\0';
}

bool group_is_handed_over(gid_t gid)
{
    return gid == globals.krd_gid || gid == globals.dudaviz_gid;
}

// The descriptors of one message mostly follow each other: each such run
// is closed by one call.
void close_all(const received_t &message)
{
    size_t first = 0;
    while (first < message.fd_count) {
        size_t end = first + 1;
        while (end < message.fd_count && message.fds[end] == message.fds[end - 1] + 1)
            ++end;
        const auto low = static_cast<unsigned>(message.fds[first]);
        const auto high = static_cast<unsigned>(message.fds[end - 1]);
        if (end - first == 1 || close_range(low, high, 0) != 0)
            for (size_t i = first; i < end; ++i)
                close(message.fds[i]);
        first = end;
    }
}

// Descriptors that this process can take in one message, up to a batch:
// the free numbers below its limit on open files.
uint32_t room_for_descriptors()
{
    uint32_t room = 0;
    const long most = sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < most && room < batch_most; ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) < 0)
            ++room;
    return room;
}

void answer(const reply_t &reply)
{
    while (send(state.channel, &reply, sizeof reply, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The one null-ended path in a message's body, or nullptr.
const char *one_path(const received_t &message)
{
    const size_t length = message.head.length;
    if (length == 0 || message.body[length - 1] != '\0' ||
        std::strlen(message.body) + 1 != length)
        return nullptr;
    return message.body;
}

// Whether fd is an entry to hand over, of the kind the walker said.  A
// directory that already belongs to the new owner holds nothing that is the
// caller's to give, listed or not (the run may have handed it over on
// another path to it), and its change is made again, as for any entry.
bool qualifies(int fd, const struct stat &st, bool directory)
{
    if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) != 0) != directory ||
        !group_is_handed_over(st.st_gid))
        return false;
    if (!directory || st.st_uid == static_cast<uid_t>(globals.new_uid))
        return true;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) == 0;
}

bool change_owner(int fd, uid_t uid)
{
    return fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0;
}

// Makes the changes of one batch, in order, with the owner change's
// capabilities raised for them alone.  The first that fails ends the
// batch, and the run: the walker names it in the failure message that
// follows, and the failure record is written then (or at the walker's end,
// naming the starting path, should that message not come).
void make_changes(const received_t &message)
{
    const size_t count = message.head.count;
    const char *kinds = message.body;
    reply_t reply{};
    if (state.failed || state.change_error != 0 || state.ended) {
        close_all(message);
        reply.error = EPROTO;  // no change after the run's end was decided
        answer(reply);
        return;
    }
    int error = raise_owner_change_capabilities() ? 0 : errno;
    for (size_t i = 0; i < count && error == 0; ++i, ++reply.done) {
        const int fd = message.fds[i];
        struct stat st {};
        reply.last_changed = 0;
        if (fstat(fd, &st) != 0) {
            error = errno;
            break;
        }
        if (!qualifies(fd, st, kinds[i] == 1))
            continue;
        if (!change_owner(fd, static_cast<uid_t>(globals.new_uid))) {
            error = errno;
            break;
        }
        struct stat after {};
        if (fstat(fd, &after) == 0 && !group_is_handed_over(after.st_gid)) {
            // Its owner took it out of the product's groups between the
            // read and the change: it is theirs again.
            if (!change_owner(fd, st.st_uid)) {
                error = errno;
                break;
            }
            continue;
        }
        ++entries_handed_over;
        ++reply.changed;
        reply.last_changed = 1;
    }
    lower_owner_change_capabilities();
    close_all(message);
    reply.error = error;
    state.change_error = error;
    answer(reply);
}

// Checks a message's form before anything is done with it.
bool well_formed(const received_t &message)
{
    const message_head_t &head = message.head;
    switch (static_cast<message_kind_t>(head.kind)) {
    case message_kind_t::walk_start:
    case message_kind_t::kept:
        return message.fd_count == 1 && head.count == 1 && one_path(message) != nullptr;
    case message_kind_t::failed:
        return message.fd_count == 0 && head.count == 0 && one_path(message) != nullptr;
    case message_kind_t::end:
        return message.fd_count == 0 && head.count == 0 && head.length == 0;
    case message_kind_t::changes: {
        if (head.count == 0 || head.count > batch_most || message.fd_count != head.count ||
            head.length != head.count)
            return false;
        for (size_t i = 0; i < head.count; ++i)
            if (message.body[i] != 0 && message.body[i] != 1)
                return false;
        return true;
    }
    }
    return false;
}

void serve(const received_t &message)
{
    const message_head_t &head = message.head;
    struct stat st {};
    switch (static_cast<message_kind_t>(head.kind)) {
    case message_kind_t::walk_start:
        note_path(message.body);
        if (fstat(message.fds[0], &st) == 0)
            log_walk_start(message.body, message.fds[0], st);
        break;
    case message_kind_t::kept:
        if (fstat(message.fds[0], &st) == 0)
            log_kept_directory(message.body, message.fds[0], st, head.number);
        break;
    case message_kind_t::failed:
        // After a failed change the error is the changer's own.
        log_walk_failure(message.body,
                         state.change_error != 0 ? state.change_error : head.number);
        state.failed = true;
        break;
    case message_kind_t::end:
        state.ended = true;
        state.end_signal = head.number;
        break;
    case message_kind_t::changes:
        make_changes(message);
        return;  // it closed the descriptors
    }
    close_all(message);
}

// The descriptors that came with a message, however many: those past a
// batch and one are closed at once.
void take_descriptors(struct msghdr &header, received_t &message)
{
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t fds = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < fds; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            if (message.fd_count < batch_most + 1)
                message.fds[message.fd_count++] = fd;
            else
                close(fd);
        }
    }
}

// Whether the message of length bytes came whole, and in the channel's form.
bool came_whole(const struct msghdr &header, size_t length, received_t &message)
{
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || length < sizeof message.head)
        return false;
    std::memcpy(&message.head, buffer, sizeof message.head);
    message.body = buffer + sizeof message.head;
    return message.head.length == length - sizeof message.head && well_formed(message);
}

// The next message, or false at the walker's end (or the channel's).
bool receive(received_t &message)
{
    struct iovec iov = {buffer, sizeof buffer};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * (batch_most + 1))] = {};
    for (;;) {
        // An ending signal ends the run at once, between two batches: the
        // walker, whom the changer may not signal, goes with it (its
        // parent-death signal).
        if (ending_signal != 0)
            log_hand_over_end();
        struct msghdr header {};
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(state.channel, &header, MSG_CMSG_CLOEXEC);
        // A walker that went with an answer unread leaves this error, which
        // the kernel reports once, before the messages it sent last.
        if (n < 0 && (errno == EINTR || errno == ECONNRESET))
            continue;
        if (n <= 0)
            return false;
        message = received_t{};
        take_descriptors(header, message);
        if (!came_whole(header, static_cast<size_t>(n), message)) {
            close_all(message);
            state.malformed = true;
            return false;
        }
        return true;
    }
}

// The walker's end, which the changer waits for so that everything the
// walker wrote is out before the run's status is.
int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (ending_signal != 0)
            log_hand_over_end();
        if (errno != EINTR)
            return -1;
    }
    return status;
}

struct how_t {
    char text[64] = "ended without a word";
};

// What ended a walker that did not end its walk: a signal (the caller's
// kill, a crash, a call outside its allow-list) or an exit.
how_t how_the_walker_ended(int status)
{
    how_t how;
    if (status != -1 && WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        (void)std::snprintf(how.text, sizeof how.text, "killed by SIG%s",
                            name != nullptr ? name : "?");
    } else if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        (void)std::snprintf(how.text, sizeof how.text, "exited with status %d",
                            WEXITSTATUS(status));
    }
    return how;
}

bool is_ending_signal(int signo)
{
    return std::strcmp(signal_name(signo), "unknown") != 0;
}

}  // namespace

[[noreturn]] void run_the_changer(const split_t &split, const char *first_path)
{
    const pid_t walker = split.walker;
    const int channel = split.channel;
    state.channel = channel;
    note_path(first_path);
    answer(reply_t{room_for_descriptors(), 0, 0, 0});
    received_t message;
    while (receive(message))
        serve(message);
    close(channel);
    if (state.malformed) {
        // Not waited for: its parent-death signal ends it with the run.
        log_walk_lost(state.path, "sent a malformed message");
        std::exit(255);
    }
    const int status = wait_for(walker);
    if (state.change_error != 0 && !state.failed)
        log_walk_failure(state.path, state.change_error);
    if (state.failed || state.change_error != 0)
        std::exit(255);
    if (!state.ended || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        log_walk_lost(state.path, how_the_walker_ended(status).text);
        std::exit(255);
    }
    if (ending_signal == 0 && is_ending_signal(state.end_signal))
        ending_signal = state.end_signal;
    log_hand_over_end();
    std::exit(0);
}
