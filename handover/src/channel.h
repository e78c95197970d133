// The one connection between the two processes of a run past the checks:
// the walker, which reads the caller's tree with nothing but the caller's
// rights, and the changer, which holds the owner change's capabilities and
// the log connection.  A socket pair of sequenced packets, so that each
// message arrives whole or not at all, with its descriptors beside it.
//
// The walker sends; the changer answers only a batch of changes (and, once,
// how many descriptors it can take at a time).  Paths travel for the
// records alone: the changer shows them, it never resolves one.
#pragma once

#include <cstddef>
#include <cstdint>

enum class message_kind_t : uint32_t {
    walk_start = 1,  // a starting path's record; its descriptor
    kept,            // a directory that keeps its owner; its descriptor, and why
    changes,         // entries to hand over; their descriptors
    failed,          // the walk failed, and why; no descriptor
    end,             // the walk is over: 0, or the ending signal that stopped it
};

struct message_head_t {
    uint32_t kind = 0;
    uint32_t count = 0;   // descriptors (and entries of a changes message)
    int32_t number = 0;   // an error, or a signal
    uint32_t length = 0;  // bytes that follow the head
};

// A changes message holds count bytes of kinds (1 for a directory, which
// must come opened for reading, 0 for anything else).  Every other message
// but the end holds one path, ended by its null byte.

// The changer's answer to a batch: how many entries it went through, the
// error of the change that failed there (0 when none did), whether the
// last one it went through changed owner, and how many did.
struct reply_t {
    uint32_t done = 0;
    int32_t error = 0;
    uint32_t last_changed = 0;
    uint32_t changed = 0;
};

// Entries in one batch, at most; the changer may take fewer at a time.
// Each batch costs the two processes a round trip, which costs about as
// much as thirty owner changes.
constexpr size_t batch_most = 250;

// What of each path travels: more than any record shows of it.
constexpr size_t path_sent_most = 1040;

// Largest message: a path, or a batch's kinds.
constexpr size_t message_most =
    sizeof(message_head_t) + (batch_most > path_sent_most ? batch_most : path_sent_most);

// The walker's end of the pair, as the split leaves it.
constexpr int walker_channel = 3;

// The walker's side.  Each send ends the walker, with status 255, if the
// changer has gone: without it nothing can change, and nothing be recorded.

// How many descriptors the changer can take in one message; asked once.
size_t changer_room();
void send_walk_start(const char *path, int fd);
void send_kept(const char *path, int fd, int error);
void send_failure(const char *path, int error);
// Sends a batch (directory flags and descriptors side by side; the
// descriptors stay the caller's to close) and waits for the answer.  A
// change that failed is named by the failure message that follows.
reply_t send_changes(const bool *directories, const int *fds, size_t count);
void send_end(int signo);

// The walker's own end: what it printed is flushed (not after an ending
// signal, whose default action would have dropped it) and it goes, without
// the exit handlers, which are the changer's.
[[noreturn]] void end_walker(int status);

// A walk that failed: the final message "%s" with the error's text on
// standard error, then end_walker(255).
[[noreturn]] void fail_walker(int error);

// The walk is over: the changer hears how (0, or the ending signal that
// stopped it), and the walker ends.
[[noreturn]] void end_the_walk();
