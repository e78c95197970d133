// How one audit record is built; sending records, and which records a run
// writes, is audit_log's.
//
// A record is "event ; key=value ; key=value ...".  Text values are quoted,
// and within them every byte outside printable ASCII, the backslash and the
// quote are written \xHH, so no name, path or working directory can end a
// field, forge a record or start a line.  Numbers are bare.  A value cut
// short to keep its record within bounds is followed by "..." after its
// closing quote.
#pragma once

#include <cstddef>

// Bytes of text in one record.  With glibc's header ("<PRI>Mmm dd hh:mm:ss
// handover[PID]: ", at most 40 bytes) the datagram stays within the 2048
// bytes that RFC 5424 asks every receiver to accept.
constexpr size_t record_max = 2000;

struct record_t {
    char text[record_max + 1] = {};
    size_t length = 0;
};

// Bytes still free in the record.
size_t room_in(const record_t &record);

// Whatever does not fit is dropped; callers keep room for what must follow.
void add_text(record_t &record, const char *text);

// Adds " ; key=number".
void add_number_field(record_t &record, const char *key, unsigned long long number);

// The length of value once escaped.
size_t escaped_length(const char *value);

// Adds " ; key=" and the quoted, escaped value, in at most most bytes for
// the value and its quotes; a value cut short ends on a whole escape.
void add_text_field(record_t &record, const char *key, const char *value, size_t most);

// The same for a value whose end tells most, such as a path: one too long
// is cut at its front, on a whole escape, and three dots before its opening
// quote show the cut.  most counts the quotes and the dots.
void add_tail_field(record_t &record, const char *key, const char *value, size_t most);

// The same record as an entry of the journal, in the journal's native
// form: a datagram of fields, each "NAME=value\n", or, for a value that
// holds a line feed, "NAME\n", the value's length as 64 bits little-endian,
// the value and "\n".  Values keep their bytes as they are (the journal
// stores any byte, and a query must match the path itself, not its escaped
// form); one longer than field_value_max bytes is cut there.  A field that
// would overflow the entry is left out whole.
constexpr size_t field_value_max = 8192;
// The longest record's own fields, a walk record's path as given and
// resolved path at that bound, take under 17 KiB.
constexpr size_t entry_max = size_t{24} * 1024;

struct entry_t {
    char bytes[entry_max] = {};
    size_t length = 0;
};

// Adds the field NAME=value.
void add_entry_field(entry_t &entry, const char *name, const char *value);

// Adds the field NAME=number, in decimal.
void add_entry_number(entry_t &entry, const char *name, unsigned long long number);
