// The five checks before any owner changes hands: the user's name, the
// installation, the product's setup, the caller and the user.  Each is a
// predicate; main refuses the run on the first that fails.
#pragma once

// The prefix of every product user's name.
constexpr const char *user_prefix = "krd";

// Check 1: prefix followed by decimal digits only.
bool user_matches_prefix(const char *user, const char *prefix);
// Check 2: the program file is root's and set-user-ID.
bool owner_is_root(const char *filename);
// Check 3: the product's home is set.
bool setup_is_valid();
// Check 4: the caller's real group is krdgroup; records krdgroup's and
// dudaviz's group IDs in globals.
bool caller_is_valid();
// Check 5: the user exists and their primary group is krdgroup; records
// their user ID in globals.
bool new_owner_is_valid(const char *owner);

// The system's error of a look-up of checks 4 or 5 that could not be made,
// or 0.
extern int lookup_error;
