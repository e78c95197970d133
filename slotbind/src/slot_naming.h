// Derivation of a slot's mount point, mount unit name and unit file path.
// slotbind and slotunbind find each other's unit only through these names,
// so both programs must use exactly this code.
#pragma once

#include <optional>
#include <string>

// Each builder prints its own failure message on stderr (build_unit_path
// excepted: its caller words that one) and returns nothing on failure.
std::optional<int> parse_slot(const char* slot_arg);
std::optional<const char*> resolve_datadir();
std::optional<std::string> build_source_path(const char* datadir, int slot);
std::optional<std::string> build_unit_name(const std::string& source);
std::optional<std::string> build_unit_path(const std::string& unit_name);

// The escaping underneath build_unit_name, exposed for tests and fuzzing.
std::optional<std::string> unit_name_path_escape(const char* path);
bool path_has_dotdot_component(const char* path);

// Whether the service manager can load a mount unit whose What= and
// RequiresMountsFor= name `target`. systemd 252 refuses to load it, and
// says so only when the unit is started, after its file has been written
// and the unit enabled, for a ".." component, a component of more than 255
// bytes or a path of 4096 bytes or more (one that long cannot even be
// looked at); and it refuses to enable a unit file that is not UTF-8 or
// holds a Unicode noncharacter.
// "." components and doubled or trailing slashes it takes as the kernel
// does.
bool target_is_loadable(const char* target);
