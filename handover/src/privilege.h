// Root's power, and how little of it the run keeps: the caller's identity
// saved before the drop, the drop to the caller's file-system IDs with no
// effective capability, and the one place where the owner change's
// capabilities are raised and lowered again.
#pragma once

// The caller's real IDs, before drop_to_caller_rights makes them root's.
void remember_caller();

// A step of the drop that failed, and the system's error; no step when the
// drop is complete.
struct drop_failure_t {
    const char *step = nullptr;
    int error = 0;
};

// Keeps of root's power only the owner change's capabilities, permitted
// but not effective, and takes on the caller's file-system IDs; names the
// caller and opens the audit log on the way.  Returns the failed step, if
// any, after giving up every capability.
drop_failure_t drop_to_caller_rights();

// The run ends as a refused one, before any check and with nothing
// changed, naming the step and the system's error.
[[noreturn]] void refuse_credentials(const drop_failure_t &failure);

// The owner change's capabilities in the effective set, for owner changes
// alone, and out of it again.  A raise that fails leaves errno set.
bool raise_owner_change_capabilities();
void lower_owner_change_capabilities();

// After the split: the changer keeps the owner change's capabilities alone
// (permitted, raised for the changes), and the walker keeps nothing of
// root's, with every ID the caller's; the walker's gives the step that
// failed, if one did, with errno set.
void changer_keeps_owner_change_capabilities();
const char *walker_takes_the_callers_ids();
