// The unit file's life, for slotbind and slotunbind: its text, its writing
// and replacing, the temporary a killed run leaves, the syncs that put the
// manager's enablement on disk, and its removal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The text doubled where the manager would read a "%" specifier; none when
// memory runs out.
std::optional<std::string> unit_escape_percent(std::string_view text);

// The mount unit of `slot` that binds `esc_target` onto `esc_source`, both
// escaped as above; none when memory runs out.
std::optional<std::string> render_unit_file(int slot, const std::string& esc_target,
                                            const std::string& esc_source);

// The dot-name beside the unit file under which its next contents are
// written before they replace it.  The manager ignores names with a leading
// dot, and the name is one byte shorter than the unit name, so it fits
// wherever the unit file does.
std::optional<std::string> build_unit_temp_name(const std::string& unit_name);

// Removes the temporary that a run of the same slot killed before its rename
// left behind.  Only the holder of the slot's lock may call it: nobody else
// can be writing that file then.
void remove_leftover_temp(const std::string& unit_name);

// Puts on disk what the manager's EnableUnitFiles or DisableUnitFiles changed
// in the unit directory: the link's entry in multi-user.target.wants, and that
// directory's own entry in the unit directory.  A directory that is not there
// has nothing to lose.  Returns 0, or the errno of the failure with the
// directory in `failed_dir`.
int sync_enablement(const char** failed_dir);

// Writes `contents` to the unit file `path`, named `name` in the unit
// directory: a plain file (or none) is replaced whole and durably, anything
// else that stands there is written through. `holds_lock` says whether this
// run holds the slot's lock. Returns false after printing why.
bool write_unit_file(const char* path, const std::string& name, const std::string& contents,
                     bool holds_lock);

// Removes the unit file, and a killed run's temporary beside it, and puts
// the removals on disk. Returns 1 when the file exists and cannot be
// deleted, or when what this run and the manager's DisableUnitFiles removed
// cannot be put on disk: a power cut after the exit 0 must not bring the
// link or the unit back at boot. A file whose existence cannot even be
// tested counts as absent.
int remove_unit_file(const char* unit_path, const std::string& unit_name);
