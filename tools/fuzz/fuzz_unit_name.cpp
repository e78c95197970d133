// Fuzzes the derivation of a slot's mount unit name from its data directory.
//
// The first input byte picks the slot, the rest (up to a NUL) is the data
// directory, made absolute. Checked for every input:
//   - a path with a ".." component never yields a name, and build_unit_name
//     then prints exactly "failed to derive unit name from <source>";
//   - otherwise the name has no "/", does not begin with ".", ends in
//     ".mount", uses only the unit-name alphabet, escapes exactly the bytes
//     that need it, and unescapes to the path normalised independently here
//     (doubled slashes and "." components dropped), so two different mount
//     points can never share a unit name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "slot_naming.h"

namespace {

constexpr std::string_view suffix = ".mount";

bool passes_through(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == ':' || c == '_' || c == '.';
}

std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            i++;
        size_t start = i;
        while (i < path.size() && path[i] != '/')
            i++;
        if (i > start)
            out.emplace_back(path, start, i - start);
    }
    return out;
}

bool has_dotdot(const std::vector<std::string>& components) {
    for (const auto& c : components)
        if (c == "..")
            return true;
    return false;
}

// The mount point as the service manager sees it: one leading slash, single
// slashes between components, no "." components, no trailing slash.
std::string normalised(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& c : components) {
        if (c == ".")
            continue;
        out += '/';
        out += c;
    }
    return out.empty() ? "/" : out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;  // upper-case digits are not canonical
}

// Reverses the escaping and checks that it is canonical on the way: every
// "\xHH" stands for a byte that could not have been written plainly.
std::optional<std::string> unescape(std::string_view name, std::string_view input) {
    if (name == "-")
        return std::string("/");
    std::string out = "/";
    for (size_t i = 0; i < name.size(); i++) {
        const char c = name[i];
        if (c == '-') {
            out += '/';
        } else if (c == '\\') {
            fuzz::require(i + 3 < name.size(), "escape sequence cut short", input);
            fuzz::require(name[i + 1] == 'x', "escape without x", input);
            const int hi = hex_value(name[i + 2]);
            const int lo = hex_value(name[i + 3]);
            fuzz::require(hi >= 0 && lo >= 0, "escape with a bad hex digit", input);
            const auto byte = static_cast<unsigned char>(hi * 16 + lo);
            fuzz::require(!passes_through(byte) || (i == 0 && byte == '.'),
                          "a byte was escaped that needs no escaping", input);
            out += static_cast<char>(byte);
            i += 3;
        } else {
            fuzz::require(passes_through(static_cast<unsigned char>(c)),
                          "a byte outside the unit-name alphabet", input);
            out += c;
        }
    }
    return out;
}

void check_escaped_name(const std::string& name, const std::string& want_path,
                        std::string_view input) {
    fuzz::require(!name.empty(), "empty unit name", input);
    fuzz::require(name.find('/') == std::string::npos, "unit name holds a slash", input);
    fuzz::require(name[0] != '.', "unit name begins with a dot", input);
    fuzz::require(name.find('\0') == std::string::npos, "unit name holds a NUL", input);
    const auto back = unescape(name, input);
    fuzz::require(back.has_value() && *back == want_path,
                  "unit name does not stand for the normalised path", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int slot = data[0] % 100;
    const std::string datadir = "/" + fuzz::c_string_of(data + 1, size - 1);
    const std::string_view input = datadir;

    // The escaping of the data directory on its own.
    const auto dir_components = components_of(datadir);
    fuzz::require(path_has_dotdot_component(datadir.c_str()) == has_dotdot(dir_components),
                  "path_has_dotdot_component disagrees", input);
    const auto escaped = unit_name_path_escape(datadir.c_str());
    if (has_dotdot(dir_components)) {
        fuzz::require(!escaped.has_value(), "a path with a .. component was escaped", input);
    } else {
        fuzz::require(escaped.has_value(), "a plain path was refused", input);
        check_escaped_name(*escaped, normalised(dir_components), input);
    }

    // The whole derivation, as both slot tools run it.
    std::string message;
    const auto source =
        fuzz::capture_stderr(message, [&] { return build_source_path(datadir.c_str(), slot); });
    fuzz::require(source.has_value() && message.empty(), "build_source_path failed", input);
    fuzz::require(*source == datadir + "/filestore/" + std::to_string(slot),
                  "wrong slot directory", input);

    const auto unit_name = fuzz::capture_stderr(message, [&] { return build_unit_name(*source); });
    const auto src_components = components_of(*source);
    if (has_dotdot(src_components)) {
        fuzz::require(!unit_name.has_value(), "a unit name came from a path with ..", input);
        fuzz::require(message == "failed to derive unit name from " + *source + "\n",
                      "wrong message for a path with ..", input);
        return 0;
    }
    fuzz::require(unit_name.has_value(), "no unit name for a plain path", input);
    fuzz::require(message.empty(), "a derived unit name printed a message", input);
    const std::string& n = *unit_name;
    fuzz::require(n.size() > suffix.size() &&
                      std::string_view(n).substr(n.size() - suffix.size()) == suffix,
                  "unit name does not end in .mount", input);
    check_escaped_name(n.substr(0, n.size() - suffix.size()), normalised(src_components), input);

    const auto unit_path = build_unit_path(n);
    fuzz::require(unit_path.has_value() && *unit_path == "/etc/systemd/system/" + n,
                  "unit file path is not in /etc/systemd/system", input);
    return 0;
}
