// The audit trail: the records a run writes to the journal, as structured
// entries, or where no journal listens to the system log, as text; and the
// refusal that ends a run with one.  Every use of the privilege past the
// command line leaves records, as sudo and su do: a refusal, or one record
// before the walk and one after it.  Logging must never change a run's
// outcome: syslog drops what it cannot send, and LOG_CONS (a write to
// /dev/console) and LOG_PERROR (a copy on standard error) stay off.  No
// message printed after a record takes its text from errno as the record
// left it.
#pragma once

#include <sys/stat.h>

// Connects to the journal and to the system log, with the system's time
// zone, and keeps standard output and error off datagram sockets; once,
// before the caller's file-system IDs are taken on.
void open_audit_log();

// A refusal by one of the checks: the check's message on standard error
// and in the log, then status 1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char *format, ...);

// The start record: caller, user, working directory and paths.
void log_hand_over_start(char *const *args);

// The record of where the walk of one starting path begins (fd < 0: errno
// says why it has no descriptor).
void log_walk_start(const char *path, int fd, const struct stat &st);

// The record of a directory that keeps its owner, as log_walk_start names
// an entry, and why (error); the first 100 of a run.
void log_kept_directory(const char *path, int fd, const struct stat &st, int error);

// The end record: done, or interrupted and then the signal's own ending.
void log_hand_over_end();

// The failure record; only the first call writes.
void log_walk_failure(const char *path, int error);

// The failure record of a walk whose walker ended without its word, or
// broke the rules of the channel: how, in words (what).
void log_walk_lost(const char *path, const char *what);
