// handover: lets a member of krdgroup give the product's files to another
// product user.  Installed owned by root with the set-user-ID bit, it
// starts with root's effective user ID while the real IDs are the caller's.
// Before it reads its command line it gives up root's power but for what
// the owner change needs, which it raises for the changes alone, and looks
// up, lists, opens and writes everything with the caller's own file-system
// IDs (see drop_to_caller_rights).  After the checks and the start record
// the run splits in two: the walker, with every ID the caller's and no
// capability, under an allow-list of system calls, reads the tree and
// writes the trace and the messages; the changer, which the caller cannot
// signal or trace, changes owners through the descriptors the walker sends,
// and writes the records and ends the run.
//
// The program never calls setlocale.  It runs set-user-ID, so the caller's
// locale settings must not reach it: digits are classified as in the POSIX
// locale and error texts are the POSIX ones.
//
// The run reads top to bottom in main; each step lives in a file of its
// own: arguments (the command line), privilege (the caller's identity and
// the drop of root's rights), audit_log (the records), checks (the five
// checks), run_guard (ending signals and limits), split (the two
// processes), walk (the walker's reading of the tree), channel (what the
// walker sends) and changer (the owner changes).

#include <cstring>

#include "arguments.h"
#include "audit_log.h"
#include "changer.h"
#include "channel.h"
#include "checks.h"
#include "privilege.h"
#include "run_guard.h"
#include "run_state.h"
#include "split.h"
#include "walk.h"

int main(int argc, char *argv[])
{
    remember_caller();
    lift_resource_limits();
    const drop_failure_t drop = drop_to_caller_rights();
    disarm_interval_timers();

    char *const *args = parse_arguments(argc, argv);
    if (drop.step != nullptr)
        refuse_credentials(drop);

    if (!user_matches_prefix(globals.new_owner, user_prefix))
        refuse("wrong user %s.", globals.new_owner);
    if (!owner_is_root(argv[0]))
        refuse("bad setup for %s.", argv[0]);
    if (!setup_is_valid())
        refuse("bad KORANDI setup.");
    const bool valid_caller = caller_is_valid();
    if (!valid_caller && lookup_error != 0)
        refuse("cannot check the caller: %s.", std::strerror(lookup_error));
    if (!valid_caller)
        refuse("wrong caller.");
    const bool valid_user = new_owner_is_valid(globals.new_owner);
    if (!valid_user && lookup_error != 0)
        refuse("cannot check the user: %s.", std::strerror(lookup_error));
    if (!valid_user)
        refuse("wrong user.");

    guard_the_end_record();
    log_hand_over_start(args);
    const char *first_path = args[0] != nullptr ? args[0] : "";
    const split_t split = split_the_run(first_path);
    if (split.walker == 0) {
        hand_over_paths(args);
        end_the_walk();
    }
    run_the_changer(split, first_path);
}
