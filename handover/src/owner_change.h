// The hand-over of one entry that the walk reached: its trace, the test of
// its group, and its owner change, which waits in a short queue and is made
// with the owner change's capabilities raised for the changes alone.  What
// it cannot hand over it names, and the run then ends as a failed one.
//
// Every function that takes a descriptor takes it over: the entry's, open
// without following a link and checked by the walk to be the entry it
// listed.  Those returning int return 0 to go on and -1 when the walk must
// stop: the failure has then been reported, and errno says why.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// Traces an entry that is neither a link nor a directory, as the walk
// found it by its name, and tells whether its group qualifies: only then
// does the walk open it.
bool entry_qualifies(const char *path, const struct stat &st);

// Whether the walk looks at an entry whose kind the listing gives (neither
// directory nor link) before it opens it, to send only those of the
// product's groups; where it does not, the changer alone judges it.
bool looks_before_opening();

// Queues the change of such an entry, open as fd; its kind and group are
// read again from fd right before the change, and its group once more right
// after it.
int hand_over_entry(const char *path, int fd);

// A directory the walk is done with, after its contents.  unlisted is 0,
// or why the caller could not list it or look at one of its entries: it
// then keeps its owner, unless it already belongs to the new owner.
int hand_over_directory(const char *path, int fd, const struct stat &st, int unlisted);

// A directory the walk is done with, listed whole, to be judged by the
// changer alone.
int hand_over_listed_directory(const char *path, int fd);

// A directory that changed under the walk (its name now leads elsewhere):
// it and what is left of its contents are passed over.
void pass_over_changed(const char *path);

// An entry that gave no status; it has no group to judge.
void pass_over_unlisted(const char *path);

// Makes the changes that wait, closing their descriptors: before a message,
// at the end of each path, and when descriptors run short.
int make_queued_changes();

// A failure that ends the walk, after the changes of the entries before it.
int fail_entry(const char *path, int error);

// After the last path: a run that left a directory behind ends 255 with its
// failure record.
void end_if_left_behind();

// Whether changes wait in the queue, each holding a descriptor.
bool changes_wait();

// Directories among them, each held open until its change.
size_t directories_waiting();
