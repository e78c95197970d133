#include "audit_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool byte_is_escaped(unsigned char c)
{
    return c < 0x20 || c > 0x7e || c == '\\' || c == '"';
}

size_t escaped_length_of(char c)
{
    return byte_is_escaped(static_cast<unsigned char>(c)) ? 4 : 1;
}

void add_escaped(record_t &record, char c)
{
    const auto byte = static_cast<unsigned char>(c);
    const char escape[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xf], '\0'};
    const char plain[] = {c, '\0'};
    add_text(record, byte_is_escaped(byte) ? escape : plain);
}

void add_key(record_t &record, const char *key)
{
    add_text(record, " ; ");
    add_text(record, key);
    add_text(record, "=");
}

}  // namespace

size_t room_in(const record_t &record)
{
    return record_max - record.length;
}

// Whatever does not fit is dropped; callers keep room for what must follow.
void add_text(record_t &record, const char *text)
{
    const size_t n = std::min(std::strlen(text), room_in(record));
    std::memcpy(record.text + record.length, text, n);
    record.length += n;
    record.text[record.length] = '\0';
}

void add_number_field(record_t &record, const char *key, unsigned long long number)
{
    char field[64];
    if (std::snprintf(field, sizeof field, " ; %s=%llu", key, number) > 0)
        add_text(record, field);
}

size_t escaped_length(const char *value)
{
    size_t length = 0;
    for (const char *c = value; *c != '\0'; ++c)
        length += escaped_length_of(*c);
    return length;
}

// Adds " ; key=" and the quoted, escaped value, in at most most bytes for
// the value and its quotes; a value cut short ends on a whole escape.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): every key is a literal at its call
void add_text_field(record_t &record, const char *key, const char *value, size_t most)
{
    add_key(record, key);
    add_text(record, "\"");
    const size_t room = std::min(most, room_in(record));
    const bool whole = escaped_length(value) + 1 <= room;
    const size_t budget = whole ? room - 1 : (room > 4 ? room - 4 : 0);
    size_t used = 0;
    for (const char *c = value; *c != '\0'; ++c) {
        const size_t unit = escaped_length_of(*c);
        if (used + unit > budget)
            break;
        add_escaped(record, *c);
        used += unit;
    }
    add_text(record, whole ? "\"" : "\"...");
}

// The same for a value whose end tells most, such as a path: one too long
// is cut at its front, on a whole escape, and three dots before its opening
// quote show the cut.  most counts the quotes and the dots.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): every key is a literal at its call
void add_tail_field(record_t &record, const char *key, const char *value, size_t most)
{
    add_key(record, key);
    const size_t room = std::min(most, room_in(record));
    const bool whole = escaped_length(value) + 2 <= room;
    const size_t budget = whole ? room - 2 : (room > 5 ? room - 5 : 0);
    const char *start = value + std::strlen(value);
    for (size_t used = 0; start > value && used + escaped_length_of(start[-1]) <= budget; --start)
        used += escaped_length_of(start[-1]);
    add_text(record, whole ? "\"" : "...\"");
    for (const char *c = start; *c != '\0'; ++c)
        add_escaped(record, *c);
    add_text(record, "\"");
}

namespace {

bool add_entry_bytes(entry_t &entry, const void *bytes, size_t length)
{
    if (length > entry_max - entry.length)
        return false;
    std::memcpy(entry.bytes + entry.length, bytes, length);
    entry.length += length;
    return true;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): every name is a literal at its call
void add_entry_field(entry_t &entry, const char *name, const char *value)
{
    const size_t name_length = std::strlen(name);
    const size_t value_length = std::min(std::strlen(value), field_value_max);
    const bool binary = std::find(value, value + value_length, '\n') != value + value_length;
    const size_t whole = name_length + 1 + (binary ? 8 : 0) + value_length + 1;
    if (whole > entry_max - entry.length)
        return;
    (void)add_entry_bytes(entry, name, name_length);
    if (binary) {
        unsigned char size[8];
        for (size_t i = 0; i < sizeof size; ++i)
            size[i] = static_cast<unsigned char>(static_cast<unsigned long long>(value_length) >>
                                                 (8 * i));
        (void)add_entry_bytes(entry, "\n", 1);
        (void)add_entry_bytes(entry, size, sizeof size);
    } else {
        (void)add_entry_bytes(entry, "=", 1);
    }
    (void)add_entry_bytes(entry, value, value_length);
    (void)add_entry_bytes(entry, "\n", 1);
}

void add_entry_number(entry_t &entry, const char *name, unsigned long long number)
{
    char digits[32];
    (void)std::snprintf(digits, sizeof digits, "%llu", number);
    add_entry_field(entry, name, digits);
}
