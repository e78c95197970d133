#include "slot_naming.h"

#include <limits.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr const char* default_datadir = "/opt/korandi/data";
constexpr const char* unit_dir = "/etc/systemd/system";
constexpr const char* hexdigits = "0123456789abcdef";

char hexchar(int x) {
    return hexdigits[x & 15];
}

// '-' is left out because it stands for '/' in the result; a dash in the path becomes \x2d.
bool is_valid_passthrough(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == ':' || c == '_' || c == '.';
}

// Collapses runs of "/" and drops "." components. ".." stays, so that the
// caller can refuse it rather than resolve it lexically.
std::optional<std::string> path_simplify_dup(const char* path) {
    try {
        std::string out = "/";
        // The first byte is skipped unread, so the path must not be empty and is taken to start
        // with '/'. "/a//./b/" gives "/a/b".
        const char* p = path + 1;
        bool first = true;
        while (*p != '\0') {
            while (*p == '/')
                p++;
            if (*p == '\0')
                break;
            const char* start = p;
            while (*p != '\0' && *p != '/')
                p++;
            std::string_view component(start, static_cast<size_t>(p - start));
            if (component == ".")
                continue;
            if (!first)
                out += '/';
            out += component;
            first = false;
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// A dot is escaped only in first place, so that no name starts with one: ".a/b-c" gives
// "\x2ea-b\x2dc".
std::optional<std::string> unit_name_escape(std::string_view text) {
    try {
        std::string out;
        // Four bytes, as in \x2d, is the longest form one input byte can take.
        out.reserve(text.size() * 4);
        for (size_t i = 0; i < text.size(); i++) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c == '/') {
                out += '-';
            } else if (is_valid_passthrough(c) && !(i == 0 && c == '.')) {
                out += static_cast<char>(c);
            } else {
                out += '\\';
                out += 'x';
                out += hexchar(c >> 4);
                out += hexchar(c & 15);
            }
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace

namespace {

// Whether a component of path, a run of bytes between slashes, passes test.
template <typename Test>
bool any_component(const char* path, Test test) {
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != '/')
            p++;
        if (test(start, static_cast<size_t>(p - start)))
            return true;
    }
    return false;
}

}  // namespace

bool path_has_dotdot_component(const char* path) {
    return any_component(path, [](const char* component, size_t length) {
        return length == 2 && component[0] == '.' && component[1] == '.';
    });
}

namespace {

// The UTF-8 the manager accepts in a unit file: no overlong forms, no
// surrogates, nothing beyond U+10FFFF, and none of the noncharacters
// (U+FDD0 to U+FDEF, and the last two code points of every plane), which
// it refuses as it refuses bytes that are not UTF-8.
bool is_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        // The lead byte gives the length of the sequence and the least
        // code point that needs that length.
        size_t more = 0;
        unsigned long point = 0;
        unsigned long least = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
            point = c & 0x1fU;
            least = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            point = c & 0x0fU;
            least = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            point = c & 0x07U;
            least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i <= more)
            return false;
        for (size_t k = 1; k <= more; k++) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3fU);
        }
        if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff) ||
            (point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffeU) == 0xfffeU)
            return false;
        i += more + 1;
    }
    return true;
}

bool path_has_component_over(const char* path, size_t longest) {
    return any_component(path, [longest](const char*, size_t length) { return length > longest; });
}

}  // namespace

bool target_is_loadable(const char* target) {
    return std::strlen(target) < PATH_MAX && !path_has_dotdot_component(target) &&
           !path_has_component_over(target, NAME_MAX) && is_utf8(target);
}

std::optional<std::string> unit_name_path_escape(const char* path) {
    auto simple = path_simplify_dup(path);
    if (!simple || path_has_dotdot_component(simple->c_str()))
        return std::nullopt;
    // Without its slash the root would leave an empty name.
    if (*simple == "/") {
        try {
            return std::string("-");
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
    // A view, not a copy: an allocation here would fail outside the builders'
    // own handling of exhausted memory.
    return unit_name_escape(std::string_view(*simple).substr(1));
}

std::optional<int> parse_slot(const char* slot_arg) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good slot.
    errno = 0;
    long value = std::strtol(slot_arg, &end, 10);
    if (errno != 0 || end == slot_arg || *end != '\0') {
        std::fprintf(stderr, "invalid slot: %s\n", slot_arg);
        return std::nullopt;
    }
    if (value < 0 || value > 99) {
        std::fprintf(stderr, "slot out of range (must be 0-99): %ld\n", value);
        return std::nullopt;
    }
    // strtol accepts leading blanks, a plus sign and zeros, so "07" and "7" come out as the same
    // slot.
    return static_cast<int>(value);
}

std::optional<const char*> resolve_datadir() {
    const char* env = std::getenv("KRD_DATADIR");
    if (env == nullptr || *env == '\0')
        return default_datadir;
    // A line break would let the value write directives of its own into
    // the root-owned unit file.
    if (env[0] != '/' || std::strpbrk(env, "\r\n") != nullptr) {
        std::fprintf(stderr, "bad setup\n");
        return std::nullopt;
    }
    // Points into the environment, not to a copy, so it holds only while the variable is left
    // unchanged.
    return env;
}

std::optional<std::string> build_source_path(const char* datadir, int slot) {
    try {
        // A datadir ending in '/' gives a double slash here, which the escaping collapses: the
        // unit name stays the same.
        return std::string(datadir) + "/filestore/" + std::to_string(slot);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "failed to build source path\n");
        return std::nullopt;
    }
}

std::optional<std::string> build_unit_name(const std::string& source) {
    auto escaped = unit_name_path_escape(source.c_str());
    if (!escaped) {
        std::fprintf(stderr, "failed to derive unit name from %s\n", source.c_str());
        return std::nullopt;
    }
    try {
        // With the default directory, slot 7 gives "opt-korandi-data-filestore-7.mount".
        return *escaped + ".mount";
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "out of memory\n");
        return std::nullopt;
    }
}

std::optional<std::string> build_unit_path(const std::string& unit_name) {
    try {
        return std::string(unit_dir) + "/" + unit_name;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
