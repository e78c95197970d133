#include "checks.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_state.h"

namespace {

constexpr const char *krd_group_name = "krdgroup";
constexpr const char *dudaviz_group_name = "dudaviz";
constexpr const char *home_variable = "KRD_HOME";

// Classified by hand: isdigit would depend on the locale, and bytes above
// 127 are never digits here.
bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}

void trace_failed_group_lookup(const char *operation)
{
    if (globals.debug)
        std::printf("-- %s: getgrnam failed: %s\n", operation,
                    errno != 0 ? std::strerror(errno) : "");
}

// The errors with which the databases say that a name is not there
// (getgrnam(3), getpwnam(3)).  Any other means that the look-up could not
// be made, for instance for want of a descriptor under the caller's limit:
// the check then cannot be made, which is not the caller's fault.
bool lookup_found_nothing(int error)
{
    return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

}  // namespace

bool user_matches_prefix(const char *user, const char *prefix)
{
    if (user == nullptr)
        return false;
    const size_t prefix_length = std::strlen(prefix);
    if (std::strncmp(user, prefix, prefix_length) != 0) {
        if (globals.debug)
            std::printf("--   %s: no match for user %s and prefix %s\n", __func__, user,
                        prefix);
        return false;
    }
    for (const char *c = user + prefix_length; *c != '\0'; ++c)
        if (!is_decimal_digit(*c))
            return false;
    if (globals.debug)
        std::printf("--   %s: user %s matches prefix %s\n", __func__, user, prefix);
    return true;
}

// The program refuses to work unless it is the root-owned set-user-ID file
// it was installed as.  The name is taken as given, not searched along PATH:
// a bare name refers to the current directory.
bool owner_is_root(const char *filename)
{
    struct stat st {};
    if (stat(filename, &st) != 0)
        return false;
    if (st.st_uid != 0)
        return false;
    return (st.st_mode & S_ISUID) != 0;
}

bool setup_is_valid()
{
    return std::getenv(home_variable) != nullptr;
}

// The system's error of a look-up that could not be made, or 0.
int lookup_error = 0;

// The real group ID is the caller's own (as saved at the start); the
// effective group and the supplementary groups are not asked.  A look-up
// that could not be made leaves the result false and lookup_error set.
bool caller_is_valid()
{
    errno = 0;
    // cppcheck-suppress getgrnamCalled ; one thread only, so the shared result buffer is safe
    const struct group *krd = getgrnam(krd_group_name);
    if (krd == nullptr) {
        if (!lookup_found_nothing(errno))
            lookup_error = errno;
        trace_failed_group_lookup(__func__);
        return false;
    }
    globals.krd_gid = krd->gr_gid;

    // errno is deliberately not cleared again before this look-up, as far
    // as the trace shows; whether it could be made is told apart all the
    // same, so that a missing group is never assumed for want of a
    // descriptor.
    const int errno_before = errno;
    errno = 0;
    // cppcheck-suppress getgrnamCalled ; one thread only, so the shared result buffer is safe
    const struct group *dudaviz = getgrnam(dudaviz_group_name);
    if (dudaviz == nullptr) {
        if (!lookup_found_nothing(errno)) {
            lookup_error = errno;
            return false;
        }
        if (errno == 0)
            errno = errno_before;
        trace_failed_group_lookup(__func__);
    } else {
        globals.dudaviz_gid = dudaviz->gr_gid;
    }

    return globals.caller_gid == globals.krd_gid;
}

// Only the primary group in the user entry counts, not the member list of
// krdgroup.  A look-up that could not be made leaves the result false and
// lookup_error set.
bool new_owner_is_valid(const char *owner)
{
    errno = 0;
    // cppcheck-suppress getpwnamCalled ; one thread only, so the shared result buffer is safe
    const struct passwd *pw = getpwnam(owner);
    if (pw == nullptr) {
        if (!lookup_found_nothing(errno))
            lookup_error = errno;
        // A user that simply does not exist leaves errno at zero.
        if (errno == 0)
            errno = ENOENT;
        if (globals.debug)
            std::printf("-- %s: getpwnam failed: %s\n", __func__, std::strerror(errno));
        return false;
    }
    globals.new_uid = static_cast<int32_t>(pw->pw_uid);
    if (pw->pw_gid != globals.krd_gid) {
        if (globals.debug)
            std::printf("-- %s: user %s not in krd group\n", __func__, owner);
        return false;
    }
    return true;
}
