// slotlist: shows the slots of the file store as the slot tools, the service
// manager and the kernel see them, and names every way in which they differ.
// It changes nothing, and any user may run it.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor.h"
#include "manager_client.h"
#include "slot_lock.h"
#include "slot_naming.h"

namespace {

constexpr int slot_count = 100;
constexpr const char* lock_dir = "/run/korandi";
constexpr const char* mountinfo_path = "/proc/self/mountinfo";
constexpr const char* kernel_locks_path = "/proc/locks";
// Our own unit files are a dozen lines; anything far longer is not one of
// them, and its What= is not looked for.
constexpr size_t longest_unit_file = 65536;

// The exit statuses: a script asks "does any slot drift?" by the status.
constexpr int status_no_drift = 0;
constexpr int status_drift = 1;
constexpr int status_error = 2;

enum class output_mode { table, verbose, quiet };

// Each way in which a slot differs from what slotbind leaves behind. The
// names are the JSON output's, and stay as they are.
enum class drift_kind {
    not_loaded,
    changed_on_disk,
    other_target,
    enabled_not_mounted,
    mount_without_unit_file,
    locked,
};

const char* drift_name(drift_kind kind) {
    switch (kind) {
    case drift_kind::not_loaded:
        return "not-loaded";
    case drift_kind::changed_on_disk:
        return "changed-on-disk";
    case drift_kind::other_target:
        return "other-target";
    case drift_kind::enabled_not_mounted:
        return "enabled-not-mounted";
    case drift_kind::mount_without_unit_file:
        return "mount-without-unit-file";
    case drift_kind::locked:
        return "locked";
    }
    return "";
}

// One entry of the mount table: what is mounted at a mount point, in the
// words findmnt uses for it.
struct mount_entry {
    std::string root;
    std::string source;
};

// A flock lock that the kernel says some process holds.
struct kernel_lock {
    long pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
};

struct lock_holder {
    long pid = 0;
    std::string tool;
};

struct slot_view {
    int slot = 0;
    std::string source;
    std::string unit_name;
    std::string unit_path;
    bool has_unit_file = false;
    std::optional<std::string> target;  // the unit file's What=
    uint64_t file_changed_usec = 0;
    std::optional<manager_unit> unit;
    std::optional<std::string> enablement;
    std::optional<std::string> mounted;  // what the mount table shows there
    bool shows_target = false;
    std::optional<lock_holder> lock;
    std::vector<drift_kind> drifts;
};

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [-v|--verbose] [-q|--quiet] [--json] [<slot>...]\n"
                 "  -v, --verbose   also print each slot's unit and unit file\n"
                 "  -q, --quiet     print nothing; the exit status tells\n"
                 "      --json      print one JSON object per slot\n",
                 program);
}

// ---------------------------------------------------------- the unit files

// A value as slotbind writes it: "%" doubled, so that the manager takes it
// literally.
std::string unescape_percent(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        out += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%')
            i++;
    }
    return out;
}

// The lines of text, without their line breaks; a last one without a
// break counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The last What= of the file wins, as it does for the manager.
std::optional<std::string> what_of(const std::string& text) {
    std::optional<std::string> what;
    for (std::string_view line : split_lines(text))
        if (line.substr(0, 5) == "What=")
            what = unescape_percent(line.substr(5));
    return what;
}

uint64_t timespec_usec(const struct timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// A masked unit is a link to /dev/null: it has a file, but no target. The
// change time counts, not the modification time: a file renamed into place
// or copied with its old times has changed all the same.
void read_unit_file(slot_view& view) {
    struct stat st;
    if (lstat(view.unit_path.c_str(), &st) != 0)
        return;
    view.has_unit_file = true;
    unique_fd fd(open(view.unit_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > longest_unit_file)
        return;
    view.file_changed_usec = timespec_usec(st.st_ctim);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = pread(fd.fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    view.target = what_of(text);
}

// ------------------------------------------------------- the mount table

// The table escapes blanks, tabs, line breaks and backslashes as octal.
std::string unescape_octal(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos)
            end = line.size();
        if (end > at)
            fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

std::string read_whole(const char* path) {
    std::string text;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return text;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The mounts by the name of the mount unit the manager gives each mount
// point, which is the slot tools' own name for a slot's unit: the same
// escaping of the same normalised path. Of mounts stacked at one point, the
// last one listed is the one on top, the one a look at the path sees.
std::map<std::string, mount_entry> read_mounts() {
    std::map<std::string, mount_entry> mounts;
    std::string text = read_whole(mountinfo_path);
    for (std::string_view line : split_lines(text)) {
        std::vector<std::string_view> fields = split_fields(line);
        size_t sep = 6;
        while (sep < fields.size() && fields[sep] != "-")
            sep++;
        if (fields.size() < 5 || sep + 2 >= fields.size())
            continue;
        std::string point = unescape_octal(fields[4]);
        auto escaped = unit_name_path_escape(point.c_str());
        if (!escaped)
            continue;
        mounts[*escaped + ".mount"] =
            mount_entry{unescape_octal(fields[3]), unescape_octal(fields[sep + 2])};
    }
    return mounts;
}

// As findmnt shows a mount: its source, and the directory of that file
// system which the mount shows, when that is not the file system's root.
std::string describe_mount(const mount_entry& m) {
    if (m.root == "/")
        return m.source;
    return m.source + "[" + m.root + "]";
}

// The slot shows the target itself: the same inode on the same device, as
// slotbind checks after its start job.
bool slot_shows(const std::string& source, const std::string& target) {
    struct stat slot_st;
    struct stat target_st;
    return stat(source.c_str(), &slot_st) == 0 && stat(target.c_str(), &target_st) == 0 &&
           slot_st.st_dev == target_st.st_dev && slot_st.st_ino == target_st.st_ino;
}

// ------------------------------------------------------------- the locks

// "MAJ:MIN:INODE", the first two in hex.
bool parse_lock_id(const char* id, kernel_lock& lock) {
    char* end = nullptr;
    errno = 0;
    unsigned long major_number = std::strtoul(id, &end, 16);
    if (end == id || *end != ':')
        return false;
    const char* next = end + 1;
    unsigned long minor_number = std::strtoul(next, &end, 16);
    if (end == next || *end != ':')
        return false;
    next = end + 1;
    unsigned long inode = std::strtoul(next, &end, 10);
    if (end == next || *end != '\0' || errno != 0 || major_number > UINT32_MAX ||
        minor_number > UINT32_MAX)
        return false;
    lock.major = static_cast<unsigned>(major_number);
    lock.minor = static_cast<unsigned>(minor_number);
    lock.inode = inode;
    return true;
}

// The kernel's table of the locks held now: "ID: FLOCK ADVISORY WRITE PID
// MAJ:MIN:INODE START END", with the device in hex. A waiter's line has a
// "->" after the ID, and holds nothing.
std::vector<kernel_lock> read_kernel_locks() {
    std::vector<kernel_lock> locks;
    std::string text = read_whole(kernel_locks_path);
    for (std::string_view line : split_lines(text)) {
        std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() < 6 || fields[1] != "FLOCK")
            continue;
        std::string pid(fields[4]);
        std::string id(fields[5]);
        kernel_lock lock;
        char* stop = nullptr;
        lock.pid = std::strtol(pid.c_str(), &stop, 10);
        if (*stop != '\0' || lock.pid <= 0)
            continue;
        if (!parse_lock_id(id.c_str(), lock))
            continue;
        locks.push_back(lock);
    }
    return locks;
}

// The lock files stay after their runs, and the record names the last
// holder, so neither says that a run holds the lock now: the kernel's table
// does, without this run taking the lock even for a moment, which would
// make a slot tool that tried it just then wait. The tool is the record's
// when root can read it and it names the holder, else the holder's own
// process name.
std::optional<lock_holder> held_lock(const std::string& unit_name,
                                     const std::vector<kernel_lock>& locks) {
    std::string path = std::string(lock_dir) + "/" + unit_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const kernel_lock* held = nullptr;
    for (const kernel_lock& lock : locks) {
        if (lock.inode == st.st_ino && lock.major == major(st.st_dev) &&
            lock.minor == minor(st.st_dev))
            held = &lock;
    }
    if (held == nullptr)
        return std::nullopt;
    lock_holder holder{held->pid, ""};
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd >= 0) {
        // The slot tools' own reading, which trusts a record only while the
        // process it names runs and started when the record says.
        auto record = ::read_lock_holder(fd.fd);
        if (record && record->pid == held->pid)
            holder.tool = record->tool;
    }
    if (holder.tool.empty()) {
        std::string comm = read_whole(("/proc/" + std::to_string(held->pid) + "/comm").c_str());
        holder.tool = comm.substr(0, comm.find('\n'));
    }
    return holder;
}

// ------------------------------------------------------------ judgement

bool is_enabled(const std::optional<std::string>& enablement) {
    return enablement && (*enablement == "enabled" || *enablement == "enabled-runtime");
}

// A name the manager merely remembers, with no file and nothing running,
// is no unit it knows.
bool manager_knows(const slot_view& view) {
    return view.unit &&
           !(view.unit->load_state == "not-found" && view.unit->active_state == "inactive");
}

void judge(slot_view& view, uint64_t units_loaded_usec) {
    bool loaded = view.unit && view.unit->load_state != "not-found";
    if (view.has_unit_file && !loaded)
        view.drifts.push_back(drift_kind::not_loaded);
    if (view.has_unit_file && loaded && units_loaded_usec != 0 &&
        view.file_changed_usec > units_loaded_usec)
        view.drifts.push_back(drift_kind::changed_on_disk);
    if (view.mounted && view.target && !view.shows_target)
        view.drifts.push_back(drift_kind::other_target);
    if (!view.mounted && is_enabled(view.enablement))
        view.drifts.push_back(drift_kind::enabled_not_mounted);
    if (view.mounted && !view.has_unit_file)
        view.drifts.push_back(drift_kind::mount_without_unit_file);
    if (view.lock)
        view.drifts.push_back(drift_kind::locked);
}

bool slot_is_free(const slot_view& view) {
    return !view.has_unit_file && !manager_knows(view) && !view.enablement && !view.mounted &&
           !view.lock;
}

// bound: the unit file's target is mounted and nothing drifts; free:
// nothing there at all; drifting: a drift is named; otherwise unmounted (a
// unit file or a unit of the manager's, nothing mounted, nothing enabled).
const char* state_of(const slot_view& view) {
    if (!view.drifts.empty())
        return "drifting";
    if (slot_is_free(view))
        return "free";
    if (view.mounted && view.shows_target)
        return "bound";
    return "unmounted";
}

// ---------------------------------------------------------------- output

// Control bytes are written as octal, as the mount table writes them, so
// that each slot stays on its line. Backslashes stay: unit names are full of
// them, and the names are shown as the manager spells them.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            out += '\\';
            out += static_cast<char>('0' + (b >> 6));
            out += static_cast<char>('0' + ((b >> 3) & 7));
            out += static_cast<char>('0' + (b & 7));
        } else {
            out += c;
        }
    }
    return out;
}

std::string drift_text(const slot_view& view, drift_kind kind) {
    switch (kind) {
    case drift_kind::not_loaded:
        return "the manager has not loaded the unit file";
    case drift_kind::changed_on_disk:
        return "the unit file changed after the manager loaded it";
    case drift_kind::other_target:
        return "another target is mounted: " + printable(view.mounted.value_or("")) + ", not " +
               printable(view.target.value_or(""));
    case drift_kind::enabled_not_mounted:
        return "enabled but not mounted";
    case drift_kind::mount_without_unit_file:
        return "mounted without a unit file";
    case drift_kind::locked:
        return "locked by " + printable(view.lock ? view.lock->tool : "") + " (PID " +
               std::to_string(view.lock ? view.lock->pid : 0) + ")";
    }
    return "";
}

std::vector<std::string> table_row(const slot_view& view) {
    return {std::to_string(view.slot),
            state_of(view),
            view.target ? printable(*view.target) : "-",
            manager_knows(view) ? view.unit->active_state : "-",
            view.enablement.value_or("-"),
            view.mounted ? printable(*view.mounted) : "-"};
}

void print_table(const std::vector<slot_view>& views, bool verbose) {
    if (views.empty())
        return;
    std::vector<std::vector<std::string>> rows = {
        {"SLOT", "STATE", "TARGET", "ACTIVE", "ENABLED", "MOUNTED"}};
    std::transform(views.begin(), views.end(), std::back_inserter(rows), table_row);
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); i++)
            widths[i] = std::max(widths[i], row[i].size());
    for (size_t r = 0; r < rows.size(); r++) {
        std::string line;
        for (size_t i = 0; i < rows[r].size(); i++) {
            line += rows[r][i];
            if (i + 1 < rows[r].size())
                line.append(widths[i] - rows[r][i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
        if (r == 0)
            continue;
        const slot_view& view = views[r - 1];
        std::string indent(widths[0] + 2, ' ');
        if (verbose) {
            std::printf("%sunit %s\n", indent.c_str(), printable(view.unit_name).c_str());
            std::printf("%sunit file %s%s\n", indent.c_str(), printable(view.unit_path).c_str(),
                        view.has_unit_file ? "" : " (absent)");
            if (view.unit)
                std::printf("%smanager: %s, %s, %s\n", indent.c_str(),
                            view.unit->load_state.c_str(), view.unit->active_state.c_str(),
                            view.unit->sub_state.c_str());
        }
        for (drift_kind kind : view.drifts)
            std::printf("%sdrift: %s\n", indent.c_str(), drift_text(view, kind).c_str());
    }
}

constexpr const char* hex_digits = "0123456789abcdef";

// JSON strings: quotes, backslashes and control bytes escaped; other bytes
// as they are.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\u00";
            out += hex_digits[b >> 4];
            out += hex_digits[b & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_or_null(const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
}

std::string json_object(const slot_view& view) {
    bool knows = manager_knows(view);
    std::string out = "{\"slot\": " + std::to_string(view.slot);
    out += ", \"state\": " + json_string(state_of(view));
    out += ", \"unit\": " + json_string(view.unit_name);
    out += ", \"unit_file\": " +
           json_or_null(view.has_unit_file ? std::optional(view.unit_path) : std::nullopt);
    out += ", \"target\": " + json_or_null(view.target);
    out += ", \"load_state\": " + json_or_null(knows ? std::optional(view.unit->load_state)
                                                      : std::nullopt);
    out += ", \"active_state\": " + json_or_null(knows ? std::optional(view.unit->active_state)
                                                        : std::nullopt);
    out += ", \"sub_state\": " + json_or_null(knows ? std::optional(view.unit->sub_state)
                                                     : std::nullopt);
    out += ", \"enablement\": " + json_or_null(view.enablement);
    out += ", \"mounted\": " + json_or_null(view.mounted);
    out += ", \"lock\": ";
    if (view.lock)
        out += "{\"pid\": " + std::to_string(view.lock->pid) +
               ", \"tool\": " + json_string(view.lock->tool) + "}";
    else
        out += "null";
    out += ", \"drift\": [";
    for (size_t i = 0; i < view.drifts.size(); i++)
        out += (i == 0 ? "" : ", ") + json_string(drift_name(view.drifts[i]));
    return out + "]}";
}

void print_json(const std::vector<slot_view>& views) {
    std::printf("[\n");
    for (size_t i = 0; i < views.size(); i++)
        std::printf("%s%s\n", json_object(views[i]).c_str(), i + 1 < views.size() ? "," : "");
    std::printf("]\n");
}

// ----------------------------------------------------------------- the run

const struct option long_opts[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"json", no_argument, nullptr, 'j'},
    {nullptr, 0, nullptr, 0},
};

struct command_line {
    output_mode mode = output_mode::table;
    bool json = false;
    std::vector<bool> named;  // the slots given as operands
    bool any_named = false;
};

std::optional<command_line> parse_command_line(int argc, char** argv) {
    command_line cmd;
    cmd.named.assign(slot_count, false);
    int c = 0;
    while ((c = getopt_long(argc, argv, "vq", long_opts, nullptr)) != -1) {
        switch (c) {
        case 'v':
            cmd.mode = output_mode::verbose;
            break;
        case 'q':
            cmd.mode = output_mode::quiet;
            break;
        case 'j':
            cmd.json = true;
            break;
        default:
            usage(argv[0]);
            return std::nullopt;
        }
    }
    for (int i = optind; i < argc; i++) {
        auto slot = parse_slot(argv[i]);
        if (!slot)
            return std::nullopt;
        cmd.named[static_cast<size_t>(*slot)] = true;
        cmd.any_named = true;
    }
    return cmd;
}

// Every slot's names, derived as slotbind and slotunbind derive them.
std::optional<std::vector<slot_view>> derive_slots(const char* datadir) {
    std::vector<slot_view> views;
    for (int slot = 0; slot < slot_count; slot++) {
        auto source = build_source_path(datadir, slot);
        if (!source)
            return std::nullopt;
        auto unit_name = build_unit_name(*source);
        if (!unit_name)
            return std::nullopt;
        auto unit_path = build_unit_path(*unit_name);
        if (!unit_path) {
            std::fprintf(stderr, "out of memory\n");
            return std::nullopt;
        }
        slot_view view;
        view.slot = slot;
        view.source = std::move(*source);
        view.unit_name = std::move(*unit_name);
        view.unit_path = std::move(*unit_path);
        views.push_back(std::move(view));
    }
    return views;
}

// What the manager holds, in a fixed number of calls whatever the number
// of slots: ListUnitsByPatterns, ListUnitFilesByPatterns, and the Get of
// UnitsLoadTimestamp.
struct manager_view {
    std::map<std::string, manager_unit> units;
    std::map<std::string, std::string> enablement;
    uint64_t units_loaded_usec = 0;
};

bool ask_manager(const std::vector<slot_view>& views, manager_view& manager) {
    std::vector<std::string> names;
    names.reserve(views.size());
    std::transform(views.begin(), views.end(), std::back_inserter(names),
                   [](const slot_view& view) { return view.unit_name; });
    bus_ptr bus = connect_system_bus();
    if (!bus)
        return false;
    if (list_units(bus.get(), names, manager.units) < 0 ||
        list_unit_files(bus.get(), names, manager.enablement) < 0)
        return false;
    manager.units_loaded_usec = units_load_usec(bus.get());
    return true;
}

void look_at(slot_view& view, const manager_view& manager,
             const std::map<std::string, mount_entry>& mounts,
             const std::vector<kernel_lock>& locks) {
    read_unit_file(view);
    if (auto u = manager.units.find(view.unit_name); u != manager.units.end())
        view.unit = u->second;
    if (auto e = manager.enablement.find(view.unit_name); e != manager.enablement.end())
        view.enablement = e->second;
    if (auto m = mounts.find(view.unit_name); m != mounts.end()) {
        view.shows_target = view.target && slot_shows(view.source, *view.target);
        view.mounted = view.shows_target ? *view.target : describe_mount(m->second);
    }
    view.lock = held_lock(view.unit_name, locks);
    judge(view, manager.units_loaded_usec);
}

int run(int argc, char** argv) {
    auto cmd = parse_command_line(argc, argv);
    if (!cmd)
        return status_error;
    auto datadir = resolve_datadir();
    if (!datadir)
        return status_error;
    auto views = derive_slots(*datadir);
    if (!views)
        return status_error;
    manager_view manager;
    if (!ask_manager(*views, manager))
        return status_error;
    std::map<std::string, mount_entry> mounts = read_mounts();
    std::vector<kernel_lock> locks = read_kernel_locks();

    std::vector<slot_view> shown;
    bool any_drift = false;
    for (slot_view& view : *views) {
        look_at(view, manager, mounts, locks);
        bool listed = cmd->any_named ? cmd->named[static_cast<size_t>(view.slot)]
                                     : !slot_is_free(view);
        if (!listed)
            continue;
        any_drift = any_drift || !view.drifts.empty();
        shown.push_back(std::move(view));
    }

    if (cmd->mode != output_mode::quiet && cmd->json)
        print_json(shown);
    else if (cmd->mode != output_mode::quiet)
        print_table(shown, cmd->mode == output_mode::verbose);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "failed to write the listing: %s\n", std::strerror(errno));
        return status_error;
    }
    return any_drift ? status_drift : status_no_drift;
}

}  // namespace

int main(int argc, char** argv) {
    // The listing is built in standard containers; the one thing they can
    // throw is an exhausted heap, and nothing has been changed to undo.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "out of memory\n");
        return status_error;
    }
}
