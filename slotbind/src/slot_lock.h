// One run per slot at a time, for slotbind and slotunbind, and the holder's
// record that slotlist reads.
#pragma once

#include <optional>
#include <string>

// The slot's lock while this run holds it. Letting go empties the holder's
// record first, then unlocks, so that a run that waits never names one that
// has let go.
struct held_slot_lock {
    int fd = -1;
    held_slot_lock() = default;
    held_slot_lock(const held_slot_lock&) = delete;
    held_slot_lock& operator=(const held_slot_lock&) = delete;
    ~held_slot_lock();
};

// Takes the exclusive lock of the unit's slot, waiting for another run that
// holds it, and keeps it in `held` until the handle goes or the process
// ends.  Once it holds the lock, the run writes its record into the lock
// file: its PID and `tool`, and its process's start time, so that a run
// waiting behind it can name it and tell it from a later process with the
// same PID.  The wait is bounded for each holder in turn
// (KRD_LOCK_WAIT_SECONDS, 400 s by default) and told once per holder on
// stderr: at once under -v, otherwise when it has lasted a second.  A
// caller who is not root goes on without it, as the unit file step will stop
// such a run anyway.  Returns false after printing why root could not take
// it, or that the wait was given up.
bool lock_unit(const std::string& unit_name, const char* tool, held_slot_lock& held);

// A run that holds a slot's lock, as its record names it.
struct lock_holder {
    long pid = 0;
    char tool[16] = {};
};

// The record in the lock file `lock_fd`, when it can be trusted: it names a
// process that is running now and started when the record says. None for
// an empty record (nobody holds the lock, or the holder has only just taken
// it), one of an older build (no start time), one of a killed run (its
// process has ended), or one whose PID now belongs to another process.
// Whether the lock is held at all is the caller's to ask (flock with
// LOCK_SH | LOCK_NB).
std::optional<lock_holder> read_lock_holder(int lock_fd);
