// One run per slot at a time, and the names and handles that slotbind and
// slotunbind share for replacing and removing a unit file safely.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

// A file descriptor that is closed on every way out.
struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~unique_fd() { reset(); }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
    void reset() {
        if (fd >= 0)
            (void)close(fd);
        fd = -1;
    }
};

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

// The dot-name beside the unit file under which its next contents are
// written before they replace it.  The manager ignores names with a leading
// dot, and the name is one byte shorter than the unit name, so it fits
// wherever the unit file does.
std::optional<std::string> build_unit_temp_name(const std::string& unit_name);

// Removes the temporary that a run of the same slot killed before its rename
// left behind.  Only the holder of the slot's lock may call it: nobody else
// can be writing that file then.
void remove_leftover_temp(const std::string& unit_name);

// The unit directory, opened for fsync and for *at calls; -1 with errno set.
int open_unit_dir();

// Puts on disk what the manager's EnableUnitFiles or DisableUnitFiles changed
// in the unit directory: the link's entry in multi-user.target.wants, and that
// directory's own entry in the unit directory.  A directory that is not there
// has nothing to lose.  Returns 0, or the errno of the failure with the
// directory in `failed_dir`.
int sync_enablement(const char** failed_dir);
