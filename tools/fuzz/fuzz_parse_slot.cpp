// Fuzzes the slot-number parser against a model written without strtol:
// optional white space, an optional sign, at least one decimal digit and
// nothing after them; a number beyond the range of a long is "invalid", a
// number outside 0 to 99 is "out of range", and success prints nothing.

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>

#include "fuzz_common.h"
#include "slot_naming.h"

namespace {

enum class verdict { ok, invalid, out_of_range };

struct expectation {
    verdict kind;
    __int128 value;
};

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

expectation model_parse_slot(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_c_space(s[i]))
        i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        i++;
    }
    const size_t digits_start = i;
    // Saturate well above the range of a long so that overlong numbers stay
    // recognisable without overflowing the model itself.
    constexpr __int128 cap = static_cast<__int128>(1) << 80;
    __int128 magnitude = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (magnitude < cap)
            magnitude = magnitude * 10 + (s[i] - '0');
        i++;
    }
    if (i == digits_start || i != s.size())
        return {verdict::invalid, 0};
    const __int128 value = negative ? -magnitude : magnitude;
    if (value > LONG_MAX || value < LONG_MIN)
        return {verdict::invalid, 0};
    if (value < 0 || value > 99)
        return {verdict::out_of_range, value};
    return {verdict::ok, value};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string arg = fuzz::c_string_of(data, size);
    std::string message;
    const std::optional<int> slot =
        fuzz::capture_stderr(message, [&] { return parse_slot(arg.c_str()); });
    const expectation want = model_parse_slot(arg);

    switch (want.kind) {
    case verdict::ok:
        fuzz::require(slot.has_value(), "a valid slot was refused", arg);
        fuzz::require(*slot == static_cast<int>(want.value), "wrong slot value", arg);
        fuzz::require(message.empty(), "a valid slot printed a message", arg);
        break;
    case verdict::invalid:
        fuzz::require(!slot.has_value(), "an invalid slot was accepted", arg);
        fuzz::require(message == "invalid slot: " + arg + "\n", "wrong message for an invalid slot",
                      arg);
        break;
    case verdict::out_of_range: {
        fuzz::require(!slot.has_value(), "a slot out of range was accepted", arg);
        char expected[64];
        std::snprintf(expected, sizeof expected, "slot out of range (must be 0-99): %ld\n",
                      static_cast<long>(want.value));
        fuzz::require(message == expected, "wrong message for a slot out of range", arg);
        break;
    }
    }
    return 0;
}
