#include "privilege.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "audit_log.h"
#include "run_state.h"

// Credentials.  The kernel gives a set-user-ID root program every
// capability and root's file-system IDs: with those, each path the caller
// names would be looked up, listed and opened with rights that the caller
// lacks, and the run would tell them what lies behind directories they may
// not search, or reach into other mount namespaces through /proc/PID/root.
// A capability in the effective set also changes what the program's own
// writes do: with CAP_FSETID, a write through a descriptor the caller
// handed it (standard output, standard error) keeps the set-user-ID bit of
// the file written, which the kernel clears for anyone else.  So the
// program holds no effective capability, except CAP_CHOWN, CAP_FOWNER and
// CAP_FSETID during the owner change itself.

namespace {

// The caller's name, for the records, as the user database has it.
// Copied: the look-ups of the checks reuse the database's result buffer.
void name_the_caller()
{
    // cppcheck-suppress getpwuidCalled ; one thread only, so the shared result buffer is safe
    const struct passwd *pw = getpwuid(globals.caller_uid);
    if (pw == nullptr)
        return;
    globals.caller_named = true;
    (void)std::snprintf(globals.caller_name, sizeof globals.caller_name, "%s", pw->pw_name);
}

bool file_system_ids_are(uid_t uid, gid_t gid)
{
    // An invalid ID changes nothing, and the call returns the current one.
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
           static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

bool set_file_system_ids_to_caller()
{
    (void)setfsgid(globals.caller_gid);
    (void)setfsuid(globals.caller_uid);
    if (file_system_ids_are(globals.caller_uid, globals.caller_gid))
        return true;
    errno = EPERM;
    return false;
}

// CAP_CHOWN makes the change.  A change of owner also clears the
// set-user-ID bit (and the set-group-ID bit of a group-executable file),
// which the kernel allows only to the file's owner or with CAP_FOWNER; and
// whether a set-group-ID bit without group execute survives depends on
// CAP_FSETID.  With those two the change does to every mode bit, file
// capability and ACL what it did with all of root's capabilities.  Neither
// widens a look-up, a listing, a status query or an open: those rest on the
// file-system IDs and on CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and
// CAP_SYS_PTRACE, which are gone.
constexpr uint32_t owner_change_capabilities =
    CAP_TO_MASK(CAP_CHOWN) | CAP_TO_MASK(CAP_FOWNER) | CAP_TO_MASK(CAP_FSETID);
// What setting the file-system IDs needs, for as long as it takes, and
// what the walker needs, once, to take on all the caller's IDs.
constexpr uint32_t id_change_capabilities = CAP_TO_MASK(CAP_SETUID) | CAP_TO_MASK(CAP_SETGID);
// What the walker needs, once, to empty its bounding set.
constexpr uint32_t bounding_capability = CAP_TO_MASK(CAP_SETPCAP);
static_assert(CAP_CHOWN < 32 && CAP_FOWNER < 32 && CAP_FSETID < 32 && CAP_SETUID < 32 &&
                  CAP_SETGID < 32 && CAP_SETPCAP < 32,
              "all of them lie in the first word of the capability sets");
// Kept permitted from the drop to the split of the run.
constexpr uint32_t split_capabilities =
    owner_change_capabilities | id_change_capabilities | bounding_capability;

// Whether the owner change has to raise its capabilities: only where the
// drop kept them permitted and out of the effective set.
bool owner_change_raises = false;

// The system call itself: the program links against the C library only.
// Nothing is ever inheritable.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the two sets, in the kernel's order
bool set_capabilities(uint32_t effective, uint32_t permitted)
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0].effective = effective;
    data[0].permitted = permitted;
    return syscall(SYS_capset, &header, data) == 0;
}

// Lowering the sets never needs a right, so this cannot fail: what remains
// is root's user IDs without root's power.
drop_failure_t give_up_all_capabilities(const char *step)
{
    const drop_failure_t failure{step, errno};
    (void)set_capabilities(0, 0);
    name_the_caller();
    open_audit_log();
    return failure;
}

}  // namespace

// The caller's real IDs, before drop_to_caller_rights makes them root's.
void remember_caller()
{
    globals.caller_uid = getuid();
    globals.caller_gid = getgid();
}

// The run ends as a refused one, before any check and with nothing
// changed, naming the step and the system's error.
[[noreturn]] void refuse_credentials(const drop_failure_t &failure)
{
    refuse("cannot drop root's rights: %s: %s.", failure.step, std::strerror(failure.error));
}

// From here on every look-up, listing, status query, open and write is made
// with the caller's user and group IDs (and their supplementary groups,
// which stay) and no effective capability; the owner change's capabilities
// stay permitted, for the change through the descriptor that the walk
// checked (see owner_change_capabilities).  The order matters:
//  1. the secure bits, locked, so that the ID changes below leave the
//     capabilities alone (no fix-up) and no later exec could regain any;
//  2. all real, effective and saved IDs root's, so that the caller can
//     neither signal nor trace the process (it also stays non-dumpable);
//  3. no effective capability, and of the permitted ones only those of the
//     steps below and of the owner change; the caller is named and the log
//     connected now, with root's file-system IDs but no capability, before
//     either takes a descriptor under the caller's limit on open files;
//  4. the file-system IDs the caller's (needs CAP_SETUID and CAP_SETGID,
//     raised for the two calls; setresuid resets the file-system IDs, so
//     after it);
//  5. effective nothing, permitted the owner change's capabilities and,
//     until the run splits, what the walker needs to give up all the rest
//     (see walker_takes_the_callers_ids).
// A failed step gives up every capability before the run goes on to refuse
// the caller.  A caller who is root (real user ID 0) borrows nothing and
// keeps the rights they have.  A copy that runs without root's effective
// user ID (not installed as check 2 demands) has nothing to give up: it only
// looks up with the caller's IDs, and check 2 refuses it.
drop_failure_t drop_to_caller_rights()
{
    if (globals.caller_uid == 0 || geteuid() != 0) {
        name_the_caller();
        open_audit_log();
        if (globals.caller_uid != 0 && !set_file_system_ids_to_caller())
            return {"setfsuid", errno};
        return {};
    }
    if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                                     SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0)
        return give_up_all_capabilities("secure bits");
    if (setresgid(0, 0, 0) != 0)
        return give_up_all_capabilities("setresgid");
    if (setresuid(0, 0, 0) != 0)
        return give_up_all_capabilities("setresuid");
    constexpr uint32_t kept = split_capabilities;
    if (!set_capabilities(0, kept))
        return give_up_all_capabilities("capset");
    name_the_caller();
    open_audit_log();
    if (!set_capabilities(id_change_capabilities, kept))
        return give_up_all_capabilities("capset");
    if (!set_file_system_ids_to_caller())
        return give_up_all_capabilities("setfsuid");
    if (!set_capabilities(0, kept))
        return give_up_all_capabilities("capset");
    owner_change_raises = true;
    return {};
}

// The owner change's capabilities in the effective set, for owner changes
// alone.  Raising permitted capabilities needs no right; should it fail
// all the same, the changes fail with it.
bool raise_owner_change_capabilities()
{
    return !owner_change_raises ||
           set_capabilities(owner_change_capabilities, owner_change_capabilities);
}

void lower_owner_change_capabilities()
{
    // Lowering within the permitted set cannot fail.
    if (owner_change_raises)
        (void)set_capabilities(0, owner_change_capabilities);
}

// The changer keeps of root's power only the owner change's capabilities,
// permitted and not effective.
void changer_keeps_owner_change_capabilities()
{
    if (owner_change_raises)
        (void)set_capabilities(0, owner_change_capabilities);
}

// The walker gives up the rest: its bounding set emptied (while CAP_SETPCAP
// allows it), every user and group ID the caller's (real, effective, saved
// and, with them, file-system), and no capability in any set.  The secure
// bits, locked by the drop, keep the ID change from touching the sets, so
// they are emptied here; and with a real ID that is not root's, nothing can
// give the walker root's file-system IDs back.  A run without privilege to
// give up (a root caller, a copy not installed) only confirms the IDs.
// Returns the step that failed, if any.
const char *walker_takes_the_callers_ids()
{
    if (owner_change_raises) {
        if (!set_capabilities(bounding_capability | id_change_capabilities, split_capabilities))
            return "capset";
        for (int cap = 0; cap < 64; ++cap)
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
                return "bounding set";
        if (setresgid(globals.caller_gid, globals.caller_gid, globals.caller_gid) != 0)
            return "setresgid";
        if (setresuid(globals.caller_uid, globals.caller_uid, globals.caller_uid) != 0)
            return "setresuid";
        if (!set_capabilities(0, 0))
            return "capset";
        owner_change_raises = false;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return "ambient set";
    uid_t uids[3] = {};
    gid_t gids[3] = {};
    if (getresuid(&uids[0], &uids[1], &uids[2]) != 0 ||
        getresgid(&gids[0], &gids[1], &gids[2]) != 0)
        return "getresuid";
    const uid_t u = globals.caller_uid;
    const gid_t g = globals.caller_gid;
    const bool all_the_callers = uids[0] == u && uids[1] == u && uids[2] == u && gids[0] == g &&
                                 gids[1] == g && gids[2] == g && file_system_ids_are(u, g);
    if (!all_the_callers) {
        errno = EPERM;
        return "setresuid";
    }
    return nullptr;
}
