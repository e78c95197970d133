#include "channel.h"

#include <err.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "run_guard.h"

namespace {

// How long a send waits, in milliseconds, for descriptors in flight that
// are not its own to arrive.
constexpr unsigned too_many_in_flight_waits = 10000;

// The changer's room, asked for once.
size_t room = 0;

// A changer that is gone ends the walker, silently: the changer ended the
// run (on an ending signal, or when the walker broke the channel's rules),
// or crashed, and either way said how; no one is left to change or record.
// Its parent-death signal would end it a moment later anyway.
[[noreturn]] void changer_gone()
{
    _exit(255);
}

// Sends one message: the head, then up to three parts of its body, and the
// descriptors, if any.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the parts in the order they travel
void send_message(message_head_t head, const struct iovec *parts, size_t part_count,
                  const int *fds)
{
    struct iovec iov[3] = {};
    iov[0] = {&head, sizeof head};
    size_t n = 1;
    for (size_t i = 0; i < part_count && n < sizeof iov / sizeof iov[0]; ++i) {
        iov[n++] = parts[i];
        head.length += static_cast<uint32_t>(parts[i].iov_len);
    }
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * batch_most)] = {};
    struct msghdr message {};
    message.msg_iov = iov;
    message.msg_iovlen = n;
    if (head.count != 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * head.count);
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&message);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * head.count);
        std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * head.count);
    }
    // The kernel bounds the descriptors in flight by all the caller's
    // processes together by the caller's limit on open files: another run
    // of theirs, under a low limit, may hold the room for a moment.
    constexpr struct timespec pause = {0, 1000000};
    for (unsigned waited = 0; sendmsg(walker_channel, &message, MSG_NOSIGNAL) < 0;) {
        if (errno == ETOOMANYREFS && waited++ < too_many_in_flight_waits)
            (void)nanosleep(&pause, nullptr);
        else if (errno != EINTR)
            changer_gone();
    }
}

// A path and its null byte, no longer than path_sent_most.
struct iovec path_part(const char *path)
{
    size_t length = strnlen(path, path_sent_most - 1);
    return {const_cast<char *>(path), length};
}

void send_path_message(message_kind_t kind, const char *path, int fd, int32_t number)
{
    static char nul = '\0';
    const struct iovec parts[2] = {path_part(path), {&nul, 1}};
    message_head_t head{static_cast<uint32_t>(kind), fd >= 0 ? 1U : 0U, number, 0};
    send_message(head, parts, 2, &fd);
}

reply_t receive_reply()
{
    reply_t reply{};
    for (;;) {
        const ssize_t n = recv(walker_channel, &reply, sizeof reply, 0);
        if (n == static_cast<ssize_t>(sizeof reply))
            return reply;
        if (n < 0 && errno == EINTR)
            continue;
        changer_gone();
    }
}

}  // namespace

size_t changer_room()
{
    if (room == 0) {
        const reply_t hello = receive_reply();
        room = hello.done < 1 ? 1 : hello.done > batch_most ? batch_most : hello.done;
    }
    return room;
}

void send_walk_start(const char *path, int fd)
{
    send_path_message(message_kind_t::walk_start, path, fd, 0);
}

void send_kept(const char *path, int fd, int error)
{
    send_path_message(message_kind_t::kept, path, fd, error);
}

void send_failure(const char *path, int error)
{
    send_path_message(message_kind_t::failed, path, -1, error);
}

reply_t send_changes(const bool *directories, const int *fds, size_t count)
{
    (void)changer_room();
    static char kinds[batch_most];
    for (size_t i = 0; i < count; ++i)
        kinds[i] = directories[i] ? 1 : 0;
    const struct iovec part = {kinds, count};
    const message_head_t head{static_cast<uint32_t>(message_kind_t::changes),
                              static_cast<uint32_t>(count), 0, 0};
    send_message(head, &part, 1, fds);
    return receive_reply();
}

void send_end(int signo)
{
    const message_head_t head{static_cast<uint32_t>(message_kind_t::end), 0, signo, 0};
    send_message(head, nullptr, 0, nullptr);
}

[[noreturn]] void end_walker(int status)
{
    // As before the split, a run that an ending signal stopped leaves what
    // it had not yet written of its trace unwritten, and one that ends
    // otherwise writes it out, without being stopped by a signal now.
    (void)block_ending_signals();
    if (ending_signal == 0)
        std::fflush(stdout);
    _exit(status);
}

[[noreturn]] void fail_walker(int error)
{
    warnx("%s", std::strerror(error));
    end_walker(255);
}

[[noreturn]] void end_the_walk()
{
    send_end(ending_signal);
    end_walker(0);
}
