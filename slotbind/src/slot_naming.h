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
