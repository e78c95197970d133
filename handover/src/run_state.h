// What several parts of one run share: the run's globals, each field
// written by one part only, as noted beside it, and read by the others.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Longest caller name kept for the records, which show at most
// name_value_max bytes of it anyway.
constexpr size_t caller_name_max = 256;

struct globals_t {
    // Written by parse_arguments (arguments.cpp).
    bool debug = false;
    // Written by caller_is_valid (checks.cpp).
    gid_t krd_gid = static_cast<gid_t>(-1);
    // Written by parse_arguments (arguments.cpp).
    const char *new_owner = nullptr;
    // Written by new_owner_is_valid (checks.cpp).
    int32_t new_uid = -1;
    // Written by caller_is_valid (checks.cpp).
    gid_t dudaviz_gid = static_cast<gid_t>(-1);
    // The caller as the kernel and the user database know them at the
    // start, saved by remember_caller and named by name_the_caller
    // (privilege.cpp): once drop_to_caller_rights has run, the real IDs are
    // root's, and the checks and the records read these.
    uid_t caller_uid = static_cast<uid_t>(-1);
    gid_t caller_gid = static_cast<gid_t>(-1);
    bool caller_named = false;  // the user database has a name for caller_uid
    char caller_name[caller_name_max + 1] = {};
};

extern globals_t globals;

// Entries whose owner the walk changed, for the audit record after it.
// Written by the walk alone (walk.cpp), read by the end records
// (audit_log.cpp).
extern unsigned long long entries_handed_over;
