// slotbind: binds a directory onto a numbered slot of the file store through
// a mount unit that the service manager enables and starts.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "manager_client.h"
#include "slot_lock.h"
#include "slot_naming.h"
#include "slot_options.h"
#include "unit_file.h"

namespace {

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [-v|--verbose] [-q|--quiet] <slot> <target>\n"
                 "  -v, --verbose   print progress details (default: off)\n"
                 "  -q, --quiet     suppress progress details (default)\n",
                 program);
}

bool target_is_absolute(const char* target) {
    return target[0] == '/';
}

// A line break in the target would add directives of its own to the unit file.
bool target_has_line_break(const char* target) {
    return std::strpbrk(target, "\r\n") != nullptr;
}

// The manager reads a value that ends in a backslash as going on into the next
// line, and drops blanks at the end: either way it would mount another path.
bool target_ends_in_backslash_or_blank(std::string_view target) {
    char last = target.empty() ? '\0' : target.back();
    return last == '\\' || last == ' ' || last == '\t';
}

// To bind a file, the manager turns a missing slot directory into an empty file,
// which spoils the slot for every later bind.  Links are followed, as the mount
// follows them.  A target that is not there (or not reachable) is the
// manager's to create or to fail on.
bool target_is_other_than_directory(const char* target) {
    struct stat st;
    return stat(target, &st) == 0 && !S_ISDIR(st.st_mode);
}

// The slot's mount root is the target itself: the same inode on the same
// device, so that a bind mount from the same file system counts too.
bool mount_root_is_target(const struct statx& slot_stx, const char* target) {
    struct stat target_st;
    return stat(target, &target_st) == 0 &&
           target_st.st_dev == makedev(slot_stx.stx_dev_major, slot_stx.stx_dev_minor) &&
           target_st.st_ino == slot_stx.stx_ino;
}

// The start job of a slot that is already mounted ends "done" without mounting
// anything, and slotunbind would later take down whatever is there.  So a slot
// that is a mount point goes on only when it already shows the target itself:
// the re-run of an earlier bind, which scripts rely on.  Comparing devices alone
// would miss a bind mount from the same file system.  A kernel that cannot
// report mount roots (before Linux 5.8) lets the run go on as it used to.
bool slot_holds_another_mount(const std::string& source, const char* target) {
    struct statx slot_stx;
    if (statx(AT_FDCWD, source.c_str(), 0, STATX_INO, &slot_stx) != 0 ||
        (slot_stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
        return false;
    return !mount_root_is_target(slot_stx, target);
}

// The manager refuses to mount on a path with a symbolic link in it ("not
// canonical"), but only when it starts the unit, after the file has been
// written and the unit enabled.  Each component that exists is looked at
// without following it; the first missing one ends the look, since the
// manager creates what is missing.
std::optional<bool> slot_goes_through_symlink(const std::string& source) {
    try {
        std::string prefix;
        prefix.reserve(source.size());
        size_t end = source.find_first_not_of('/');
        while (end != std::string::npos) {
            end = source.find('/', end);
            prefix.assign(source, 0, end);
            struct stat st;
            if (lstat(prefix.c_str(), &st) != 0)
                return false;
            if (S_ISLNK(st.st_mode))
                return true;
            end = source.find_first_not_of('/', end);
        }
        return false;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The start job of a unit that is already active ends "done" without
// mounting, whatever its file now says: an admin's systemctl, or a bind under
// another spelling of the data directory, may have put something else there.
// So success is what the slot shows afterwards, compared as the in-use check
// compares. A kernel that cannot report mount roots is taken at its word.
bool slot_shows_target(const std::string& source, const char* target) {
    struct statx slot_stx;
    if (statx(AT_FDCWD, source.c_str(), 0, STATX_INO, &slot_stx) != 0)
        return false;
    if ((slot_stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0)
        return true;
    return (slot_stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 &&
           mount_root_is_target(slot_stx, target);
}

// The manager's part: reload, enable, reload, put the link on disk, start.
// The first step that fails ends it, having printed why.
bool enable_and_start(const std::string& unit_name) {
    bus_ptr bus = connect_system_bus();
    if (!bus)
        return false;
    // The second reload is systemctl enable's: without it, systemd 257 marks
    // the unit, the target that wants it and the bus as changed on disk, and
    // every systemctl after the run warns about a daemon-reload.
    if (subscribe(bus.get()) < 0 || reload_manager(bus.get()) < 0 ||
        enable_unit(bus.get(), unit_name.c_str()) < 0 || reload_manager(bus.get()) < 0)
        return false;
    // Synced whether or not the manager reported a change: a run killed
    // after the enable leaves a link that its re-run finds and leaves alone.
    const char* failed_dir = nullptr;
    if (int e = sync_enablement(&failed_dir); e != 0) {
        std::fprintf(stderr, "failed to sync %s: %s\n", failed_dir, std::strerror(e));
        return false;
    }
    return start_unit(bus.get(), unit_name.c_str()) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse_options(argc, argv)) {
        usage(argv[0]);
        return 1;
    }
    if (argc - optind != 2) {
        usage(argv[0]);
        return 1;
    }
    auto slot = parse_slot(argv[optind]);
    if (!slot)
        return 1;
    const char* target = argv[optind + 1];
    if (!target_is_absolute(target)) {
        std::fprintf(stderr, "target must be a fully-qualified path\n");
        return 1;
    }
    if (target_has_line_break(target)) {
        std::fprintf(stderr, "target must not contain a line break\n");
        return 1;
    }
    if (target_ends_in_backslash_or_blank(target)) {
        std::fprintf(stderr, "target must not end with a backslash or white space\n");
        return 1;
    }
    if (!target_is_loadable(target)) {
        std::fprintf(stderr, "target must be given as realpath prints it\n");
        return 1;
    }
    if (target_is_other_than_directory(target)) {
        std::fprintf(stderr, "target must be a directory\n");
        return 1;
    }
    auto datadir = resolve_datadir();
    if (!datadir)
        return 1;
    auto source = build_source_path(*datadir, *slot);
    if (!source)
        return 1;
    auto unit_name = build_unit_name(*source);
    if (!unit_name)
        return 1;
    // Held to the end, job wait included, so that two runs on one slot follow
    // each other and the second sees what the first did.
    held_slot_lock slot_lock;
    if (!lock_unit(*unit_name, "slotbind", slot_lock))
        return 1;
    // Whatever this run comes to, a killed run's temporary goes now, as the
    // page promises: a run refused below would otherwise leave it for ever.
    if (slot_lock.fd >= 0)
        remove_leftover_temp(*unit_name);
    auto through_symlink = slot_goes_through_symlink(*source);
    if (!through_symlink) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    if (*through_symlink) {
        std::fprintf(stderr, "slot %d cannot be mounted: %s goes through a symbolic link\n",
                     *slot, source->c_str());
        return 1;
    }
    if (slot_holds_another_mount(*source, target)) {
        std::fprintf(stderr, "slot %d is already in use: %s is a mount point\n", *slot,
                     source->c_str());
        return 1;
    }

    std::optional<std::string> unit_contents;
    {
        auto esc_target = unit_escape_percent(target);
        auto esc_source = unit_escape_percent(*source);
        if (!esc_target || !esc_source) {
            std::fprintf(stderr, "out of memory\n");
            return 1;
        }
        unit_contents = render_unit_file(*slot, *esc_target, *esc_source);
        if (!unit_contents) {
            std::fprintf(stderr, "failed to render unit file contents\n");
            return 1;
        }
    }
    auto unit_path = build_unit_path(*unit_name);
    if (!unit_path) {
        std::fprintf(stderr, "failed to build unit file path\n");
        return 1;
    }
    if (!write_unit_file(unit_path->c_str(), *unit_name, *unit_contents, slot_lock.fd >= 0))
        return 1;
    unit_contents.reset();
    if (g_verbose)
        std::fprintf(stderr, "wrote unit file: %s\n", unit_path->c_str());
    unit_path.reset();

    if (!enable_and_start(*unit_name))
        return 1;
    if (!slot_shows_target(*source, target)) {
        std::fprintf(stderr, "slot %d does not show %s after the start job\n", *slot, target);
        return 1;
    }
    if (g_verbose)
        std::fprintf(stderr, "mount unit %s enabled and started\n", unit_name->c_str());
    return 0;
}
