// The names that runs give their directories, and how a sweep tells them from any other
// name: {PID} stands for the decimal digits of a process identifier (1 to 10) and {TIME}
// for those of a start time (a sign and 1 to 19), nothing else.
#pragma once

#include <stddef.h>

// Reuse mode: appended to the reused directory's path, this run's fresh directory (the
// child expands it to the same name from the variables it inherits); appended to that, an
// old tree moved aside.
constexpr wchar_t FRESH_SUFFIX_SPEC[] = L".onefile-{PID}-{TIME}";
constexpr wchar_t ASIDE_SUFFIX[] = L"-old";

// Prepares is_leftover_name for the names beside target_directory (the reused directory
// in reuse mode) that runs of this build give theirs, and writes the
// system's wildcard for listing them (PATH_CAPACITY). False when runs name no directory
// beside this one: a per-run spec whose last folder names neither {PID} nor {TIME}.
bool prepare_leftover_names(wchar_t *wildcard);

// True when `name` is one that a run of this build gives a directory beside this run's.
bool is_leftover_name(const wchar_t *name);

// Reuse mode with {VERSION} in the last folder of the spec: prepares is_other_version_name
// and is_other_version_leftover_name for the names that the same spec gives the trees of
// other versions and the fresh directories and old trees beside them, and writes the
// wildcard for listing them all. False for any other spec.
bool prepare_other_version_names(wchar_t *wildcard);

// True when `name` is the reused directory's name with another version in its place (a
// version is 1 to 64 digits and dots).
bool is_other_version_name(const wchar_t *name);

// True when `name` is the name of a fresh directory, or of an old tree moved aside, beside
// the tree of another version.
bool is_other_version_leftover_name(const wchar_t *name);
